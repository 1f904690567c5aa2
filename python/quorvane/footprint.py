"""Memory and disk space a map run needs, estimated before anything is computed.

A run holds the map (8 bytes a node) and writes its formats one after the
other, so beyond what the interpreter holds already its memory peak is the
map plus the largest writer's own peak. The writers' peaks scale with the
map and were measured by ``bench/writers.py`` and ``bench/cli_map.py`` (at
10⁷ nodes, in maps of 8 bytes a node); the picture's is bounded, since it is
drawn from the map reduced to the figure's pixels. Disk sizes are upper
bounds of each file (the uncompressed raster, the longest number text), so a
run that passes the check does not fill the disk itself.
"""
from __future__ import annotations

import math
import os
from typing import Iterable, Sequence

__all__ = ["WRITER_PEAK_MAPS", "memory_needed", "disk_needed", "available_memory",
           "coarser_step", "mb"]

# Each writer's peak above the map, in the command line: (maps, fixed MB).
# Measured by bench/cli_map.py at 10^6 and 10^7 nodes and rounded up: the
# GeoTIFF's fixed part is GDAL's threads and block cache, the picture's the
# figure drawn from the reduced map, its colour bar and the coastlines.
WRITER_PEAK_MAPS = {"png": (0.0, 200), "tif": (4.0, 200), "tif64": (5.5, 200),
                    "nc": (1.5, 48), "kml": (5.5, 160), "kmz": (5.5, 160),
                    "geojson": (4.0, 32), "csv": (1.3, 32), "asc": (1.3, 32)}
# The KML overlay is reduced to at most this many pixels a side before colouring.
_KML_PIXELS = 4096 * 4096
# The run's summary (the median of the finite values) copies the map once.
_SUMMARY_MAPS = 1.2
# Memory freed by one writer is not all reused by the next (the allocator's
# arenas, GDAL's cache): each further format adds this part of its own peak.
_FURTHER_PART = 0.25
# The error budget holds each source's variance and share and the total,
# and its picture (drawn node for node) colours every node: measured at
# 10^7 nodes, 10 maps for two sources, 17 with the picture, 22 for four.
_BUDGET_MAPS_PER_SOURCE = 2.5
_BUDGET_MAPS = 6.0
_BUDGET_PICTURE_MAPS = 8.0


def mb(n: float) -> str:
    if n >= 2**30:
        return f"{n / 2**30:.1f} GB"
    return f"{n / 2**20:.0f} MB" if n >= 2**20 else f"{n / 2**10:.0f} kB"


def _writer_maps(fmt: str, tif_dtype: str) -> str:
    return "tif64" if fmt == "tif" and tif_dtype == "float64" else fmt


def memory_needed(rows: int, cols: int, formats: Sequence[str], *, tif_dtype: str = "float32",
                  budget_sources: int = 0) -> int:
    """Bytes of memory a map of rows x cols with these formats needs at its peak, beyond
    what the process holds before computing."""
    nodes = rows * cols
    map_bytes = 8 * nodes
    peaks = [_SUMMARY_MAPS * map_bytes]
    for f in formats:
        maps, fixed_mb = WRITER_PEAK_MAPS[_writer_maps(f, tif_dtype)]
        scaled = 8 * min(nodes, _KML_PIXELS) if f in ("kml", "kmz") else map_bytes
        peaks.append(maps * scaled + fixed_mb * 2**20)
    if budget_sources:
        maps = _BUDGET_MAPS_PER_SOURCE * budget_sources + _BUDGET_MAPS
        peaks.append((maps + (_BUDGET_PICTURE_MAPS if "png" in formats else 0.0)) * map_bytes)
    writers = peaks[1:]
    further = _FURTHER_PART * (sum(writers) - max(writers)) if writers else 0.0
    return int(map_bytes + max(peaks) + further)


def disk_needed(rows: int, cols: int, formats: Iterable[str], *, tif_dtype: str = "float32",
                levels: Sequence[float] = (), targets: int = 0, pictures: int = 1) -> dict:
    """Upper bounds of the bytes each format writes, by format."""
    nodes = rows * cols
    out = {}
    for f in formats:
        if f == "png":
            n = pictures * 4 * 2**20
        elif f == "tif":
            # Uncompressed, with overviews (a third more) and the tile index.
            n = nodes * (8 if tif_dtype == "float64" else 4) * 4 // 3 + 2**20
        elif f == "nc":
            n = nodes * 8 + (rows + cols) * 8 + 2**20
        elif f == "csv":
            # "lat,lon,value\n": 24 characters at most for each 17-digit number.
            n = nodes * (3 * 24 + 3) + 64
        elif f == "asc":
            n = nodes * 17 + 2**10
        elif f in ("kml", "kmz"):
            n = 4 * min(nodes, _KML_PIXELS) + (targets + 1) * 2**16 + 2**20
        elif f == "geojson":
            # Each level's rings run at most about once around every node row
            # and column; 48 bytes a vertex.
            n = max(1, len(levels)) * 4 * (rows + cols) * 48 + (targets + 1) * 2**16
        else:
            raise ValueError(f"no size estimate for the format {f!r}")
        out[f] = int(n)
    return out


def available_memory() -> int | None:
    """Bytes the system can give without swapping (MemAvailable); None if unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_AVPHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


def coarser_step(step: float, need: float, have: float, fixed: float = 0.0) -> float:
    """A round step (1, 2, 2.5, 5 x 10^k degrees) at which a need that scales as
    1/step², above a fixed part, fits in ``have``."""
    room = have - fixed
    ratio = math.sqrt((need - fixed) / room) if room > 0 else 10.0
    want = abs(step) * max(ratio, 1.0) * 1.05
    e = math.floor(math.log10(want))
    for m in (1.0, 2.0, 2.5, 5.0, 10.0):
        if m * 10.0 ** e >= want:
            return m * 10.0 ** e
    return 10.0 ** (e + 1)
