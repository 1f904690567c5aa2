"""Shared fixtures: the built library and a binding of it that is the tests'
own, so the package is compared with the C exports, not with itself."""
import ctypes
import os
import sys
from ctypes import POINTER, Structure, c_double, c_int32
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))


def library_path() -> str:
    env = os.environ.get("QUORVANE_LIBRARY")
    if env:
        return env
    return str(ROOT / "build" / "src" / "libquorvane.so")


class Geo(Structure):
    _fields_ = [("lon", c_double), ("lat", c_double), ("height", c_double)]


class Ecef(Structure):
    _fields_ = [("x", c_double), ("y", c_double), ("z", c_double)]


class Sat(Structure):
    _fields_ = [(n, c_double) for n in ("x", "y", "z", "vx", "vy", "vz")]


class Region(Structure):
    _fields_ = [(n, c_double) for n in ("latMin", "latMax", "lonMin", "lonMax")]


class CLib:
    """The seven exports, called the way a C host calls them."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        dp, ip = POINTER(c_double), POINTER(c_int32)
        for name in ("GDOP_Matrix_2X1D", "GDOP_Matrix_DTFO", "GDOP_Matrix_2DFO",
                     "Error_Ellipse_2X1D", "Error_Ellipse_DTFO", "Error_Ellipse_2DFO"):
            getattr(lib, name).restype = dp
        lib.freeBuff.argtypes = [dp]
        lib.freeBuff.restype = None
        self.lib, self.ip = lib, ip

    def _args(self, config, kw, kind):
        d = c_double
        if config == "2X1D":
            a = [Ecef(*kw["sat1"]), Ecef(*kw["sat2"]), Geo(*kw["station"]),
                 Geo(*kw["ref_station"])]
        elif config == "DTFO":
            a = [Sat(*kw["sat1"]), Sat(*kw["sat2"]), Geo(*kw["ref_station"])]
        else:
            a = [Sat(*kw["sat1"]), Sat(*kw["sat2"]), Sat(*kw["sat3"])]
        a = [ctypes.byref(x) for x in a]
        if kind == "map":
            self._region = Region(*kw["region"])
            a += [ctypes.byref(self._region), d(kw["step"])]
        else:
            self._target = Geo(*kw["target"])
            a += [ctypes.byref(self._target)]
        names = {"2X1D": ["sigma_time", "sigma_sat_pos"],
                 "DTFO": ["sigma_time", "sigma_freq", "sigma_sat_pos", "sigma_sat_vel",
                          "carrier_freq", "ref_carrier_freq"],
                 "2DFO": ["sigma_freq", "sigma_sat_pos", "sigma_sat_vel", "carrier_freq"]}
        a += [d(kw[n]) for n in names[config]]
        if kind == "ellipse":
            a.append(d(kw["probability"]))
        return a

    def gdop_map(self, config, **kw):
        dims = (c_int32 * 2)()
        ptr = getattr(self.lib, f"GDOP_Matrix_{config}")(*self._args(config, kw, "map"), dims)
        assert ptr, "the library returned NULL"
        try:
            n = dims[0] * dims[1]
            return np.ctypeslib.as_array(ptr, shape=(n,)).copy().reshape(dims[0], dims[1])
        finally:
            self.lib.freeBuff(ptr)

    def error_ellipse(self, config, **kw):
        count = (c_int32 * 1)()
        ptr = getattr(self.lib, f"Error_Ellipse_{config}")(*self._args(config, kw, "ellipse"),
                                                          count)
        assert ptr and count[0] == 1258
        try:
            return np.ctypeslib.as_array(ptr, shape=(1258,)).copy()
        finally:
            self.lib.freeBuff(ptr)


@pytest.fixture(scope="session")
def clib():
    path = library_path()
    if not os.path.exists(path):
        pytest.fail(f"built library not found at {path}: run `make build` or set QUORVANE_LIBRARY")
    return CLib(path)


def bits(a) -> np.ndarray:
    """Bit patterns, so that NaN equals NaN and -0.0 differs from 0.0."""
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.uint64)


def assert_bit_equal(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    diff = np.flatnonzero(bits(got).ravel() != bits(want).ravel())
    if diff.size:
        k = diff[0]
        pytest.fail(f"{diff.size} of {got.size} values differ; first at flat index {k}: "
                    f"got {got.ravel()[k]!r} ({float(got.ravel()[k]).hex()}), want "
                    f"{want.ravel()[k]!r} ({float(want.ravel()[k]).hex()})")


# Geometries near the geostationary ring and a low-orbit trio, as dictionaries
# of the package's keyword arguments.
GEO1 = (42164e3, 0.0, 0.0, 0.0, 3.07, 1.0)
GEO2 = (35000e3, 23000e3, 1000e3, -1.5, 2.2, -0.4)
GEO3 = (30000e3, -29000e3, 3000e3, 2.1, 1.9, 0.3)

BASE = {
    "2X1D": dict(sat1=GEO1[:3], sat2=GEO2[:3], station=(10.0, 50.0, 0.0),
                 ref_station=(-5.0, 40.0, 120.0), sigma_time=1e-8, sigma_sat_pos=30.0),
    "DTFO": dict(sat1=GEO1, sat2=GEO2, ref_station=(-5.0, 40.0, 120.0), sigma_time=1e-8,
                 sigma_freq=0.5, sigma_sat_pos=30.0, sigma_sat_vel=0.01, carrier_freq=1.5e9,
                 ref_carrier_freq=1.6e9),
    "2DFO": dict(sat1=GEO1, sat2=GEO2, sat3=GEO3, sigma_freq=0.5, sigma_sat_pos=30.0,
                 sigma_sat_vel=0.01, carrier_freq=1.5e9),
}


@pytest.fixture(scope="module")
def worker_environment():
    """Worker processes inherit this process's environment: the package and
    the library under test."""
    saved = {k: os.environ.get(k) for k in ("PYTHONPATH", "QUORVANE_LIBRARY")}
    os.environ["PYTHONPATH"] = str(ROOT / "python")
    os.environ["QUORVANE_LIBRARY"] = library_path()
    yield
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


def local_cluster(folder, workers: int = 2):
    """A dask LocalCluster of worker processes on loopback, its dashboards too."""
    import logging
    from distributed import LocalCluster
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address="127.0.0.1:0",
                        worker_dashboard_address="127.0.0.1:0", local_directory=str(folder),
                        silence_logs=logging.CRITICAL)
