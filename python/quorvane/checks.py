"""Argument checks: each turns a user's value into what the library takes, or
raises ValueError saying what is wrong and what is expected.

The C library validates nothing, so everything is checked here first. Numbers
are real numbers: a bool or a string is refused, not converted ('20e-9' and
True are not standard deviations). The grid arithmetic the checks share with
the library (counts, axes) lives here too.
"""
from __future__ import annotations

import functools
import math
import numbers
import operator
import os
import sys
from typing import Any, Mapping, Sequence

import numpy as np

from . import configurations
from ._native import ConstellationDescription, EcefPoint, GeoPoint, GridRegion, SatState

__all__ = [
    "finite_number", "sigma", "frequency", "count", "cores", "workers", "progress", "real_array",
    "record", "ecef", "sat_state", "geo", "region", "REGION_KEYS", "grid_count", "grid_axis",
    "grid_shape", "check_memory", "probability", "points", "model_argument",
    "plain_record", "region_tuple", "wrap_lon", "normalise_region", "axis_text",
    "GROUND_HEIGHT_M", "plain_numbers", "plain_point", "record_argument", "grid_step",
    "normalised_region", "grid_counts", "block_region",
]

_NOT_NUMBERS = (bool, np.bool_, str, bytes)


def finite_number(name: str, value: Any, what: str) -> float:
    """A finite real number; ``what`` is its unit or range, for the message."""
    if isinstance(value, _NOT_NUMBERS):
        raise ValueError(f"{name} must be a number ({what}), got {value!r}")
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number ({what}), got {value!r}") from None
    if not math.isfinite(x):
        raise ValueError(f"{name} must be a finite number ({what}), got {x!r}")
    return x


def sigma(name: str, value: Any, unit: str) -> float:
    x = finite_number(name, value, unit)
    if x < 0.0:
        raise ValueError(f"{name} must be a standard deviation >= 0 ({unit}), got {x!r}")
    return x


def frequency(name: str, value: Any) -> float:
    x = finite_number(name, value, "Hz")
    if x <= 0.0:
        raise ValueError(f"{name} must be a positive carrier frequency (Hz), got {x!r}")
    return x


def count(name: str, value: Any, what: str) -> int:
    """A positive whole number (an int, or a float with no fraction)."""
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        n = int(value)
    elif isinstance(value, (float, np.floating)) and math.isfinite(value) and value == int(value):
        n = int(value)
    else:
        raise ValueError(f"{name} must be a positive whole number of {what}, got {value!r}")
    if n < 1:
        raise ValueError(f"{name} must be a positive number of {what}, got {n}")
    return n


def cores() -> int:
    """The cores this process may run on (its CPU affinity, which a container
    or taskset may narrow below the machine's count)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def workers(value: Any) -> int:
    """Threads for a map: None means all the cores this process may run on."""
    return cores() if value is None else count("workers", value, "threads")


def progress(value: Any):
    """False, True, 'auto' or a callable taking the rows just finished."""
    if (value is None or isinstance(value, (bool, np.bool_)) or callable(value)
            or (isinstance(value, str) and value == "auto")):
        return bool(value) if isinstance(value, np.bool_) else value
    raise ValueError(f"progress must be True, False, 'auto' or a callable, got {value!r}")


def real_array(name: str, value: Any, fields: str) -> np.ndarray:
    """value as float64, refusing bools and strings among its elements."""
    if isinstance(value, _NOT_NUMBERS) or (
            isinstance(value, (list, tuple)) and any(isinstance(v, _NOT_NUMBERS) for v in value)):
        raise ValueError(f"{name} must be a sequence of numbers {fields}, got {value!r}")
    try:
        raw = np.asarray(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a sequence of numbers {fields}, got {value!r}") from None
    if raw.dtype.kind not in "iuf":
        raise ValueError(f"{name} must be a sequence of numbers {fields}, got {value!r}")
    return np.asarray(raw, dtype=np.float64)


def record(name: str, value: Any, lengths: Sequence[int], fields: str) -> np.ndarray:
    a = real_array(name, value, fields)
    if a.ndim != 1 or a.shape[0] not in lengths:
        n = a.shape[0] if a.ndim == 1 else f"shape {a.shape}"
        want = " or ".join(str(k) for k in lengths)
        raise ValueError(f"{name} must have {want} values {fields}, got {n}")
    bad = np.flatnonzero(~np.isfinite(a))
    if bad.size:
        raise ValueError(f"{name} must be finite {fields}, got {a[bad[0]]!r} at index {bad[0]}")
    return a


# The fast path of the checks. A record or a point given as plain Python
# numbers is read without NumPy (a few hundred nanoseconds instead of tens
# of microseconds). It only ever accepts: anything it does not take whole,
# the array path (record, points) checks, so the values are the same floats
# and every refusal is the array path's, with its message.

# Ints NumPy and float() turn into the same double, whatever the dtype
# NumPy picks for the sequence they are in.
_EXACT_INT = 2 ** 53


def _plain_number(v) -> float | None:
    """v as a float when it is a finite float (or NumPy float64) or an int
    held exactly; None otherwise."""
    t = type(v)
    if t is float or t is np.float64:
        x = float(v)
        return x if x - x == 0.0 else None  # inf - inf and NaN - NaN are NaN
    if t is int and -_EXACT_INT <= v <= _EXACT_INT:
        return float(v)
    return None


_FLOAT = {float}


def plain_numbers(value: Any, lengths: Sequence[int]) -> tuple[float, ...] | None:
    """The floats of a tuple or list of one of ``lengths`` finite plain
    numbers (the same as record's), or None: the array path decides."""
    if (type(value) is not tuple and type(value) is not list) or len(value) not in lengths:
        return None
    if set(map(type, value)) == _FLOAT:
        total = sum(value)
        if total - total == 0.0:  # every one finite (an inf or a NaN makes the sum one)
            return tuple(value)
    out = []
    for v in value:
        x = _plain_number(v)
        if x is None:
            return None
        out.append(x)
    return tuple(out)


def plain_point(lon: Any, lat: Any) -> tuple[float, float] | None:
    """One (lon, lat) given as plain finite numbers with the latitude in
    [-90, 90], as floats (points' values), or None: points decides."""
    x, y = _plain_number(lon), _plain_number(lat)
    if x is None or y is None or not -90.0 <= y <= 90.0:
        return None
    return x, y


def _record_floats(name: str, value: Any, lengths: Sequence[int], fields: str) -> tuple:
    v = plain_numbers(value, lengths)
    if v is None:
        v = tuple(float(x) for x in record(name, value, lengths, fields))
    return v


def _ecef_values(name: str, value: Any) -> tuple:
    return _record_floats(name, value, (3,), "(x, y, z in ECEF metres)")


def _state_values(name: str, value: Any) -> tuple:
    return _record_floats(name, value, (6,), "(x, y, z in ECEF metres, vx, vy, vz in m/s)")


def ecef(name: str, value: Any) -> EcefPoint:
    return EcefPoint(*_ecef_values(name, value))


def sat_state(name: str, value: Any) -> SatState:
    return SatState(*_state_values(name, value))


# Heights of ground points (metres above the ellipsoid): the deepest ocean
# trench to the edge of space. A height outside is a typing error (a
# kilometre given as a metre, a sign), never a place on the ground.
GROUND_HEIGHT_M = (-12_000.0, 100_000.0)


def geo(name: str, value: Any) -> GeoPoint:
    """A ground point; its longitude wrapped into [-180, 180]."""
    return GeoPoint(*_geo_values(name, value))


def _geo_values(name: str, value: Any) -> tuple[float, float, float]:
    a = _record_floats(name, value, (2, 3), "(lon, lat in degrees[, height in metres])")
    lon, lat = float(wrap_lon(a[0])), a[1]
    if not -90.0 <= lat <= 90.0:
        raise ValueError(f"{name} latitude must lie in [-90, 90] degrees, got {lat!r} "
                         "(ground points are longitude first: (lon, lat, height))")
    h = a[2] if len(a) == 3 else 0.0
    lo, hi = GROUND_HEIGHT_M
    if not lo <= h <= hi:
        raise ValueError(f"{name} height must lie in [{lo:g}, {hi:g}] metres above the "
                         f"ellipsoid (a ground point), got {h!r}")
    return lon, lat, h


def wrap_lon(lon):
    """Longitudes (degrees) in [-180, 180]: those already there unchanged, bit
    for bit; others moved by a multiple of 360 (190 -> -170, -190 -> 170).
    A float for a scalar, an array for an array. Every longitude the package
    writes goes through this."""
    if type(lon) is float and -180.0 <= lon <= 180.0:
        return lon  # the common case, without NumPy
    a = np.asarray(lon, dtype=np.float64)
    inside = (a >= -180.0) & (a <= 180.0)
    out = np.where(inside, a, a - 360.0 * np.floor((a + 180.0) / 360.0))
    return float(out) if out.ndim == 0 else out


def axis_text(values, lat: bool = False) -> np.ndarray:
    """A grid axis as printed in files: 9 decimals of a degree (0.1 mm on the
    ground, so each printed node reads back to within 0.06 mm of the
    library's), longitudes wrapped into [-180, 180], latitudes never printed
    beyond +-90 (repeated addition of the step may carry the last node a few
    ULP past it)."""
    a = np.asarray(values, dtype=np.float64)
    a = np.clip(a, -90.0, 90.0) if lat else wrap_lon(a)
    text = np.char.mod("%.9f", np.atleast_1d(a))
    # "-0.000000000" reads as a negative zero: print the node as 0.
    return np.where(text == "-0.000000000", "0.000000000", text)


_RECORD_CHECKS = {configurations.ECEF: ecef, configurations.STATE: sat_state,
                  configurations.GEO: geo}
# A record's checked fields and its C type, by kind.
_RECORD_VALUES = {configurations.ECEF: (_ecef_values, EcefPoint),
                  configurations.STATE: (_state_values, SatState),
                  configurations.GEO: (_geo_values, GeoPoint)}


def _description(name: str, value: Any):
    from . import constellation
    return constellation.as_description(value, name)


_RECORD_CHECKS[configurations.DESCRIPTION] = _description


def model_argument(argument, value: Any):
    """A configuration's argument checked: a C record for a record argument,
    a float for a number (see configurations)."""
    if isinstance(argument, configurations.RecordArgument):
        return _RECORD_CHECKS[argument.kind](argument.keyword, value)
    if argument.kind == configurations.SIGMA:
        return sigma(argument.keyword, value, argument.unit)
    return frequency(argument.keyword, value)


# Lengths of the records by kind, for the fast path.
_RECORD_LENGTHS = {configurations.ECEF: (3,), configurations.STATE: (6,),
                   configurations.GEO: (2, 3)}


def record_argument(argument, value: Any) -> tuple[Any, tuple]:
    """A record argument checked: its C record and the record's fields as
    floats (plain_record of it), made once.

    A tuple of finite floats that needs nothing more than its length checked
    (a ground point: inside [-180, 180], [-90, 90] and the ground heights)
    is taken as it is; anything else goes through the checks of its kind."""
    kind = argument.kind
    if kind == configurations.DESCRIPTION:
        d = _description(argument.keyword, value)
        return d, d.constellation
    if (type(value) is tuple and len(value) in _RECORD_LENGTHS[kind]
            and set(map(type, value)) == _FLOAT):
        total = sum(value)
        if total - total == 0.0:  # every one finite
            values, ctype = _RECORD_VALUES[kind]
            if kind != configurations.GEO:
                return ctype(*value), value
            lo, hi = GROUND_HEIGHT_M
            v = value if len(value) == 3 else (value[0], value[1], 0.0)
            if -180.0 <= v[0] <= 180.0 and -90.0 <= v[1] <= 90.0 and lo <= v[2] <= hi:
                return ctype(*v), v
    values, ctype = _RECORD_VALUES[kind]
    v = values(argument.keyword, value)
    return ctype(*v), v


_FIELD_GETTERS: dict = {}


def plain_record(r):
    """A C record's fields as a tuple of floats; a constellation description
    as the Constellation it was built from."""
    if isinstance(r, ConstellationDescription):
        return r.constellation
    get = _FIELD_GETTERS.get(type(r))
    if get is None:
        get = _FIELD_GETTERS[type(r)] = operator.attrgetter(*(n for n, _ in r._fields_))
    return get(r)


REGION_KEYS = ("lat_min", "lat_max", "lon_min", "lon_max")


def region(value: Any) -> GridRegion:
    """(lat_min, lat_max, lon_min, lon_max) in degrees, or a mapping with those keys."""
    if isinstance(value, Mapping):
        missing = [k for k in REGION_KEYS if k not in value]
        if missing:
            raise ValueError(f"region is missing {', '.join(missing)} (degrees)")
        value = [value[k] for k in REGION_KEYS]
    v = plain_numbers(value, (4,))
    if v is not None and -90.0 <= v[0] <= 90.0 and -90.0 <= v[1] <= 90.0:
        return GridRegion(*v)
    a = record("region", value, (4,), "(lat_min, lat_max, lon_min, lon_max in degrees)")
    for k in (0, 1):
        if not -90.0 <= a[k] <= 90.0:
            raise ValueError(f"region {REGION_KEYS[k]} must lie in [-90, 90] degrees, got "
                             f"{a[k]!r} (the region is latitude pair first)")
    return GridRegion(*(float(v) for v in a))


def grid_step(value: Any) -> float:
    """A grid step: a non-zero finite number of degrees (negative: descending axes)."""
    s = finite_number("step", value, "degrees")
    if s == 0.0:
        raise ValueError(f"step must be a non-zero finite number of degrees, got {s!r}")
    return s


def normalise_region(value: Any, step: Any) -> GridRegion:
    """A region checked, its longitudes made one continuous range.

    A region with lon_min > lon_max (a positive step; lon_min < lon_max for a
    negative one) crosses the antimeridian: 170 .. -170 is the 20 degrees
    170 .. 190, and the library is called with that continuous range. Both
    bounds are then moved by the same multiple of 360 so the western one
    lies in [-180, 180): a region already there keeps its bounds bit for
    bit. More than 360 degrees of longitude is refused.
    """
    return normalised_region(region(value), grid_step(step))


def normalised_region(r: GridRegion, s: float) -> GridRegion:
    """normalise_region of a checked region and a checked step (grid_step)."""
    lo, hi = r.lonMin, r.lonMax
    if s > 0.0 and lo > hi:
        hi += 360.0
    elif s < 0.0 and lo < hi:
        lo += 360.0
    west = min(lo, hi)
    if not -180.0 <= west < 180.0:
        k = 360.0 * math.floor((west + 180.0) / 360.0)
        lo, hi = lo - k, hi - k
    if abs(hi - lo) > 360.0:
        raise ValueError(f"region spans {abs(hi - lo):g} degrees of longitude "
                         f"({r.lonMin!r} .. {r.lonMax!r}); at most 360 (lon_min > lon_max "
                         f"is a region across 180: 170 .. -170 is 170E to 170W)")
    return GridRegion(r.latMin, r.latMax, lo, hi)


def region_tuple(r: GridRegion) -> tuple[float, float, float, float]:
    return (r.latMin, r.latMax, r.lonMin, r.lonMax)


def grid_count(lo: float, hi: float, step: float) -> int:
    """Rows (or columns) the library gives: trunc((hi - lo) / step + 1.0)."""
    q = (hi - lo) / step + 1.0
    if not (-2147483649.0 < q < 2147483648.0):
        return -2147483648
    return int(q)  # truncation toward zero, as the C conversion


def grid_axis(first: float, step: float, count: int) -> np.ndarray:
    """The library's axis: first, first + step, ... by repeated addition."""
    axis = np.empty(max(count, 0), dtype=np.float64)
    axis.fill(step)
    if count > 0:
        axis[0] = first
    # accumulate adds in order, each sum from the one before, in the same
    # doubles as the C sweep's: axis[k] = axis[k - 1] + step.
    return np.add.accumulate(axis, out=axis)


def _upper_bound(first: float, last: float, step: float, count: int) -> float:
    """A bound that gives exactly ``count`` nodes from ``first``, whose last is ``last``.

    Half a step past the last node keeps trunc((hi - lo) / step + 1) clear of
    both neighbouring integers, whatever the rounding of the repeated sums.
    """
    if count == 1:
        return first
    for f in (0.5, 0.25, 0.75):
        hi = last + f * step
        if grid_count(first, hi, step) == count:
            return hi
    raise RuntimeError(f"no bound gives {count} nodes from {first!r} to {last!r} with step "
                       f"{step!r}")


def block_region(lat_nodes, lon_nodes, step: float) -> GridRegion:
    """The region whose grid is exactly these nodes of the full axes.

    The library starts each axis at the region's minimum and adds step
    repeatedly, so a block that starts at a node of the full axis reproduces
    the full call's following nodes, and with them its values, bit for bit.
    """
    lat0, lat1 = float(lat_nodes[0]), float(lat_nodes[-1])
    lon0, lon1 = float(lon_nodes[0]), float(lon_nodes[-1])
    return GridRegion(lat0, _upper_bound(lat0, lat1, step, len(lat_nodes)),
                      lon0, _upper_bound(lon0, lon1, step, len(lon_nodes)))


@functools.cache
def _memory_bytes() -> int | None:
    """The machine's memory, read once."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


def grid_shape(r: GridRegion, step: Any, in_memory: bool = True) -> tuple[float, int, int]:
    """The checked step and the grid's rows and columns; ValueError for a grid
    without points, or larger than memory when it is to be held in memory
    (``in_memory``; a map streamed to disk block by block need not fit)."""
    return grid_counts(r, grid_step(step), in_memory)


def grid_counts(r: GridRegion, s: float, in_memory: bool = True) -> tuple[float, int, int]:
    """grid_shape of a checked step (grid_step)."""
    rows = grid_count(r.latMin, r.latMax, s)
    cols = grid_count(r.lonMin, r.lonMax, s)
    for n, what, lo, hi in ((rows, "latitude rows", r.latMin, r.latMax),
                            (cols, "longitude columns", r.lonMin, r.lonMax)):
        if n == -2147483648:
            raise ValueError(f"region with step {s!r} gives more {what} than a grid can hold "
                             f"(at most 2147483647); use a larger step")
        if n <= 0:
            order = "min <= max" if s > 0 else "min >= max for a negative step"
            raise ValueError(f"region gives no {what}: {lo!r} .. {hi!r} with step {s!r} gives "
                             f"{n}; expected {order}")
    if in_memory:
        check_memory(rows, cols)
    return s, rows, cols


def check_memory(rows: int, cols: int) -> None:
    need = rows * cols * 8
    mem = _memory_bytes()
    if need > sys.maxsize or (mem is not None and need > mem):
        have = f"{mem / 2**30:.1f} GiB" if mem is not None else "the address space"
        raise ValueError(f"grid of {rows} x {cols} points needs {need / 2**30:.1f} GiB, more "
                         f"than this machine's memory ({have}); use a larger step or a "
                         "smaller region")


def probability(value: Any) -> float:
    """The probability inside an ellipse, in [0, 1)."""
    p = finite_number("probability", value, "in [0, 1)")
    if not 0.0 <= p < 1.0:
        raise ValueError(f"probability must lie in [0, 1), got {p!r} "
                         "(e.g. 0.3935 for the one-sigma ellipse, 0.95 for 95 %)")
    return p


def points(lon, lat) -> tuple[np.ndarray, tuple[int, ...]]:
    """(lon, lat) arrays as one interleaved C array of pairs, and their shape."""
    what = "lon and lat must be numbers or arrays of numbers (degrees)"
    try:
        lo = real_array("lon", lon, "(degrees)")
        la = real_array("lat", lat, "(degrees)")
    except ValueError:
        raise ValueError(what) from None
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
