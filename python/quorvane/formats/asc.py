"""ESRI ASCII grid (``.asc``), its ``.prj`` and its ``.asc.aux.xml``, written together and
atomically.

Rows north to south, the lower-left node given as ``xllcenter``/``yllcenter``
(nodes at the cell centres, in the 9 decimals of ``checks.axis_text``; a grid
across 180 keeps its continuous columns east of an ``xllcenter`` in
[-180, 180]), values in ``%.10g`` of their unit (metres for GDOP), -9999 where there is
no value. The ``.prj`` says WGS 84: the library's ellipsoid differs from it
by 0.4 m in the semi-major axis, far below any map's cell size. The format has no place
for a unit, so it travels in the GDAL sidecar ``.asc.aux.xml`` beside it (the band's unit
type, description and a ``units`` item), which GDAL, rasterio and QGIS read with the grid.
"""
from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, Optional
from xml.sax.saxutils import escape

import numpy as np

from ..checks import axis_text
from .atomic import atomic_paths
from .grid import check_grid, north_up

__all__ = ["write_ascii_grid", "aux_path", "PRJ", "NODATA"]

PRJ = ('GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,'
       '298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]]')
NODATA = -9999.0

_CHUNK_BYTES = 4 << 20


def aux_path(path: str | os.PathLike) -> Path:
    """The GDAL sidecar of a grid file: ``NAME.asc.aux.xml``."""
    path = Path(path)
    return path.with_name(path.name + ".aux.xml")


def _aux_text(units: str, description: str) -> str:
    u, d = (escape(x, {'"': "&quot;"}) for x in (units, description))
    return (f'<PAMDataset>\n  <PAMRasterBand band="1">\n    <Description>{d}</Description>\n'
            f'    <UnitType>{u}</UnitType>\n    <Metadata>\n'
            f'      <MDI key="units">{u}</MDI>\n    </Metadata>\n  </PAMRasterBand>\n'
            f'</PAMDataset>\n')


def write_ascii_grid(path: str | os.PathLike, lat, lon, values, step: float, *,
                     units: str = "m", description: str = "GDOP",
                     progress: Optional[Callable[[int, int], None]] = None
                     ) -> tuple[Path, Path, Path]:
    """The map as ``path`` (ending in ``.asc``) with its ``.prj`` and its ``.asc.aux.xml``
    (the values' `units` and `description`) beside it; returns the three.

    ``step`` is the grid step in degrees as the map was computed with (the
    cell size written, as given). ``progress(rows_done, rows_total)`` as in
    :func:`quorvane.formats.csv.write_csv`.
    """
    path = Path(path)
    if path.suffix.lower() != ".asc":
        raise ValueError(f"an ESRI ASCII grid's name ends in .asc, got {path}")
    values = np.asarray(values)
    if values.ndim != 2:
        raise ValueError(f"values must be 2-D (lat, lon), got {values.ndim}-D")
    lat, lon = check_grid(lat, lon, values)
    lat, lon, v = north_up(lat, lon, values)
    step = abs(float(step))
    rows, cols = v.shape
    prj, aux = path.with_suffix(".prj"), aux_path(path)
    head = (f"ncols {cols}\nnrows {rows}\n"
            f"xllcenter {axis_text(lon[:1])[0]}\nyllcenter {axis_text(lat[-1:], lat=True)[0]}\n"
            f"cellsize {step!r}\nNODATA_value {NODATA:g}\n")
    template = " ".join(["%.10g"] * cols) + "\n"
    rows_per_chunk = max(1, _CHUNK_BYTES // (cols * 12))
    with atomic_paths([path, prj, aux]) as (tmp_asc, tmp_prj, tmp_aux):
        with open(tmp_asc, "wb") as f:
            f.write(head.encode("ascii"))
            for i0 in range(0, rows, rows_per_chunk):
                block = np.asarray(v[i0:i0 + rows_per_chunk], dtype=np.float64)
                block = np.where(np.isfinite(block), block, NODATA)
                f.write("".join(template % tuple(r) for r in block.tolist()).encode("ascii"))
                if progress is not None:
                    progress(min(rows, i0 + rows_per_chunk), rows)
        with open(tmp_prj, "wb") as f:
            f.write((PRJ + "\n").encode("ascii"))
        with open(tmp_aux, "wb") as f:
            f.write(_aux_text(units, description).encode("utf-8"))
    return path, prj, aux
