"""Room for a map run, checked before it computes: its memory and the disk
space of its files (estimated by :mod:`quorvane.footprint`) and of the files
it streams."""
from __future__ import annotations

import math
import os
import shutil
from pathlib import Path

from .. import footprint
from ..formats.geojson import MOST_LEVELS
from ..formats.atomic import WriteError, check_space
from ..formats.names import OutputNames
from .command import CommandError

__all__ = ["UNCHECKED_BYTES", "check_memory", "check_disk", "streamed_target",
           "check_stream_disk"]

# Small runs are not refused: the figure is an estimate, and others' use of a
# shared machine moves the available memory by more than they need.
UNCHECKED_BYTES = 512 * 2**20


def check_memory(job, step: float) -> None:
    """Refuse, before computing, a map job whose files would not fit in memory."""
    rows, cols = job.shape
    sources = len(job.scenario.budget_sources()) if job.budget else 0
    need = footprint.memory_needed(rows, cols, job.formats, tif_dtype=job.tif_dtype,
                                   budget_sources=sources)
    have = footprint.available_memory()
    if have is None or need <= have or need < UNCHECKED_BYTES:
        return
    worst = max(job.formats, key=lambda f: footprint.memory_needed(
        rows, cols, [f], tif_dtype=job.tif_dtype))
    fixed = footprint.memory_needed(0, 0, job.formats, tif_dtype=job.tif_dtype)
    coarser = math.copysign(footprint.coarser_step(step, need, have, fixed), step)
    raise CommandError(
        f"{job.scenario.name}: a map of {rows} x {cols} points written as "
        f"{','.join(job.formats)}{' with its error budget' if sources else ''} needs about "
        f"{footprint.mb(need)} of memory ({worst} the most), {footprint.mb(have)} is "
        f"available: use a coarser step (--step {coarser:g}), fewer --formats (without "
        f"{worst}), or stream the map with --zarr or --netcdf")


def check_disk(job, names: OutputNames, first: Path) -> None:
    """Refuse, before computing, files that would not fit on the output folder's disk."""
    rows, cols = job.shape
    pictures = 1 + (1 if job.budget else 0)
    sizes = footprint.disk_needed(rows, cols, job.formats, tif_dtype=job.tif_dtype,
                                  levels=job.isolines or range(MOST_LEVELS),
                                  targets=len(job.scenario.targets),
                                  pictures=pictures)
    need = sum(sizes.values())
    try:
        check_space(first, need)
    except WriteError as e:
        big = max(sizes, key=sizes.get)
        raise CommandError(f"{e} for the {','.join(job.formats)} files of a {rows} x {cols} "
                           f"map; {big} is the largest (up to {footprint.mb(sizes[big])}): "
                           f"free some space, write elsewhere (-o), use a coarser --step or "
                           f"fewer --formats") from None


def streamed_target(path: Path, kind: str) -> Path:
    """A streamed file's path (kind zarr or netcdf), checked to be writable as one."""
    if kind == "zarr":
        from ..formats import zarr
        return zarr.check_target(path)
    if path.is_dir():
        raise ValueError(f"cannot write the NetCDF file {path}: it is a folder")
    if not path.parent.is_dir():
        raise ValueError(f"cannot write the NetCDF file {path}: no folder {path.parent}")
    return path


def check_stream_disk(paths: list[Path], rows: int, cols: int) -> None:
    """Refuse up front streamed files that cannot fit on their disks (the map's
    doubles uncompressed, the axes, a little for metadata)."""
    need = rows * cols * 8 + (rows + cols) * 8 + 65536
    wanted: dict[int, list] = {}
    for p in paths:
        parent = p.resolve().parent
        wanted.setdefault(os.stat(parent).st_dev, [parent, 0])[1] += need
    for parent, total in wanted.values():
        free = shutil.disk_usage(parent).free
        if total > free:
            raise ValueError(f"the map of {rows} x {cols} points needs {total / 2**30:.1f} GiB "
                             f"on the disk of {parent}, which has {free / 2**30:.1f} GiB free; "
                             "use a larger step, a smaller region, or another disk")
