#!/usr/bin/env bash
# Installs the Debian packages that install_packages.sh built with apt-get, as a user does, uses them,
# removes them and checks that dpkg keeps nothing of them:
#
#   apt_install.sh DEBS_DIR SCRATCH_DIR VERSION
#
# Needs root; exits 77 (skipped) without it. The packages are purged at the end whatever happens, so that
# headers in /usr/include never outlive the test on a machine where other trees are built.
set -euo pipefail
debs=$1
scratch=$2
version=$3
packages=(librangix0 librangix-dev rangix-tools python3-rangix)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "--- $*"; }

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: installing the packages with apt-get needs root; run this test as root to check them"
    exit 77
fi
for tool in apt-get dpkg-query man; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done
shopt -s nullglob
files=("$debs"/*.deb)
[[ ${#files[@]} -eq ${#packages[@]} ]] || fail "expected ${#packages[@]} packages in $debs, found ${#files[@]}"

status_of() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | xargs || true; }
# Packages installed before the test belong to someone: they are neither replaced nor removed.
for package in "${packages[@]}"; do
    status=$(status_of "$package")
    [[ -z $status || $status == un ]] || fail "$package is already on this machine ($status); not touching it"
done

purge() {
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >"$scratch/purge.log" 2>&1 || true
}
trap purge EXIT

rm -rf "$scratch"
mkdir -p "$scratch"
step "apt-get install"
# Every dependency is on the machine already (scripts/setup.sh installs them), so apt fetches nothing.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${files[@]}" \
    >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "apt-get install"; }

step "the installed tools"
cd "$scratch"
[[ $(/usr/bin/cloudconv --version) == "cloudconv $version" ]] || fail "cloudconv --version"
/usr/bin/velkasim record --out rec --frames 2 >/dev/null || fail "velkasim record"
(cd rec && /usr/bin/cloudconv -s Source000000.vk -f pcd -o frames >/dev/null) || fail "cloudconv -f pcd"
grep -aq '^FIELDS x y z intensity$' rec/frames/Source000000/0000.pcd || fail "the PCD frame has no intensity field"
for page in cloudconv velkasim; do
    man -w "$page" | grep -q "^/usr/share/man/man1/$page.1.gz$" || fail "man $page finds no installed page"
done
# From the scratch directory, so that Python imports the installed package, not one of a source tree.
installed=$(/usr/bin/python3 -c 'import rangix; print(rangix.__file__, rangix.__version__)') ||
    fail "import rangix"
[[ $installed == "/usr/lib/python3/dist-packages/rangix/__init__.py $version" ]] ||
    fail "python3 imports $installed"
/usr/bin/python3 -m rangix.render --help >/dev/null || fail "python3 -m rangix.render --help"

step "apt-get remove leaves nothing behind"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "${packages[@]}" >"$scratch/remove.log" 2>&1 ||
    { cat "$scratch/remove.log"; fail "apt-get remove"; }
for package in "${packages[@]}"; do
    status=$(status_of "$package")
    [[ -z $status || $status == un ]] || fail "$package is left in state '$status' after apt-get remove"
done
[[ ! -e /usr/include/rangix ]] || fail "/usr/include/rangix is left after apt-get remove"
echo "installed, used and removed: ${packages[*]}"
