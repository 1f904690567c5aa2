"""Files written whole or not at all.

Every writer produces its file under a temporary name in the destination's
own folder and renames it into place (``os.replace``, atomic within one file
system) only once it is complete and flushed to disk. Any failure on the way,
a full disk (ENOSPC), a library error or Ctrl-C (KeyboardInterrupt), removes
the temporary and leaves an earlier file of the same name as it was, so a
reader never sees a truncated table that looks complete.

A folder (a Zarr store) takes the same temporary names, from
:func:`temporary_beside`; its writer swaps it into place.
"""
from __future__ import annotations

import contextlib
import os
import tempfile
from pathlib import Path
from typing import Iterator, Sequence

__all__ = ["WriteError", "atomic_path", "atomic_paths", "atomic_open", "check_space",
           "temporary_beside", "not_the_file"]


class WriteError(OSError):
    """A file could not be written; the message names it. Nothing was left behind."""


# Set on an exception raised by the data being written rather than by the
# writing (a block of a streamed map that could not be computed).
_NOT_THE_FILE = "_quorvane_not_the_file"


def not_the_file(exc: BaseException) -> BaseException:
    """Mark ``exc`` as a failure of what is written, not of the file: atomic_paths
    removes its temporaries and passes it on as itself, not as a WriteError.
    Returns ``exc``."""
    setattr(exc, _NOT_THE_FILE, True)
    return exc


# A folder with less free space than this after a failed write is full.
_FULL_BYTES = 256 * 1024


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _default_mode() -> int:
    # mkstemp creates 0600; a finished file gets the mode open() would give it.
    return 0o666 & ~_umask()


def temporary_beside(path: str | os.PathLike, folder: bool = False) -> Path:
    """A fresh hidden name beside ``path``: an empty file (mode 0600 until it is
    complete), or with ``folder`` an empty folder with the mode a new folder
    gets there.

    Same folder, so the rename stays on one file system; the same extension
    last, so GDAL and netCDF pick the driver from the name.
    """
    path = Path(path)
    prefix, suffix = f".{path.name}.", f".part{path.suffix}"
    if folder:
        tmp = Path(tempfile.mkdtemp(dir=path.parent, prefix=prefix, suffix=suffix))
        os.chmod(tmp, 0o777 & ~_umask())
        return tmp
    fd, name = tempfile.mkstemp(dir=path.parent, prefix=prefix, suffix=suffix)
    os.close(fd)
    return Path(name)


def _fsync(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _reason(exc: BaseException, folder: Path) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        text = exc.strerror
    else:
        text = str(exc).strip() or type(exc).__name__
    if "No space left" in text:
        return "the disk is full (No space left on device)"
    # Libraries that write through their own C code (HDF5, GDAL) often say
    # only "HDF error" or "write failed" when the disk is full: ask the disk.
    with contextlib.suppress(OSError):
        st = os.statvfs(folder)
        if st.f_bavail * st.f_frsize < _FULL_BYTES:
            return f"the disk is full ({text.splitlines()[0] if text else 'write failed'})"
    return text.splitlines()[0] if text else type(exc).__name__


@contextlib.contextmanager
def atomic_paths(paths: Sequence[str | os.PathLike]) -> Iterator[list[Path]]:
    """Temporary paths for several files that belong together (``.asc`` and ``.prj``).

    Yields one temporary path per destination; the caller writes each. On
    normal exit every file is synced and renamed into place, the first path
    last, so the main file appears after its companions. On any exception,
    KeyboardInterrupt included, the temporaries are removed and no
    destination is touched; an ``Exception`` is re-raised as
    :class:`WriteError` naming the file being written, a KeyboardInterrupt or
    SystemExit, or an exception marked by :func:`not_the_file`, as itself.
    """
    targets = [Path(p) for p in paths]
    if len({t.resolve() for t in targets}) != len(targets):
        raise ValueError(f"one output written twice: {', '.join(map(str, targets))}")
    temps: list[Path] = []
    try:
        for t in targets:
            if t.is_dir():
                raise IsADirectoryError(21, "is a folder", str(t))
            temps.append(temporary_beside(t))
        yield list(temps)
        mode = _default_mode()
        for tmp in temps:
            os.chmod(tmp, mode)
            _fsync(tmp)
        for t, tmp in reversed(list(zip(targets, temps))):
            os.replace(tmp, t)
    except BaseException as exc:
        for tmp in temps:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)
        if isinstance(exc, Exception) and not isinstance(exc, WriteError) \
                and not getattr(exc, _NOT_THE_FILE, False):
            raise WriteError(f"cannot write {targets[0]}: {_reason(exc, targets[0].parent)}") \
                from exc
        raise


def check_space(path: str | os.PathLike, needed_bytes: int) -> None:
    """Raise WriteError naming ``path`` when its folder has less than ``needed_bytes`` free.

    For writers whose libraries fail badly on a full disk (HDF5 cannot close
    such a file); a check up front, not a guarantee: others may fill the disk.
    """
    path = Path(path)
    try:
        st = os.statvfs(path.parent)
    except OSError:
        return  # the write itself will name the problem
    free = st.f_bavail * st.f_frsize
    if free < needed_bytes:
        raise WriteError(f"cannot write {path}: not enough disk space ({free / 2**20:.1f} MB "
                         f"free, up to {needed_bytes / 2**20:.1f} MB needed)")


@contextlib.contextmanager
def atomic_path(path: str | os.PathLike) -> Iterator[Path]:
    """One temporary path for ``path``, renamed into place on success (see atomic_paths)."""
    with atomic_paths([path]) as (tmp,):
        yield tmp


@contextlib.contextmanager
def atomic_open(path: str | os.PathLike, mode: str = "wb", **kwargs) -> Iterator:
    """``open`` on a temporary, renamed into place once closed without error."""
    with atomic_path(path) as tmp:
        with open(tmp, mode, **kwargs) as f:
            yield f
