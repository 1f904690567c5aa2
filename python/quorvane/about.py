"""The package's and the loaded library's versions in one line: what
``quorvane --version`` prints, kept apart from the command line so that
answering it loads the library and nothing else."""
from __future__ import annotations

import os

from . import _native
from ._version import __version__

__all__ = ["version_line"]


def version_line() -> str:
    """'quorvane 1.0.0 (library 1.0.0, /path/to/libquorvane.so)'."""
    try:
        path = _native.library_path()
    except _native.LibraryNotFoundError as e:
        from .cli.command import one_line
        return f"quorvane {__version__} (library not found: {one_line(str(e))})"
    v = _native.library_version()
    lib = "library " + ".".join(str(k) for k in v) if v else "library version unknown"
    if os.sep in path or "/" in path:
        path = os.path.abspath(path)
    return f"quorvane {__version__} ({lib}, {path})"
