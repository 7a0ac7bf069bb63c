#!/usr/bin/env bash
# Format and lint: every C++ file of the project against .clang-format, then src/ through clang-tidy with the
# checks .clang-tidy names. Exits non-zero on the first kind of finding, naming the files.
#
# Usage: scripts/check.sh [--fix] [BUILD_DIR]
#   --fix      rewrites the files clang-format would change (clang-tidy's findings are only reported)
#   BUILD_DIR  a configured build folder with compile_commands.json (default build/test; configured when
#              missing, which needs the build's packages: scripts/setup.sh)
# Needs clang-format-14 and clang-tidy-14 (apt-get install clang-format-14 clang-tidy-14).
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [[ ${1:-} == --fix ]]; then
    fix=1
    shift
fi
build=${1:-build/test}

# The versions Debian 12 ships: another version moves a few lines, so the check names its own.
format=$(command -v clang-format-14 || true)
tidy=$(command -v clang-tidy-14 || true)
run_tidy=$(command -v run-clang-tidy-14 || true)
if [[ -z $format || -z $tidy || -z $run_tidy ]]; then
    echo "check: clang-format-14 and clang-tidy-14 are needed: apt-get install clang-format-14 clang-tidy-14" >&2
    exit 2
fi

mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp' '*.h' | grep -v '^src/themes/carried/')

if ((fix)); then
    "$format" -i "${sources[@]}"
else
    unformatted=()
    for file in "${sources[@]}"; do
        "$format" --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
    done
    if ((${#unformatted[@]})); then
        echo "check: ${#unformatted[@]} files differ from .clang-format (scripts/check.sh --fix rewrites them):" >&2
        printf '  %s\n' "${unformatted[@]}" >&2
        exit 1
    fi
fi
echo "check: ${#sources[@]} files formatted"

if [[ ! -f $build/compile_commands.json ]]; then
    source scripts/env.sh
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The generated sources (the embedded files' table) must exist for the files that include them.
cmake --build "$build" --target core >/dev/null
mapfile -t units < <(git ls-files -- 'src/*.cpp')
# run-clang-tidy takes regular expressions; every unit's path is matched whole.
if ! "$run_tidy" -quiet -clang-tidy-binary "$tidy" -p "$build" -j "$(nproc)" \
    "${units[@]/#/$PWD/}" >"$build/clang-tidy.log" 2>&1; then
    grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u >&2 || cat "$build/clang-tidy.log" >&2
    echo "check: clang-tidy found the above (full output: $build/clang-tidy.log)" >&2
    exit 1
fi
echo "check: clang-tidy passed on ${#units[@]} files"
