# Starting and stopping the built service for benchmark scripts; source it after setting BIN (the binary)
# and WORK (a scratch folder). The service runs in $WORK/root on its fixed port, logging to
# $WORK/service.log; PID holds its process id while it runs, and the EXIT trap stops it.
BASE=http://127.0.0.1:29344
PID=

stop_service() {
    kill "$PID"
    wait "$PID" 2>/dev/null || true
    PID=
}

start_service() {
    mkdir -p "$WORK/root"
    # The port is fixed: wait a while for another run on this machine to let it go.
    local _
    for _ in $(seq 300); do
        curl -s -o /dev/null "$BASE/" || break
        sleep 1
    done
    if curl -s -o /dev/null "$BASE/"; then
        echo "port 29344 is already in use" >&2
        exit 1
    fi
    (cd "$WORK/root" && exec "$BIN" >/dev/null 2>>"$WORK/service.log") &
    PID=$!
    # Up to a minute: a loaded machine, or a restart after a kill that first finishes interrupted uploads.
    for _ in $(seq 600); do
        kill -0 "$PID" 2>/dev/null || break
        curl -s -o /dev/null -X POST "$BASE/" && return 0
        sleep 0.1
    done
    echo "service did not start:" >&2
    cat "$WORK/service.log" >&2
    exit 1
}

# Starts nginx from $WORK/nginx on 127.0.0.1:$NGINX_PORT with the http-level directives and server body given
# (the comparison each benchmark reads its figures beside); stop_nginx (also run by bench_cleanup) ends it.
# NGINX_WORKERS (default 1) and NGINX_CONNECTIONS (default 64) size it.
NGINX_STARTED=
start_nginx() {  # http-directives server-body
    mkdir -p "$WORK/nginx/logs"
    cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-1};
$( [[ $(id -u) -eq 0 ]] && echo "user root;" )
error_log $WORK/nginx/logs/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections ${NGINX_CONNECTIONS:-64}; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    $1
    server {
        listen 127.0.0.1:$NGINX_PORT;
        $2
    }
}
CONF
    nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
    NGINX_STARTED=1
    sleep 0.3
}

stop_nginx() {
    if [[ -n "$NGINX_STARTED" ]]; then
        nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -s stop 2>/dev/null || true
        NGINX_STARTED=
    fi
}

# The service's peak resident memory so far, in KiB.
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$PID/status"; }

# Stops the service and removes the scratch folder, however the script ends.
bench_cleanup() {
    stop_nginx
    if [[ -n "$PID" ]]; then
        kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap bench_cleanup EXIT
