# wrk helpers shared by the benchmark scripts; source it, then call write_lua and measure.

# A wrk script that posts `body` to `path`, each request from a new sender: an address in a /64 of its own,
# in the header `sender_header` (X-Real-IP straight to the service, which believes it from loopback;
# X-Forwarded-For through nginx, which sets X-Real-IP itself and appends to X-Forwarded-For), so the rate
# limiters are not what is measured.
write_lua() {  # file path content-type body [sender_header]
    cat >"$1" <<LUA
local id, n = 0, 0
function setup(thread) id = id + 1; thread:set("id", id) end
function request()
    n = n + 1
    local ip = string.format("2001:%x:%x:%x::1", id, math.floor(n / 65536) % 65536, n % 65536)
    return wrk.format("POST", "$2", {["Content-Type"] = "$3", ["${5:-X-Real-IP}"] = ip}, '$4')
end
LUA
}

# "rate p99 failures" of one wrk run with $CONNECTIONS connections for $DURATION ("-" when none failed).
measure() {  # wrk arguments...
    wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency "$@" | awk '
        /Requests\/sec/ {rate = $2}
        /^ +99%/ {p99 = $2}
        /Non-2xx|Socket errors/ {fail = fail " " $0}
        END {printf "%s %s %s\n", rate, p99, (fail == "" ? "-" : "FAIL")}'
}
