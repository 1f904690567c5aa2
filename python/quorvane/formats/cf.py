"""The GDOP map as a CF-labelled xarray Dataset: the one place its labels are made.

NetCDF and Zarr writers take this object as it is, in-memory maps and
streamed ones alike. The values may be a NumPy or a dask array; nothing here
computes or copies them, so a dask-backed map is written chunk by chunk.

Coordinates ``lat``, ``lon`` and ``time`` carry no fill value (CF:
coordinates have none). ``gdop`` holds NaN where the map has no value, and
NaN is its ``_FillValue``: GDAL and other readers then take NaN as "no
data", while no real value can equal it, so nothing is masked or replaced
and every value, NaN included, reads back as the library's own bits. The
grid-mapping variable ``crs`` states the library's own ellipsoid, which is
the figure the latitudes and longitudes refer to.
"""
from __future__ import annotations

from typing import Mapping

import numpy as np
import xarray as xr

from .._version import __version__
from ..geodesy import EARTH_A, EARTH_E2, INVERSE_FLATTENING
from .grid import MASK_KEY, check_grid, metadata_text, sight_note

__all__ = ["EARTH_A", "EARTH_E2", "INVERSE_FLATTENING", "ELLIPSOID_NOTE", "gdop_dataset",
           "GDOP_NAME"]

ELLIPSOID_NOTE = (f"geodetic latitude and longitude on the library's ellipsoid, a = {EARTH_A!r} "
                  f"m, e2 = {EARTH_E2!r} (1/f = {INVERSE_FLATTENING:.8g}); WGS 84 has "
                  "a = 6378137 m, 1/f = 298.257223563, so positions differ from WGS 84 by "
                  "under 0.4 m")

GDOP_NAME = "gdop"


def _unfilled(dims, values, attrs: dict) -> xr.Variable:
    v = xr.Variable(dims, values, attrs)
    v.encoding = {"_FillValue": None}
    return v


def _time_axis(time) -> tuple[np.ndarray, dict]:
    """The time values and their attributes: datetimes, or epoch numbers 0, 1, ..."""
    t = np.asarray(time)
    if t.dtype.kind in "iu":
        return t, {"long_name": "epoch number", "axis": "T"}
    try:
        t = t.astype("datetime64[ns]")
    except (TypeError, ValueError):
        raise ValueError(f"time must be datetimes or epoch numbers, got {time!r}") from None
    return t, {"long_name": "time", "standard_name": "time", "axis": "T"}


def gdop_dataset(lat, lon, values, metadata: Mapping | None = None,
                 time=None, attrs: Mapping | None = None) -> xr.Dataset:
    """The map as a Dataset with CF attributes.

    Parameters
    ----------
    lat, lon : 1-D arrays, degrees
        The library's axes, ascending or descending, kept as they are.
    values : array (lat, lon), or (time, lat, lon) when ``time`` is a 1-D axis
        GDOP in metres, NaN where there is none; NumPy or dask, not computed.
    metadata : mapping, optional
        ``configuration``, ``title``, ``units`` (default "m"), ``scenario``,
        ``elevation_mask_deg`` (the mask the map was made with, degrees; None:
        none): the global attribute ``elevation_mask_deg`` (absent without a
        mask) and ``line_of_sight``, and the variable's comment, say what a
        NaN means.
    time : scalar or 1-D array, optional
        datetime64 (or what NumPy makes datetime64 of), or integer epoch
        numbers; a scalar becomes a scalar ``time`` coordinate of a 2-D map.
    attrs : mapping, optional
        More global attributes (the grid's step and region, say).
    """
    lat, lon = check_grid(lat, lon, values)
    meta = metadata or {}
    dims: tuple[str, ...] = ("lat", "lon")
    coords = {
        "lat": _unfilled(("lat",), lat, {"units": "degrees_north", "long_name": "latitude",
                                        "standard_name": "latitude", "axis": "Y"}),
        "lon": _unfilled(("lon",), lon, {"units": "degrees_east", "long_name": "longitude",
                                        "standard_name": "longitude", "axis": "X"}),
    }
    if time is not None:
        t, tattrs = _time_axis(time)
        if t.ndim == 0:
            if values.ndim != 2:
                raise ValueError("a single time goes with a 2-D map (lat, lon)")
            coords["time"] = _unfilled((), t, tattrs)
        else:
            if values.ndim != 3 or values.shape[0] != t.shape[0]:
                raise ValueError(f"values of shape {tuple(values.shape)} do not match "
                                 f"{t.shape[0]} times, {lat.size} latitudes, {lon.size} longitudes")
            coords["time"] = _unfilled(("time",), t, tattrs)
            dims = ("time",) + dims
    elif values.ndim != 2:
        raise ValueError(f"values must be 2-D (lat, lon) without a time axis, got "
                         f"{values.ndim}-D")
    units = metadata_text(meta, "units", "m")
    mask, nan_note = sight_note(meta)
    gdop = xr.Variable(dims, values, {
        "units": units,
        "long_name": "GDOP: root-mean-square position error of a located emitter",
        "comment": f"sqrt of the trace of the 3x3 position-error covariance; {nan_note}",
        "grid_mapping": "crs",
    })
    gdop.encoding = {"_FillValue": np.nan}
    crs = _unfilled((), np.int32(0), {
        "grid_mapping_name": "latitude_longitude",
        "semi_major_axis": EARTH_A,
        "inverse_flattening": INVERSE_FLATTENING,
        "longitude_of_prime_meridian": 0.0,
        "comment": ELLIPSOID_NOTE,
    })
    globals_ = {"Conventions": "CF-1.8"}
    for key, attr in (("title", "title"), ("configuration", "configuration"),
                      ("scenario", "scenario")):
        text = metadata_text(meta, key)
        if text:
            globals_[attr] = text
    if MASK_KEY in meta:
        if mask is not None:
            globals_[MASK_KEY] = mask
        globals_["line_of_sight"] = nan_note
    globals_["source"] = f"quorvane {__version__} GDOP map"
    globals_.update(attrs or {})
    return xr.Dataset({GDOP_NAME: gdop, "crs": crs}, coords=coords, attrs=globals_)
