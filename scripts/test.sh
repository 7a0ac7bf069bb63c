#!/usr/bin/env bash
# Builds everything and runs every check: the C++ unit and HTTP tests (ctest; the storage cases also against an
# S3 gateway started by scripts/rgw.sh; the records' tests and the HTTP tests also with the records in a
# PostgreSQL server started by scripts/pg.sh); the same under AddressSanitizer and UndefinedBehaviorSanitizer;
# the fuzz targets for a bounded time; the front-end's unit tests and the end-to-end tests in headless Chromium
# against the real binary; the cluster tests and the kill test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
source scripts/env.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export FUZZ_SECONDS=${FUZZ_SECONDS:-30}
services=()  # the commands that stop the servers started here
stop_services() {
    local stop
    for stop in "${services[@]}"; do $stop >/dev/null 2>&1; done
}
trap stop_services EXIT
# Each step's time, so a slower run shows where it went.
step_start=$SECONDS
took() {
    echo "test: $1 took $((SECONDS - step_start)) s" >&2
    step_start=$SECONDS
}
# An S3 object store (a single-node Ceph gateway on loopback) for the storage cases, which run against the
# local disk and against it; where none can start, the S3 cases are skipped with a line saying so.
if rgw_env=$(scripts/rgw.sh up --install); then
    services+=("scripts/rgw.sh down")
    set -a
    source "$rgw_env"
    set +a
else
    echo "test: no S3 gateway could start; the S3 storage cases are skipped" >&2
fi
took "the S3 gateway's start"
# A PostgreSQL server for the records' tests and a second run of the HTTP tests with the records kept there;
# where none can start, those are skipped.
if pg_env=$(scripts/pg.sh up --install); then
    services+=("scripts/pg.sh down")
    QUILLET_TEST_DATABASE_URL=$(sed -n 's/^QUILLET_DATABASE_URL=//p' "$pg_env")
    export QUILLET_TEST_DATABASE_URL
else
    echo "test: no PostgreSQL server could start; the PostgreSQL data layer's tests are skipped" >&2
fi
took "the PostgreSQL server's start"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$(nproc)"
took "the build"
# The format and the lint, over the build above.
scripts/check.sh build/test
took "the format and lint check"
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
took "the C++ tests"
scripts/chunk_crash_test.sh build/test/quillet
took "the chunk kill test"
# The Debian package on a clean Debian 12 root (skipped, with a line saying so, where no root can be made).
scripts/package-test.sh
took "the package test"
# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$(nproc)" --target unit_tests api_tests
took "the sanitizer build"
ctest --test-dir build/asan --output-on-failure -j "$(nproc)"
took "the C++ tests under the sanitizers"
# The tests that run threads against each other, under ThreadSanitizer: the database's writer, the rate
# limiters and address locks, the worker pool, the upload sessions' locks across instances, S3 downloads,
# slow clients and shutdown. A report fails the run (the sanitizer's exit status).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_TSAN=ON >/dev/null
cmake --build build/tsan -j "$(nproc)" --target unit_tests api_tests quillet
took "the ThreadSanitizer build"
build/tsan/tests/unit_tests --gtest_brief=1 --gtest_filter='Repositories*:Databases/RecordsTest*:IpRateLimiter*:GuessBudget*:ThreadPool*:ChunkServiceTest*:PeriodicTimerTest*:StorageServiceTest*:LocalStoreTest*'
build/tsan/tests/api_tests --gtest_brief=1 --gtest_filter='OpsShutdownTest*:SharedStateApiTest*:Stores/*:SpineApiTest*:ChunkApiTest*:ShareApiTest.Parallel*:HostileApiTest*-Stores/BundleApiTest.SeveralFiles*'
took "the C++ tests under ThreadSanitizer"
# The readers of raw client bytes under libFuzzer, for a bounded time each.
scripts/fuzz.sh
took "the fuzz targets"
if [[ -f web/package.json ]]; then
    (cd web && npm test)
    (cd web && QUILLET_BIN="$PWD/../build/test/quillet" npm run e2e)
    took "the front-end's tests"
fi
# Three instances behind nginx over the servers above: the checks across instances, then the kill test
# (which runs its own cluster in a network namespace of its own). Skipped, with a line saying so, where the
# cluster cannot start.
if cluster_env=$(scripts/cluster.sh up build/test/quillet); then
    services=("scripts/cluster.sh down" "${services[@]}")
    (set -a && source "$cluster_env" && build/test/tests/cluster_tests --gtest_brief=1)
    scripts/cluster.sh down
    scripts/fault_test.sh build/test/quillet
    took "the cluster tests and the fault test"
else
    echo "test: the cluster could not start; the cluster tests and the fault test are skipped" >&2
fi
