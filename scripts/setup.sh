#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent: packages already present are left alone. Needs root (or sudo).
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config clang-format
    libfmt-dev libspdlog-dev libeigen3-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libasio-dev librapidxml-dev libcxxopts-dev libtomlplusplus-dev
    libboost-dev
    clang libclang-rt-14-dev
    python3 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest
    python3-matplotlib python3-dask python3-distributed python3-open3d mypy
    hyperfine time
    nlohmann-json3-dev chromium   # live viewer: client messages; the page's browser test
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -gt 0 ]; then
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# node and npm install the viewer page's three.js and its browser tests (npm ci, into the build tree).
# A machine may already have them from another source; Debian's are installed only when they are missing.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends nodejs npm
fi
echo "setup: all packages present"

