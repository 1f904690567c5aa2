"""Orbit ephemeris messages (CCSDS OEM, keyword-value form): states and covariances read and written.

An OEM holds one or more segments, each a metadata block (the object, the centre, the reference
frame, the time system) followed by state lines (epoch, position in km, velocity in km/s,
optionally acceleration) and optionally COVARIANCE blocks: at an epoch, the lower triangle of a
6 × 6 position-velocity covariance (km², km²/s, km²/s²), in the segment's frame or in the one its
``COV_REF_FRAME`` names. `read_oem` gives the segments in SI units (m, m/s, m², m²/s, m²/s²);
`write_oem` writes them back; `OemSource` is an orbit source over them: Earth-fixed (ITRS)
states and covariances at any epoch inside the segments.

Frames. ``ITRF*`` (every realisation) is taken as the ITRS, Earth-fixed, with the velocity
relative to the rotating Earth. ``GCRF`` and ``ICRF`` are the GCRS axes, ``EME2000`` the mean
equator and equinox of J2000 (the GCRS rotated by the frame bias), ``TEME`` the frame of SGP4; they
are rotated into the ITRS at each epoch by skyfield with the epochs' Earth orientation, the
velocity picking up the Earth's rotation. A covariance is carried with the same linear map of the
state, C' = T C Tᵀ with T = [[R, 0], [Ṙ, R]]. ``RTN`` (also written ``RSW``) is the local orbital
frame of the state: radial, along-track (completing the triad), orbit normal (r × v); a covariance
given there is rotated block by block with those axes.

Time. Epochs are read in ``UTC``, ``TAI``, ``TT`` or ``GPS`` (leap seconds included, 23:59:60
allowed in UTC) and interpolated on a uniform (TAI) time axis, so an interval across a leap second
lasts what it lasts. Between two state lines the position is the cubic Hermite polynomial that
matches both positions and velocities, the velocity its derivative; nothing is extrapolated
outside a segment's state lines. Covariances move with the orbit: every block is carried into the
RTN frame of its epoch, the RTN covariance is interpolated linearly in time between the two nearest
blocks (a convex combination, so it stays positive semi-definite) and carried back with the RTN
axes of the interpolated state. Outside the span of a segment's blocks nothing is extrapolated: an
epoch there is refused, as one outside the state lines is; a segment with a single block holds it,
in the orbital axes, over its states (the one statement its operator gave).

Every malformed message is a ValueError naming the file and the line.
"""
from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from . import timescale

# Frames the reader can carry into the ITRS.
EARTH_FIXED = "ITRF"
INERTIAL_FRAMES = ("GCRF", "ICRF", "EME2000", "TEME")
LOCAL_FRAMES = ("RTN", "RSW")
TIME_SYSTEMS = ("UTC", "TAI", "TT", "GPS")
_VERSIONS = ("1.0", "2.0", "3.0")
_META_REQUIRED = ("OBJECT_NAME", "OBJECT_ID", "CENTER_NAME", "REF_FRAME", "TIME_SYSTEM",
                  "START_TIME", "STOP_TIME")
_META_KEYS = set(_META_REQUIRED) | {
    "REF_FRAME_EPOCH", "USEABLE_START_TIME", "USEABLE_STOP_TIME", "INTERPOLATION",
    "INTERPOLATION_DEGREE"}
_HEADER_KEYS = {"CCSDS_OEM_VERS", "CREATION_DATE", "ORIGINATOR", "MESSAGE_ID", "CLASSIFICATION"}
_KEY_VALUE = re.compile(r"^([A-Z0-9_]+)\s*=\s*(.*?)\s*$")
_EPOCH = re.compile(r"^(\d{4})-(?:(\d{2})-(\d{2})|(\d{3}))T(\d{2}):(\d{2}):(\d{2}(?:\.\d*)?)Z?$")
_KM = 1e3
# TT − TAI and TAI − GPS (s), fixed by definition.
_TT_MINUS_TAI = 32.184
_TAI_MINUS_GPS = 19.0


@dataclass
class Covariance:
    """One covariance block: its epoch (TAI seconds of `OemMessage.tai0`), frame, 6 × 6 (SI)."""
    epoch: str
    tai_s: float
    frame: str
    matrix: np.ndarray


@dataclass
class Segment:
    """One metadata block with its states (n, 6; m, m/s) and covariance blocks."""
    metadata: dict[str, str]
    epochs: list[str]
    tai_s: np.ndarray
    states: np.ndarray
    covariances: list[Covariance] = field(default_factory=list)

    @property
    def name(self) -> str:
        return self.metadata["OBJECT_NAME"]

    @property
    def frame(self) -> str:
        return _frame_family(self.metadata["REF_FRAME"])


@dataclass
class OemMessage:
    """A whole message: the header keywords and its segments; times are TAI seconds from `tai0`
    (a TAI Julian date split into whole and fraction of a day, so seconds stay exact)."""
    header: dict[str, str]
    segments: list[Segment]
    tai0: tuple[float, float]


def _frame_family(frame: str) -> str:
    f = frame.strip().upper()
    if f.startswith("ITRF") or f == "ITRS":
        return EARTH_FIXED
    return f


class _Reader:
    """Line-by-line reader that names the file and the line in every error."""

    def __init__(self, text: str, src: str):
        self.lines = text.splitlines()
        self.src, self.no = src, 0
        self.ts = _timescale()
        self.tai0: tuple[float, float] | None = None

    def fail(self, what: str) -> ValueError:
        return ValueError(f"{self.src} line {self.no}: {what}")

    def next(self) -> str | None:
        """The next line that is neither blank nor a comment, stripped; None at the end."""
        while self.no < len(self.lines):
            line = self.lines[self.no].strip()
            self.no += 1
            if line and not line.startswith("COMMENT"):
                return line
        return None

    def key_value(self, line: str) -> tuple[str, str]:
        m = _KEY_VALUE.match(line)
        if m is None:
            raise self.fail(f"expected KEYWORD = value, got {line!r}")
        return m.group(1), m.group(2)

    def tai(self, text: str, system: str) -> float:
        """Seconds on the TAI axis of the message from an epoch in `system`."""
        m = _EPOCH.match(text)
        if m is None:
            raise self.fail(f"epoch {text!r} is not YYYY-MM-DDThh:mm:ss[.d] or "
                            "YYYY-DDDThh:mm:ss[.d]")
        y, mo, d, doy, h, mi = (int(g) if g else None for g in m.groups()[:6])
        s = float(m.group(7))
        if doy is not None:
            mo, d = 1, doy
            if not 1 <= doy <= (366 if _leap_year(y) else 365):
                raise self.fail(f"epoch {text!r}: day of year {doy} does not exist")
        elif not (1 <= mo <= 12 and 1 <= d <= _days_in_month(y, mo)):
            raise self.fail(f"epoch {text!r} is not a calendar date")
        limit = 61.0 if system == "UTC" and h == 23 and mi == 59 else 60.0
        if not (0 <= h < 24 and 0 <= mi < 60 and 0.0 <= s < limit):
            raise self.fail(f"epoch {text!r} is not a time of day")
        if system == "UTC":
            t = self.ts.utc(y, mo, d, h, mi, s)
            if s >= 60.0 and t.utc[5] < 60.0:
                raise self.fail(f"epoch {text!r}: there is no leap second at the end of that day")
            whole, frac = t.whole, t.tai_fraction
        else:
            shift = {"TAI": 0.0, "TT": -_TT_MINUS_TAI, "GPS": _TAI_MINUS_GPS}[system]
            t = self.ts.tai(y, mo, d, h, mi, s + shift)
            whole, frac = t.whole, t.tai_fraction
        if self.tai0 is None:
            self.tai0 = (float(whole), 0.0)
        return ((float(whole) - self.tai0[0]) + (float(frac) - self.tai0[1])) * 86400.0


def _leap_year(y: int) -> bool:
    return y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)


def _days_in_month(y: int, m: int) -> int:
    return [31, 29 if _leap_year(y) else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1]


def _timescale():
    return timescale.earth_orientation().ts


def _numbers(r: _Reader, line: str, what: str) -> list[float]:
    try:
        vals = [float(x) for x in line.split()]
    except ValueError:
        raise r.fail(f"{what} must be numbers, got {line!r}") from None
    if not all(math.isfinite(v) for v in vals):
        raise r.fail(f"{what} must be finite, got {line!r}")
    return vals


def parse_oem(text: str, src: str = "OEM") -> OemMessage:
    """An OEM in keyword-value form from its text; `src` names it in errors."""
    r = _Reader(text, src)
    header: dict[str, str] = {}
    line = r.next()
    if line is None:
        raise ValueError(f"{src}: empty message")
    key, value = r.key_value(line)
    if key != "CCSDS_OEM_VERS":
        raise r.fail(f"an OEM starts with CCSDS_OEM_VERS, got {key}")
    if value not in _VERSIONS:
        raise r.fail(f"CCSDS_OEM_VERS {value!r} is not one of {', '.join(_VERSIONS)}")
    header[key] = value
    segments: list[Segment] = []
    line = r.next()
    while line is not None and line != "META_START":
        key, value = r.key_value(line)
        if key not in _HEADER_KEYS:
            raise r.fail(f"unknown header keyword {key}")
        header[key] = value
        line = r.next()
    for k in ("CREATION_DATE", "ORIGINATOR"):
        if k not in header:
            raise ValueError(f"{src}: the header has no {k}")
    while line is not None:
        if line != "META_START":
            raise r.fail(f"expected META_START, got {line!r}")
        segment, line = _segment(r)
        segments.append(segment)
    if not segments:
        raise ValueError(f"{src}: no segment (META_START ... META_STOP and state lines)")
    return OemMessage(header, segments, r.tai0 or (0.0, 0.0))


def _segment(r: _Reader) -> tuple[Segment, str | None]:
    meta: dict[str, str] = {}
    start = r.no
    while True:
        line = r.next()
        if line is None:
            raise ValueError(f"{r.src} line {start}: META_START without META_STOP")
        if line == "META_STOP":
            break
        key, value = r.key_value(line)
        if key not in _META_KEYS:
            raise r.fail(f"unknown metadata keyword {key}")
        meta[key] = value
    for k in _META_REQUIRED:
        if k not in meta:
            raise ValueError(f"{r.src} line {start}: the metadata block has no {k}")
    if meta["CENTER_NAME"].upper() != "EARTH":
        raise r.fail(f"CENTER_NAME {meta['CENTER_NAME']!r}: only EARTH-centred states are used")
    frame = _frame_family(meta["REF_FRAME"])
    if frame != EARTH_FIXED and frame not in INERTIAL_FRAMES:
        raise r.fail(f"REF_FRAME {meta['REF_FRAME']!r} is not one of ITRF*, "
                     f"{', '.join(INERTIAL_FRAMES)}")
    system = meta["TIME_SYSTEM"].upper()
    if system not in TIME_SYSTEMS:
        raise r.fail(f"TIME_SYSTEM {meta['TIME_SYSTEM']!r} is not one of {', '.join(TIME_SYSTEMS)}")
    meta["TIME_SYSTEM"] = system
    epochs, tai, states, covs = [], [], [], []
    line = r.next()
    while line is not None and line not in ("META_START", "COVARIANCE_START"):
        parts = line.split(None, 1)
        t = r.tai(parts[0], system)
        vals = _numbers(r, parts[1] if len(parts) > 1 else "", "a state line's values")
        if len(vals) not in (6, 9):
            raise r.fail(f"a state line has an epoch and 6 (or 9) numbers, got {len(vals)}")
        if tai and t <= tai[-1]:
            raise r.fail(f"epoch {parts[0]} does not follow {epochs[-1]}")
        epochs.append(parts[0])
        tai.append(t)
        states.append([v * _KM for v in vals[:6]])
        line = r.next()
    if len(states) < 2:
        raise ValueError(f"{r.src} line {r.no}: a segment needs at least 2 state lines, "
                         f"got {len(states)}")
    if line == "COVARIANCE_START":
        line = _covariances(r, system, meta["REF_FRAME"], covs)
    return Segment(meta, epochs, np.array(tai), np.array(states), covs), line


def _covariances(r: _Reader, system: str, ref_frame: str, out: list[Covariance]) -> str | None:
    line = r.next()
    while line != "COVARIANCE_STOP":
        if line is None:
            raise ValueError(f"{r.src}: COVARIANCE_START without COVARIANCE_STOP")
        key, value = r.key_value(line)
        if key != "EPOCH":
            raise r.fail(f"a covariance block starts with EPOCH, got {key}")
        epoch, t = value, r.tai(value, system)
        if out and t <= out[-1].tai_s:
            # Interpolation between blocks takes them in time order.
            raise r.fail(f"covariance epoch {epoch} does not follow {out[-1].epoch}")
        frame = ref_frame
        line = r.next()
        if line is not None and line.startswith("COV_REF_FRAME"):
            frame = r.key_value(line)[1]
            line = r.next()
        family = _frame_family(frame)
        if family != EARTH_FIXED and family not in INERTIAL_FRAMES + LOCAL_FRAMES:
            raise r.fail(f"COV_REF_FRAME {frame!r} is not one of ITRF*, "
                         f"{', '.join(INERTIAL_FRAMES + LOCAL_FRAMES)}")
        c = np.zeros((6, 6))
        for row in range(6):
            if line is None:
                raise ValueError(f"{r.src}: a covariance block ends after {row} rows")
            vals = _numbers(r, line, f"covariance row {row + 1}")
            if len(vals) != row + 1:
                raise r.fail(f"covariance row {row + 1} has {row + 1} numbers (the lower "
                             f"triangle), got {len(vals)}")
            c[row, :row + 1] = vals
            line = r.next()
        c = c + np.tril(c, -1).T
        c *= _KM * _KM
        if np.any(np.diag(c) < 0.0):
            raise ValueError(f"{r.src} line {r.no - 1}: the covariance at {epoch} has a "
                             f"negative variance")
        out.append(Covariance(epoch, t, family, c))
    return r.next()


def read_oem(path: str | os.PathLike) -> OemMessage:
    """An OEM file (keyword-value form); ValueError names the path and the line."""
    p = Path(path)
    try:
        text = p.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        raise ValueError(f"OEM {str(p)!r}: {getattr(e, 'strerror', None) or e}") from None
    return parse_oem(text, f"OEM {str(p)!r}")


# -- writing ---------------------------------------------------------------------------------


def format_oem(message: OemMessage) -> str:
    """The keyword-value text of a message; numbers in 17 significant digits (km, km/s)."""
    out = []
    for k, v in message.header.items():
        out.append(f"{k} = {v}")
    for seg in message.segments:
        out += ["", "META_START"]
        out += [f"{k} = {v}" for k, v in seg.metadata.items()]
        out += ["META_STOP", ""]
        for epoch, s in zip(seg.epochs, seg.states):
            out.append(epoch + " " + " ".join(f"{v / _KM:.17g}" for v in s))
        if seg.covariances:
            out += ["", "COVARIANCE_START"]
            for c in seg.covariances:
                out.append(f"EPOCH = {c.epoch}")
                out.append(f"COV_REF_FRAME = {c.frame}")
                m = c.matrix / (_KM * _KM)
                for row in range(6):
                    out.append(" ".join(f"{m[row, j]:.17g}" for j in range(row + 1)))
            out.append("COVARIANCE_STOP")
    return "\n".join(out) + "\n"


def write_oem(path: str | os.PathLike, message: OemMessage) -> None:
    """Write a message as keyword-value text, whole or not at all."""
    from .formats.atomic import atomic_open
    with atomic_open(path, "w", encoding="utf-8") as f:
        f.write(format_oem(message))


# -- frames ----------------------------------------------------------------------------------


def rtn_axes(state: np.ndarray, earth_fixed: bool = False) -> np.ndarray:
    """(n, 3, 3) columns R, T, N of the local orbital frame of states (n, 6). The orbit is the
    inertial motion: states in an Earth-fixed frame (`earth_fixed`) have their velocity
    taken back to inertial, v + ω × r (a geostationary satellite's Earth-fixed velocity is
    nearly zero and would give the plane no direction)."""
    r, v = state[:, :3], state[:, 3:]
    if earth_fixed:
        from .constellation import EARTH_ROTATION_RATE as w
        v = np.stack([v[:, 0] - w * r[:, 1], v[:, 1] + w * r[:, 0], v[:, 2]], axis=1)
    rhat = r / np.linalg.norm(r, axis=1)[:, None]
    h = np.cross(r, v)
    nhat = h / np.linalg.norm(h, axis=1)[:, None]
    that = np.cross(nhat, rhat)
    return np.stack([rhat, that, nhat], axis=2)


def rtn_to_frame(cov_rtn: np.ndarray, state: np.ndarray, earth_fixed: bool = False) -> np.ndarray:
    """(n, 6, 6) covariances given in the RTN frame of states (n, 6), in the states' frame."""
    q = rtn_axes(state, earth_fixed)
    t = np.zeros((len(state), 6, 6))
    t[:, :3, :3] = q
    t[:, 3:, 3:] = q
    return t @ cov_rtn @ np.transpose(t, (0, 2, 1))


def frame_to_rtn(cov: np.ndarray, state: np.ndarray, earth_fixed: bool = False) -> np.ndarray:
    """(n, 6, 6) covariances in the states' frame, in the RTN frame of states (n, 6)."""
    q = rtn_axes(state, earth_fixed)
    t = np.zeros((len(state), 6, 6))
    t[:, :3, :3] = np.transpose(q, (0, 2, 1))
    t[:, 3:, 3:] = np.transpose(q, (0, 2, 1))
    return t @ cov @ np.transpose(t, (0, 2, 1))


def _to_gcrs(frame: str, time) -> np.ndarray:
    """(n, 3, 3) rotation of vectors in `frame` into the GCRS at skyfield `time`."""
    n = len(np.atleast_1d(time.tt))
    if frame in ("GCRF", "ICRF"):
        return np.tile(np.eye(3), (n, 1, 1))
    if frame == "EME2000":
        from skyfield.framelib import ICRS_to_J2000
        return np.tile(np.asarray(ICRS_to_J2000, dtype=float).T, (n, 1, 1))
    if frame == "TEME":
        from skyfield.sgp4lib import TEME
        rot = np.asarray(TEME.rotation_at(time), dtype=float).reshape(3, 3, -1)
        return np.transpose(rot, (2, 1, 0))
    raise ValueError(f"no rotation from {frame}")


def state_map(frame: str, time) -> np.ndarray:
    """(n, 6, 6) linear map of states in `frame` to ITRS states at skyfield `time`
    (positions rotated, velocities rotated and made relative to the rotating Earth)."""
    n = len(np.atleast_1d(time.tt))
    if frame == EARTH_FIXED:
        return np.tile(np.eye(6), (n, 1, 1))
    from skyfield.framelib import itrs
    to_gcrs = _to_gcrs(frame, time)
    rot = np.transpose(np.asarray(itrs.rotation_at(time), dtype=float).reshape(3, 3, -1),
                       (2, 0, 1))
    # dR/dt = W R^T: the Earth's rotation about the pole of date; precession, nutation and
    # polar motion change R some 1e7 times more slowly (under 1e-5 m/s at geostationary radius).
    from skyfield.framelib import ANGVEL
    rate = np.array([[0.0, ANGVEL, 0.0], [-ANGVEL, 0.0, 0.0], [0.0, 0.0, 0.0]])
    r = rot @ to_gcrs
    t = np.zeros((n, 6, 6))
    t[:, :3, :3] = r
    t[:, 3:, 3:] = r
    t[:, 3:, :3] = rate @ r
    return t


# -- the orbit source --------------------------------------------------------------------------


class OemSource:
    """A satellite from one object of an OEM: ITRS states and covariances at any epoch.

    `states(epochs)` -> (n, 6) m, m/s, and `covariances(epochs)` -> (n, 6, 6) m², m²/s, m²/s²
    (None when the message has no COVARIANCE block for the object). An epoch outside the
    object's state lines, or outside the span of its segment's COVARIANCE blocks, is an error:
    nothing is extrapolated. Each row depends only on its own epoch, so a window's rows are
    those of its epochs one by one.
    """

    def __init__(self, message: OemMessage, name: str | None = None, src: str = "OEM",
                 where: str = "satellite"):
        names = sorted({s.name for s in message.segments})
        if name is None:
            if len(names) != 1:
                raise ValueError(f"{where}: {src} holds {len(names)} objects "
                                 f"({', '.join(names)}); name one")
            name = names[0]
        self.segments = [s for s in message.segments if s.name == name]
        if not self.segments:
            raise ValueError(f"{where}: {src} has no object {name!r}; it holds "
                             f"{', '.join(names)}")
        self.message, self.name, self.src, self.where = message, name, src, where

    @classmethod
    def from_file(cls, path: str | os.PathLike, name: str | None = None,
                  where: str = "satellite") -> "OemSource":
        return cls(read_oem(path), name, f"OEM {str(path)!r}", where)

    @property
    def has_covariance(self) -> bool:
        return any(s.covariances for s in self.segments)

    def describe(self) -> str:
        seg0, seg1 = self.segments[0], self.segments[-1]
        cov = ", with covariance" if self.has_covariance else ""
        return (f"{self.name}: {self.src} ({sum(len(s.epochs) for s in self.segments)} states "
                f"in {seg0.metadata['REF_FRAME']}, {seg0.epochs[0]} to {seg1.epochs[-1]} "
                f"{seg0.metadata['TIME_SYSTEM']}{cov})")

    def _tai(self, epochs) -> tuple[np.ndarray, Any]:
        ep = epochs if isinstance(epochs, timescale.Epochs) else \
            timescale.earth_orientation().epochs(epochs)
        t = ep.time
        w0, f0 = self.message.tai0
        s = ((np.asarray(t.whole, dtype=float) - w0)
             + (np.asarray(t.tai_fraction, dtype=float) - f0)) * 86400.0
        return np.atleast_1d(s), ep

    def _segment_of(self, s: np.ndarray, ep) -> np.ndarray:
        idx = np.full(len(s), -1)
        for k, seg in enumerate(self.segments):
            inside = (s >= seg.tai_s[0]) & (s <= seg.tai_s[-1]) & (idx < 0)
            idx[inside] = k
        out = np.flatnonzero(idx < 0)
        if len(out):
            raise ValueError(f"{self.where}: epoch {ep.label(out[0])} is outside {self.src} "
                             f"({self.segments[0].epochs[0]} to {self.segments[-1].epochs[-1]}); "
                             f"it is not extrapolated")
        return idx

    def _frame_states(self, seg: Segment, s: np.ndarray) -> np.ndarray:
        """States in the segment's own frame at TAI seconds `s`, Hermite-interpolated."""
        t, vals = seg.tai_s, seg.states
        k = np.clip(np.searchsorted(t, s, side="right") - 1, 0, len(t) - 2)
        h = (t[k + 1] - t[k])[:, None]
        u = ((s - t[k]) / h[:, 0])[:, None]
        p0, p1 = vals[k, :3], vals[k + 1, :3]
        m0, m1 = vals[k, 3:] * h, vals[k + 1, 3:] * h
        u2, u3 = u * u, u * u * u
        pos = ((2 * u3 - 3 * u2 + 1) * p0 + (u3 - 2 * u2 + u) * m0
               + (-2 * u3 + 3 * u2) * p1 + (u3 - u2) * m1)
        vel = ((6 * u2 - 6 * u) * p0 + (3 * u2 - 4 * u + 1) * m0
               + (-6 * u2 + 6 * u) * p1 + (3 * u2 - 2 * u) * m1) / h
        return np.concatenate([pos, vel], axis=1)

    def _maps(self, seg: Segment, ep, rows: np.ndarray) -> np.ndarray:
        return state_map(seg.frame, ep.time[rows])

    def states(self, epochs) -> np.ndarray:
        s, ep = self._tai(epochs)
        idx = self._segment_of(s, ep)
        out = np.empty((len(s), 6))
        for k, seg in enumerate(self.segments):
            rows = np.flatnonzero(idx == k)
            if len(rows):
                x = self._frame_states(seg, s[rows])
                out[rows] = np.einsum("nij,nj->ni", self._maps(seg, ep, rows), x)
        return out

    def _rtn_blocks(self, seg: Segment) -> tuple[np.ndarray, np.ndarray]:
        """The segment's covariance blocks in the RTN frame of their epochs, and the epochs."""
        t = np.array([c.tai_s for c in seg.covariances])
        if np.any((t < seg.tai_s[0]) | (t > seg.tai_s[-1])):
            bad = next(c for c in seg.covariances
                       if not seg.tai_s[0] <= c.tai_s <= seg.tai_s[-1])
            raise ValueError(f"{self.where}: {self.src} covariance at {bad.epoch} is outside "
                             f"its segment's states")
        x = self._frame_states(seg, t)
        blocks = []
        for c, xi, ti in zip(seg.covariances, x, t):
            if c.frame in LOCAL_FRAMES:
                blocks.append(c.matrix)
                continue
            m = c.matrix
            if c.frame != seg.frame:
                # Carry the block into the segment's frame through the ITRS at its epoch.
                tt = self._time_at(ti)
                a = state_map(c.frame, tt)[0]
                b = state_map(seg.frame, tt)[0]
                binv = np.linalg.inv(b)
                m = binv @ a @ m @ a.T @ binv.T
            blocks.append(frame_to_rtn(m[None], xi[None], seg.frame == EARTH_FIXED)[0])
        return np.array(blocks), t

    def _time_at(self, tai_s: float):
        w0, f0 = self.message.tai0
        return _timescale().tai_jd(w0, f0 + tai_s / 86400.0)

    def covariances(self, epochs) -> np.ndarray | None:
        if not self.has_covariance:
            return None
        s, ep = self._tai(epochs)
        idx = self._segment_of(s, ep)
        out = np.empty((len(s), 6, 6))
        for k, seg in enumerate(self.segments):
            rows = np.flatnonzero(idx == k)
            if not len(rows):
                continue
            if not seg.covariances:
                raise ValueError(f"{self.where}: {self.src} has no covariance for the segment "
                                 f"{seg.epochs[0]} to {seg.epochs[-1]}")
            blocks, t = self._rtn_blocks(seg)
            si = s[rows]
            if len(t) == 1:
                rtn = np.repeat(blocks, len(si), axis=0)
            else:
                out_of_span = np.flatnonzero((si < t[0]) | (si > t[-1]))
                if len(out_of_span):
                    c0, c1 = seg.covariances[0], seg.covariances[-1]
                    raise ValueError(f"{self.where}: epoch {ep.label(rows[out_of_span[0]])} is "
                                     f"outside the covariance of {self.src} ({c0.epoch} to "
                                     f"{c1.epoch}); it is not extrapolated")
                j = np.clip(np.searchsorted(t, si, side="right") - 1, 0, len(t) - 2)
                w = ((si - t[j]) / (t[j + 1] - t[j]))[:, None, None]
                rtn = (1.0 - w) * blocks[j] + w * blocks[j + 1]
            x = self._frame_states(seg, si)
            c = rtn_to_frame(rtn, x, seg.frame == EARTH_FIXED)
            a = self._maps(seg, ep, rows)
            out[rows] = a @ c @ np.transpose(a, (0, 2, 1))
        return out


def segment(name: str, frame: str, epochs: Sequence[str], states: np.ndarray,
            covariances: Sequence[tuple[str, str, np.ndarray]] = (),
            time_system: str = "UTC", object_id: str = "0000-000A") -> dict[str, Any]:
    """The parts of one segment for `message` (states in m, m/s; covariances in SI)."""
    return {"name": name, "frame": frame, "epochs": list(epochs),
            "states": np.asarray(states, dtype=float), "covariances": list(covariances),
            "time_system": time_system, "object_id": object_id}


def message(parts: Sequence[dict[str, Any]], originator: str = "quorvane",
            creation_date: str = "2026-12-31T00:00:00") -> OemMessage:
    """A message from `segment` parts, as `parse_oem` would read its text."""
    seg_text = []
    for p in parts:
        meta = {"OBJECT_NAME": p["name"], "OBJECT_ID": p["object_id"], "CENTER_NAME": "EARTH",
                "REF_FRAME": p["frame"], "TIME_SYSTEM": p["time_system"],
                "START_TIME": p["epochs"][0], "STOP_TIME": p["epochs"][-1]}
        covs = [Covariance(e, 0.0, f, np.asarray(m, dtype=float)) for e, f, m in p["covariances"]]
        seg_text.append(Segment(meta, p["epochs"], np.zeros(len(p["epochs"])), p["states"], covs))
    m = OemMessage({"CCSDS_OEM_VERS": "2.0", "CREATION_DATE": creation_date,
                    "ORIGINATOR": originator}, seg_text, (0.0, 0.0))
    return parse_oem(format_oem(m), "OEM")
