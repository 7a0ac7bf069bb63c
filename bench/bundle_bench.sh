#!/usr/bin/env bash
# Measures downloading a bundle as one zip beside downloading one file of the same size, in one run, from the
# local disk and from an S3-compatible store, and prints for each:
#   MiB/s of a single SIZE_MIB file and of a zip of FILES files of SIZE_MIB/FILES each (best of 3, one curl
#   each), and their ratio (target at least 0.9);
#   the service's peak memory growth (VmHWM) during the zip downloads above what it had just before them
#   (target under 2 MiB).
# The zip is checked afterwards: unzip -t passes and every member equals its source.
#
# Usage: bench/bundle_bench.sh [quillet binary]   (default: build/release/quillet)
#   SIZE_MIB (default 256), FILES (default 8); STORES (default "local s3"). S3_ENV=path of an s3.env written
#   by scripts/rgw.sh uses a gateway that runs already; otherwise the script starts its own.
# Needs: curl, sqlite3, unzip, cmp; for its own gateway what scripts/rgw.sh needs. Uses port 29344; run it in a
# network namespace of its own: unshare -n bash -c 'ip link set lo up; bench/bundle_bench.sh'
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck disable=SC2034  # service_lib.sh runs it
BIN=$(realpath "${1:-build/release/quillet}")
SIZE_MIB=${SIZE_MIB:-256}
FILES=${FILES:-8}
STORES=${STORES:-local s3}
WORK=$(mktemp -d)
# shellcheck source=service_lib.sh
source "$(dirname "$0")/service_lib.sh"

RGW_STARTED=
trap '[[ -z $RGW_STARTED ]] || "$ROOT/scripts/rgw.sh" down; bench_cleanup' EXIT

bytes=$((SIZE_MIB * 1048576))
part=$((bytes / FILES))
mkdir -p "$WORK/files"
head -c "$bytes" /dev/urandom >"$WORK/single.bin"
for i in $(seq "$FILES"); do
    head -c "$part" /dev/urandom >"$WORK/files/part$i.bin"
done
best_mib() { sort -g | tail -1 | awk '{printf "%.0f", $1 / 1048576}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Settings for the store under test, written into the stopped service's database.
configure() {  # store
    local s3=""
    if [[ $1 == s3 ]]; then
        s3=", '\$.file_storage', 's3', '\$.s3_endpoint_url', '$S3_ENDPOINT', '\$.s3_region_name', '${S3_REGION:-default}',
            '\$.s3_access_key_id', '$S3_ACCESS_KEY_ID', '\$.s3_secret_access_key', '$S3_SECRET_ACCESS_KEY',
            '\$.s3_bucket_name', '$S3_BUCKET'"
    fi
    sqlite3 "$WORK/root/data/quillet.db" "UPDATE keyvalue SET value = json_set(value,
        '\$.uploadSize', $((bytes + 1048576)), '\$.bundleSize', $((bytes + 1048576)) $s3) WHERE key = 'settings';"
}

link_of() {  # code → its download link: the reply's last "text", after every file's own
    curl -s -H 'Content-Type: application/json' -d "{\"code\":\"$1\"}" "$BASE/share/select/" |
        sed -n 's/.*"text":"\([^"]*\)".*/\1/p' | sed 's/\\u0026/\&/g'
}

code_of() { sed -n 's/.*"code":"\([0-9A-Z]*\)".*/\1/p'; }

for store in $STORES; do
    if [[ $store == s3 ]]; then
        if [[ -n ${S3_ENV:-} ]]; then
            env_file=$S3_ENV
        else
            export QUILLET_RGW_DIR=$WORK/rgw
            env_file=$("$ROOT/scripts/rgw.sh" up)
            RGW_STARTED=1
        fi
        # shellcheck disable=SC1090
        source "$env_file"
    fi
    rm -rf "$WORK/root"
    start_service
    stop_service
    configure "$store"
    start_service
    single=$(curl -s -F expire_style=day -F expire_value=1 -F "file=@$WORK/single.bin" "$BASE/share/file/" | code_of)
    args=()
    for i in $(seq "$FILES"); do
        args+=(-F "file=@$WORK/files/part$i.bin;filename=bench/part$i.bin")
    done
    bundle=$(curl -s -F expire_style=day -F expire_value=1 "${args[@]}" "$BASE/share/file/" | code_of)
    [[ -n $single && -n $bundle ]] || { echo "$store: uploads failed" >&2; exit 1; }
    single_link=$BASE$(link_of "$single")
    bundle_link=$BASE$(link_of "$bundle")
    single_rate=$(for _ in 1 2 3; do curl -s -o /dev/null -w '%{speed_download}\n' "$single_link"; done | best_mib)
    before=$(hwm_kib)
    bundle_rate=$(for _ in 1 2 3; do curl -s -o /dev/null -w '%{speed_download}\n' "$bundle_link"; done | best_mib)
    after=$(hwm_kib)
    curl -s -o "$WORK/bundle.zip" "$bundle_link"
    stop_service
    unzip -tq "$WORK/bundle.zip" >/dev/null || { echo "$store: unzip -t failed" >&2; exit 1; }
    rm -rf "$WORK/out"
    unzip -q "$WORK/bundle.zip" -d "$WORK/out"
    for i in $(seq "$FILES"); do
        cmp -s "$WORK/files/part$i.bin" "$WORK/out/bench/part$i.bin" || { echo "$store: part $i differs" >&2; exit 1; }
    done
    echo "$store: single ${SIZE_MIB} MiB file ${single_rate} MiB/s, zip of $FILES files ${bundle_rate} MiB/s," \
        "zip / single $(ratio "$bundle_rate" "$single_rate") (target 0.9)"
    echo "$store: peak growth during the zip downloads $(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.1f", (b - a) / 1024}') MiB (target under 2)"
    echo "$store: the zip passes unzip -t and every member equals its source"
    if [[ $store == s3 && -n $RGW_STARTED ]]; then
        "$ROOT/scripts/rgw.sh" down
        RGW_STARTED=
    fi
done
