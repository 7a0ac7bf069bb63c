#!/usr/bin/env bash
# Measures `quillet send` and `quillet get` of one file against curl making the same requests to the same
# service in the same run, and prints both rates and their ratio (the client is held to at least 0.8 × curl):
#   send: the file's SHA-256 (sha256sum for curl; the session is found again by it), the chunk session's
#         opening, every 5 MiB chunk on one connection, the completion;
#   get:  the selection, then the download by its link (quillet also checks it against the share's
#         file_hash as it arrives; curl does not).
# Each transfer is checked: the share's file_hash and the downloaded files' digests equal the source's.
# Then the same file end to end, beside the client's own plain send and get above (the target is at least
# 0.6 of them):
#   send --e2e: four words drawn, Argon2id (3 passes over 64 MiB), the file sealed into a temporary
#               ciphertext (hashed as it is written), the chunk session, every chunk, the completion;
#   get:        the selection, the proof, the ciphertext's download (checked against its file_hash), and
#               every record opened into the file as it arrives.
# A get takes a third of a second, where one run's noise is large: the two gets are run three times each,
# in turn, and the fastest of each is compared.
#
# Usage: bench/cli_bench.sh [path to the quillet binary]   (default: build/release/quillet)
#   SIZE_MIB (default 256) sets the file's size.
# Needs: curl, sqlite3, split, sha256sum. Uses port 29344 (the service's own); run it in a network namespace
# of its own:
#   unshare -n bash -c 'ip link set lo up; bench/cli_bench.sh'
set -euo pipefail

BIN=$(realpath "${1:-build/release/quillet}")
SIZE_MIB=${SIZE_MIB:-256}
CHUNK=$((5 * 1048576))
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"

now() { date +%s.%N; }
rate() { awk -v mib="$SIZE_MIB" -v a="$1" -v b="$2" 'BEGIN {printf "%.0f", mib / (b - a)}'; }

# The first start makes the database; the upload limit is then raised so one session holds the file.
start_service
stop_service
sqlite3 "$WORK/root/data/quillet.db" \
    "UPDATE keyvalue SET value = json_set(value, '\$.uploadSize', $(((SIZE_MIB + 10) * 1048576))) WHERE key = 'settings';"
start_service

mkdir -p "$WORK/chunks" "$WORK/curl" "$WORK/client" "$WORK/e2e"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/bench.bin"
expected=$(sha256sum "$WORK/bench.bin" | cut -d' ' -f1)
split -b $CHUNK -d -a 5 "$WORK/bench.bin" "$WORK/chunks/"  # cut beforehand: cutting is not timed
chunks=("$WORK"/chunks/*)
stored_hash() { sqlite3 "$WORK/root/data/quillet.db" "SELECT file_hash FROM filecodes WHERE code = '$1';"; }
json_member() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

# --- curl sends ---
t0=$(now)
hash=$(sha256sum "$WORK/bench.bin" | cut -d' ' -f1)
id=$(curl -s -H 'Content-Type: application/json' \
    -d "{\"file_name\":\"curl.bin\",\"chunk_size\":$CHUNK,\"file_size\":$((SIZE_MIB * 1048576)),\"file_hash\":\"$hash\"}" \
    "$BASE/chunk/upload/init/" | json_member upload_id)
args=()
for i in "${!chunks[@]}"; do
    ((i > 0)) && args+=(--next)
    args+=(-s -o /dev/null -H "Expect:" -F "chunk=@${chunks[$i]};filename=blob" "$BASE/chunk/upload/chunk/$id/$i")
done
curl "${args[@]}"
curl_code=$(curl -s -H 'Content-Type: application/json' -d '{"expire_value":1,"expire_style":"day"}' \
    "$BASE/chunk/upload/complete/$id" | json_member code)
t1=$(now)
[[ "$(stored_hash "$curl_code")" == "$expected" ]] || { echo "curl's share has the wrong digest" >&2; exit 1; }

# --- quillet send ---
t2=$(now)
code=$(cd "$WORK" && QUILLET_SERVER=$BASE "$BIN" send -q bench.bin)
t3=$(now)
[[ "$(stored_hash "$code")" == "$expected" ]] || { echo "the client's share has the wrong digest" >&2; exit 1; }

# --- curl gets ---
t4=$(now)
link=$(curl -s -H 'Content-Type: application/json' -d "{\"code\":\"$code\"}" "$BASE/share/select/" |
    json_member text | sed 's/\\u0026/\&/g')
curl -s -o "$WORK/curl/bench.bin" "$BASE$link"
t5=$(now)

# --- quillet get ---
t6=$(now)
(cd "$WORK/client" && QUILLET_SERVER=$BASE "$BIN" get -q "$code")
t7=$(now)
# --- quillet send --e2e, quillet get of it ---
t8=$(now)
sent=$(cd "$WORK" && QUILLET_SERVER=$BASE "$BIN" send --e2e -q bench.bin)
t9=$(now)
e2e_code=$(sed -n 1p <<<"$sent")
e2e_words=$(sed -n 2p <<<"$sent")
best_plain=0
best_e2e=0
for _ in 1 2 3; do
    rm -f "$WORK/client/again.bin" "$WORK/e2e/bench.bin"
    t10=$(now)
    (cd "$WORK/client" && QUILLET_SERVER=$BASE "$BIN" get -q -o again.bin "$code")
    t11=$(now)
    (cd "$WORK/e2e" && QUILLET_SERVER=$BASE QUILLET_WORDS=$e2e_words "$BIN" get -q "$e2e_code")
    t12=$(now)
    best_plain=$(awk -v b="$best_plain" -v r="$(rate "$t10" "$t11")" 'BEGIN {print (r > b ? r : b)}')
    best_e2e=$(awk -v b="$best_e2e" -v r="$(rate "$t11" "$t12")" 'BEGIN {print (r > b ? r : b)}')
done
# The server holds the ciphertext: larger by a tag a record, and not the file.
[[ "$(stored_hash "$e2e_code")" != "$expected" ]] || { echo "the e2e share is stored in the clear" >&2; exit 1; }

for f in "$WORK/curl/bench.bin" "$WORK/client/bench.bin" "$WORK/client/again.bin" "$WORK/e2e/bench.bin"; do
    [[ "$(sha256sum "$f" | cut -d' ' -f1)" == "$expected" ]] || { echo "$f differs from the source" >&2; exit 1; }
done

send_curl=$(rate "$t0" "$t1")
send_ours=$(rate "$t2" "$t3")
get_curl=$(rate "$t4" "$t5")
get_ours=$(rate "$t6" "$t7")
echo "send $SIZE_MIB MiB: quillet $send_ours MiB/s, curl $send_curl MiB/s (sha256sum, open, ${#chunks[@]} chunks, completion)"
awk -v o="$send_ours" -v c="$send_curl" 'BEGIN {printf "  quillet / curl: %.2f (target at least 0.80)\n", o / c}'
echo "get  $SIZE_MIB MiB: quillet $get_ours MiB/s, curl $get_curl MiB/s (selection, download)"
awk -v o="$get_ours" -v c="$get_curl" 'BEGIN {printf "  quillet / curl: %.2f (target at least 0.80)\n", o / c}'
send_e2e=$(rate "$t8" "$t9")

echo "send --e2e $SIZE_MIB MiB: $send_e2e MiB/s, plain quillet send $send_ours MiB/s"
awk -v o="$send_e2e" -v c="$send_ours" 'BEGIN {printf "  e2e / plain: %.2f (target at least 0.60)\n", o / c}'
echo "get of the e2e share $SIZE_MIB MiB: $best_e2e MiB/s, plain quillet get $best_plain MiB/s (fastest of three)"
awk -v o="$best_e2e" -v c="$best_plain" 'BEGIN {printf "  e2e / plain: %.2f (target at least 0.60)\n", o / c}'
echo "every plain share's digest and every download matches the source: $expected"
