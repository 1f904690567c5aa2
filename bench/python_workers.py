"""Scaling of quorvane.gdop_map(workers=N) on a 2000 x 2000 map.

    PYTHONPATH=python QUORVANE_LIBRARY=build/src/libquorvane.so \
        /usr/bin/python3 bench/python_workers.py [--size 2000] [--workers 1,2,4,8]

Prints, per configuration, the best of three wall times for the single
library call and for N threads computing blocks of rows, the speed-up over
one thread and its ratio to N; every threaded map is checked bit for bit
against the single call.
"""
import argparse
import os
import time

import numpy as np

import quorvane as qv


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=2000)
    ap.add_argument("--workers", default=",".join(str(w) for w in (1, 2, 4, 8, os.cpu_count())
                                                   if w and w <= (os.cpu_count() or 1)))
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    workers = sorted({int(w) for w in args.workers.split(",")})
    step = 90.0 / args.size
    region = (-45.0, -45.0 + (args.size - 0.5) * step, -45.0, -45.0 + (args.size - 0.5) * step)
    print(f"{args.size} x {args.size} map, best of {args.repeat}; {os.cpu_count()} cores")
    print(f"{'config':<6} {'single':>9} " + " ".join(f"{'w' + str(w):>16}" for w in workers))
    for name in qv.builtin_scenarios():
        scn = qv.load_scenario(name)
        kw = scn.map_kwargs(step=step, region=region)

        def best(**extra):
            t, m = float("inf"), None
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                m = qv.gdop_map(scn.configuration, **kw, **extra)
                t = min(t, time.perf_counter() - t0)
            return t, m

        t_single, ref = best()
        cells, t1 = [], None
        for w in workers:
            t, m = best(workers=w)
            assert np.array_equal(m.values.view(np.uint64), ref.values.view(np.uint64))
            t1 = t if w == workers[0] else t1
            speed = t1 / t
            cells.append(f"{t * 1e3:6.0f} ms x{speed:4.1f} ({speed / w * workers[0]:.2f})")
        print(f"{scn.configuration:<6} {t_single * 1e3:6.0f} ms " + " ".join(f"{c:>16}" for c in cells))


if __name__ == "__main__":
    main()
