#!/usr/bin/env bash
# Draws the simulator's scene into docs/scene.png, the picture of docs/architecture.md: velkasim records a
# few frames of its room, and `python3 -m rangix.render` draws one of them. Run from anywhere; BUILD_DIR
# (default build/release) is a configured build tree of this repository.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath "${BUILD_DIR:-build/release}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" -j2 -t velkasim rangix_python
"$build/tools/velkasim/velkasim" record --out "$work" --frames 3 --seed 1
# Relative names, so that the picture's title does not carry the temporary folder.
cd "$work"
PYTHONPATH="$build/python" /usr/bin/python3 -m rangix.render Source000000.vk --config config --frame 1 \
    --dpi 60 -o "$root/docs/scene.png"
