"""The one module that touches ctypes: finds the shared library and declares
every export's prototype.

Lookup order:

1. the environment variable ``QUORVANE_LIBRARY`` (a file, or a folder that
   holds the library); when it is set nothing else is tried, so a wrong
   setting is reported instead of silently loading another copy;
2. the package folder (a library copied next to these modules);
3. the build folders of a source checkout (``build/src`` and friends);
4. the system search path (``ldconfig``, ``LD_LIBRARY_PATH``, ``PATH`` on
   Windows).
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from ctypes import POINTER, Structure, c_double, c_int32
from pathlib import Path

__all__ = [
    "GeoPoint", "EcefPoint", "SatState", "GridRegion", "EllipseParameters",
    "LibraryNotFoundError", "library", "library_candidates", "load_library",
    "ENV_VAR", "CONTOUR_LENGTH",
]

ENV_VAR = "QUORVANE_LIBRARY"
# Doubles in every error-ellipse contour (629 lon/lat pairs).
CONTOUR_LENGTH = 1258


class GeoPoint(Structure):
    """Geodetic position, LONGITUDE FIRST (degrees, degrees, metres)."""
    _fields_ = [("lon", c_double), ("lat", c_double), ("height", c_double)]


class EcefPoint(Structure):
    """Earth-centred Earth-fixed position (metres)."""
    _fields_ = [("x", c_double), ("y", c_double), ("z", c_double)]


class SatState(Structure):
    """ECEF position (metres) and Earth-fixed velocity (m/s)."""
    _fields_ = [("x", c_double), ("y", c_double), ("z", c_double),
                ("vx", c_double), ("vy", c_double), ("vz", c_double)]


class GridRegion(Structure):
    """Grid bounds (degrees), LATITUDE PAIR FIRST."""
    _fields_ = [("latMin", c_double), ("latMax", c_double),
                ("lonMin", c_double), ("lonMax", c_double)]


class EllipseParameters(Structure):
    """The numbers of one error ellipse (m, m^2, radians, degrees)."""
    _fields_ = [(n, c_double) for n in (
        "eastVariance", "northVariance", "eastNorthCovariance", "semiMajor", "semiMinor",
        "phi", "kappa", "azimuthDeg", "cep50", "r95")]


# Status codes of the exports that return one.
STATUS_OK = 0
STATUS_TEXT = {-1: "a NULL pointer", -2: "a negative count", -3: "an internal error"}


class LibraryNotFoundError(OSError):
    """The quorvane shared library could not be loaded from any place tried."""


def _file_names() -> list[str]:
    if sys.platform.startswith("win") or sys.platform == "cygwin":
        return ["quorvane.dll", "libquorvane.dll"]
    if sys.platform == "darwin":
        return ["libquorvane.dylib", "libquorvane.1.dylib"]
    return ["libquorvane.so", "libquorvane.so.1"]


_PACKAGE_DIR = Path(__file__).resolve().parent
# python/quorvane -> the checkout's root, when run from a source tree.
_SOURCE_ROOT = _PACKAGE_DIR.parent.parent
# Release builds of the checkout; sanitizer builds are left out because their
# libraries need the sanitizer runtime preloaded.
_BUILD_DIRS = ["build/src", "build/src/Release", "build", "build-bench/src", "build-win/src"]


def library_candidates() -> list[str]:
    """The places tried, in order, when QUORVANE_LIBRARY is not set."""
    names = _file_names()
    paths = [str(_PACKAGE_DIR / n) for n in names]
    for d in _BUILD_DIRS:
        paths += [str(_SOURCE_ROOT / d / n) for n in names]
    system = ctypes.util.find_library("quorvane")
    if system:
        paths.append(system)
    # A bare name lets the dynamic loader search its own path.
    paths += names
    return paths


def _env_candidates(value: str) -> list[str]:
    p = Path(value)
    if p.is_dir():
        return [str(p / n) for n in _file_names()]
    return [value]


def load_library(paths: list[str] | None = None) -> ctypes.CDLL:
    """Load the first library that opens and declare every export on it.

    ``paths`` overrides the lookup order (the environment variable included).
    Raises LibraryNotFoundError naming every place tried.
    """
    from_env = False
    if paths is None:
        env = os.environ.get(ENV_VAR)
        if env:
            paths, from_env = _env_candidates(env), True
        else:
            paths = library_candidates()
    tried = []
    for p in paths:
        is_bare = os.sep not in p and "/" not in p
        if not is_bare and not os.path.exists(p):
            tried.append(f"  {p}  (no such file)")
            continue
        try:
            lib = ctypes.CDLL(p)
        except OSError as e:
            tried.append(f"  {p}  ({e})")
            continue
        try:
            _declare(lib)
        except _MissingExport as e:
            tried.append(f"  {p}  (opens, but lacks the export {e})")
            continue
        lib._quorvane_path = p  # type: ignore[attr-defined]
        return lib
    how = (f"{ENV_VAR} is set to {os.environ.get(ENV_VAR)!r}; point it at the built library file"
           if from_env else
           f"build it with `make build` in the source tree, or set {ENV_VAR} to the library file")
    raise LibraryNotFoundError(
        "cannot load the quorvane shared library. Tried, in order:\n" + "\n".join(tried)
        + f"\n{how} (e.g. {ENV_VAR}=build/src/libquorvane.so).")


_P = POINTER
_D = c_double
_DP = POINTER(c_double)
_I32P = POINTER(c_int32)
_I64 = ctypes.c_int64

# Every export: (name, restype, argtypes). Results are POINTER(c_double):
# ctypes' default int restype would truncate a 64-bit pointer. A library
# that lacks any of them is passed over like one that does not open.
_PROTOTYPES = [
    ("GDOP_Matrix_2X1D", _DP,
     [_P(EcefPoint), _P(EcefPoint), _P(GeoPoint), _P(GeoPoint), _P(GridRegion), _D, _D, _D, _I32P]),
    ("Error_Ellipse_2X1D", _DP,
     [_P(EcefPoint), _P(EcefPoint), _P(GeoPoint), _P(GeoPoint), _P(GeoPoint), _D, _D, _D, _I32P]),
    ("GDOP_Matrix_DTFO", _DP,
     [_P(SatState), _P(SatState), _P(GeoPoint), _P(GridRegion), _D, _D, _D, _D, _D, _D, _D, _I32P]),
    ("Error_Ellipse_DTFO", _DP,
     [_P(SatState), _P(SatState), _P(GeoPoint), _P(GeoPoint), _D, _D, _D, _D, _D, _D, _D, _I32P]),
    ("GDOP_Matrix_2DFO", _DP,
     [_P(SatState), _P(SatState), _P(SatState), _P(GridRegion), _D, _D, _D, _D, _D, _I32P]),
    ("Error_Ellipse_2DFO", _DP,
     [_P(SatState), _P(SatState), _P(SatState), _P(GeoPoint), _D, _D, _D, _D, _D, _I32P]),
    ("Covariance_Points_2X1D", c_int32,
     [_P(EcefPoint), _P(EcefPoint), _P(GeoPoint), _P(GeoPoint), _D, _D, _DP, _I64, _DP]),
    ("Covariance_Points_DTFO", c_int32,
     [_P(SatState), _P(SatState), _P(GeoPoint), _D, _D, _D, _D, _D, _D, _DP, _I64, _DP]),
    ("Covariance_Points_2DFO", c_int32,
     [_P(SatState), _P(SatState), _P(SatState), _D, _D, _D, _D, _DP, _I64, _DP]),
    ("Ellipse_Parameters", c_int32, [_DP, _P(GeoPoint), _D, _P(EllipseParameters)]),
    ("freeBuff", None, [_DP]),
]

# The constellation exports, declared so that the library's export list is
# complete here; the description is passed as an address until its records
# are bound (ConstellationDescription in include/quorvane.h).
_PROTOTYPES += [
    ("Check_Constellation", c_int32, [ctypes.c_void_p]),
    ("Covariance_Points_Constellation", c_int32, [ctypes.c_void_p, _DP, _I64, _DP]),
    ("GDOP_Matrix_Constellation", _DP, [ctypes.c_void_p, _P(GridRegion), _D, _I32P]),
    ("Error_Ellipse_Constellation", _DP, [ctypes.c_void_p, _P(GeoPoint), _D, _I32P]),
]


class _MissingExport(Exception):
    """The library opened but lacks one of the exports."""


def _declare(lib: ctypes.CDLL) -> None:
    for name, restype, argtypes in _PROTOTYPES:
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise _MissingExport(name) from None
        fn.restype = restype
        fn.argtypes = argtypes


_LIB: ctypes.CDLL | None = None


def library() -> ctypes.CDLL:
    """The loaded library (loaded on first use, then cached)."""
    global _LIB
    if _LIB is None:
        _LIB = load_library()
    return _LIB


def double_buffer(ptr, n: int):
    """A ctypes array of n doubles over memory at ptr (no copy)."""
    addr = ctypes.cast(ptr, ctypes.c_void_p).value
    return (c_double * n).from_address(addr)


def int32_array(n: int):
    return (c_int32 * n)()


def as_double_pointer(array):
    """POINTER(c_double) to a C-contiguous float64 NumPy array's data."""
    return array.ctypes.data_as(_DP)
