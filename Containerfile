# quillet in a container: built from this checkout on debian:bookworm, run on debian:bookworm-slim as an
# unprivileged user with everything it keeps in the volume /data.
#
#   podman build -f Containerfile -t quillet .
#   podman run -d -p 29344:29344 -v quillet-data:/data quillet
#
# Nothing it fetches is left to the day of the build: both bases are named by digest (Debian's images of
# 2026-11-23), apt installs from Debian's archive as it was that day (scripts/apt-snapshot.sh), node 20 and
# the front-end's packages come as their package-lock.json files lock them. To move on, take a newer dated
# image's digests and set the snapshot to its day.

ARG BUILD_IMAGE=docker.io/library/debian:bookworm-20261123@sha256:1d04200c2ece1d4d75a2a6f8e11ebce7d86a2ae28b34bb2c9cbb3ee9f4953e75
ARG RUN_IMAGE=docker.io/library/debian:bookworm-20261123-slim@sha256:e67eeead736ff7bbe258ef088bff683635c561b1fcfefad0806c1df4ab49ce0e
ARG DEBIAN_SNAPSHOT=20261123T000000Z

FROM ${BUILD_IMAGE} AS build
ARG DEBIAN_SNAPSHOT
WORKDIR /src
# The build's packages, node 20 and the front-end's npm packages first, so code changes reuse this layer.
COPY scripts/ scripts/
COPY web/package.json web/package-lock.json web/
RUN scripts/apt-snapshot.sh "$DEBIAN_SNAPSHOT" \
    && apt-get update && apt-get install -y --no-install-recommends ca-certificates \
    && scripts/setup.sh && rm -rf /var/lib/apt/lists/*
COPY . .
# The Debian package carries the binary and declares its shared libraries, so the next stage gets exactly those.
RUN . scripts/env.sh \
    && cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_TESTS=OFF \
    && cmake --build /build --target package \
    && cp /build/quillet_*_amd64.deb /quillet.deb

FROM ${RUN_IMAGE}
ARG DEBIAN_SNAPSHOT
COPY --from=build /quillet.deb /tmp/quillet.deb
COPY scripts/apt-snapshot.sh /tmp/apt-snapshot.sh
RUN /tmp/apt-snapshot.sh "$DEBIAN_SNAPSHOT" \
    && apt-get update && apt-get install -y --no-install-recommends /tmp/quillet.deb \
    && rm -rf /var/lib/apt/lists/* /tmp/quillet.deb /tmp/apt-snapshot.sh \
    && useradd --system --uid 10001 --user-group --home-dir /data --shell /usr/sbin/nologin quillet \
    && install -d -o quillet -g quillet -m 0750 /data
USER quillet
WORKDIR /data
VOLUME /data
EXPOSE 29344
# bash's /dev/tcp keeps the image free of an HTTP client.
HEALTHCHECK --interval=30s --timeout=5s --start-period=10s --retries=3 \
    CMD ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/29344 && printf 'GET /healthz HTTP/1.0\\r\\n\\r\\n' >&3 && grep -q '^ok$' <&3"]
STOPSIGNAL SIGTERM
CMD ["/usr/bin/quillet"]
