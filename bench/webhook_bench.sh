#!/usr/bin/env bash
# Measures what a webhook that never answers costs the everyday work: text shares/s and selections/s
# (wrk, as bench/hot_path_bench.sh measures them) with no webhook, then with `webhook_url` pointing at a
# listener that takes connections and never answers, in alternating rounds, and prints the ratios with
# the service's resident memory after each round (it must stay flat: the events' queue is bounded).
#
# Usage: bench/webhook_bench.sh [quillet binary]   (default build/release/quillet)
# Needs: curl, wrk, python3. Uses ports 29344 and HOLE_PORT (default 29391); run it in its own network
# namespace: unshare -n bash -c 'ip link set lo up; bench/webhook_bench.sh'.
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-4}
CONNECTIONS=${CONNECTIONS:-64}
HOLE_PORT=${HOLE_PORT:-29391}
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"
# shellcheck source=wrk_lib.sh
source "$(dirname "$0")/wrk_lib.sh"
ulimit -n "$(ulimit -Hn)"

# The webhook that never answers: it takes every connection and holds it, reading nothing.
python3 - "$HOLE_PORT" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1024)
held = []
while True:
    held.append(s.accept()[0])
PY
HOLE=$!
trap 'kill $HOLE 2>/dev/null; bench_cleanup' EXIT

start_service
password=$(cat "$WORK/root/data/initial_admin_password")
token=$(curl -s "$BASE/admin/login" -H 'Content-Type: application/json' \
    -d "{\"password\":\"$password\"}" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[[ -n "$token" ]] || { echo "admin login failed" >&2; exit 1; }
set_webhook() {  # url
    curl -s "$BASE/admin/config/get" -H "Authorization: Bearer $token" |
        python3 -c 'import json,sys; c=json.load(sys.stdin)["detail"]; c["webhook_url"]=sys.argv[1]; print(json.dumps(c))' "$1" |
        curl -s -o /dev/null -w '%{http_code}' -X PATCH "$BASE/admin/config/update" \
            -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data-binary @- |
        grep -q 200 || { echo "setting webhook_url failed" >&2; exit 1; }
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }

write_lua "$WORK/text.lua" /share/text/ application/x-www-form-urlencoded \
    "text=hello%20bench&expire_style=forever&expire_value=5"
code=$(curl -s -H "X-Real-IP: 198.18.0.2" -d "text=selected&expire_style=forever" "$BASE/share/text/" |
    sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p')
[[ -n "$code" ]] || { echo "text share failed" >&2; exit 1; }
write_lua "$WORK/select.lua" /share/select/ application/json "{\"code\":\"$code\"}"

# Each round measures both, in alternating order; the ratio is the mean of the rounds' ratios, so the
# slowing as shares pile up (each round stores hundreds of thousands) weighs on both sides alike.
text_ratios=()
select_ratios=()
for round in $(seq "$ROUNDS"); do
    order="none hole"
    (( round % 2 == 0 )) && order="hole none"
    declare -A texts selects
    for hook in $order; do
        if [[ $hook == none ]]; then set_webhook ""; else set_webhook "http://127.0.0.1:$HOLE_PORT/hook"; fi
        read -r texts[$hook] _ texts_fail < <(measure -s "$WORK/text.lua" "$BASE")
        read -r selects[$hook] _ selects_fail < <(measure -s "$WORK/select.lua" "$BASE")
        echo "round $round, webhook $hook: text shares ${texts[$hook]}/s ($texts_fail)," \
            "selections ${selects[$hook]}/s ($selects_fail), RSS $(rss_kib) KiB"
    done
    text_ratios+=("$(awk -v a="${texts[hole]}" -v b="${texts[none]}" 'BEGIN {print a / b}')")
    select_ratios+=("$(awk -v a="${selects[hole]}" -v b="${selects[none]}" 'BEGIN {print a / b}')")
done
mean() { printf '%s\n' "$@" | awk '{s += $1} END {printf "%.2f", s / NR}'; }
echo "text shares, webhook never answering / none: $(mean "${text_ratios[@]}") (rounds: ${text_ratios[*]}; target 0.9)"
echo "selections, webhook never answering / none:  $(mean "${select_ratios[@]}") (rounds: ${select_ratios[*]}; target 0.9)"
echo "peak RSS $(hwm_kib) KiB, RSS now $(rss_kib) KiB"
