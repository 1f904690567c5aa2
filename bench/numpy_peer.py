#!/usr/bin/python3
"""The three GDOP maps written as a NumPy user would write them, timed beside
the library, and the one table that `make bench` prints.

The peer is plain vectorised NumPy (broadcasting, batched matmul, einsum,
np.linalg.inv); it makes no attempt at the library's exact order of
operations, so it agrees to about 1e-9 relative, which is checked against the
library (through ctypes) before anything is timed.

  numpy_peer.py --lib LIB [--gbench BENCH.json] [--sizes 100,1000] [--repeat 3]
"""
import argparse
import ctypes
import json
import sys
import time

import numpy as np

# The library's ellipsoid and constants.
EARTH_A = 6378137.4
EARTH_E2 = 0.006694380069977785
C = 299792458.0

# The scenarios of bench/scenarios.h.
SAT1 = np.array([42164e3, 0.0, 0.0, 0.0, 3.07, 1.0])
SAT2 = np.array([35000e3, 23000e3, 1000e3, -1.5, 2.2, -0.4])
SAT3 = np.array([30000e3, -29000e3, 3000e3, 2.1, 1.9, 0.3])
STATION = (10.0, 50.0, 0.0)
REF_STATION = (-5.0, 40.0, 120.0)
SIGMA_TIME, SIGMA_FREQ, SIGMA_SAT_POS, SIGMA_SAT_VEL = 1e-8, 0.5, 30.0, 0.01
CARRIER, REF_CARRIER = 1.5e9, 1.6e9


def region(n):
    step = 90.0 / n
    span = (n - 0.5) * step
    return (-45.0, -45.0 + span, -45.0, -45.0 + span), step


# ---------------------------------------------------------------- the peer
def geodetic_to_ecef(lon, lat, h):
    lon, lat = np.radians(lon), np.radians(lat)
    n = EARTH_A / np.sqrt(1.0 - EARTH_E2 * np.sin(lat) ** 2)
    return np.stack([(n + h) * np.cos(lat) * np.cos(lon),
                     (n + h) * np.cos(lat) * np.sin(lon),
                     (n * (1.0 - EARTH_E2) + h) * np.sin(lat)], axis=-1)


def grid_points(reg, step):
    lat_min, lat_max, lon_min, lon_max = reg
    nlat = int((lat_max - lat_min) / step + 1.0)
    nlon = int((lon_max - lon_min) / step + 1.0)
    lat = lat_min + step * np.arange(nlat)
    lon = lon_min + step * np.arange(nlon)
    LAT, LON = np.meshgrid(lat, lon, indexing="ij")
    return geodetic_to_ecef(LON.ravel(), LAT.ravel(), 0.0), (nlat, nlon)


def unit(v):
    r = np.linalg.norm(v, axis=-1, keepdims=True)
    return v / r, r


def surface_row(T):
    return T * np.array([2.0 / EARTH_A, 2.0 / EARTH_A, 2.0 / (EARTH_A * (1.0 - EARTH_E2))])


def freq_gradient(f, e, r, vel):
    w = vel - np.einsum("...i,...i->...", vel, e)[..., None] * e
    return f / (r * C) * w


def congruence(X, q):
    return q * X @ X.transpose(0, 2, 1)  # X (q I) X^T


def gdop_from(H, R):
    Hi = np.linalg.inv(H)
    P = Hi @ R @ Hi.transpose(0, 2, 1)
    return np.sqrt(np.trace(P, axis1=1, axis2=2))


def peer_2x1d(reg, step):
    T, shape = grid_points(reg, step)
    s1, s2 = SAT1[:3], SAT2[:3]
    p1 = geodetic_to_ecef(*STATION[:2], STATION[2])
    p2 = geodetic_to_ecef(*REF_STATION[:2], REF_STATION[2])
    u1, _ = unit(s1 - p2)
    u2, _ = unit(s2 - p2)
    e1, _ = unit(s1 - T)
    e2, _ = unit(s2 - T)
    e3, _ = unit(p1 - T)
    H = np.stack([e1 - e2, e1 - e3, surface_row(T)], axis=1)
    n = len(T)
    A1 = np.zeros((n, 3, 3))
    A2 = np.zeros((n, 3, 3))
    A1[:, 0] = A1[:, 1] = e1 - u1
    A2[:, 0] = u2 - e2
    q = SIGMA_SAT_POS ** 2
    rr = 2.0 * (SIGMA_TIME * C) ** 2
    R = congruence(A1, q) + congruence(A2, q) + np.diag([rr, rr, 0.0])
    return gdop_from(H, R).reshape(shape)


def peer_dtfo(reg, step):
    T, shape = grid_points(reg, step)
    s1, s2, v1, v2 = SAT1[:3], SAT2[:3], SAT1[3:], SAT2[3:]
    p0 = geodetic_to_ecef(*REF_STATION[:2], REF_STATION[2])
    u1, rho1 = unit(s1 - p0)
    u2, rho2 = unit(s2 - p0)
    k1 = freq_gradient(REF_CARRIER, u1, rho1, v1)
    k2 = freq_gradient(REF_CARRIER, u2, rho2, v2)
    e1, r1 = unit(s1 - T)
    e2, r2 = unit(s2 - T)
    g1 = freq_gradient(CARRIER, e1, r1, v1)
    g2 = freq_gradient(CARRIER, e2, r2, v2)
    H = np.stack([e1 - e2, g2 - g1, surface_row(T)], axis=1)
    n = len(T)
    A1, A2, C1, C2 = (np.zeros((n, 3, 3)) for _ in range(4))
    A1[:, 0], A1[:, 1] = e1 - u1, g1 - k1
    A2[:, 0], A2[:, 1] = u2 - e2, k2 - g2
    kt, kr = CARRIER / C, REF_CARRIER / C
    C1[:, 1] = kt * e1 - kr * u1
    C2[:, 1] = kr * u2 - kt * e2
    qp, qv = SIGMA_SAT_POS ** 2, SIGMA_SAT_VEL ** 2
    Rm = np.diag([2.0 * (SIGMA_TIME * C) ** 2, 2.0 * SIGMA_FREQ ** 2, 0.0])
    R = (congruence(A1, qp) + congruence(A2, qp) + congruence(C1, qv) + congruence(C2, qv)
         + Rm)
    return gdop_from(H, R).reshape(shape)


def peer_2dfo(reg, step):
    T, shape = grid_points(reg, step)
    sats = [SAT1, SAT2, SAT3]
    e, r, g = [], [], []
    for s in sats:
        ek, rk = unit(s[:3] - T)
        e.append(ek)
        r.append(rk)
        g.append(freq_gradient(CARRIER, ek, rk, s[3:]))
    H = np.stack([g[1] - g[0], g[2] - g[0], surface_row(T)], axis=1)
    n = len(T)
    B1, B2, B3, C1, C2, C3 = (np.zeros((n, 3, 3)) for _ in range(6))
    B1[:, 0] = B1[:, 1] = g[0]
    B2[:, 0] = -g[1]
    B3[:, 1] = -g[2]
    k1 = CARRIER / C
    C1[:, 0] = C1[:, 1] = k1 * e[0]
    C2[:, 0] = -k1 * e[1]
    C3[:, 1] = -k1 * e[2]
    qp, qv = SIGMA_SAT_POS ** 2, SIGMA_SAT_VEL ** 2
    sf = 2.0 * SIGMA_FREQ ** 2
    R = (congruence(B1, qp) + congruence(B2, qp) + congruence(B3, qp)
         + congruence(C1, qv) + congruence(C2, qv) + congruence(C3, qv)
         + np.diag([sf, sf, 0.0]))
    return gdop_from(H, R).reshape(shape)


PEERS = {"2X1D": peer_2x1d, "DTFO": peer_dtfo, "2DFO": peer_2dfo}


# ------------------------------------------------------------- the library
class GeoPoint(ctypes.Structure):
    _fields_ = [("lon", ctypes.c_double), ("lat", ctypes.c_double), ("height", ctypes.c_double)]


class EcefPoint(ctypes.Structure):
    _fields_ = [(k, ctypes.c_double) for k in ("x", "y", "z")]


class SatState(ctypes.Structure):
    _fields_ = [(k, ctypes.c_double) for k in ("x", "y", "z", "vx", "vy", "vz")]


class GridRegion(ctypes.Structure):
    _fields_ = [(k, ctypes.c_double) for k in ("latMin", "latMax", "lonMin", "lonMax")]


def library_map(lib, config, n):
    dp = ctypes.POINTER(ctypes.c_double)
    for name in ("GDOP_Matrix_2X1D", "GDOP_Matrix_DTFO", "GDOP_Matrix_2DFO"):
        getattr(lib, name).restype = dp
    lib.freeBuff.argtypes = [dp]
    reg, step = region(n)
    gr = GridRegion(*reg)
    dims = (ctypes.c_int32 * 2)()
    d = ctypes.c_double
    sat = [SatState(*s) for s in (SAT1, SAT2, SAT3)]
    ref = GeoPoint(*REF_STATION)
    if config == "2X1D":
        p = lib.GDOP_Matrix_2X1D(ctypes.byref(EcefPoint(*SAT1[:3])), ctypes.byref(EcefPoint(*SAT2[:3])),
                                 ctypes.byref(GeoPoint(*STATION)), ctypes.byref(ref), ctypes.byref(gr),
                                 d(step), d(SIGMA_TIME), d(SIGMA_SAT_POS), dims)
    elif config == "DTFO":
        p = lib.GDOP_Matrix_DTFO(ctypes.byref(sat[0]), ctypes.byref(sat[1]), ctypes.byref(ref),
                                 ctypes.byref(gr), d(step), d(SIGMA_TIME), d(SIGMA_FREQ),
                                 d(SIGMA_SAT_POS), d(SIGMA_SAT_VEL), d(CARRIER), d(REF_CARRIER), dims)
    else:
        p = lib.GDOP_Matrix_2DFO(ctypes.byref(sat[0]), ctypes.byref(sat[1]), ctypes.byref(sat[2]),
                                 ctypes.byref(gr), d(step), d(SIGMA_FREQ), d(SIGMA_SAT_POS),
                                 d(SIGMA_SAT_VEL), d(CARRIER), dims)
    out = np.ctypeslib.as_array(p, shape=(dims[0] * dims[1],)).reshape(dims[0], dims[1]).copy()
    lib.freeBuff(p)
    return out


def time_peer(fn, n, repeat):
    reg, step = region(n)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.process_time()
        fn(reg, step)
        best = min(best, time.process_time() - t0)
    return best * 1e9 / (n * n)


def library_times(path):
    """ns per point by benchmark name, from Google Benchmark's JSON."""
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if "time_per_point" not in b:
            continue
        if b.get("run_type") == "aggregate":
            # With repetitions, the fastest repetition stands for the benchmark,
            # as the peer's best run does for the peer.
            if b.get("aggregate_name") != "min":
                continue
            out[b["run_name"]] = b["time_per_point"] * 1e9  # the counter is in seconds
        else:
            out.setdefault(b["name"], b["time_per_point"] * 1e9)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--lib", required=True, help="path of the built shared library")
    ap.add_argument("--gbench", help="Google Benchmark JSON output of quorvane_bench")
    ap.add_argument("--sizes", default="100,1000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    lib = ctypes.CDLL(args.lib)

    # Agreement first: a fast peer that computes something else means nothing.
    worst = 0.0
    for config, fn in PEERS.items():
        want = library_map(lib, config, 100)
        got = fn(*region(100))
        if want.shape != got.shape or not np.all(np.isfinite(want)):
            sys.exit(f"{config}: library map {want.shape} not comparable with the peer's {got.shape}")
        rel = float(np.max(np.abs(got - want) / np.abs(want)))
        worst = max(worst, rel)
        if rel > 1e-9:
            sys.exit(f"{config}: NumPy peer differs from the library by {rel:.3g} relative")
    print(f"NumPy peer agrees with the library to {worst:.2g} relative (100 x 100 maps)")

    lib_ns = library_times(args.gbench) if args.gbench else {}
    # The sweep on each evaluation path (GDOP_Matrix_<CONFIG>/<N>/<path>),
    # widest first as the benchmark registers them.
    paths = []
    for key in lib_ns:
        parts = key.split("/")
        if len(parts) == 3 and parts[2] not in paths:
            paths.append(parts[2])
    sizes = [int(s) for s in args.sizes.split(",")]
    rows = []
    for n in sizes:
        for config, fn in PEERS.items():
            name = f"GDOP_Matrix_{config}/{n}"
            peer = time_peer(fn, n, args.repeat if n <= 200 else max(1, args.repeat - 1))
            rows.append((f"GDOP_Matrix_{config} {n}x{n}", lib_ns.get(name),
                         [lib_ns.get(f"{name}/{p}") for p in paths], peer))
    # Sizes the peer is not run at (the fresh-buffer 4000 x 4000 map).
    for key in lib_ns:
        parts = key.split("/")
        if (len(parts) == 2 and parts[0].startswith("GDOP_Matrix_") and parts[1].isdigit()
                and int(parts[1]) not in sizes):
            n = int(parts[1])
            rows.append((f"{parts[0]} {n}x{n}", lib_ns[key],
                         [lib_ns.get(f"{key}/{p}") for p in paths], None))
    for config in PEERS:
        name = f"Error_Ellipse_{config}"
        if name in lib_ns:
            rows.append((f"{name} (per call)", lib_ns[name], [None] * len(paths), None))
    for config in PEERS:
        name = f"Covariance_Points_{config}/1000"
        if name in lib_ns:
            rows.append((f"Covariance_Points_{config} (per pt)", lib_ns[name],
                         [lib_ns.get(f"{name}/{p}") for p in paths], None))

    def fmt(v):
        return "-" if v is None else f"{v:,.1f}"

    # The export takes the widest path the CPU runs; the path columns are the
    # same sweep handed each path in turn, in the same run.
    print()
    head = f"{'configuration':<34} {'export ns/pt':>13}"
    head += "".join(f" {p + ' ns/pt':>16}" for p in paths)
    head += f" {'NumPy ns/pt':>12} {'NumPy/export':>13}"
    print(head)
    for name, lib_v, path_vs, peer_v in rows:
        ratio = "-" if lib_v is None or peer_v is None else f"{peer_v / lib_v:.1f}x"
        line = f"{name:<34} {fmt(lib_v):>13}"
        line += "".join(f" {fmt(v):>16}" for v in path_vs)
        line += f" {fmt(peer_v):>12} {ratio:>13}"
        print(line)


if __name__ == "__main__":
    main()
