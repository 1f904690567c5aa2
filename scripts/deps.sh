#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when any is missing.
# Usage: scripts/deps.sh GROUP...   (groups: build python orbits gis scale server browser package
#                                    windows fuzz bench memcheck octave dotnet)
# Quick when nothing is missing; uses sudo when not root.
set -euo pipefail

declare -A GROUP=(
  [build]="cmake make g++ gcc binutils googletest libgtest-dev"
  [python]="python3 python3-numpy python3-matplotlib python3-pytest python3-pytest-xdist python3-hypothesis python3-cartopy python-cartopy-data python3-pil python3-shapely python3-psutil"
  [orbits]="python3-skyfield python3-sgp4"
  [gis]="python3-rasterio gdal-bin python3-gdal python3-xarray python3-netcdf4 python3-h5netcdf python3-zarr"
  [scale]="python3-dask python3-distributed python3-xarray python3-zarr python3-netcdf4"
  [server]="python3-tomli-w python3-fastapi python3-uvicorn python3-pydantic python3-multipart python3-httpx libjs-leaflet"
  [browser]="chromium chromium-driver python3-selenium"
  [package]="python3-venv python3-pip python3-setuptools python3-wheel dpkg-dev pkg-config"
  [windows]="g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine googletest"
  [fuzz]="clang libclang-rt-14-dev valgrind"
  [bench]="libbenchmark-dev valgrind python3-numpy"
  [memcheck]="valgrind"
  [octave]="octave liboctave-dev gnuplot-nox fonts-freefont-otf"
  [dotnet]="mono-mcs mono-runtime"
)

missing=()
for g in "$@"; do
  [[ -n "${GROUP[$g]:-}" ]] || { echo "deps.sh: unknown group '$g'" >&2; exit 2; }
  for p in ${GROUP[$g]}; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "deps.sh: installing ${missing[*]}" >&2
if [[ $(id -u) -eq 0 ]]; then
  run=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  run=(sudo)
else
  echo "deps.sh: these Debian packages are missing and cannot be installed without root:" >&2
  echo "  ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -qq
"${run[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
