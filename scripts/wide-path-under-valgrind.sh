#!/usr/bin/env bash
# Says which wide path a valgrind run measured. Valgrind's CPU model has no
# AVX-512 (CPUID hides it), so where this machine runs the AVX-512 path the
# library under valgrind falls back to AVX2.
# Usage: scripts/wide-path-under-valgrind.sh PROBE TOOL   (PROBE: quorvane_wide_path)
set -euo pipefail
probe=$1
tool=$2
native=$("$probe")
grind=$(valgrind --quiet "$probe")
if [[ $native == "$grind" ]]; then
  echo "$tool: the wide path is $grind, natively and under valgrind"
else
  echo "$tool: under valgrind the library takes the $grind path, not $native as natively" \
    "(valgrind hides AVX-512 from CPUID): this run covers the $grind path"
fi
