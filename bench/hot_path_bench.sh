#!/usr/bin/env bash
# Measures the everyday work of the built service beside its ceilings, in one run, and prints:
#   text shares/s and selections/s (wrk, 64 connections, every request a new sender with an X-Real-IP
#   address of its own), in ROUNDS rounds of DURATION each to show whether a sustained load slows down;
#   the text shares never run out (STYLE, default forever), so their codes are five letters or digits: with
#   STYLE=minute they are five digits, and once tens of thousands of shares hold most of those 90,000 codes,
#   every new share spends its time drawing codes already taken;
#   GET /robots.txt/s and its p99, beside nginx serving a file of the same bytes;
#   SQLite's own rates for the same statements (bench/sqlite_ceiling), and the ratios to them.
#
# Usage: bench/hot_path_bench.sh [quillet binary] [sqlite_ceiling binary]
#        (defaults: build/release/quillet, build/release/sqlite_ceiling; configure build/release with
#        -DCMAKE_BUILD_TYPE=Release -DQUILLET_BENCH=ON)
# Needs: curl, wrk, nginx. Uses port 29344 and NGINX_PORT (default 29382); run it in its own network
# namespace to keep other runs off the port: unshare -n bash -c 'ip link set lo up; bench/hot_path_bench.sh'.
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
CEILING=$(realpath "${2:-build/release/sqlite_ceiling}")
NGINX_PORT=${NGINX_PORT:-29382}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64}
STYLE=${STYLE:-forever}
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"

ulimit -n "$(ulimit -Hn)"

# shellcheck source=wrk_lib.sh
source "$(dirname "$0")/wrk_lib.sh"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

start_service
write_lua "$WORK/text.lua" /share/text/ application/x-www-form-urlencoded \
    "text=hello%20bench&expire_style=$STYLE&expire_value=5"
code=$(curl -s -H "X-Real-IP: 198.18.0.2" -d "text=selected&expire_style=forever" "$BASE/share/text/" |
    sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p')
[[ -n "$code" ]] || { echo "text share failed" >&2; exit 1; }
write_lua "$WORK/select.lua" /share/select/ application/json "{\"code\":\"$code\"}"

best_texts=0
best_selects=0
for round in $(seq "$ROUNDS"); do
    read -r texts texts_p99 texts_fail < <(measure -s "$WORK/text.lua" "$BASE")
    read -r selects selects_p99 selects_fail < <(measure -s "$WORK/select.lua" "$BASE")
    echo "round $round: text shares $texts/s (p99 $texts_p99, errors $texts_fail)," \
        "selections $selects/s (p99 $selects_p99, errors $selects_fail)"
    best_texts=$(awk -v a="$best_texts" -v b="$texts" 'BEGIN {print (b > a ? b : a)}')
    best_selects=$(awk -v a="$best_selects" -v b="$selects" 'BEGIN {print (b > a ? b : a)}')
done
stored=$(sqlite3 "$WORK/root/data/quillet.db" "SELECT count(*) FROM filecodes" 2>/dev/null || echo "?")
echo "shares stored after the rounds: $stored"
read -r robots robots_p99 robots_fail < <(measure "$BASE/robots.txt")
rows=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/robots.txt")
curl -s "$BASE/robots.txt" >"$WORK/robots.txt"
stop_service

mkdir -p "$WORK/nginx/root"
cp "$WORK/robots.txt" "$WORK/nginx/root/robots.txt"
NGINX_WORKERS=auto NGINX_CONNECTIONS=1024 start_nginx "" "root $WORK/nginx/root;"
read -r nginx_rate nginx_p99 _ < <(measure "http://127.0.0.1:$NGINX_PORT/robots.txt")

ceilings=$("$CEILING" "${DURATION%s}")
insert_ceiling=$(awk '/check\+insert/ {print $3}' <<<"$ceilings")
select_ceiling=$(awk '/select\+update/ {print $3}' <<<"$ceilings")

echo "$ceilings"
echo "text shares (best round):  $best_texts/s = $(ratio "$best_texts" "$insert_ceiling") x check+insert (target 1.5)"
echo "selections (best round):   $best_selects/s = $(ratio "$best_selects" "$select_ceiling") x select+update (target 0.7)"
echo "GET /robots.txt:           $robots/s, p99 $robots_p99 (status $rows, errors $robots_fail)"
echo "nginx, same bytes:         $nginx_rate/s, p99 $nginx_p99"
echo "robots / nginx:            $(ratio "$robots" "$nginx_rate") (target 0.5)"
