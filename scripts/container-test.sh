#!/usr/bin/env bash
# Builds the container image from Containerfile with podman and runs it: /healthz, a text share and its
# pickup from outside the container, the image's HEALTHCHECK, and an orderly stop (exit status 0).
#
#   scripts/container-test.sh        as root
#
# Podman runs here with runc, chroot isolation for builds, explicit ulimits and the host's network. The image
# is built in the docker format, since the OCI format has no HEALTHCHECK. When no image registry can be
# reached, a debootstrap root (cached in $QUILLET_DEBIAN_ROOT, shared with scripts/package-test.sh) stands in
# for the pinned bases, and when snapshot.debian.org cannot be, apt uses today's archive; each is said. The service listens on the host's
# port 29344 (host network), so the run happens in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "container-test: $*"; }
skip() { say "SKIP: $*"; exit 0; }
fail() { say "FAIL: $*"; exit 1; }

[[ $(id -u) == 0 ]] || skip "needs root"
if ! command -v podman >/dev/null || ! command -v runc >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends podman runc uidmap \
        fuse-overlayfs slirp4netns >/dev/null 2>&1 || skip "podman cannot be installed"
fi
nofile=$(ulimit -Hn); nproc=$(ulimit -Hu)
((nofile > 65536)) && nofile=65536
((nproc > 4096)) && nproc=4096
limits=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")
pod() { podman --runtime runc "$@"; }
started=$(date +%s)

# The base images the Containerfile pins by digest, from a registry when one answers; else one debootstrap
# root stands in for both (unpinned, said so below), imported as a local image and handed to the build.
build_args=()
stand_in=localhost/quillet-stand-in:bookworm
for arg in BUILD_IMAGE RUN_IMAGE; do
    image=$(sed -n "s/^ARG $arg=//p" Containerfile)
    [[ -n $image ]] || fail "the Containerfile names no $arg"
    pod image exists "$image" && continue
    pod pull -q "$image" >/dev/null 2>&1 && continue
    if ! pod image exists "$stand_in"; then
        cache=${QUILLET_DEBIAN_ROOT:-${TMPDIR:-/tmp}/quillet-debian-root}
        if [[ ! -f $cache/base/.ready ]]; then
            command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
            mkdir -p "$cache"; rm -rf "$cache/base"
            debootstrap --variant=minbase bookworm "$cache/base" "${DEBIAN_MIRROR:-http://deb.debian.org/debian}" \
                >"$cache/debootstrap.log" 2>&1 || skip "no registry and no debootstrap root"
            touch "$cache/base/.ready"
        fi
        tar -C "$cache/base" --exclude=./.ready -c . | pod import - "$stand_in" >/dev/null
    fi
    say "no registry gives $image: a debootstrap root stands in for it (not the pinned image)"
    build_args+=(--build-arg "$arg=$stand_in")
done
# Debian's archive as of the pinned day, when this machine reaches it; else the stand-in's own mirror.
snapshot=$(sed -n 's/^ARG DEBIAN_SNAPSHOT=//p' Containerfile)
if ! curl -fsSI -o /dev/null --max-time 20 "http://snapshot.debian.org/archive/debian/$snapshot/dists/bookworm/Release" 2>/dev/null; then
    say "snapshot.debian.org cannot be reached: apt installs from today's archive instead of $snapshot"
    build_args+=(--build-arg DEBIAN_SNAPSHOT=)
fi

# A machine that reaches the npm registry through a proxy with its own certificate authority names it in
# NODE_EXTRA_CA_CERTS; the build's steps get the same, without a change to the Containerfile.
lend_ca=()
if [[ -n ${NODE_EXTRA_CA_CERTS:-} && -f $NODE_EXTRA_CA_CERTS ]]; then
    lend_ca=(-v "$NODE_EXTRA_CA_CERTS:/run/host-ca.crt:ro" --env NODE_EXTRA_CA_CERTS=/run/host-ca.crt)
fi
build_log=$(mktemp)
say "building the image (chroot isolation, host network)"
pod build --format docker --isolation chroot --network host "${limits[@]}" "${lend_ca[@]}" "${build_args[@]}" \
    -f Containerfile -t quillet-test . \
    >"$build_log" 2>&1 || { tail -n 30 "$build_log"; fail "the build failed"; }
rm -f "$build_log"
say "image: $(pod image inspect quillet-test --format '{{.Size}}') bytes, built in $(( $(date +%s) - started ))s"
say "user $(pod image inspect quillet-test --format '{{.Config.User}}'), workdir $(pod image inspect quillet-test --format '{{.Config.WorkingDir}}')"

unshare -n bash -s -- "${limits[@]}" <<'INSIDE' || fail "the service checks failed"
set -euo pipefail
say() { echo "container-test: $*"; }
# Not from this script's own text, which is bash's standard input here.
pod() { podman --runtime runc "$@" </dev/null; }
ip link set lo up
volume=$(mktemp -d)
chmod 0777 "$volume"
name=quillet-test-$$
cleanup() { pod rm -f "$name" >/dev/null 2>&1 || true; rm -rf "$volume"; }
trap cleanup EXIT
pod run -d --name "$name" --network host "$@" -v "$volume:/data" quillet-test >/dev/null
for _ in $(seq 100); do curl -fsS -o /dev/null http://127.0.0.1:29344/healthz 2>/dev/null && break; sleep 0.2; done
health=$(curl -fsS http://127.0.0.1:29344/healthz) || { pod logs "$name"; exit 1; }
[[ $health == ok ]] || { echo "healthz answered '$health'"; exit 1; }
say "/healthz from outside: $health"
shared=$(curl -fsS -d 'text=from the container test' http://127.0.0.1:29344/share/text/)
code=$(sed -n 's/.*"code":"\([0-9A-Z]*\)".*/\1/p' <<<"$shared")
[[ -n $code ]] || { echo "share answered: $shared"; exit 1; }
picked=$(curl -fsS -d "{\"code\":\"$code\"}" http://127.0.0.1:29344/share/select/)
grep -q '"text":"from the container test"' <<<"$picked" || { echo "pickup answered: $picked"; exit 1; }
say "text share $code picked up"
[[ -f $volume/data/quillet.db ]] || { echo "nothing in the volume"; exit 1; }
say "the volume holds data/quillet.db (owner uid $(stat -c %u "$volume/data/quillet.db"))"
if pod healthcheck run "$name" >/dev/null 2>&1; then say "HEALTHCHECK: healthy"; else echo "HEALTHCHECK failed"; exit 1; fi
pod stop -t 40 "$name" >/dev/null
status=$(pod inspect "$name" --format '{{.State.ExitCode}}')
[[ $status == 0 ]] || { pod logs "$name" | tail -n 5; echo "exit status $status after stop"; exit 1; }
say "podman stop: exit status 0"
INSIDE
say "PASS in $(( $(date +%s) - started ))s"
