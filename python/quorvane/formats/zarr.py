"""Zarr stores of maps and windows, written block by block and atomically.

A store is a folder: it is written under a temporary name beside the target
and renamed to it when complete, so a reader sees the old store or the new
one, never a part; on failure or Ctrl-C the temporary folder is removed. An
existing target is replaced only if it is a Zarr store.
"""
from __future__ import annotations

import contextlib
import os
import shutil
from pathlib import Path
from typing import Callable

from .atomic import temporary_beside

__all__ = ["write_dataset_zarr", "is_zarr_store", "check_target"]

_ZARR_MARKERS = (".zgroup", ".zarray", ".zmetadata")


def is_zarr_store(path) -> bool:
    p = Path(path)
    return p.is_dir() and any((p / m).is_file() for m in _ZARR_MARKERS)


def check_target(path) -> Path:
    """The target, or ValueError if something other than a Zarr store is in its way."""
    p = Path(path)
    if p.is_symlink() or (p.exists() and not is_zarr_store(p)):
        what = "a folder that is not a Zarr store" if p.is_dir() else "a file"
        raise ValueError(f"cannot write the Zarr store {p}: {p} is {what}; remove it or "
                         "choose another name")
    if not p.parent.is_dir():
        raise ValueError(f"cannot write the Zarr store {p}: no folder {p.parent}")
    return p


def write_dataset_zarr(path, ds, *, run: Callable[[Callable], None] | None = None) -> Path:
    """Write the (lazy) Dataset to a Zarr store at path, one chunk per block;
    returns the path.

    ``run(store)``, when given, runs the write: it calls ``store(source)``
    once, source being ``ds`` or a Dataset of the same chunks computed
    elsewhere and handed to this process (``engines.write_zarr``: blocks on
    this process's threads or on a cluster, as they come, so memory holds a
    few blocks whatever the grid), and returns once every chunk has stopped.
    Any failure of ``run`` leaves the target as it was.
    """
    path = check_target(path)
    tmp = temporary_beside(path, folder=True)

    def store(src) -> None:
        src.to_zarr(tmp, mode="w", consolidated=True)

    try:
        if run is None:
            store(ds)
        else:
            run(store)
        _replace(tmp, path)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    return path


def _replace(tmp: Path, path: Path) -> None:
    """Move the complete store tmp to path, replacing a store there."""
    if not os.path.lexists(path):
        os.rename(tmp, path)
        return
    check_target(path)
    old = temporary_beside(path, folder=True)
    os.rmdir(old)
    os.rename(path, old)
    try:
        os.rename(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.rename(old, path)
        raise
    shutil.rmtree(old, ignore_errors=True)
