#!/usr/bin/env bash
# Builds the service and starts it in FOLDER (default: the current folder), which receives data/ and themes/.
#   scripts/run.sh [FOLDER]
set -euo pipefail
workdir=$(realpath "${1:-.}")
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_TESTS=OFF >/dev/null
cmake --build build/release --target quillet
binary=$(realpath build/release/quillet)
mkdir -p "$workdir"
cd "$workdir"
exec "$binary"
