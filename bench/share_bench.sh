#!/usr/bin/env bash
# Measures the share endpoints of the built service and prints figures:
#   text shares per second and selections per second (wrk; every request names a fresh X-Real-IP address in a
#   /64 of its own, which the service believes from loopback, so the rate limiters are not what is measured),
#   MB/s of a 10 MiB single-request upload (curl without "Expect: 100-continue", so the figure has no
#   round trip of waiting for the go-ahead),
#   peak memory (VmHWM) above idle while a 256 MiB single-request upload is received and stored,
#   MB/s of downloading that 256 MiB share, beside nginx serving the same file with sendfile.
#
# Usage: bench/share_bench.sh [path to the quillet binary]   (default: build/release/quillet)
# Needs: curl, wrk, nginx, sqlite3. Uses port 29344 (the service's own) and NGINX_PORT (default 29380).
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
NGINX_PORT=${NGINX_PORT:-29380}
DURATION=${DURATION:-5s}
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"


mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
best() { sort -g | tail -1; }

mkdir -p "$WORK/root"

# First start makes the database; then the upload limit is raised in the stored settings so one request
# may carry 256 MiB.
start_service
stop_service
sqlite3 "$WORK/root/data/quillet.db" \
    "UPDATE keyvalue SET value = json_set(value, '\$.uploadSize', 536870912) WHERE key = 'settings';"
start_service

head -c $((10 * 1024 * 1024)) /dev/urandom >"$WORK/f10"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$WORK/f256"

# --- 256 MiB single-request upload: peak memory above idle ---
idle=$(hwm_kib)
big=$(curl -s -H "Expect:" -H "X-Real-IP: 198.18.0.1" -F expire_style=forever -F "file=@$WORK/f256;filename=big.bin" \
    -w '\n%{speed_upload}' "$BASE/share/file/")
big_code=$(head -1 <<<"$big" | sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p')
[[ -n "$big_code" ]] || { echo "256 MiB upload failed: $big" >&2; exit 1; }
peak=$(hwm_kib)
big_speed=$(tail -1 <<<"$big")

# --- 10 MiB single-request uploads ---
up10=$(for i in 1 2 3 4 5; do
    curl -s -o /dev/null -H "Expect:" -H "X-Real-IP: 198.18.1.$i" -F "file=@$WORK/f10;filename=ten.bin" \
        -w '%{speed_upload}\n' "$BASE/share/file/"
done | best)

# --- text shares and selections per second ---
# shellcheck source=wrk_lib.sh
source "$(dirname "$0")/wrk_lib.sh"
write_lua "$WORK/text.lua" /share/text/ application/x-www-form-urlencoded \
    "text=hello%20bench&expire_style=minute&expire_value=5"
text_code=$(curl -s -H "X-Real-IP: 198.18.0.2" -d "text=selected&expire_style=forever" "$BASE/share/text/" |
    sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p')
write_lua "$WORK/select.lua" /share/select/ application/json "{\"code\":\"$text_code\"}"
rps() { awk '/Requests\/sec/ {print $2}'; }
texts=$(wrk -t2 -c16 -d"$DURATION" -s "$WORK/text.lua" "$BASE" | rps)
selects=$(wrk -t2 -c16 -d"$DURATION" -s "$WORK/select.lua" "$BASE" | rps)

# --- 256 MiB download beside nginx ---
link=$(curl -s -H "X-Real-IP: 198.18.0.3" -H 'Content-Type: application/json' \
    -d "{\"code\":\"$big_code\"}" "$BASE/share/select/" | sed -n 's/.*"text":"\([^"]*\)".*/\1/p' |
    sed 's/\\u0026/\&/g')
stored=$(find "$WORK/root/data/share" -name big.bin)
start_nginx "sendfile on; tcp_nopush on;" "root $(dirname "$stored");"

ours=$(for _ in 1 2 3; do curl -s -o /dev/null -w '%{speed_download}\n' "$BASE$link"; done | best)
theirs=$(for _ in 1 2 3; do curl -s -o /dev/null -w '%{speed_download}\n' "http://127.0.0.1:$NGINX_PORT/big.bin"; done | best)
ours_bytes=$(curl -s "$BASE$link" | wc -c)

echo "text shares:            $texts requests/s"
echo "selections:             $selects requests/s"
echo "upload 10 MiB:          $(mib "$up10") MB/s (best of 5)"
echo "upload 256 MiB:         $(mib "$big_speed") MB/s; VmHWM idle $((idle / 1024)) MiB, peak $((peak / 1024)) MiB, +$(((peak - idle) / 1024)) MiB"
echo "download 256 MiB:       $(mib "$ours") MB/s (best of 3, $ours_bytes bytes)"
echo "nginx sendfile, same:   $(mib "$theirs") MB/s (best of 3)"
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "download / nginx:       %.0f%%\n", 100 * a / b}'
