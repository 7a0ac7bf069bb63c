#!/usr/bin/env bash
# Measures what hostile clients cost the built service, and prints figures beside their ceilings:
#   probes of GET /robots.txt (p50, p99, failures) alone, and while 2,000 slow-body connections are held, while
#   5,000 silent connections come from one address, and while 500 downloads are not read;
#   the service's descriptors and VmRSS at start, while those are held and after they have gone;
#   idle VmRSS at start, after a corpus of hostile requests (1 MiB of "[" sixty times, oversize bodies in each
#   framing, smuggling framings), and after an ordinary load (text shares, selections, 10 MiB uploads);
#   MB/s of a 10 MiB single-request upload beside nginx receiving the same multipart body into a file.
#
# Usage: bench/hostile_bench.sh [path to the quillet binary]   (default: build/release/quillet)
# Needs: curl, wrk, nginx (nginx-light), python3. Uses port 29344 and NGINX_PORT (default 29381). Run it in its
# own network namespace to keep other runs off the port: unshare -n bash -c 'ip link set lo up; bench/…'.
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
NGINX_PORT=${NGINX_PORT:-29381}
DURATION=${DURATION:-5s}
SLOW_CONNECTIONS=${SLOW_CONNECTIONS:-2000}
SILENT_CONNECTIONS=${SILENT_CONNECTIONS:-5000}
STALLED_DOWNLOADS=${STALLED_DOWNLOADS:-500}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$HERE/service_lib.sh"

ulimit -n "$(ulimit -Hn)"

rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$PID/status"; }
settle() { sleep 5; rss_mib; }
# Open descriptors, less the database's: its pool keeps the connections a burst opened (two descriptors each).
fds() { find "/proc/$PID/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' | grep -cv 'quillet\.db'; }
probes() { python3 "$HERE/hostile_load.py" probes 127.0.0.1 29344 1000; }
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
best() { sort -g | tail -1; }

start_service
# The proxy in front is 127.0.0.1 alone, so the silent connections below come from an ordinary client address
# of this host (127.0.0.2); the benchmark's other clients name their addresses through the proxy.
password=$(cat "$WORK/root/data/initial_admin_password")
token=$(curl -s "$BASE/admin/login" -H 'Content-Type: application/json' -d "{\"password\": \"$password\"}" |
    sed -E 's/.*"token":"([^"]+)".*/\1/')
curl -s -o /dev/null -X PATCH "$BASE/admin/config/update" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "{\"admin_token\": \"$password\", \"trusted_proxies\": [\"127.0.0.1\"]}"
# The share the stalled downloads ask for, before the start figures: it leaves its record behind. So do the
# database connections and I/O threads a burst of downloads wakes, which stay pooled.
head -c $((8 * 1024 * 1024)) /dev/urandom >"$WORK/f8"
big=$(curl -s -H "Expect:" -H "X-Real-IP: 10.3.9.9" -F "file=@$WORK/f8;filename=eight.bin" "$BASE/share/file/" |
    sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p')
warm=()
for i in $(seq 64); do
    curl -s -o /dev/null -H "X-Real-IP: 10.4.0.$i" "$BASE/share/select/?code=$big" &
    warm+=($!)
done
wait "${warm[@]}"
rss_start=$(settle)
fds_start=$(fds)

read -r base_p50 base_p99 base_fail < <(python3 "$HERE/hostile_load.py" probes 127.0.0.1 29344 1000)
# The slow senders and the prober are separate processes, so one's work never delays the other's timing.
python3 "$HERE/hostile_load.py" slow 127.0.0.1 29344 "$SLOW_CONNECTIONS" 30 >"$WORK/held" &
slow_pid=$!
sleep 4
read -r slow_p50 slow_p99 slow_fail < <(python3 "$HERE/hostile_load.py" probes 127.0.0.1 29344 1000)
wait "$slow_pid"
held=$(cat "$WORK/held")
rss_slow=$(settle)

# --- silent connections from one address that is not a trusted proxy (127.0.0.2; 127.0.0.1 is one) ---
python3 "$HERE/hostile_load.py" silent 127.0.0.1 29344 "$SILENT_CONNECTIONS" 15 127.0.0.2 >"$WORK/silent" &
silent_pid=$!
sleep 8
read -r silent_p50 silent_p99 silent_fail < <(probes)
fds_silent=$(fds)
wait "$silent_pid"
silent_held=$(cat "$WORK/silent")

# --- downloads that are never read, each from an address of its own (past every per-address cap) ---
python3 "$HERE/hostile_load.py" stalled 127.0.0.1 29344 "$STALLED_DOWNLOADS" 15 "$big" >"$WORK/stalled" &
stalled_pid=$!
sleep 8
read -r stalled_p50 stalled_p99 stalled_fail < <(probes)
fds_stalled=$(fds)
rss_stalled=$(rss_mib)
wait "$stalled_pid"
stalled_sending=$(cat "$WORK/stalled")
rss_held_gone=$(settle)
fds_held_gone=$(fds)
read -r corpus_done corpus_total < <(python3 "$HERE/hostile_load.py" corpus 127.0.0.1 29344)
rss_corpus=$(settle)

# --- an ordinary load: text shares, selections, 10 MiB uploads ---
cat >"$WORK/text.lua" <<'LUA'
local id, n = 0, 0
function setup(thread) id = id + 1; thread:set("id", id) end
function request()
    n = n + 1
    return wrk.format("POST", "/share/text/", {["Content-Type"] = "application/x-www-form-urlencoded",
        ["X-Real-IP"] = "10." .. id .. "." .. (math.floor(n / 250) % 250) .. "." .. (n % 250)}, "text=hello%20bench&expire_style=minute&expire_value=5")
end
LUA
code=$(curl -s -H "X-Real-IP: 10.9.9.9" -d "text=selected&expire_style=forever" "$BASE/share/text/" |
    sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p')
cat >"$WORK/select.lua" <<LUA
local id, n = 0, 0
function setup(thread) id = id + 1; thread:set("id", id) end
function request()
    n = n + 1
    return wrk.format("POST", "/share/select/", {["Content-Type"] = "application/json",
        ["X-Real-IP"] = "10." .. (id + 100) .. "." .. (math.floor(n / 250) % 250) .. "." .. (n % 250)}, '{"code":"$code"}')
end
LUA
rps() { awk '/Requests\/sec/ {print $2}'; }
texts=$(wrk -t2 -c64 -d"$DURATION" -s "$WORK/text.lua" "$BASE" | rps)
selects=$(wrk -t2 -c64 -d"$DURATION" -s "$WORK/select.lua" "$BASE" | rps)

head -c $((10 * 1024 * 1024)) /dev/urandom >"$WORK/f10"
up10=$(for i in $(seq 8); do
    curl -s -o /dev/null -H "Expect:" -H "X-Real-IP: 10.3.0.$i" -F "file=@$WORK/f10;filename=ten.bin" \
        -w '%{speed_upload}\n' "$BASE/share/file/"
done | best)
rss_load=$(settle)

# --- nginx receiving the same multipart body: read whole into a file before it answers ---
start_nginx "client_max_body_size 0;" '
        location = /upload {
            client_body_in_file_only clean;
            mirror /discard;
            mirror_request_body on;
            return 200 "ok";
        }
        location = /discard { internal; return 204; }'
theirs=$(for _ in $(seq 8); do
    curl -s -o /dev/null -H "Expect:" -F "file=@$WORK/f10;filename=ten.bin" -w '%{speed_upload}\n' \
        "http://127.0.0.1:$NGINX_PORT/upload"
done | best)

echo "probes alone:               p50 ${base_p50} ms, p99 ${base_p99} ms, ${base_fail} failed"
echo "probes, slow bodies held:   p50 ${slow_p50} ms, p99 ${slow_p99} ms, ${slow_fail} failed ($held of $SLOW_CONNECTIONS connections held)"
awk -v a="$slow_p99" -v b="$base_p99" 'BEGIN {printf "p99 held / alone:           %.2f (target <= 2)\n", a / b}'
echo "probes, silent connections: p50 ${silent_p50} ms, p99 ${silent_p99} ms, ${silent_fail} failed ($silent_held of $SILENT_CONNECTIONS from one address held; the cap is connections_per_ip)"
awk -v a="$silent_p99" -v b="$base_p99" 'BEGIN {printf "p99 silent / alone:         %.2f (target <= 2)\n", a / b}'
echo "probes, stalled downloads:  p50 ${stalled_p50} ms, p99 ${stalled_p99} ms, ${stalled_fail} failed ($stalled_sending of $STALLED_DOWNLOADS downloads being sent)"
awk -v a="$stalled_p99" -v b="$base_p99" 'BEGIN {printf "p99 stalled / alone:        %.2f (target <= 2)\n", a / b}'
echo "descriptors, less the db:   start $fds_start, silent connections held $fds_silent, stalled downloads held $fds_stalled, after they went $fds_held_gone (target: back to start)"
echo "VmRSS, held clients:        start $rss_start MiB, stalled downloads held $rss_stalled, after they went $rss_held_gone (target: within 16 MiB of start)"
echo "hostile corpus:             $corpus_done of $corpus_total answered or closed"
echo "idle VmRSS:                 start $rss_start MiB, after slow bodies $rss_slow, after corpus $rss_corpus, after load $rss_load (target: within 16 MiB of start)"
echo "text shares:                $texts requests/s"
echo "selections:                 $selects requests/s"
echo "upload 10 MiB:              $(mib "$up10") MB/s (best of 8)"
echo "nginx receiving the same:   $(mib "$theirs") MB/s (best of 8)"
awk -v a="$up10" -v b="$theirs" 'BEGIN {printf "upload / nginx:             %.2f (target >= 0.6)\n", a / b}'
