#!/usr/bin/env bash
# The main job: builds the SDK, starts the scanner simulator, captures frames from it live with the SDK
# while recording the raw stream, converts the recording into one PCD file per frame with cloudconv, and
# stops the simulator. Every process this script starts is ended on every path (success, failure, Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
frames=${FRAMES:-10}

bash scripts/setup.sh

build=build/demo
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DRANGIX_BUILD_TESTS=OFF -DRANGIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velkasim cloudconv 02_live_capture rangix-view

velkasim=$root/$build/tools/velkasim/velkasim
out=$root/out/demo
rm -rf "$out"
mkdir -p "$out"

sim_pid=""
view_pid=""
stop_simulator() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=""
    fi
}
stop_viewer() {
    if [ -n "$view_pid" ]; then
        kill "$view_pid" 2>/dev/null || true
        wait "$view_pid" 2>/dev/null || true
        view_pid=""
    fi
}
trap 'stop_viewer; stop_simulator' EXIT
trap 'exit 130' INT TERM

echo "=== the simulated scanner's parameter files, in $out/config"
"$velkasim" config --out "$out/config"

start_simulator() {
    "$velkasim" serve --config "$out/config" 2>"$out/velkasim.log" &
    sim_pid=$!
    for _ in $(seq 100); do
        grep -q "serving on" "$out/velkasim.log" 2>/dev/null && break
        kill -0 "$sim_pid" 2>/dev/null || { cat "$out/velkasim.log"; exit 1; }
        sleep 0.1
    done
    grep -q "serving on" "$out/velkasim.log" || { echo "the simulator did not start"; exit 1; }
}

echo "=== starting the scanner simulator (velkasim serve on 127.0.0.1:2369)"
start_simulator

echo "=== capturing $frames frames live, recording the raw stream into $out/recording"
# The device reads the scanner's parameter files from ./config. The example ends with the recording's
# health (records written, lost, and why); a recording that lost records stops the demo here (exit 3).
(cd "$out" && "$root/$build/examples/02_live_capture" --frames "$frames" --record "$out/recording")

stop_simulator

echo "=== converting the recording into one PCD file per frame with cloudconv"
(cd "$out" && "$root/$build/apps/cloudconv/cloudconv" -s recording -f pcd -o frames)

echo
echo "The frames are in $out/frames/:"
ls -R "$out/frames" | head -n 20

view_seconds=${VIEW_SECONDS:-5}
echo
echo "=== the live view: rangix-view on the simulator for $view_seconds s"
start_simulator
(cd "$out" && exec "$root/$build/apps/rangix-view/rangix-view" --scanner 127.0.0.1:2369) >"$out/view.log" 2>&1 &
view_pid=$!
for _ in $(seq 100); do
    grep -q "serving http" "$out/view.log" 2>/dev/null && break
    kill -0 "$view_pid" 2>/dev/null || { cat "$out/view.log"; exit 1; }
    sleep 0.1
done
cat "$out/view.log"
echo "Open http://localhost:8765/ in a browser, or in Foxglove: Open connection -> Foxglove WebSocket ->"
echo "ws://localhost:8765. (VIEW_SECONDS=600 bash scripts/demo.sh keeps it open for ten minutes.)"
sleep "$view_seconds"
stop_viewer
stop_simulator
