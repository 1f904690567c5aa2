"""Design search: designs evaluated per second for the built-in geo-design-europe (3 of 14
GEO satellites and 1 of 4 reference sites, 1456 combinations, 77 nodes x 5 epochs each), on
one thread, on this machine's threads and on a dask LocalCluster of worker processes on
127.0.0.1, in one run; the rankings are checked equal. Run:

    PYTHONPATH=python QUORVANE_LIBRARY=build/src/libquorvane.so /usr/bin/python3 bench/design.py [WORKERS]
"""
import logging
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
from quorvane import checks, design  # noqa: E402
from quorvane.cli.design import _load  # noqa: E402


def timed(problem, runner):
    t0 = time.perf_counter()
    r = design.search(problem, "exhaustive", runner)
    return time.perf_counter() - t0, r


def main() -> None:
    workers = int(sys.argv[1]) if len(sys.argv) > 1 else min(8, checks.workers(None))
    doc = _load("geo-design-europe")
    p = doc.problem
    print(f"geo-design-europe: {p.combinations()} designs, {p.lon.size} nodes x {p.epochs} "
          f"epochs each, on {os.cpu_count()} cores")
    rows = []
    dt, one = timed(p, design.Runner(1))
    rows.append(("1 thread (the default here)", dt, one))
    dt, one = timed(p, design.Runner(1))
    rows[-1:] = [("1 thread (the default here)", min(dt, rows[-1][1]), one)]
    dt, threads = timed(p, design.Runner(workers))
    rows.append((f"{workers} threads", dt, threads))
    import distributed
    os.environ["PYTHONPATH"] = str(ROOT / "python")
    os.environ.setdefault("QUORVANE_LIBRARY", str(ROOT / "build/src/libquorvane.so"))
    with tempfile.TemporaryDirectory() as folder, distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
            local_directory=folder, silence_logs=logging.CRITICAL) as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        dt, cl = timed(p, design.Runner(client=client))
        rows.append((f"LocalCluster, {workers} processes", dt, cl))
    for name, dt, r in rows:
        print(f"  {name:<28} {dt:7.2f} s  {len(r.scores) / dt:8.1f} designs/s  "
              f"{dt / len(r.scores) * 1e3:6.2f} ms/design")
    assert one.ranked == threads.ranked == cl.ranked, "the engines ranked differently"
    print("  the three rankings are equal")


if __name__ == "__main__":
    main()
