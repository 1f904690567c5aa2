"""Any constellation: sensors, the differences measured between them, reference
emitters, the noise's correlation and the emitter's height, as Python objects.

A `Constellation` is the model argument ``description`` of the configuration
``"constellation"``::

    import quorvane as qv
    from quorvane import constellation as qc

    c = qc.Constellation(
        sensors=[qc.satellite("sat1", state1, sigma_pos=100.0, sigma_vel=5e-4),
                 qc.satellite("sat2", state2, sigma_pos=100.0, sigma_vel=5e-4),
                 qc.ground("Paris", 2.35, 48.85, 35.0)],
        measurements=[qc.tdoa("sat1", "sat2", 100e-9, reference="Rome"),
                      qc.fdoa("sat1", "sat2", 0.01, 14.25e9, reference="Rome")],
        references=[qc.Reference("Rome", 12.5, 41.9, 50.0, carrier=14.05e9)])
    m = qv.gdop_map("constellation", description=c, region=(30, 60, -10, 30), step=0.5)

Conventions (the library's): a difference between sensors (i, j), in that
order, is the quantity through j minus that through i; a frequency received
through a satellite is f (1 - V.E / c) (V its Earth-fixed velocity, E the
unit line of sight from the emitter), at a ground receiver f. A measurement
naming a reference is calibrated on it: the satellites' ephemeris errors
enter through their effect on the emitter minus that on the reference (on
the reference's carrier). Noise ``independent``: each difference carries two
independent measurements (2 sigma^2); ``shared``: a sensor's arrival time
(and its received frequency on one carrier) is one measurement shared by the
differences that use it. The emitter is at ``height`` metres above the
ellipsoid, held there (``sigma_height`` 0) or measured with that standard
deviation.

Angles of arrival: ``azimuth(sensor, sigma_deg)`` and ``elevation(sensor,
sigma_deg)`` are the direction from one sensor to the emitter, in the
sensor's frame: a ground receiver's East, North and geodetic Up; a
satellite's geocentric frame (Up away from the Earth's centre, East along z
x Up, North = Up x East), its attitude taken as known. Azimuth is clockwise
from North, elevation above that frame's horizontal plane; each angle is
one measurement with its own sigma (degrees), independent of every other
under either noise model.

Line of sight: ``in_sight(mask_deg)`` is the description whose points each
keep the measurements whose satellites are at or above the mask there (the
library's sight part; ground receivers always count as in sight), NaN only
where those left do not fix the position.

Units: seconds for a time difference's sigma (one arrival time), hertz for a
frequency difference's (one received frequency) and for carriers, degrees
for an angle's sigma, metres, metres per second, degrees. Faults are `ConstellationError` (a ValueError)
naming the sensor, measurement or reference by its 1-based index and key.
"""
from __future__ import annotations

import ctypes
import math
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any, Sequence

import numpy as np

from . import _native
from ._native import (ConstellationDescription, ConstellationMeasurement,
                      ConstellationReference, ConstellationSensor)

__all__ = ["Sensor", "Measurement", "Reference", "Constellation", "ConstellationError",
           "satellite", "ground", "tdoa", "fdoa", "azimuth", "elevation", "SATELLITE",
           "GROUND", "TDOA", "FDOA", "AZIMUTH", "ELEVATION", "ANGLES", "INDEPENDENT",
           "SHARED", "as_description", "orbital_axes"]

SATELLITE, GROUND = "satellite", "ground"
TDOA, FDOA = "tdoa", "fdoa"
AZIMUTH, ELEVATION = "azimuth", "elevation"
ANGLES = (AZIMUTH, ELEVATION)
INDEPENDENT, SHARED = "independent", "shared"

_SENSOR_KINDS = {SATELLITE: _native.SENSOR_SATELLITE, GROUND: _native.SENSOR_GROUND}
_MEASUREMENT_KINDS = {TDOA: _native.MEASUREMENT_TDOA, FDOA: _native.MEASUREMENT_FDOA,
                      AZIMUTH: _native.MEASUREMENT_AZIMUTH,
                      ELEVATION: _native.MEASUREMENT_ELEVATION}
_NOISE = {INDEPENDENT: _native.NOISE_INDEPENDENT, SHARED: _native.NOISE_SHARED}


class ConstellationError(ValueError):
    """A fault of one sensor, measurement or reference: ``table`` ('sensor',
    'measurement', 'reference' or '' for the whole), ``index`` (1-based),
    ``key`` (the field) and ``text`` (what is wrong)."""

    def __init__(self, table: str, index: int, key: str, text: str):
        self.table, self.index, self.key, self.text = table, index, key, text
        where = f"{table} {index} {key}: " if table else (f"{key}: " if key else "")
        super().__init__(f"constellation {where}{text}")


@dataclass(frozen=True)
class Sensor:
    """A satellite (``state``: x, y, z in ECEF metres and vx, vy, vz Earth-fixed
    m/s; ``sigma_pos`` m and ``sigma_vel`` m/s per coordinate) or a fixed
    ground receiver (``lon``, ``lat`` degrees, ``height`` metres), by ``name``.

    A satellite's error may instead be a full 6 × 6 position-velocity
    covariance (m², m²/s, m²/s²; rows x, y, z, vx, vy, vz): ``covariance`` in
    ECEF, or ``covariance_rtn`` in its orbital axes (radial, along-track,
    cross-track, position then velocity), carried into ECEF with the axes of
    its state whenever the description is built (see `orbital_axes`). Its
    sigmas are then not used."""
    name: str
    kind: str
    state: tuple = ()
    sigma_pos: float = 0.0
    sigma_vel: float = 0.0
    lon: float = 0.0
    lat: float = 0.0
    height: float = 0.0
    covariance: Any = None
    covariance_rtn: Any = None

    def covariance_ecef(self) -> np.ndarray | None:
        """The satellite's 6 × 6 ECEF covariance at its state, or None for its sigmas."""
        if self.covariance is not None:
            return np.array(self.covariance, dtype=float)
        if self.covariance_rtn is None:
            return None
        q = np.zeros((6, 6))
        q[:3, :3] = q[3:, 3:] = orbital_axes(self.state)
        return q @ np.array(self.covariance_rtn, dtype=float) @ q.T


# The Earth's rotation rate (rad/s), about z: the orbital axes follow the
# inertial motion, which an Earth-fixed velocity (near zero for a
# geostationary satellite) does not show.
EARTH_ROTATION_RATE = 7.2921150e-5


def orbital_axes(state: Sequence[float]) -> np.ndarray:
    """Columns radial R = r/|r|, along-track T = N × R and cross-track N (along
    r × v with v the inertial velocity, the Earth-fixed one plus ω × r) of a
    satellite's ECEF state (x, y, z m, vx, vy, vz m/s): the library's axes."""
    x, y, z, vx, vy, vz = (float(v) for v in state)
    r = np.array([x, y, z])
    v = np.array([vx - EARTH_ROTATION_RATE * y, vy + EARTH_ROTATION_RATE * x, vz])
    radial = r / np.linalg.norm(r)
    normal = np.cross(radial, v / np.max(np.abs(v)) if np.any(v) else v)
    if not np.linalg.norm(normal) > 0.0:
        normal = np.cross(radial, [0.0, 0.0, 1.0])
        if not np.linalg.norm(normal) > 0.0:
            normal = np.cross(radial, [1.0, 0.0, 0.0])
    normal = normal / np.linalg.norm(normal)
    return np.stack([radial, np.cross(normal, radial), normal], axis=1)


@dataclass(frozen=True)
class Measurement:
    """A time (``tdoa``) or frequency (``fdoa``) difference ``between`` two
    sensors (names or 0-based indices), through the second minus through the
    first; ``sigma`` of one arrival time (s) or received frequency (Hz);
    ``carrier`` (Hz, fdoa); ``reference`` the name or 0-based index of the
    reference emitter it is calibrated on, or None. An angle of arrival
    (``azimuth``, ``elevation``) names one sensor in ``between``, its sigma
    in degrees, no carrier and no reference."""
    kind: str
    between: tuple
    sigma: float
    carrier: float | None = None
    reference: Any = None


@dataclass(frozen=True)
class Reference:
    """A reference emitter at lon, lat (degrees), height (m), transmitting on
    ``carrier`` (Hz; needed when a frequency difference is calibrated on it)."""
    name: str
    lon: float
    lat: float
    height: float = 0.0
    carrier: float | None = None


def satellite(name: str, state: Sequence[float], sigma_pos: float = 0.0,
              sigma_vel: float = 0.0, covariance=None, covariance_rtn=None) -> Sensor:
    """A satellite sensor: state (x, y, z, vx, vy, vz) in ECEF m and m/s; its
    error the sigmas (m, m/s per coordinate) or a 6 × 6 position-velocity
    covariance (m², m²/s, m²/s²) in ECEF or in its orbital axes (RTN)."""
    def frozen(c):
        return None if c is None else tuple(tuple(float(x) for x in row) for row in c)
    return Sensor(str(name), SATELLITE, tuple(state), sigma_pos, sigma_vel,
                  covariance=frozen(covariance), covariance_rtn=frozen(covariance_rtn))


def ground(name: str, lon: float, lat: float, height: float = 0.0) -> Sensor:
    """A fixed ground receiver (degrees, metres), without position error."""
    return Sensor(str(name), GROUND, lon=lon, lat=lat, height=height)


def tdoa(a, b, sigma: float, reference=None) -> Measurement:
    """Time difference through b minus through a; sigma of one arrival time (s)."""
    return Measurement(TDOA, (a, b), sigma, None, reference)


def fdoa(a, b, sigma: float, carrier: float, reference=None) -> Measurement:
    """Frequency difference through b minus through a; sigma of one received
    frequency (Hz), the emitter's carrier (Hz)."""
    return Measurement(FDOA, (a, b), sigma, carrier, reference)


def azimuth(sensor, sigma_deg: float) -> Measurement:
    """The azimuth of the emitter seen from a sensor (clockwise from North in
    its frame); sigma of the one angle (degrees)."""
    return Measurement(AZIMUTH, (sensor,), sigma_deg)


def elevation(sensor, sigma_deg: float) -> Measurement:
    """The elevation of the emitter seen from a sensor (above its frame's
    horizontal plane); sigma of the one angle (degrees)."""
    return Measurement(ELEVATION, (sensor,), sigma_deg)


def _real(value: Any) -> float | None:
    if isinstance(value, (bool, str, bytes)) or value is None:
        return None
    try:
        x = float(value)
    except (TypeError, ValueError):
        return None
    return x if math.isfinite(x) else None


@dataclass(frozen=True)
class Constellation:
    """Sensors, measurements, references, noise correlation and the emitter's
    height (m) with its standard deviation (m; 0 holds it at that height)."""
    sensors: tuple
    measurements: tuple
    references: tuple = ()
    noise: str = INDEPENDENT
    height: float = 0.0
    sigma_height: float = 0.0
    # A quorvane.signal.Signal: the sigmas come from it at every point (the
    # measurements' sigmas are then not read).
    signal: Any = None
    _resolved: dict = field(default_factory=dict, init=False, repr=False, compare=False)

    def __post_init__(self):
        for name in ("sensors", "measurements", "references"):
            object.__setattr__(self, name, tuple(getattr(self, name)))

    def __getstate__(self):
        # Without the C records made from it (ctypes pointers do not travel
        # to a worker, which makes them again).
        state = {k: v for k, v in self.__dict__.items() if k != "description"}
        state["_resolved"] = {}
        return state

    # -- checks -----------------------------------------------------------
    def _index(self, table: str, k: int, key: str, value: Any, items: tuple, what: str) -> int:
        names = {s.name: i for i, s in enumerate(items)}
        if isinstance(value, str):
            if value not in names:
                known = ", ".join(repr(n) for n in names) or "none"
                raise ConstellationError(table, k, key, f"no {what} named {value!r} "
                                                        f"({what}s: {known})")
            return names[value]
        if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < len(items):
            return value
        raise ConstellationError(table, k, key, f"must name a {what} (its name or 0-based "
                                                f"index), got {value!r}")

    def _sigma(self, table: str, k: int, key: str, value: Any, unit: str) -> float:
        x = _real(value)
        if x is None or x < 0.0:
            raise ConstellationError(table, k, key, f"must be a finite standard deviation "
                                                    f">= 0 ({unit}), got {value!r}")
        return x

    def _checked(self) -> tuple:
        """Resolved indices of each measurement (a, b, reference or -1), after
        every check, or ConstellationError for the first fault."""
        if "ends" in self._resolved:
            return self._resolved["ends"]
        if self.noise not in _NOISE:
            raise ConstellationError("", 0, "noise", f"must be 'independent' or 'shared', "
                                                     f"got {self.noise!r}")
        if _real(self.height) is None:
            raise ConstellationError("", 0, "height", f"must be a finite number of metres, "
                                                      f"got {self.height!r}")
        self._sigma("", 0, "sigma_height", self.sigma_height, "m")
        if not self.measurements:
            raise ConstellationError("", 0, "", "needs at least one measurement")
        for what, items in (("sensors", self.sensors), ("measurements", self.measurements),
                            ("references", self.references)):
            if len(items) > _native.CONSTELLATION_MAX_COUNT:
                raise ConstellationError("", 0, "", f"has {len(items)} {what}, more than the "
                                                    f"{_native.CONSTELLATION_MAX_COUNT} allowed")
        for table, items in (("sensor", self.sensors), ("reference", self.references)):
            seen = {}
            for k, s in enumerate(items, 1):
                if s.name in seen:
                    raise ConstellationError(table, k, "name", f"{s.name!r} is the name of "
                                                               f"{table} {seen[s.name]} too")
                seen[s.name] = k
        for k, s in enumerate(self.sensors, 1):
            if s.kind not in _SENSOR_KINDS:
                raise ConstellationError("sensor", k, "kind", f"must be 'satellite' or "
                                                              f"'ground', got {s.kind!r}")
            if s.kind == SATELLITE:
                if len(s.state) != 6 or any(_real(v) is None for v in s.state):
                    raise ConstellationError("sensor", k, "state", "must be 6 finite numbers "
                                             "(x, y, z in ECEF m, vx, vy, vz in m/s), got "
                                             f"{s.state!r}")
                self._sigma("sensor", k, "sigma_pos", s.sigma_pos, "m")
                self._sigma("sensor", k, "sigma_vel", s.sigma_vel, "m/s")
                self._covariance(k, s)
            else:
                self._place("sensor", k, s)
        for k, r in enumerate(self.references, 1):
            self._place("reference", k, r)
            if r.carrier is not None and not (_real(r.carrier) or 0.0) > 0.0:
                raise ConstellationError("reference", k, "carrier", f"must be a positive "
                                                                    f"frequency (Hz), got {r.carrier!r}")
        ends = []
        for k, m in enumerate(self.measurements, 1):
            if m.kind not in _MEASUREMENT_KINDS:
                raise ConstellationError("measurement", k, "kind", f"must be 'tdoa', 'fdoa', "
                                         f"'azimuth' or 'elevation', got {m.kind!r}")
            if m.kind in ANGLES:
                ends.append(self._angle(k, m))
                continue
            if len(m.between) != 2:
                raise ConstellationError("measurement", k, "between", f"must name two "
                                                                      f"sensors, got {m.between!r}")
            a, b = (self._index("measurement", k, "between", v, self.sensors, "sensor")
                    for v in m.between)
            if a == b:
                raise ConstellationError("measurement", k, "between", f"a difference between "
                                         f"{self.sensors[a].name!r} and itself")
            ref = -1
            if m.reference is not None:
                ref = self._index("measurement", k, "reference", m.reference, self.references,
                                  "reference")
            fixed = {self.sensors[a].kind, self.sensors[b].kind} == {GROUND}
            if m.kind == FDOA and fixed:
                raise ConstellationError("measurement", k, "between", "a frequency difference "
                                         f"between two ground receivers ({self.sensors[a].name!r}"
                                         f", {self.sensors[b].name!r}) is identically zero")
            if self.signal is None:
                self._sigma("measurement", k, "sigma", m.sigma, "s" if m.kind == TDOA else "Hz")
            if m.kind == FDOA:
                if not (_real(m.carrier) or 0.0) > 0.0:
                    raise ConstellationError("measurement", k, "carrier", f"must be a positive "
                                                                          f"frequency (Hz), got {m.carrier!r}")
                if ref >= 0 and self.references[ref].carrier is None:
                    raise ConstellationError("measurement", k, "reference", f"reference "
                                             f"{self.references[ref].name!r} has no carrier, "
                                             "which a frequency difference calibrated on it needs")
            ends.append((a, b, ref))
        if self.noise == SHARED and self.signal is None:
            self._check_shared(ends)
        self._resolved["ends"] = tuple(ends)
        return self._resolved["ends"]

    def _angle(self, k: int, m: Measurement) -> tuple:
        if len(m.between) != 1:
            raise ConstellationError("measurement", k, "sensor", f"an angle of arrival names "
                                     f"one sensor, got {m.between!r}")
        a = self._index("measurement", k, "sensor", m.between[0], self.sensors, "sensor")
        if m.reference is not None:
            raise ConstellationError("measurement", k, "reference", "an angle of arrival is "
                                     "not calibrated on a reference")
        self._sigma("measurement", k, "sigma_deg", m.sigma, "degrees")
        return a, -1, -1

    def _covariance(self, k: int, s: Sensor) -> None:
        if s.covariance is not None and s.covariance_rtn is not None:
            raise ConstellationError("sensor", k, "covariance", "give covariance (ECEF) or "
                                     "covariance_rtn, not both")
        key = "covariance" if s.covariance is not None else "covariance_rtn"
        c = getattr(s, key)
        if c is None:
            return
        try:
            m = np.array(c, dtype=float)
        except (TypeError, ValueError):
            m = None
        if m is None or m.shape != (6, 6) or not np.all(np.isfinite(m)):
            raise ConstellationError("sensor", k, key, "must be 6 × 6 finite numbers (m², m²/s, "
                                     "m²/s²; position then velocity)")
        d = np.diag(m)
        scale = np.sqrt(np.abs(np.outer(d, d)))
        if np.any(d < 0.0) or np.any(np.abs(m - m.T) > 1e-12 * scale):
            raise ConstellationError("sensor", k, key, "must be symmetric with variances >= 0 "
                                     "on its diagonal")
        with np.errstate(invalid="ignore", divide="ignore"):
            root = np.where(d > 0.0, 1.0 / np.sqrt(np.where(d > 0.0, d, 1.0)), 0.0)
        corr = m * np.outer(root, root)
        if (np.any((scale == 0.0) & (m != 0.0))
                or np.min(np.linalg.eigvalsh((corr + corr.T) / 2.0)) < -1e-10):
            raise ConstellationError("sensor", k, key, "is not a covariance (not positive "
                                     "semi-definite: a correlation beyond ±1)")

    def _place(self, table: str, k: int, p) -> None:
        for key in ("lon", "lat", "height"):
            if _real(getattr(p, key)) is None:
                raise ConstellationError(table, k, key, f"must be a finite number, got "
                                                        f"{getattr(p, key)!r}")
        if not -90.0 <= float(p.lat) <= 90.0:
            raise ConstellationError(table, k, "lat", f"must lie in [-90, 90] degrees, got "
                                                      f"{p.lat!r}")

    def _check_shared(self, ends) -> None:
        # One channel (a sensor's arrival time, or its received frequency on
        # one carrier) is one measurement: one sigma.
        first = {}
        for k, (m, (a, b, _)) in enumerate(zip(self.measurements, ends), 1):
            if m.kind in ANGLES:
                continue  # each angle is its own measurement
            for s in (a, b):
                channel = (s, m.kind, None if m.kind == TDOA else float(m.carrier))
                if channel in first and self.measurements[first[channel] - 1].sigma != m.sigma:
                    what = "arrival time" if m.kind == TDOA else "received frequency"
                    raise ConstellationError("measurement", k, "sigma", f"under shared noise "
                                             f"sensor {self.sensors[s].name!r} has one {what}, "
                                             f"but measurement {first[channel]} gives it another "
                                             "sigma")
                first.setdefault(channel, k)

    # -- the C description ------------------------------------------------
    @cached_property
    def description(self) -> ConstellationDescription:
        """The checked C record (its arrays held by it)."""
        return self._record(None)

    def in_sight(self, mask_deg: float) -> ConstellationDescription:
        """The checked C record with a line-of-sight part: at each point the
        measurements whose satellites are at or above ``mask_deg`` (degrees)
        there; ground receivers are always in sight."""
        key = ("sight", float(mask_deg))
        if key not in self._resolved:
            self._resolved[key] = self._record(float(mask_deg))
        return self._resolved[key]

    def _record(self, mask_deg: float | None) -> ConstellationDescription:
        ends = self._checked()
        sensors = (ConstellationSensor * len(self.sensors))()
        for out, s in zip(sensors, self.sensors):
            out.kind = _SENSOR_KINDS[s.kind]
            if s.kind == SATELLITE:
                out.x, out.y, out.z, out.vx, out.vy, out.vz = (float(v) for v in s.state)
                out.sigmaPos, out.sigmaVel = float(s.sigma_pos), float(s.sigma_vel)
            else:
                out.lon, out.lat, out.height = float(s.lon), float(s.lat), float(s.height)
        measurements = (ConstellationMeasurement * len(self.measurements))()
        for out, m, (a, b, ref) in zip(measurements, self.measurements, ends):
            out.kind, out.sensorA, out.sensorB, out.reference = _MEASUREMENT_KINDS[m.kind], a, b, ref
            # An angle keeps its own sigma beside a signal.
            out.sigma = float(m.sigma) if self.signal is None or m.kind in ANGLES else 0.0
            out.carrier = float(m.carrier) if m.kind == FDOA else 0.0
        references = (ConstellationReference * len(self.references))()
        for out, r in zip(references, self.references):
            out.lon, out.lat, out.height = float(r.lon), float(r.lat), float(r.height)
            out.carrier = float(r.carrier) if r.carrier is not None else 0.0
        d = ConstellationDescription(
            size=ctypes.sizeof(ConstellationDescription), version=_native.CONSTELLATION_VERSION,
            sensorCount=len(self.sensors), measurementCount=len(self.measurements),
            referenceCount=len(self.references), noise=_NOISE[self.noise],
            height=float(self.height), sigmaHeight=float(self.sigma_height))
        signal = sight = None
        parts = []
        if self.signal is not None:
            signal = self.signal.c_record(self.sensors, len(self.measurements))
            parts.append(signal)
        covariance = self._covariance_part()
        if covariance is not None:
            parts.append(covariance[0])
        if mask_deg is not None:
            sight = _native.ConstellationSight(elevationMaskDeg=mask_deg,
                                               ground=_native.SIGHT_GROUND_ALWAYS)
            sight.part.kind, sight.part.size = _native.PART_SIGHT, ctypes.sizeof(sight)
            parts.append(sight)
        if parts or any(m.kind in ANGLES for m in self.measurements):
            # The parts (and angles) need the description of version 2: the
            # library is handed it inside a ConstellationWithParts, which its
            # wrapper keeps alive.
            for p, q in zip(parts, parts[1:]):
                p.part.next = ctypes.addressof(q)
            w = _native.ConstellationWithParts(description=d)
            if parts:
                w.parts = ctypes.cast(ctypes.pointer(parts[0]),
                                      ctypes.POINTER(_native.ConstellationPart))
            d = w.description
            d.size = ctypes.sizeof(_native.ConstellationWithParts)
            d.version = _native.CONSTELLATION_VERSION_PARTS
            d.part_records = (parts, covariance)  # held with the description
        if self.sensors:
            d.sensors = sensors
        d.measurements = measurements
        if self.references:
            d.references = references
        d.signal_record = signal  # held with the description (None without a signal)
        d.sight_record = sight
        d.elevation_mask_deg = mask_deg
        status = _native.library().Check_Constellation(d)
        if status != _native.STATUS_OK:
            # The checks above mirror the library's: a status here is a fault
            # they do not know of.
            raise ConstellationError("", 0, "", _native.STATUS_TEXT.get(status, f"status {status}"))
        d.constellation = self  # the Python object the record was built from
        return d

    def _covariance_part(self):
        """The satellite-covariance part and its arrays, or None when every
        satellite keeps its sigmas."""
        given = [s.kind == SATELLITE and (s.covariance is not None
                                          or s.covariance_rtn is not None)
                 for s in self.sensors]
        if not any(given):
            return None
        values = (ctypes.c_double * (36 * len(self.sensors)))()
        flags = (ctypes.c_int32 * len(self.sensors))()
        for k, (s, g) in enumerate(zip(self.sensors, given)):
            flags[k] = int(g)
            if g:
                values[36 * k:36 * k + 36] = [float(x) for x in s.covariance_ecef().ravel()]
        part = _native.ConstellationSatelliteCovariance()
        part.part.kind = _native.PART_SATELLITE_COVARIANCE
        part.part.size = ctypes.sizeof(_native.ConstellationSatelliteCovariance)
        part.covariances = ctypes.cast(values, ctypes.POINTER(ctypes.c_double))
        part.given = ctypes.cast(flags, ctypes.POINTER(ctypes.c_int32))
        return part, (values, flags)

    # -- what others read -------------------------------------------------
    def satellites_used(self) -> tuple[tuple[str, tuple[float, ...]], ...]:
        """(name, state) of every satellite sensor a measurement uses, in the
        sensors' order: the satellites that must see the emitter."""
        ends = self._checked()
        used = {s for a, b, _ in ends for s in (a, b)}
        return tuple((s.name, tuple(float(v) for v in s.state[:6]))
                     for i, s in enumerate(self.sensors) if i in used and s.kind == SATELLITE)

    def calibrated(self) -> tuple[tuple["Reference", tuple[str, ...]], ...]:
        """Each reference with the satellite sensors of the measurements
        calibrated on it (names, in the sensors' order)."""
        ends = self._checked()
        out = []
        for k, r in enumerate(self.references):
            used = {s for a, b, ref in ends if ref == k for s in (a, b)}
            out.append((r, tuple(s.name for i, s in enumerate(self.sensors)
                                 if i in used and s.kind == SATELLITE)))
        return tuple(out)

    def grounds(self) -> tuple[Sensor, ...]:
        """The ground receivers."""
        return tuple(s for s in self.sensors if s.kind == GROUND)

    def measurement_name(self, k: int) -> str:
        """'TDOA sat1-sat2' for the 0-based measurement k (through sat2 minus
        sat1); 'azimuth DF1' for an angle at DF1."""
        a, b, _ = self._checked()[k]
        m = self.measurements[k]
        if m.kind in ANGLES:
            return f"{m.kind} {self.sensors[a].name}"
        return f"{m.kind.upper()} {self.sensors[a].name}-{self.sensors[b].name}"

    def measurement_sensors(self, k: int) -> tuple[str, ...]:
        """The names of the sensors the 0-based measurement k uses."""
        return tuple(self.sensors[s].name for s in self._checked()[k][:2] if s >= 0)

    def budget_sources(self) -> tuple[tuple[str, int, int], ...]:
        """The error sources of the budget, as (name, source kind, index) for
        Budget_Points_Constellation: each measurement's noise ('TDOA
        sat1-sat2'; under shared noise each receiver's, 'sat1 receiver'),
        each satellite's position and velocity errors ('sat1 position'; a
        satellite whose error is a covariance by its orbital axes, 'sat1
        radial', 'sat1 along-track', 'sat1 cross-track'), the height
        ('height'); only those with a standard deviation above 0."""
        ends = self._checked()
        out = []
        noisy = [self.signal is not None or m.sigma > 0 for m in self.measurements]
        if self.noise == INDEPENDENT:
            names = [self.measurement_name(k) for k in range(len(ends))]
            for k, m in enumerate(self.measurements):
                if noisy[k]:
                    name = names[k] if names.count(names[k]) == 1 else f"{names[k]} ({k + 1})"
                    out.append((name, _native.SOURCE_MEASUREMENT, k))
        used = sorted({s for a, b, _ in ends for s in (a, b) if s >= 0})
        moving = {s for m, (a, b, _) in zip(self.measurements, ends) if m.kind == FDOA
                  for s in (a, b)}
        if self.noise == SHARED:
            for s in used:
                if any(q and s in e[:2] for q, e in zip(noisy, ends)):
                    out.append((f"{self.sensors[s].name} receiver", _native.SOURCE_RECEIVER, s))
        for s in used:
            sensor = self.sensors[s]
            if sensor.kind != SATELLITE:
                continue
            cov = sensor.covariance_ecef()
            if cov is not None:
                # An error stated as a covariance: split by the orbital axes.
                if np.any(cov != 0.0):
                    for axis, kind in (("radial", _native.SOURCE_RADIAL),
                                       ("along-track", _native.SOURCE_ALONG_TRACK),
                                       ("cross-track", _native.SOURCE_CROSS_TRACK)):
                        out.append((f"{sensor.name} {axis}", kind, s))
                continue
            if sensor.sigma_pos > 0:
                out.append((f"{sensor.name} position", _native.SOURCE_POSITION, s))
            if sensor.sigma_vel > 0 and s in moving:
                out.append((f"{sensor.name} velocity", _native.SOURCE_VELOCITY, s))
        if self.sigma_height > 0:
            out.append(("height", _native.SOURCE_HEIGHT, 0))
        return tuple(out)

    def summary(self) -> str:
        """For titles: '3 sensors, TDOA σt 100 ns ×2, FDOA σf 0.01 Hz ×2, independent noise'."""
        self._checked()
        groups: dict[str, int] = {}
        for m in self.measurements:
            if m.kind in ANGLES:
                text = f"{m.kind} σ {m.sigma:g}°"
            elif self.signal is not None:
                text = m.kind.upper()
            else:
                text = (f"TDOA σt {m.sigma * 1e9:g} ns" if m.kind == TDOA
                        else f"FDOA σf {m.sigma:g} Hz")
            groups[text] = groups.get(text, 0) + 1
        parts = [f"{len(self.sensors)} sensors"]
        parts += [t if n == 1 else f"{t} ×{n}" for t, n in groups.items()]
        sats = [s for s in self.sensors if s.kind == SATELLITE]
        if any(s.covariance is not None or s.covariance_rtn is not None for s in sats):
            parts.append("satellite covariances")
            sats = [s for s in sats if s.covariance is None and s.covariance_rtn is None]
        poss = {float(s.sigma_pos) for s in sats}
        if len(poss) == 1:
            parts.append(f"σpos {poss.pop():g} m")
        vels = {float(s.sigma_vel) for s in sats}
        if len(vels) == 1 and any(m.kind == FDOA for m in self.measurements):
            parts.append(f"σvel {vels.pop() * 1e3:g} mm/s")
        if self.signal is not None:
            parts.append(f"signal {self.signal.summary()}")
        parts.append(f"{self.noise} noise")
        if self.sigma_height > 0:
            parts.append(f"σh {self.sigma_height:g} m")
        return ", ".join(parts)


def as_description(value: Any, name: str = "description") -> ConstellationDescription:
    """The C record of a Constellation; ValueError for anything else or a fault."""
    if not isinstance(value, Constellation):
        raise ValueError(f"{name} must be a quorvane.constellation.Constellation, got "
                         f"{type(value).__name__}")
    return value.description
