"""Scenarios: a geometry, its error budget, a region and targets, in TOML.

Every quantity carries its unit in its key, so a file reads on its own::

    name = "my-scenario"                 # used for output file names
    title = "Two GEO satellites 3 degrees apart"
    configuration = "2X1D"               # 2X1D, DTFO or 2DFO

    [region]                             # degrees; the grid of the map
    lat_min_deg = 30.0
    lat_max_deg = 60.0
    lon_min_deg = -10.0
    lon_max_deg = 30.0
    step_deg = 0.25

    [errors]                             # one standard deviation each
    sigma_time_ns = 50.0                 # 2X1D, DTFO
    sigma_freq_hz = 0.01                 # DTFO, 2DFO
    sigma_sat_pos_m = 100.0              # all
    sigma_sat_vel_m_s = 0.001            # DTFO, 2DFO

    [signal]                             # DTFO, 2DFO
    carrier_freq_mhz = 14250.0
    ref_carrier_freq_mhz = 14000.0       # DTFO: the reference emitter's carrier

    [[satellite]]                        # 2 for 2X1D and DTFO, 3 for 2DFO; one of:
    name = "sat1"
    geostationary_lon_deg = 13.0         #   on the geostationary ring, or
    # position_m = [x, y, z]             #   ECEF metres, or
    # sub_lon_deg, sub_lat_deg, altitude_km, speed_km_s, heading_deg
    #                                    #   a sub-point, height and ground track
    velocity_m_s = [0.0, 0.0, 2.7]       # Earth-fixed, ECEF; optional (default 0)

    [station]                            # 2X1D: the ground station
    name = "Paris"
    lon_deg = 2.35
    lat_deg = 48.85
    height_m = 35.0

    [reference]                          # 2X1D: reference station; DTFO: reference emitter
    name = "Milan"
    lon_deg = 9.19
    lat_deg = 45.46
    height_m = 120.0

    [ellipses]
    probability = 0.95                   # in [0, 1)

    [[target]]                           # ellipses drawn on the map and by `ellipse`
    name = "Madrid"
    lon_deg = -3.70
    lat_deg = 40.42
"""
from __future__ import annotations

import math
import tomllib
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path
from typing import Any

from . import api, checks, configurations
from .configurations import REFERENCE, SATELLITE, STATION, Configuration
from .results import ErrorEllipse, GdopMap

__all__ = ["Scenario", "Place", "Satellite", "load_scenario", "parse_scenario",
           "builtin_scenarios", "builtin_path", "geostationary", "orbit_state",
           "geodetic_to_ecef", "sub_point"]

# Geostationary orbit radius (m).
GEO_RADIUS = 42164172.0
_EARTH_A = 6378137.4
_EARTH_E2 = 0.006694380069977785


def geodetic_to_ecef(lon_deg: float, lat_deg: float, height_m: float) -> tuple[float, ...]:
    """ECEF metres of a geodetic point on the library's ellipsoid."""
    lam, phi = math.radians(lon_deg), math.radians(lat_deg)
    n = _EARTH_A / math.sqrt(1.0 - _EARTH_E2 * math.sin(phi) ** 2)
    return ((n + height_m) * math.cos(phi) * math.cos(lam),
            (n + height_m) * math.cos(phi) * math.sin(lam),
            (n * (1.0 - _EARTH_E2) + height_m) * math.sin(phi))


def geostationary(lon_deg: float, velocity=(0.0, 0.0, 0.0)) -> tuple[float, ...]:
    """State (x, y, z, vx, vy, vz) of a satellite on the geostationary ring."""
    lam = math.radians(lon_deg)
    return (GEO_RADIUS * math.cos(lam), GEO_RADIUS * math.sin(lam), 0.0, *map(float, velocity))


def orbit_state(sub_lon_deg: float, sub_lat_deg: float, altitude_km: float, speed_km_s: float,
                heading_deg: float) -> tuple[float, ...]:
    """State of a satellite above a sub-point, moving horizontally on a heading.

    heading_deg is the ground-track direction, clockwise from North; the
    speed is the Earth-fixed speed.
    """
    x, y, z = geodetic_to_ecef(sub_lon_deg, sub_lat_deg, altitude_km * 1e3)
    lam, phi, h = map(math.radians, (sub_lon_deg, sub_lat_deg, heading_deg))
    east = (-math.sin(lam), math.cos(lam), 0.0)
    north = (-math.sin(phi) * math.cos(lam), -math.sin(phi) * math.sin(lam), math.cos(phi))
    v = speed_km_s * 1e3
    vel = [v * (math.sin(h) * e + math.cos(h) * n) for e, n in zip(east, north)]
    return (x, y, z, *vel)


def sub_point(state) -> tuple[float, float]:
    """Geocentric (lon, lat) in degrees below a satellite."""
    x, y, z = state[:3]
    return math.degrees(math.atan2(y, x)), math.degrees(math.atan2(z, math.hypot(x, y)))


@dataclass
class Place:
    name: str
    lon: float
    lat: float
    height: float = 0.0

    @property
    def point(self) -> tuple[float, float, float]:
        return (self.lon, self.lat, self.height)


@dataclass
class Satellite:
    name: str
    state: tuple[float, ...]  # x, y, z (m), vx, vy, vz (m/s)


@dataclass
class Scenario:
    """A geometry and its errors; see the module docstring for the file format."""
    name: str
    title: str
    configuration: str
    satellites: list[Satellite]
    region: tuple[float, float, float, float]  # lat_min, lat_max, lon_min, lon_max
    step: float
    errors: dict[str, float]   # SI: sigma_time (s), sigma_freq (Hz), sigma_sat_pos (m), ...
    signal: dict[str, float]   # carrier_freq, ref_carrier_freq (Hz)
    station: Place | None = None
    reference: Place | None = None
    targets: list[Place] = field(default_factory=list)
    probability: float = 0.95
    source: str = ""

    @property
    def record(self) -> Configuration:
        """The configuration's record."""
        return configurations.configuration(self.configuration)

    def place(self, role: str) -> Place | None:
        """The station (STATION) or the reference (REFERENCE)."""
        return self.station if role == STATION else self.reference if role == REFERENCE else None

    def names(self) -> dict[str, str]:
        """The name of each record argument, by its keyword: the satellites',
        the station's and the reference's names in the file."""
        sats = iter(self.satellites)
        return {r.keyword: next(sats).name if r.role == SATELLITE else self.place(r.role).name
                for r in self.record.records}

    # -- the library's arguments -------------------------------------------
    def common_kwargs(self) -> dict[str, Any]:
        kw: dict[str, Any] = {}
        sats = iter(self.satellites)
        for r in self.record.records:
            if r.role == SATELLITE:
                state = next(sats).state
                kw[r.keyword] = state[:3] if r.kind == configurations.ECEF else state
            else:
                kw[r.keyword] = self.place(r.role).point
        kw.update(self.errors)
        kw.update(self.signal)
        return kw

    def map_kwargs(self, step: float | None = None, region=None) -> dict[str, Any]:
        kw = self.common_kwargs()
        kw["region"] = tuple(region) if region is not None else self.region
        kw["step"] = self.step if step is None else step
        return kw

    def gdop_map(self, step: float | None = None, region=None, workers: int | None = None,
                 progress=False, client=None) -> GdopMap:
        """The scenario's GDOP map (optionally at another step or over another region),
        on this process's threads or on a cluster (``client``, as for gdop_map)."""
        return api.gdop_map(self.configuration, workers=workers, progress=progress,
                            client=client, **self.map_kwargs(step, region))

    def error_ellipse(self, target, probability: float | None = None) -> ErrorEllipse:
        """The error ellipse at a (lon, lat) target or at a Place."""
        point = target.point if isinstance(target, Place) else tuple(target)
        p = self.probability if probability is None else probability
        return api.error_ellipse(self.configuration, target=point, probability=p,
                                 **self.common_kwargs())

    def error_ellipses(self, probability: float | None = None) -> list[ErrorEllipse]:
        """The ellipses of all the scenario's targets, in order."""
        return [self.error_ellipse(t, probability) for t in self.targets]

    def sigma_text(self) -> str:
        """The standard deviations, for titles: 'σt 50 ns, σpos 100 m'."""
        return configurations.sigma_text({**self.errors, **self.signal})


# --------------------------------------------------------------------------
# Reading


class _Table:
    """A TOML table whose keys are checked: unknown keys are reported."""

    def __init__(self, data: Any, where: str, src: str):
        if not isinstance(data, dict):
            raise ValueError(f"{src}: {where} must be a table")
        self.data, self.where, self.src, self.used = data, where, src, set()

    def get(self, key: str, default: Any = ...) -> Any:
        self.used.add(key)
        if key not in self.data:
            if default is ...:
                raise ValueError(f"{self.src}: {self.where} needs {key}")
            return default
        return self.data[key]

    def number(self, key: str, default: Any = ...) -> float:
        v = self.get(key, default)
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise ValueError(f"{self.src}: {self.where}.{key} must be a number, got {v!r}")
        if not math.isfinite(v):
            raise ValueError(f"{self.src}: {self.where}.{key} must be finite, got {v!r}")
        return float(v)

    def vector(self, key: str, n: int, default: Any = ...) -> tuple[float, ...]:
        v = self.get(key, default)
        if (not isinstance(v, (list, tuple)) or len(v) != n
                or not all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v)):
            raise ValueError(f"{self.src}: {self.where}.{key} must be a list of {n} numbers, "
                             f"got {v!r}")
        return tuple(float(x) for x in v)

    def done(self, allowed_extra: tuple[str, ...] = ()) -> None:
        extra = set(self.data) - self.used - set(allowed_extra)
        if extra:
            raise ValueError(f"{self.src}: unknown key(s) {', '.join(sorted(extra))} in "
                             f"{self.where}; expected {', '.join(sorted(self.used))}")


def _place(data: Any, where: str, src: str) -> Place:
    t = _Table(data, where, src)
    p = Place(str(t.get("name", where)), t.number("lon_deg"), t.number("lat_deg"),
              t.number("height_m", 0.0))
    t.done()
    if not -90.0 <= p.lat <= 90.0:
        raise ValueError(f"{src}: {where}.lat_deg must lie in [-90, 90], got {p.lat}")
    return p


def _satellite(data: Any, where: str, src: str) -> Satellite:
    t = _Table(data, where, src)
    name = str(t.get("name", where))
    forms = [k for k in ("geostationary_lon_deg", "position_m", "sub_lon_deg") if k in data]
    if len(forms) != 1:
        raise ValueError(f"{src}: {where} needs exactly one of geostationary_lon_deg, "
                         f"position_m, or sub_lon_deg/sub_lat_deg/altitude_km/speed_km_s/"
                         f"heading_deg")
    if forms[0] == "geostationary_lon_deg":
        state = geostationary(t.number("geostationary_lon_deg"),
                              t.vector("velocity_m_s", 3, [0.0, 0.0, 0.0]))
    elif forms[0] == "position_m":
        state = (*t.vector("position_m", 3), *t.vector("velocity_m_s", 3, [0.0, 0.0, 0.0]))
    else:
        state = orbit_state(t.number("sub_lon_deg"), t.number("sub_lat_deg"),
                            t.number("altitude_km"), t.number("speed_km_s"),
                            t.number("heading_deg"))
    t.done()
    return Satellite(name, state)


def parse_scenario(text: str, source: str = "<scenario>") -> Scenario:
    """A Scenario from TOML text; ValueError says which key is wrong."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise ValueError(f"{source}: not valid TOML: {e}") from None
    top = _Table(data, "the top level", source)
    try:
        record = configurations.configuration(str(top.get("configuration")).upper())
    except ValueError as e:
        raise ValueError(f"{source}: {e}") from None
    config = record.tag
    name = str(top.get("name", Path(source).stem))
    title = str(top.get("title", name))

    reg = _Table(top.get("region"), "[region]", source)
    region = (reg.number("lat_min_deg"), reg.number("lat_max_deg"),
              reg.number("lon_min_deg"), reg.number("lon_max_deg"))
    step = reg.number("step_deg")
    reg.done()

    # The file's value of each number, in its unit, times its scale: the library's.
    err = _Table(top.get("errors"), "[errors]", source)
    errors = {n.keyword: err.number(n.scenario_key) * n.scenario_scale for n in record.sigmas}
    err.done()

    signal = {}
    if record.carriers:
        sig = _Table(top.get("signal"), "[signal]", source)
        signal = {n.keyword: sig.number(n.scenario_key) * n.scenario_scale
                  for n in record.carriers}
        sig.done()

    sats = top.get("satellite")
    n_sats = len(record.satellites)
    if not isinstance(sats, list) or len(sats) != n_sats:
        raise ValueError(f"{source}: {config} needs {n_sats} [[satellite]] "
                         f"tables, got {len(sats) if isinstance(sats, list) else 0}")
    satellites = [_satellite(s, f"satellite {i + 1}", source) for i, s in enumerate(sats)]

    station = (_place(top.get(STATION), f"[{STATION}]", source)
               if record.record(STATION) else None)
    reference = (_place(top.get(REFERENCE), f"[{REFERENCE}]", source)
                 if record.record(REFERENCE) else None)

    ell = _Table(top.get("ellipses", {}), "[ellipses]", source)
    probability = ell.number("probability", 0.95)
    ell.done()
    targets = [_place(t, f"target {i + 1}", source) for i, t in enumerate(top.get("target", []))]
    top.done()

    s = Scenario(name=name, title=title, configuration=config, satellites=satellites,
                 region=region, step=step, errors=errors, signal=signal, station=station,
                 reference=reference, targets=targets, probability=probability, source=source)
    # Let the library's argument checks speak now, not at the first map; whether
    # the grid fits in memory is for the job to say (a streamed map need not).
    checks.grid_shape(checks.region(region), step, in_memory=False)
    checks.probability(probability)
    return s


def builtin_scenarios() -> list[str]:
    """Names of the scenarios shipped with the package."""
    folder = resources.files(__package__) / "scenarios"
    return sorted(p.name[:-5] for p in folder.iterdir() if p.name.endswith(".toml"))


def builtin_path(name: str):
    return resources.files(__package__) / "scenarios" / f"{name}.toml"


def load_scenario(name_or_path: str | Path) -> Scenario:
    """A scenario from a .toml file, or a built-in one by name."""
    p = Path(name_or_path)
    if p.suffix == ".toml" or p.exists():
        if not p.is_file():
            raise ValueError(f"scenario file {str(p)!r} does not exist")
        return parse_scenario(p.read_text(encoding="utf-8"), str(p))
    names = builtin_scenarios()
    if str(name_or_path) not in names:
        raise ValueError(f"no scenario file or built-in scenario named {str(name_or_path)!r}; "
                         f"built-in: {', '.join(names)}")
    return parse_scenario(builtin_path(str(name_or_path)).read_text(encoding="utf-8"),
                          f"{name_or_path}.toml")
