#!/usr/bin/env bash
# A single-node Ceph object gateway (S3) on 127.0.0.1 for tests and benchmarks: one mon, one OSD keeping its
# data in memory, and radosgw, all from Debian 12 packages, run in the foreground by this script and kept in
# one folder. No systemd, no mgr (S3 does not need one), auth off (loopback only).
#
# Usage: scripts/rgw.sh up [--install] [--store memstore|bluestore]
#        scripts/rgw.sh down       stops the daemons this folder's up started, then removes the folder
#        scripts/rgw.sh status
#        scripts/rgw.sh selftest   S3 round trips against the running gateway (starts and stops one if none runs)
# up writes $QUILLET_RGW_DIR/s3.env (S3_ENDPOINT, S3_ACCESS_KEY_ID, S3_SECRET_ACCESS_KEY, S3_BUCKET, S3_REGION)
# and prints its path.
# --install (as root) installs the missing packages first. bluestore keeps the data in a sparse file instead of
# memory: a few seconds slower to start, for runs that write more than a few hundred MiB.
#
# Environment: QUILLET_RGW_DIR (default ${TMPDIR:-/tmp}/quillet-rgw), RGW_PORT (27780), RGW_MON_PORT (27789),
# RGW_PORT_MIN..RGW_PORT_MAX (27800..27899, the mon and OSD's other ports), RGW_WAIT (seconds each start-up
# step may take, default 60), S3_ACCESS_KEY_ID, S3_SECRET_ACCESS_KEY, S3_BUCKET (fixed defaults below).
set -eEuo pipefail

DIR=${QUILLET_RGW_DIR:-${TMPDIR:-/tmp}/quillet-rgw}
CONF=$DIR/ceph.conf
# The ports lie below the kernel's range for outgoing connections (32768 up), so a connection left in
# TIME_WAIT on one of them cannot keep a daemon from listening there.
RGW_PORT=${RGW_PORT:-27780}
MON_PORT=${RGW_MON_PORT:-27789}
PORT_MIN=${RGW_PORT_MIN:-27800}
PORT_MAX=${RGW_PORT_MAX:-27899}
WAIT=${RGW_WAIT:-60}
ACCESS_KEY=${S3_ACCESS_KEY_ID:-quilletaccesskey}
SECRET_KEY=${S3_SECRET_ACCESS_KEY:-quilletsecretkey0123456789}
BUCKET=${S3_BUCKET:-quillet}
REGION=default  # the gateway's zone group

say() { echo "rgw: $*" >&2; }
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'; }

# A PID is ours only while its command line names this folder's config, so a recycled PID is never signalled.
# A zombie has an empty command line and counts as gone.
ours() { { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null | grep -qF -- "$CONF"; }

# Runs "$@" every 0.2 s until it succeeds, for at most WAIT seconds, and gives up at once if a daemon died.
wait_for() {  # what command...
    local what=$1 deadline=$((SECONDS + WAIT)) name pid
    shift
    until "$@" >/dev/null 2>&1; do
        while read -r name pid; do
            ours "$pid" || { say "$name exited while waiting for $what"; return 1; }
        done <"$DIR/pids"
        if ((SECONDS >= deadline)); then
            say "gave up after ${WAIT}s waiting for $what"
            return 1
        fi
        sleep 0.2
    done
}

ceph_cli() { timeout 20 ceph -c "$CONF" --connect-timeout 10 "$@"; }

# Starts a daemon in the background with its output in the log folder and records its PID.
start() {  # name command...
    local name=$1
    shift
    "$@" </dev/null >>"$DIR/log/$name.out" 2>&1 &
    echo "$name $!" >>"$DIR/pids"
}

# TERM to our daemons of one kind, up to 15 s for them to go, then KILL.
stop_kind() {  # name-prefix
    local name pid alive=() _
    while read -r name pid; do
        if [[ $name == "$1"* ]] && ours "$pid" && kill -TERM "$pid" 2>/dev/null; then
            alive+=("$pid")
        fi
    done <"$DIR/pids"
    for _ in $(seq 75); do
        local left=()
        for pid in "${alive[@]}"; do ours "$pid" && left+=("$pid"); done
        ((${#left[@]})) || return 0
        alive=("${left[@]}")
        sleep 0.2
    done
    say "$1 did not stop within 15 s: KILL ${alive[*]}"
    kill -KILL "${alive[@]}" 2>/dev/null || true
}

down() {
    local t0=$EPOCHREALTIME
    if [[ -f $DIR/pids ]]; then
        # radosgw stops at once while its OSD is up but hangs once the OSD is gone, and an OSD whose mon has
        # gone waits 5 s before exiting: so gateway, OSD, mon.
        stop_kind rgw
        stop_kind osd
        stop_kind mon
        say "stopped in $(seconds_since "$t0") s"
    fi
    rm -rf "$DIR"
}

status() {
    [[ -f $DIR/pids ]] || { say "not running ($DIR)"; return 1; }
    local name pid dead=0
    while read -r name pid; do
        if ours "$pid"; then
            echo "$name pid $pid, VmRSS $(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$pid/status") MiB"
        else
            echo "$name pid $pid: not running"
            dead=1
        fi
    done <"$DIR/pids"
    [[ -f $DIR/s3.env ]] && cat "$DIR/s3.env"
    return "$dead"
}

install_missing() {  # install?
    local missing=() p
    for p in ceph-mon ceph-osd radosgw ceph-common curl; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    if [[ $1 != 1 ]]; then
        say "missing packages: ${missing[*]} (run 'scripts/rgw.sh up --install' as root)"
        exit 1
    fi
    say "installing ${missing[*]}"
    local t0=$EPOCHREALTIME
    export DEBIAN_FRONTEND=noninteractive
    # a fresh machine has no package lists yet
    if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    say "installed in $(seconds_since "$t0") s"
}

write_conf() {  # fsid store
    local store
    case $2 in
        # memstore keeps every object in the OSD's memory, up to the cap
        memstore) store="osd objectstore = memstore
memstore device bytes = $((3 * 1024 * 1024 * 1024))" ;;
        bluestore) store="osd objectstore = bluestore
bluestore block create = true
bluestore block size = $((8 * 1024 * 1024 * 1024))
bluestore fsck on mount = false
osd memory target = $((1024 * 1024 * 1024))" ;;
    esac
    cat >"$CONF" <<EOF
[global]
fsid = $1
mon host = v2:127.0.0.1:$MON_PORT
mon initial members = a
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind ipv6 = false
ms bind msgr1 = false
ms bind port min = $PORT_MIN
ms bind port max = $PORT_MAX
auth cluster required = none
auth service required = none
auth client required = none
mon warn on insecure global id reclaim allowed = false
run dir = $DIR/run
admin socket = $DIR/run/\$name.asok
log file = $DIR/log/\$name.log
pid file = $DIR/run/\$name.pid
crash dir = $DIR/crash
keyring = $DIR/keyring
# one OSD: pools of one copy, few placement groups
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
# a nearly full disk must not stop the mon (it does below 5 % free by default)
mon data avail warn = 2
mon data avail crit = 1
mon cluster log file = $DIR/log/cluster.log
[mon]
mon data = $DIR/mon.\$id
# radosgw's first start makes its pools one command at a time, each waiting for the next proposal (1 s by default)
paxos propose interval = 0.1
[osd]
osd data = $DIR/osd.\$id
$store
[client.rgw]
# the gateway's default mon connection mode is "secure", which never succeeds with auth off
ms mon client mode = crc secure
rgw frontends = beast endpoint=127.0.0.1:$RGW_PORT
rgw data = $DIR/rgw
# deleted objects are freed by garbage collection, 2 h later by default: with memstore that is memory
rgw gc obj min wait = 5
rgw gc processor period = 10
EOF
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# curl signing with SigV4 as the gateway's user. libcurl does not sort the query: callers give its keys in
# order and a key without a value as "key=".
s3() {
    curl -sS --max-time 60 --aws-sigv4 "aws:amz:$REGION:s3" --user "$ACCESS_KEY:$SECRET_KEY" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}

# On a failed start: the logs' last lines, then stop what was started. The folder is kept for a look.
failed_up() {
    # a failure inside a command substitution reaches here twice: once in the subshell, once in the script
    [[ $BASHPID == "$$" ]] || exit 1
    local f
    say "start failed; the logs' last lines:"
    for f in "$DIR"/log/*; do
        [[ -s $f ]] && { echo "== ${f##*/}" >&2; tail -n 10 "$f" >&2; }
    done
    if [[ -f $DIR/pids ]]; then
        stop_kind rgw
        stop_kind osd
        stop_kind mon
        rm -f "$DIR/pids"
    fi
    say "left $DIR for inspection"
    exit 1
}

up() {
    local install=0 store=memstore
    while (($#)); do
        case $1 in
            --install) install=1 ;;
            --store)
                store=${2:-}
                [[ $store == memstore || $store == bluestore ]] || { say "--store is memstore or bluestore"; exit 2; }
                shift ;;
            *) say "unknown option $1"; exit 2 ;;
        esac
        shift
    done
    install_missing "$install"
    # the daemons' control sockets live in the folder, and a socket's path has room for 107 bytes
    if ((${#DIR} > 80)); then
        say "the folder's path is too long for the daemons' sockets: set QUILLET_RGW_DIR or TMPDIR shorter"
        exit 1
    fi
    [[ -f $DIR/pids ]] && { say "a previous gateway in $DIR: stopping it"; down; }
    local p
    for p in "$MON_PORT" "$RGW_PORT"; do
        port_busy "$p" && { say "127.0.0.1:$p is in use: set RGW_PORT / RGW_MON_PORT"; exit 1; }
    done

    local t0=$EPOCHREALTIME
    rm -rf "$DIR"
    mkdir -p "$DIR"/{run,log,crash,mon.a,osd.0,rgw}
    : >"$DIR/pids"
    : >"$DIR/keyring"
    trap failed_up ERR
    local fsid
    fsid=$(cat /proc/sys/kernel/random/uuid)
    write_conf "$fsid" "$store"

    timeout 20 monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$MON_PORT]" "$DIR/monmap" >/dev/null
    timeout 60 ceph-mon -c "$CONF" -i a --mkfs --monmap "$DIR/monmap" >"$DIR/log/mon-mkfs.out" 2>&1
    start mon ceph-mon -c "$CONF" -i a -f
    wait_for "the mon" ceph_cli mon stat

    local uuid id
    uuid=$(cat /proc/sys/kernel/random/uuid)
    id=$(ceph_cli osd new "$uuid")
    timeout 120 ceph-osd -c "$CONF" -i "$id" --mkfs --osd-uuid "$uuid" >"$DIR/log/osd-mkfs.out" 2>&1
    start osd ceph-osd -c "$CONF" -i "$id" -f
    wait_for "osd.$id to be up" bash -c "timeout 20 ceph -c '$CONF' osd dump 2>/dev/null | grep -q '^osd.$id up'"

    start rgw radosgw -c "$CONF" -n client.rgw -f
    wait_for "radosgw on port $RGW_PORT" curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$RGW_PORT/"

    timeout 60 radosgw-admin -c "$CONF" -n client.admin user create --uid=quillet --display-name=quillet \
        --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" >"$DIR/log/user-create.out" 2>&1
    # radosgw-admin makes users, not buckets: the bucket is made through S3, then looked at
    wait_for "the bucket to be made" s3 -f -X PUT "http://127.0.0.1:$RGW_PORT/$BUCKET"
    s3 -f -I "http://127.0.0.1:$RGW_PORT/$BUCKET" >/dev/null
    trap - ERR

    cat >"$DIR/s3.env" <<EOF
S3_ENDPOINT=http://127.0.0.1:$RGW_PORT
S3_ACCESS_KEY_ID=$ACCESS_KEY
S3_SECRET_ACCESS_KEY=$SECRET_KEY
S3_BUCKET=$BUCKET
S3_REGION=$REGION
EOF
    say "ready in $(seconds_since "$t0") s ($store): S3 at http://127.0.0.1:$RGW_PORT, bucket $BUCKET"
    echo "$DIR/s3.env"
}

# Round trips through S3 that a content store relies on: a signed PUT, GET and DELETE, refusals of a wrong
# key and of anonymous access, a multipart upload of 3 parts, and a part under 5 MiB refused unless last.
selftest() {
    local started=0
    if ! status >/dev/null 2>&1; then
        up
        started=1
    fi
    local t0=$EPOCHREALTIME work cleanup
    work=$(mktemp -d)
    cleanup="rm -rf '$work'"
    ((started == 0)) || cleanup+="; down"
    # shellcheck disable=SC2064  # expanded now: the locals are gone by the time the script exits
    trap "$cleanup" EXIT
    local url="http://127.0.0.1:$RGW_PORT/$BUCKET" key="selftest/a b+c.bin" path="selftest/a%20b%2Bc.bin"
    fail() { say "selftest FAILED: $*"; exit 1; }
    expect_status() {  # want what curl-arguments...
        local want=$1 what=$2 got
        shift 2
        got=$(s3 -o "$work/reply" -w '%{http_code}' "$@")
        [[ $got == "$want" ]] || fail "$what: HTTP $got, expected $want: $(head -c 300 "$work/reply")"
    }

    head -c 1048577 /dev/urandom >"$work/small"
    expect_status 200 "PUT $key" -T "$work/small" "$url/$path"
    expect_status 200 "GET $key" "$url/$path"
    cmp -s "$work/small" "$work/reply" || fail "GET $key gave other bytes"
    local code
    code=$(curl -sS --max-time 60 -o /dev/null -w '%{http_code}' --aws-sigv4 "aws:amz:$REGION:s3" \
        --user "$ACCESS_KEY:wrong$SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$url/$path")
    [[ $code == 403 ]] || fail "GET with a wrong secret key: HTTP $code, expected 403"
    code=$(curl -sS --max-time 60 -o /dev/null -w '%{http_code}' "$url/$path")
    [[ $code == 403 ]] || fail "anonymous GET: HTTP $code, expected 403"
    expect_status 204 "DELETE $key" -X DELETE "$url/$path"
    expect_status 404 "GET $key after DELETE" "$url/$path"

    # Multipart: 5 MiB + 5 MiB + 1 MiB, the parts sent out of order
    local upload etags=() n
    head -c $((5 * 1048576)) /dev/urandom >"$work/part1"
    head -c $((5 * 1048576)) /dev/urandom >"$work/part2"
    head -c 1048576 /dev/urandom >"$work/part3"
    expect_status 200 "CreateMultipartUpload" -X POST "$url/selftest/multi?uploads="
    upload=$(sed -n 's:.*<UploadId>\([^<]*\)</UploadId>.*:\1:p' "$work/reply")
    [[ -n $upload ]] || fail "no UploadId in $(cat "$work/reply")"
    for n in 3 1 2; do
        etags[n]=$(s3 -f -o /dev/null -w '%header{etag}' -T "$work/part$n" \
            "$url/selftest/multi?partNumber=$n&uploadId=$upload") || fail "UploadPart $n"
    done
    {
        echo "<CompleteMultipartUpload>"
        for n in 1 2 3; do echo "<Part><PartNumber>$n</PartNumber><ETag>${etags[n]}</ETag></Part>"; done
        echo "</CompleteMultipartUpload>"
    } >"$work/complete.xml"
    expect_status 200 "CompleteMultipartUpload" -X POST --data-binary @"$work/complete.xml" \
        "$url/selftest/multi?uploadId=$upload"
    expect_status 200 "GET the multipart object" "$url/selftest/multi"
    cat "$work/part1" "$work/part2" "$work/part3" | cmp -s - "$work/reply" || fail "multipart object differs"
    s3 -f -I "$url/selftest/multi" | grep -qi '^etag: "[0-9a-f]*-3"' || fail "HEAD gave no 3-part ETag"
    expect_status 204 "DELETE the multipart object" -X DELETE "$url/selftest/multi"

    # A non-last part under 5 MiB is refused when the upload completes
    expect_status 200 "CreateMultipartUpload" -X POST "$url/selftest/small?uploads="
    upload=$(sed -n 's:.*<UploadId>\([^<]*\)</UploadId>.*:\1:p' "$work/reply")
    for n in 1 2; do
        etags[n]=$(s3 -f -o /dev/null -w '%header{etag}' -T "$work/part3" \
            "$url/selftest/small?partNumber=$n&uploadId=$upload") || fail "UploadPart $n"
    done
    printf '<CompleteMultipartUpload>%s%s</CompleteMultipartUpload>' \
        "<Part><PartNumber>1</PartNumber><ETag>${etags[1]}</ETag></Part>" \
        "<Part><PartNumber>2</PartNumber><ETag>${etags[2]}</ETag></Part>" >"$work/complete.xml"
    expect_status 400 "CompleteMultipartUpload with a 1 MiB first part" -X POST \
        --data-binary @"$work/complete.xml" "$url/selftest/small?uploadId=$upload"
    grep -q EntityTooSmall "$work/reply" || fail "expected EntityTooSmall, got $(cat "$work/reply")"
    expect_status 204 "AbortMultipartUpload" -X DELETE "$url/selftest/small?uploadId=$upload"

    say "selftest passed in $(seconds_since "$t0") s"
}

case ${1:-} in
    up) shift; up "$@" ;;
    down) down ;;
    status) status ;;
    selftest) selftest ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
esac
