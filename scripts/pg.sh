#!/usr/bin/env bash
# A throwaway PostgreSQL 15 server on 127.0.0.1 for tests and benchmarks, from Debian 12's postgresql-15, kept
# in one folder: the cluster, its unix socket, its log. Durability is traded for speed (no fsync), so nothing
# kept here survives a crash of the machine.
#
# Usage: scripts/pg.sh up [--install]   starts a fresh cluster (a previous one in the folder is stopped first)
#        scripts/pg.sh down             stops the server this folder's up started, then removes the folder
#        scripts/pg.sh status
# up writes $QUILLET_PG_DIR/pg.env (QUILLET_DATABASE_URL, a libpq URI for role and database "quillet", UTF8 as
# createdb makes it, with a password made at start; QUILLET_DATABASE_URL_SQL_ASCII, the same role's database
# "quillet_ascii" in SQL_ASCII, as earlier builds required) and prints its path.
# --install (as root) installs postgresql-15 first when it is missing. As root, the server runs as the
# "postgres" system user (initdb refuses root), in a folder that user owns.
#
# Environment: QUILLET_PG_DIR (default ${TMPDIR:-/tmp}/quillet-pg), PG_PORT (27543), PG_WAIT (seconds the start
# may take, default 30).
set -eEuo pipefail

DIR=${QUILLET_PG_DIR:-${TMPDIR:-/tmp}/quillet-pg}
DATA=$DIR/data
# Below the kernel's range for outgoing connections (32768 up), so a connection left in TIME_WAIT on it cannot
# keep the server from listening there.
PORT=${PG_PORT:-27543}
WAIT=${PG_WAIT:-30}
BIN=/usr/lib/postgresql/15/bin

say() { echo "pg: $*" >&2; }
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'; }

# Everything that touches the cluster runs as its owner: "postgres" when we are root.
if [[ $(id -u) == 0 ]]; then
    as_owner=(runuser -u postgres --)
else
    as_owner=()
fi

# A PID is ours only while its command line names this folder's cluster, so a recycled PID is never signalled.
# A zombie has an empty command line and counts as gone.
ours() { { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null | grep -qF -- "$DATA"; }

# Runs "$@" every 0.2 s until it succeeds, for at most WAIT seconds, and gives up at once if the server died.
wait_for() {  # what command...
    local what=$1 deadline=$((SECONDS + WAIT))
    shift
    until "$@" >/dev/null 2>&1; do
        if [[ -f $DIR/pid ]] && ! ours "$(cat "$DIR/pid")"; then
            say "the server exited while waiting for $what"
            return 1
        fi
        if ((SECONDS >= deadline)); then
            say "gave up after ${WAIT}s waiting for $what"
            return 1
        fi
        sleep 0.2
    done
}

# The server's PID from the lock file it writes once it runs.
postmaster_pid() { head -n 1 "$DATA/postmaster.pid" 2>/dev/null; }

# pg_ctl's fast stop (open sessions are ended), up to 20 s, then KILL.
stop_server() {
    local pid
    pid=$(cat "$DIR/pid" 2>/dev/null) || return 0
    ours "$pid" || return 0
    "${as_owner[@]}" "$BIN/pg_ctl" -D "$DATA" -m fast -w -t 20 stop >/dev/null 2>&1 || true
    if ours "$pid"; then
        say "the server did not stop within 20 s: KILL $pid"
        kill -KILL "$pid" 2>/dev/null || true
    fi
}

down() {
    local t0=$EPOCHREALTIME
    if [[ -f $DIR/pid ]]; then
        stop_server
        say "stopped in $(seconds_since "$t0") s"
    fi
    rm -rf "$DIR"
}

status() {
    local pid
    pid=$(cat "$DIR/pid" 2>/dev/null) || { say "not running ($DIR)"; return 1; }
    if ! ours "$pid"; then
        echo "postgres pid $pid: not running"
        return 1
    fi
    # the server and its helper processes (shared memory is counted in each)
    echo "postgres pid $pid, VmRSS $(ps -o rss= --ppid "$pid" -p "$pid" | awk '{s += $1} END {print int(s / 1024)}') MiB" \
        "with its helpers"
    [[ -f $DIR/pg.env ]] && cat "$DIR/pg.env"
    return 0
}

install_missing() {  # install?
    [[ -x $BIN/initdb ]] && return 0
    if [[ $1 != 1 || $(id -u) != 0 ]]; then
        say "postgresql-15 is missing (run 'scripts/pg.sh up --install' as root)"
        exit 1
    fi
    say "installing postgresql-15"
    local t0=$EPOCHREALTIME
    export DEBIAN_FRONTEND=noninteractive
    # a fresh machine has no package lists yet
    if ! apt-get install -y -qq --no-install-recommends postgresql-15 >/dev/null 2>&1; then
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends postgresql-15 >/dev/null
    fi
    say "installed in $(seconds_since "$t0") s"
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# On a failed start: the log's last lines, then stop what was started. The folder is kept for a look.
failed_up() {
    [[ $BASHPID == "$$" ]] || exit 1
    local f
    say "start failed; the logs' last lines:"
    for f in "$DIR/initdb.log" "$DIR/server.log"; do
        [[ -s $f ]] && { echo "== ${f##*/}" >&2; tail -n 10 "$f" >&2; }
    done
    stop_server
    rm -f "$DIR/pid"
    say "left $DIR for inspection"
    exit 1
}

up() {
    local install=0
    while (($#)); do
        case $1 in
            --install) install=1 ;;
            *) say "unknown option $1"; exit 2 ;;
        esac
        shift
    done
    install_missing "$install"
    # the server's socket lives in the folder, and a socket's path has room for 107 bytes
    if ((${#DIR} > 80)); then
        say "the folder's path is too long for the server's socket: set QUILLET_PG_DIR or TMPDIR shorter"
        exit 1
    fi
    [[ -f $DIR/pid ]] && { say "a previous server in $DIR: stopping it"; down; }
    port_busy "$PORT" && { say "127.0.0.1:$PORT is in use: set PG_PORT"; exit 1; }

    local t0=$EPOCHREALTIME
    rm -rf "$DIR"
    mkdir -p "$(dirname "$DIR")"
    mkdir -m 700 "$DIR"
    if ((${#as_owner[@]})); then
        chown postgres: "$DIR"
        "${as_owner[@]}" test -w "$DIR" || {
            say "the postgres user cannot reach $DIR: set QUILLET_PG_DIR to a folder it can"
            rm -rf "$DIR"
            exit 1
        }
    fi
    trap failed_up ERR

    # Trust on the socket, which only the owner can open; a password (scram) over TCP.
    "${as_owner[@]}" "$BIN/initdb" -D "$DATA" -U postgres -E UTF8 --locale=C.UTF-8 --no-sync \
        --auth-local=trust --auth-host=scram-sha-256 >"$DIR/initdb.log" 2>&1
    "${as_owner[@]}" tee -a "$DATA/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $PORT
unix_socket_directories = '$DIR'
unix_socket_permissions = 0700
max_connections = 200
# a test cluster: nothing here has to survive a crash
fsync = off
full_page_writes = off
synchronous_commit = off
EOF
    "${as_owner[@]}" "$BIN/pg_ctl" -D "$DATA" -l "$DIR/server.log" -w -t "$WAIT" start >/dev/null
    postmaster_pid >"$DIR/pid"
    ours "$(cat "$DIR/pid")"

    local password url
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    # The database as createdb makes it (the cluster's UTF8), and beside it one made the way earlier builds
    # required (SQL_ASCII), for the tests that check such a database still works.
    "${as_owner[@]}" "$BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$DIR" -p "$PORT" -U postgres -d postgres \
        -c "CREATE ROLE quillet LOGIN CREATEDB PASSWORD '$password'" \
        -c "CREATE DATABASE quillet OWNER quillet" \
        -c "CREATE DATABASE quillet_ascii OWNER quillet ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0" \
        >>"$DIR/server.log" 2>&1
    url="postgresql://quillet:$password@127.0.0.1:$PORT/quillet"
    # proven the way the service connects: over TCP with the role's password
    wait_for "a login over TCP" "$BIN/psql" -X -q "$url" -tAc "SELECT 1"
    trap - ERR

    {
        echo "QUILLET_DATABASE_URL=$url"
        echo "QUILLET_DATABASE_URL_SQL_ASCII=${url}_ascii"
    } >"$DIR/pg.env"
    say "ready in $(seconds_since "$t0") s: postgresql://quillet@127.0.0.1:$PORT/quillet"
    echo "$DIR/pg.env"
}

case ${1:-} in
    up) shift; up "$@" ;;
    down) down ;;
    status) status ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
esac
