"""`quorvane map` wall time at 1e5, 1e6 and 1e7 points, split into its phases.

    /usr/bin/python3 bench/cli_map.py [--sizes 1e5,1e6,1e7] [--formats png,tif]

Each run is the command line in a fresh interpreter (``python3 -m quorvane
map geo-2x1d-europe --step S --formats F``, the step giving about N nodes),
timed from outside (wall) and from inside: start-up (the imports), the
computation, each format's writer, and the rest (the targets' ellipses, the
summary). Inside, the same main() runs with the map's computation and each
writer wrapped in a timer. The resident peak is the process's (VmHWM) beside
the memory the command estimated before computing. Last, the CSV writer
against the former one (NumPy's savetxt) on the same map, bytes compared.
"""
from __future__ import annotations

import time

_T0 = time.perf_counter()

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
SCENARIO = "geo-2x1d-europe"  # 80 x 80 degrees
ALL = "png,tif,nc,kmz,geojson,csv,asc"


def _step(n: int) -> float:
    side = max(2, int(round(n ** 0.5)))
    return 80.0 / (side - 1)


def _env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "python")
    env.setdefault("QUORVANE_LIBRARY", str(ROOT / "build" / "src" / "libquorvane.so"))
    return env


def _peak_kb() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def one(n: int, formats: str, folder: str) -> dict:
    """Inside the timed interpreter: main() with timers around its phases."""
    import dataclasses
    import io
    import contextlib
    from quorvane import cli, footprint
    from quorvane.scenario import Scenario
    import matplotlib.figure, rasterio, xarray, shapely, contourpy  # noqa: F401  (start-up)
    started = time.perf_counter() - _T0
    phases: dict[str, float] = {}

    def timed(name, fn):
        def run(*a, **k):
            t = time.perf_counter()
            try:
                return fn(*a, **k)
            finally:
                phases[name] = phases.get(name, 0.0) + time.perf_counter() - t
        return run

    Scenario.gdop_map = timed("compute", Scenario.gdop_map)
    for name, fmt in list(cli.MAP_FORMATS.items()):
        cli.MAP_FORMATS[name] = dataclasses.replace(fmt, write=timed(name, fmt.write))
    estimate = {}
    check = cli.space.check_memory

    def keep_estimate(job, step):
        rows, cols = job.shape
        estimate["bytes"] = footprint.memory_needed(rows, cols, job.formats,
                                                    tif_dtype=job.tif_dtype)
        return check(job, step)

    cli.space.check_memory = keep_estimate
    before = _peak_kb()
    t = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        code = cli.main(["map", SCENARIO, "--step", repr(_step(n)), "--formats", formats,
                         "-o", folder])
    total = time.perf_counter() - t
    if code != 0:
        raise SystemExit(f"quorvane map failed with status {code}")
    phases["rest"] = total - sum(phases.values())
    return {"startup": started, "phases": phases, "peak_mb": (_peak_kb() - before) / 1024.0,
            "estimate_mb": estimate.get("bytes", 0) / 2**20}


def _former_csv(n: int, folder: str) -> dict:
    """The former CSV writer beside the new one on the same map, in this process."""
    sys.path.insert(0, str(ROOT / "python"))
    os.environ.setdefault("QUORVANE_LIBRARY", str(ROOT / "build" / "src" / "libquorvane.so"))
    import numpy as np
    from quorvane.formats.csv import write_csv
    from quorvane.scenario import load_scenario
    m = load_scenario(SCENARIO).gdop_map(step=_step(n))
    old, new = Path(folder, "former.csv"), Path(folder, "new.csv")
    t = time.perf_counter()
    table = np.column_stack([np.repeat(m.lat, m.lon.shape[0]), np.tile(m.lon, m.lat.shape[0]),
                             m.values.reshape(-1)])
    np.savetxt(old, table, fmt="%.17g", delimiter=",", header="lat_deg,lon_deg,gdop_m",
               comments="")
    t_old = time.perf_counter() - t
    t = time.perf_counter()
    write_csv(new, m.lat, m.lon, m.values)
    t_new = time.perf_counter() - t
    same = old.read_bytes() == new.read_bytes()
    old.unlink()
    new.unlink()
    return {"former": t_old, "new": t_new, "same": same}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="1e5,1e6,1e7")
    p.add_argument("--formats", default="png,tif;" + ALL,
                   help="runs separated by ';', each a --formats list")
    p.add_argument("--one", nargs=3, metavar=("N", "FORMATS", "FOLDER"), help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.one:
        sys.path.insert(0, str(ROOT / "python"))
        os.environ.setdefault("QUORVANE_LIBRARY",
                              str(ROOT / "build" / "src" / "libquorvane.so"))
        print(json.dumps(one(int(float(a.one[0])), a.one[1], a.one[2])))
        return 0
    sizes = [int(float(s)) for s in a.sizes.split(",")]
    runs = [r for r in a.formats.split(";") if r]
    for formats in runs:
        names = formats.split(",")
        print(f"quorvane map --formats {formats}  (seconds; peak and estimate in MB)")
        print(f"{'points':>10} {'wall':>6} {'start':>6} {'compute':>8} "
              + " ".join(f"{f:>7}" for f in names) + f" {'rest':>6} {'peak':>6} {'est.':>6}")
        for n in sizes:
            with tempfile.TemporaryDirectory(prefix="quorvane-bench-") as folder:
                t = time.perf_counter()
                r = subprocess.run([sys.executable, __file__, "--one", str(n), formats, folder],
                                   env=_env(), capture_output=True, text=True)
                wall = time.perf_counter() - t
            if r.returncode != 0:
                print(f"{n:>10.0e} failed: {(r.stderr.strip().splitlines() or ['?'])[-1]}")
                continue
            row = json.loads(r.stdout.strip().splitlines()[-1])
            ph = row["phases"]
            side = int(round(n ** 0.5))
            print(f"{side * side:>10} {wall:>6.2f} {row['startup']:>6.2f} {ph['compute']:>8.2f} "
                  + " ".join(f"{ph.get(f, 0.0):>7.2f}" for f in names)
                  + f" {ph['rest']:>6.2f} {row['peak_mb']:>6.0f} {row['estimate_mb']:>6.0f}",
                  flush=True)
        print()
    print("CSV writer against the former one (savetxt), same map, same bytes:")
    for n in sizes:
        with tempfile.TemporaryDirectory(prefix="quorvane-bench-") as folder:
            c = _former_csv(n, folder)
        print(f"{n:>10.0e}  former {c['former']:6.2f} s  now {c['new']:6.2f} s  "
              f"{c['former'] / c['new']:5.1f}x  byte-identical: {'yes' if c['same'] else 'NO'}",
              flush=True)
        if not c["same"]:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
