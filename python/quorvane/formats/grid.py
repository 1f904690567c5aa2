"""The map as the writers receive it: axes, values and a few words about it.

``lat`` and ``lon`` are the library's 1-D axes in degrees (first value, then
repeated addition of the step, so ascending or descending); ``values`` is
``(lat.size, lon.size)`` in metres with NaN where there is no value. Raster
writers put the nodes at the pixel centres: the pixel of node (i, j) spans
half a step either side of it, as the ESRI ASCII grid's ``xllcenter`` says.
"""
from __future__ import annotations

from typing import Mapping

import numpy as np

from ..checks import grid_step

__all__ = ["METADATA_KEYS", "check_grid", "axis_step", "north_up", "pixel_bounds",
           "block_reduce", "metadata_text", "MASK_KEY", "sight_note"]

# The metadata mapping every writer takes; all keys optional.
METADATA_KEYS = ("configuration", "title", "units", "scenario", "elevation_mask_deg")
# The metadata key of the elevation mask the map was made with (degrees; None: no mask).
MASK_KEY = "elevation_mask_deg"


def sight_note(metadata: Mapping | None) -> tuple[float | None, str]:
    """The elevation mask of the metadata (None: no mask, or not stated) and
    the sentence that says what a NaN of the map means."""
    meta = metadata or {}
    if MASK_KEY not in meta:
        return None, ("NaN where there is no value (a satellite below the elevation mask, "
                      "or a geometry that gives none)")
    mask = meta[MASK_KEY]
    if mask is None:
        return None, ("no elevation mask: NaN only where the geometry gives no value "
                      "(no value)")
    return float(mask), (f"elevation mask {float(mask):g} degrees: NaN where a satellite the "
                         "configuration uses is below it (not in sight), or where the "
                         "geometry gives none (no value)")


def check_grid(lat, lon, values) -> tuple[np.ndarray, np.ndarray]:
    """The axes as float64 arrays, with the values' shape checked (values not copied)."""
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    if lat.ndim != 1 or lon.ndim != 1:
        raise ValueError("lat and lon must be 1-D axes in degrees")
    if tuple(values.shape[-2:]) != (lat.shape[0], lon.shape[0]):
        raise ValueError(f"values have shape {tuple(values.shape)}, expected "
                         f"({lat.shape[0]}, {lon.shape[0]}) for {lat.shape[0]} latitudes and "
                         f"{lon.shape[0]} longitudes")
    if lat.size == 0 or lon.size == 0:
        raise ValueError("the map is empty: nothing to write")
    if not (np.all(np.isfinite(lat)) and np.all(np.isfinite(lon))):
        raise ValueError("lat and lon must be finite degrees")
    return lat, lon


def axis_step(axis: np.ndarray, step: float | None, name: str) -> float:
    """The pixel size (degrees, positive): ``step`` when given, else the axis's mean spacing.

    The axis is built by repeated addition, so its spacing wanders in the last
    bits; the mean over the whole axis is the step to within ~1e-13 degree.
    """
    if step is not None:
        return abs(grid_step(step))
    if axis.shape[0] < 2:
        raise ValueError(f"a single {name} needs the grid step to size its pixel: give step")
    return abs(float(axis[-1] - axis[0])) / (axis.shape[0] - 1)


def north_up(lat: np.ndarray, lon: np.ndarray, values):
    """Axes and values turned so rows run north to south and columns west to east (views)."""
    if lat.shape[0] > 1 and lat[0] < lat[-1]:
        lat, values = lat[::-1], values[..., ::-1, :]
    if lon.shape[0] > 1 and lon[0] > lon[-1]:
        lon, values = lon[::-1], values[..., :, ::-1]
    return lat, lon, values


def pixel_bounds(lat: np.ndarray, lon: np.ndarray, step_lat: float, step_lon: float):
    """(west, south, east, north) of the pixels around the nodes, degrees."""
    return (float(lon.min()) - 0.5 * step_lon, float(lat.min()) - 0.5 * step_lat,
            float(lon.max()) + 0.5 * step_lon, float(lat.max()) + 0.5 * step_lat)


def block_reduce(values: np.ndarray, factor: int, how: str = "max") -> np.ndarray:
    """The grid in blocks of ``factor`` x ``factor`` nodes: each block's max or mean of its
    finite values (NaN where a block has none); the last blocks may be smaller."""
    if factor <= 1:
        return values
    rows, cols = values.shape
    out = np.full(((rows + factor - 1) // factor, (cols + factor - 1) // factor), np.nan)
    for i0 in range(0, rows, factor):
        # One block row at a time, so the extra memory is a strip, not a copy of the map.
        strip = np.asarray(values[i0:i0 + factor], dtype=np.float64)
        pad = (-cols) % factor
        if pad:
            strip = np.concatenate([strip, np.full((strip.shape[0], pad), np.nan)], axis=1)
        blocks = strip.reshape(strip.shape[0], -1, factor)
        finite = np.isfinite(blocks)
        n = finite.sum(axis=(0, 2))
        if how == "max":
            r = np.where(finite, blocks, -np.inf).max(axis=(0, 2))
        elif how == "mean":
            r = np.where(finite, blocks, 0.0).sum(axis=(0, 2)) / np.maximum(n, 1)
        else:
            raise ValueError(f"block reduction is 'max' or 'mean', got {how!r}")
        out[i0 // factor] = np.where(n > 0, r, np.nan)
    return out


def metadata_text(metadata: Mapping[str, str] | None, key: str, default: str = "") -> str:
    """``metadata[key]`` as text, ``default`` when absent or empty."""
    return str((metadata or {}).get(key, default) or default)
