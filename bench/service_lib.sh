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
    for _ in $(seq 100); do
        kill -0 "$PID" 2>/dev/null || break
        curl -s -o /dev/null -X POST "$BASE/" && return 0
        sleep 0.1
    done
    echo "service did not start:" >&2
    cat "$WORK/service.log" >&2
    exit 1
}

# The service's peak resident memory so far, in KiB.
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$PID/status"; }

# Stops the service and removes the scratch folder, however the script ends.
bench_cleanup() {
    if [[ -n "$PID" ]]; then
        kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap bench_cleanup EXIT
