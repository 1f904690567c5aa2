"""CSV table of the map: ``lat_deg,lon_deg,gdop_m``, one line per node, row by row.

Numbers in ``%.17g`` (17 significant digits, so every double reads back
exactly; ``nan`` where there is no value), the text of NumPy's ``savetxt``
with that format byte for byte. One string operation formats a whole grid
row: the row's latitude and the longitudes are formatted once into a
template, and ``template % values`` fills it, instead of one formatting call
per number.
"""
from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, Optional

import numpy as np

from .atomic import atomic_open
from .grid import check_grid

__all__ = ["write_csv", "HEADER"]

HEADER = "lat_deg,lon_deg,gdop_m\n"

# About this many bytes are formatted and written per operation.
_CHUNK_BYTES = 4 << 20


def write_csv(path: str | os.PathLike, lat, lon, values, *,
              progress: Optional[Callable[[int, int], None]] = None) -> Path:
    """The map as a CSV table at ``path`` (written atomically); returns ``path``.

    ``progress(rows_done, rows_total)`` is called after each block of rows
    (a few MB of text), and once at the end.
    """
    path = Path(path)
    values = np.asarray(values)
    if values.ndim != 2:
        raise ValueError(f"values must be 2-D (lat, lon), got {values.ndim}-D")
    lat, lon = check_grid(lat, lon, values)
    rows, cols = values.shape
    lon_text = ["%.17g" % x for x in lon.tolist()]
    tail = [f",{s},%.17g" for s in lon_text]
    rows_per_chunk = max(1, _CHUNK_BYTES // (cols * 60))
    with atomic_open(path, "wb") as f:
        f.write(HEADER.encode("ascii"))
        for i0 in range(0, rows, rows_per_chunk):
            parts = []
            for i in range(i0, min(rows, i0 + rows_per_chunk)):
                lat_text = "%.17g" % float(lat[i])
                template = lat_text + ("\n" + lat_text).join(tail) + "\n"
                parts.append(template % tuple(values[i].tolist()))
            f.write("".join(parts).encode("ascii"))
            if progress is not None:
                progress(min(rows, i0 + rows_per_chunk), rows)
    return path
