#!/usr/bin/env bash
# Measures a chunked upload through the built service and prints figures next to the machine's own limits,
# all taken in the same run:
#   sequential write of the same amount to the same disk (dd, best of two, buffered and flushed with
#   fdatasync; the buffered figure is the one the upload is held against, as the service does not flush),
#   SHA-256 speed of OpenSSL's EVP digest (the one the service uses), on 1 MiB blocks,
#   MB/s of a whole chunked upload (open, every chunk, completion), sent by one curl process that keeps its
#   connection, and of the completion (the join) on its own,
#   peak memory of the service (VmHWM) above idle, in MiB and in chunks,
#   nginx receiving the same chunk requests from the same kind of curl process (it reads each body and
#   discards it), as the ceiling of what receiving alone costs here.
# The upload is checked afterwards: the share's file_hash must equal sha256sum of the source file.
#
# Usage: bench/chunk_bench.sh [path to the quillet binary]   (default: build/release/quillet)
#   SIZE_MIB (default 256) and CHUNK_MIB (default 5) set the file and chunk sizes.
# Needs: curl, sqlite3, openssl, dd, split, nginx (optional). Uses port 29344 (the service's own) and
# NGINX_PORT (default 29381); run it in a network namespace of its own:
#   unshare -n bash -c 'ip link set lo up; bench/chunk_bench.sh'
# Needs about 4 × SIZE_MIB of free disk in the temporary folder (TMPDIR), which should be on the disk
# being measured.
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
SIZE_MIB=${SIZE_MIB:-256}
CHUNK_MIB=${CHUNK_MIB:-5}
NGINX_PORT=${NGINX_PORT:-29381}
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"


now() { date +%s.%N; }
rate() { awk -v mib="$1" -v s="$2" 'BEGIN {printf "%.0f", mib / s}'; }  # MiB and seconds → MiB/s

mkdir -p "$WORK/root" "$WORK/chunks"

# First start makes the database; the upload limit is then raised in the stored settings so the session
# may hold the whole file.
start_service
stop_service
sqlite3 "$WORK/root/data/quillet.db" \
    "UPDATE keyvalue SET value = json_set(value, '\$.uploadSize', $(((SIZE_MIB + 2 * CHUNK_MIB) * 1048576))) WHERE key = 'settings';"

# --- the machine's limits ---
# Memory a virtual machine has never touched is slow to fill the first time; writing and removing four times the
# upload's amount first puts the page cache on the same footing for every step below.
dd if=/dev/zero of="$WORK/warm" bs=1M count=$((4 * SIZE_MIB)) status=none
rm -f "$WORK/warm"
seconds_of() {  # dd options...: seconds taken to write SIZE_MIB MiB
    local t0 t1
    t0=$(now)
    dd if=/dev/zero of="$WORK/seq" bs=1M count="$SIZE_MIB" status=none "$@"
    t1=$(now)
    rm -f "$WORK/seq"
    awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}
fastest() { sort -g | head -1; }
write_buffered=$(rate "$SIZE_MIB" "$( (seconds_of; seconds_of) | fastest)")
write_synced=$(rate "$SIZE_MIB" "$( (seconds_of conv=fdatasync; seconds_of conv=fdatasync) | fastest)")
# "sha256 ... 123456.78k" on the last line: thousands of bytes per second for 1 MiB blocks.
sha=$(openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null | tail -1 |
    awk '{v = $NF; sub(/k$/, "", v); printf "%.0f", v * 1000 / 1048576}')

# --- the file, cut into chunks beforehand so cutting is not timed ---
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/source"
expected=$(sha256sum "$WORK/source" | cut -d' ' -f1)
split -b "${CHUNK_MIB}M" -d -a 5 "$WORK/source" "$WORK/chunks/"
chunks=("$WORK"/chunks/*)
rm -f "$WORK/source"
sync

start_service
sleep 0.5
idle=$(hwm_kib)

# Every chunk of session $2 to base URL $1, in index order, on one connection; fails unless all answer 200.
send_chunks() {
    local args=() i statuses
    for i in "${!chunks[@]}"; do
        ((i > 0)) && args+=(--next)
        args+=(-s -o /dev/null -w '%{http_code}\n' -H "Expect:" -F "chunk=@${chunks[$i]};filename=blob"
            "$1/chunk/upload/chunk/$2/$i")
    done
    statuses=$(curl "${args[@]}" | sort | uniq -c)
    [[ "$statuses" =~ ^\ *${#chunks[@]}\ 200$ ]] || { echo "chunk uploads failed: $statuses" >&2; exit 1; }
}

# --- the upload ---
t0=$(now)
opened=$(curl -s -H 'Content-Type: application/json' \
    -d "{\"file_name\":\"bench.bin\",\"chunk_size\":$((CHUNK_MIB * 1048576)),\"file_size\":$((SIZE_MIB * 1048576)),\"file_hash\":\"$expected\"}" \
    "$BASE/chunk/upload/init/")
id=$(sed -n 's/.*"upload_id":"\([0-9a-f]*\)".*/\1/p' <<<"$opened")
[[ -n "$id" ]] || { echo "open failed: $opened" >&2; exit 1; }
send_chunks "$BASE" "$id"
t1=$(now)
after_chunks=$(hwm_kib)
done_reply=$(curl -s -H 'Content-Type: application/json' -d '{"expire_style":"forever"}' \
    "$BASE/chunk/upload/complete/$id")
t2=$(now)
peak=$(hwm_kib)
code=$(sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p' <<<"$done_reply")
[[ -n "$code" ]] || { echo "completion failed: $done_reply" >&2; exit 1; }

stored_hash=$(sqlite3 "$WORK/root/data/quillet.db" "SELECT file_hash FROM filecodes WHERE code = '$code';")
[[ "$stored_hash" == "$expected" ]] || { echo "file_hash $stored_hash, expected $expected" >&2; exit 1; }

stop_service

# --- nginx receiving the same requests ---
nginx_rate=
if command -v nginx >/dev/null; then
    start_nginx "client_max_body_size 0;" 'location / { return 200 "{}"; }'
    n0=$(now)
    send_chunks "http://127.0.0.1:$NGINX_PORT" "$id"
    n1=$(now)
    nginx_rate=$(rate "$SIZE_MIB" "$(awk -v a="$n0" -v b="$n1" 'BEGIN {print b - a}')")
fi

whole=$(awk -v a="$t0" -v b="$t2" 'BEGIN {print b - a}')
join=$(awk -v a="$t1" -v b="$t2" 'BEGIN {print b - a}')
upload=$(rate "$SIZE_MIB" "$whole")
slower=$((write_buffered < sha ? write_buffered : sha))
chunk_kib=$((CHUNK_MIB * 1024))

echo "sequential write:       $write_buffered MiB/s buffered, $write_synced MiB/s flushed (dd, $SIZE_MIB MiB, best of 2)"
echo "SHA-256 (OpenSSL EVP):  $sha MiB/s"
echo "chunked upload:         $upload MiB/s ($SIZE_MIB MiB in ${#chunks[@]} chunks of $CHUNK_MIB MiB, $(printf '%.2f' "$whole") s)"
echo "  completion:           $(printf '%.3f' "$join") s (target at most 0.4 s), $(rate "$SIZE_MIB" "$join") MiB/s"
awk -v u="$upload" -v s="$slower" 'BEGIN {printf "  upload / slower limit: %.2f\n", u / s}'
if [[ -n "$nginx_rate" ]]; then
    echo "nginx, same requests:   $nginx_rate MiB/s (reading and discarding the bodies)"
    awk -v u="$upload" -v n="$nginx_rate" 'BEGIN {printf "  upload / nginx:       %.2f (stretch goal 0.50)\n", u / n}'
fi
echo "VmHWM:                  idle $((idle / 1024)) MiB, after chunks $((after_chunks / 1024)) MiB, after join $((peak / 1024)) MiB"
awk -v p="$peak" -v i="$idle" -v c="$chunk_kib" \
    'BEGIN {printf "  peak above idle:      %.1f MiB = %.2f chunks (target at most 2)\n", (p - i) / 1024, (p - i) / c}'
echo "file_hash matches sha256sum of the source: $stored_hash"
