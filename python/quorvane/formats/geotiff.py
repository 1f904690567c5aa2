"""Cloud-Optimised GeoTIFF of the map, through rasterio (GDAL's COG driver).

Layout: one band of float32 (default) or float64 metres, NaN as nodata, rows
north-up, DEFLATE with the floating-point predictor (PREDICTOR=3: byte
planes of successive differences, which DEFLATE packs well for smooth
fields), 512-pixel tiles and overviews by halving down to one tile, averaged
over the finite values (the mean GDOP of the finer pixels).

Pixels: node (i, j) is the centre of its pixel, which spans half a step either
side (PixelIsArea, origin at the north-west pixel corner), the convention of
the ESRI ASCII grid's ``xllcenter``/``yllcenter``.

CRS. The file is labelled WGS 84 (EPSG:4326) by default. The latitudes and
longitudes are geodetic on the library's ellipsoid (``geodesy``: a 0.4 m
larger than WGS 84's a = 6378137 m, 1/f = 298.25722): a node's position
differs by under 0.4 m, some thousand times smaller than a pixel of any GDOP
map (0.001 degree is 111 m) and than the position errors the map shows. An
EPSG code is what every GIS recognises and overlays on WGS 84 base maps
without an "unknown datum" guess, and the KML, GeoJSON and ESRI ASCII files
(WGS 84 by their own rules or by their .prj) say the same. The file's
metadata carry the note (``CRS_NOTE``). ``crs="library"`` writes the exact
ellipsoid instead, as a custom geographic CRS.
"""
from __future__ import annotations

import contextlib
import logging
import os
from pathlib import Path
from typing import Mapping

import numpy as np
import rasterio
import rasterio.errors
from rasterio.crs import CRS
from rasterio.transform import from_origin

from .atomic import atomic_path
from ..geodesy import EARTH_A, INVERSE_FLATTENING
from .grid import MASK_KEY, axis_step, check_grid, metadata_text, north_up, sight_note

__all__ = ["write_geotiff", "CRS_NOTE", "library_crs"]

# GDAL keeps its compression threads in one pool per process. A process forked from one that
# has used it (files written side by side) inherits the pool's bookkeeping but not its threads,
# and a threaded write there would wait for them for ever: such a process compresses on its
# own thread.
_forked = False


def _in_a_fork() -> None:
    global _forked
    _forked = True


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_in_a_fork)

# The ellipsoid as the tags state it.
_ELLIPSOID = f"a = {EARTH_A!r} m, 1/f = {INVERSE_FLATTENING:.8g}"
CRS_NOTE = (f"Coordinates are geodetic latitude and longitude on the quorvane ellipsoid "
            f"({_ELLIPSOID}), labelled WGS 84 (EPSG:4326), from which it "
            "differs by 0.4 m in the semi-major axis: positions agree to under 0.4 m.")

_LIBRARY_WKT = (
    'GEOGCRS["quorvane geographic",DATUM["quorvane ellipsoid",'
    f'ELLIPSOID["quorvane",{EARTH_A!r},{INVERSE_FLATTENING!r},LENGTHUNIT["metre",1]]],'
    'PRIMEM["Greenwich",0,ANGLEUNIT["degree",0.0174532925199433]],'
    'CS[ellipsoidal,2],AXIS["geodetic latitude (Lat)",north,ORDER[1],'
    'ANGLEUNIT["degree",0.0174532925199433]],AXIS["geodetic longitude (Lon)",east,ORDER[2],'
    'ANGLEUNIT["degree",0.0174532925199433]]]')


def library_crs() -> CRS:
    """The geographic CRS on the library's own ellipsoid (a custom GEOGCRS)."""
    return CRS.from_wkt(_LIBRARY_WKT)


def write_geotiff(path: str | os.PathLike, lat, lon, values,
                  metadata: Mapping[str, str] | None = None, *, step: float | None = None,
                  dtype: str = "float32", crs: str = "EPSG:4326", compression_level: int = 6,
                  overview_resampling: str = "average", threads: int | str = "ALL_CPUS") -> Path:
    """The map as a Cloud-Optimised GeoTIFF at ``path``; returns ``path``.

    Parameters
    ----------
    lat, lon, values : the library's axes (degrees) and the map (metres, NaN: none)
    metadata : ``configuration``, ``title``, ``units``, ``scenario``; stored as tags,
        and ``elevation_mask_deg`` (degrees, None: no mask) as ELEVATION_MASK_DEG
        ("none" without a mask) with NODATA_MEANING, what a NaN pixel means
    step : grid step in degrees; by default the axes' mean spacing (needed for a
        single row or column)
    dtype : "float32" (half the size; 7 significant digits) or "float64" (every bit)
    crs : "EPSG:4326" (see the module's text) or "library" (the exact ellipsoid)
    compression_level : DEFLATE level 1..9
    overview_resampling : "average", "nearest", "max", ... (GDAL's names)
    threads : compression threads (GDAL's NUM_THREADS; one in a forked process)
    """
    path = Path(path)
    if dtype not in ("float32", "float64"):
        raise ValueError(f"dtype is 'float32' or 'float64', got {dtype!r}")
    if crs == "library":
        the_crs = library_crs()
    elif crs == "EPSG:4326":
        the_crs = CRS.from_epsg(4326)
    else:
        raise ValueError(f"crs is 'EPSG:4326' or 'library', got {crs!r}")
    values = np.asarray(values)
    if values.ndim != 2:
        raise ValueError(f"values must be 2-D (lat, lon), got {values.ndim}-D")
    lat, lon = check_grid(lat, lon, values)
    dlat = axis_step(lat, step, "latitude")
    dlon = axis_step(lon, step, "longitude")
    lat, lon, v = north_up(lat, lon, values)
    rows, cols = v.shape
    transform = from_origin(float(lon[0]) - 0.5 * dlon, float(lat[0]) + 0.5 * dlat, dlon, dlat)
    data = np.ascontiguousarray(v, dtype=dtype)
    meta = metadata or {}
    tags = {"CRS_NOTE": CRS_NOTE if crs == "EPSG:4326" else
            f"Coordinates are geodetic on the quorvane ellipsoid ({_ELLIPSOID}).",
            "PIXEL_REGISTRATION": "grid nodes at pixel centres",
            "OVERVIEW_RESAMPLING": overview_resampling}
    for key in ("title", "configuration", "scenario"):
        if metadata_text(meta, key):
            tags[key.upper()] = metadata_text(meta, key)
    mask, nan_note = sight_note(meta)
    if MASK_KEY in meta:
        tags["ELEVATION_MASK_DEG"] = "none" if mask is None else f"{mask!r}"
    tags["NODATA_MEANING"] = nan_note
    units = metadata_text(meta, "units", "m")
    profile = dict(driver="COG", width=cols, height=rows, count=1, dtype=dtype, crs=the_crs,
                   transform=transform, nodata=np.nan, compress="DEFLATE", predictor=3,
                   level=int(compression_level), blocksize=512, overviews="AUTO",
                   overview_resampling=overview_resampling,
                   num_threads="1" if _forked else str(threads),
                   BIGTIFF="IF_SAFER")
    with atomic_path(path) as tmp:
        with _gdal_errors() as errors:
            with rasterio.open(tmp, "w", **profile) as dst:
                dst.update_tags(**tags)
                dst.update_tags(1, units=units)
                dst.set_band_description(1, "GDOP (root-mean-square position error)")
                dst.set_band_unit(1, units)
                dst.write(data, 1)
        if errors:
            raise rasterio.errors.RasterioIOError(errors[0])
    return path


@contextlib.contextmanager
def _gdal_errors():
    """The errors GDAL reports while the block runs, as a list of messages.

    GDAL flushes the last tiles when the file is closed, and a failure there
    (a full disk) is only reported to its error handler: rasterio raises
    nothing, and the file would be renamed into place truncated.
    """
    messages: list[str] = []

    class Collect(logging.Handler):
        # rasterio's GDAL error handler logs failures at INFO level.
        def emit(self, record):
            if record.levelno >= logging.ERROR or record.getMessage().startswith(
                    "GDAL signalled an error"):
                messages.append(str(record.args[-1]) if record.args else record.getMessage())

    handler = Collect(logging.INFO)
    logger = logging.getLogger("rasterio._env")
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(min(logging.INFO, logger.getEffectiveLevel()))
    try:
        with rasterio.Env():
            yield messages
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
