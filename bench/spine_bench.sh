#!/usr/bin/env bash
# Prints the idle memory of the running service and the request rate of a trivial route:
#   VmRSS right after start, then requests per second of GET /robots.txt under wrk with 64 connections.
#
# Usage: bench/spine_bench.sh [path to the quillet binary]   (default: build/release/quillet)
# Needs: curl, wrk. Uses port 29344 (the service's own).
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
DURATION=${DURATION:-10s}
BASE=http://127.0.0.1:29344
WORK=$(mktemp -d)
PID=

cleanup() {
    [[ -n "$PID" ]] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

if curl -s -o /dev/null "$BASE/"; then
    echo "port 29344 is already in use" >&2
    exit 1
fi
(cd "$WORK" && exec "$BIN" >/dev/null 2>"$WORK/service.log") &
PID=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "$BASE/robots.txt" && break
    sleep 0.1
done
sleep 1
echo "idle VmRSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)"

wrk -t2 -c64 -d"$DURATION" "$BASE/robots.txt" | awk '/Requests\/sec/ {print "GET /robots.txt, 64 connections:", $2, "requests/s"} /Latency/ {print "latency (avg, stdev, max):", $2, $3, $4}'
echo "VmRSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)"
