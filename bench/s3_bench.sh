#!/usr/bin/env bash
# Measures the service storing its shares in an S3 object store, beside the same transfers done directly
# against that store, all in one run:
#   MiB/s of a chunked upload through the service (open, every chunk, completion; one curl process keeping its
#   connection) and of a multipart upload of the same parts straight to the store (create, every part,
#   complete; one curl process keeping its connection, signing with SigV4);
#   MiB/s of downloading the share through the service and of a GET of the object from the store (best of 3);
#   the ratio service / direct for each (target at least 0.8);
#   the service's peak memory growth (VmHWM) above idle during the upload, and above the resident memory it had
#   just before the downloads during them, in MiB and in chunks (target at most 2);
#   the machine's CPU use during each transfer, as a share of all its cores (the store, the service and the
#   client share this machine, so a transfer near 100 % is bound by CPU, not by the store).
# Both copies are checked: sha256sum of every download must equal the source's, and the share's object must
# have appeared in the bucket. If the service cannot store into S3 the script says so and still prints the
# direct figures (and exits 1).
#
# Usage: bench/s3_bench.sh [path to the quillet binary]   (default: build/release/quillet)
#   SIZE_MIB (default 256) and CHUNK_MIB (default 5) set the file and chunk (= part) sizes.
#   S3_ENV=path of an s3.env written by scripts/rgw.sh to use a gateway that runs already; without it the script
#   starts one with scripts/rgw.sh (RGW_STORE=bluestore keeps its data on disk instead of in memory) and stops
#   it at the end.
# Needs: curl, sqlite3, split, sha256sum; and for its own gateway what scripts/rgw.sh needs. Uses port 29344
# (the service's own) and the gateway's ports; run it in a network namespace of its own:
#   unshare -n bash -c 'ip link set lo up; bench/s3_bench.sh'
# Needs about 2 × SIZE_MIB of free disk in TMPDIR, and as much free memory again for a gateway keeping its data
# in memory.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck disable=SC2034  # service_lib.sh runs it
BIN=$(realpath "${1:-build/release/quillet}")
SIZE_MIB=${SIZE_MIB:-256}
CHUNK_MIB=${CHUNK_MIB:-5}
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"

# The gateway: a given one, or our own in the scratch folder, stopped before the folder goes.
RGW_STARTED=
if [[ -n ${S3_ENV:-} ]]; then
    env_file=$S3_ENV
else
    export QUILLET_RGW_DIR=$WORK/rgw
    env_file=$("$ROOT/scripts/rgw.sh" up --store "${RGW_STORE:-memstore}")
    RGW_STARTED=1
fi
trap '[[ -z $RGW_STARTED ]] || "$ROOT/scripts/rgw.sh" down; bench_cleanup' EXIT
# shellcheck disable=SC1090
source "$env_file"
REGION=${S3_REGION:-default}
BUCKET_URL=$S3_ENDPOINT/$S3_BUCKET

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {print b - a}'; }
rate() { awk -v mib="$1" -v s="$2" 'BEGIN {printf "%.0f", mib / s}'; }  # MiB and seconds → MiB/s
best_mib() { sort -g | tail -1 | awk '{printf "%.0f", $1 / 1048576}'; }  # bytes/s lines → the best in MiB/s
# The machine's CPU use between two marks, as a share of all its cores: shows whether a phase was bound by CPU
# (the store, the service and the client all run on this machine).
cpu_mark() { awk '/^cpu / {idle = $5 + $6; total = 0; for (i = 2; i <= NF; i++) total += $i; print idle, total}' /proc/stat; }
cpu_busy() {  # "idle total" at the start, "idle total" at the end → percent busy
    awk -v a="$1" -v b="$2" 'BEGIN {split(a, x, " "); split(b, y, " ");
        printf "%.0f", 100 * (1 - (y[1] - x[1]) / (y[2] - x[2]))}'
}
# libcurl leaves the query as given: its keys go in order, and one without a value as "key=".
# Each request to the store may take at most 300 s, so a stuck gateway ends the run.
sign=(--max-time 300 --aws-sigv4 "aws:amz:$REGION:s3" --user "$S3_ACCESS_KEY_ID:$S3_SECRET_ACCESS_KEY"
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
s3() { curl -sS "${sign[@]}" "$@"; }
# The bucket's objects' sizes or keys, one a line (a bench bucket holds fewer than the 1000 one listing gives).
list_bucket() { s3 -f "$BUCKET_URL?list-type=2"; }
object_sizes() { list_bucket | { grep -o '<Size>[0-9]*</Size>' || true; } | tr -dc '0-9\n'; }
object_keys() { list_bucket | { grep -o '<Key>[^<]*</Key>' || true; } | sed 's:</*Key>::g'; }

# --- the file, cut into chunks beforehand so cutting is not timed ---
mkdir -p "$WORK/chunks"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/source"
expected=$(sha256sum "$WORK/source" | cut -d' ' -f1)
split -b "${CHUNK_MIB}M" -d -a 5 "$WORK/source" "$WORK/chunks/"
chunks=("$WORK"/chunks/*)
rm -f "$WORK/source"
bytes=$((SIZE_MIB * 1048576))
chunk_kib=$((CHUNK_MIB * 1024))

# --- straight to the store ---
key=bench/direct-$$.bin
c0=$(cpu_mark)
t0=$(now)
created=$(s3 -f -X POST "$BUCKET_URL/$key?uploads=")
upload_id=$(sed -n 's:.*<UploadId>\([^<]*\)</UploadId>.*:\1:p' <<<"$created")
[[ -n $upload_id ]] || { echo "CreateMultipartUpload failed: $created" >&2; exit 1; }
# curl sends "Expect: 100-continue" before each part: an empty Expect header to turn that off would be signed,
# and the store refuses the signature.
args=()
for i in "${!chunks[@]}"; do
    ((i > 0)) && args+=(--next)
    args+=(-sS "${sign[@]}" -o /dev/null -w '%{http_code} %header{etag}\n' -T "${chunks[$i]}"
        "$BUCKET_URL/$key?partNumber=$((i + 1))&uploadId=$upload_id")
done
mapfile -t parts < <(curl "${args[@]}")
{
    echo "<CompleteMultipartUpload>"
    for i in "${!chunks[@]}"; do
        read -r status etag <<<"${parts[$i]:-}"
        if [[ ${status:-} != 200 || -z ${etag:-} ]]; then
            echo "part $((i + 1)) failed: ${parts[$i]:-}" >&2
            s3 -o /dev/null -X DELETE "$BUCKET_URL/$key?uploadId=$upload_id" || true
            exit 1
        fi
        echo "<Part><PartNumber>$((i + 1))</PartNumber><ETag>$etag</ETag></Part>"
    done
    echo "</CompleteMultipartUpload>"
} >"$WORK/complete.xml"
s3 -f -o /dev/null -X POST --data-binary @"$WORK/complete.xml" "$BUCKET_URL/$key?uploadId=$upload_id"
t1=$(now)
direct_up_cpu=$(cpu_busy "$c0" "$(cpu_mark)")
direct_up_seconds=$(elapsed "$t0" "$t1")
direct_up=$(rate "$SIZE_MIB" "$direct_up_seconds")
c0=$(cpu_mark)
direct_down=$(for _ in 1 2 3; do s3 -f -o /dev/null -w '%{speed_download}\n' "$BUCKET_URL/$key"; done | best_mib)
direct_down_cpu=$(cpu_busy "$c0" "$(cpu_mark)")
direct_hash=$(s3 -f "$BUCKET_URL/$key" | sha256sum | cut -d' ' -f1)
s3 -f -X DELETE "$BUCKET_URL/$key"
[[ $direct_hash == "$expected" ]] || { echo "the store gave back other bytes: $direct_hash" >&2; exit 1; }

# --- through the service, in a subshell of its own so that its failure still leaves the direct figures ---
# Its figures come back as assignments in $WORK/service.vars.
service_half() {
    trap '[[ -z $PID ]] || stop_service' EXIT
    # First start makes the database; then the stored settings point the content store at the bucket and
    # let one session hold the whole file.
    start_service
    stop_service
    sqlite3 "$WORK/root/data/quillet.db" "UPDATE keyvalue SET value = json_set(value,
        '\$.file_storage', 's3', '\$.s3_endpoint_url', '$S3_ENDPOINT', '\$.s3_region_name', '$REGION',
        '\$.s3_access_key_id', '$S3_ACCESS_KEY_ID', '\$.s3_secret_access_key', '$S3_SECRET_ACCESS_KEY',
        '\$.s3_bucket_name', '$S3_BUCKET', '\$.s3_signature_version', 's3v4',
        '\$.uploadSize', $((bytes + 2 * CHUNK_MIB * 1048576))) WHERE key = 'settings';"
    start_service
    sleep 0.5
    local idle keys_before
    idle=$(hwm_kib)
    keys_before=$(object_keys | sort)

    local t0 t1 t2 opened id args=() i statuses done_reply code c0 up_cpu down_cpu
    c0=$(cpu_mark)
    t0=$(now)
    opened=$(curl -s -H 'Content-Type: application/json' \
        -d "{\"file_name\":\"bench.bin\",\"chunk_size\":$((CHUNK_MIB * 1048576)),\"file_size\":$bytes,\"file_hash\":\"$expected\"}" \
        "$BASE/chunk/upload/init/")
    id=$(sed -n 's/.*"upload_id":"\([0-9a-f]*\)".*/\1/p' <<<"$opened")
    [[ -n $id ]] || { echo "open failed: $opened" >&2; return 1; }
    for i in "${!chunks[@]}"; do
        ((i > 0)) && args+=(--next)
        args+=(-s -o /dev/null -w '%{http_code}\n' -H "Expect:" -F "chunk=@${chunks[$i]};filename=blob"
            "$BASE/chunk/upload/chunk/$id/$i")
    done
    statuses=$(curl "${args[@]}" | sort | uniq -c)
    [[ $statuses =~ ^\ *${#chunks[@]}\ 200$ ]] || { echo "chunk uploads failed: $statuses" >&2; return 1; }
    t1=$(now)
    done_reply=$(curl -s -H 'Content-Type: application/json' -d '{"expire_style":"forever"}' \
        "$BASE/chunk/upload/complete/$id")
    t2=$(now)
    up_cpu=$(cpu_busy "$c0" "$(cpu_mark)")
    code=$(sed -n 's/.*"code":"\([A-Z0-9]*\)".*/\1/p' <<<"$done_reply")
    [[ -n $code ]] || { echo "completion failed: $done_reply" >&2; return 1; }
    local upload_peak
    upload_peak=$(hwm_kib)

    # The share must be in the bucket, not on the local disk: one new object of the file's size at least.
    local new_keys
    new_keys=$(comm -13 <(echo "$keys_before") <(object_keys | sort))
    echo "$new_keys" >"$WORK/new_keys"
    if ! object_sizes | grep -qx "$bytes"; then
        echo "the share was not stored in the bucket: no object of $bytes bytes in $BUCKET_URL" \
            "(new keys: ${new_keys:-none}); does the service support file_storage \"s3\"?" >&2
        return 1
    fi

    # The link names this service, or (if the service hands downloads to the store) the store itself.
    local link url before runs down_peak speed redirected got
    link=$(curl -s -H 'Content-Type: application/json' -d "{\"code\":\"$code\"}" "$BASE/share/select/" |
        sed -n 's/.*"text":"\([^"]*\)".*/\1/p' | sed 's/\\u0026/\&/g')
    [[ -n $link ]] || { echo "select gave no download link for $code" >&2; return 1; }
    [[ $link == http* ]] && url=$link || url=$BASE$link
    # The peak is reset so the downloads' own growth shows, above what is resident just before them.
    echo 5 >"/proc/$PID/clear_refs"
    before=$(awk '/^VmRSS:/ {print $2}' "/proc/$PID/status")
    c0=$(cpu_mark)
    runs=$(for _ in 1 2 3; do curl -sfL -o /dev/null -w '%{speed_download} %{num_redirects}\n' "$url"; done)
    down_cpu=$(cpu_busy "$c0" "$(cpu_mark)")
    down_peak=$(hwm_kib)
    speed=$(best_mib <<<"$runs")
    redirected=$(awk '$2 > 0 {print "yes"; exit}' <<<"$runs")
    got=$(curl -sfL "$url" | sha256sum | cut -d' ' -f1)
    [[ $got == "$expected" ]] || { echo "the service's download has sha256 $got, expected $expected" >&2; return 1; }

    cat >"$WORK/service.vars" <<EOF
service_up=$(rate "$SIZE_MIB" "$(elapsed "$t0" "$t2")")
service_up_seconds=$(elapsed "$t0" "$t2")
service_join=$(elapsed "$t1" "$t2")
service_down=$speed
service_up_cpu=$up_cpu
service_down_cpu=$down_cpu
redirected=$redirected
idle=$idle
upload_growth=$((upload_peak - idle))
download_growth=$((down_peak - before))
EOF
}

set +e
(
    set -eE
    # a step without a message of its own (a return after one has printed it) is named here
    trap '[[ $BASH_COMMAND == return* ]] || echo "failed at line $LINENO: $BASH_COMMAND" >&2' ERR
    service_half
)
service_rc=$?
set -e

# A gateway that was given keeps running: leave its bucket as it was found.
if [[ -z $RGW_STARTED && -s $WORK/new_keys ]]; then
    while read -r k; do
        # an empty key would name the bucket itself
        [[ -z $k ]] || s3 -o /dev/null -X DELETE "$BUCKET_URL/$k" || true
    done <"$WORK/new_keys"
fi

echo "direct to the store ($S3_ENDPOINT):"
echo "  multipart upload:     $direct_up MiB/s ($SIZE_MIB MiB in ${#chunks[@]} parts of $CHUNK_MIB MiB, $(printf '%.2f' "$direct_up_seconds") s; CPU busy $direct_up_cpu % of $(nproc) cores)"
echo "  GET:                  $direct_down MiB/s (best of 3; CPU busy $direct_down_cpu %)"
if [[ $service_rc != 0 ]]; then
    echo "through the service:    FAILED (the reason is above; the last lines of the service's log follow)"
    tail -n 5 "$WORK/service.log" 2>/dev/null || true
    exit 1
fi
# shellcheck disable=SC1091
source "$WORK/service.vars"
echo "through the service:"
echo "  chunked upload:       $service_up MiB/s ($(printf '%.2f' "$service_up_seconds") s, completion $(printf '%.3f' "$service_join") s; CPU busy $service_up_cpu %)"
if [[ -n $redirected ]]; then
    echo "  download:             $service_down MiB/s (best of 3; redirected to the store, so not through the service)"
else
    echo "  download:             $service_down MiB/s (best of 3; CPU busy $service_down_cpu %)"
fi
awk -v s="$service_up" -v d="$direct_up" 'BEGIN {printf "  upload / direct:      %.2f (target at least 0.8)\n", s / d}'
awk -v s="$service_down" -v d="$direct_down" 'BEGIN {printf "  download / direct:    %.2f (target at least 0.8)\n", s / d}'
echo "  VmHWM idle:           $((idle / 1024)) MiB"
awk -v g="$upload_growth" -v c="$chunk_kib" \
    'BEGIN {printf "  upload peak growth:   %.1f MiB = %.2f chunks (target at most 2)\n", g / 1024, g / c}'
awk -v g="$download_growth" -v c="$chunk_kib" \
    'BEGIN {printf "  download peak growth: %.1f MiB = %.2f chunks (target at most 2)\n", g / 1024, g / c}'
echo "every download matches sha256sum of the source: $expected"
