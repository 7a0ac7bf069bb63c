#!/usr/bin/env bash
# Prints the idle memory of the running service and the request rate of a trivial route:
#   VmRSS right after start, then requests per second of GET /robots.txt under wrk with 64 connections.
#
# Usage: bench/spine_bench.sh [path to the quillet binary]   (default: build/release/quillet)
# Needs: curl, wrk. Uses port 29344 (the service's own).
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
DURATION=${DURATION:-10s}
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"

start_service
sleep 1
echo "idle VmRSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)"

wrk -t2 -c64 -d"$DURATION" "$BASE/robots.txt" | awk '/Requests\/sec/ {print "GET /robots.txt, 64 connections:", $2, "requests/s"} /Latency/ {print "latency (avg, stdev, max):", $2, $3, $4}'
echo "VmRSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)"
