#!/usr/bin/env bash
# Measures what the sent list's poll of share states costs the server: PAGES open pages, each with
# SHARES_PER_PAGE shares still open to pickups, ask GET /share/manage/ once per share every POLL_SECONDS
# (the browser's interval, web/src/lib/manage.js). wrk holds one keep-alive connection per page, each from
# an address of its own (X-Real-IP, which the service believes from loopback), and paces it to its poll.
# Prints the service's CPU use (user + system, in % of one core) under that load beside the same window
# idle, and the GET's unpaced rate on the same connections as the ceiling the poll rate is read against.
#
# Usage: bench/manage_poll_bench.sh [path to the quillet binary]   (default: build/release/quillet)
# Needs: curl, wrk. Uses port 29344 (the service's own).
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
PAGES=${PAGES:-1000}
SHARES_PER_PAGE=${SHARES_PER_PAGE:-1}
POLL_SECONDS=${POLL_SECONDS:-25}
WINDOW=${WINDOW:-60}
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"

start_service

# One share per page and share slot, each made from a /64 of its own (the limiters count networks too);
# its manage token is kept.
shares=$((PAGES * SHARES_PER_PAGE))
seq "$shares" | xargs -P 4 -I{} sh -c '
    n={}
    curl -s -H "X-Real-IP: 2001:db8:1:$(printf %x "$n")::1" \
        -d "text=poll%20bench&expire_style=day&expire_value=1" "$1/share/text/"
    echo' _ "$BASE" >"$WORK/replies"
# Four curls write side by side, so one line may hold several replies.
grep -o '"manage_token":"[0-9a-f]*"' "$WORK/replies" | cut -d'"' -f4 >"$WORK/tokens"
made=$(wc -l <"$WORK/tokens")
if [[ "$made" -ne "$shares" ]]; then
    echo "made $made of $shares shares; replies: $(grep -v manage_token "$WORK/replies" | head -c 300)" >&2
    exit 1
fi

# Each connection is one page: it asks for its shares in turn, one every POLL_SECONDS / SHARES_PER_PAGE, the
# first at a random moment of the first interval, as pages opened at different times do.
lua_tokens=$(sed 's/.*/"&",/' "$WORK/tokens" | tr -d '\n')
cat >"$WORK/poll.lua" <<LUA
local tokens = {$lua_tokens}
local per_page, gap = $SHARES_PER_PAGE, $POLL_SECONDS * 1000 / $SHARES_PER_PAGE
local paced = os.getenv("PACED") == "1"
id, n, delays = 0, 0, 0
local pages_per_thread
function setup(thread) id = id + 1; thread:set("id", id) end
function init(args)
    math.randomseed(id)
    pages_per_thread = math.ceil($PAGES / 2)
end
-- Connections of one thread take their requests in turn; the page is what each request's slot says.
function request()
    n = n + 1
    local slot = (id - 1) * pages_per_thread + (n - 1) % pages_per_thread
    local page_of = slot % $PAGES
    local share = page_of * per_page + math.floor((n - 1) / pages_per_thread) % per_page + 1
    return "GET /share/manage/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " .. tokens[share] ..
           "\r\nX-Real-IP: 2001:db8:" .. string.format("%x", page_of) .. "::1\r\n\r\n"
end
-- wrk asks before every request of every connection; a thread's first few are its connections' first.
function delay()
    if not paced then return 0 end
    delays = delays + 1
    if delays <= pages_per_thread then return math.random(0, gap) end
    return gap
end
LUA

# The service's CPU time so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
hz=$(getconf CLK_TCK)
# % of one core the service used over a window of $WINDOW seconds while "$@" runs (nothing: idle).
cpu_over_window() {
    local before after
    before=$(cpu_ticks)
    if [[ $# -gt 0 ]]; then "$@" >"$WORK/wrk.out"; else sleep "$WINDOW"; fi
    after=$(cpu_ticks)
    awk -v d=$((after - before)) -v hz="$hz" -v s="$WINDOW" 'BEGIN {printf "%.2f", 100 * d / hz / s}'
}

idle=$(cpu_over_window)
polled=$(PACED=1 cpu_over_window wrk -t2 -c"$PAGES" -d"${WINDOW}s" --timeout 10s -s "$WORK/poll.lua" "$BASE")
polled_rate=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
polled_fail=$(grep -E 'Non-2xx|Socket errors' "$WORK/wrk.out" || true)
ceiling_rate=$(wrk -t2 -c"$PAGES" -d10s --timeout 10s -s "$WORK/poll.lua" "$BASE" | awk '/Requests\/sec/ {print $2}')
# The unpaced run may fail some requests at the limiters; the paced run is the one that must not.

target=$(awk -v p="$PAGES" -v s="$SHARES_PER_PAGE" -v i="$POLL_SECONDS" 'BEGIN {printf "%.1f", p * s / i}')
printf '%s pages x %s share(s), one GET per share every %s s: %s requests/s wanted\n' \
    "$PAGES" "$SHARES_PER_PAGE" "$POLL_SECONDS" "$target"
printf '  service CPU idle          %6s %% of one core over %s s\n' "$idle" "$WINDOW"
printf '  service CPU while polled  %6s %% of one core (%s requests/s served)\n' "$polled" "$polled_rate"
printf '  GET /share/manage/ unpaced on the same %s connections: %s requests/s (ceiling)\n' "$PAGES" "$ceiling_rate"
if [[ -n "$polled_fail" ]]; then
    echo "  FAIL: the paced poll had failures: $polled_fail"
    exit 1
fi
