#!/usr/bin/env bash
# Three instances of the service over one PostgreSQL database and one S3 gateway, behind nginx, on loopback:
# the deployment the cluster tests, the fault test and the cluster benchmark run against.
#
# Usage: scripts/cluster.sh up <quillet binary>   starts the cluster (PostgreSQL and the gateway only when they
#                                                 are not running already) and prints the path of its env file
#        scripts/cluster.sh down                  stops everything up started, then removes the folder
#        scripts/cluster.sh status
#        scripts/cluster.sh kill N                kill -9 instance N (1..3)
#        scripts/cluster.sh start N               starts instance N again and waits until it is ready
# up writes $QUILLET_CLUSTER_DIR/cluster.env: QUILLET_CLUSTER_URL (nginx), QUILLET_INSTANCE_URLS (the three
# instances, space-separated), QUILLET_INSTANCE_1_URL..3, QUILLET_DATABASE_URL, QUILLET_ADMIN_PASSWORD,
# QUILLET_CLUSTER_PIDS. The instances keep their records in a database of their own (quillet_cluster, made
# afresh by up) and, once up has configured them, their files in the gateway's bucket, with chunked uploads on.
#
# Environment: QUILLET_CLUSTER_DIR (default ${TMPDIR:-/tmp}/quillet-cluster), CLUSTER_PORT (27600: nginx; the
# instances listen on the next three ports), CLUSTER_INSTANCES (3), CLUSTER_WAIT (seconds a start may take,
# default 60); QUILLET_PG_DIR and QUILLET_RGW_DIR as scripts/pg.sh and scripts/rgw.sh read them.
set -eEuo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
DIR=${QUILLET_CLUSTER_DIR:-${TMPDIR:-/tmp}/quillet-cluster}
PG_DIR=${QUILLET_PG_DIR:-${TMPDIR:-/tmp}/quillet-pg}
RGW_DIR=${QUILLET_RGW_DIR:-${TMPDIR:-/tmp}/quillet-rgw}
# Below the kernel's range for outgoing connections (32768 up), so a connection left in TIME_WAIT cannot keep
# a restarted instance from listening again.
PORT=${CLUSTER_PORT:-27600}
COUNT=${CLUSTER_INSTANCES:-3}
# a running cluster's own count, whatever the caller's environment says now
[[ -f $DIR/instances ]] && COUNT=$(cat "$DIR/instances")
# Long enough for a loaded machine; every wait ends as soon as what it waits for happens.
WAIT=${CLUSTER_WAIT:-60}
DATABASE=quillet_cluster

say() { echo "cluster: $*" >&2; }
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'; }
instance_port() { echo $((PORT + $1)); }
instance_url() { echo "http://127.0.0.1:$(instance_port "$1")"; }

# An instance's PID is ours only while the process runs our binary in that instance's folder, and nginx's
# only while its command line names our prefix, so a recycled PID is never signalled. A zombie counts as gone.
instance_ours() {  # n pid
    [[ $(readlink "/proc/$2/cwd" 2>/dev/null) == "$DIR/i$1" ]] &&
        { tr '\0' ' ' <"/proc/$2/cmdline"; } 2>/dev/null | grep -qF -- "$(cat "$DIR/binary")"
}
nginx_ours() { { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null | grep -qF -- "$DIR/nginx"; }
instance_pid() { cat "$DIR/i$1/pid" 2>/dev/null; }
# Whether a child of this script still runs. Used while an instance starts, when the process may not
# have changed folder and run the binary yet, so instance_ours would call it gone too early.
child_running() { [[ $(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null) =~ ^[^ZX]$ ]]; }

ready() { curl -fsS -o /dev/null --max-time 2 "$(instance_url "$1")/readyz"; }

start_instance() {  # n
    local n=$1 pid deadline=$((SECONDS + WAIT))
    mkdir -p "$DIR/i$n"
    echo "--- cluster: starting instance $n" >>"$DIR/i$n/service.log"
    # The service keeps ./data and ./themes relative to where it runs.
    (cd "$DIR/i$n" && QUILLET_DATABASE_URL=$(cat "$DIR/database_url") \
        QUILLET_LISTEN="127.0.0.1:$(instance_port "$n")" exec "$(cat "$DIR/binary")") \
        </dev/null >>"$DIR/i$n/requests.log" 2>>"$DIR/i$n/service.log" &
    pid=$!
    # kill -9 of it by this script is expected, not news for the shell to report
    disown "$pid"
    echo "$pid" >"$DIR/i$n/pid"
    until ready "$n" 2>/dev/null; do
        if ! child_running "$pid"; then
            say "instance $n exited while starting; its log's last lines:"
            tail -n 10 "$DIR/i$n/service.log" >&2
            return 1
        fi
        if ((SECONDS >= deadline)); then
            say "instance $n was not ready after ${WAIT}s"
            return 1
        fi
        sleep 0.1
    done
}

# TERM, up to 10 s to go, then KILL.
stop_pid() {  # check-function... pid
    local pid=${*: -1} _
    "$@" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        "$@" || return 0
        sleep 0.1
    done
    say "pid $pid did not stop within 10 s: KILL"
    kill -KILL "$pid" 2>/dev/null || true
}

kill_instance() {  # n
    local pid
    pid=$(instance_pid "$1") || { say "instance $1 was never started"; return 1; }
    instance_ours "$1" "$pid" || { say "instance $1 is not running"; return 1; }
    kill -KILL "$pid"
    # gone once the kernel has closed its sockets
    while instance_ours "$1" "$pid"; do sleep 0.02; done
}

write_nginx_conf() {
    local n servers=""
    for n in $(seq "$COUNT"); do servers+="        server 127.0.0.1:$(instance_port "$n");"$'\n'; done
    mkdir -p "$DIR/nginx/logs"
    cat >"$DIR/nginx/nginx.conf" <<CONF
worker_processes 2;
$( [[ $(id -u) == 0 ]] && echo "user root;" )
error_log $DIR/nginx/logs/error.log;
pid $DIR/nginx/nginx.pid;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $DIR/nginx/body;
    proxy_temp_path $DIR/nginx/proxy;
    fastcgi_temp_path $DIR/nginx/fastcgi;
    uwsgi_temp_path $DIR/nginx/uwsgi;
    scgi_temp_path $DIR/nginx/scgi;
    upstream quillet {
$servers        keepalive 32;
    }
    server {
        listen 127.0.0.1:$PORT;
        client_max_body_size 0;
        proxy_request_buffering off;
        proxy_buffering off;
        location / {
            proxy_pass http://quillet;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host \$host;
            proxy_set_header X-Real-IP \$remote_addr;
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
        }
    }
}
CONF
}

# A database of the cluster's own, made afresh, so each up starts with no shares, default settings and a newly
# drawn secret and password, whoever else uses the server.
fresh_database() {  # server-url
    local url=$1
    PGOPTIONS="-c client_min_messages=warning" psql -X -q -v ON_ERROR_STOP=1 "$url" \
        -c "DROP DATABASE IF EXISTS $DATABASE WITH (FORCE)" \
        -c "CREATE DATABASE $DATABASE" \
        >/dev/null
    echo "${url%/*}/$DATABASE"
}

json_field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

# Logs in through nginx and switches the site to the gateway with chunked uploads on. The update carries the
# administrator password (admin_token), which as the current password changes nothing.
configure() {  # password
    local password=$1 token body reply base=http://127.0.0.1:$PORT
    set -a
    # shellcheck source=/dev/null
    source "$RGW_DIR/s3.env"
    set +a
    body=$(printf '{"admin_token":"%s","file_storage":"s3","s3_endpoint_url":"%s","s3_region_name":"%s",%s}' \
        "$password" "$S3_ENDPOINT" "$S3_REGION" \
        "$(printf '"s3_bucket_name":"%s","s3_access_key_id":"%s","s3_secret_access_key":"%s","enableChunk":1' \
            "$S3_BUCKET" "$S3_ACCESS_KEY_ID" "$S3_SECRET_ACCESS_KEY")")
    token=$(curl -sS --max-time "$WAIT" -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" \
        "$base/admin/login" | json_field token)
    [[ -n $token ]] || { say "the administrator login through nginx failed"; return 1; }
    reply=$(curl -sS --max-time "$WAIT" -X PATCH -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
        -d "$body" "$base/admin/config/update")
    [[ $reply == *'"code":200'* ]] || { say "the settings update failed: $reply"; return 1; }
    # Every instance serves the new settings before up is done (they hear of the change from the database,
    # within milliseconds; how fast is the cluster tests' to check, not this wait's).
    local n deadline=$((SECONDS + WAIT))
    for n in $(seq "$COUNT"); do
        until curl -sS --max-time 2 -X POST "$(instance_url "$n")/" 2>/dev/null | grep -q '"enableChunk":1'; do
            if ((SECONDS >= deadline)); then
                say "instance $n did not see the new settings within ${WAIT}s"
                return 1
            fi
            sleep 0.05
        done
    done
}

failed_up() {
    [[ $BASHPID == "$$" ]] || exit 1
    say "start failed; stopping what was started (logs kept in $DIR)"
    stop_started
    exit 1
}

# Stops nginx and the instances, then PostgreSQL and the gateway if this cluster started them.
stop_started() {
    local n pid
    if pid=$(cat "$DIR/nginx/nginx.pid" 2>/dev/null); then stop_pid nginx_ours "$pid"; fi
    for n in $(seq "$COUNT"); do
        if [[ -f $DIR/binary ]] && pid=$(instance_pid "$n"); then stop_pid instance_ours "$n" "$pid"; fi
    done
    [[ -f $DIR/started-rgw ]] && "$HERE/rgw.sh" down
    if [[ -f $DIR/started-pg ]]; then
        "$HERE/pg.sh" down
    elif [[ -f $DIR/database_url && -f $PG_DIR/pg.env ]]; then
        # a server someone else runs keeps nothing of the cluster's
        psql -X -q "$(sed -n 's/^QUILLET_DATABASE_URL=//p' "$PG_DIR/pg.env")" \
            -c "DROP DATABASE IF EXISTS $DATABASE WITH (FORCE)" >/dev/null 2>&1 || true
    fi
    rm -f "$DIR/started-rgw" "$DIR/started-pg"
}

up() {
    local binary=${1:-}
    [[ -n $binary && -x $binary ]] || { say "up needs the path of the quillet binary"; exit 2; }
    command -v nginx >/dev/null || { say "nginx is missing (scripts/setup.sh --tests installs nginx-light)"; exit 1; }
    if [[ -f $DIR/binary ]]; then
        say "a previous cluster in $DIR: stopping it"
        down
        COUNT=${CLUSTER_INSTANCES:-3}
    fi
    local t0=$EPOCHREALTIME
    rm -rf "$DIR"
    mkdir -p "$DIR"
    realpath "$binary" >"$DIR/binary"
    echo "$COUNT" >"$DIR/instances"
    trap failed_up ERR

    if ! "$HERE/pg.sh" status >/dev/null 2>&1; then
        "$HERE/pg.sh" up --install >/dev/null
        touch "$DIR/started-pg"
    fi
    if ! "$HERE/rgw.sh" status >/dev/null 2>&1; then
        "$HERE/rgw.sh" up --install >/dev/null
        touch "$DIR/started-rgw"
    fi
    fresh_database "$(sed -n 's/^QUILLET_DATABASE_URL=//p' "$PG_DIR/pg.env")" >"$DIR/database_url"

    # One after another: the first to start draws the shared secret and password into the database.
    local n
    for n in $(seq "$COUNT"); do start_instance "$n"; done
    write_nginx_conf
    nginx -p "$DIR/nginx" -e "$DIR/nginx/logs/error.log" -c "$DIR/nginx/nginx.conf"
    local deadline=$((SECONDS + WAIT))
    until curl -sS -o /dev/null --max-time 2 -X POST "http://127.0.0.1:$PORT/" 2>/dev/null; do
        ((SECONDS < deadline)) || { say "nginx did not accept on port $PORT within ${WAIT}s"; false; }
        sleep 0.05
    done

    local password
    password=$(head -n 1 "$DIR/i1/data/initial_admin_password")
    configure "$password"
    trap - ERR

    local urls=() pids=()
    for n in $(seq "$COUNT"); do
        urls+=("$(instance_url "$n")")
        pids+=("$(instance_pid "$n")")
    done
    {
        echo "QUILLET_CLUSTER_URL=http://127.0.0.1:$PORT"
        echo "QUILLET_INSTANCE_URLS=\"${urls[*]}\""
        for n in $(seq "$COUNT"); do echo "QUILLET_INSTANCE_${n}_URL=${urls[n - 1]}"; done
        echo "QUILLET_DATABASE_URL=$(cat "$DIR/database_url")"
        echo "QUILLET_ADMIN_PASSWORD=$password"
        echo "QUILLET_CLUSTER_PIDS=\"${pids[*]} $(cat "$DIR/nginx/nginx.pid")\""
    } >"$DIR/cluster.env"
    say "ready in $(seconds_since "$t0") s: http://127.0.0.1:$PORT over ${urls[*]}"
    echo "$DIR/cluster.env"
}

down() {
    [[ -d $DIR ]] || return 0
    local t0=$EPOCHREALTIME
    stop_started
    rm -rf "$DIR"
    say "stopped in $(seconds_since "$t0") s"
}

status() {
    [[ -f $DIR/binary ]] || { say "not running ($DIR)"; return 1; }
    local n pid dead=0
    for n in $(seq "$COUNT"); do
        pid=$(instance_pid "$n") || pid=none
        if instance_ours "$n" "$pid" && ready "$n" 2>/dev/null; then
            echo "instance $n pid $pid on $(instance_url "$n"): ready"
        else
            echo "instance $n pid $pid: not running or not ready"
            dead=1
        fi
    done
    pid=$(cat "$DIR/nginx/nginx.pid" 2>/dev/null) || pid=none
    if nginx_ours "$pid"; then echo "nginx pid $pid on http://127.0.0.1:$PORT"; else echo "nginx: not running"; dead=1; fi
    local service
    for service in pg rgw; do
        if "$HERE/$service.sh" status >/dev/null 2>&1; then
            echo "$service: running"
        else
            echo "$service: not running"
            dead=1
        fi
    done
    return "$dead"
}

instance_arg() {  # n
    if ! [[ ${1:-} =~ ^[0-9]+$ ]] || (($1 < 1 || $1 > COUNT)); then
        say "an instance is 1..$COUNT"
        exit 2
    fi
    [[ -f $DIR/binary ]] || { say "no cluster in $DIR"; exit 1; }
}

case ${1:-} in
    up) shift; up "$@" ;;
    down) down ;;
    status) status ;;
    kill) instance_arg "${2:-}"; kill_instance "$2" ;;
    start)
        instance_arg "${2:-}"
        pid=$(instance_pid "$2") || pid=none
        instance_ours "$2" "$pid" && { say "instance $2 is running already"; exit 1; }
        start_instance "$2" ;;
    *) sed -n '2,19p' "$0" >&2; exit 2 ;;
esac
