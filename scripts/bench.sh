#!/usr/bin/env bash
# The guard against sliding back: builds the benchmarks of a Release build and runs the headline figures
# (live path at 1x and with four scanners against a bare receive, decoding, cloudconv against a copy, the
# Python and keep-every-frame readers against the streamed reader, MCAP, LAS and the recorder against
# plain writes, the live view's lag, rangix-ros2's frames lost and latency to a Fast DDS subscriber),
# each beside its target and the figure last published in docs/performance.md. Exits 1 when a figure is
# more than 15 % worse than the published one.
#
#   scripts/bench.sh [--runs N] [--publish]     (a few minutes a run; on a machine otherwise idle)
#
# Not part of the test command: timings do not belong in tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=$PWD
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j "$(nproc)" -t live_bench decode_bench cloudconv_bench read_bench make_recording \
    mcap_las_bench recorder_bench view_bench rangix_python rangix-ros2 ros2_latency_subscriber
exec /usr/bin/python3 bench/guard.py --build-dir "$build" "$@"
