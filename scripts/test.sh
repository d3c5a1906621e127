#!/usr/bin/env bash
# Builds and runs the whole test suite: once in a normal build, then under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Installs what the build needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

run_suite() {
    local dir=$1
    shift
    echo "=== $dir: configure and build"
    cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" -DRANGIX_WARNINGS_AS_ERRORS=ON "$@"
    cmake --build "$dir" -j "$jobs"
    echo "=== $dir: test"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build/release -DCMAKE_BUILD_TYPE=Release

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DRANGIX_SANITIZE=address;undefined" \
    -DRANGIX_BUILD_BENCH=OFF -DRANGIX_BUILD_EXAMPLES=OFF

export TSAN_OPTIONS=halt_on_error=1
run_suite build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRANGIX_SANITIZE=thread \
    -DRANGIX_BUILD_BENCH=OFF -DRANGIX_BUILD_EXAMPLES=OFF
