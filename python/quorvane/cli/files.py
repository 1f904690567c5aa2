"""The command line's files: the output folder, writing whole files or none,
and the one-line reason of an operating-system failure."""
from __future__ import annotations

import errno
import os
from pathlib import Path
from typing import Any, Callable

from ..formats.atomic import WriteError, atomic_path
from .command import CommandError

__all__ = ["output_folder", "write_files", "Interrupted", "reason", "atomically"]


def reason(e: OSError) -> str:
    if e.errno == errno.ENOSPC:
        return "no space left on the device"
    text = e.strerror or str(e)
    return text[:1].lower() + text[1:]


def output_folder(path: Path) -> Path:
    """The output folder, made if missing and checked to take files."""
    try:
        path.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise CommandError(f"cannot use {path} as the output folder: it is a file, "
                           "not a folder") from None
    except NotADirectoryError:
        blocker = next((p for p in [path, *path.parents] if p.exists() and not p.is_dir()),
                       path)
        raise CommandError(f"cannot make the output folder {path}: {blocker} is a file, "
                           "not a folder") from None
    except OSError as e:
        raise CommandError(f"cannot make the output folder {path}: {reason(e)}") from None
    if not os.access(path, os.W_OK | os.X_OK):
        raise CommandError(f"cannot write into the output folder {path}: permission denied")
    return path


class Interrupted(KeyboardInterrupt):
    """Ctrl-C while a file was being written (it has been removed)."""

    def __init__(self, path: Path):
        super().__init__(str(path))
        self.path = path


def write_files(paths: list[Path], write: Callable[[], Any]) -> None:
    """Run write(), which writes the files paths atomically (formats.atomic): a
    WriteError becomes a CommandError naming the file, Ctrl-C an Interrupted
    naming the first; nothing half-written is left either way."""
    try:
        write()
    except KeyboardInterrupt:
        raise Interrupted(paths[0]) from None
    except WriteError as e:
        raise CommandError(str(e)) from None
    except OSError as e:
        where = e.filename if e.filename else paths[0]
        raise CommandError(f"cannot write {where}: {reason(e)}") from None


def atomically(write: Callable[[Path], Any]) -> Callable[[Path], None]:
    """A writer of one file by path, made to write under a temporary name."""
    def run(path: Path) -> None:
        with atomic_path(path) as tmp:
            write(tmp)
    return run
