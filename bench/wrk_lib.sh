# wrk helpers shared by the benchmark scripts; source it, then call write_lua and measure.

# A wrk script that posts `body` to `path`, each request from a new sender: an address in a /64 of its own,
# in the header `sender_header` (X-Real-IP straight to the service, which believes it from loopback;
# X-Forwarded-For through nginx, which sets X-Real-IP itself and appends to X-Forwarded-For), so the rate
# limiters are not what is measured.
write_lua() {  # file path content-type body [sender_header]
    cat >"$1" <<LUA
id, n = 0, 0  -- globals: setup() gives each thread's copy of id its own number
local head, tail
function setup(thread) id = id + 1; thread:set("id", id) end
-- The request is put together once, around the address: wrk.format for every request would cost the
-- load generator, which shares the machine's cores with the service, several times as much.
function init(args)
    local body = '$4'
    local host = wrk.port and (wrk.host .. ":" .. wrk.port) or wrk.host
    head = "POST $2 HTTP/1.1\r\nHost: " .. host .. "\r\nContent-Type: $3\r\n" ..
           "Content-Length: " .. #body .. "\r\n${5:-X-Real-IP}: "
    tail = "\r\n\r\n" .. body
end
function request()
    n = n + 1
    return head .. string.format("2001:%x:%x:%x::1", id, math.floor(n / 65536) % 65536, n % 65536) .. tail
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
