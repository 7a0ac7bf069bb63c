# quillet in a container: built from this checkout on debian:bookworm, run on debian:bookworm-slim as an
# unprivileged user with everything it keeps in the volume /data.
#
#   podman build -f Containerfile -t quillet .
#   podman run -d -p 29344:29344 -v quillet-data:/data quillet

FROM debian:bookworm AS build
WORKDIR /src
# The build's packages, node 20 and the front-end's npm packages first, so code changes reuse this layer.
COPY scripts/ scripts/
COPY web/package.json web/package-lock.json web/
RUN apt-get update && apt-get install -y --no-install-recommends ca-certificates \
    && scripts/setup.sh && rm -rf /var/lib/apt/lists/*
COPY . .
# The Debian package carries the binary and declares its shared libraries, so the next stage gets exactly those.
RUN . scripts/env.sh \
    && cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_TESTS=OFF \
    && cmake --build /build --target package \
    && cp /build/quillet_*_amd64.deb /quillet.deb

FROM debian:bookworm-slim
COPY --from=build /quillet.deb /tmp/quillet.deb
RUN apt-get update && apt-get install -y --no-install-recommends /tmp/quillet.deb \
    && rm -rf /var/lib/apt/lists/* /tmp/quillet.deb \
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
