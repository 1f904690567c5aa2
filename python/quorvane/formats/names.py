"""Output file names from scenario and target names.

A name is kept whole (``my.scenario.v2`` writes ``my.scenario.v2.csv``: the
suffix is appended, never substituted) and made safe by an escape that is
one-to-one: letters, digits and ``_ - . + ~`` stay, every other character
becomes ``%XX`` per UTF-8 byte (``%`` itself included), as do leading dots
(so ``.`` and ``..`` are ordinary file names, not folders), trailing dots and
the last letter of a device name Windows reserves (``CON``, ``NUL``, ...).
``Site A`` and ``Site/A`` thus write ``Site%20A`` and ``Site%2FA``; no name
contains a separator, so no output leaves its folder.

Two different names can still meet on a file system that ignores case
(``Site`` and ``site``) or when parts are joined (``a-b`` + ``c`` and ``a`` +
``b-c``); :class:`OutputNames` refuses such a collision with a message naming
both, rather than letting one file overwrite the other.
"""
from __future__ import annotations

import os
from pathlib import Path

__all__ = ["file_stem", "join_stem", "OutputNames"]

_KEEP = frozenset("_-.+~")
_RESERVED = frozenset(["CON", "PRN", "AUX", "NUL"] + [f"COM{i}" for i in range(1, 10)]
                      + [f"LPT{i}" for i in range(1, 10)])
# Room for the longest suffix a writer adds ("-ellipses.geojson" and the
# temporary's ".part" and random part) within a 255-byte file name.
_MAX_STEM_BYTES = 200


def _escape(ch: str) -> str:
    return "".join(f"%{b:02X}" for b in ch.encode("utf-8"))


def file_stem(name: str) -> str:
    """The file-system-safe form of ``name``, one-to-one (see the module's text)."""
    if not isinstance(name, str) or not name:
        raise ValueError(f"an output name must be a non-empty text, got {name!r}")
    out = [c if (c.isalnum() and c.isprintable()) or c in _KEEP else _escape(c) for c in name]
    i = 0
    while i < len(out) and out[i] == ".":
        out[i] = "%2E"
        i += 1
    j = len(out) - 1
    while j >= 0 and out[j] == ".":
        out[j] = "%2E"
        j -= 1
    stem = "".join(out)
    if stem.split(".")[0].upper() in _RESERVED:
        k = len(stem.split(".")[0]) - 1
        stem = stem[:k] + _escape(stem[k]) + stem[k + 1:]
    if len(stem.encode("utf-8")) > _MAX_STEM_BYTES:
        raise ValueError(f"the name {name[:40]!r}... is too long for a file name "
                         f"({len(stem.encode('utf-8'))} bytes once escaped, at most "
                         f"{_MAX_STEM_BYTES})")
    return stem


def join_stem(*parts: str) -> str:
    """Names joined with ``-``, each escaped: ``join_stem(scenario, "ellipse", target)``."""
    return "-".join(file_stem(p) for p in parts)


class OutputNames:
    """The files of one run in one folder; refuses two outputs on one file.

    >>> names = OutputNames("out")
    >>> names.path(".csv", "my.scenario.v2")      # out/my.scenario.v2.csv
    """

    def __init__(self, folder: str | os.PathLike):
        self.folder = Path(folder)
        self._claimed: dict[str, tuple[str, ...]] = {}

    def path(self, suffix: str, *parts: str) -> Path:
        """``folder / (join_stem(*parts) + suffix)``, claimed for this run.

        ``suffix`` is appended as given (``".csv"``, ``"-budget.png"``).
        Raises ValueError when another claim of this run already has the same
        file name, compared without case (Windows and macOS file systems).
        """
        if "/" in suffix or os.sep in suffix or (os.altsep and os.altsep in suffix):
            raise ValueError(f"a file suffix cannot hold a folder separator: {suffix!r}")
        file_name = join_stem(*parts) + suffix
        key = file_name.casefold()
        if key in self._claimed and self._claimed[key] != parts + (suffix,):
            other = self._claimed[key]
            raise ValueError(
                f"{' / '.join(map(repr, parts))} and {' / '.join(map(repr, other[:-1]))} "
                f"would both be written to {self.folder / file_name} (names compared without "
                f"case); rename one of them")
        self._claimed[key] = parts + (suffix,)
        return self.folder / file_name
