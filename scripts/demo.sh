#!/usr/bin/env bash
# The main job: builds the SDK, records a scene with the scanner simulator, decodes the recording frame by
# frame with the library, and converts it into one PCD file per frame with cloudconv.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

build=build/demo
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DRANGIX_BUILD_TESTS=OFF -DRANGIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velkasim cloudconv 01_read_recording

out=$root/out/demo
rm -rf "$out"
echo "=== recording 10 frames of the simulated scene into $out"
"$build/tools/velkasim/velkasim" record --out "$out" --frames 10

echo "=== frames decoded by the library"
"$build/examples/01_read_recording" "$out/Source000000.vk" "$out/config"

echo "=== converting the recording into one PCD file per frame with cloudconv"
# cloudconv reads the calibration from the working directory's config/ folder.
(cd "$out" && "$root/$build/apps/cloudconv/cloudconv" -s Source000000.vk -f pcd -o frames)

echo
echo "The frames are in $out/frames/Source000000/:"
ls "$out/frames/Source000000"
