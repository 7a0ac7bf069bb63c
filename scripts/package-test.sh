#!/usr/bin/env bash
# Builds the Debian package and tries it on a clean Debian 12 system: a minimal root made by debootstrap
# (made once and cached), where apt installs the package with the dependencies it declares. There the
# program runs as an unprivileged user in /var/lib/quillet, the way the systemd unit runs it, and answers
# /healthz, a text share and its pickup; SIGTERM then ends it with status 0. The unit is checked statically
# with systemd-analyze verify and rated with systemd-analyze security, since systemd cannot run as PID 1 here.
#
#   scripts/package-test.sh          as root; the cache lives in $QUILLET_DEBIAN_ROOT
#                                    (default: quillet-debian-root in $TMPDIR or /tmp)
#
# Exits 0 with a line starting "package-test: SKIP" when the root cannot be made here (no root rights, no
# debootstrap, no network), so CI can run it everywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "package-test: $*"; }
skip() { say "SKIP: $*"; exit 0; }
fail() { say "FAIL: $*"; exit 1; }

[[ $(id -u) == 0 ]] || skip "needs root for debootstrap, chroot and a network namespace"
command -v unshare >/dev/null || skip "unshare is missing"
if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null 2>&1 ||
        skip "debootstrap is missing and cannot be installed"
fi

# The package.
build=${QUILLET_PACKAGE_BUILD:-build/release}
say "building the package in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_TESTS=OFF >/dev/null
cmake --build "$build" --target package -- -j2 >"$build/package.log" 2>&1 || { tail -n 30 "$build/package.log"; fail "the build failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$(pwd)/$build/quillet_${version}_amd64.deb
[[ -f $deb ]] || fail "no $deb"
say "$(basename "$deb"): $(stat -c %s "$deb") bytes"
say "declares: $(dpkg-deb -f "$deb" Depends)"

# The clean root, made once.
cache=${QUILLET_DEBIAN_ROOT:-${TMPDIR:-/tmp}/quillet-debian-root}
base=$cache/base
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$cache"
if [[ ! -f $base/.ready ]]; then
    rm -rf "$base"
    say "making a minimal Debian 12 root with debootstrap (once, about a minute)"
    debootstrap --variant=minbase bookworm "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -n 5 "$cache/debootstrap.log"; skip "debootstrap could not make the root"; }
    touch "$base/.ready"
fi

run=$(mktemp -d "$cache/run.XXXXXX")
root=$run/root
cleanup() {
    for m in dev/pts dev proc; do umount -l "$root/$m" 2>/dev/null || true; done
    rm -rf "$run"
}
trap cleanup EXIT
cp -a "$base" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

cp "$deb" "$root/tmp/"
say "apt-get install ./$(basename "$deb") on the clean root"
in_root apt-get update -qq >"$run/apt.log" 2>&1 || { tail -n 5 "$run/apt.log"; skip "the Debian archive cannot be reached"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "/tmp/$(basename "$deb")" \
    >>"$run/apt.log" 2>&1 || { tail -n 20 "$run/apt.log"; fail "apt-get install failed"; }
pulled=$(awk '/^The following NEW packages will be installed:/ {on = 1; next} on && /^  / {printf "%s", $0; next} on {exit}' "$run/apt.log")
say "apt installed:$(tr -s ' ' <<<"$pulled")"
say "$(in_root quillet --version)"
[[ -f $root/lib/systemd/system/quillet.service ]] || fail "the unit is not installed"

# The unit, statically, inside the root, so ExecStart's binary is the package's. The package does not
# need systemd; systemd-analyze and the targets the unit names come with it.
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends systemd \
    >>"$run/apt.log" 2>&1 || { tail -n 20 "$run/apt.log"; fail "systemd cannot be installed for the check"; }
verify_out=$(in_root systemd-analyze verify /lib/systemd/system/quillet.service 2>&1) ||
    { echo "$verify_out"; fail "systemd-analyze verify refused the unit"; }
# A misspelt setting is only a warning to systemd, and ignored; here it fails the test.
[[ -z $verify_out ]] || { echo "$verify_out"; fail "systemd-analyze verify warns about the unit"; }
say "systemd-analyze verify accepts quillet.service without a warning"
# The unit's exposure, as systemd rates it: printed whole, and above 1.0 it fails the test.
security_out=$(in_root systemd-analyze security --offline=yes --no-pager /lib/systemd/system/quillet.service 2>&1) ||
    { echo "$security_out"; fail "systemd-analyze security could not rate the unit"; }
echo "$security_out"
exposure=$(sed -n 's/.*Overall exposure level for quillet.service: \([0-9.]*\).*/\1/p' <<<"$security_out")
[[ -n $exposure ]] || fail "systemd-analyze security gave no overall exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }' || fail "the unit's exposure is $exposure, above 1.0"
say "systemd-analyze security: exposure $exposure"

# The program as the unit runs it: an unprivileged user, /var/lib/quillet as the working directory, the
# unit's listening address. In a network namespace of its own, so the fixed port cannot collide with
# anything on this machine.
listen=$(sed -n 's/^Environment=QUILLET_LISTEN=//p' "$root/lib/systemd/system/quillet.service")
[[ $listen == 127.0.0.1:29344 ]] || fail "the unit listens on '$listen', not on loopback alone"
in_root useradd --system --no-create-home --home-dir /var/lib/quillet --shell /usr/sbin/nologin quillet
in_root install -d -o quillet -g quillet -m 0750 /var/lib/quillet
unshare -n bash -s "$root" "$listen" <<'INSIDE' || fail "the service checks failed"
set -euo pipefail
root=$1
listen=$2
say() { echo "package-test: $*"; }
ip link set lo up
chroot --userspec=quillet:quillet "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 QUILLET_LISTEN="$listen" \
    sh -c 'cd /var/lib/quillet && exec /usr/bin/quillet' >"$root/tmp/quillet.log" 2>&1 &
pid=$!
# A failed check must not leave the service running.
trap 'kill -KILL "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -fsS -o /dev/null http://127.0.0.1:29344/healthz 2>/dev/null && break; sleep 0.1; done
health=$(curl -sS http://127.0.0.1:29344/healthz 2>&1) || true
[[ $health == ok ]] || { cat "$root/tmp/quillet.log"; echo "healthz answered '$health'"; exit 1; }
say "/healthz: $health"
ready=$(curl -sS http://127.0.0.1:29344/readyz)
[[ $ready == ok ]] || { echo "readyz answered '$ready'"; exit 1; }
say "/readyz: $ready"
shared=$(curl -fsS -d 'text=from the package test' -d expire_value=1 -d expire_style=day http://127.0.0.1:29344/share/text/)
code=$(sed -n 's/.*"code":"\([0-9A-Z]*\)".*/\1/p' <<<"$shared")
[[ -n $code ]] || { echo "share answered: $shared"; exit 1; }
picked=$(curl -fsS -H 'Content-Type: application/json' -d "{\"code\":\"$code\"}" http://127.0.0.1:29344/share/select/)
grep -q '"text":"from the package test"' <<<"$picked" || { echo "pickup answered: $picked"; exit 1; }
say "text share $code picked up"
owner=$(chroot "$root" stat -c %U /var/lib/quillet/data/quillet.db)
[[ $owner == quillet ]] || { echo "data/quillet.db belongs to $owner"; exit 1; }
mode=$(stat -c %a "$root/var/lib/quillet/data/initial_admin_password")
say "data/ written by the unprivileged user; initial_admin_password mode $mode"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[[ $status == 0 ]] || { cat "$root/tmp/quillet.log"; echo "exit status $status after SIGTERM"; exit 1; }
say "SIGTERM: exit status 0"
INSIDE
say "PASS"
