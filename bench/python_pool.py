#!/usr/bin/python3
"""Maps on the block pool: the default workers against each worker count.

    PYTHONPATH=python QUORVANE_LIBRARY=build/src/libquorvane.so \\
        /usr/bin/python3 bench/python_pool.py [--before REV] [--sizes 100,316,1000,3162,10000]
        [--rounds 3]

For N x N maps of the benchmark region (2X1D, bench/scenarios.h, default
mask), the best time (ms) of gdop_map (5 to 200 times, about 10^7 points in
all) with the default workers and with 1, 2, 4, 8 and all the cores, the
counts in turn, for the package on PYTHONPATH and for the package
at git revision REV (its python/quorvane extracted into a temporary folder,
run in its own process against the same library). Size by size, the two
packages run in turn, ``--rounds`` times over, each cell the best of all its
rounds, so a burst of load from elsewhere falls on both. The ratios: default
against one worker and against the best count; "threads" is the count the
default chose (where the package says). The load average is printed before
and after: on a shared machine it says how far to trust the figures.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(__file__).resolve().parent))


def _measure(sizes, counts, repeat_points):
    import quorvane as qv
    from python_calls import BENCH
    out = {}
    for n in sizes:
        step = 90.0 / n
        region = (-45.0, -45.0 + (n - 0.5) * step, -45.0, -45.0 + (n - 0.5) * step)
        repeat = max(5, min(200, repeat_points // (n * n)))
        calls = {w: (lambda kw={} if w == "default" else {"workers": int(w)}:
                     qv.gdop_map("2X1D", region=region, step=step, **kw, **BENCH["2X1D"]))
                 for w in counts}
        for call in calls.values():
            call()
        # The counts in turn, each pass in a rotated order, so that a burst of
        # load from elsewhere falls on all of them alike.
        row = dict.fromkeys(counts, float("inf"))
        for r in range(repeat):
            for w in counts[r % len(counts):] + counts[:r % len(counts)]:
                t0 = time.perf_counter()
                calls[w]()
                row[w] = min(row[w], (time.perf_counter() - t0) * 1e3)
        try:
            row["threads"] = qv.blocks.default_workers(n, n)
        except AttributeError:  # a package that does not say
            pass
        out[n] = row
    return out


def _before_package(rev: str, into: str):
    import io
    import tarfile
    try:
        data = subprocess.run(["git", "-C", str(ROOT), "archive", "--format=tar", rev,
                               "python/quorvane"], check=True, capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        t.extractall(into)
    return os.path.join(into, "python")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", default=None, help="git revision of the 'before' package")
    ap.add_argument("--sizes", default="100,316,1000,3162,10000")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--repeat-points", type=int, default=10_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    cores = os.cpu_count() or 1
    counts = ["default"] + [str(c) for c in sorted({1, 2, 4, 8, cores}) if c <= cores]
    if args.worker:
        print(json.dumps(_measure(sizes, counts, args.repeat_points)))
        return
    runs = {}
    load = os.getloadavg()
    with tempfile.TemporaryDirectory() as tmp:
        paths = {"after": os.environ.get("PYTHONPATH", str(ROOT / "python"))}
        if args.before:
            p = _before_package(args.before, tmp)
            if p:
                paths["before"] = p
        for n in sizes:
            for _ in range(max(1, args.rounds)):
                for label, path in paths.items():
                    env = dict(os.environ,
                               PYTHONPATH=os.pathsep.join([path, str(ROOT / "bench")]))
                    r = subprocess.run([sys.executable, __file__, "--worker", "--sizes", str(n),
                                        "--repeat-points", str(args.repeat_points)],
                                       env=env, check=True, capture_output=True, text=True)
                    for size, row in json.loads(r.stdout.splitlines()[-1]).items():
                        best = runs.setdefault(label, {}).setdefault(size, row)
                        for c, v in row.items():
                            best[c] = v if c == "threads" else min(best[c], v)
    print(f"2X1D maps, ms (best of {args.rounds} rounds); workers: {', '.join(counts)}; "
          f"{cores} cores; load average {load[0]:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after")
    for label, table in runs.items():
        print(f"\n{label}:")
        print(f"{'points':>12} " + " ".join(f"{c:>8}" for c in counts) +
              f" {'def/1':>6} {'def/best':>8} {'threads':>7}")
        for n, row in table.items():
            best = min(v for k, v in row.items() if k not in ("default", "threads"))
            print(f"{int(n) ** 2:>12,} " + " ".join(f"{row[c]:8.2f}" for c in counts) +
                  f" {row['default'] / row['1']:6.2f} {row['default'] / best:8.2f}"
                  f" {row.get('threads', ''):>7}")


if __name__ == "__main__":
    main()
