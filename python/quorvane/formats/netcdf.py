"""NetCDF-CF (netCDF-4 / HDF5) from the CF Dataset of :mod:`.cf`, written atomically.

When a write fails on a full disk, HDF5 cannot close the file it was
writing: it keeps it open until the process ends (the temporary is already
unlinked, so nothing is left in the folder) and may crash closing it at exit.
So the writer first checks that the folder has room for the uncompressed
variables and refuses up front otherwise; and should the disk fill during the
write, the failed file's objects are released at once (the traceback's frames
hold them) rather than during the interpreter's shutdown.

A dask-backed Dataset is written chunk by chunk: the file's writes are set up
first (``compute=False``) and then computed, so a failed chunk leaves the file
open until its caller has stopped every other chunk (xarray's own compute
closes it at once, under the feet of the chunks still being written). Where
those chunks are computed is the caller's (``run``): this process's dask
threads by default, a pool or a cluster's blocks relayed here for a streamed
map (``engines.write_netcdf``).
"""
from __future__ import annotations

import gc
import os
import traceback
from pathlib import Path
from typing import Callable, Mapping

import xarray as xr

from .atomic import atomic_path, check_space
from .cf import gdop_dataset

__all__ = ["write_netcdf", "write_dataset_netcdf"]


def _store(tmp: Path, engine: str, encoding: dict) -> Callable[[xr.Dataset], None]:
    def store(ds: xr.Dataset) -> None:
        if any(v.chunks is not None for v in ds.variables.values()):
            ds.to_netcdf(tmp, mode="w", format="NETCDF4", engine=engine, encoding=encoding,
                         compute=False).compute()
        else:
            ds.to_netcdf(tmp, mode="w", format="NETCDF4", engine=engine, encoding=encoding)
    return store


def write_dataset_netcdf(path: str | os.PathLike, ds: xr.Dataset, *, engine: str = "netcdf4",
                         compression: int = 4,
                         run: Callable[[Callable[[xr.Dataset], None]], None] | None = None
                         ) -> Path:
    """Write a Dataset (from :func:`gdop_dataset`) to ``path``; returns ``path``.

    The GDOP variable is DEFLATE-compressed at level ``compression`` (0: none)
    with the byte shuffle; a dask-backed variable is stored chunk by chunk
    (each chunk computed and written in turn, never the whole map at once),
    in HDF5 chunks of the dask chunks' shape. Each variable keeps its own
    ``_FillValue`` encoding (from :func:`gdop_dataset`: NaN on ``gdop``, none
    on the coordinates).

    ``run(store)``, when given, runs the write: it calls ``store(source)``
    once, source being ``ds`` or a Dataset of the same chunks (computed
    elsewhere and handed to this process), and returns once every chunk has
    stopped. A failure is a :class:`~.atomic.WriteError` naming the file,
    except what ``run`` marks as not the file's (:func:`~.atomic.not_the_file`).
    """
    path = Path(path)
    if engine not in ("netcdf4", "h5netcdf"):
        raise ValueError(f"engine is 'netcdf4' or 'h5netcdf', got {engine!r}")
    if not 0 <= int(compression) <= 9:
        raise ValueError(f"compression is a DEFLATE level 0..9, got {compression!r}")
    encoding = {}
    for name, var in ds.data_vars.items():
        if var.ndim >= 2:
            # The encoding given here replaces the variable's own: keep its fill value.
            enc = {k: var.encoding[k] for k in ("_FillValue", "dtype") if k in var.encoding}
            enc.update(zlib=compression > 0, shuffle=compression > 0)
            if compression > 0:
                enc["complevel"] = int(compression)
            chunks = getattr(var.data, "chunksize", None)
            if chunks is not None:
                enc["chunksizes"] = tuple(int(c) for c in chunks)
            encoding[name] = enc
    # Uncompressed size plus HDF5's headers: compression only makes it smaller.
    check_space(path, sum(int(v.nbytes) for v in ds.variables.values()) + (1 << 20))
    with atomic_path(path) as tmp:
        store = _store(tmp, engine, encoding)
        try:
            if run is None:
                store(ds)
            else:
                run(store)
        except BaseException as exc:
            traceback.clear_frames(exc.__traceback__)
            gc.collect()
            raise
    return path


def write_netcdf(path: str | os.PathLike, lat, lon, values,
                 metadata: Mapping[str, str] | None = None, *, time=None,
                 engine: str = "netcdf4", compression: int = 4) -> Path:
    """The map (``values`` in metres over ``lat``, ``lon`` degrees) as NetCDF-CF at ``path``.

    Variables: ``gdop`` (float64 as given, NaN kept), coordinates ``lat``,
    ``lon`` (``time`` optional, see :func:`gdop_dataset`), ``crs`` the grid
    mapping with the library's ellipsoid. ``values`` may be a dask array.
    """
    ds = gdop_dataset(lat, lon, values, metadata, time=time)
    return write_dataset_netcdf(path, ds, engine=engine, compression=compression)
