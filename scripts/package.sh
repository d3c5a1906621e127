#!/usr/bin/env bash
# Builds the Debian packages (library, -dev, tools, python3) with CPack:
#
#   bash scripts/package.sh [BUILD_DIR [OUT_DIR]]
#
# BUILD_DIR (default build/package) is a Release build configured for /usr; the .deb files land in
# OUT_DIR (default out/packages). The tests are not built: the packages hold none of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/package}")
out=$(realpath -m "${2:-$root/out/packages}")

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# The compile options are those of the Release test build, so that a shared compiler cache serves both.
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DRANGIX_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DRANGIX_DEBIAN_PACKAGES=ON \
    -DRANGIX_BUILD_TESTS=OFF -DRANGIX_BUILD_BENCH=OFF -DRANGIX_BUILD_EXAMPLES=OFF -DRANGIX_BUILD_TOOLS=ON \
    >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB)
mkdir -p "$out"
rm -f "$out"/*.deb
cp "$build"/packages/*.deb "$out"/
ls -1 "$out"/*.deb
