"""The one reader of a scenario's TOML tables: keys checked, a "did you mean"
for a near miss, numbers in their plausible range, paths only where files may
be read, and the file's name in every message."""
from __future__ import annotations

import difflib
import math
import warnings
from pathlib import Path
from typing import Any

from ..configurations import Plausible

__all__ = ["Table", "Origin", "UnitSlipWarning", "CLOSE"]

# How close a key must be to another to be taken for its typo (difflib's ratio).
CLOSE = 0.8


class UnitSlipWarning(UserWarning):
    """A number far outside the range its unit makes plausible: likely typed
    in another unit."""


class Origin:
    """Where a document comes from: its name in messages, the folder its paths
    are taken from, and whether it may name files at all (a document sent by
    a client may not: no file it names is opened)."""

    def __init__(self, source: str, base_dir: Path | None = None, files: bool = True):
        self.source, self.base_dir, self.files = source, base_dir, files

    @property
    def prefix(self) -> str:
        """What every message starts with: 'file.toml: ' ('' for no name)."""
        return f"{self.source}: " if self.source else ""


class Table:
    """A TOML table whose keys are checked: every read names the key, and
    ``done`` reports the keys nobody read."""

    def __init__(self, data: Any, where: str, origin: Origin):
        if not isinstance(data, dict):
            raise ValueError(f"{origin.prefix}{where} must be a table")
        self.data, self.where, self.origin, self.used = data, where, origin, set()

    @property
    def src(self) -> str:
        return self.origin.source

    def fail(self, text: str) -> ValueError:
        """'src: [where] text' (or 'src: where text'), to raise."""
        return ValueError(f"{self.origin.prefix}{self.where} {text}")

    def at(self, key: str) -> str:
        """'[errors] sigma_time_ns', or 'key in satellite 1'."""
        return f"{self.where} {key}" if self.where.startswith("[") else f"{key} in {self.where}"

    def _unknown(self, key: str, known) -> str:
        """'unknown key [errors] sigma_tme_ns; did you mean sigma_time_ns?'"""
        close = difflib.get_close_matches(key, sorted(known), n=1, cutoff=CLOSE)
        hint = f"; did you mean {close[0]}?" if close else ""
        return f"{self.origin.prefix}unknown key {self.at(key)}{hint}"

    def has(self, key: str) -> bool:
        return key in self.data

    def get(self, key: str, default: Any = ...) -> Any:
        self.used.add(key)
        if key not in self.data:
            if default is ...:
                raise ValueError(self._missing(key))
            return default
        return self.data[key]

    def _missing(self, key: str) -> str:
        """'needs KEY', with the unread key that is its likely typo on the same line."""
        spare = [k for k in self.data if k not in self.used]
        close = difflib.get_close_matches(key, spare, n=1, cutoff=CLOSE)
        if not close:
            # A short key for a long one ('lon' for 'lon_deg') is a typo too.
            close = [k for k in spare if key.startswith(k + "_") or k == key.split("_")[0]]
        if close:
            return (f"{self.origin.prefix}{self.where} needs {key}; unknown key {self.at(close[0])}; "
                    f"did you mean {key}?")
        return f"{self.origin.prefix}{self.where} needs {key}"

    def number(self, key: str, default: Any = ..., plausible: Plausible | None = None) -> float:
        v = self.get(key, default)
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise ValueError(f"{self.origin.prefix}{self.where}.{key} must be a number, got {v!r}")
        if not math.isfinite(v):
            raise ValueError(f"{self.origin.prefix}{self.where}.{key} must be finite, got {v!r}")
        x = float(v)
        if plausible is not None and key in self.data:
            self.plausible(key, x, plausible)
        return x

    def plausible(self, key: str, x: float, p: Plausible) -> None:
        """Refuse a value that cannot be physical; warn of one outside the
        plausible range of its unit, naming the likely slip."""
        text = p.impossible(x)
        if text:
            raise ValueError(f"{self.origin.prefix}{self.where}.{key} = {x:g} {p.unit}: {text}")
        text = p.slip(x)
        if text:
            warnings.warn(f"{self.origin.prefix}{self.where}.{key} = {text}", UnitSlipWarning,
                          stacklevel=2)

    def vector(self, key: str, n: int, default: Any = ...) -> tuple[float, ...]:
        v = self.get(key, default)
        if (not isinstance(v, (list, tuple)) or len(v) != n
                or not all(isinstance(x, (int, float)) and not isinstance(x, bool)
                           and math.isfinite(x) for x in v)):
            raise ValueError(f"{self.origin.prefix}{self.where}.{key} must be a list of {n} "
                             f"numbers, got {v!r}")
        return tuple(float(x) for x in v)

    def text(self, key: str, default: Any = ...) -> str:
        v = self.get(key, default)
        if not isinstance(v, str):
            raise ValueError(f"{self.origin.prefix}{self.where}.{key} must be a string, got {v!r}")
        return v

    def flag(self, key: str, default: bool) -> bool:
        v = self.get(key, default)
        if not isinstance(v, bool):
            raise ValueError(f"{self.origin.prefix}{self.where}.{key} must be true or false, got {v!r}")
        return v

    def table(self, key: str, default: Any = ...) -> "Table":
        """A sub-table, read by the same rules."""
        return Table(self.get(key, default), f"{self.where}.{key}", self.origin)

    def path(self, key: str, what: str = "file") -> Path:
        """A file the table names, relative to the document's folder; the one
        place a document's text becomes a path, so a document that may name no
        file (a client's) is refused here, before anything is opened."""
        if not self.origin.files:
            self.used.add(key)
            raise ValueError(f"{self.origin.prefix}{self.where}.{key}: this document may name no "
                             f"file (a client's document is never read from the server's "
                             f"disk); give the data inline")
        p = Path(self.text(key))
        if self.origin.base_dir is not None and not p.is_absolute():
            p = Path(self.origin.base_dir) / p
        if not p.is_file():
            raise ValueError(f"{self.origin.prefix}{self.where}.{key}: {what} {str(p)!r} does "
                             f"not exist")
        return p

    def done(self, allowed_extra: tuple[str, ...] = ()) -> None:
        extra = set(self.data) - self.used - set(allowed_extra)
        if extra:
            known = self.used | set(allowed_extra)
            first = sorted(extra)[0]
            if difflib.get_close_matches(first, sorted(known), n=1, cutoff=CLOSE):
                raise ValueError(self._unknown(first, known))
            raise ValueError(f"{self.origin.prefix}unknown key(s) {', '.join(sorted(extra))} in "
                             f"{self.where}; expected {', '.join(sorted(self.used))}")
