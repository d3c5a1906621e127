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
    hyperfine time jq   # jq: the documents' tested shell blocks read JSON with it
    libzstd-dev zlib1g-dev   # MCAP output: zstd chunks, CRC-32
    libpcap-dev tcpdump tshark   # capture files: the capture reader, the interoperability tests
    doxygen help2man lintian dpkg-dev man-db fakeroot   # Debian packages, API reference, manual pages
    nlohmann-json3-dev chromium   # live viewer: client messages; the page's browser test
    liblzf-dev   # PCD files written binary_compressed
    pcl-tools tcpreplay   # interoperability tests: PCL's own tools, replaying captures onto an interface
    cyclonedds-dev cyclonedds-tools   # ROS 2 topics over DDS
    libfastrtps-dev fastddsgen   # a second DDS implementation, for the cross-vendor ROS 2 tests
    libssl-dev   # SHA-256 of the ROS 2 type hash rangix-ros2 announces
    libproj-dev   # LAS output: a coordinate system given as an EPSG code, written as OGC WKT
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# node and npm run the third-party file readers of the interop tests and install the live viewer's
# three.js and browser-test packages (npm ci, into the build tree); a node from another source
# (with its own npm) is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages present"
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
