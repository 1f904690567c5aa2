#!/usr/bin/env bash
# Instructions per grid point of each GDOP map, counted by callgrind inside
# the export only (process start-up and the driver excluded): stable across
# noisy machines, unlike wall-clock time. Valgrind hides AVX-512, so on an
# AVX-512 machine these are the AVX2 path's counts (the script says so).
# Usage: bench/callgrind.sh [BUILD_DIR] [N]   (an N x N map; default 200)
set -euo pipefail
build=${1:-build-bench}
n=${2:-200}
driver=$build/bench/quorvane_callgrind_driver
[[ -x $driver ]] || { echo "callgrind.sh: $driver not built (make bench-callgrind builds it)" >&2; exit 1; }
probe=$build/tests/quorvane_wide_path
[[ -x $probe ]] || { echo "callgrind.sh: $probe not built (make bench-callgrind builds it)" >&2; exit 1; }
"$(dirname "$0")/../scripts/wide-path-under-valgrind.sh" "$probe" callgrind
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-18s %16s %18s\n' "map ${n}x${n}" "instructions" "instructions/point"
for config in 2X1D DTFO 2DFO Masked_2X1D Masked_DTFO Masked_2DFO; do
  valgrind --tool=callgrind --callgrind-out-file="$work/out.$config" \
    --toggle-collect="GDOP_Matrix_$config" "$driver" "$config" "$n" >/dev/null 2>"$work/log.$config" ||
    { cat "$work/log.$config" >&2; exit 1; }
  total=$(awk '$1 == "totals:" { print $2 }' "$work/out.$config")
  awk -v c="GDOP_Matrix_$config" -v t="$total" -v n="$n" 'BEGIN { printf "%-18s %16d %18.1f\n", c, t, t / (n * n) }'
done
# The plain maps of bench/literal_port.h, the baseline.
for config in 2X1D DTFO 2DFO; do
  valgrind --tool=callgrind --callgrind-out-file="$work/out.literal.$config" \
    --toggle-collect="quorvane_bench::literal::gdopMatrix$config*" "$driver" "Literal_$config" "$n" \
    >/dev/null 2>"$work/log.literal.$config" || { cat "$work/log.literal.$config" >&2; exit 1; }
  total=$(awk '$1 == "totals:" { print $2 }' "$work/out.literal.$config")
  awk -v c="literal $config" -v t="$total" -v n="$n" 'BEGIN { printf "%-18s %16d %18.1f\n", c, t, t / (n * n) }'
done
