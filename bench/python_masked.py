#!/usr/bin/python3
"""A Python map with its line-of-sight mask beside the bare C export.

    PYTHONPATH=python QUORVANE_LIBRARY=build/src/libquorvane.so \\
        /usr/bin/python3 bench/python_masked.py [--size 4000] [--repeat 5]

For each named configuration, on one thread, in one process and in turn:
the bare ctypes call of GDOP_Matrix_<CONFIG> over an N x N grid of the
benchmark region (bench/scenarios.h), its masked export
GDOP_Matrix_Masked_<CONFIG> with the visibility array, the package's
gdop_map(workers=1) under the default mask (0 degrees), and the mask as the
package formed it before: the plain map, then Visibility_Points at every
node. Best of --repeat runs each; the package's map is checked bit for bit
against the plain map masked node by node.
"""
import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from python_calls import BENCH  # noqa: E402

import quorvane as qv  # noqa: E402
from quorvane import _native as N  # noqa: E402
from quorvane import configurations, visibility  # noqa: E402


def _region(n: int):
    step = 90.0 / n
    span = (n - 0.5) * step
    return (-45.0, -45.0 + span, -45.0, -45.0 + span), step


def _records(tag: str):
    config = configurations.configuration(tag)
    types = {configurations.ECEF: N.EcefPoint, configurations.STATE: N.SatState,
             configurations.GEO: N.GeoPoint}
    kw = BENCH[tag]
    records = [types[a.kind](*(tuple(kw[a.keyword]) + (0.0,))[:len(types[a.kind]._fields_)])
               for a in config.records]
    return config, records, [float(kw[a.keyword]) for a in config.numbers]


def _best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=4000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    n = args.size
    region, step = _region(n)
    reg = N.GridRegion(*region)
    print(f"{n} x {n} map, one thread, best of {args.repeat} (s); ratios to the bare C export")
    print(f"{'':6} {'C export':>9} {'C masked':>9} {'gdop_map':>9} {'before':>9}"
          f" {'masked/C':>9} {'map/C':>7} {'before/C':>9}")
    for tag in ("2X1D", "DTFO", "2DFO"):
        config, records, numbers = _records(tag)
        plain_fn = N.export(config.gdop_export)
        masked_fn = N.export(config.masked_gdop_export)
        sats = [p for _, p in visibility.satellites(config, BENCH[tag])]

        def bare():
            dims = N.int32_array(2)
            N.library().freeBuff(plain_fn(*records, reg, step, *numbers, dims))

        vis = np.empty(n * n, dtype=np.uint8)

        def masked():
            dims = N.int32_array(2)
            N.library().freeBuff(masked_fn(*records, reg, step, *numbers, 0.0,
                                           N.uint8_ref(vis), vis.size, dims))

        def package():
            return qv.gdop_map(tag, region=region, step=step, workers=1, **BENCH[tag])

        def before():
            m = qv.gdop_map(tag, region=region, step=step, workers=1,
                            elevation_mask_deg=None, **BENCH[tag])
            values = m.values
            seen = visibility.mask_rows(values, m.lat, m.lon, sats, 0.0)
            return values, seen

        got = package()
        values, seen = before()
        same = (np.array_equal(got.values.view(np.uint64), values.view(np.uint64))
                and np.array_equal(got.visible, seen))
        if not same:
            raise SystemExit(f"{tag}: the package's masked map differs from the plain map "
                             f"masked node by node")
        t = [_best(f, args.repeat) for f in (bare, masked, package, before)]
        print(f"{tag:6} {t[0]:9.3f} {t[1]:9.3f} {t[2]:9.3f} {t[3]:9.3f}"
              f" {t[1] / t[0]:9.2f} {t[2] / t[0]:7.2f} {t[3] / t[0]:9.2f}"
              f"   ({100 * (~seen).mean():.1f} % hidden)")


if __name__ == "__main__":
    main()
