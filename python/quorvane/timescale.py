"""UTC instants, windows of them, and the Earth orientation that turns them into frames.

Entry points::

    epoch = parse_utc("2026-12-23T06:00:00Z", where="[time] epoch_utc")   # numpy datetime64[ns]
    utc = window(start, stop, step_s)            # datetime64[ns] array, stop included on the step
    eo = earth_orientation(eop_file, base_dir=folder)  # the file, else $QUORVANE_EOP_FILE,
                                                       # else the built-in table
    epochs = eo.epochs(utc)                      # Epochs: the instants with their skyfield Time
    eo.statement(epochs)                         # the Earth-orientation assumption, one line

Times are UTC given in ISO 8601 with a ``Z`` and nothing else: a local time or an offset is
refused rather than guessed. A window's step is counted in whole nanoseconds, so the stop is
included exactly when it falls on the step.

Leap seconds. An instant is held as datetime64 (a UTC label, which has no 23:59:60); every
elapsed time is taken in SI seconds through TAI − UTC from skyfield's built-in leap-second
table (`tai_utc`, `tai_ns`), so an interval that holds a leap second lasts one second more
than its labels say. A window steps its UTC labels (an epoch every minute stays on the
minute). A table row may be the leap second itself (``2016-12-31T23:59:60Z``, `parse_tai_ns`);
an epoch may not: it has no datetime64 form.

Earth orientation (UT1 − UTC and polar motion) comes from an IERS ``finals2000A`` file
(fixed columns: MJD in 8-15, PM-x in 19-27, PM-y in 38-46 (arcseconds), UT1−UTC in 59-68
(seconds); rows without values, as at the end of the predictions, are skipped), given by
path (the scenario's ``[time] eop_file``) or by the environment variable
``QUORVANE_EOP_FILE``. With a file every epoch must fall inside its rows; nothing is
extrapolated. Without one the skyfield Timescale's built-in table is used (it ends on
2023-09-16; past it UT1 − UTC is extrapolated) and polar motion is zero; `statement` says so
with the size of the effect. The Timescale is always built from skyfield's bundled data:
nothing is downloaded.
"""
from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass, field
from datetime import datetime
from functools import lru_cache
from pathlib import Path
from typing import Any, Callable

import numpy as np

__all__ = ["EOP_ENV", "parse_utc", "parse_tai_ns", "format_utc", "window", "tai_utc",
           "tai_ns", "EarthOrientation", "earth_orientation", "Epochs"]

# Environment variable naming a finals2000A file.
EOP_ENV = "QUORVANE_EOP_FILE"

# Nominal Earth rotation rate (rad/s), for the size of a UT1 error.
_EARTH_ROTATION = 7.292115e-5
# Geostationary orbit radius (m), the yardstick of the assumption statement.
_GEO_RADIUS = 42164172.0
# Typical polar-motion amplitude (arcseconds) stated when none is given.
_TYPICAL_POLAR_ARCSEC = 0.5
_ARCSEC = math.pi / 648000.0
_NS_PER_DAY = 86_400_000_000_000
# Julian date of 1970-01-01T00:00:00 UTC.
_JD_UNIX = 2440587.5
_MAX_EPOCHS = 10_000_000

_ISO = re.compile(r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?Z")
_EXAMPLE = "2026-12-23T06:00:00Z"


def _fields(text: Any, where: str):
    """(calendar datetime64 of the whole second, nanoseconds, is the leap second)."""
    if isinstance(text, datetime):
        raise ValueError(f"{where} must be a string like {_EXAMPLE}, got a datetime object")
    m = _ISO.fullmatch(text) if isinstance(text, str) else None
    if m is None:
        raise ValueError(f"{where} must be a UTC time in ISO 8601 ending in Z, like "
                         f"{_EXAMPLE}, got {text!r}")
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    leap = s == 60
    try:
        datetime(y, mo, d, h, mi, 59 if leap else s)
    except ValueError as e:
        raise ValueError(f"{where}: {text!r} is not a calendar time ({e})") from None
    frac = m.group(7) or ""
    ns = int((frac[1:] + "000000000")[:9]) if frac else 0
    base = np.datetime64(f"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{59 if leap else s:02d}",
                         "ns")
    if leap:
        nxt = base + np.timedelta64(1, "s")
        if h != 23 or mi != 59 or tai_utc(nxt) - tai_utc(base) != 1.0:
            raise ValueError(f"{where}: {text!r} is not a leap second (the built-in table's "
                             f"last is {_last_leap_text()})")
    return base, ns, leap


def parse_utc(text: Any, where: str = "time") -> np.datetime64:
    """A UTC instant from ISO 8601 with Z (``2026-12-23T06:00:00.5Z``), as datetime64[ns].

    ValueError names `where` for anything else: no offset, no local time, no date alone, no
    leap second (23:59:60 has no datetime64 form; `parse_tai_ns` reads it).
    """
    base, ns, leap = _fields(text, where)
    if leap:
        raise ValueError(f"{where}: the leap second {text!r} cannot be an epoch; "
                         f"use :59 or the next minute")
    return base + np.timedelta64(ns, "ns")


def parse_tai_ns(text: Any, where: str = "time") -> int:
    """An instant in ISO 8601 with Z as TAI nanoseconds since 1970-01-01T00:00:00 TAI
    (`tai_ns` of its UTC label); a leap second 23:59:60 is the second after 23:59:59."""
    base, ns, leap = _fields(text, where)
    return int(tai_ns(base)[0]) + (1_000_000_000 if leap else 0) + ns


@lru_cache(maxsize=1)
def _leap_table() -> tuple[np.ndarray, np.ndarray]:
    """(UTC Julian dates from which each TAI − UTC holds, TAI − UTC in seconds)."""
    from skyfield.api import load
    ts = load.timescale(builtin=True)
    return np.asarray(ts.leap_dates, dtype=float), np.asarray(ts.leap_offsets, dtype=float)


def _last_leap_text() -> str:
    dates, _ = _leap_table()
    return format_utc(np.datetime64("1970-01-01T00:00:00", "ns")
                      + np.timedelta64(round((dates[-1] - _JD_UNIX) * 86400) - 1, "s")
                      ).replace(":59Z", ":60Z")


def tai_utc(utc: Any) -> np.ndarray:
    """TAI − UTC (s) at UTC instants (datetime64, or UTC Julian dates as floats): the
    built-in leap-second table, taken at the day an instant's label falls on."""
    arr = np.atleast_1d(np.asarray(utc))
    if arr.dtype.kind == "M":
        days = np.floor_divide(arr.astype("datetime64[ns]").astype(np.int64), _NS_PER_DAY)
        jd = _JD_UNIX + days.astype(float)
    else:
        jd = np.floor(arr.astype(float) - 0.5) + 0.5
    dates, offsets = _leap_table()
    k = np.searchsorted(dates, jd, side="right") - 1
    return offsets[np.clip(k, 0, None)]


def tai_ns(utc: Any) -> np.ndarray:
    """UTC labels (datetime64) as TAI nanoseconds since 1970-01-01T00:00:00 TAI (int64):
    differences of these are SI time across leap seconds."""
    arr = np.atleast_1d(np.asarray(utc, dtype="datetime64[ns]"))
    return arr.astype(np.int64) + np.round(tai_utc(arr) * 1e9).astype(np.int64)


def format_utc(t: np.datetime64) -> str:
    """ISO 8601 with Z, to the second when the instant is on a whole second."""
    t = np.datetime64(t, "ns")
    text = np.datetime_as_string(t, unit="ns")
    text = text.rstrip("0").rstrip(".") if "." in text else text
    return text + "Z"


def window(start: Any, stop: Any, step_s: float, where: str = "[time]") -> np.ndarray:
    """Epochs from `start` to `stop` every `step_s` seconds (datetime64[ns]).

    start and stop are ISO 8601 strings with Z or datetime64 values. The step is rounded to
    a whole nanosecond; the stop is included when it falls on the step. start == stop gives
    one epoch.
    """
    t0 = (parse_utc(start, f"{where} start_utc") if isinstance(start, str)
          else np.datetime64(start, "ns"))
    t1 = parse_utc(stop, f"{where} stop_utc") if isinstance(stop, str) else np.datetime64(stop, "ns")
    if (isinstance(step_s, bool) or not isinstance(step_s, (int, float))
            or not math.isfinite(step_s)):
        raise ValueError(f"{where} step_s must be a finite number of seconds, got {step_s!r}")
    step_ns = round(step_s * 1e9)
    if step_ns <= 0:
        raise ValueError(f"{where} step_s must be > 0 seconds, got {step_s!r}")
    span = int((t1 - t0).astype(np.int64))
    if span < 0:
        raise ValueError(f"{where} stop_utc {format_utc(t1)} is before start_utc {format_utc(t0)}")
    n = span // step_ns + 1
    if n > _MAX_EPOCHS:
        raise ValueError(f"{where} gives {n} epochs; at most {_MAX_EPOCHS} (raise step_s)")
    return t0 + np.arange(n, dtype=np.int64) * np.timedelta64(step_ns, "ns")


def _as_utc_array(utc: Any) -> np.ndarray:
    if isinstance(utc, str):
        return np.array([parse_utc(utc)])
    arr = np.asarray(utc)
    if arr.dtype.kind in "OU":
        return np.array([parse_utc(str(s)) if not isinstance(s, np.datetime64) else
                         np.datetime64(s, "ns") for s in arr.ravel()], dtype="datetime64[ns]")
    if arr.dtype.kind != "M":
        raise ValueError(f"epochs must be UTC datetime64 values or ISO 8601 strings with Z, "
                         f"got an array of {arr.dtype}")
    return np.atleast_1d(arr.astype("datetime64[ns]")).ravel()


@dataclass(eq=False)
class Epochs:
    """UTC instants with the skyfield Time that carries them.

    `utc` is datetime64[ns]; `time` is one skyfield array Time over all of them, from the
    Timescale of `orientation`, so frame rotations are computed once per window and shared by
    every satellite (`memo`). `jd_utc` and `fr_utc` split the UTC Julian date into a whole part
    and a fraction of a day, as SGP4 takes it.
    """
    utc: np.ndarray
    orientation: "EarthOrientation"
    time: Any = field(repr=False)
    jd_utc: np.ndarray = field(repr=False)
    fr_utc: np.ndarray = field(repr=False)
    _memo: dict = field(default_factory=dict, repr=False)

    def __len__(self) -> int:
        return len(self.utc)

    def memo(self, key: Any, compute: Callable[[], Any]) -> Any:
        """compute() once per key for these epochs (rotations, shifted epochs)."""
        if key not in self._memo:
            self._memo[key] = compute()
        return self._memo[key]

    def shifted(self, seconds: float) -> "Epochs":
        """The same instants moved by `seconds` (fractions of a second kept), memoised."""
        return self.memo(("shifted", seconds), lambda: self.orientation._epochs_from_parts(
            self.utc, self.jd_utc, self.fr_utc + seconds / 86400.0))

    def label(self, i: int) -> str:
        return format_utc(self.utc[i])

    @property
    def tai_utc(self) -> np.ndarray:
        """TAI − UTC (s) at each epoch's day: the one skyfield counts the epoch's seconds in,
        also for epochs `shifted` across a leap second."""
        return self.memo("tai_utc", lambda: tai_utc(self.jd_utc))


class EarthOrientation:
    """A skyfield Timescale (built-in data) with UT1 − UTC and polar motion.

    `path` is the finals2000A file in use, or None for the built-in table and zero polar
    motion. Build it with `earth_orientation`.
    """

    def __init__(self, path: Path | None = None):
        from skyfield.api import load
        self.path = path
        self.ts = load.timescale(builtin=True)
        self.builtin_end = self.ts.tt_jd(self.ts.delta_t_table[0][-1])
        self.span: tuple[float, float] | None = None  # UTC MJD of the file's first and last row
        if path is not None:
            self._install(path)

    # -- the file -----------------------------------------------------------
    def _install(self, path: Path) -> None:
        from skyfield.data import iers
        try:
            with open(path, "rb") as f:
                rows = iers.parse_x_y_dut1_from_finals_all(f)
        except OSError as e:
            raise ValueError(f"Earth orientation file {str(path)!r}: {e.strerror}") from None
        mjd = np.asarray(rows["utc_mjd"], dtype=float)
        if len(mjd) < 2:
            raise ValueError(f"Earth orientation file {str(path)!r} has {len(mjd)} usable "
                             f"finals2000A rows (MJD, PM-x, PM-y, UT1-UTC in fixed columns); "
                             f"at least 2 are needed")
        if not np.all(np.diff(mjd) > 0):
            i = int(np.argmin(np.diff(mjd) > 0))
            raise ValueError(f"Earth orientation file {str(path)!r}: dates must increase, "
                             f"MJD {mjd[i + 1]} follows {mjd[i]}")
        dut1 = np.asarray(rows["dut1"], dtype=float)
        jd = mjd + 2400000.5
        ts = self.ts
        # TAI - UTC from the built-in leap-second table, so a short file needs no history.
        k = np.searchsorted(ts.leap_dates, jd, side="right") - 1
        tai_utc = np.asarray(ts.leap_offsets)[np.clip(k, 0, None)]
        tt = jd + (tai_utc + 32.184) / 86400.0
        delta_t = (tai_utc + 32.184) - dut1
        # A leap second shows as a 1 s step of UT1 - UTC; one the built-in table does not
        # know would put a 1 s step into TT - UT1.
        jumps = np.flatnonzero((np.abs(np.diff(delta_t)) > 0.5) & (np.diff(mjd) <= 1.5))
        if len(jumps):
            raise ValueError(f"Earth orientation file {str(path)!r}: UT1-UTC steps by "
                             f"{dut1[jumps[0] + 1] - dut1[jumps[0]]:+.3f} s at MJD "
                             f"{mjd[jumps[0] + 1]:g}, a leap second the built-in table "
                             f"(last on {_mjd_text(ts.leap_dates[-1] - 2400000.5)}) does not have")
        old_tt, old_dt = ts.delta_t_table
        keep = old_tt < tt[0]
        from skyfield.timelib import Timescale
        self.ts = Timescale((np.concatenate([old_tt[keep], tt]),
                             np.concatenate([old_dt[keep], delta_t])),
                            ts.leap_dates, ts.leap_offsets)
        self.ts.polar_motion_table = (tt, np.asarray(rows["x_arcseconds"], dtype=float),
                                      np.asarray(rows["y_arcseconds"], dtype=float))
        self.span = (float(mjd[0]), float(mjd[-1]))
        self.rows_mjd = mjd

    # -- epochs -------------------------------------------------------------
    def epochs(self, utc: Any) -> Epochs:
        """Epochs (with their skyfield Time) from datetime64 values or ISO strings with Z."""
        arr = _as_utc_array(utc)
        if len(arr) == 0:
            raise ValueError("no epochs given")
        ns = arr.astype(np.int64)
        days, rem = np.divmod(ns, _NS_PER_DAY)
        jd = _JD_UNIX + days.astype(float)
        fr = rem.astype(float) / 86400e9
        if self.span is not None:
            mjd = (jd - 2400000.5) + fr
            bad = np.flatnonzero((mjd < self.span[0]) | (mjd > self.span[1]))
            if not len(bad):
                # Rows are daily; an epoch between rows further apart sits in a gap.
                k = np.clip(np.searchsorted(self.rows_mjd, mjd, side="right"), 1,
                            len(self.rows_mjd) - 1)
                gap = self.rows_mjd[k] - self.rows_mjd[k - 1]
                holes = np.flatnonzero((gap > 1.0 + 1e-9) & (mjd > self.rows_mjd[k - 1]))
                if len(holes):
                    i = holes[0]
                    raise ValueError(f"epoch {format_utc(arr[i])} falls in a gap of "
                                     f"{gap[i]:g} days between rows of the Earth orientation "
                                     f"file {str(self.path)!r}")
            if len(bad):
                first = _mjd_text(self.span[0])
                last = _mjd_text(self.span[1])
                raise ValueError(f"epoch {format_utc(arr[bad[0]])} is outside the Earth "
                                 f"orientation file {str(self.path)!r} ({first} to {last})")
        return self._epochs_from_parts(arr, jd, fr)

    def _epochs_from_parts(self, utc, jd, fr) -> Epochs:
        # Whole days from 1970 plus seconds of the day keep the fraction exact to ~1e-11 s.
        t = self.ts.utc(1970, 1, 1.0 + (jd - _JD_UNIX), 0, 0, fr * 86400.0)
        return Epochs(utc=utc, orientation=self, time=t, jd_utc=jd, fr_utc=fr)

    # -- values and the statement ---------------------------------------------
    def ut1_utc(self, epochs: Epochs) -> np.ndarray:
        """UT1 − UTC (s) in use at each epoch."""
        return np.atleast_1d(epochs.time.dut1)

    def polar_motion(self, epochs: Epochs) -> tuple[np.ndarray, np.ndarray]:
        """Polar motion x, y (arcseconds) in use at each epoch (zeros without a file)."""
        _, x, y = epochs.time.polar_motion_angles()
        n = len(epochs)
        return np.broadcast_to(x, (n,)).astype(float), np.broadcast_to(y, (n,)).astype(float)

    def statement(self, epochs: Epochs) -> str:
        """One line: where UT1 − UTC and polar motion come from over the epochs, their size
        at the first epoch, and where the built-in table stops covering them."""
        dut1_all = self.ut1_utc(epochs)
        dut1 = float(dut1_all[0])
        when = format_utc(epochs.utc[0])
        if self.path is not None:
            x, y = (float(v[0]) for v in self.polar_motion(epochs))
            return (f"Earth orientation from {self.path}: UT1-UTC {dut1:.4f} s, polar motion "
                    f"x {x:.6f}\", y {y:.6f}\" at {when}")
        shift_km = float(np.max(np.abs(dut1_all))) * _EARTH_ROTATION * _GEO_RADIUS / 1e3
        polar_km = _TYPICAL_POLAR_ARCSEC * _ARCSEC * _GEO_RADIUS / 1e3
        end = self.builtin_end.utc_strftime("%Y-%m-%d")
        past = np.atleast_1d(epochs.time.tt) > self.builtin_end.tt
        if past.all():
            how = f"UT1-UTC extrapolated past the built-in table (ends {end})"
        elif past.any():
            how = (f"UT1-UTC from the built-in table until it ends ({end}), extrapolated "
                   f"from {format_utc(epochs.utc[int(np.argmax(past))])}")
        else:
            how = "UT1-UTC from the built-in table"
        size = f"{dut1:.2f} s at {when}"
        if len(epochs) > 1:
            size += f" to {float(dut1_all[-1]):.2f} s at {format_utc(epochs.utc[-1])}"
        return (f"{how}: {size} (an Earth rotation of up to {shift_km:.1f} km at "
                f"geostationary radius); polar motion taken as zero (typically up to "
                f"{_TYPICAL_POLAR_ARCSEC}\", {polar_km:.1f} km at geostationary radius); give "
                f"an IERS finals2000A file with [time] eop_file or {EOP_ENV}")


def _mjd_text(mjd: float) -> str:
    return format_utc(np.datetime64("1858-11-17T00:00:00", "ns")
                      + np.timedelta64(round(mjd * _NS_PER_DAY), "ns"))


@lru_cache(maxsize=8)
def _orientation(path: str | None) -> EarthOrientation:
    return EarthOrientation(Path(path) if path is not None else None)


def earth_orientation(eop_file: str | os.PathLike | None = None,
                      base_dir: str | os.PathLike | None = None,
                      where: str = "[time] eop_file") -> EarthOrientation:
    """The Earth orientation in use: `eop_file` (relative to `base_dir`), else the file named
    by $QUORVANE_EOP_FILE, else the built-in table. Built once per file and shared."""
    if eop_file is None:
        env = os.environ.get(EOP_ENV)
        if not env:
            return _orientation(None)
        path, where = Path(env), EOP_ENV
    else:
        path = Path(eop_file)
        if base_dir is not None and not path.is_absolute():
            path = Path(base_dir) / path
    if not path.is_file():
        raise ValueError(f"{where}: Earth orientation file {str(path)!r} does not exist")
    return _orientation(str(path.resolve()))
