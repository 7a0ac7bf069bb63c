#!/usr/bin/env bash
# Builds everything and runs every test: C++ unit and HTTP tests (ctest), the front-end's unit tests, and the
# end-to-end tests in headless Chromium against the real binary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
source scripts/env.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$(nproc)"
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
scripts/chunk_crash_test.sh build/test/quillet
if [[ -f web/package.json ]]; then
    (cd web && npm test)
    (cd web && QUILLET_BIN="$PWD/../build/test/quillet" npm run e2e)
fi
