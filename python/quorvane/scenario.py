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
    # or a moving satellite, which needs [time] (see orbits.from_table for every form):
    # tle_file = "elements/geo-dtfo-pair.tle"   # relative to the scenario's folder
    # tle_name = "QV-GEO-A"
    # tle = ["1 ...", "2 ..."]; elements = {...}; circular = {...}; ephemeris_csv = "..."

    [time]                               # optional; needed by the moving forms
    epoch_utc = "2026-12-23T06:00:00Z"   # one instant, or a window:
    # start_utc = "2026-12-23T00:00:00Z"
    # stop_utc = "2026-12-24T00:00:00Z"  # included when it falls on the step
    # step_s = 600.0
    # eop_file = "finals2000A.all"       # IERS Earth orientation, relative to the folder;
    #                                    # else $QUORVANE_EOP_FILE, else the built-in table
    # gdop_threshold_m = 5000.0          # coverage: GDOP at or below this, over the window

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

    [visibility]                         # line of sight (optional)
    elevation_mask_deg = 0.0             # no value where a satellite is lower (default 0)
    # mask = false                       # no line-of-sight mask: the raw values

    [[target]]                           # ellipses drawn on the map and by `ellipse`
    name = "Madrid"
    lon_deg = -3.70
    lat_deg = 40.42
"""
from __future__ import annotations

import dataclasses
import difflib
import math
import os
import tomllib
import warnings
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path
from typing import Any

import numpy as np

from . import api, checks, configurations, geodesy, orbits, timescale, visibility
from .configurations import REFERENCE, SATELLITE, STATION, Configuration
from .constellation import Constellation, ConstellationError
from .results import ErrorEllipse, GdopMap

__all__ = ["Scenario", "Place", "Satellite", "ScenarioTime", "load_scenario", "parse_scenario",
           "builtin_scenarios", "builtin_path", "geostationary", "orbit_state",
           "geodetic_to_ecef", "sub_point"]

GEO_RADIUS = geodesy.GEO_RADIUS
geodetic_to_ecef = geodesy.geodetic_to_ecef
geostationary = geodesy.geostationary
orbit_state = geodesy.over_point
sub_point = geodesy.sub_point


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
    """A satellite and the source of its states (`orbits.Source`).

    ``state`` is the one state of the constant forms (x, y, z m, vx, vy, vz m/s) and None for
    a moving satellite; either way the states come from ``source.states(epochs)``.
    """
    name: str
    state: tuple[float, ...] | None  # x, y, z (m), vx, vy, vz (m/s)
    source: orbits.Source | None = None

    def __post_init__(self):
        if self.source is None:
            if self.state is None:
                raise ValueError(f"satellite {self.name} needs a state or a source")
            self.source = orbits.ConstantSource(self.state, self.name)

    @property
    def moving(self) -> bool:
        return not isinstance(self.source, orbits.ConstantSource)


@dataclass(frozen=True)
class ScenarioTime:
    """The [time] table: one instant (``step_s`` None) or a window, UTC datetime64[ns]."""
    utc: np.ndarray
    step_s: float | None = None
    eop_file: Path | None = None
    gdop_threshold_m: float | None = None

    @property
    def is_window(self) -> bool:
        return self.step_s is not None

    def text(self) -> str:
        """'2026-12-23T00:00:00Z to 2026-12-24T00:00:00Z every 600 s (145 epochs)'."""
        if not self.is_window:
            return timescale.format_utc(self.utc[0])
        return (f"{timescale.format_utc(self.utc[0])} to {timescale.format_utc(self.utc[-1])} "
                f"every {self.step_s:g} s ({len(self.utc)} epochs)")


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
    time: ScenarioTime | None = None
    # configuration "constellation": the description its tables build
    constellation: Constellation | None = None
    elevation_mask_deg: float | None = visibility.DEFAULT_MASK_DEG  # None: no mask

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
        if self.constellation is not None:
            return {}  # the sensors and references carry their own names
        sats = iter(self.satellites)
        return {r.keyword: next(sats).name if r.role == SATELLITE else self.place(r.role).name
                for r in self.record.records}

    # -- time: epochs and states -------------------------------------------
    def earth_orientation(self) -> timescale.EarthOrientation:
        """UT1 - UTC and polar motion: [time] eop_file, else $QUORVANE_EOP_FILE, else the
        built-in table."""
        eop = self.time.eop_file if self.time is not None else None
        try:
            return timescale.earth_orientation(eop)
        except ValueError as e:
            raise ValueError(f"{self.source}: {e}") from None

    @property
    def epochs(self) -> timescale.Epochs | None:
        """The [time] instants (the window, or the one epoch) with their Earth orientation;
        None without [time]. Built once, shared by every satellite."""
        if self.time is None:
            return None
        cached = self.__dict__.get("_epochs")
        if cached is None:
            try:
                cached = self.earth_orientation().epochs(self.time.utc)
            except ValueError as e:
                raise ValueError(f"{self.source}: [time]: {e}") from None
            self.__dict__["_epochs"] = cached
        return cached

    def epochs_at(self, utc: Any) -> timescale.Epochs:
        """Epochs of any instants (ISO 8601 strings with Z or datetime64), with the scenario's
        Earth orientation."""
        return self.earth_orientation().epochs(utc)

    def states(self, epochs: Any = None, warn: bool = True) -> np.ndarray:
        """The satellites' states, (time, satellite, 6): ITRS x, y, z (m) and the Earth-fixed
        velocity vx, vy, vz (m/s), satellites in the file's order (read-only).

        `epochs` is a timescale.Epochs, or instants as for `epochs_at`; by default the
        scenario's own. Without [time] (constant forms only) there is one row. The states
        are computed once per Epochs and kept with them; their warnings (a stale element
        set) are given each time they are asked for, unless `warn` is False.
        """
        if epochs is None:
            epochs = self.epochs
        elif not isinstance(epochs, timescale.Epochs):
            epochs = self.epochs_at(epochs)
        if epochs is None:
            return np.stack([np.asarray(s.source.state, dtype=float)
                             for s in self.satellites])[None]

        def compute():
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                out = np.stack([s.source.states(epochs) for s in self.satellites], axis=1)
            out.setflags(write=False)
            return out, [(w.message, w.category) for w in caught]
        out, said = epochs.memo(("states",) + tuple(s.source for s in self.satellites), compute)
        if warn:
            for message, category in said:
                warnings.warn(message, category, stacklevel=2)
        return out

    def eop_statement(self, epochs: timescale.Epochs | None = None) -> str | None:
        """The Earth-orientation assumption at the epochs; None without [time] or when no
        satellite moves (constant states do not depend on it)."""
        if epochs is None and "_statement" in self.__dict__:
            return self.__dict__["_statement"]  # frozen by `at` from moving satellites
        if not any(s.moving for s in self.satellites):
            return None
        epochs = self.epochs if epochs is None else epochs
        return None if epochs is None else epochs.orientation.statement(epochs)

    def at(self, utc: Any = None) -> "Scenario":
        """The scenario frozen at one instant (default: its first epoch): constant states,
        [time] that instant, the instant in the title. A scenario without [time] is itself."""
        if utc is None:
            if self.time is None:
                return self
            epochs = self._first_epochs()
        else:
            epochs = utc if isinstance(utc, timescale.Epochs) else self.epochs_at(utc)
        rows = self.states(epochs)[0]
        sats = [Satellite(s.name, tuple(float(x) for x in row))
                for s, row in zip(self.satellites, rows)]
        when = timescale.format_utc(epochs.utc[0])
        frozen = ScenarioTime(epochs.utc[:1], None,
                              self.time.eop_file if self.time is not None else None,
                              self.time.gdop_threshold_m if self.time is not None else None)
        out = dataclasses.replace(self, satellites=sats, time=frozen, title=f"{self.title} — "
                                  f"at {when}")
        out.__dict__["_epochs"] = epochs
        out.__dict__["_statement"] = self.eop_statement(epochs)
        return out

    def with_mask(self, elevation_mask_deg: float | None) -> "Scenario":
        """The scenario with another elevation mask (None: off). The epochs and the
        Earth-orientation statement of a frozen instant stay as they are: the mask
        changes neither."""
        out = dataclasses.replace(self, elevation_mask_deg=elevation_mask_deg)
        for key in ("_epochs", "_statement", "_first"):
            if key in self.__dict__:
                out.__dict__[key] = self.__dict__[key]
        return out

    def gdop_series(self, step: float | None = None, region=None, epochs: Any = None,
                    workers: int | None = None, progress=False, on_epoch=None):
        """The GDOP maps at every epoch (default: the scenario's): a timeline.GdopSeries."""
        if self.constellation is not None:
            raise ValueError(f"{self.source}: series over time are for the named "
                             f"configurations; a constellation is mapped at its first epoch")
        from . import timeline
        ep = self._series_epochs(epochs)
        kw = self.map_kwargs(step, region)
        for r in self.record.satellites:
            kw.pop(r.keyword)
        return timeline.gdop_series(self.configuration, ep.utc, self.states(ep),
                                    earth_orientation=self.eop_statement(ep), workers=workers,
                                    progress=progress, on_epoch=on_epoch, **kw)

    def ellipse_series(self, target, probability: float | None = None, epochs: Any = None):
        """The error ellipse at a target (a Place or (lon, lat)) at every epoch: a
        timeline.EllipseSeries."""
        if self.constellation is not None:
            raise ValueError(f"{self.source}: series over time are for the named "
                             f"configurations; a constellation is mapped at its first epoch")
        from . import timeline
        ep = self._series_epochs(epochs)
        point = target.point if isinstance(target, Place) else tuple(target)
        name = target.name if isinstance(target, Place) else f"{point[0]:g}E {point[1]:g}N"
        kw = self.common_kwargs()
        for r in self.record.satellites:
            kw.pop(r.keyword)
        p = self.probability if probability is None else probability
        return timeline.ellipse_series(self.configuration, ep.utc, self.states(ep),
                                       target=point, probability=p, name=name,
                                       earth_orientation=self.eop_statement(ep), **kw)

    def _first_epochs(self) -> timescale.Epochs | None:
        epochs = self.epochs
        if epochs is None or len(epochs) == 1:
            return epochs
        first = self.__dict__.get("_first")
        if first is None:
            first = self.__dict__["_first"] = self.epochs_at(epochs.utc[:1])
        return first

    def _first_states(self, warn: bool = False) -> np.ndarray:
        """(satellite, 6) at the first epoch. They serve checks and the arguments of calls
        that may replace the satellites (a series), so a stale element set is stated only
        where a result uses them (`warn`)."""
        return self.states(self._first_epochs(), warn=warn)[0]

    def _series_epochs(self, epochs: Any) -> timescale.Epochs:
        if epochs is None:
            if self.time is None:
                raise ValueError(f"{self.source}: a series needs [time] with start_utc, "
                                 f"stop_utc and step_s")
            return self.epochs
        return epochs if isinstance(epochs, timescale.Epochs) else self.epochs_at(epochs)

    def constellation_now(self) -> Constellation:
        """The constellation with its satellite sensors at the scenario's first epoch (the
        scenario's own description when they hold still)."""
        c = self.constellation
        if not self.satellites:
            return c
        states = iter(self._first_states())
        sensors = tuple(dataclasses.replace(s, state=tuple(float(x) for x in next(states)))
                        if s.kind == "satellite" else s for s in c.sensors)
        return c if sensors == c.sensors else dataclasses.replace(c, sensors=sensors)

    # -- the library's arguments -------------------------------------------
    def common_kwargs(self) -> dict[str, Any]:
        """The library's arguments at the scenario's first epoch (the states of its
        satellites, its stations, errors and carriers)."""
        if self.constellation is not None:
            return {self.record.description.keyword: self.constellation_now(),
                    "elevation_mask_deg": self.elevation_mask_deg}
        kw: dict[str, Any] = {}
        states = iter(self._first_states())
        for r in self.record.records:
            if r.role == SATELLITE:
                state = tuple(float(x) for x in next(states))  # plain floats, as before
                kw[r.keyword] = state[:3] if r.kind == configurations.ECEF else state
            else:
                kw[r.keyword] = self.place(r.role).point
        kw.update(self.errors)
        kw.update(self.signal)
        kw["elevation_mask_deg"] = self.elevation_mask_deg
        return kw

    def check_line_of_sight(self) -> None:
        """Refuse a reference that cannot see a satellite it calibrates,
        naming both as the file does; over a window at every epoch, naming the
        first where it fails."""
        kw = self.common_kwargs()
        plain = {r.keyword: kw[r.keyword] if r.kind == configurations.DESCRIPTION
                 else tuple(kw[r.keyword]) for r in self.record.records}
        ref = self.record.record(REFERENCE)
        track = None
        if (ref is not None and self.elevation_mask_deg is not None and self.time is not None
                and self.time.is_window and self.satellites):
            track = (self.epochs.utc, self.states(warn=False)[:, :, :3])
        try:
            visibility.check_reference(self.record, plain, self.elevation_mask_deg,
                                       self.names(), track=track)
        except ValueError as e:
            where = f"[{REFERENCE}]" if ref is not None else ""
            raise ValueError(f"{self.source}: {where} {e}") from None

    def map_kwargs(self, step: float | None = None, region=None) -> dict[str, Any]:
        kw = self.common_kwargs()
        kw["region"] = tuple(region) if region is not None else self.region
        kw["step"] = self.step if step is None else step
        return kw

    def gdop_map(self, step: float | None = None, region=None, workers: int | None = None,
                 progress=False, client=None) -> GdopMap:
        """The scenario's GDOP map (optionally at another step or over another region); for
        a scenario in time, at its first epoch (``at(utc).gdop_map()`` for another). On
        this process's threads or on a cluster (``client``, as for gdop_map)."""
        self._first_states(warn=True)
        return api.gdop_map(self.configuration, workers=workers, progress=progress,
                            client=client, **self.map_kwargs(step, region))

    def monte_carlo(self, step: float | None = None, region=None, workers: int | None = None,
                    progress=False, client=None, **settings):
        """Monte Carlo trials of the position solver at every node of the scenario's map
        (optionally at another step or over another region), against the bound: an
        xarray Dataset of the validity ratio, the failed and ambiguous fractions, the
        bias and the rest (see ``validation.monte_carlo_map``; ``settings`` are its
        trials, seed, prior_m, start, ambiguity_sigmas, max_iterations, tolerance_m).
        For a scenario in time, at its first epoch."""
        from . import validation
        return validation.monte_carlo_map(
            self.configuration, workers=workers, progress=progress, client=client,
            attrs={"title": self.title, "scenario": self.name},
            **settings, **self.map_kwargs(step, region))

    def monte_carlo_targets(self, targets=None, **settings):
        """Monte Carlo trials at the scenario's targets (or the given Places), with every
        trial's solution (see ``validation.monte_carlo_points``)."""
        from . import validation
        places = list(self.targets if targets is None else targets)
        return validation.monte_carlo_points(
            self.configuration, [p.point for p in places], names=[p.name for p in places],
            attrs={"title": self.title, "scenario": self.name}, **settings,
            **self.common_kwargs())

    def error_ellipse(self, target, probability: float | None = None) -> ErrorEllipse:
        """The error ellipse at a (lon, lat) target or at a Place."""
        point = target.point if isinstance(target, Place) else tuple(target)
        p = self.probability if probability is None else probability
        self._first_states(warn=True)
        return api.error_ellipse(self.configuration, target=point, probability=p,
                                 **self.common_kwargs())

    def error_ellipses(self, probability: float | None = None) -> list[ErrorEllipse]:
        """The ellipses of all the scenario's targets, in order."""
        return [self.error_ellipse(t, probability) for t in self.targets]

    def sigma_text(self) -> str:
        """The standard deviations, for titles: 'σt 50 ns, σpos 100 m'."""
        if self.constellation is not None:
            return self.constellation.summary()
        return configurations.sigma_text({**self.errors, **self.signal})


# --------------------------------------------------------------------------
# Reading


class _Table:
    """A TOML table whose keys are checked: unknown keys are reported."""

    def __init__(self, data: Any, where: str, src: str):
        if not isinstance(data, dict):
            raise ValueError(f"{src}: {where} must be a table")
        self.data, self.where, self.src, self.used = data, where, src, set()

    def _unknown(self, key: str, known) -> str:
        """'unknown key [errors] sigma_tme_ns; did you mean sigma_time_ns?'"""
        at = f"{self.where} {key}" if self.where.startswith("[") else f"{key} in {self.where}"
        close = difflib.get_close_matches(key, sorted(known), n=1, cutoff=0.8)
        hint = f"; did you mean {close[0]}?" if close else ""
        return f"{self.src}: unknown key {at}{hint}"

    def get(self, key: str, default: Any = ...) -> Any:
        self.used.add(key)
        if key not in self.data:
            if default is ...:
                # A missing key with a near miss among the unread ones is a typo.
                spare = [k for k in self.data if k not in self.used]
                if difflib.get_close_matches(key, spare, n=1, cutoff=0.8):
                    typo = difflib.get_close_matches(key, spare, n=1, cutoff=0.8)[0]
                    raise ValueError(self._unknown(typo, [key]))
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
            known = self.used | set(allowed_extra)
            first = sorted(extra)[0]
            if difflib.get_close_matches(first, sorted(known), n=1, cutoff=0.8):
                raise ValueError(self._unknown(first, known))
            raise ValueError(f"{self.src}: unknown key(s) {', '.join(sorted(extra))} in "
                             f"{self.where}; expected {', '.join(sorted(self.used))}")


def _place(data: Any, where: str, src: str, allowed_extra: tuple[str, ...] = ()) -> Place:
    t = _Table(data, where, src)
    p = Place(str(t.get("name", where)), t.number("lon_deg"), t.number("lat_deg"),
              t.number("height_m", 0.0))
    t.done(allowed_extra)
    if not -90.0 <= p.lat <= 90.0:
        raise ValueError(f"{src}: {where}.lat_deg must lie in [-90, 90], got {p.lat}")
    lo, hi = checks.GROUND_HEIGHT_M
    if not lo <= p.height <= hi:
        raise ValueError(f"{src}: {where}.height_m must lie in [{lo:g}, {hi:g}] (metres above "
                         f"the ellipsoid: a ground point), got {p.height:g}")
    p.lon = checks.wrap_lon(p.lon)
    return p


# The [[satellite]] forms whose states change with time (orbits.from_table reads them).
MOVING_FORMS = ("tle", "tle_file", "elements", "circular", "ephemeris_csv")


def _moving_satellite(data: dict, where: str, src: str, base_dir: Path | None,
                      has_time: bool) -> Satellite:
    form = next(k for k in MOVING_FORMS if k in data)
    if not has_time:
        raise ValueError(f"{src}: {where}.{form} moves with time: the scenario needs [time] "
                         f"epoch_utc, or start_utc, stop_utc and step_s")
    try:
        source = orbits.from_table(data, where, base_dir)
    except ValueError as e:
        raise ValueError(f"{src}: {e}") from None
    return Satellite(source.name, None, source)


def _satellite(data: Any, where: str, src: str, base_dir: Path | None = None,
               has_time: bool = False) -> Satellite:
    if isinstance(data, dict) and any(k in data for k in MOVING_FORMS):
        return _moving_satellite(data, where, src, base_dir, has_time)
    t = _Table(data, where, src)
    name = str(t.get("name", where))
    forms = [k for k in ("geostationary_lon_deg", "position_m", "sub_lon_deg") if k in data]
    if len(forms) != 1:
        raise ValueError(f"{src}: {where} needs exactly one of geostationary_lon_deg, "
                         f"position_m, or sub_lon_deg/sub_lat_deg/altitude_km/speed_km_s/"
                         f"heading_deg, or a moving form ({', '.join(MOVING_FORMS)})")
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


def _time(data: Any, src: str, base_dir: Path | None) -> ScenarioTime | None:
    """The [time] table: epoch_utc, or start_utc + stop_utc + step_s; eop_file (relative to
    the scenario's folder), gdop_threshold_m."""
    if data is None:
        return None
    t = _Table(data, "[time]", src)
    where = f"{src}: [time]"
    if "epoch_utc" in t.data:
        clash = [k for k in ("start_utc", "stop_utc", "step_s") if k in t.data]
        if clash:
            raise ValueError(f"{where} takes epoch_utc (one instant) or start_utc, stop_utc "
                             f"and step_s (a window), not both; got epoch_utc and "
                             f"{', '.join(clash)}")
        utc = np.array([timescale.parse_utc(t.get("epoch_utc"), f"{where} epoch_utc")])
        step = None
    elif any(k in t.data for k in ("start_utc", "stop_utc", "step_s")):
        start, stop = t.get("start_utc"), t.get("stop_utc")
        step = t.number("step_s")
        utc = timescale.window(start, stop, step, where)
    else:
        raise ValueError(f"{where} needs epoch_utc, or start_utc, stop_utc and step_s")
    eop = t.get("eop_file", None)
    if eop is not None:
        if not isinstance(eop, str) or not eop:
            raise ValueError(f"{where}.eop_file must be a path (a string), got {eop!r}")
        eop = Path(eop)
        if base_dir is not None and not eop.is_absolute():
            eop = Path(base_dir) / eop
        if not eop.is_file():
            raise ValueError(f"{where}.eop_file: Earth orientation file {str(eop)!r} "
                             f"does not exist")
    threshold = t.get("gdop_threshold_m", None)
    if threshold is not None:
        threshold = t.number("gdop_threshold_m")
        if not threshold > 0.0:
            raise ValueError(f"{where}.gdop_threshold_m must be > 0 metres, got {threshold:g}")
    t.done()
    return ScenarioTime(utc, step, eop, threshold)


def parse_scenario(text: str, source: str = "<scenario>",
                   base_dir: str | os.PathLike | None = None,
                   check_sight: bool = True) -> Scenario:
    """A Scenario from TOML text; ValueError says which key is wrong. Paths in the file
    (element sets, ephemerides, the Earth orientation file) are taken from base_dir.

    ``check_sight=False`` leaves the reference's line of sight unchecked,
    for a caller that changes the mask first (then calls
    ``Scenario.check_line_of_sight``)."""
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

    if record.description is not None:
        base = Path(base_dir) if base_dir is not None else None
        when = _time(top.get("time", None), source, base)
        constellation, satellites = _constellation(top, source, base, when is not None)
        ell = _Table(top.get("ellipses", {}), "[ellipses]", source)
        probability = ell.number("probability", 0.95)
        ell.done()
        targets = [_place(t, f"target {i + 1}", source)
                   for i, t in enumerate(top.get("target", []))]
        top.done()
        s = Scenario(name=name, title=title, configuration=config, satellites=satellites,
                     region=region, step=step, errors={}, signal={}, targets=targets,
                     probability=probability, source=source, time=when,
                     constellation=constellation)
        checks.grid_shape(checks.region(region), step)
        checks.probability(probability)
        try:
            # The sensors at the first epoch, every fault of the whole: now, not at the
            # first map.
            s.constellation = _named_faults(s.constellation_now(), source)
        except ValueError as e:
            raise ValueError(e if str(e).startswith(f"{source}: ") else f"{source}: {e}") from None
        return s

    # The file's value of each number, in its unit, times its scale: the library's.
    err = _Table(top.get("errors"), "[errors]", source)
    errors = {n.keyword: _in_file_units(err, n) * n.scenario_scale for n in record.sigmas}
    err.done()

    signal = {}
    if record.carriers:
        sig = _Table(top.get("signal"), "[signal]", source)
        signal = {n.keyword: _in_file_units(sig, n) * n.scenario_scale
                  for n in record.carriers}
        sig.done()

    sats = top.get("satellite")
    n_sats = len(record.satellites)
    if not isinstance(sats, list) or len(sats) != n_sats:
        raise ValueError(f"{source}: {config} needs {n_sats} [[satellite]] "
                         f"tables, got {len(sats) if isinstance(sats, list) else 0}")
    base = Path(base_dir) if base_dir is not None else None
    when = _time(top.get("time", None), source, base)
    for i, s in enumerate(sats):
        _check_satellite_table(s, f"satellite {i + 1}", source)
    satellites = [_satellite(s, f"satellite {i + 1}", source, base, when is not None)
                  for i, s in enumerate(sats)]
    _check_satellites(record, satellites, source)

    station = (_place(top.get(STATION), f"[{STATION}]", source)
               if record.record(STATION) else None)
    reference = (_place(top.get(REFERENCE), f"[{REFERENCE}]", source)
                 if record.record(REFERENCE) else None)

    ell = _Table(top.get("ellipses", {}), "[ellipses]", source)
    probability = ell.number("probability", 0.95)
    ell.done()
    mask = _visibility(top.get("visibility", {}), source)
    targets = [_place(t, f"target {i + 1}", source) for i, t in enumerate(top.get("target", []))]
    top.done()

    s = Scenario(name=name, title=title, configuration=config, satellites=satellites,
                 region=region, step=step, errors=errors, signal=signal, station=station,
                 reference=reference, targets=targets, probability=probability, source=source,
                 time=when, elevation_mask_deg=mask)
    # Let the library's argument checks speak now, not at the first map; whether
    # the grid fits in memory is for the job to say (a streamed map need not).
    try:
        checks.grid_shape(checks.normalise_region(region, step), step, in_memory=False)
    except ValueError as e:
        raise ValueError(f"{source}: [region] {e}") from None
    checks.probability(probability)
    if when is not None:
        s.epochs  # an epoch outside the Earth orientation file: now, not at the first map
        try:
            s.states(warn=False)  # an epoch outside an ephemeris, a decay; the
            # warnings wait for a command that uses these epochs
        except ValueError as e:
            raise ValueError(f"{source}: {e}") from None
    if check_sight:
        s.check_line_of_sight()
    return s


# --------------------------------------------------------------------------
# Any constellation: [[sensor]], [[measurement]], [[reference]], [noise], [emitter]

# A constellation field's key in the file, by measurement kind where it differs.
_FILE_KEYS = {"sigma_pos": "sigma_pos_m", "sigma_vel": "sigma_vel_m_s", "lon": "lon_deg",
              "lat": "lat_deg", "height": "height_m", "carrier": "carrier_mhz",
              "sigma_height": "sigma_height_m"}
_SENSOR_ONLY_KEYS = ("kind", "sigma_pos_m", "sigma_vel_m_s")


def _tables(top: _Table, key: str, src: str, needed: bool) -> list:
    v = top.get(key, [])
    if not isinstance(v, list) or (needed and not v):
        raise ValueError(f"{src}: a constellation needs one or more [[{key}]] tables")
    return v


def _name(t: _Table, where: str, src: str) -> str:
    v = t.get("name")
    if not isinstance(v, str) or not v:
        raise ValueError(f"{src}: {where} name must be a non-empty string, got {v!r}")
    return v


def _sigma_key(t: _Table, where: str, src: str, key: str, scale: float,
               default: Any = 0.0) -> float:
    x = t.number(key, default)
    if x < 0.0:
        raise ValueError(f"{src}: {where} {key} must be >= 0, got {x:g}")
    return x * scale


def _carrier_key(t: _Table, where: str, src: str, default: Any = ...) -> float | None:
    if default is None and "carrier_mhz" not in t.data:
        t.get("carrier_mhz", None)
        return None
    x = t.number("carrier_mhz")
    if x <= 0.0:
        raise ValueError(f"{src}: {where} carrier_mhz must be > 0, got {x:g}")
    return x * 1e6


def _sensor(data: Any, where: str, src: str, base_dir: Path | None, has_time: bool):
    """A sensor of the tables and, for a satellite, its Satellite (the source of its
    states); the sensor's state is its first one, or empty while it moves."""
    from . import constellation as qc
    t = _Table(data, where, src)
    name = _name(t, where, src)
    kind = t.get("kind")
    if kind == qc.GROUND:
        p = _place(data, where, src, allowed_extra=("kind",))
        return qc.ground(name, p.lon, p.lat, p.height), None
    if kind != qc.SATELLITE:
        raise ValueError(f"{src}: {where} kind must be \"satellite\" or \"ground\", got {kind!r}")
    sigma_pos = _sigma_key(t, where, src, "sigma_pos_m", 1.0)
    sigma_vel = _sigma_key(t, where, src, "sigma_vel_m_s", 1.0)
    # The satellite's own keys are read by the [[satellite]] reader, so every
    # form a satellite may take applies to a sensor.
    sat = _satellite({k: v for k, v in data.items() if k not in _SENSOR_ONLY_KEYS}, where, src,
                     base_dir, has_time)
    return qc.satellite(name, sat.state or (), sigma_pos, sigma_vel), sat


def _measurement(data: Any, where: str, src: str):
    from . import constellation as qc
    t = _Table(data, where, src)
    kind = t.get("kind")
    between = t.get("between")
    if (not isinstance(between, list) or len(between) != 2
            or not all(isinstance(b, str) for b in between)):
        raise ValueError(f"{src}: {where} between must be two sensor names, "
                         f"[\"first\", \"second\"], got {between!r}")
    reference = t.get("reference", None)
    if reference is not None and not isinstance(reference, str):
        raise ValueError(f"{src}: {where} reference must be a reference's name, got "
                         f"{reference!r}")
    if kind == qc.TDOA:
        m = qc.tdoa(*between, _sigma_key(t, where, src, "sigma_ns", 1e-9, ...), reference)
    elif kind == qc.FDOA:
        m = qc.fdoa(*between, _sigma_key(t, where, src, "sigma_hz", 1.0, ...),
                    _carrier_key(t, where, src), reference)
    else:
        raise ValueError(f"{src}: {where} kind must be \"tdoa\" or \"fdoa\", got {kind!r}")
    t.done()
    return m


def _reference(data: Any, where: str, src: str):
    from . import constellation as qc
    t = _Table(data, where, src)
    name = _name(t, where, src)
    carrier = _carrier_key(t, where, src, None)
    p = _place(data, where, src, allowed_extra=("carrier_mhz",))
    return qc.Reference(name, p.lon, p.lat, p.height, carrier)


def _constellation(top: _Table, src: str, base_dir: Path | None,
                   has_time: bool) -> tuple[Constellation, list]:
    """The description of a constellation's tables (its moving satellites without a state
    yet) and the Satellites of its satellite sensors, in order."""
    pairs = [_sensor(d, f"[[sensor]] {i + 1}", src, base_dir, has_time)
             for i, d in enumerate(_tables(top, "sensor", src, True))]
    sensors = [s for s, _ in pairs]
    satellites = [sat for _, sat in pairs if sat is not None]
    measurements = [_measurement(d, f"[[measurement]] {i + 1}", src)
                    for i, d in enumerate(_tables(top, "measurement", src, True))]
    references = [_reference(d, f"[[reference]] {i + 1}", src)
                  for i, d in enumerate(_tables(top, "reference", src, False))]
    noise = _Table(top.get("noise", {}), "[noise]", src)
    correlation = noise.get("correlation", "independent")
    noise.done()
    if correlation not in ("independent", "shared"):
        raise ValueError(f"{src}: [noise] correlation must be \"independent\" or \"shared\", "
                         f"got {correlation!r}")
    em = _Table(top.get("emitter", {}), "[emitter]", src)
    height = em.number("height_m", 0.0)
    sigma_height = _sigma_key(em, "[emitter]", src, "sigma_height_m", 1.0)
    em.done()
    return (Constellation(sensors, measurements, references, correlation, height, sigma_height),
            satellites)


def _named_faults(c: Constellation, src: str) -> Constellation:
    """c, checked: a fault named by table, index and key, in the file's terms."""
    try:
        c.description
    except ConstellationError as e:
        if not e.table:
            raise ValueError(f"{src}: {e}") from None
        key = e.key
        if key == "sigma":
            kind = c.measurements[e.index - 1].kind
            key = "sigma_ns" if kind == "tdoa" else "sigma_hz"
        key = _FILE_KEYS.get(key, key)
        raise ValueError(f"{src}: [[{e.table}]] {e.index} {key}: {e.text}") from None
    return c


# --------------------------------------------------------------------------
# Checks of what the file gives, in its own keys and units


def _in_file_units(t: _Table, n) -> float:
    """A standard deviation (>= 0) or a carrier (> 0) as the file gives it."""
    v = t.number(n.scenario_key)
    if n.kind == configurations.SIGMA and v < 0.0:
        raise ValueError(f"{t.src}: {t.where} {n.scenario_key} must be >= 0, got {v:g}")
    if n.kind == configurations.CARRIER and v <= 0.0:
        raise ValueError(f"{t.src}: {t.where} {n.scenario_key} must be > 0, got {v:g}")
    return v


def _visibility(data: Any, source: str) -> float | None:
    """[visibility]: elevation_mask_deg (default 0), or mask = false for none."""
    t = _Table(data, "[visibility]", source)
    on = t.get("mask", True)
    if not isinstance(on, bool):
        raise ValueError(f"{source}: [visibility] mask must be true or false, got {on!r}")
    deg = t.number("elevation_mask_deg", visibility.DEFAULT_MASK_DEG)
    t.done()
    if not -90.0 <= deg <= 90.0:
        raise ValueError(f"{source}: [visibility] elevation_mask_deg must lie in [-90, 90], "
                         f"got {deg:g}")
    return deg if on else None


# Bounds of the sub-point form's numbers (degrees, km), as the file gives them.
_SUB_POINT_BOUNDS = {"sub_lat_deg": (-90.0, 90.0, "degrees"),
                     "heading_deg": (-360.0, 360.0, "degrees")}


def _check_satellite_table(data: Any, where: str, source: str) -> None:
    """Numbers of a [[satellite]] table that cannot be, before it is read."""
    if not isinstance(data, dict):
        return
    for key, (lo, hi, unit) in _SUB_POINT_BOUNDS.items():
        v = data.get(key)
        if isinstance(v, (int, float)) and not isinstance(v, bool) and not lo <= v <= hi:
            raise ValueError(f"{source}: {where} {key} must lie in [{lo:g}, {hi:g}] {unit}, "
                             f"got {v:g}")
    for key in ("altitude_km", "speed_km_s"):
        v = data.get(key)
        if (isinstance(v, (int, float)) and not isinstance(v, bool)
                and (v <= 0.0 if key == "altitude_km" else v < 0.0)):
            what = ("> 0 (the height above the ellipsoid; at or below 0 the satellite is "
                    "inside the Earth)" if key == "altitude_km" else ">= 0")
            raise ValueError(f"{source}: {where} {key} must be {what}, got {v:g}")


def _check_satellites(record: Configuration, satellites: list[Satellite], source: str) -> None:
    """Every satellite above the ground; some motion where frequencies are measured."""
    for i, sat in enumerate(satellites):
        if sat.moving:
            continue  # an orbit's own checks: perigee, decay
        x, y, z = sat.state[:3]
        if geodesy.inside_ellipsoid(x, y, z):
            raise ValueError(f"{source}: satellite {i + 1} ({sat.name}) lies inside the Earth "
                             f"(position {x / 1e3:.0f}, {y / 1e3:.0f}, {z / 1e3:.0f} km ECEF)")
    moving = any(k.kind == configurations.STATE for k in record.satellites)
    if moving and configurations.SIGMA_FREQ in record.numbers and all(
            not sat.moving and all(v == 0.0 for v in sat.state[3:6]) for sat in satellites):
        raise ValueError(f"{source}: {record.tag} measures frequency differences, but no "
                         "[[satellite]] moves (velocity_m_s missing or zero on every one): "
                         "every frequency difference would be zero; give each satellite its "
                         "Earth-fixed velocity_m_s")


def builtin_scenarios() -> list[str]:
    """Names of the scenarios shipped with the package."""
    folder = resources.files(__package__) / "scenarios"
    return sorted(p.name[:-5] for p in folder.iterdir() if p.name.endswith(".toml"))


def builtin_path(name: str):
    return resources.files(__package__) / "scenarios" / f"{name}.toml"


def load_scenario(name_or_path: str | Path, check_sight: bool = True) -> Scenario:
    """A scenario from a .toml file, or a built-in one by name (``check_sight``
    as for :func:`parse_scenario`)."""
    p = Path(name_or_path)
    if p.suffix == ".toml" or p.exists():
        if not p.is_file():
            raise ValueError(f"scenario file {str(p)!r} does not exist")
        return parse_scenario(p.read_text(encoding="utf-8"), str(p), p.parent, check_sight)
    names = builtin_scenarios()
    if str(name_or_path) not in names:
        raise ValueError(f"no scenario file or built-in scenario named {str(name_or_path)!r}; "
                         f"built-in: {', '.join(names)}")
    path = builtin_path(str(name_or_path))
    return parse_scenario(path.read_text(encoding="utf-8"), f"{name_or_path}.toml",
                          Path(str(path)).parent, check_sight)
