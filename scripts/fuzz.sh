#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for FUZZ_SECONDS (default 30). A crash, leak or
# sanitizer report fails the run and leaves the input that caused it in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
CXX=clang++ cmake -S fuzz -B build/fuzz -G Ninja >/dev/null
cmake --build build/fuzz -j "$(nproc)"
mkdir -p build/fuzz/findings
for target in multipart_fuzz form_fuzz json_body_fuzz request_head_fuzz; do
    corpus=build/fuzz/corpus/$target
    mkdir -p "$corpus"
    [[ -d fuzz/seeds/$target ]] && cp -n fuzz/seeds/$target/* "$corpus"/ 2>/dev/null || true
    echo "fuzz: $target for ${seconds}s"
    "build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="build/fuzz/findings/$target-" "$corpus" 2>"build/fuzz/$target.log" || {
        tail -n 40 "build/fuzz/$target.log" >&2
        exit 1
    }
    grep -E "^Done [0-9]+ runs" "build/fuzz/$target.log" | tail -1 || true
done
