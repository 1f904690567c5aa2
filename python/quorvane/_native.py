"""The one module that touches ctypes: finds the shared library, declares
every export's prototype and owns the buffers the library returns.

Lookup order:

1. the environment variable ``QUORVANE_LIBRARY`` (a file, or a folder that
   holds the library); when it is set nothing else is tried, so a wrong
   setting is reported instead of silently loading another copy;
2. the package's own copy (a wheel carries ``libquorvane.so.1`` next to
   these modules);
3. the build folders of the source checkout around the package
   (``build/src`` and friends), only when the package sits in one;
4. the system's loader, by soname (``libquorvane.so.1``, as the libquorvane1
   package installs it; ``LD_LIBRARY_PATH``, ``PATH`` on Windows).
"""
from __future__ import annotations

import ctypes
import os
import sys
import weakref
from ctypes import POINTER, Structure, c_double, c_int32
from pathlib import Path

import numpy as np

from . import configurations as _configurations

__all__ = [
    "GeoPoint", "EcefPoint", "SatState", "GridRegion", "EllipseParameters",
    "ConstellationSensor", "ConstellationMeasurement", "ConstellationReference",
    "ConstellationDescription", "SolveResult", "TrialOptions", "TrialSummary",
    "SignalSigmas", "ConstellationSignalTerms", "ConstellationLink", "ConstellationSignal",
    "ConstellationSignalBound", "ConstellationPart", "ConstellationWithParts",
    "ConstellationSight", "ConstellationSatelliteCovariance",
    "LibraryNotFoundError", "library", "library_candidates", "load_library",
    "library_path", "library_version", "export", "bare_export", "adopt_grid", "copy_block",
    "take_contour",
    "take_contour_lon_lat",
    "double_ref", "doubles", "double_array", "uint8_array", "uint8_ref", "sensor_array_of",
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
    """The numbers of one error ellipse (m, m^2, radians, degrees); sigmaMajor
    and sigmaMinor are the one-sigma semi-axes."""
    _fields_ = [(n, c_double) for n in (
        "eastVariance", "northVariance", "eastNorthCovariance", "sigmaMajor", "sigmaMinor",
        "phi", "kappa", "azimuthDeg", "cep50", "r95")]


class SignalSigmas(Structure):
    """The cross-ambiguity bound on one pair of channels: sigmaTime (s) and
    sigmaFreq (Hz) of the difference, NaN below the threshold; the effective
    and output SNRs (dB); aboveThreshold 1 or 0. 40 bytes."""
    _fields_ = [("sigmaTime", c_double), ("sigmaFreq", c_double),
                ("effectiveSnrDb", c_double), ("outputSnrDb", c_double),
                ("aboveThreshold", c_int32), ("reserved", c_int32)]


class ConstellationSensor(Structure):
    """One sensor of a constellation: a satellite (kind 0: ECEF position in
    metres, Earth-fixed velocity in m/s, their standard deviations per
    coordinate) or a fixed ground receiver (kind 1: lon, lat in degrees,
    height in metres, LONGITUDE FIRST). 96 bytes."""
    _fields_ = [("kind", c_int32), ("reserved", c_int32)] + [(n, c_double) for n in (
        "x", "y", "z", "vx", "vy", "vz", "sigmaPos", "sigmaVel", "lon", "lat", "height")]


class ConstellationMeasurement(Structure):
    """One difference, through sensorB minus through sensorA (kind 0 TDOA, 1
    FDOA); reference an index or -1; sigma of one arrival time (s) or one
    received frequency (Hz); carrier (Hz, FDOA). 32 bytes."""
    _fields_ = [("kind", c_int32), ("sensorA", c_int32), ("sensorB", c_int32),
                ("reference", c_int32), ("sigma", c_double), ("carrier", c_double)]


class ConstellationReference(Structure):
    """A reference emitter: lon, lat (degrees, LONGITUDE FIRST), height (m),
    carrier (Hz). 32 bytes."""
    _fields_ = [(n, c_double) for n in ("lon", "lat", "height", "carrier")]


class ConstellationSignalTerms(Structure):
    """One difference's signal: bandwidth (Hz), integrationTime (s), the rms
    bandwidth and rms duration as fractions of them, thresholdDb (dB). 40 bytes."""
    _fields_ = [(n, c_double) for n in ("bandwidth", "integrationTime", "rmsBandwidthFactor",
                                        "rmsDurationFactor", "thresholdDb")]


class ConstellationLink(Structure):
    """One sensor's link: gOverT (dB/K), fixedLoss (dB), downlinkCn0 (dB-Hz, inf
    for none; not read for a ground receiver). 24 bytes."""
    _fields_ = [(n, c_double) for n in ("gOverT", "fixedLoss", "downlinkCn0")]


class ConstellationPart(Structure):
    """The header of every optional part of a description: its kind, its
    struct's size, the next part (NULL for none). 16 bytes."""
    _fields_ = [("kind", c_int32), ("size", c_int32), ("next", ctypes.c_void_p)]


class ConstellationSignal(Structure):
    """The signal part (kind PART_SIGNAL): a terms entry per measurement, a
    link per sensor, the EIRP (dBW) and the carrier (Hz). 48 bytes."""
    _fields_ = [("part", ConstellationPart),
                ("terms", POINTER(ConstellationSignalTerms)),
                ("links", POINTER(ConstellationLink)),
                ("eirp", c_double), ("carrier", c_double)]


class ConstellationSatelliteCovariance(Structure):
    """The satellite-covariance part (kind PART_SATELLITE_COVARIANCE): 36
    doubles per sensor (a row-major 6 x 6 ECEF covariance over x, y, z, vx,
    vy, vz in m², m²/s, m²/s²) and a flag per sensor choosing the satellites
    that take it (NULL: all). 32 bytes."""
    _fields_ = [("part", ConstellationPart),
                ("covariances", POINTER(c_double)),
                ("given", POINTER(c_int32))]


class ConstellationSignalBound(Structure):
    """One difference's bound at one point: the channels' SNRs (dB), the
    output SNR (dB) and the sigma (s or Hz, NaN below the threshold). 32 bytes."""
    _fields_ = [(n, c_double) for n in ("snrADb", "snrBDb", "outputSnrDb", "sigma")]


class ConstellationDescription(Structure):
    """A whole constellation: counts, noise mode (0 independent, 1 shared),
    the three arrays, the emitter's height and its standard deviation (m).
    64 bytes. Arrays assigned to its pointer fields are kept alive by it."""
    _fields_ = [("size", c_int32), ("version", c_int32), ("sensorCount", c_int32),
                ("measurementCount", c_int32), ("referenceCount", c_int32), ("noise", c_int32),
                ("sensors", POINTER(ConstellationSensor)),
                ("measurements", POINTER(ConstellationMeasurement)),
                ("references", POINTER(ConstellationReference)),
                ("height", c_double), ("sigmaHeight", c_double)]


class ConstellationSight(Structure):
    """The line-of-sight part (kind PART_SIGHT): the elevation mask (degrees)
    and whether ground receivers are masked (SIGHT_GROUND_*). 32 bytes."""
    _fields_ = [("part", ConstellationPart), ("elevationMaskDeg", c_double),
                ("ground", c_int32), ("reserved", c_int32)]


class ConstellationWithParts(Structure):
    """A description with optional parts (version CONSTELLATION_VERSION_PARTS):
    the description (its size this struct's), then the first part. 72 bytes;
    the library is handed ``withParts.description``."""
    _fields_ = [("description", ConstellationDescription),
                ("parts", POINTER(ConstellationPart))]


class SolveResult(Structure):
    """One solve's outcome: the estimate (lon, lat degrees, LONGITUDE FIRST;
    height m; x, y, z ECEF m), the weighted sum of squares, the status
    (SOLVE_*) and the linearisations made. 64 bytes."""
    _fields_ = [(n, c_double) for n in ("lon", "lat", "height", "x", "y", "z", "cost")] + [
        ("status", c_int32), ("iterations", c_int32)]


class TrialOptions(Structure):
    """How Monte Carlo trials run (see include/quorvane.h). 72 bytes."""
    _fields_ = [("size", c_int32), ("trials", c_int32), ("seed", ctypes.c_uint64),
                ("firstIndex", ctypes.c_int64), ("start", c_int32),
                ("maxIterations", c_int32)] + [(n, c_double) for n in (
                    "priorSigma", "startLon", "startLat", "ambiguitySigmas", "tolerance")]


# The fields of TrialSummary, in order (doubles), then trials and kept.
TRIAL_SUMMARY_FIELDS = (
    "eastVariance", "northVariance", "eastNorthCovariance", "upVariance", "biasEast",
    "biasNorth", "biasUp", "cep50", "ratio", "boundEastVariance", "boundNorthVariance",
    "boundEastNorthCovariance", "failedFraction", "ambiguousFraction", "meanIterations")


class TrialSummary(Structure):
    """The trials at one point (m, m^2, fractions). 128 bytes."""
    _fields_ = [(n, c_double) for n in TRIAL_SUMMARY_FIELDS] + [
        ("trials", c_int32), ("kept", c_int32)]


# QUORVANE_SOLVE_* and QUORVANE_START_*.
SOLVE_CONVERGED, SOLVE_DIVERGED, SOLVE_ITERATION_LIMIT, SOLVE_LEFT_EARTH = range(4)
START_PRIOR, START_FIXED = 0, 1


# QUORVANE_CONSTELLATION_VERSION, QUORVANE_CONSTELLATION_MAX_COUNT and the
# kinds of include/quorvane.h.
CONSTELLATION_VERSION = 1
# QUORVANE_CONSTELLATION_VERSION_PARTS and the part kinds.
CONSTELLATION_VERSION_PARTS = 2
PART_SIGHT, PART_SIGNAL, PART_SATELLITE_COVARIANCE = 1, 2, 3
CONSTELLATION_MAX_COUNT = 1024
SENSOR_SATELLITE, SENSOR_GROUND = 0, 1
MEASUREMENT_TDOA, MEASUREMENT_FDOA, MEASUREMENT_AZIMUTH, MEASUREMENT_ELEVATION = range(4)
SIGHT_GROUND_MASKED, SIGHT_GROUND_ALWAYS = 0, 1
NOISE_INDEPENDENT, NOISE_SHARED = 0, 1
# Error sources of Budget_Points_Constellation (QUORVANE_SOURCE_*).
SOURCE_MEASUREMENT, SOURCE_RECEIVER, SOURCE_POSITION, SOURCE_VELOCITY, SOURCE_HEIGHT = range(5)
# A satellite's errors along one of its orbital axes.
SOURCE_RADIAL, SOURCE_ALONG_TRACK, SOURCE_CROSS_TRACK = 5, 6, 7

# Status codes of the exports that return one.
STATUS_OK = 0
STATUS_TEXT = {
    -1: "a NULL pointer", -2: "a negative count", -3: "an internal error",
    -4: "a constellation description of another size or version than this library's",
    -5: "a constellation without measurements",
    -6: f"more than {CONSTELLATION_MAX_COUNT} sensors, measurements or references",
    -7: "a sensor kind, measurement kind or noise mode the library does not know",
    -8: "a measurement between sensors that do not exist, or a sensor and itself",
    -9: "a measurement naming a reference that does not exist",
    -10: "a frequency difference between two ground receivers (identically zero)",
    -11: "a standard deviation that is negative, NaN or above 1e100 (infinity included)",
    -12: "shared noise with two sigmas (or two sets of signal terms) for one sensor's measurement",
    -13: "an error source the constellation does not have",
    -14: "a signal term out of its range",
    -15: "a constellation description part the library does not know or accept",
    -16: "a constellation without a signal part",
}


class LibraryNotFoundError(OSError):
    """The quorvane shared library could not be loaded from any place tried."""


def _file_names() -> list[str]:
    """The library's file names on this platform, the versioned one first."""
    if sys.platform.startswith("win") or sys.platform == "cygwin":
        return ["quorvane.dll", "libquorvane.dll"]
    if sys.platform == "darwin":
        return ["libquorvane.1.dylib", "libquorvane.dylib"]
    return ["libquorvane.so.1", "libquorvane.so"]


_PACKAGE_DIR = Path(__file__).resolve().parent
# python/quorvane -> the checkout's root, when run from a source tree.
_SOURCE_ROOT = _PACKAGE_DIR.parent.parent
# Release builds of the checkout; sanitizer builds are left out because their
# libraries need the sanitizer runtime preloaded.
_BUILD_DIRS = ["build/src", "build/src/Release", "build", "build-bench/src", "build-win/src"]


def _in_checkout() -> bool:
    return ((_SOURCE_ROOT / "CMakeLists.txt").is_file()
            and (_SOURCE_ROOT / "include" / "quorvane.h").is_file())


def library_candidates() -> list[str]:
    """The places tried, in order, when QUORVANE_LIBRARY is not set."""
    names = _file_names()
    paths = [str(_PACKAGE_DIR / n) for n in names]
    if _in_checkout():
        for d in _BUILD_DIRS:
            paths += [str(_SOURCE_ROOT / d / n) for n in names]
    # The soname alone: the dynamic loader searches its own path. The
    # unversioned name is left out, since it may lead to another major version.
    paths.append(names[0])
    return paths


def _env_candidates(value: str) -> list[str]:
    p = Path(value)
    if p.is_dir():
        return [str(p / n) for n in _file_names()]
    return [value]


def _one_line(text: str) -> str:
    return " ".join(str(text).split())


def load_library(paths: list[str] | None = None) -> ctypes.CDLL:
    """Load the first library that opens and declare every export on it.

    ``paths`` overrides the lookup order (the environment variable included).
    Raises LibraryNotFoundError, one line naming every place tried and what to do.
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
            tried.append(f"{p} (no such file)")
            continue
        try:
            lib = ctypes.CDLL(p)
        except OSError as e:
            where = "the system's library path: " if is_bare else ""
            tried.append(f"{p} ({where}{_one_line(e)})")
            continue
        try:
            _declare(lib)
        except _MissingExport as e:
            tried.append(f"{p} (opens, but lacks the export {e})")
            continue
        lib._quorvane_path = p  # type: ignore[attr-defined]
        return lib
    if from_env:
        how = (f"point {ENV_VAR} (now {os.environ.get(ENV_VAR)!r}) at a built library file "
               f"or its folder, or unset it")
    else:
        how = (f"set {ENV_VAR} to the library file, run `make build` in the source checkout, "
               f"or install the package (pip install ./python, or the libquorvane1 .deb)")
    raise LibraryNotFoundError(
        f"cannot load the quorvane shared library: {how}; tried {'; '.join(tried)}")


_P = POINTER
_D = c_double
_DP = POINTER(c_double)
_I32P = POINTER(c_int32)
_I64 = ctypes.c_int64

_RECORD_TYPES = {_configurations.ECEF: EcefPoint, _configurations.STATE: SatState,
                 _configurations.GEO: GeoPoint,
                 _configurations.DESCRIPTION: ConstellationDescription}


def _configuration_prototypes(c) -> list:
    """The exports of a configuration (map, ellipse, points and, if it has one,
    the masked map): its records, then its doubles, each with the arguments of
    its kind around them."""
    records = [_P(_RECORD_TYPES[r.kind]) for r in c.records]
    numbers = [_D] * len(c.numbers)
    protos = [
        (c.gdop_export, _DP, records + [_P(GridRegion), _D] + numbers + [_I32P]),
        (c.ellipse_export, _DP, records + [_P(GeoPoint)] + numbers + [_D, _I32P]),
        (c.covariance_export, c_int32, records + numbers + [_DP, _I64, _DP]),
    ]
    if c.masked_gdop_export is not None:
        # ... numbers, then the mask (degrees), the visible bytes and their count.
        protos.append((c.masked_gdop_export, _DP, records + [_P(GridRegion), _D] + numbers
                       + [_D, POINTER(ctypes.c_uint8), _I64, _I32P]))
    return protos


# Every export: (name, restype, argtypes). Results are POINTER(c_double):
# ctypes' default int restype would truncate a 64-bit pointer. A library
# that lacks any of them is passed over like one that does not open.
_PROTOTYPES = [proto for c in _configurations.ALL for proto in _configuration_prototypes(c)]
_PROTOTYPES += [
    ("Ellipse_Parameters", c_int32, [_DP, _P(GeoPoint), _D, _P(EllipseParameters)]),
    ("freeBuff", None, [_DP]),
    ("Library_Version", c_int32, [_I32P, _I32P, _I32P]),
    # Line of sight: sensors, sensorCount, lonLat, pointCount, height, then
    # the mask (Visibility_Points) and the caller's output array.
    ("Elevation_Points", c_int32, [_P(EcefPoint), c_int32, _DP, c_int32, _D, _DP]),
    ("Visibility_Points", c_int32,
     [_P(EcefPoint), c_int32, _DP, c_int32, _D, _D, POINTER(ctypes.c_uint8)]),
    # snr1Db, snr2Db, bandwidth, integrationTime, rmsBandwidthFactor,
    # rmsDurationFactor, thresholdDb, out
    ("Signal_Sigmas", c_int32, [_D] * 7 + [_P(SignalSigmas)]),
]

# The constellation's check; its map, ellipse and points exports come from
# its record above.
_PROTOTYPES += [
    ("Check_Constellation", c_int32, [_P(ConstellationDescription)]),
    # description, lonLat, count, sourceKind, sourceIndex, covariances
    ("Budget_Points_Constellation", c_int32,
     [_P(ConstellationDescription), _DP, _I64, c_int32, c_int32, _DP]),
    # description, measured, referenceMeasured, start, maxIterations, tolerance, result
    ("Solve_Constellation", c_int32,
     [_P(ConstellationDescription), _DP, _DP, _P(GeoPoint), c_int32, _D, _P(SolveResult)]),
    # description, options, lonLat, count, summaries, solutions
    ("Monte_Carlo_Constellation", c_int32,
     [_P(ConstellationDescription), _P(TrialOptions), _DP, _I64, _P(TrialSummary), _DP]),
    # description, lonLat, count, used
    ("Measurements_Used_Constellation", c_int32,
     [_P(ConstellationDescription), _DP, _I64, _I32P]),
    # description, lonLat, count, bounds
    ("Signal_Points_Constellation", c_int32,
     [_P(ConstellationDescription), _DP, _I64, _P(ConstellationSignalBound)]),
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
    """A ctypes array of n doubles over memory at ptr, a non-null
    POINTER(c_double) (no copy)."""
    # addressof(contents): the pointer's address at a tenth of the cost of a
    # cast to c_void_p.
    return (c_double * n).from_address(ctypes.addressof(ptr.contents))


def int32_array(n: int):
    return (c_int32 * n)()


def doubles(*values: float):
    """A ctypes array of the given doubles (a point's (lon, lat) for a call on one point)."""
    return (c_double * len(values))(*values)


def sensor_array_of(records) -> ctypes.Array:
    """The positions of satellite records (EcefPoint or SatState, whose first
    three doubles are x, y, z) as an array of EcefPoint, copied byte for byte."""
    data = b"".join([bytes(r)[:ctypes.sizeof(EcefPoint)] for r in records])
    return (EcefPoint * max(len(records), 1)).from_buffer_copy(data) if records else (
        EcefPoint * 1)()


def double_array(n: int):
    return (c_double * n)()


def uint8_array(n: int):
    return (ctypes.c_uint8 * n)()


def as_double_pointer(array):
    """POINTER(c_double) to a C-contiguous float64 NumPy array's data."""
    return array.ctypes.data_as(_DP)


def double_ref(array):
    """A reference to a writable, C-contiguous float64 array's first double,
    for an argument declared POINTER(c_double): the same address as
    as_double_pointer at a seventh of its cost, for the calls on one point."""
    if array.size and array.flags.writeable and array.flags.c_contiguous:
        return ctypes.byref(c_double.from_buffer(array))
    return as_double_pointer(array)


def uint8_ref(array):
    """double_ref for a uint8 array, for an argument declared POINTER(c_uint8)."""
    if array.size and array.flags.writeable and array.flags.c_contiguous:
        return ctypes.byref(ctypes.c_uint8.from_buffer(array))
    return array.ctypes.data_as(POINTER(ctypes.c_uint8))


def export(name: str):
    """An export of the loaded library, by name."""
    return getattr(_LIB if _LIB is not None else library(), name)


def bare_export(name: str):
    """A second handle on an export, with its result type and no argument
    types: for calls whose arguments are ctypes objects already (records by
    reference, c_double numbers, arrays), formed once and checked before,
    which ctypes then passes without converting each again."""
    lib = library()
    fn = lib[name]
    fn.restype = getattr(lib, name).restype
    return fn


def library_path() -> str:
    """The path the loaded library was opened from (a bare name when the
    dynamic loader searched for it)."""
    return library()._quorvane_path  # type: ignore[attr-defined]


def library_version() -> tuple[int, int, int] | None:
    """(major, minor, patch) of the loaded library, None if the call fails."""
    fn = library().Library_Version
    v = [c_int32(), c_int32(), c_int32()]
    if fn(*(ctypes.byref(x) for x in v)) != STATUS_OK:
        return None
    return (v[0].value, v[1].value, v[2].value)


def adopt_grid(ptr, dims, rows: int, cols: int, name: str) -> np.ndarray:
    """The library's grid as a NumPy array, checked against the expected shape.

    No copy: a large map exists once in memory; freeBuff runs when the last
    view of the array goes.
    """
    lib = library()
    if not ptr:
        raise MemoryError(f"{name} could not allocate a grid of {rows} x {cols} doubles")
    if (dims[0], dims[1]) != (rows, cols):
        lib.freeBuff(ptr)
        raise RuntimeError(f"{name} returned {dims[0]} x {dims[1]}, expected {rows} x {cols}")
    if rows * cols == 0:
        lib.freeBuff(ptr)
        return np.empty((rows, cols), dtype=np.float64)
    try:
        buf = double_buffer(ptr, rows * cols)
        weakref.finalize(buf, lib.freeBuff, ptr)
    except BaseException:
        lib.freeBuff(ptr)
        raise
    return np.frombuffer(buf, dtype=np.float64).reshape(rows, cols)


def copy_block(ptr, dims, out: np.ndarray, what: str) -> None:
    """Copy the library's grid of out's shape into out (C-contiguous rows of a
    map), and release it."""
    rows, cols = out.shape
    if not ptr:
        raise MemoryError(f"{what} could not be allocated")
    try:
        if (dims[0], dims[1]) != (rows, cols):
            raise RuntimeError(f"{what} came back {dims[0]} x {dims[1]}, expected {rows} x {cols}")
        if out.flags.c_contiguous:
            # Other threads run during the copy (ctypes releases the
            # interpreter lock); the free below is too short to be worth that.
            ctypes.memmove(out.ctypes.data, ptr, out.nbytes)
        else:
            out[...] = np.frombuffer(double_buffer(ptr, rows * cols),
                                     dtype=np.float64).reshape(rows, cols)
    finally:
        _free_holding_the_gil()(ptr)


_FREE_HOLDING_THE_GIL = None


def _free_holding_the_gil():
    """freeBuff called without releasing the interpreter lock: a map's thread
    back from the library does not queue for the lock once more just to free."""
    global _FREE_HOLDING_THE_GIL
    if _FREE_HOLDING_THE_GIL is None:
        address = ctypes.cast(library().freeBuff, ctypes.c_void_p).value
        _FREE_HOLDING_THE_GIL = ctypes.PYFUNCTYPE(None, _DP)(address)
    return _FREE_HOLDING_THE_GIL


_CONTOUR = c_double * CONTOUR_LENGTH


def take_contour(ptr, count, name: str) -> np.ndarray:
    """A copy of the library's contour (CONTOUR_LENGTH doubles), its buffer
    released (once, here, whatever happens)."""
    if not ptr:
        raise MemoryError(f"{name} could not allocate its contour")
    try:
        if count[0] != CONTOUR_LENGTH:
            raise RuntimeError(f"{name} wrote count {count[0]}, expected {CONTOUR_LENGTH}")
        # addressof(contents): the pointer's address at a tenth of the cost
        # of a cast to c_void_p.
        return np.frombuffer(_CONTOUR.from_address(ctypes.addressof(ptr.contents)),
                             dtype=np.float64).copy()
    finally:
        (_FREE_HOLDING_THE_GIL or _free_holding_the_gil())(ptr)


def take_contour_lon_lat(ptr, count, name: str) -> tuple[np.ndarray, np.ndarray]:
    """take_contour's samples, the longitudes and the latitudes: two strided
    views of its one copy, which they own between them (one contiguous copy
    costs a quarter of two strided ones)."""
    v = take_contour(ptr, count, name)
    return v[0::2], v[1::2]
