#!/usr/bin/env bash
# Kills instances of a three-instance cluster (scripts/cluster.sh) with SIGKILL while clients work through
# nginx, and restarts them: 200 operations (text shares, single-request file uploads, chunked uploads,
# selections with downloads) from 6 clients at once, during which instance 2 and later instance 3 are killed
# and started again. Afterwards every acknowledged share must come back with the same bytes, every
# interrupted chunked upload must resume to completion, no advisory lock may be left held, and no more requests
# may have failed than were running while an instance was being killed. Prints a summary; exits non-zero on
# a failure.
#
# Usage: scripts/fault_test.sh [quillet binary] [cluster_tests binary]
#        (defaults: build/test/quillet and the cluster_tests beside it in build/test/tests)
# The cluster, its PostgreSQL server and its S3 gateway use fixed ports, so the script runs itself in a network
# namespace of its own when it may (root, or unprivileged user namespaces), with its own servers.
set -euo pipefail

if [[ -z "${FAULT_TEST_NETNS:-}" ]] && unshare -n true 2>/dev/null; then
    exec unshare -n env FAULT_TEST_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(realpath "${1:-build/test/quillet}")
DRIVER=$(realpath "${2:-$(dirname "$BIN")/tests/cluster_tests}")
[[ -x $DRIVER ]] || { echo "fault test: no cluster_tests at $DRIVER (build the cluster_tests target)" >&2; exit 1; }

# In a namespace of its own the servers of this run live in a folder of its own too, so a server started
# outside (whose PID files would say it runs) is never mistaken for one reachable here.
if [[ -n "${FAULT_TEST_NETNS:-}" ]]; then
    WORK=$(mktemp -d)
    export TMPDIR=$WORK QUILLET_PG_DIR=$WORK/pg QUILLET_RGW_DIR=$WORK/rgw QUILLET_CLUSTER_DIR=$WORK/cluster
    # the PostgreSQL server runs as its own user when we are root, and must reach its folder
    chmod 755 "$WORK"
fi
finish() {
    "$HERE/cluster.sh" down || true
    [[ -n ${WORK:-} ]] && rm -rf "$WORK"
}
trap finish EXIT

t0=$EPOCHREALTIME
env_file=$("$HERE/cluster.sh" up "$BIN")
echo "fault test: cluster up in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s"
set -a
# shellcheck source=/dev/null
source "$env_file"
set +a

failed=0
QUILLET_CLUSTER_CONTROL="$HERE/cluster.sh" "$DRIVER" --gtest_filter='FaultTest.*' --gtest_brief=1 || failed=1

# A killed instance's sessions end when the server sees their sockets close, and with them their advisory
# locks; the live instances hold such locks only for the moment of a statement. Up to 60 s, for a loaded
# machine: the locks are normally gone at the first look.
advisory() { psql -X -tA "$QUILLET_DATABASE_URL" -c "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"; }
locks=$(advisory)
deadline=$((SECONDS + 60))
while [[ $locks != 0 ]] && ((SECONDS < deadline)); do
    sleep 0.2
    locks=$(advisory)
done
if [[ $locks != 0 ]]; then
    echo "fault test: FAIL: $locks advisory locks still held 60 s after the run" >&2
    psql -X "$QUILLET_DATABASE_URL" -c "SELECT pid, objid, granted FROM pg_locks WHERE locktype = 'advisory'" >&2
    failed=1
fi
# Every object in the bucket belongs to a share or a live upload session: the identifier folder of its key
# (share/data/YYYY/MM/DD/<id>) is one a share's record names, or an open session's id. A share whose upload was
# cut off is recorded before its files are stored, so it names them until the expiry pass removes both.
# shellcheck source=/dev/null
source "${QUILLET_RGW_DIR:-${TMPDIR:-/tmp}/quillet-rgw}/s3.env"
list_objects() {
    local token="" page
    while :; do
        # the gateway wants the payload's digest signed: a GET's is that of no bytes
        page=$(curl -fsS -G --aws-sigv4 "aws:amz:$S3_REGION:s3" --user "$S3_ACCESS_KEY_ID:$S3_SECRET_ACCESS_KEY" \
            -H "x-amz-content-sha256: $(sha256sum </dev/null | cut -d' ' -f1)" \
            --data list-type=2 ${token:+--data-urlencode "continuation-token=$token"} "$S3_ENDPOINT/$S3_BUCKET") ||
            return 1
        grep -o '<Key>[^<]*</Key>' <<<"$page" | sed 's/<Key>\(.*\)<\/Key>/\1/'
        token=$(grep -o '<NextContinuationToken>[^<]*' <<<"$page" | sed 's/<NextContinuationToken>//') || true
        [[ -n $token ]] || break
    done
}
folder_ids() { grep -oE 'share/data/[0-9]{4}/[0-9]{2}/[0-9]{2}/[^/]+' | sed 's|.*/||' | sort -u; }
named=$(psql -X -tA "$QUILLET_DATABASE_URL" \
    -c "SELECT file_path FROM filecodes UNION ALL SELECT 'share/data/0000/00/00/' || upload_id FROM uploadchunk WHERE chunk_index = -1" |
    folder_ids)
objects=$(list_objects) || { echo "fault test: FAIL: the bucket could not be listed" >&2; failed=1; }
orphans=$(comm -23 <(folder_ids <<<"$objects") <(printf '%s\n' "$named"))
echo "fault test: $(grep -c . <<<"$objects" || true) objects in the bucket, $(grep -c . <<<"$orphans" || true) in folders no record or session names"
if [[ -n $orphans ]]; then
    echo "fault test: FAIL: objects that no record or session names:" >&2
    grep -F -f <(printf '/%s/\n' $orphans) <<<"$objects" >&2 || true
    failed=1
fi
# Every instance running and ready; a loaded machine may answer a readiness probe late, so it gets asked
# again for up to 60 s.
deadline=$((SECONDS + 60))
until "$HERE/cluster.sh" status >/dev/null; do
    if ((SECONDS >= deadline)); then
        echo "fault test: FAIL: the cluster is not whole afterwards" >&2
        failed=1
        break
    fi
    sleep 1
done

if ((failed)); then
    echo "fault test: FAIL" >&2
    exit 1
fi
echo "fault test: PASS (no advisory lock held afterwards)"
