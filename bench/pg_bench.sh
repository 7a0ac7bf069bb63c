#!/usr/bin/env bash
# Text shares/s and selections/s of one instance over PostgreSQL, beside PostgreSQL's own ceiling for the
# same work measured against the same server in the same run (bench/pg_ceiling: the minimum statements of a
# text share and of a selection, one round trip each, from CONNECTIONS connections), and the ratios.
# wrk, CONNECTIONS (64) connections, every request a new sender with an X-Real-IP address of its own,
# DURATION (6 s) per figure. The database is a UTF8 one as createdb makes it.
#
# Usage: bench/pg_bench.sh [quillet binary] [pg_ceiling binary]
#        (defaults: build/release/quillet, build/release/pg_ceiling; configure build/release with
#        -DCMAKE_BUILD_TYPE=Release -DQUILLET_BENCH=ON)
# Needs: curl, wrk, and what scripts/pg.sh needs. Runs itself in a network namespace of its own when it may.
set -euo pipefail

if [[ -z "${PG_BENCH_NETNS:-}" ]] && unshare -n true 2>/dev/null; then
    exec unshare -n env PG_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

SCRIPTS=$(cd "$(dirname "$0")/../scripts" && pwd)
BIN=$(realpath "${1:-build/release/quillet}")
CEILING=$(realpath "${2:-build/release/pg_ceiling}")
DURATION=${DURATION:-6s}
CONNECTIONS=${CONNECTIONS:-64}
WORK=$(mktemp -d)
chmod 755 "$WORK"  # the PostgreSQL server runs as its own user when we are root, and must reach its folder
export QUILLET_PG_DIR=$WORK/pg
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"
finish() {
    [[ -n $PID ]] && stop_service
    "$SCRIPTS/pg.sh" down >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap finish EXIT

ulimit -n "$(ulimit -Hn)"
# shellcheck source=wrk_lib.sh
source "$(dirname "$0")/wrk_lib.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

pg_env=$("$SCRIPTS/pg.sh" up --install 2>/dev/null)
QUILLET_DATABASE_URL=$(sed -n 's/^QUILLET_DATABASE_URL=//p' "$pg_env")
export QUILLET_DATABASE_URL

start_service
write_lua "$WORK/text.lua" /share/text/ application/x-www-form-urlencoded "text=hello%20bench&expire_style=forever"
code=$(curl -s -H "X-Real-IP: 198.18.0.2" -d "text=selected&expire_style=forever" "$BASE/share/text/" |
    sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p')
[[ -n "$code" ]] || { echo "text share failed" >&2; exit 1; }
write_lua "$WORK/select.lua" /share/select/ application/json "{\"code\":\"$code\"}"
read -r texts texts_p99 texts_fail < <(measure -s "$WORK/text.lua" "$BASE")
read -r selects selects_p99 selects_fail < <(measure -s "$WORK/select.lua" "$BASE")
stop_service

read -r ceiling_texts ceiling_selects < <("$CEILING" "$QUILLET_DATABASE_URL" "${DURATION%s}" "$CONNECTIONS")

printf '%-12s %12s %12s %8s %s\n' "" "one instance" "PG ceiling" "ratio" "(p99, errors)"
printf '%-12s %12s %12s %8s %s\n' "text shares" "$texts" "$ceiling_texts" "$(ratio "$texts" "$ceiling_texts")" \
    "($texts_p99, $texts_fail)"
printf '%-12s %12s %12s %8s %s\n' "selections" "$selects" "$ceiling_selects" "$(ratio "$selects" "$ceiling_selects")" \
    "($selects_p99, $selects_fail)"
