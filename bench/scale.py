"""From one core to all of them and to a dask cluster, and maps larger than memory.

    PYTHONPATH=python QUORVANE_LIBRARY=build/src/libquorvane.so \
        /usr/bin/python3 bench/scale.py [--store-dir DIR] [--stream-points 2e8,2e9]

Three tables, every result checked bit for bit against the direct call:

1. a 4000 x 8000 map: gdop_map on 1/2/4/8/12 threads of this process, and on
   a LocalCluster of 1/2/4/8 single-thread worker processes (127.0.0.1), the
   map gathered into this process; best of --repeat;
2. a 96-epoch window of 1000 x 1000 maps (the satellites turned 0.25 degrees
   per epoch): the lazy window computed on this process's threads and on a
   LocalCluster of 8 workers, beside 96 gdop_map calls in a loop;
3. streaming a map to a Zarr store (and a NetCDF file, and a Zarr store from a
   LocalCluster of 8 workers) in a fresh process per run: peak resident memory
   of that process and time, at each size of --stream-points. The
   store goes into --store-dir (it needs the map's size free: 16 GB for
   2e9 points) and is deleted afterwards.
"""
import argparse
import logging
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import quorvane as qv
from quorvane import engines

SCENARIO = "geo-dtfo-europe"


def region_of(rows, cols, step, lat0=-20.0, lon0=-40.0):
    """A region of exactly rows x cols nodes: the bounds half a step past the last."""
    return (lat0, lat0 + (rows - 0.5) * step, lon0, lon0 + (cols - 0.5) * step)


def map_kwargs(rows, cols, step, centred=False):
    at = dict(lat0=-0.5 * rows * step, lon0=-0.5 * cols * step) if centred else {}
    kw = qv.load_scenario(SCENARIO).map_kwargs(step=step,
                                               region=region_of(rows, cols, step, **at))
    assert qv.grid_count(kw["region"][0], kw["region"][1], step) == rows
    return kw


def best(fn, repeat):
    t, out = math.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - t0)
    return t, out


def same(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


def local_cluster(n):
    from distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address="127.0.0.1:0",
                           worker_dashboard_address="127.0.0.1:0",
                           silence_logs=logging.CRITICAL)
    return cluster, Client(cluster, set_as_default=False)


def table_map(args):
    kw = map_kwargs(4000, 8000, 0.01)
    config = qv.load_scenario(SCENARIO).configuration
    ref = qv.gdop_map(config, workers=1, **kw).values
    print(f"\n4000 x 8000 {config} map ({ref.size / 1e6:.0f} M points), best of {args.repeat}; "
          f"{engines.cores()} cores")
    print(f"  {'engine':<34} {'time':>8} {'speed-up':>9}")
    t1 = None
    for n in (1, 2, 4, 8, 12):
        t, m = best(lambda: qv.gdop_map(config, workers=n, **kw), args.repeat)
        assert same(m.values, ref)
        t1 = t1 or t
        print(f"  {f'threads {n}':<34} {t:7.2f}s {t1 / t:8.2f}x")
    for n in (1, 2, 4, 8):
        cluster, client = local_cluster(n)
        try:
            qv.gdop_map(config, client=client, **kw)  # workers checked, imports warmed
            t, m = best(lambda: qv.gdop_map(config, client=client, **kw), args.repeat)
        finally:
            client.close()
            cluster.close()
        assert same(m.values, ref)
        print(f"  {f'LocalCluster {n} x 1 thread, gathered':<34} {t:7.2f}s {t1 / t:8.2f}x")


def window_epochs(config, n):
    scn = qv.load_scenario(SCENARIO)
    kw = scn.common_kwargs()
    sats = [r.keyword for r in scn.config.records if r.keyword.startswith("sat")]
    out = []
    for e in range(n):
        c, s = math.cos(math.radians(0.25 * e)), math.sin(math.radians(0.25 * e))
        ep = {}
        for k in sats:
            st = kw[k]
            ep[k] = tuple(v for i in range(0, len(st), 3) for v in
                          (c * st[i] - s * st[i + 1], s * st[i] + c * st[i + 1], st[i + 2]))
        out.append(ep)
    common = {k: v for k, v in kw.items() if k not in sats}
    return out, common


def table_window(args):
    config = qv.load_scenario(SCENARIO).configuration
    epochs, common = window_epochs(config, 96)
    common.update(step=0.04, region=region_of(1000, 1000, 0.04))
    print(f"\n96-epoch window of 1000 x 1000 {config} maps (96 M points), best of {args.repeat}")
    print(f"  {'engine':<34} {'time':>8} {'vs loop':>9}")
    t_loop, ref = best(lambda: np.stack([qv.gdop_map(config, **common, **e).values
                                         for e in epochs]), args.repeat)
    print(f"  {f'96 gdop_map calls, {engines.cores()} threads':<34} {t_loop:7.2f}s {1:8.2f}x")
    ds = engines.gdop_window_dataset(config, epochs, **common)
    t, got = best(lambda: engines.compute(ds).gdop.values, args.repeat)
    assert same(got, ref)
    print(f"  {f'lazy window, {engines.cores()} threads':<34} {t:7.2f}s {t_loop / t:8.2f}x")
    cluster, client = local_cluster(8)
    try:
        engines.compute(ds.isel(time=slice(0, 1)), client)
        t, got = best(lambda: engines.compute(ds, client).gdop.values, args.repeat)
    finally:
        client.close()
        cluster.close()
    assert same(got, ref)
    print(f"  {'lazy window, LocalCluster 8 x 1':<34} {t:7.2f}s {t_loop / t:8.2f}x")


def stream_child(kind, path, points):
    """In a fresh process: stream a map of about `points` points to path;
    kind "zarr@N" computes it on a LocalCluster of N single-thread workers."""
    kind, _, n = kind.partition("@")
    cluster, client = local_cluster(int(n)) if n else (None, None)
    rows = int(round(math.sqrt(points / 2)))
    cols = int(round(points / rows))
    kw = map_kwargs(rows, cols, 0.005 if rows * 0.005 < 170 else 170.0 / rows, centred=True)
    config = qv.load_scenario(SCENARIO).configuration
    ds = engines.gdop_map_dataset(config, **kw)
    t0 = time.perf_counter()
    (engines.write_zarr if kind == "zarr" else engines.write_netcdf)(ds, path, client=client)
    print(f"{rows} {cols} {time.perf_counter() - t0:.3f}")
    if client is not None:
        client.close()
        cluster.close()


def du(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def table_stream(args):
    sizes = [float(s) for s in args.stream_points.split(",")]
    print(f"\nStreaming to disk in a fresh process ({engines.cores()} threads, blocks of "
          f"{engines.BLOCK_POINTS} points), store in {args.store_dir}")
    print(f"  {'file':<8} {'grid':>15} {'points':>8} {'raw':>8} {'on disk':>8} {'time':>8} "
          f"{'peak RSS':>9}")
    for kind in args.stream_kinds.split(","):
        for n in sizes:
            folder = tempfile.mkdtemp(prefix="quorvane-bench-", dir=args.store_dir)
            path = os.path.join(folder, "map.nc" if kind == "netcdf" else "map.zarr")
            try:
                p = subprocess.Popen([sys.executable, __file__, "--stream-child", kind, path,
                                      str(n)], stdout=subprocess.PIPE, text=True)
                out = p.stdout.read()
                _, status, usage = os.wait4(p.pid, 0)
                assert status == 0, f"the streaming process failed ({status})"
                rows, cols, t = out.split()
                rows, cols = int(rows), int(cols)
                size = du(path)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            raw = rows * cols * 8
            print(f"  {kind:<8} {f'{rows} x {cols}':>15} {rows * cols / 1e9:7.2f}G "
                  f"{raw / 2**30:6.1f}Gi {size / 2**30:6.1f}Gi {float(t):7.1f}s "
                  f"{usage.ru_maxrss / 2**20:7.2f}Gi")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--stream-child":
        stream_child(sys.argv[2], sys.argv[3], float(sys.argv[4]))
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--store-dir", default=tempfile.gettempdir())
    ap.add_argument("--stream-points", default="2e8,2e9")
    ap.add_argument("--stream-kinds", default="zarr,netcdf,zarr@8",
                    help="zarr, netcdf, zarr@N (on a LocalCluster of N workers)")
    ap.add_argument("--only", default="map,window,stream")
    args = ap.parse_args()
    only = args.only.split(",")
    print(f"quorvane {qv.__version__}; {engines.cores()} cores; "
          f"disk free in {args.store_dir}: {shutil.disk_usage(args.store_dir).free / 2**30:.0f} "
          "GiB")
    if "map" in only:
        table_map(args)
    if "window" in only:
        table_window(args)
    if "stream" in only:
        table_stream(args)


if __name__ == "__main__":
    main()
