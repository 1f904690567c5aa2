"""GDOP maps and error ellipses over the quorvane C library.

Every function checks its arguments first and raises ``ValueError`` saying
what is wrong and what is expected; the C library itself validates nothing.
Units: degrees, metres, seconds, hertz, metres per second.

Records may be given as sequences or NumPy arrays:

- satellite of 2X1D: ``(x, y, z)`` ECEF metres;
- satellite of DTFO and 2DFO: ``(x, y, z, vx, vy, vz)`` ECEF metres and
  Earth-fixed m/s;
- ground point: ``(lon, lat)`` or ``(lon, lat, height)``, LONGITUDE FIRST,
  degrees and metres;
- region: ``(lat_min, lat_max, lon_min, lon_max)``, LATITUDE PAIR FIRST, as
  the C ``GridRegion``, or a mapping with those four keys.
"""
from __future__ import annotations

import concurrent.futures
import math
import os
import sys
import threading
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from . import _native
from ._native import EcefPoint, GeoPoint, GridRegion, SatState

__all__ = [
    "CONFIGURATIONS", "GdopMap", "ErrorEllipse",
    "gdop_matrix_2x1d", "gdop_matrix_dtfo", "gdop_matrix_2dfo",
    "error_ellipse_2x1d", "error_ellipse_dtfo", "error_ellipse_2dfo",
    "gdop_map", "error_ellipse", "grid_count", "grid_axis", "covariance",
    "ellipse_parameters", "error_budget", "ErrorBudget", "ERROR_SOURCES",
]

CONFIGURATIONS = ("2X1D", "DTFO", "2DFO")

# Grids above this many points are computed row by row when progress is
# requested (the single call gives no sign of life until it returns).
_PROGRESS_ROWS_THRESHOLD = 1_000_000

# --------------------------------------------------------------------------
# Results


@dataclass(frozen=True)
class GdopMap:
    """A GDOP map: ``values[i, j]`` (metres) at ``lat[i]``, ``lon[j]`` (degrees).

    ``lat`` and ``lon`` are the library's axes (first value, then repeated
    addition of ``step``); ``inputs`` holds the arguments of the call.
    """
    configuration: str
    lat: np.ndarray
    lon: np.ndarray
    values: np.ndarray
    inputs: dict = field(repr=False)

    @property
    def shape(self) -> tuple[int, int]:
        return self.values.shape


@dataclass(frozen=True)
class ErrorEllipse:
    """An error-ellipse contour: 629 (lon, lat) samples (degrees) around ``target``.

    The samples run a little less than two turns (sample j and j + 314
    nearly coincide); ``ring()`` gives one closed turn.

    ``semi_major`` and ``semi_minor`` (metres) are the contour's, at
    ``probability`` (``kappa`` times the one-sigma ``a`` and ``b``);
    ``azimuth`` is the major axis's direction (degrees clockwise from North,
    in [0, 180)). These and the fields below are the library's numbers
    (``Ellipse_Parameters`` on the P at the target): the local East and North
    variances and their covariance (m²), the one-sigma semi-axes ``a`` >= ``b``
    (m), ``phi`` (radians from East toward North, the contour's orientation
    angle), ``kappa`` = sqrt(-2 ln(1 - probability)), and ``cep50``/``r95``
    (m), the radii of the circles around the target that hold the emitter
    with probability 0.5 and 0.95.
    """
    configuration: str
    lon: np.ndarray
    lat: np.ndarray
    target: tuple[float, float]
    probability: float
    semi_major: float
    semi_minor: float
    azimuth: float
    inputs: dict = field(repr=False)
    east_variance: float
    north_variance: float
    east_north_covariance: float
    a: float
    b: float
    phi: float
    kappa: float
    cep50: float
    r95: float

    def ring(self) -> tuple[np.ndarray, np.ndarray]:
        """One turn of the contour, closed (first point repeated), lon and lat."""
        lon = np.append(self.lon[:315], self.lon[0])
        lat = np.append(self.lat[:315], self.lat[0])
        return lon, lat


# --------------------------------------------------------------------------
# Validation


def _finite_number(name: str, value: Any, what: str) -> float:
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number ({what}), got {value!r}") from None
    if not math.isfinite(x):
        raise ValueError(f"{name} must be a finite number ({what}), got {x!r}")
    return x


def sigma_text(values: Mapping[str, float]) -> str:
    """The standard deviations and carrier of a call's keyword arguments, for
    titles: 'σt 50 ns, σpos 100 m'."""
    parts = []
    if "sigma_time" in values:
        parts.append(f"σt {values['sigma_time'] * 1e9:g} ns")
    if "sigma_freq" in values:
        parts.append(f"σf {values['sigma_freq']:g} Hz")
    parts.append(f"σpos {values['sigma_sat_pos']:g} m")
    if "sigma_sat_vel" in values:
        parts.append(f"σvel {values['sigma_sat_vel'] * 1e3:g} mm/s")
    if "carrier_freq" in values:
        parts.append(f"f {values['carrier_freq'] / 1e6:g} MHz")
    return ", ".join(parts)


def _sigma(name: str, value: Any, unit: str) -> float:
    x = _finite_number(name, value, unit)
    if x < 0.0:
        raise ValueError(f"{name} must be a standard deviation >= 0 ({unit}), got {x!r}")
    return x


def _frequency(name: str, value: Any) -> float:
    x = _finite_number(name, value, "Hz")
    if x <= 0.0:
        raise ValueError(f"{name} must be a positive carrier frequency (Hz), got {x!r}")
    return x


def _record(name: str, value: Any, lengths: Sequence[int], fields: str) -> np.ndarray:
    try:
        a = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a sequence of numbers {fields}, got {value!r}") from None
    if a.ndim != 1 or a.shape[0] not in lengths:
        n = a.shape[0] if a.ndim == 1 else f"shape {a.shape}"
        want = " or ".join(str(k) for k in lengths)
        raise ValueError(f"{name} must have {want} values {fields}, got {n}")
    bad = np.flatnonzero(~np.isfinite(a))
    if bad.size:
        raise ValueError(f"{name} must be finite {fields}, got {a[bad[0]]!r} at index {bad[0]}")
    return a


def _ecef(name: str, value: Any) -> EcefPoint:
    a = _record(name, value, (3,), "(x, y, z in ECEF metres)")
    return EcefPoint(*(float(v) for v in a))


def _sat_state(name: str, value: Any) -> SatState:
    a = _record(name, value, (6,), "(x, y, z in ECEF metres, vx, vy, vz in m/s)")
    return SatState(*(float(v) for v in a))


def _geo(name: str, value: Any) -> GeoPoint:
    a = _record(name, value, (2, 3), "(lon, lat in degrees[, height in metres])")
    lon, lat = float(a[0]), float(a[1])
    if not -90.0 <= lat <= 90.0:
        raise ValueError(f"{name} latitude must lie in [-90, 90] degrees, got {lat!r} "
                         "(ground points are longitude first: (lon, lat, height))")
    return GeoPoint(lon, lat, float(a[2]) if a.shape[0] == 3 else 0.0)


_REGION_KEYS = ("lat_min", "lat_max", "lon_min", "lon_max")


def _region(value: Any) -> GridRegion:
    if isinstance(value, Mapping):
        missing = [k for k in _REGION_KEYS if k not in value]
        if missing:
            raise ValueError(f"region is missing {', '.join(missing)} (degrees)")
        value = [value[k] for k in _REGION_KEYS]
    a = _record("region", value, (4,), "(lat_min, lat_max, lon_min, lon_max in degrees)")
    for k in (0, 1):
        if not -90.0 <= a[k] <= 90.0:
            raise ValueError(f"region {_REGION_KEYS[k]} must lie in [-90, 90] degrees, got "
                             f"{a[k]!r} (the region is latitude pair first)")
    return GridRegion(*(float(v) for v in a))


def grid_count(lo: float, hi: float, step: float) -> int:
    """Rows (or columns) the library gives: trunc((hi - lo) / step + 1.0)."""
    q = (hi - lo) / step + 1.0
    if not (-2147483649.0 < q < 2147483648.0):
        return -2147483648
    return int(q)  # truncation toward zero, as the C conversion


def grid_axis(first: float, step: float, count: int) -> np.ndarray:
    """The library's axis: first, first + step, ... by repeated addition."""
    axis = np.empty(max(count, 0), dtype=np.float64)
    v = float(first)
    for k in range(axis.shape[0]):
        axis[k] = v
        v = v + step  # Python floats are the same doubles as the C sweep's
    return axis


def _memory_bytes() -> int | None:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


def _grid_shape(region: GridRegion, step: Any) -> tuple[float, int, int]:
    s = _finite_number("step", step, "degrees")
    if s == 0.0:
        raise ValueError("step must be a non-zero finite number of degrees, got 0.0")
    rows = grid_count(region.latMin, region.latMax, s)
    cols = grid_count(region.lonMin, region.lonMax, s)
    for n, what, lo, hi in ((rows, "latitude rows", region.latMin, region.latMax),
                            (cols, "longitude columns", region.lonMin, region.lonMax)):
        if n == -2147483648:
            raise ValueError(f"region with step {s!r} gives more {what} than a grid can hold "
                             f"(at most 2147483647); use a larger step")
        if n <= 0:
            order = "min <= max" if s > 0 else "min >= max for a negative step"
            raise ValueError(f"region gives no {what}: {lo!r} .. {hi!r} with step {s!r} gives "
                             f"{n}; expected {order}")
    _check_memory(rows, cols)
    return s, rows, cols


def _check_memory(rows: int, cols: int) -> None:
    need = rows * cols * 8
    mem = _memory_bytes()
    if need > sys.maxsize or (mem is not None and need > mem):
        have = f"{mem / 2**30:.1f} GiB" if mem is not None else "the address space"
        raise ValueError(f"grid of {rows} x {cols} points needs {need / 2**30:.1f} GiB, more "
                         f"than this machine's memory ({have}); use a larger step or a "
                         "smaller region")


def _probability(value: Any) -> float:
    p = _finite_number("probability", value, "in [0, 1)")
    if not 0.0 <= p < 1.0:
        raise ValueError(f"probability must lie in [0, 1), got {p!r} "
                         "(e.g. 0.3935 for the one-sigma ellipse, 0.95 for 95 %)")
    return p


# --------------------------------------------------------------------------
# Buffers


def _adopt_grid(lib, ptr, rows: int, cols: int) -> np.ndarray:
    """A NumPy view of the library's grid; freeBuff runs when the last view goes.

    No copy: a large map exists once in memory.
    """
    try:
        buf = _native.double_buffer(ptr, rows * cols)
        weakref.finalize(buf, lib.freeBuff, ptr)
    except BaseException:
        lib.freeBuff(ptr)
        raise
    return np.frombuffer(buf, dtype=np.float64).reshape(rows, cols)


def _checked_grid(lib, ptr, dims, rows: int, cols: int, name: str) -> np.ndarray:
    if not ptr:
        raise MemoryError(f"{name} could not allocate a grid of {rows} x {cols} doubles")
    if (dims[0], dims[1]) != (rows, cols):
        lib.freeBuff(ptr)
        raise RuntimeError(f"{name} returned {dims[0]} x {dims[1]}, expected {rows} x {cols}")
    if rows * cols == 0:
        lib.freeBuff(ptr)
        return np.empty((rows, cols), dtype=np.float64)
    return _adopt_grid(lib, ptr, rows, cols)


def _copy_contour(lib, ptr, count, name: str) -> np.ndarray:
    if not ptr:
        raise MemoryError(f"{name} could not allocate its contour")
    try:
        if count[0] != _native.CONTOUR_LENGTH:
            raise RuntimeError(f"{name} wrote count {count[0]}, expected {_native.CONTOUR_LENGTH}")
        return np.array(_native.double_buffer(ptr, _native.CONTOUR_LENGTH), dtype=np.float64)
    finally:
        lib.freeBuff(ptr)


# --------------------------------------------------------------------------
# Maps


class _Progress:
    """A one-line progress bar on stderr, thread-safe."""

    def __init__(self, total: int, label: str, stream=None):
        self.total, self.label, self.done = total, label, 0
        self.stream = stream if stream is not None else sys.stderr
        self.lock = threading.Lock()
        self.shown = -1

    def step(self, n: int = 1) -> None:
        if n <= 0:
            return
        with self.lock:
            self.done += n
            pct = 100 * self.done // self.total
            if pct != self.shown:
                self.shown = pct
                bar = "#" * (pct // 4)
                self.stream.write(f"\r{self.label} [{bar:<25}] {pct:3d}%")
                if self.done >= self.total:
                    self.stream.write("\n")
                self.stream.flush()


def _sweep(name: str, call: Callable, region: GridRegion, step: float, rows: int, cols: int,
           workers: int | None, progress, block_rows: int | None = None) -> np.ndarray:
    """Run the library's sweep: one call, or one call per block of rows.

    A block call starts at its first row's latitude from the full axis and
    adds step repeatedly, as the full call does from lat_min, so its rows are
    the very latitudes of the full call; each value depends only on its
    point, so the blocks reproduce the single call bit for bit. The block's
    lat_max sits half a step past its last row, far from a count boundary.
    """
    lib = _native.library()
    workers = 1 if workers is None else int(workers)
    if workers < 1:
        raise ValueError(f"workers must be a positive number of threads, got {workers}")
    if block_rows is not None and int(block_rows) < 1:
        raise ValueError(f"block_rows must be a positive number of rows, got {block_rows}")
    show = progress if callable(progress) else None
    if progress is True or (progress == "auto" and rows * cols >= _PROGRESS_ROWS_THRESHOLD):
        show = _Progress(rows, f"{name} {rows} x {cols}").step
    if workers == 1 and show is None and block_rows is None:
        dims = _native.int32_array(2)
        ptr = call(region, step, dims)
        return _checked_grid(lib, ptr, dims, rows, cols, name)

    if block_rows is None:
        # Blocks of at least ~250k points keep the per-call overhead small,
        # and several blocks per worker keep the threads busy to the end.
        block_rows = max(1, min(-(-rows // (4 * workers)), max(1, 250_000 // max(cols, 1))))
        if show is not None:
            block_rows = min(block_rows, max(1, rows // 100))
    block_rows = int(block_rows)
    lat = grid_axis(region.latMin, step, rows)
    out = np.empty((rows, cols), dtype=np.float64)

    def one_block(i0: int) -> None:
        k = min(block_rows, rows - i0)
        top = float(lat[i0 + k - 1]) + 0.5 * step if k > 1 else float(lat[i0])
        r = GridRegion(float(lat[i0]), top, region.lonMin, region.lonMax)
        dims = _native.int32_array(2)
        ptr = call(r, step, dims)
        if not ptr:
            raise MemoryError(f"{name} could not allocate rows {i0} to {i0 + k - 1}")
        try:
            if (dims[0], dims[1]) != (k, cols):
                raise RuntimeError(f"{name} block at row {i0} came back {dims[0]} x {dims[1]}, "
                                   f"expected {k} x {cols}")
            out[i0:i0 + k, :] = np.frombuffer(_native.double_buffer(ptr, k * cols),
                                              dtype=np.float64).reshape(k, cols)
        finally:
            lib.freeBuff(ptr)
        if show is not None:
            show(k)

    starts = range(0, rows, block_rows)
    if workers == 1:
        for i0 in starts:
            one_block(i0)
    else:
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            for f in [pool.submit(one_block, i0) for i0 in starts]:
                f.result()
    return out


def _sigma_in(unit: str) -> Callable[[str, Any], float]:
    return lambda name, value: _sigma(name, value, unit)


# Each configuration's model arguments in the order of its C functions, with
# their checks: its records first, then its standard deviations and carriers.
# Every export of a configuration takes these and adds its own (a region and
# step, a target and probability, or points).
_MODEL_ARGS: dict[str, tuple[tuple[str, Callable[[str, Any], Any]], ...]] = {
    "2X1D": (("sat1", _ecef), ("sat2", _ecef), ("station", _geo), ("ref_station", _geo),
             ("sigma_time", _sigma_in("seconds")), ("sigma_sat_pos", _sigma_in("metres"))),
    "DTFO": (("sat1", _sat_state), ("sat2", _sat_state), ("ref_station", _geo),
             ("sigma_time", _sigma_in("seconds")), ("sigma_freq", _sigma_in("Hz")),
             ("sigma_sat_pos", _sigma_in("metres")), ("sigma_sat_vel", _sigma_in("m/s")),
             ("carrier_freq", _frequency), ("ref_carrier_freq", _frequency)),
    "2DFO": (("sat1", _sat_state), ("sat2", _sat_state), ("sat3", _sat_state),
             ("sigma_freq", _sigma_in("Hz")), ("sigma_sat_pos", _sigma_in("metres")),
             ("sigma_sat_vel", _sigma_in("m/s")), ("carrier_freq", _frequency)),
}


class _ModelArgs:
    """A configuration's model arguments, checked: the records and the
    numbers as the C functions take them, and both as plain values."""

    def __init__(self, config: str, values: Mapping[str, Any]):
        checked = [(name, check(name, values[name])) for name, check in _MODEL_ARGS[config]]
        self.records = [v for _, v in checked if not isinstance(v, float)]
        self.numbers = [v for _, v in checked if isinstance(v, float)]
        self.plain_records = {n: _plain(v) for n, v in checked if not isinstance(v, float)}
        self.plain_numbers = {n: v for n, v in checked if isinstance(v, float)}


def _plain(record) -> tuple:
    return _g(record) if isinstance(record, GeoPoint) else tuple(_f(record))


def _gdop_map(config: str, values: Mapping[str, Any]) -> GdopMap:
    m = _ModelArgs(config, values)
    reg = _region(values["region"])
    st_, rows, cols = _grid_shape(reg, values["step"])
    name = f"GDOP_Matrix_{config}"
    fn = getattr(_native.library(), name)

    def call(r, s, dims):
        return fn(*m.records, r, s, *m.numbers, dims)

    grid = _sweep(name, call, reg, st_, rows, cols, values["workers"], values["progress"],
                  values["block_rows"])
    inputs = dict(**m.plain_records, region=_r(reg), step=st_, **m.plain_numbers)
    return _make_map(config, inputs, reg, st_, rows, cols, grid)


def _error_ellipse(config: str, values: Mapping[str, Any]) -> ErrorEllipse:
    m = _ModelArgs(config, values)
    tg = _geo("target", values["target"])
    p = _probability(values["probability"])
    name = f"Error_Ellipse_{config}"
    lib = _native.library()
    count = _native.int32_array(1)
    ptr = getattr(lib, name)(*m.records, tg, *m.numbers, p, count)
    contour = _copy_contour(lib, ptr, count, name)
    inputs = dict(**m.plain_records, target=_g(tg), **m.plain_numbers, probability=p)
    return _make_ellipse(config, contour, tg, p, inputs)


def _make_map(config: str, inputs: dict, region: GridRegion, step: float, rows: int, cols: int,
              values: np.ndarray) -> GdopMap:
    return GdopMap(configuration=config,
                   lat=grid_axis(region.latMin, step, rows),
                   lon=grid_axis(region.lonMin, step, cols),
                   values=values, inputs=inputs)


def gdop_matrix_2x1d(*, sat1, sat2, station, ref_station, region, step, sigma_time,
                     sigma_sat_pos, workers: int | None = None, progress=False,
                     block_rows: int | None = None) -> GdopMap:
    """GDOP map of the two-time-difference configuration (``GDOP_Matrix_2X1D``).

    Parameters
    ----------
    sat1, sat2 : (x, y, z)
        Satellite positions, ECEF metres.
    station : (lon, lat[, height])
        Ground station of the second time difference (degrees, metres).
    ref_station : (lon, lat[, height])
        Reference station (degrees, metres).
    region : (lat_min, lat_max, lon_min, lon_max) or mapping
        Grid bounds (degrees), latitude pair first.
    step : float
        Grid spacing on both axes (degrees), non-zero.
    sigma_time : float
        Standard deviation of one time measurement (seconds).
    sigma_sat_pos : float
        Standard deviation of each satellite position coordinate (metres).
    workers : int, optional
        Threads computing blocks of rows in parallel (same values, bit for bit;
        ctypes releases the GIL during each call).
    progress : bool, "auto" or callable
        A progress bar on stderr (``"auto"``: for large maps only); a callable
        is called with the number of rows just finished.
    block_rows : int, optional
        Rows per library call when the map is computed in blocks (chosen from
        the map's size when not given).

    Returns
    -------
    GdopMap
        Values in metres.
    """
    return _gdop_map("2X1D", locals())


def gdop_matrix_dtfo(*, sat1, sat2, ref_station, region, step, sigma_time, sigma_freq,
                     sigma_sat_pos, sigma_sat_vel, carrier_freq, ref_carrier_freq,
                     workers: int | None = None, progress=False,
                     block_rows: int | None = None) -> GdopMap:
    """GDOP map of the time-and-frequency-difference configuration (``GDOP_Matrix_DTFO``).

    Parameters
    ----------
    sat1, sat2 : (x, y, z, vx, vy, vz)
        Satellite ECEF positions (metres) and Earth-fixed velocities (m/s).
    ref_station : (lon, lat[, height])
        Position of the reference emitter (degrees, metres).
    region, step
        As for :func:`gdop_matrix_2x1d`.
    sigma_time : float
        Standard deviation of one time measurement (seconds).
    sigma_freq : float
        Standard deviation of one received-frequency measurement (Hz).
    sigma_sat_pos, sigma_sat_vel : float
        Satellite position (metres) and velocity (m/s) standard deviations.
    carrier_freq, ref_carrier_freq : float
        Carrier of the emitter and of the reference emitter (Hz), positive.
    workers, progress, block_rows
        As for :func:`gdop_matrix_2x1d`.
    """
    return _gdop_map("DTFO", locals())


def gdop_matrix_2dfo(*, sat1, sat2, sat3, region, step, sigma_freq, sigma_sat_pos,
                     sigma_sat_vel, carrier_freq, workers: int | None = None,
                     progress=False, block_rows: int | None = None) -> GdopMap:
    """GDOP map of the two-frequency-difference configuration (``GDOP_Matrix_2DFO``).

    Parameters
    ----------
    sat1 : (x, y, z, vx, vy, vz)
        Satellite common to both differences (ECEF metres, m/s).
    sat2, sat3 : (x, y, z, vx, vy, vz)
        The other two satellites.
    region, step
        As for :func:`gdop_matrix_2x1d`.
    sigma_freq : float
        Standard deviation of one received-frequency measurement (Hz).
    sigma_sat_pos, sigma_sat_vel : float
        Satellite position (metres) and velocity (m/s) standard deviations.
    carrier_freq : float
        The emitter's carrier (Hz), positive.
    workers, progress, block_rows
        As for :func:`gdop_matrix_2x1d`.
    """
    return _gdop_map("2DFO", locals())


# --------------------------------------------------------------------------
# Ellipses


def _make_ellipse(config: str, contour: np.ndarray, target: GeoPoint, p: float,
                  inputs: dict) -> ErrorEllipse:
    lon, lat = contour[0::2].copy(), contour[1::2].copy()
    kw = {k: v for k, v in inputs.items() if k not in ("target", "probability")}
    P = covariance(config, lon=target.lon, lat=target.lat, **kw)
    e = ellipse_parameters(P, (target.lon, target.lat), p)
    return ErrorEllipse(configuration=config, lon=lon, lat=lat, target=(target.lon, target.lat),
                        probability=p, semi_major=e["kappa"] * e["a"],
                        semi_minor=e["kappa"] * e["b"], azimuth=e["azimuth"], inputs=inputs,
                        **{k: e[k] for k in ("east_variance", "north_variance",
                                             "east_north_covariance", "a", "b", "phi", "kappa",
                                             "cep50", "r95")})


def error_ellipse_2x1d(*, sat1, sat2, station, ref_station, target, sigma_time, sigma_sat_pos,
                       probability) -> ErrorEllipse:
    """Error ellipse of the two-time-difference configuration (``Error_Ellipse_2X1D``).

    Arguments as for :func:`gdop_matrix_2x1d`, and

    target : (lon, lat[, height])
        The point whose ellipse is formed (degrees); its height is ignored.
    probability : float
        Probability that the emitter lies inside the ellipse, in [0, 1).
    """
    return _error_ellipse("2X1D", locals())


def error_ellipse_dtfo(*, sat1, sat2, ref_station, target, sigma_time, sigma_freq, sigma_sat_pos,
                       sigma_sat_vel, carrier_freq, ref_carrier_freq,
                       probability) -> ErrorEllipse:
    """Error ellipse of the DTFO configuration (``Error_Ellipse_DTFO``).

    Arguments as for :func:`gdop_matrix_dtfo` (without region and step), and
    ``target`` and ``probability`` as for :func:`error_ellipse_2x1d`.
    """
    return _error_ellipse("DTFO", locals())


def error_ellipse_2dfo(*, sat1, sat2, sat3, target, sigma_freq, sigma_sat_pos, sigma_sat_vel,
                       carrier_freq, probability) -> ErrorEllipse:
    """Error ellipse of the 2DFO configuration (``Error_Ellipse_2DFO``).

    Arguments as for :func:`gdop_matrix_2dfo` (without region and step), and
    ``target`` and ``probability`` as for :func:`error_ellipse_2x1d`.
    """
    return _error_ellipse("2DFO", locals())


# --------------------------------------------------------------------------
# By configuration name

_MAPS = {"2X1D": gdop_matrix_2x1d, "DTFO": gdop_matrix_dtfo, "2DFO": gdop_matrix_2dfo}
_ELLIPSES = {"2X1D": error_ellipse_2x1d, "DTFO": error_ellipse_dtfo, "2DFO": error_ellipse_2dfo}


def _config(name: str) -> str:
    key = str(name).upper()
    if key not in _MAPS:
        raise ValueError(f"configuration must be one of {', '.join(CONFIGURATIONS)}, got {name!r}")
    return key


def gdop_map(configuration: str, **kwargs) -> GdopMap:
    """GDOP map of a configuration by name ('2X1D', 'DTFO' or '2DFO')."""
    return _MAPS[_config(configuration)](**kwargs)


def error_ellipse(configuration: str, **kwargs) -> ErrorEllipse:
    """Error ellipse of a configuration by name ('2X1D', 'DTFO' or '2DFO')."""
    return _ELLIPSES[_config(configuration)](**kwargs)


def _f(s) -> list[float]:
    return [getattr(s, n) for n, _ in s._fields_]


def _g(p: GeoPoint) -> tuple[float, float, float]:
    return (p.lon, p.lat, p.height)


def _r(r: GridRegion) -> tuple[float, float, float, float]:
    return (r.latMin, r.latMax, r.lonMin, r.lonMax)


# --------------------------------------------------------------------------
# Error budget

# The variances each configuration's P is linear in, by the keyword of their
# standard deviation.
ERROR_SOURCES = {
    "2X1D": ("sigma_time", "sigma_sat_pos"),
    "DTFO": ("sigma_time", "sigma_freq", "sigma_sat_pos", "sigma_sat_vel"),
    "2DFO": ("sigma_freq", "sigma_sat_pos", "sigma_sat_vel"),
}

SOURCE_NAMES = {"sigma_time": "time", "sigma_freq": "frequency",
                "sigma_sat_pos": "satellite position", "sigma_sat_vel": "satellite velocity"}


@dataclass(frozen=True)
class ErrorBudget:
    """Each error source's part of the position variance trace P (m²).

    P = H⁻¹ R H⁻ᵀ is linear in the variances that make R, so the part of one
    source is P with every other standard deviation set to 0. ``variance[k]``
    is that part of trace P (m², the square of the GDOP that source alone
    gives) and ``share[k]`` its fraction of ``total`` (the parts add up to
    the total, up to rounding). Over a map the arrays have the map's shape
    and ``lat``/``lon`` are its axes; at points they have the points' shape.
    """
    configuration: str
    total: np.ndarray
    variance: dict
    share: dict
    lat: np.ndarray | None = None
    lon: np.ndarray | None = None

    @property
    def sources(self) -> tuple[str, ...]:
        return tuple(self.variance)

    def dominant(self) -> np.ndarray:
        """Index into ``sources`` of the largest part at each point (-1 where undefined)."""
        parts = np.stack([self.variance[s] for s in self.sources])
        ok = np.all(np.isfinite(parts), axis=0) & (self.total > 0)
        return np.where(ok, np.argmax(np.where(np.isfinite(parts), parts, -1.0), axis=0), -1)


def _alone(configuration: str, kwargs: dict, source: str) -> dict:
    kw = dict(kwargs)
    for s in ERROR_SOURCES[configuration]:
        if s != source:
            kw[s] = 0.0
    return kw


def _shares(total: np.ndarray, variance: dict) -> dict:
    with np.errstate(invalid="ignore", divide="ignore"):
        return {s: np.where(total > 0, v / total, np.nan) for s, v in variance.items()}


def error_budget(configuration: str, *, lon=None, lat=None, workers: int | None = None,
                 **kwargs) -> ErrorBudget:
    """Each error source's share of the position variance, over a map or at points.

    Parameters
    ----------
    configuration : '2X1D', 'DTFO' or '2DFO'
    lon, lat : array_like, optional
        Points (degrees) to evaluate at; without them ``region`` and ``step``
        in ``kwargs`` give a map.
    workers : int, optional
        Threads for the maps, as in :func:`gdop_map`.
    **kwargs
        The configuration's arguments, as for its ``gdop_matrix_*`` function
        (without ``region`` and ``step`` when points are given).
    """
    config = _config(configuration)
    sources = ERROR_SOURCES[config]
    for s in sources:
        if s not in kwargs:
            raise ValueError(f"error_budget for {config} needs {s}")
    if lon is not None or lat is not None:
        if lon is None or lat is None:
            raise ValueError("error_budget needs both lon and lat for points")
        lon_a = np.asarray(lon, dtype=np.float64)
        lat_a = np.asarray(lat, dtype=np.float64)
        if lon_a.shape != lat_a.shape:
            raise ValueError(f"lon and lat must have one shape, got {lon_a.shape} and "
                             f"{lat_a.shape}")

        def trace(kw):
            return _trace_at_points(config, kw, lon_a, lat_a)

        total = trace(kwargs)
        variance = {s: trace(_alone(config, kwargs, s)) for s in sources}
        return ErrorBudget(config, total, variance, _shares(total, variance))

    total_map = gdop_map(config, workers=workers, **kwargs)
    total = total_map.values ** 2
    variance = {s: gdop_map(config, workers=workers, **_alone(config, kwargs, s)).values ** 2
                for s in sources}
    return ErrorBudget(config, total, variance, _shares(total, variance), total_map.lat,
                       total_map.lon)


def _trace_at_points(config: str, kw: dict, lon: np.ndarray, lat: np.ndarray) -> np.ndarray:
    """trace P (m²) at each point, summed as the map sums it."""
    P = covariance(config, lon=lon, lat=lat, **kw)
    if config == "2X1D":  # each model's own order of the three additions
        return (P[..., 1, 1] + P[..., 0, 0]) + P[..., 2, 2]
    return (P[..., 0, 0] + P[..., 1, 1]) + P[..., 2, 2]


# --------------------------------------------------------------------------
# Covariance at points and ellipse numbers


def _points(lon, lat) -> tuple[np.ndarray, tuple[int, ...]]:
    """(lon, lat) arrays as one interleaved C array of pairs, and their shape."""
    try:
        lo = np.asarray(lon, dtype=np.float64)
        la = np.asarray(lat, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("lon and lat must be numbers or arrays of numbers (degrees)") from None
    if lo.shape != la.shape:
        raise ValueError(f"lon and lat must have one shape, got {lo.shape} and {la.shape}")
    bad = np.flatnonzero(~(np.isfinite(lo) & np.isfinite(la)).ravel())
    if bad.size:
        raise ValueError(f"lon and lat must be finite (degrees), got "
                         f"({lo.ravel()[bad[0]]!r}, {la.ravel()[bad[0]]!r}) at point {bad[0]}")
    out = np.flatnonzero((np.abs(la) > 90.0).ravel())
    if out.size:
        raise ValueError(f"lat must lie in [-90, 90] degrees, got {la.ravel()[out[0]]!r} at "
                         f"point {out[0]}")
    pairs = np.empty((lo.size, 2), dtype=np.float64)
    pairs[:, 0] = lo.ravel()
    pairs[:, 1] = la.ravel()
    return pairs, lo.shape


def _check_status(name: str, status: int) -> None:
    if status != _native.STATUS_OK:
        what = _native.STATUS_TEXT.get(status, f"status {status}")
        raise RuntimeError(f"{name} failed: {what}")


def covariance(configuration: str, *, lon, lat, **kwargs) -> np.ndarray:
    """The 3x3 ECEF position covariance P (m²) at points on the surface.

    Parameters
    ----------
    configuration : '2X1D', 'DTFO' or '2DFO'
    lon, lat : float or array_like
        The points (degrees), one shape.
    **kwargs
        The configuration's arguments, as for its ``gdop_matrix_*`` function
        without ``region`` and ``step``.

    Returns
    -------
    ndarray of shape lon.shape + (3, 3)
        P at each point, bit for bit the P the map and the ellipse form there
        (sqrt((P[0,0] + P[1,1]) + P[2,2]) is the map's value); nine NaN where
        the geometry is singular.
    """
    config = _config(configuration)
    pairs, shape = _points(lon, lat)
    n = pairs.shape[0]
    out = np.empty((n, 9), dtype=np.float64)
    name = f"Covariance_Points_{config}"
    fn = getattr(_native.library(), name)
    unknown = set(kwargs) - {n for n, _ in _MODEL_ARGS[config]}
    if unknown:
        raise ValueError(f"covariance for {config} takes no {', '.join(sorted(unknown))}")
    missing = [n for n, _ in _MODEL_ARGS[config] if n not in kwargs]
    if missing:
        raise TypeError(f"covariance for {config} needs {', '.join(missing)}")
    m = _ModelArgs(config, kwargs)
    args = m.records + m.numbers
    status = fn(*args, _native.as_double_pointer(pairs), n, _native.as_double_pointer(out))
    _check_status(name, status)
    return out.reshape(shape + (3, 3))


def ellipse_parameters(P, target, probability: float) -> dict:
    """The numbers of the error ellipse of covariance P (3x3, ECEF, m²) at target.

    Returns a dict: east_variance, north_variance, east_north_covariance (m²),
    a, b (one-sigma semi-axes, m), phi (radians), kappa, azimuth (degrees
    clockwise from North), cep50, r95 (m). See :class:`ErrorEllipse`.
    """
    fn = _native.library().Ellipse_Parameters
    m = np.ascontiguousarray(np.asarray(P, dtype=np.float64))
    if m.shape != (3, 3):
        raise ValueError(f"P must be a 3x3 covariance (m^2), got shape {m.shape}")
    tg = _geo("target", target)
    p = _finite_number("probability", probability, "in [0, 1)")
    if not 0.0 <= p <= 1.0:
        raise ValueError(f"probability must lie in [0, 1], got {p!r}")
    out = _native.EllipseParameters()
    _check_status("Ellipse_Parameters", fn(_native.as_double_pointer(m), tg, p, out))
    return {"east_variance": out.eastVariance, "north_variance": out.northVariance,
            "east_north_covariance": out.eastNorthCovariance, "a": out.semiMajor,
            "b": out.semiMinor, "phi": out.phi, "kappa": out.kappa, "azimuth": out.azimuthDeg,
            "cep50": out.cep50, "r95": out.r95}
