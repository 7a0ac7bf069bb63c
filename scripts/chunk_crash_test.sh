#!/usr/bin/env bash
# Kills the real service (SIGKILL) while it completes chunked uploads, restarts it, and resumes each upload
# the way a client does: ask for the status, send the chunks it lists as missing, complete. Every upload must
# end as exactly one share whose content and file_hash are those of the source, and nothing may be left on
# disk that no share names. Exits non-zero on the first upload that cannot be finished.
#
# Usage: scripts/chunk_crash_test.sh [path to the quillet binary]   (default: build/test/quillet)
#   ROUNDS (default 12) uploads, each killed at a later moment of its completion than the one before.
#   SIZE_MIB (default 64) and CHUNK_MIB (default 2) set the file and chunk sizes.
# Needs: curl, sqlite3, split, sha256sum. The service listens on its fixed port 29344, so the script runs
# itself in a network namespace of its own when it may (root, or unprivileged user namespaces).
set -euo pipefail

if [[ -z "${CHUNK_CRASH_NETNS:-}" ]] && unshare -n true 2>/dev/null; then
    exec unshare -n env CHUNK_CRASH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

BIN=$(realpath "${1:-build/test/quillet}")
ROUNDS=${ROUNDS:-12}
SIZE_MIB=${SIZE_MIB:-64}
CHUNK_MIB=${CHUNK_MIB:-2}
WORK=$(mktemp -d)
# shellcheck source=../bench/service_lib.sh
source "$(dirname "$0")/../bench/service_lib.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
db() { sqlite3 "$WORK/root/data/quillet.db" "$1"; }
json_field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

start_service
stop_service
db "UPDATE keyvalue SET value = json_set(value, '\$.uploadSize', $(((SIZE_MIB + CHUNK_MIB) * 1048576))) WHERE key = 'settings';"
start_service

mkdir -p "$WORK/chunks"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/source"
expected=$(sha256sum "$WORK/source" | cut -d' ' -f1)
split -b "${CHUNK_MIB}M" -d -a 5 "$WORK/source" "$WORK/chunks/"
chunks=("$WORK"/chunks/*)

# Sends the chunks of session $1 whose indexes are not in the JSON list $2 (null or [..]), on one
# connection.
send_missing() {
    local id=$1 stored=",${2//[^0-9,]/},"
    local args=() i
    for i in "${!chunks[@]}"; do
        [[ "$stored" == *",$i,"* ]] && continue
        ((${#args[@]})) && args+=(--next)
        args+=(-s -o /dev/null -w '%{http_code}\n' -H "Expect:" -F "chunk=@${chunks[$i]};filename=blob"
            "$BASE/chunk/upload/chunk/$id/$i")
    done
    ((${#args[@]})) || return 0
    local codes
    codes=$(curl "${args[@]}" | sort -u)
    [[ "$codes" == "200" ]] || fail "chunk uploads of $id answered: $codes"
}

complete() {  # id, client address
    curl -s -H "X-Real-IP: $2" -H 'Content-Type: application/json' -d '{"expire_style":"forever"}' \
        "$BASE/chunk/upload/complete/$1"
}

open_session() {  # file name, client address → upload id
    local opened
    opened=$(curl -s -H "X-Real-IP: $2" -H 'Content-Type: application/json' \
        -d "{\"file_name\":\"$1\",\"chunk_size\":$((CHUNK_MIB * 1048576)),\"file_size\":$((SIZE_MIB * 1048576)),\"file_hash\":\"$expected\"}" \
        "$BASE/chunk/upload/init/")
    json_field upload_id <<<"$opened"
}

# One completion undisturbed, to learn how long one takes here.
id=$(open_session calibration.bin calibration)
send_missing "$id" "[]"
t0=$(date +%s.%N)
[[ "$(complete "$id" calibration)" == *'"code":200'* ]] || fail "undisturbed completion failed"
took=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')
echo "one completion takes $(printf '%.3f' "$took") s"

for round in $(seq 1 "$ROUNDS"); do
    name="crash-$round.bin"
    id=$(open_session "$name" "client-$round")
    [[ -n "$id" ]] || fail "round $round: open failed"
    send_missing "$id" "[]"

    # Killed at moments spread from just after the request is sent to a little past its usual length.
    complete "$id" "client-$round" >/dev/null &
    sleep "$(awk -v r="$round" -v n="$ROUNDS" -v t="$took" 'BEGIN {printf "%.3f", (r - 1) / (n - 1) * 1.2 * t}')"
    kill -9 "$PID"
    wait "$PID" 2>/dev/null || true
    wait || true
    PID=
    # Where the kill landed, from what it left.
    if [[ $(db "SELECT count(*) FROM filecodes WHERE upload_id = '$id';") != 0 ]]; then
        killed="after the share was recorded"
    elif [[ -n $(find "$WORK/root/data/share" -name "$name" -not -path '*/.chunks/*') ]]; then
        killed="after the join"
    elif [[ -n $(find "$WORK/root/data/share" -path "*/$id/*" -name 'merging') ]]; then
        killed="during the join ($(find "$WORK/root/data/share" -path "*/$id/*" -name merging -printf "%s") bytes joined)"
    else
        killed="before the join"
    fi
    start_service

    # Resume as a client does. A session that is gone was completed before the kill.
    status=$(curl -s -H "X-Real-IP: client-$round" "$BASE/chunk/upload/status/$id")
    if [[ "$status" == *'"code":200'* ]]; then
        send_missing "$id" "$(sed -n 's/.*"uploaded_chunks":\(null\|\[[0-9,]*\]\).*/\1/p' <<<"$status")"
        reply=$(complete "$id" "client-$round-retry")
        [[ "$reply" == *'"code":200'* ]] || fail "round $round: completion after restart answered $reply"
        outcome="resumed"
    else
        outcome="done before the kill"
    fi

    shares=$(db "SELECT count(*) FROM filecodes WHERE upload_id = '$id';")
    [[ "$shares" == 1 ]] || fail "round $round: $shares shares for upload $id"
    read -r hash path < <(db "SELECT file_hash, file_path || '/' || uuid_file_name FROM filecodes WHERE upload_id = '$id';" | tr '|' ' ')
    [[ "$hash" == "$expected" ]] || fail "round $round: file_hash $hash, expected $expected"
    stored=$(sha256sum "$WORK/root/data/$path" | cut -d' ' -f1)
    [[ "$stored" == "$expected" ]] || fail "round $round: stored content differs from the source"
    echo "round $round: killed $killed; $outcome"
done

# Nothing on disk that no share names: no chunk folders, no half-joined files, no unrecorded finals.
sessions=$(db "SELECT count(*) FROM uploadchunk;")
[[ "$sessions" == 0 ]] || fail "$sessions upload rows left"
named=$(db "SELECT file_path || '/' || uuid_file_name FROM filecodes;" | sort)
on_disk=$(cd "$WORK/root/data" && find share -mindepth 1 \( -type f -o -name .chunks \) | sort)
[[ "$on_disk" == "$named" ]] || fail "files on disk differ from the shares: $(diff <(echo "$named") <(echo "$on_disk"))"
echo "PASS: $ROUNDS uploads killed during completion, all finished, nothing left behind"
