"""Each file writer's time and peak memory at 1e5, 1e6 and 1e7 grid points.

    /usr/bin/python3 bench/writers.py [--sizes 1e5,1e6,1e7] [--writers tif,csv,...]

The map is the built-in scenario geo-2x1d-europe (80 x 80 degrees) at the
step that gives about N nodes, computed by the library (a smooth bowl stands
in when the library is not built). Every writer runs in a fresh process, so
its peak memory is its own: the figure is the growth of the process's
resident peak (VmHWM, reset before writing) above its size when the writer
was called with the map. The
CSV writer runs beside the former one (NumPy's savetxt, point by point),
with its worker processes (the default) and in one process: ratios of times
and a byte-for-byte comparison of the files. Peak memory is the writing
process's own (the CSV workers' is not counted; each holds one block).
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
os.environ.setdefault("QUORVANE_LIBRARY", str(ROOT / "build" / "src" / "libquorvane.so"))

WRITERS = ("tif", "tif64", "nc", "kmz", "geojson", "asc", "csv", "csv-1proc", "csv-former")


def _map(n: int):
    import numpy as np
    side = max(2, int(round(n ** 0.5)))
    step = 80.0 / (side - 1)
    try:
        from quorvane.scenario import load_scenario
        m = load_scenario("geo-2x1d-europe").gdop_map(step=step)
        return m.lat, m.lon, m.values, step, "library"
    except Exception:  # the library is not built: a stand-in of the same size
        lat = -10.0 + step * np.arange(side)
        lon = -30.0 + step * np.arange(side)
        L, T = np.meshgrid(lon, lat)
        return lat, lon, 300.0 + 5.0 * ((L - 10.0) ** 2 + (T - 45.0) ** 2), step, "stand-in"


def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak() -> int:
    """Resets the resident peak (Linux: clear_refs 5) and returns the current size, kB."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _status_kb("VmRSS")


def _former_csv(lat, lon, values, path):
    import numpy as np
    table = np.column_stack([np.repeat(lat, lon.shape[0]), np.tile(lon, lat.shape[0]),
                             values.reshape(-1)])
    np.savetxt(path, table, fmt="%.17g", delimiter=",", header="lat_deg,lon_deg,gdop_m",
               comments="")


def _levels(values):
    import numpy as np
    finite = values[np.isfinite(values)]
    out = []
    for q in (10.0, 30.0, 60.0):
        x = float(np.percentile(finite, q))
        e = 10.0 ** np.floor(np.log10(x))
        out.append(float(np.round(x / e) * e))
    return sorted(set(out))


def one(writer: str, n: int, folder: str) -> dict:
    lat, lon, values, step, source = _map(n)
    meta = {"configuration": "2X1D", "title": "bench", "scenario": "bench"}
    # Every writer's libraries loaded first: the figures are the writing's own.
    from quorvane.formats.asc import write_ascii_grid
    from quorvane.formats.csv import write_csv
    from quorvane.formats.geojson import isoline_features, write_geojson
    from quorvane.formats.geotiff import write_geotiff
    from quorvane.formats.kml import write_kml
    from quorvane.formats.netcdf import write_netcdf
    import matplotlib.colors, matplotlib.figure, PIL.Image, contourpy  # noqa: F401
    levels = _levels(values)
    out = Path(folder)
    before = _reset_peak()
    t0 = time.perf_counter()
    if writer in ("tif", "tif64"):
        files = [write_geotiff(out / "m.tif", lat, lon, values, meta, step=step,
                               dtype="float64" if writer == "tif64" else "float32")]
    elif writer == "nc":
        files = [write_netcdf(out / "m.nc", lat, lon, values, meta)]
    elif writer == "kmz":
        files = write_kml(out / "m.kmz", lat, lon, values, meta, step=step)
    elif writer == "geojson":
        files = [write_geojson(out / "m.geojson", isoline_features(lat, lon, values, levels),
                               meta)]
    elif writer == "asc":
        files = list(write_ascii_grid(out / "m.asc", lat, lon, values, step))
    elif writer == "csv":
        files = [write_csv(out / "m.csv", lat, lon, values)]
    elif writer == "csv-1proc":
        files = [write_csv(out / "m1.csv", lat, lon, values, workers=1)]
    elif writer == "csv-former":
        _former_csv(lat, lon, values, out / "former.csv")
        files = [out / "former.csv"]
    else:
        raise SystemExit(f"unknown writer {writer}")
    seconds = time.perf_counter() - t0
    after = _status_kb("VmHWM")
    return {"writer": writer, "points": int(values.size), "seconds": seconds,
            "peak_mb": max(0, after - before) / 1024.0, "map_mb": values.nbytes / 2**20,
            "bytes": sum(Path(f).stat().st_size for f in files), "source": source}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="1e5,1e6,1e7")
    p.add_argument("--writers", default=",".join(WRITERS))
    p.add_argument("--one", nargs=3, metavar=("WRITER", "N", "FOLDER"), help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.one:
        print(json.dumps(one(a.one[0], int(float(a.one[1])), a.one[2])))
        return 0
    sizes = [int(float(s)) for s in a.sizes.split(",")]
    writers = a.writers.split(",")
    rows = []
    print(f"{'writer':<11} {'points':>10} {'seconds':>9} {'ns/point':>9} {'MB/s':>8} "
          f"{'size MB':>9} {'peak MB':>8} {'map MB':>7}")
    for n in sizes:
        with tempfile.TemporaryDirectory(prefix="quorvane-bench-") as folder:
            for w in writers:
                r = subprocess.run([sys.executable, __file__, "--one", w, str(n), folder],
                                   capture_output=True, text=True)
                if r.returncode != 0:
                    print(f"{w:<11} {n:>10.0e} failed: {r.stderr.strip().splitlines()[-1]}")
                    continue
                row = json.loads(r.stdout.strip().splitlines()[-1])
                rows.append(row)
                print(f"{w:<11} {row['points']:>10} {row['seconds']:>9.3f} "
                      f"{row['seconds'] / row['points'] * 1e9:>9.1f} "
                      f"{row['bytes'] / 2**20 / row['seconds']:>8.1f} "
                      f"{row['bytes'] / 2**20:>9.1f} {row['peak_mb']:>8.1f} "
                      f"{row['map_mb']:>7.1f}", flush=True)
            new, old = Path(folder, "m.csv"), Path(folder, "former.csv")
            if new.exists() and old.exists():
                t = {r["writer"]: r["seconds"] for r in rows if r["points"] == rows[-1]["points"]}
                same = new.read_bytes() == old.read_bytes()
                same = same and Path(folder, "m1.csv").read_bytes() == old.read_bytes()
                print(f"  csv at {rows[-1]['points']} points: {t['csv-former'] / t['csv']:.2f}x "
                      f"faster than the former writer ({t['csv-former'] / t['csv-1proc']:.2f}x "
                      f"in one process), byte-identical: {'yes' if same else 'NO'}")
                if not same:
                    return 1
    print(f"(map from {rows[0]['source'] if rows else '?'}; peak MB: resident-peak growth "
          f"while writing, above the process with its map)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
