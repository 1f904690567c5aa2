"""Satellites as sources of Earth-fixed states over time.

Every source has a `name` and ``states(epochs) -> ndarray (n, 6)``: ITRS position (m) and
velocity relative to the rotating Earth (m/s) at each epoch, vectorised over a
`timescale.Epochs` (or anything `timescale.EarthOrientation.epochs` takes: datetime64 values,
ISO 8601 strings with Z; those use the default Earth orientation). Build one from a scenario's
``[[satellite]]`` table with ``scenario.source_of(table, where="satellite 2", base_dir=folder)``; the
form is chosen by its keys:

=====================================  ===================================================
``tle = ["1 ...", "2 ..."]``           one satellite's two lines (`TleSource`)
``tle_file``, ``tle_name``             a file of named element sets; relative to base_dir
``elements = {...}``                   Keplerian elements (`ElementsSource`): semi_major_axis_km
                                       or altitude_km (a − 6378.1374 km), eccentricity,
                                       inclination_deg, raan_deg, arg_perigee_deg,
                                       mean_anomaly_deg, epoch_utc, j2 (optional, false),
                                       frame (optional: equator_of_epoch, or gcrs)
``circular = {...}``                   a circular orbit: altitude_km, inclination_deg, raan_deg,
                                       phase_deg (argument of latitude at the epoch), epoch_utc,
                                       j2 (optional, false), frame (as for elements)
``ephemeris_csv``                      an ephemeris table (`EphemerisSource`), relative to base_dir
``geostationary_lon_deg``              constant states (`ConstantSource`): on the
``position_m`` (+ ``velocity_m_s``)    geostationary ring, an ECEF position, or a sub-point
``sub_lon_deg``, ``sub_lat_deg``,      with altitude, Earth-fixed speed and heading
``altitude_km``, ``speed_km_s``,
``heading_deg``
=====================================  ===================================================

``name`` is optional in every form. Errors are ValueError naming the satellite (`where`) and
the key, line, column, epoch or file; an element set used more than `TLE_MAX_AGE_DAYS` from its
epoch warns with `StaleElementsWarning`.

Frames. SGP4 gives TEME states. Elements are referred by default to the true equator and
equinox of their epoch (``frame = "equator_of_epoch"``), held fixed, so that an orbit of
inclination 0 is equatorial at its epoch; ``frame = "gcrs"`` refers them to the GCRS (ICRF axes,
within 0.02″ of the J2000 mean equator and equinox), whose equator is 0.14° from the 2026
equator of date: 7.7 m/s of Earth-fixed motion at geostationary radius. Both are rotated to
the ITRS at each epoch by skyfield's rotations with the Earth orientation of the epochs
(UT1 − UTC, polar motion): TEME → ITRS is
``itrs.rotation_at(t) @ TEME.rotation_at(t).T`` (GMST 1982 and polar motion, as AIAA 2006-6753
Appendix C), GCRS → ITRS is ``itrs.rotation_at(t)`` (IAU 2000A precession-nutation, GAST), and
the equator of epoch → GCRS is the transpose of skyfield's ``t.M`` at the elements' epoch.

Time. Elapsed times are SI seconds: SGP4's minutes since the element set's epoch (a UTC
time) and an ephemeris table's intervals count the leap seconds in between
(`timescale.tai_utc`), and a table may hold the leap second itself as a row (23:59:60).

Velocity. The models receive the time derivative of the Earth-fixed trajectory that the
positions trace, not SGP4's velocity output, which is not the derivative of its own positions
(by some 6 cm/s at geostationary radius, a fifth of a station-kept satellite's Earth-fixed
speed, and frequency differences are proportional to velocities). For SGP4 and the elements it
is the symmetric difference of ITRS positions propagated and rotated at t ± h,
v = (r(t + h) − r(t − h)) / 2h, divided by the step the times actually represent. The error is
the truncation h²/6 |d³r/dt³| (|d³r/dt³| ≈ n³ r) plus SGP4's position noise, about 6e-14 of
|r|, over 2h. h = `DIFF_STEP_S` = 0.05 s for orbits of 2 revolutions a day or more (at low
orbit 4e-6 + 4e-6 m/s) and `DIFF_STEP_SLOW_S` = 0.5 s for slower ones (at geostationary
radius 3e-8 + 3e-6 m/s, where 0.05 s would let the noise reach 3e-5 m/s). The rotations at
t ± h are computed once per window and step and shared by every satellite. For an ephemeris
table the velocity is the derivative of the Hermite cubic that interpolates the positions, so
position and velocity are again one trajectory (at the table's rows they are the file's
values). Constant states are given as they are.
"""
from __future__ import annotations

import csv
import math
import os
import threading
import warnings
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import numpy as np

from . import geodesy, timescale

__all__ = ["Source", "TleSource", "ElementsSource", "EphemerisSource", "ConstantSource",
           "StaleElementsWarning", "gathered_warnings", "read_tle_file", "tle_checksum",
           "teme_to_itrs", "TLE_MAX_AGE_DAYS", "DIFF_STEP_S", "DIFF_STEP_SLOW_S",
           "EPHEMERIS_HEADER", "ELEMENT_FRAMES"]

# Beyond this many days from its epoch an SGP4 prediction drifts by kilometres (low orbit).
TLE_MAX_AGE_DAYS = 14.0
# Half-width (s) of the symmetric difference that gives the Earth-fixed velocity, and the
# wider one for orbits slower than SLOW_REV_PER_DAY (see the module docstring).
DIFF_STEP_S = 0.05
DIFF_STEP_SLOW_S = 0.5
SLOW_REV_PER_DAY = 2.0
# Earth rotation rate (rad/s) of the TEME -> PEF velocity term (AIAA 2006-6753).
OMEGA_TEME = 7.292115146706979e-5
# The header row of an ephemeris table: UTC time, ITRS position (m), velocity (m/s).
EPHEMERIS_HEADER = ("time_utc", "x_m", "y_m", "z_m", "vx_m_s", "vy_m_s", "vz_m_s")

# Earth's gravitational parameter (m^3/s^2), IERS 2010 / WGS 84.
GM_EARTH = 3.986004418e14
# Second zonal harmonic (unnormalised), EGM 2008.
J2_EARTH = 1.08262668e-3
# Reference radius of J2 (m).
J2_RADIUS = 6378137.0
# The library's equatorial radius (m): altitude_km of elements is a minus this.
EARTH_A = geodesy.EARTH_A
# Inertial frames elements may be referred to (the `frame` key).
ELEMENT_FRAMES = ("equator_of_epoch", "gcrs")


_gathered = threading.local()


@contextmanager
def gathered_warnings():
    """The sources' warnings (a stale element set) in this thread, gathered into the list
    this yields instead of given; a warnings filter would be process-wide."""
    before = getattr(_gathered, "into", None)
    _gathered.into = []
    try:
        yield _gathered.into
    finally:
        _gathered.into = before


class StaleElementsWarning(UserWarning):
    """An element set used far from its epoch."""


def _as_epochs(epochs: Any) -> timescale.Epochs:
    if isinstance(epochs, timescale.Epochs):
        return epochs
    return timescale.earth_orientation().epochs(epochs)


# ----------------------------------------------------------------------------
# Frames


def _rotation(epochs: timescale.Epochs, frame: str) -> np.ndarray:
    """(3, 3, n) rotation into the ITRS from "teme" or "gcrs", memoised on the epochs."""
    def compute():
        from skyfield.framelib import itrs
        from skyfield.sgp4lib import TEME
        t = epochs.time
        r = np.asarray(itrs.rotation_at(t), dtype=float)
        if frame == "teme":
            r = np.einsum("ijn,kjn->ikn", r, np.asarray(TEME.rotation_at(t), dtype=float))
        return r
    return epochs.memo(("rotation", frame), compute)


def _rotate(rot: np.ndarray, vec: np.ndarray) -> np.ndarray:
    """rot (3, 3, n) applied to vec (n, 3)."""
    return np.einsum("ijn,nj->ni", rot, vec)


def teme_to_itrs(epochs: Any, r_teme_m: np.ndarray, v_teme_m_s: np.ndarray
                 ) -> tuple[np.ndarray, np.ndarray]:
    """TEME states (n, 3) in m and m/s to ITRS at `epochs`, Earth-fixed velocity included.

    r = W R3(−θ) r_TEME with θ the GMST 1982 angle at UT1 and W the polar motion;
    v = W R3(−θ) v_TEME − (W ω ẑ) × r, ω = OMEGA_TEME (Vallado et al., AIAA 2006-6753, C).
    This carries SGP4's own velocity; `TleSource.states` differentiates positions instead.
    """
    ep = _as_epochs(epochs)
    r_teme = np.atleast_2d(np.asarray(r_teme_m, dtype=float))
    v_teme = np.atleast_2d(np.asarray(v_teme_m_s, dtype=float))
    rot = _rotation(ep, "teme")
    r = _rotate(rot, r_teme)
    t = ep.time
    omega = np.full(len(ep), OMEGA_TEME)
    if t.ts.polar_motion_table is not None:
        pole = np.asarray(t.polar_motion_matrix(), dtype=float).reshape(3, 3, -1)[:, 2, :].T
    else:
        pole = np.tile([0.0, 0.0, 1.0], (len(ep), 1))
    v = _rotate(rot, v_teme) - np.cross(omega[:, None] * pole, r)
    return r, v


def _diff_step(rev_per_day: float) -> float:
    return DIFF_STEP_SLOW_S if rev_per_day < SLOW_REV_PER_DAY else DIFF_STEP_S


def _differenced(epochs: timescale.Epochs, positions, h: float, r=None) -> np.ndarray:
    """States (n, 6): positions(ep) at the epochs (or r) and the symmetric difference at ± h."""
    lo, hi = epochs.shifted(-h), epochs.shifted(h)
    r = positions(epochs) if r is None else r
    dt = (hi.fr_utc - lo.fr_utc) * 86400.0  # the step the fractions actually represent
    v = (positions(hi) - positions(lo)) / dt[:, None]
    return np.concatenate([r, v], axis=1)


# ----------------------------------------------------------------------------
# Sources


class Source:
    """A satellite: `name`, `describe()` and ``states(epochs) -> (n, 6)`` ITRS m, m/s."""
    name: str

    def states(self, epochs: Any) -> np.ndarray:
        raise NotImplementedError

    def describe(self) -> str:
        return self.name


# -- two-line element sets ----------------------------------------------------

# (first column, last column, field name) of each number, 1-based inclusive.
_LINE1_FIELDS = ((3, 7, "catalog number"), (19, 20, "epoch year"), (21, 32, "epoch day"),
                 (34, 43, "first derivative of mean motion"),
                 (45, 52, "second derivative of mean motion"), (54, 61, "BSTAR drag term"),
                 (63, 63, "ephemeris type"), (65, 68, "element set number"), (69, 69, "checksum"))
_LINE2_FIELDS = ((3, 7, "catalog number"), (9, 16, "inclination"), (18, 25, "RAAN"),
                 (27, 33, "eccentricity"), (35, 42, "argument of perigee"),
                 (44, 51, "mean anomaly"), (53, 63, "mean motion"), (64, 68, "revolution number"),
                 (69, 69, "checksum"))
_BLANK_OK = {"ephemeris type", "element set number", "revolution number"}
_ALPHA5 = "ABCDEFGHJKLMNPQRSTUVWXYZ"  # catalog numbers past 99999: letter for the ten-thousands


def tle_checksum(line: str) -> int:
    """Modulo-10 checksum of columns 1-68: the digits, plus 1 for each minus sign."""
    return sum(int(c) if c.isdigit() else (1 if c == "-" else 0) for c in line[:68]) % 10


def _check_field(text: str, name: str, cols: tuple[int, int], where: str, line_no: int) -> None:
    a, b, _ = cols
    s = text[a - 1:b]
    if not s.strip():
        if name in _BLANK_OK:
            return
        raise ValueError(f"{where}: TLE line {line_no} columns {a}-{b} ({name}) are blank")
    t = s.strip()
    ok: bool
    if name == "catalog number":
        ok = t.isdigit() or (len(s) == 5 and s[0] in _ALPHA5 and s[1:].isdigit())
    elif name in ("second derivative of mean motion", "BSTAR drag term"):
        # Implied decimal point and a signed exponent: " 12345-3", "-11606-4", "00000+0".
        body = t[:-2].lstrip("+-")
        ok = len(t) >= 3 and t[-2] in "+-" and t[-1].isdigit() and body.isdigit()
    elif name == "eccentricity":
        ok = s.isdigit()
    elif name in ("epoch year", "ephemeris type", "element set number", "revolution number",
                  "checksum"):
        ok = t.isdigit()
    else:
        try:
            ok = math.isfinite(float(t)) and set(t) <= set("0123456789.+-")
        except ValueError:
            ok = False
    if not ok:
        raise ValueError(f"{where}: TLE line {line_no} columns {a}-{b} ({name}) must be a "
                         f"number in the two-line format, got {s!r}")


def _check_range(line: str, where: str) -> None:
    inc, n = float(line[8:16]), float(line[52:63])
    if not 0.0 <= inc <= 180.0:
        raise ValueError(f"{where}: TLE line 2 columns 9-16 (inclination) must lie in "
                         f"[0, 180] degrees, got {inc}")
    if not n > 0.0:
        raise ValueError(f"{where}: TLE line 2 columns 53-63 (mean motion) must be > 0 "
                         f"revolutions per day, got {n}")


def _check_tle(line1: Any, line2: Any, where: str) -> tuple[str, str]:
    lines = []
    for no, line in ((1, line1), (2, line2)):
        if not isinstance(line, str):
            raise ValueError(f"{where}: TLE line {no} must be a string, got {line!r}")
        line = line.rstrip("\r\n").rstrip()
        if len(line) != 69:
            raise ValueError(f"{where}: TLE line {no} has {len(line)} characters; a TLE line "
                             f"has 69 (line: {line!r})")
        if line[0] != str(no) or line[1] != " ":
            raise ValueError(f"{where}: TLE line {no} must start with '{no} ', got {line[:2]!r}")
        for cols in (_LINE1_FIELDS if no == 1 else _LINE2_FIELDS):
            _check_field(line, cols[2], cols, where, no)
        want = tle_checksum(line)
        if int(line[68]) != want:
            raise ValueError(f"{where}: TLE line {no} checksum is {line[68]}, the line sums "
                             f"to {want} (column 69): a digit is wrong or the line was altered")
        if no == 2:
            _check_range(line, where)
        lines.append(line)
    if lines[0][2:7] != lines[1][2:7]:
        raise ValueError(f"{where}: TLE lines 1 and 2 have different catalog numbers "
                         f"({lines[0][2:7].strip()} and {lines[1][2:7].strip()})")
    return lines[0], lines[1]


def read_tle_file(path: str | os.PathLike) -> list[tuple[str, str, str]]:
    """(name, line 1, line 2) of each element set in a file.

    A name line (optionally "0 NAME") precedes its two lines; an element set without one is
    named by its catalog number. Blank lines and lines starting with # are skipped. Lines are
    checked when an element set is taken (`TleSource.from_file`), so one bad entry does not
    stop the others being read.
    """
    p = Path(path)
    try:
        raw = p.read_text(encoding="utf-8").splitlines()
    except OSError as e:
        raise ValueError(f"TLE file {str(p)!r}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise ValueError(f"TLE file {str(p)!r} is not UTF-8 text") from None
    out, name, i = [], None, 0
    lines = [(k + 1, s.rstrip()) for k, s in enumerate(raw) if s.strip() and not s.startswith("#")]
    while i < len(lines):
        no, s = lines[i]
        if s.startswith("1 ") and i + 1 < len(lines) and lines[i + 1][1].startswith("2 "):
            out.append((name if name is not None else s[2:7].strip(), s, lines[i + 1][1]))
            name, i = None, i + 2
            continue
        if s.startswith("1 ") or s.startswith("2 "):
            raise ValueError(f"TLE file {str(p)!r} line {no}: a TLE line {s[0]} without its "
                             f"{'line 2' if s[0] == '1' else 'line 1'}")
        name = s[2:].strip() if s.startswith("0 ") else s.strip()
        i += 1
    return out


class TleSource(Source):
    """A satellite from a two-line element set, propagated with SGP4 (python3-sgp4).

    The lines are checked here (length, fixed columns, checksums, matching catalog numbers):
    sgp4 and skyfield accept a wrong checksum silently.
    """

    def __init__(self, line1: str, line2: str, name: str | None = None,
                 where: str = "satellite"):
        from sgp4.api import WGS72, Satrec
        self.where = where
        self.line1, self.line2 = _check_tle(line1, line2, where)
        self.name = name if name else self.line1[2:7].strip()
        self.satrec = Satrec.twoline2rv(self.line1, self.line2, WGS72)
        if self.satrec.error:
            from sgp4.api import SGP4_ERRORS
            raise ValueError(f"{where} ({self.name}): the element set is refused by SGP4: "
                             f"{SGP4_ERRORS[self.satrec.error]}")
        jd, fr = self.satrec.jdsatepoch, self.satrec.jdsatepochF
        self.diff_step_s = _diff_step(self.satrec.no_kozai * 1440.0 / (2.0 * math.pi))
        days = (jd - 2440587.5) + fr
        self.epoch = (np.datetime64("1970-01-01T00:00:00", "ns")
                      + np.timedelta64(round(days * 86400e9), "ns"))
        # TAI - UTC at the element set's epoch (a UTC time): SGP4 counts minutes since it.
        self.epoch_tai_utc = float(timescale.tai_utc(jd + fr)[0])

    @classmethod
    def from_file(cls, path: str | os.PathLike, tle_name: str, where: str = "satellite"
                  ) -> "TleSource":
        """The element set named `tle_name` (or with that catalog number) in a TLE file."""
        entries = read_tle_file(path)
        hits = [e for e in entries if e[0] == tle_name or e[1][2:7].strip() == tle_name]
        if not hits:
            names = ", ".join(e[0] for e in entries[:8]) + (", ..." if len(entries) > 8 else "")
            raise ValueError(f"{where}.tle_name: no element set named {tle_name!r} in "
                             f"{str(path)!r}; it has: {names or 'none'}")
        if len(hits) > 1:
            raise ValueError(f"{where}.tle_name: {len(hits)} element sets named {tle_name!r} "
                             f"in {str(path)!r}")
        name, l1, l2 = hits[0]
        return cls(l1, l2, name, f"{where} ({path}: {name})")

    def describe(self) -> str:
        return (f"{self.name}: TLE catalog {self.line1[2:7].strip()}, epoch "
                f"{timescale.format_utc(self.epoch)}")

    def _check_age(self, ep: timescale.Epochs) -> None:
        age = np.abs((ep.utc - self.epoch).astype(np.int64)) / 86400e9
        i = int(np.argmax(age))
        if age[i] > TLE_MAX_AGE_DAYS:
            message = StaleElementsWarning(
                f"{self.where} ({self.name}): element set epoch "
                f"{timescale.format_utc(self.epoch)} is {age[i]:.1f} days from "
                f"{ep.label(i)}; past {TLE_MAX_AGE_DAYS:g} days SGP4 predictions "
                f"drift by kilometres")
            into = getattr(_gathered, "into", None)
            if into is not None:
                into.append(message)
            else:
                warnings.warn(message, stacklevel=3)

    def teme(self, epochs: Any) -> tuple[np.ndarray, np.ndarray]:
        """SGP4's TEME position (m) and velocity (m/s), (n, 3) each; sgp4 errors raised."""
        from sgp4.api import SGP4_ERRORS
        ep = _as_epochs(epochs)
        # The time since the epoch in SI minutes: a leap second in between adds one.
        leap = ep.tai_utc - self.epoch_tai_utc
        fr = np.where(leap == 0.0, ep.fr_utc, ep.fr_utc + leap / 86400.0)
        e, r, v = self.satrec.sgp4_array(ep.jd_utc, fr)
        bad = np.flatnonzero(e)
        if len(bad):
            i = bad[0]
            raise ValueError(f"{self.where} ({self.name}): SGP4 fails at {ep.label(i)}: "
                             f"{SGP4_ERRORS[int(e[i])]}")
        return r * 1e3, v * 1e3

    def states(self, epochs: Any) -> np.ndarray:
        ep = _as_epochs(epochs)
        self._check_age(ep)

        def positions(e):
            return _rotate(_rotation(e, "teme"), self.teme(e)[0])
        r = positions(ep)  # an SGP4 failure at an epoch is reported at that epoch
        try:
            return _differenced(ep, positions, self.diff_step_s, r)
        except ValueError as err:
            # Decay within h of an epoch: the time named is t +- h.
            raise ValueError(f"{err} (within {self.diff_step_s} s of an epoch)") from None


# -- orbital elements -----------------------------------------------------------


def _solve_kepler(m: np.ndarray, e: float) -> np.ndarray:
    """E with E − e sin E = M (radians), Newton's method from a start that converges for e < 1."""
    m = np.remainder(m, 2.0 * math.pi)
    big = np.where(e > 0.8, math.pi, m)
    ecc = np.where(e > 0.8, big, m + e * np.sin(m))
    for _ in range(60):
        d = (ecc - e * np.sin(ecc) - m) / (1.0 - e * np.cos(ecc))
        ecc = ecc - d
        if np.all(np.abs(d) < 1e-15):
            break
    return ecc


class ElementsSource(Source):
    """Two-body Keplerian motion from mean elements in the GCRS, J2 secular drift optional.

    With `j2` the RAAN, the argument of perigee and the mean anomaly drift at the first-order
    secular rates (k = 1.5 n J2 (R/p)²): dΩ/dt = −k cos i, dω/dt = k (2 − 2.5 sin² i),
    dM/dt = n + k √(1 − e²) (1 − 1.5 sin² i); the short-period terms (a few km at low orbit)
    are left out, and the given a is taken as the mean semi-major axis.
    """

    def __init__(self, semi_major_axis_m: float, eccentricity: float, inclination_deg: float,
                 raan_deg: float, arg_perigee_deg: float, mean_anomaly_deg: float,
                 epoch_utc: Any, j2: bool = False, frame: str = "equator_of_epoch",
                 name: str = "satellite", where: str = "satellite"):
        a, e = float(semi_major_axis_m), float(eccentricity)
        if frame not in ELEMENT_FRAMES:
            raise ValueError(f"{where}: frame must be one of {', '.join(ELEMENT_FRAMES)}, "
                             f"got {frame!r}")
        self.frame = frame
        if not 0.0 <= e < 1.0:
            raise ValueError(f"{where}: eccentricity must lie in [0, 1), got {e}")
        if not 0.0 <= inclination_deg <= 180.0:
            raise ValueError(f"{where}: inclination_deg must lie in [0, 180], got "
                             f"{inclination_deg}")
        if not a * (1.0 - e) > EARTH_A:
            raise ValueError(f"{where}: the perigee ({(a * (1.0 - e) - EARTH_A) / 1e3:.1f} km) "
                             f"is below the Earth's surface")
        self.name, self.where, self.j2 = name, where, bool(j2)
        self.a, self.e = a, e
        self.i, self.raan0, self.argp0, self.m0 = (math.radians(x) for x in (
            inclination_deg, raan_deg, arg_perigee_deg, mean_anomaly_deg))
        self.epoch = (epoch_utc if isinstance(epoch_utc, np.datetime64)
                      else timescale.parse_utc(epoch_utc, f"{where} epoch_utc"))
        n = math.sqrt(GM_EARTH / a ** 3)
        if self.j2:
            p = a * (1.0 - e * e)
            k = 1.5 * n * J2_EARTH * (J2_RADIUS / p) ** 2
            s2 = math.sin(self.i) ** 2
            self.raan_rate = -k * math.cos(self.i)
            self.argp_rate = k * (2.0 - 2.5 * s2)
            self.m_rate = n + k * math.sqrt(1.0 - e * e) * (1.0 - 1.5 * s2)
        else:
            self.raan_rate = self.argp_rate = 0.0
            self.m_rate = n

    def describe(self) -> str:
        return (f"{self.name}: elements a {self.a / 1e3:.3f} km, e {self.e:g}, i "
                f"{math.degrees(self.i):g} deg, epoch {timescale.format_utc(self.epoch)}"
                f"{', J2 secular' if self.j2 else ', two-body'}")

    def gcrs(self, epochs: Any) -> tuple[np.ndarray, np.ndarray]:
        """GCRS position (m) and velocity (m/s), (n, 3) each, with the drift of the angles."""
        ep = _as_epochs(epochs)
        # Seconds of TT since the elements' epoch, from whole days and fractions kept apart.
        ts = ep.orientation.ts
        ns = int(self.epoch.astype(np.int64))
        days, rem = divmod(ns, 86_400_000_000_000)
        t0 = ts.utc(1970, 1, 1.0 + days, 0, 0, rem / 1e9)
        t = ep.time
        dt = ((t.whole - t0.whole) + (t.tt_fraction - t0.tt_fraction)) * 86400.0
        dt = np.atleast_1d(dt)
        # GCRS from the true equator and equinox at the epoch (a fixed rotation).
        tilt = np.asarray(t0.M, dtype=float).T if self.frame == "equator_of_epoch" else None
        m = self.m0 + self.m_rate * dt
        raan = self.raan0 + self.raan_rate * dt
        argp = self.argp0 + self.argp_rate * dt
        e, a = self.e, self.a
        ecc = _solve_kepler(m, e)
        ce, se = np.cos(ecc), np.sin(ecc)
        q = math.sqrt(1.0 - e * e)
        xp, yp = a * (ce - e), a * q * se
        edot = self.m_rate / (1.0 - e * ce)
        vxp, vyp = -a * se * edot, a * q * ce * edot
        co, so, cw, sw = np.cos(raan), np.sin(raan), np.cos(argp), np.sin(argp)
        ci, si = math.cos(self.i), math.sin(self.i)
        # Columns P and Q of R3(-raan) R1(-i) R3(-argp).
        p_vec = np.stack([co * cw - so * sw * ci, so * cw + co * sw * ci, sw * si], axis=1)
        q_vec = np.stack([-co * sw - so * cw * ci, -so * sw + co * cw * ci, cw * si], axis=1)
        r = xp[:, None] * p_vec + yp[:, None] * q_vec
        v = vxp[:, None] * p_vec + vyp[:, None] * q_vec
        if self.j2:
            normal = np.stack([so * si, -co * si, np.full_like(co, ci)], axis=1)
            v = (v + self.argp_rate * np.cross(normal, r)
                 + self.raan_rate * np.cross([0.0, 0.0, 1.0], r))
        if tilt is not None:
            r, v = r @ tilt.T, v @ tilt.T
        return r, v

    def states(self, epochs: Any) -> np.ndarray:
        ep = _as_epochs(epochs)
        return _differenced(ep, lambda e: _rotate(_rotation(e, "gcrs"), self.gcrs(e)[0]),
                            _diff_step(self.m_rate * 86400.0 / (2.0 * math.pi)))


# -- ephemeris tables ---------------------------------------------------------------


class EphemerisSource(Source):
    """ITRS states from a CSV table, Hermite-interpolated on position and velocity.

    The header row is exactly ``time_utc,x_m,y_m,z_m,vx_m_s,vy_m_s,vz_m_s``; then one row per
    instant, times in ISO 8601 with Z, strictly increasing. Between two rows the position is
    the cubic that matches both positions and velocities, and the velocity is that cubic's
    derivative. An epoch outside the table is an error: nothing is extrapolated.
    """

    def __init__(self, path: str | os.PathLike, name: str | None = None,
                 where: str = "satellite"):
        self.path, self.where = Path(path), where
        self.name = name or self.path.stem
        try:
            with open(self.path, newline="", encoding="utf-8") as f:
                rows = list(csv.reader(f))
        except OSError as e:
            raise ValueError(f"{where}: ephemeris {str(self.path)!r}: {e.strerror}") from None
        src = f"ephemeris {str(self.path)!r}"
        if not rows or tuple(c.strip() for c in rows[0]) != EPHEMERIS_HEADER:
            raise ValueError(f"{where}: {src} must start with the header row "
                             f"{','.join(EPHEMERIS_HEADER)}")
        times, labels, values = [], [], []
        for no, row in enumerate(rows[1:], start=2):
            if not row or not "".join(row).strip():
                continue
            if len(row) != 7:
                raise ValueError(f"{where}: {src} line {no} has {len(row)} fields, expected 7")
            times.append(timescale.parse_tai_ns(row[0].strip(), f"{src} line {no} time_utc"))
            labels.append(row[0].strip())
            try:
                vals = [float(c) for c in row[1:]]
            except ValueError:
                raise ValueError(f"{where}: {src} line {no}: positions and velocities must be "
                                 f"numbers, got {row[1:]}") from None
            if not all(math.isfinite(x) for x in vals):
                raise ValueError(f"{where}: {src} line {no}: values must be finite")
            values.append(vals)
        if len(times) < 2:
            raise ValueError(f"{where}: {src} needs at least 2 rows, got {len(times)}")
        # Row times in TAI nanoseconds: an interval across a leap second lasts its 61 s.
        self.tai = np.array(times, dtype=np.int64)
        self.labels = (labels[0], labels[-1])
        self.t = (self.tai - self.tai[0]) / 1e9
        steps = np.diff(self.t)
        if not np.all(steps > 0):
            k = int(np.argmin(steps > 0))
            raise ValueError(f"{where}: {src}: times must increase; row "
                             f"{labels[k + 1]} follows {labels[k]}")
        self.values = np.asarray(values, dtype=float)

    def describe(self) -> str:
        return (f"{self.name}: ephemeris {self.path} ({len(self.t)} rows, "
                f"{self.labels[0]} to {self.labels[1]})")

    def states(self, epochs: Any) -> np.ndarray:
        ep = _as_epochs(epochs)
        s = (timescale.tai_ns(ep.utc) - self.tai[0]) / 1e9
        out = np.flatnonzero((s < 0.0) | (s > self.t[-1]))
        if len(out):
            raise ValueError(f"{self.where}: epoch {ep.label(out[0])} is outside the ephemeris "
                             f"{str(self.path)!r} ({self.labels[0]} to {self.labels[1]}); it "
                             f"is not extrapolated")
        k = np.clip(np.searchsorted(self.t, s, side="right") - 1, 0, len(self.t) - 2)
        h = (self.t[k + 1] - self.t[k])[:, None]
        u = ((s - self.t[k]) / h[:, 0])[:, None]
        p0, p1 = self.values[k, :3], self.values[k + 1, :3]
        m0, m1 = self.values[k, 3:] * h, self.values[k + 1, 3:] * h
        u2, u3 = u * u, u * u * u
        pos = ((2 * u3 - 3 * u2 + 1) * p0 + (u3 - 2 * u2 + u) * m0
               + (-2 * u3 + 3 * u2) * p1 + (u3 - u2) * m1)
        vel = ((6 * u2 - 6 * u) * p0 + (3 * u2 - 4 * u + 1) * m0
               + (-6 * u2 + 6 * u) * p1 + (3 * u2 - 2 * u) * m1) / h
        return np.concatenate([pos, vel], axis=1)


# -- constant states ----------------------------------------------------------------------


class ConstantSource(Source):
    """One state (x, y, z m, vx, vy, vz m/s, ITRS) at every epoch: the snapshot forms."""

    def __init__(self, state, name: str = "satellite", how: str = "constant state"):
        s = np.asarray(state, dtype=float)
        if s.shape != (6,):
            raise ValueError(f"{name}: a state is 6 numbers, got shape {s.shape}")
        self.state, self.name, self.how = s, name, how

    @classmethod
    def geostationary(cls, lon_deg: float, velocity=(0.0, 0.0, 0.0), name="satellite"):
        return cls(geodesy.geostationary(lon_deg, velocity), name,
                   f"geostationary at {lon_deg:g} deg")

    @classmethod
    def over_point(cls, sub_lon_deg: float, sub_lat_deg: float, altitude_km: float,
                   speed_km_s: float, heading_deg: float, name="satellite"):
        """Above a sub-point, moving horizontally at an Earth-fixed speed on a heading
        (clockwise from North)."""
        return cls(geodesy.over_point(sub_lon_deg, sub_lat_deg, altitude_km, speed_km_s,
                                      heading_deg), name,
                   f"over {sub_lon_deg:g}, {sub_lat_deg:g} deg")

    def describe(self) -> str:
        return f"{self.name}: {self.how}, constant"

    def states(self, epochs: Any) -> np.ndarray:
        n = len(epochs) if isinstance(epochs, timescale.Epochs) else len(_as_epochs(epochs))
        return np.tile(self.state, (n, 1))
