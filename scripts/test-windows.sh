#!/usr/bin/env bash
# Runs the cross-built Windows tests (ctest through Wine) in a throwaway Wine
# prefix that is removed afterwards, whatever the outcome.
# Usage: scripts/test-windows.sh BUILD_DIR [JOBS]
set -euo pipefail
build=${1:?usage: scripts/test-windows.sh BUILD_DIR [JOBS]}
jobs=${2:-4}

wine=$(sed -n 's/^QUORVANE_WINE:FILEPATH=//p' "$build/CMakeCache.txt")
[[ -x "$wine" ]] || { echo "test-windows: no Wine found by the configure step of $build" >&2; exit 1; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-wine.XXXXXX")
cleanup() {
  # Stop this prefix's wineserver before its folder goes.
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all

# Set the prefix up once, so that tests started in parallel do not race to do it.
"$wine" wineboot --init >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure -j "$jobs"
