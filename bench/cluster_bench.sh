#!/usr/bin/env bash
# Text shares/s and selections/s through nginx over three instances beside the same through nginx over one
# instance, both over the same PostgreSQL server (a fresh database each): wrk, 64 connections, every request a
# new sender with an address of its own, DURATION (6 s) per figure. Prints the figures side by side.
#
# Usage: bench/cluster_bench.sh [quillet binary]   (default build/release/quillet; configure build/release with
#        -DCMAKE_BUILD_TYPE=Release)
# Needs: curl, wrk, nginx, and what scripts/pg.sh and scripts/rgw.sh need. The servers use fixed ports, so the
# script runs itself in a network namespace of its own when it may (root, or unprivileged user namespaces),
# with its own PostgreSQL server and S3 gateway.
set -euo pipefail

if [[ -z "${CLUSTER_BENCH_NETNS:-}" ]] && unshare -n true 2>/dev/null; then
    exec unshare -n env CLUSTER_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

SCRIPTS=$(cd "$(dirname "$0")/../scripts" && pwd)
BIN=$(realpath "${1:-build/release/quillet}")
DURATION=${DURATION:-6s}
CONNECTIONS=${CONNECTIONS:-64}
WORK=$(mktemp -d)
chmod 755 "$WORK"  # the PostgreSQL server runs as its own user when we are root, and must reach its folder
export TMPDIR=$WORK QUILLET_PG_DIR=$WORK/pg QUILLET_RGW_DIR=$WORK/rgw QUILLET_CLUSTER_DIR=$WORK/cluster
finish() {
    "$SCRIPTS/cluster.sh" down >/dev/null 2>&1 || true
    "$SCRIPTS/rgw.sh" down >/dev/null 2>&1 || true
    "$SCRIPTS/pg.sh" down >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap finish EXIT

ulimit -n "$(ulimit -Hn)"

# shellcheck source=wrk_lib.sh
source "$(dirname "$0")/wrk_lib.sh"

# Figures of a cluster of $1 instances: "texts texts-p99 texts-errors selects selects-p99 selects-errors".
figures() {  # instances
    local env_file code QUILLET_CLUSTER_URL
    env_file=$(CLUSTER_INSTANCES=$1 "$SCRIPTS/cluster.sh" up "$BIN")
    QUILLET_CLUSTER_URL=$(sed -n 's/^QUILLET_CLUSTER_URL=//p' "$env_file")
    write_lua "$WORK/text.lua" /share/text/ application/x-www-form-urlencoded \
        "text=hello%20bench&expire_style=forever" X-Forwarded-For
    code=$(curl -s -H "X-Forwarded-For: 198.18.0.2" -d "text=selected&expire_style=forever" \
        "$QUILLET_CLUSTER_URL/share/text/" | sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p')
    [[ -n $code ]] || { echo "text share failed" >&2; exit 1; }
    write_lua "$WORK/select.lua" /share/select/ application/json "{\"code\":\"$code\"}" X-Forwarded-For
    echo "$(measure -s "$WORK/text.lua" "$QUILLET_CLUSTER_URL") $(measure -s "$WORK/select.lua" "$QUILLET_CLUSTER_URL")"
    "$SCRIPTS/cluster.sh" down >/dev/null 2>&1
}

# One PostgreSQL server and one gateway for both clusters.
"$SCRIPTS/pg.sh" up --install >/dev/null
"$SCRIPTS/rgw.sh" up --install >/dev/null
# one after the other: each cluster is down before the next comes up
figures 3 >"$WORK/three"
figures 1 >"$WORK/one"
read -r t3 t3p t3e s3 s3p s3e <"$WORK/three"
read -r t1 t1p t1e s1 s1p s1e <"$WORK/one"
[[ -n ${t3:-} && -n ${t1:-} ]] || { echo "a cluster did not start" >&2; exit 1; }

row() { printf '%-16s %14s %14s %8s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "through nginx, $CONNECTIONS connections, $DURATION each, $(nproc) cores"
row "" "3 instances" "1 instance" "3 / 1"
row "text shares/s" "$t3" "$t1" "$(ratio "$t3" "$t1")"
row "  p99" "$t3p" "$t1p" ""
row "  errors" "$t3e" "$t1e" ""
row "selections/s" "$s3" "$s1" "$(ratio "$s3" "$s1")"
row "  p99" "$s3p" "$s1p" ""
row "  errors" "$s3e" "$s1e" ""
