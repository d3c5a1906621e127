#!/usr/bin/env bash
# Builds and runs the whole test suite: once in a normal build, then under AddressSanitizer with
# UndefinedBehaviorSanitizer, where every fuzz corpus (seeds and saved crash reproducers) is also replayed
# through its fuzz target, then under ThreadSanitizer.
# Installs what the build needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Paths below the clone are hashed relative to it, so the package build beside the Release build (and a
# second clone) reuses the Release build's objects.
export CCACHE_BASEDIR=$root

# How long each stage took, printed at the end (and kept when a stage fails).
stage_times=()
report_times() {
    echo "=== stage times"
    for t in "${stage_times[@]}"; do echo "$t"; done
}
trap report_times EXIT

# run_suite DIR [TARGET] -- CMAKE_ARGS...: configures DIR, builds TARGET (everything when absent), runs
# its tests.
run_suite() {
    local dir=$1 target=()
    shift
    if [ "$1" != "--" ]; then target=(-t "$1"); shift; fi
    shift
    local start=$SECONDS
    echo "=== $dir: configure and build"
    cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" -DRANGIX_WARNINGS_AS_ERRORS=ON "$@"
    cmake --build "$dir" -j "$jobs" "${target[@]}"
    stage_times+=("$dir build: $((SECONDS - start)) s")
    start=$SECONDS
    echo "=== $dir: test"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
    stage_times+=("$dir test: $((SECONDS - start)) s")
}

run_suite build/release -- -DCMAKE_BUILD_TYPE=Release

# The instrumented builds optimise lightly and keep line tables only: half the compile time of -O2 -g, and
# a report still names file and line.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build/asan -- "${sanitized[@]}" "-DRANGIX_SANITIZE=address;undefined" -DRANGIX_BUILD_FUZZ=ON \
    -DRANGIX_BUILD_BENCH=OFF -DRANGIX_BUILD_EXAMPLES=OFF

export TSAN_OPTIONS=halt_on_error=1
run_suite build/tsan -- "${sanitized[@]}" -DRANGIX_SANITIZE=thread \
    -DRANGIX_BUILD_BENCH=OFF -DRANGIX_BUILD_EXAMPLES=OFF
