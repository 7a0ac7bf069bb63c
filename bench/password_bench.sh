#!/usr/bin/env bash
# Measures what a flood of wrong share passwords costs everybody else, and prints figures beside their
# ceilings: probes of GET /robots.txt (p50, p99) and the rate of selections of an unprotected share, each alone
# and while 64 connections send wrong passwords, every request from an address of its own, spread over
# SHARES protected shares so the per-share lock leaves hashes to do (the guess budget is lifted, so nothing
# but the hashing pool holds them back).
#
# Usage: bench/password_bench.sh [path to the quillet binary]   (default: build/release/quillet)
# Needs: curl, wrk, python3. Uses port 29344. Run it in its own network namespace to keep other runs off the
# port: unshare -n bash -c 'ip link set lo up; bench/password_bench.sh build/release/quillet'.
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
DURATION=${DURATION:-10s}
SHARES=${SHARES:-400}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$HERE/service_lib.sh"
trap bench_cleanup EXIT

start_service

# The administrator lifts the guess budget; then the shares: one open, SHARES with a password.
python3 - "$WORK" "$SHARES" <<'PY'
import json, sys, urllib.request
work, shares = sys.argv[1], int(sys.argv[2])
base = "http://127.0.0.1:29344"
def call(method, path, body, headers={}, form=False):
    data = body.encode() if form else json.dumps(body).encode()
    kind = "application/x-www-form-urlencoded" if form else "application/json"
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": kind, **headers})
    return json.load(urllib.request.urlopen(req))
password = open(f"{work}/root/data/initial_admin_password").read().strip()
token = call("POST", "/admin/login", {"password": password})["detail"]["token"]
call("PATCH", "/admin/config/update", {"admin_token": password, "guess_budget": 1000000000},
     {"Authorization": "Bearer " + token})
def share(i, extra):
    reply = call("POST", "/share/text/", "text=bench&expire_style=forever" + extra,
                 {"X-Real-IP": f"10.200.{i // 250}.{i % 250}"}, form=True)
    return reply["detail"]["code"]
open(f"{work}/open", "w").write(share(0, ""))
codes = [share(i + 1, "&password=right-password") for i in range(shares)]
open(f"{work}/protected.lua", "w").write("codes = {" + ",".join(f'"{c}"' for c in codes) + "}\n")
PY

cat >>"$WORK/protected.lua" <<'LUA'
local id, n = 0, 0
function setup(thread) id = id + 1; thread:set("id", id) end
function request()
    n = n + 1
    local code = codes[(n * 7 + id) % #codes + 1]
    return wrk.format("POST", "/share/select/", {["Content-Type"] = "application/json",
        ["X-Real-IP"] = "10." .. id .. "." .. (math.floor(n / 250) % 250) .. "." .. (n % 250)},
        '{"code":"' .. code .. '","password":"wrong-' .. n .. '"}')
end
LUA
cat >"$WORK/select.lua" <<LUA
local id, n = 0, 0
function setup(thread) id = id + 1; thread:set("id", id) end
function request()
    n = n + 1
    return wrk.format("POST", "/share/select/", {["Content-Type"] = "application/json",
        ["X-Real-IP"] = "10." .. (id + 100) .. "." .. (math.floor(n / 250) % 250) .. "." .. (n % 250)},
        '{"code":"$(cat "$WORK/open")"}')
end
LUA
rps() { awk '/Requests\/sec/ {print $2}'; }

read -r base_p50 base_p99 _ < <(python3 "$HERE/hostile_load.py" probes 127.0.0.1 29344 1000)
base_selects=$(wrk -t2 -c16 -d"$DURATION" -s "$WORK/select.lua" "$BASE" | rps)

# The flood runs in the background through both measurements.
flood_seconds=$((3 * ${DURATION%s} + 10))
wrk -t2 -c64 -d"${flood_seconds}s" -s "$WORK/protected.lua" "$BASE" >"$WORK/flood" &
flood_pid=$!
sleep 2
read -r flood_p50 flood_p99 flood_fail < <(python3 "$HERE/hostile_load.py" probes 127.0.0.1 29344 1000)
flood_selects=$(wrk -t2 -c16 -d"$DURATION" -s "$WORK/select.lua" "$BASE" | rps)
wait "$flood_pid"
wrong=$(rps <"$WORK/flood")

echo "probes alone:                p50 ${base_p50} ms, p99 ${base_p99} ms"
echo "probes, wrong passwords:     p50 ${flood_p50} ms, p99 ${flood_p99} ms, ${flood_fail} failed"
awk -v a="$flood_p99" -v b="$base_p99" 'BEGIN {printf "p99 flood / alone:           %.2f (target <= 2)\n", a / b}'
echo "open selections alone:       $base_selects requests/s"
echo "open selections, flood:      $flood_selects requests/s"
awk -v a="$flood_selects" -v b="$base_selects" 'BEGIN {printf "selections flood / alone:    %.2f (target >= 0.8)\n", a / b}'
echo "wrong passwords answered:    $wrong requests/s (64 connections, $SHARES shares)"
