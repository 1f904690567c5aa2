#!/usr/bin/env bash
# The packages as a user meets them, used from a folder outside the checkout
# with no QUORVANE_LIBRARY, PYTHONPATH or LD_LIBRARY_PATH:
#   1. the wheel in a fresh virtual environment;
#   2. `pip install ./python` from the checkout, which must leave it as it was;
#   3. the .debs: their files, relations and soname, installed with dpkg on
#      this machine, a C program built against them with pkg-config and with
#      find_package, the installed command; then purged, and nothing of
#      theirs may be left.
# Every version (header, wheel, .debs, pkg-config, CMake package, command)
# must be the header's. Cleans up on every exit, failures included.
# Usage: tests/package/run.sh DIST   (make test-package builds DIST first)
set -euo pipefail
# As on a user's machine: byte-code is written (the purge must remove it).
unset QUORVANE_LIBRARY PYTHONPATH LD_LIBRARY_PATH QUORVANE_CMAKE_BUILD PYTHONDONTWRITEBYTECODE

root=$(cd "$(dirname "$0")/../.." && pwd)
dist=$(cd "${1:?usage: run.sh DIST}" && pwd)
python=/usr/bin/python3
debs=(python3-quorvane libquorvane-dev libquorvane1)   # purge order
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
t0=$SECONDS

fail() { echo "test-package: FAIL: $*" >&2; exit 1; }
step() { echo "test-package: $*"; }
has() { grep -qF -- "$2" <<<"$1" || fail "$3: expected '$2' in: $1"; }

version=$(sed -n 's/^#define QUORVANE_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' \
          "$root/include/quorvane.h" | paste -sd.)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version in include/quorvane.h"
major=${version%%.*}
soname=libquorvane.so.$major

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  sudo=(sudo -n)
else
  fail "installing the .debs needs root (or sudo without a password)"
fi
for p in "${debs[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    fail "$p is installed already; this test installs and purges it: dpkg --purge ${debs[*]}"
  fi
done

work=$(mktemp -d /tmp/quorvane-package-test.XXXXXX)
installed=0
cleanup() {
  local rc=$?
  if ((installed)); then
    "${sudo[@]}" dpkg --purge "${debs[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
outside=$work/outside
mkdir -p "$outside"

# Nothing of a build may stay in the checkout.
checkout_state() { git -C "$root" status --porcelain --ignored; }
for p in "$root"/python/build "$root"/python/*.egg-info "$root"/python/quorvane/libquorvane*; do
  [[ ! -e $p ]] || fail "a build left $p in the checkout"
done

# The quorvane command of an installation: its version, a map and an ellipse
# from the outside folder, and the library it loads.
use_command() {  # COMMAND PYTHON EXPECTED_LIBRARY_PREFIX LABEL
  local cmd=$1 py=$2 want_lib=$3 label=$4 out
  out=$(cd "$outside" && "$cmd" --version) || fail "$label: quorvane --version failed"
  [[ $out == "quorvane $version"* ]] || fail "$label: --version printed '$out'"
  (cd "$outside" && "$cmd" map geo-2x1d-europe --formats png,tif,csv,asc -o "out-$label" \
     >/dev/null) || fail "$label: quorvane map failed"
  for f in png tif csv asc prj; do
    [[ -s $outside/out-$label/geo-2x1d-europe.$f ]] || fail "$label: map wrote no .$f"
  done
  (cd "$outside" && "$cmd" ellipse geo-2x1d-europe --at 2.0 45.0 -o "out-$label" >/dev/null) \
    || fail "$label: quorvane ellipse failed"
  [[ -s $outside/out-$label/geo-2x1d-europe-ellipses.geojson ]] || fail "$label: no GeoJSON"
  out=$(cd "$outside" && "$py" -c 'from quorvane import _native; print(_native.library()._quorvane_path)')
  [[ $out == "$want_lib"* ]] || fail "$label: loaded the library $out, not $want_lib..."
  step "$label: quorvane --version, map and ellipse from $outside (library $out)"
}

# --- 1. the wheel ------------------------------------------------------------
wheel=$dist/quorvane-$version-py3-none-linux_$(uname -m).whl
[[ -f $wheel ]] || fail "no wheel $wheel (platform-tagged, version $version)"
"$python" - "$wheel" "$soname" "$version" "$work/wheel-lib" <<'EOF' || fail "wheel contents"
import sys, zipfile
wheel, soname, version, lib_out = sys.argv[1:]
z = zipfile.ZipFile(wheel)
names = set(z.namelist())
need = {f"quorvane/{soname}", "quorvane/__init__.py", "quorvane/_version.py",
        "quorvane/scenarios/geo-2x1d-europe.toml", "quorvane/scenarios/elements/geo-dtfo-pair.tle",
        f"quorvane-{version}.dist-info/entry_points.txt"}
missing = need - names
assert not missing, f"missing in the wheel: {sorted(missing)}"
stray = [n for n in names if n.endswith(".pyc") or ".data/" in n]
assert not stray, f"in the wheel but should not be: {stray}"
meta = z.read(f"quorvane-{version}.dist-info/WHEEL").decode()
assert "Root-Is-Purelib: false" in meta, meta
open(lib_out, "wb").write(z.read(f"quorvane/{soname}"))
EOF
objdump -p "$work/wheel-lib" | grep -qE "SONAME +$soname\$" || fail "the wheel's library has no soname $soname"

"$python" -m venv --system-site-packages "$work/venv-wheel"
"$work/venv-wheel/bin/pip" install -q --no-index --no-deps --no-cache-dir "$wheel"
use_command "$work/venv-wheel/bin/quorvane" "$work/venv-wheel/bin/python" "$work/venv-wheel/" wheel

# --- 2. pip install ./python (CMake builds the library in a scratch folder) --
before=$(checkout_state)
"$python" -m venv --system-site-packages "$work/venv-source"
(cd "$outside" && "$work/venv-source/bin/pip" install -q --no-build-isolation --no-deps \
   --no-cache-dir "$root/python") || fail "pip install ./python"
[[ $(checkout_state) == "$before" ]] || fail "pip install ./python changed the checkout: $(checkout_state)"
use_command "$work/venv-source/bin/quorvane" "$work/venv-source/bin/python" "$work/venv-source/" source

# --- 3. the .debs ------------------------------------------------------------
runtime=$dist/libquorvane${major}_${version}_$arch.deb
dev=$dist/libquorvane-dev_${version}_$arch.deb
pydeb=$dist/python3-quorvane_${version}_all.deb
for d in "$runtime" "$dev" "$pydeb"; do
  [[ -f $d ]] || fail "no package $d"
  [[ $(dpkg-deb -f "$d" Version) == "$version" ]] || fail "$d: Version is not $version"
done

# Files: the library under its soname only in the runtime package, the link
# and everything for building in -dev, no static library anywhere.
files() { dpkg-deb -c "$1" | awk '{print $6 ($7 == "->" ? " -> " $8 : "")}'; }
listing=$(files "$runtime")
has "$listing" "./usr/lib/$multiarch/libquorvane.so.$version" libquorvane1
has "$listing" "./usr/lib/$multiarch/$soname -> libquorvane.so.$version" libquorvane1
[[ $(grep -c '^\./usr/lib/.*libquorvane' <<<"$listing") -eq 2 ]] || fail "libquorvane1 holds more: $listing"
listing=$(files "$dev")
for f in ./usr/include/quorvane.h "./usr/lib/$multiarch/libquorvane.so -> $soname" \
         "./usr/lib/$multiarch/pkgconfig/quorvane.pc" \
         "./usr/lib/$multiarch/cmake/quorvane/quorvaneConfig.cmake" \
         "./usr/lib/$multiarch/cmake/quorvane/quorvaneConfigVersion.cmake" \
         "./usr/lib/$multiarch/cmake/quorvane/quorvaneTargets.cmake"; do
  has "$listing" "$f" libquorvane-dev
done
listing=$(files "$pydeb")
for f in ./usr/bin/quorvane ./usr/lib/python3/dist-packages/quorvane/__init__.py \
         ./usr/lib/python3/dist-packages/quorvane/_version.py \
         ./usr/lib/python3/dist-packages/quorvane/scenarios/geo-2x1d-europe.toml \
         ./usr/lib/python3/dist-packages/quorvane/scenarios/elements/geo-dtfo-pair.tle; do
  has "$listing" "$f" python3-quorvane
done
all=$(for d in "$runtime" "$dev" "$pydeb"; do files "$d"; done)
if grep -E '\.a$|\.pyc$|__pycache__|dist-packages/.*\.so' <<<"$all"; then
  fail "a static library, byte-code or a library copy in the .debs (above)"
fi

# Relations.
fields() { dpkg-deb -f "$1" "$2"; }
has "$(fields "$runtime" Depends)" "libc6" libquorvane1.Depends
has "$(fields "$dev" Depends)" "libquorvane$major (= $version)" libquorvane-dev.Depends
deps=$(fields "$pydeb" Depends)
for p in "libquorvane$major (= $version)" python3-numpy python3-matplotlib; do
  has "$deps" "$p" python3-quorvane.Depends
done
[[ $(fields "$pydeb" Architecture) == all ]] || fail "python3-quorvane is not Architecture: all"
has "$(fields "$pydeb" Recommends)" "python3-cartopy, python-cartopy-data" python3-quorvane.Recommends
for p in python3-skyfield python3-sgp4 python3-rasterio python3-xarray python3-netcdf4 \
         python3-zarr python3-dask python3-distributed python3-fastapi python3-uvicorn \
         python3-shapely python3-pil; do
  has "$(fields "$pydeb" Suggests)" "$p" python3-quorvane.Suggests
done

# The soname, and the shlibs entry that packages built against it depend on.
dpkg-deb -x "$runtime" "$work/runtime"
objdump -p "$work/runtime/usr/lib/$multiarch/libquorvane.so.$version" \
  | grep -qE "SONAME +$soname\$" || fail "libquorvane1: the library's soname is not $soname"
has "$(dpkg-deb -I "$runtime" shlibs)" "libquorvane $major libquorvane$major (= $version)" shlibs

# Installed on this machine.
installed=1
"${sudo[@]}" dpkg -i "$runtime" "$dev" "$pydeb" >/dev/null
owned=$(for p in "${debs[@]}"; do dpkg -L "$p"; done | sort -u)
step "installed ${debs[*]} ($(wc -l <<<"$owned") paths)"

# A C program outside the checkout, with pkg-config and with find_package.
[[ $(pkg-config --modversion quorvane) == "$version" ]] || fail "pkg-config version"
[[ $(pkg-config --variable=pcfiledir quorvane) == "$libdir/pkgconfig" ]] \
  || fail "pkg-config found $(pkg-config --path quorvane), not the package's"
cp "$root/tests/install/consumer/main.c" "$work/main.c"
# shellcheck disable=SC2046  # the flags are words
cc -std=c99 -Wall -Werror "$work/main.c" $(pkg-config --cflags --libs quorvane) -o "$work/with-pkg-config"
cat >"$work/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(deb_consumer C)
find_package(quorvane $version EXACT REQUIRED)
add_executable(with-find-package main.c)
target_link_libraries(with-find-package PRIVATE quorvane::quorvane)
EOF
cmake -S "$work" -B "$work/cmake-build" >/dev/null
grep -qx "quorvane_DIR:PATH=$libdir/cmake/quorvane" "$work/cmake-build/CMakeCache.txt" \
  || fail "find_package did not take $libdir/cmake/quorvane"
cmake --build "$work/cmake-build" >/dev/null
for exe in "$work/with-pkg-config" "$work/cmake-build/with-find-package"; do
  # /lib is /usr/lib on merged-/usr systems: compare the files.
  got=$(ldd "$exe" | awk -v so="$soname" '$1 == so {print $3}')
  [[ -n $got && $(readlink -f "$got") == $(readlink -f "$libdir/$soname") ]] \
    || fail "$exe loads '$got', not $libdir/$soname"
  out=$(cd "$outside" && "$exe") || fail "$exe failed"
  has "$out" "installed quorvane $version" "$(basename "$exe")"
done
step "C programs built with pkg-config and find_package($version EXACT) run against $libdir/$soname"

use_command /usr/bin/quorvane "$python" "$soname" deb
[[ $(cd "$outside" && "$python" -c 'import quorvane._native as n; print(n.__file__)') == \
   /usr/lib/python3/dist-packages/quorvane/_native.py ]] || fail "python3 does not import the .deb's modules"

# Purged: nothing of theirs stays, except folders other packages own.
"${sudo[@]}" dpkg --purge "${debs[@]}" >/dev/null
installed=0
left=()
while IFS= read -r p; do
  [[ -e $p || -L $p ]] || continue
  [[ -d $p ]] && dpkg-query -S "$p" >/dev/null 2>&1 && continue
  left+=("$p")
done <<<"$owned"
((${#left[@]} == 0)) || fail "left after dpkg --purge: ${left[*]}"
! pkg-config --exists quorvane || fail "pkg-config still finds quorvane after the purge"
step "purged; none of their files is left"

[[ $(checkout_state) == "$before" ]] || fail "the test changed the checkout: $(checkout_state)"
step "passed in $((SECONDS - t0)) s (version $version everywhere)"
