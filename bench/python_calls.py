#!/usr/bin/python3
"""The Python package's cost per call beside the C calls it makes.

    PYTHONPATH=python QUORVANE_LIBRARY=build/src/libquorvane.so \\
        /usr/bin/python3 bench/python_calls.py [--before REV] [--repeat 5]

For error_ellipse, covariance at one point, ellipse_parameters and a 10 x 10
gdop_map of each configuration, prints the best per-call time (µs) of the
package as it was at git revision REV ("before", its python/quorvane taken
from git into a temporary folder), of the package on PYTHONPATH ("after"),
and of the bare ctypes calls the call makes (records built once outside the
loop, the line-of-sight calls counted in, called through the declared
prototypes), so "after - C" is what Python adds and "after/C" the ratio. Both packages run against the same library, each in its own process,
and their results are compared bit for bit (NaN equal to NaN).

The cases: the built-in scenarios' first targets (realistic ellipses), and
the geometry of bench/scenarios.h at its target, where the DTFO and 2DFO
ellipses span thousands of kilometres and the library draws them through the
tangent plane (629 atan2 and geodetic latitudes: the C call dominates).
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The last revision before the fast paths for plain numbers and one point.
BEFORE = "b78e207"

# The geometry of bench/scenarios.h, from the NumPy peer beside this script,
# as plain floats (what a caller passes).
sys.path.insert(0, str(Path(__file__).resolve().parent))
import numpy_peer as _peer  # noqa: E402

_SAT1, _SAT2, _SAT3 = (tuple(float(v) for v in s) for s in (_peer.SAT1, _peer.SAT2, _peer.SAT3))
_COMMON = dict(sigma_sat_pos=_peer.SIGMA_SAT_POS)
BENCH = {
    "2X1D": dict(sat1=_SAT1[:3], sat2=_SAT2[:3], station=_peer.STATION,
                 ref_station=_peer.REF_STATION, sigma_time=_peer.SIGMA_TIME, **_COMMON),
    "DTFO": dict(sat1=_SAT1, sat2=_SAT2, ref_station=_peer.REF_STATION,
                 sigma_time=_peer.SIGMA_TIME, sigma_freq=_peer.SIGMA_FREQ, **_COMMON,
                 sigma_sat_vel=_peer.SIGMA_SAT_VEL, carrier_freq=_peer.CARRIER,
                 ref_carrier_freq=_peer.REF_CARRIER),
    "2DFO": dict(sat1=_SAT1, sat2=_SAT2, sat3=_SAT3, sigma_freq=_peer.SIGMA_FREQ, **_COMMON,
                 sigma_sat_vel=_peer.SIGMA_SAT_VEL, carrier_freq=_peer.CARRIER),
}
BENCH_TARGET = (3.0, 20.0)
SCENARIOS = {"2X1D": "geo-2x1d-europe", "DTFO": "geo-dtfo-europe", "2DFO": "leo-2dfo-trio"}
PROBABILITY = 0.5
MAP_REGION, MAP_STEP = (40.0, 49.0, 0.0, 9.0), 1.0  # 10 x 10 nodes


def _cases(qv):
    """(label, geometry, the package's call, its result's digest inputs)."""
    cases = []
    for tag, name in SCENARIOS.items():
        scn = qv.load_scenario(name)
        kw = scn.common_kwargs()
        target = tuple(scn.targets[0].point[:2])
        cases += [
            (f"error_ellipse {tag}", name,
             lambda kw=kw, tag=tag, t=target: qv.error_ellipse(
                 tag, target=t, probability=PROBABILITY, **kw)),
            (f"covariance {tag} (1 point)", name,
             lambda kw=kw, tag=tag, t=target: qv.covariance(tag, lon=t[0], lat=t[1], **kw)),
            (f"gdop_map {tag} 10 x 10", name,
             lambda kw=kw, tag=tag: qv.gdop_map(tag, region=MAP_REGION, step=MAP_STEP, **kw)),
        ]
    P = qv.covariance("2X1D", lon=BENCH_TARGET[0], lat=BENCH_TARGET[1], **BENCH["2X1D"])
    cases.append(("ellipse_parameters", "bench",
                  lambda: qv.ellipse_parameters(P, BENCH_TARGET, PROBABILITY)))
    for tag, kw in BENCH.items():
        cases.append((f"error_ellipse {tag}", "bench", lambda kw=kw, tag=tag: qv.error_ellipse(
            tag, target=BENCH_TARGET, probability=PROBABILITY, **kw)))
    return cases


def _digest(result) -> str:
    """The result's values as bits (NaN equal to NaN) and its other fields."""
    import dataclasses

    import numpy as np
    h = hashlib.sha256()

    def add(v):
        if isinstance(v, np.ndarray):
            h.update(repr((v.shape, str(v.dtype))).encode())
            h.update(np.ascontiguousarray(v).tobytes())
        elif isinstance(v, float):
            h.update(np.float64(v).tobytes())
        elif isinstance(v, dict):
            for k in v:
                h.update(repr(k).encode())
                add(v[k])
        elif isinstance(v, (tuple, list)):
            for x in v:
                add(x)
        else:
            h.update(repr(v).encode())

    if dataclasses.is_dataclass(result):
        for f in dataclasses.fields(result):
            h.update(f.name.encode())
            add(getattr(result, f.name))
    else:
        add(result)
    return h.hexdigest()


def _best(fn, repeat: int) -> float:
    """Best per-call time (µs) of repeat runs of about 0.1 s each."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(1, number // 2)
    return min(timer.repeat(repeat, number)) / number * 1e6


def _c_calls(qv, label: str, geometry: str):
    """The bare ctypes calls the package's call makes, records built once."""
    from quorvane import _native as N
    from quorvane import configurations
    lib = N.library()
    tag = label.split()[1] if label != "ellipse_parameters" else "2X1D"
    config = configurations.configuration(tag)
    if geometry == "bench":
        kw, target = BENCH[tag], BENCH_TARGET
    else:
        scn = qv.load_scenario(geometry)
        kw, target = scn.common_kwargs(), tuple(scn.targets[0].point[:2])
    types = {configurations.ECEF: N.EcefPoint, configurations.STATE: N.SatState,
             configurations.GEO: N.GeoPoint}
    records = [types[a.kind](*(tuple(kw[a.keyword]) + (0.0,))[:len(types[a.kind]._fields_)])
               for a in config.records]
    numbers = [float(kw[a.keyword]) for a in config.numbers]
    sats = [tuple(kw[r.keyword][:3]) for r in config.satellites]
    sensors = (N.EcefPoint * len(sats))(*(N.EcefPoint(*p) for p in sats))
    ref = config.record(configurations.REFERENCE)
    ref_point = (tuple(kw[ref.keyword]) + (0.0,))[:3] if ref is not None else None
    tg = N.GeoPoint(target[0], target[1], 0.0)
    pair = N.doubles(target[0], target[1])
    el = N.doubles(*([0.0] * len(sats)))
    P = N.doubles(*([0.0] * 9))
    out = N.EllipseParameters()
    count = N.int32_array(1)
    vis = N.uint8_array(1)
    ellipse = getattr(lib, config.ellipse_export)
    cov = getattr(lib, config.covariance_export)
    gdop = getattr(lib, config.gdop_export)
    n = len(sats)
    ref_pair = N.doubles(*ref_point[:2]) if ref_point else None

    def reference():
        if ref_point:
            lib.Elevation_Points(sensors, n, ref_pair, 1, ref_point[2], el)

    if label.startswith("error_ellipse"):
        def calls():
            reference()
            lib.freeBuff(ellipse(*records, tg, *numbers, PROBABILITY, count))
            lib.Elevation_Points(sensors, n, pair, 1, 0.0, el)
            cov(*records, *numbers, pair, 1, P)
            lib.Ellipse_Parameters(P, tg, PROBABILITY, out)
        what = "Error_Ellipse, Covariance_Points, Ellipse_Parameters, Elevation_Points"
    elif label.startswith("covariance"):
        def calls():
            reference()
            cov(*records, *numbers, pair, 1, P)
            lib.Visibility_Points(sensors, n, pair, 1, 0.0, 0.0, vis)
        what = "Covariance_Points, Visibility_Points"
    elif label.startswith("gdop_map"):
        region = N.GridRegion(*MAP_REGION)
        dims = N.int32_array(2)
        nodes = [(MAP_REGION[2] + j * MAP_STEP, MAP_REGION[0] + i * MAP_STEP)
                 for i in range(10) for j in range(10)]
        grid = N.doubles(*(v for p in nodes for v in p))
        grid_vis = N.uint8_array(len(nodes))

        def calls():
            reference()
            lib.freeBuff(gdop(*records, region, MAP_STEP, *numbers, dims))
            lib.Visibility_Points(sensors, n, grid, len(nodes), 0.0, 0.0, grid_vis)
        what = "GDOP_Matrix, Visibility_Points"
    else:
        P = N.doubles(*(float(v) for v in
                        qv.covariance("2X1D", lon=target[0], lat=target[1], **kw).ravel()))

        def calls():
            lib.Ellipse_Parameters(P, tg, PROBABILITY, out)
        what = "Ellipse_Parameters"
    if label != "ellipse_parameters":
        what += " (+ Elevation_Points at the reference of 2X1D and DTFO)"
    return calls, what


def measure(repeat: int, bare: bool) -> list:
    import quorvane as qv
    rows = []
    for label, geometry, fn in _cases(qv):
        row = {"label": label, "geometry": geometry, "us": _best(fn, repeat),
               "digest": _digest(fn())}
        if bare:
            calls, row["c_calls"] = _c_calls(qv, label, geometry)
            row["c_us"] = _best(calls, repeat)
        rows.append(row)
    return rows


def _run(pythonpath: str, repeat: int, bare: bool) -> list:
    env = dict(os.environ, PYTHONPATH=pythonpath, OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    cmd = [sys.executable, __file__, "--measure", "--repeat", str(repeat)]
    if bare:
        cmd.append("--bare")
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def _before_package(rev: str, into: str) -> str | None:
    """python/quorvane at rev extracted into ``into``; None if git cannot."""
    try:
        data = subprocess.run(["git", "-C", str(ROOT), "archive", "--format=tar", rev,
                               "python/quorvane"], check=True, capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    tar = Path(into) / "before.tar"
    tar.write_bytes(data)
    with tarfile.open(tar) as t:
        t.extractall(into)
    return str(Path(into) / "python")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", default=BEFORE, help="git revision of the 'before' package")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--bare", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure:
        json.dump(measure(args.repeat, args.bare), sys.stdout)
        return
    after_path = os.environ.get("PYTHONPATH", str(ROOT / "python"))
    after = _run(after_path, args.repeat, bare=True)
    with tempfile.TemporaryDirectory() as tmp:
        before_path = _before_package(args.before, tmp)
        before = _run(before_path, args.repeat, bare=False) if before_path else None
    print(f"µs per call, best of {args.repeat}; before: python/quorvane at {args.before}"
          + ("" if before else " (not available: git archive failed)"))
    head = (f"{'call':<28} {'geometry':<16} {'before':>8} {'after':>8} {'speed-up':>8} "
            f"{'C calls':>8} {'after-C':>8} {'after/C':>8}  same bits")
    print(head)
    print("-" * len(head))
    for k, a in enumerate(after):
        b = before[k] if before else None
        same = "-" if b is None else ("yes" if b["digest"] == a["digest"] else "NO")
        bt = f"{b['us']:8.1f}" if b else f"{'-':>8}"
        sp = f"{b['us'] / a['us']:7.1f}x" if b else f"{'-':>8}"
        print(f"{a['label']:<28} {a['geometry']:<16} {bt} {a['us']:8.1f} {sp} "
              f"{a['c_us']:8.1f} {a['us'] - a['c_us']:8.1f} {a['us'] / a['c_us']:7.2f}x  {same}")
    print("\nC calls (bare ctypes, the records built once):")
    for label in dict.fromkeys(a["label"].split()[0] for a in after):
        what = next(a["c_calls"] for a in after if a["label"].startswith(label))
        print(f"  {label}: {what}")
    if before and any(b["digest"] != a["digest"] for a, b in zip(after, before)):
        sys.exit("the results differ between before and after")


if __name__ == "__main__":
    main()
