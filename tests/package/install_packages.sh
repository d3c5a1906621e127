#!/usr/bin/env bash
# Builds the Debian packages and installs them the way a user would, into a throwaway root instead of the
# machine's /usr:
#
#   install_packages.sh SOURCE_DIR PACKAGE_BUILD_DIR SCRATCH_DIR VERSION
#
# Checks: lintian finds no errors; every Depends is met (ours by exactly the version built, the rest by
# what this machine has installed); no two packages ship the same file; nothing carries an RPATH; the
# examples build against the installed development package with find_package(Rangix) and read a
# recording made by the installed velkasim; the installed cloudconv converts it and has its manual page;
# the installed Python package imports and reports the version.
set -euo pipefail
source_dir=$1
package_build=$2
scratch=$3
version=$4
debian_version=$version-1

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "--- $*"; }

for tool in dpkg-deb dpkg-query lintian man readelf; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

rm -rf "$scratch"
mkdir -p "$scratch"
debs=$scratch/debs
root=$scratch/root

step "building the packages"
bash "$source_dir/scripts/package.sh" "$package_build" "$debs" >"$scratch/package.log" 2>&1 ||
    { cat "$scratch/package.log"; fail "scripts/package.sh"; }

declare -A built
for deb in "$debs"/*.deb; do
    built[$(dpkg-deb -f "$deb" Package)]=$(dpkg-deb -f "$deb" Version)
done
for package in librangix0 librangix-dev rangix-tools python3-rangix; do
    [[ ${built[$package]:-} == "$debian_version" ]] ||
        fail "package $package: version '${built[$package]:-missing}', expected $debian_version"
done

step "lintian"
lintian --fail-on error "$debs"/*.deb || fail "lintian reports errors"

step "dependencies"
# One "name (op version)" or "name": met by a package built here or installed on this machine (apt would
# install a missing one; it is here already because the packages were built on this machine).
satisfied() {
    local name version_op version have
    name=$(sed -E 's/^([^ (]+).*/\1/' <<<"$1")
    local constraint='\(([<>=]+) ([^)]+)\)'
    if [[ $1 =~ $constraint ]]; then
        version_op=${BASH_REMATCH[1]}
        version=${BASH_REMATCH[2]}
    fi
    if [[ -n ${built[$name]:-} ]]; then
        have=${built[$name]}
    else
        have=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null | sed -n 's/^install ok installed //p')
    fi
    if [[ -z $have ]]; then
        # A virtual package (libspdlog1.10-fmt9, say) is met by an installed package that provides it.
        [[ -z ${version_op:-} ]] || return 1
        provided "$name"
        return
    fi
    [[ -z ${version_op:-} ]] || dpkg --compare-versions "$have" "$version_op" "$version"
}
provided() {
    local provides
    provides=$(dpkg-query -W -f='${Status}|${Provides}\n' 2>/dev/null | sed -n 's/^install ok installed|//p' |
        tr ',' '\n' | sed -E 's/^ *([^ ]+).*/\1/')
    grep -qxF "$1" <<<"$provides"
}
for deb in "$debs"/*.deb; do
    package=$(dpkg-deb -f "$deb" Package)
    IFS=',' read -ra depends <<<"$(dpkg-deb -f "$deb" Depends)"
    for dependency in "${depends[@]}"; do
        dependency=$(xargs <<<"$dependency")
        met=false
        IFS='|' read -ra alternatives <<<"$dependency"
        for alternative in "${alternatives[@]}"; do
            satisfied "$(xargs <<<"$alternative")" && met=true && break
        done
        $met || fail "$package: Depends '$dependency' is not met"
    done
done
[[ $(dpkg-deb -f "$debs"/rangix-tools_*.deb Depends) == *"librangix0 (= $debian_version)"* ]] ||
    fail "rangix-tools does not depend on exactly librangix0 $debian_version"

[[ $(dpkg-deb -f "$debs"/python3-rangix_*.deb Recommends) == *python3-matplotlib* ]] ||
    fail "python3-rangix does not recommend python3-matplotlib (rangix.render draws with it)"

step "the headers' includes are in the development package's Depends"
# The Debian package of each outside header an installed header includes must be a Depends of
# librangix-dev or one of theirs; the C library's own headers come with every compiler.
dev_deb=$(ls "$debs"/librangix-dev_*.deb)
dev_depends=$(dpkg-deb -f "$dev_deb" Depends | tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/')
reachable=$dev_depends
for dependency in $dev_depends; do
    # Our own library is not installed here; its Depends are not what a header would need.
    reachable+=$'\n'$({ dpkg-query -W -f='${Depends}' "$dependency" 2>/dev/null || true; } |
        tr ',|' '\n\n' | sed -E 's/^ *([^ (:]+).*/\1/')
done
headers=$scratch/headers
dpkg-deb -x "$dev_deb" "$headers"
while read -r include; do
    owner=
    for candidate in /usr/include/$include /usr/include/eigen3/$include; do
        [[ -e $candidate ]] && owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && break
    done
    [[ -z $owner || $owner == libc6-dev ]] && continue
    grep -qxF "$owner" <<<"$reachable" || fail "an installed header includes <$include> of $owner, which librangix-dev does not depend on"
done < <(find "$headers/usr/include" -name '*.h' -exec sed -nE 's/^#include <([^>]+)>.*/\1/p' {} + |
    grep -vE '^(rangix|quarn)/' | sort -u)

step "no maintainer scripts that keep a removed package"
for deb in "$debs"/*.deb; do
    scripts=$(dpkg-deb -I "$deb" | grep -oE '\b(postrm|conffiles)\b' || true)
    [[ -z $scripts ]] || fail "$(basename "$deb") has $scripts: dpkg would keep it as 'rc' after remove"
done

step "installing into $root"
for deb in "$debs"/*.deb; do
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}'
done | sort | uniq -d >"$scratch/shared-files"
[[ ! -s $scratch/shared-files ]] || fail "files in more than one package: $(cat "$scratch/shared-files")"
for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$root"
done
libdir=$(dirname "$(find "$root/usr/lib" -name 'libRangix.so.0' | head -n1)")
[[ -n $libdir && -e $libdir/libRangix.so ]] || fail "libRangix.so.0 and its development link are not installed"
for elf in "$root"/usr/bin/* "$libdir"/libRangix.so.0 "$root"/usr/lib/python3/dist-packages/rangix/*.so; do
    dynamic=$(readelf -d "$elf") || fail "readelf $elf"
    ! grep -qE 'RPATH|RUNPATH' <<<"$dynamic" || fail "$elf carries a library search path"
done
# The system's loader would find the library in its own directory; here it is told where the root is.
export LD_LIBRARY_PATH=$libdir

step "the installed programs"
"$root/usr/bin/cloudconv" --help >"$scratch/cloudconv-help" || fail "cloudconv --help"
grep -q -- "--source" "$scratch/cloudconv-help" || fail "cloudconv --help shows no --source"
[[ $("$root/usr/bin/cloudconv" --version) == "cloudconv $version" ]] || fail "cloudconv --version"
for page in cloudconv velkasim; do
    man -l "$root/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -q "$page" || fail "man page of $page"
done
work=$scratch/work
"$root/usr/bin/velkasim" record --out "$work" --frames 2 || fail "velkasim record"
(cd "$work" && "$root/usr/bin/cloudconv" -s Source000000.vk -f bin -o frames >/dev/null) || fail "cloudconv"
[[ -s $work/frames/Source000000/0000.bin ]] || fail "cloudconv wrote no frame"

step "the examples against the development package"
examples=$root/usr/share/doc/librangix-dev/examples
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$examples" -B "$scratch/examples" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$scratch/examples.log" 2>&1 ||
    { cat "$scratch/examples.log"; fail "configuring the examples"; }
grep -q "$root" "$scratch/examples/CMakeCache.txt" || fail "the examples did not find the installed package"
cmake --build "$scratch/examples" >>"$scratch/examples.log" 2>&1 ||
    { cat "$scratch/examples.log"; fail "building the examples"; }
"$scratch/examples/01_read_recording" "$work/Source000000.vk" "$work/config" >"$scratch/frames" ||
    fail "01_read_recording"
[[ $(wc -l <"$scratch/frames") -ge 2 ]] || fail "01_read_recording read fewer than 2 frames: $(cat "$scratch/frames")"

step "the Python package"
python_version=$(PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c \
    'import rangix, sys; assert rangix.__file__.startswith(sys.argv[1]), rangix.__file__; print(rangix.__version__)' \
    "$root") || fail "import rangix"
[[ $python_version == "$version" ]] || fail "rangix.__version__ is $python_version, expected $version"

echo "packages installed and used: ${!built[*]}"
