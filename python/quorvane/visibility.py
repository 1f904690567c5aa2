"""Line of sight: whether the satellites of a measurement are above the
horizon of the points where it is evaluated.

A satellite below a point's horizon receives nothing from an emitter there,
so the model's numbers at that point describe a measurement that cannot be
made. The package masks such points by default: a node of a map, a point of
a covariance list or an ellipse target where a satellite the configuration
uses is below the elevation mask has no value (NaN). The mask covers the
satellites only: the ground station of 2X1D is the configuration's own
abstraction of its second measurement, not a radio link from every emitter
on the map, and is not masked.

The elevations are the library's (``Elevation_Points`` and
``Visibility_Points``): against the plane normal to the point's geodetic up,
on the library's ellipsoid, no refraction, no terrain.
"""
from __future__ import annotations

import math
from typing import Any, Mapping, Sequence

import numpy as np

from . import _native, checks, timescale
from ._native import EcefPoint

__all__ = [
    "DEFAULT_MASK_DEG", "mask_deg", "satellites", "elevations", "visible_points",
    "visible_rows", "mask_rows", "check_reference", "hidden_satellites",
    "MASK_BLOCK_POINTS", "sensor_array", "visible_point", "visible_at",
]

# The default elevation mask (degrees): the geometric horizon.
DEFAULT_MASK_DEG = 0.0

# Points per library call: a block of rows of a large map, so the
# interleaved (lon, lat) array stays small and the int32 count is never near
# its limit.
MASK_BLOCK_POINTS = 1 << 20


def mask_deg(value: Any) -> float | None:
    """The elevation mask checked: None (no mask) or degrees in [-90, 90]."""
    if value is None:
        return None
    x = checks.finite_number("elevation_mask_deg", value, "degrees, or None for no mask")
    if not -90.0 <= x <= 90.0:
        raise ValueError(f"elevation_mask_deg must lie in [-90, 90] degrees, got {x!r}")
    return x


def satellites(config, plain_records: Mapping[str, Sequence[float]]) -> list[tuple[str, tuple]]:
    """(keyword, ECEF position) of each satellite the configuration uses."""
    return [(name, tuple(map(float, state[:3])))
            for name, state in config.satellites_in(plain_records)]


def sensor_array(positions: Sequence[Sequence[float]]):
    """The satellites' positions as the library's array of EcefPoint: build it
    once for the calls of one result."""
    return (EcefPoint * max(len(positions), 1))(*(tuple(map(float, p[:3])) for p in positions))



def _status(name: str, status: int) -> None:
    if status != _native.STATUS_OK:
        raise RuntimeError(f"{name} failed: "
                           f"{_native.STATUS_TEXT.get(status, f'status {status}')}")


def _pairs(lon, lat) -> tuple[np.ndarray, tuple[int, ...]]:
    lo = np.asarray(lon, dtype=np.float64)
    la = np.asarray(lat, dtype=np.float64)
    lo, la = np.broadcast_arrays(lo, la)
    pairs = np.empty((lo.size, 2), dtype=np.float64)
    pairs[:, 0] = lo.ravel()
    pairs[:, 1] = la.ravel()
    return pairs, lo.shape


def _one_point(lon, lat, height) -> tuple[float, float, float] | None:
    """A single point given as Python floats: the library is called for it
    without NumPy (None: the array path)."""
    if type(lon) is float and type(lat) is float and type(height) is float:
        return lon, lat, height
    return None


def _elevations_at(sensors, m: int, lon: float, lat: float, height: float) -> list[float]:
    """Elevation (degrees) of each of the m sensors from one point."""
    out = _native.double_array(max(m, 1))
    _status("Elevation_Points", _native.export("Elevation_Points")(
        sensors, m, _native.doubles(lon, lat), 1, height, out))
    return out[:m]


def visible_point(sensors, m: int, lon: float, lat: float, mask: float,
                  height: float = 0.0) -> bool:
    """Whether every one of the m sensors (sensor_array) is at elevation >=
    mask (degrees) from one point: the library's Visibility_Points for it."""
    return visible_at(sensors, m, _native.doubles(lon, lat), mask, height)


def visible_at(sensors, m: int, point, mask: float, height: float = 0.0) -> bool:
    """visible_point at a point given as the library's (lon, lat) array."""
    out = _native.uint8_array(1)
    status = _native.export("Visibility_Points")(sensors, m, point, 1, height, mask, out)
    if status != _native.STATUS_OK:
        _status("Visibility_Points", status)
    return bool(out[0])


def elevations(positions: Sequence[Sequence[float]], lon, lat,
               height: float = 0.0) -> np.ndarray:
    """Elevation (degrees) of each satellite seen from each point.

    Returns an array of shape ``broadcast(lon, lat).shape + (len(positions),)``;
    NaN where a satellite is at the point itself.
    """
    pairs, shape = _pairs(lon, lat)
    n, m = pairs.shape[0], len(positions)
    out = np.empty((n, m), dtype=np.float64)
    sensors = sensor_array(positions)
    fn = _native.export("Elevation_Points")
    step = max(1, MASK_BLOCK_POINTS // max(m, 1))
    for k0 in range(0, n, step):
        k1 = min(n, k0 + step)
        block = np.ascontiguousarray(pairs[k0:k1])
        res = np.empty((k1 - k0, m), dtype=np.float64)
        _status("Elevation_Points", fn(sensors, m, _native.double_ref(block), k1 - k0,
                                       float(height), _native.double_ref(res)))
        out[k0:k1] = res
    return out.reshape(shape + (m,))


def visible_points(positions: Sequence[Sequence[float]], lon, lat, mask: float,
                   height: float = 0.0) -> np.ndarray:
    """True where every satellite's elevation is >= mask (degrees)."""
    pairs, shape = _pairs(lon, lat)
    return _visible_pairs(sensor_array(positions), len(positions), pairs, mask,
                          height).reshape(shape)


def _visible_pairs(sensors, m: int, pairs: np.ndarray, mask: float,
                   height: float = 0.0) -> np.ndarray:
    n = pairs.shape[0]
    out = np.empty(n, dtype=np.uint8)
    fn = _native.export("Visibility_Points")
    for k0 in range(0, n, MASK_BLOCK_POINTS):
        k1 = min(n, k0 + MASK_BLOCK_POINTS)
        block = np.ascontiguousarray(pairs[k0:k1])
        _status("Visibility_Points", fn(sensors, m, _native.double_ref(block), k1 - k0,
                                        float(height), float(mask),
                                        _native.uint8_ref(out[k0:k1])))
    return out.astype(bool)


def visible_rows(positions: Sequence[Sequence[float]], lat_rows: np.ndarray, lon: np.ndarray,
                 mask: float, sensors=None) -> np.ndarray:
    """Visibility over the grid lat_rows x lon (degrees): a bool array.
    ``sensors``: the positions' sensor_array, when the caller has it."""
    lat_rows = np.asarray(lat_rows, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    pairs = np.empty((lat_rows.shape[0], lon.shape[0], 2), dtype=np.float64)
    pairs[:, :, 0] = lon[None, :]
    pairs[:, :, 1] = lat_rows[:, None]
    if sensors is None:
        sensors = sensor_array(positions)
    return _visible_pairs(sensors, len(positions), pairs.reshape(-1, 2),
                          mask).reshape(lat_rows.shape[0], lon.shape[0])


def mask_rows(values: np.ndarray, lat_rows: np.ndarray, lon: np.ndarray,
              positions: Sequence[Sequence[float]], mask: float, sensors=None) -> np.ndarray:
    """Set NaN in a block of map rows wherever a satellite is below the mask;
    return the block's visibility. The library's values elsewhere are kept
    bit for bit."""
    vis = visible_rows(positions, lat_rows, lon, mask, sensors)
    values[~vis] = np.nan
    return vis


def hidden_satellites(sats: Sequence[tuple[str, tuple]], lon: float, lat: float,
                      mask: float, height: float = 0.0, sensors=None) -> dict[str, float]:
    """The satellites below the mask seen from one point: keyword -> elevation (degrees).

    ``sensors`` is their sensor_array when the caller has it already."""
    one = _one_point(lon, lat, height)
    if one is not None:
        if sensors is None:
            sensors = sensor_array([p for _, p in sats])
        el = _elevations_at(sensors, len(sats), *one)
        total = sum(el)
        if el and total - total == 0.0 and min(el) >= mask:
            return {}  # every one finite and above the mask: the common case
    else:
        el = elevations([p for _, p in sats], lon, lat, height)
    return {k: float(e) for (k, _), e in zip(sats, el)
            if not (math.isfinite(e) and e >= mask)}


def check_reference(config, plain_records: Mapping[str, Sequence[float]], mask: float | None,
                    names: Mapping[str, str] | None = None, sats=None, sensors=None,
                    track=None) -> None:
    """Refuse a reference station or emitter that cannot see a satellite it
    calibrates: every result formed with it would be meaningless.

    The references and the satellites each calibrates are the configuration's
    (``Configuration.references_in``). Checked against the mask (nothing is
    checked when the mask is off, None). ``names`` gives display names by
    keyword, for scenarios; ``sats`` and ``sensors`` are
    satellites(config, plain_records) and their sensor_array when the caller
    has them already. ``track`` checks a window instead of the records' one
    instant: (utc, positions), the epochs (datetime64) and the satellites'
    ECEF positions at them, shape (epoch, satellite, >= 3) in the order of
    satellites(config, plain_records); the first epoch where a satellite is
    below the mask is named. The ValueError's ``table`` is where a scenario
    file gives the reference.
    """
    if mask is None:
        return
    refs = config.references_in(plain_records)
    if not refs:
        return
    names = names or {}
    if sats is None:
        sats = satellites(config, plain_records)
    for ref in refs:
        if ref.calibrates is None:
            idx, mine, sens = list(range(len(sats))), sats, sensors
        else:
            idx = [i for i, (k, _) in enumerate(sats) if k in ref.calibrates]
            mine, sens = [sats[i] for i in idx], None
        if not mine:
            continue
        lon, lat, height = ref.point
        when = ""
        if track is None:
            hidden = hidden_satellites(mine, lon, lat, mask, height, sens)
        else:
            utc, positions = track
            hidden, epoch = _hidden_over(mine, np.asarray(positions)[:, idx], lon, lat, mask,
                                         height)
            if hidden:
                when = f" at {timescale.format_utc(np.asarray(utc)[epoch])}"
        if hidden:
            k, el = next(iter(hidden.items()))
            who = names.get(ref.keyword) or ref.name
            who = f"{ref.label} {who}" if who else f"{ref.label} ({ref.keyword})"
            sat = names.get(k, k)
            what = ("every satellite" if ref.calibrates is None
                    else f"the measurements through {sat}")
            error = ValueError(
                f"{who} at ({lon:g}, {lat:g}) cannot see {sat}{when}: its elevation is "
                f"{el:.1f}°, below the {mask:g}° elevation mask; the {ref.label} calibrates "
                f"{what}, so every result would be meaningless")
            error.table = ref.table
            raise error


def _hidden_over(sats: Sequence[tuple[str, tuple]], positions, lon: float, lat: float,
                 mask: float, height: float) -> tuple[dict[str, float], int]:
    """The satellites below the mask from one point at the first epoch where
    any is, and that epoch's index ({} and -1 when all are in sight
    throughout). ``positions``: (epoch, satellite, >= 3) ECEF metres, every
    epoch's satellites as the sensors of one Elevation_Points call."""
    pos = np.asarray(positions, dtype=np.float64)
    t, m = pos.shape[0], pos.shape[1]
    if m != len(sats):
        raise ValueError(f"a track of {m} satellites for {len(sats)}")
    if t * m == 0:
        return {}, -1
    flat = np.array(pos[:, :, :3], order="C").reshape(t * m, 3)  # writable, its own
    sensors = (EcefPoint * (t * m)).from_buffer(flat)
    el = np.empty((t, m), dtype=np.float64)
    _status("Elevation_Points", _native.export("Elevation_Points")(
        sensors, t * m, _native.doubles(float(lon), float(lat)), 1, float(height),
        _native.double_ref(el)))
    bad = ~(np.isfinite(el) & (el >= mask))
    rows = np.flatnonzero(bad.any(axis=1))
    if rows.size == 0:
        return {}, -1
    e = int(rows[0])
    return {k: float(el[e, i]) for i, (k, _) in enumerate(sats) if bad[e, i]}, e
