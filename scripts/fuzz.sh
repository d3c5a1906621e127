#!/usr/bin/env bash
# Runs a fuzzing campaign against one reader of outside bytes:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]     e.g. scripts/fuzz.sh pcd_file 600
#   scripts/fuzz.sh --list                                  the targets (tests/fuzz/corpus/*)
# Builds build/fuzz first (clang, AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer). The
# committed seeds in tests/fuzz/corpus/TARGET are read, never written; new interesting inputs are kept in
# build/fuzz/campaign/TARGET/corpus, so the next campaign starts where this one ended. Crashes, leaks,
# time-outs and out-of-memory inputs land in build/fuzz/campaign/TARGET/artifacts/; once the fault is
# fixed, its input belongs in tests/fuzz/corpus/TARGET/ as regress-WHAT so that every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" = "--list" ]; then
    ls tests/fuzz/corpus
    exit 0
fi
if [ $# -lt 2 ]; then
    echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...] (scripts/fuzz.sh --list for targets)" >&2
    exit 2
fi
target=$1
seconds=$2
shift 2
if [ ! -d "tests/fuzz/corpus/$target" ]; then
    echo "fuzz.sh: no target '$target'; the targets are: $(ls tests/fuzz/corpus | tr '\n' ' ')" >&2
    exit 2
fi
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed (scripts/setup.sh installs it)" >&2; exit 1; }

build=build/fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
mkdir -p "$build"
# Campaigns may be started side by side; one build at a time.
(
    flock 9
    cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRANGIX_WARNINGS_AS_ERRORS=ON -DRANGIX_BUILD_FUZZ=ON \
        -DRANGIX_BUILD_TESTS=OFF -DRANGIX_BUILD_BENCH=OFF -DRANGIX_BUILD_EXAMPLES=OFF \
        "-DRANGIX_SANITIZE=address;undefined;fuzzer-no-link" >/dev/null
    cmake --build "$build" --target "fuzz_$target" -j "$(nproc)"
) 9>"$build/.build-lock"

campaign=$build/campaign/$target
mkdir -p "$campaign/corpus" "$campaign/artifacts"
flags=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10
    -print_final_stats=1 -artifact_prefix="$campaign/artifacts/")
[ -f "tests/fuzz/dict/$target.dict" ] && flags+=(-dict="tests/fuzz/dict/$target.dict")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
echo "fuzz.sh: $target for ${seconds}s; log in $campaign/log.txt"
"$build/tests/fuzz/fuzz_$target" "${flags[@]}" "$@" "$campaign/corpus" "tests/fuzz/corpus/$target" \
    2>&1 | tee "$campaign/log.txt"
