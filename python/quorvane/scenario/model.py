"""A scenario as the package holds it: the configuration and its arguments
from the file's tables, the region, the time, the targets and the
line of sight; the library's calls at its epochs.

Every method reads the Configuration, so the named configurations and a
constellation take the same paths: the configuration says which arguments
there are and where a scenario keeps each.
"""
from __future__ import annotations

import dataclasses
import warnings
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import api, configurations, orbits, timescale, visibility
from ..configurations import REFERENCE, SATELLITE, SENSORS, STATION, Configuration
from ..constellation import Constellation
from ..results import ErrorEllipse, GdopMap
from .common import Place, ScenarioTime
from . import satellite_errors
from .satellites import Satellite

__all__ = ["Scenario"]


@dataclass
class Scenario:
    """A geometry and its errors; the file format is in docs/scenario-file.md."""
    name: str
    title: str
    configuration: str
    satellites: list[Satellite]
    region: tuple[float, float, float, float]  # lat_min, lat_max, lon_min, lon_max
    step: float
    # SI: sigma_time (s), sigma_freq (Hz), sigma_sat_pos (m), ...
    errors: dict[str, float] = field(default_factory=dict)
    signal: dict[str, float] = field(default_factory=dict)  # carrier_freq, ref_carrier_freq (Hz)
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
    def config(self) -> Configuration:
        """The configuration (its tag is ``configuration``)."""
        return configurations.configuration(self.configuration)

    def place(self, role: str) -> Place | None:
        """The station (STATION) or the reference (REFERENCE)."""
        return self.station if role == STATION else self.reference if role == REFERENCE else None

    def names(self) -> dict[str, str]:
        """The name of each record argument, by its keyword: the satellites',
        the station's and the reference's names in the file."""
        sats = iter(self.satellites)
        # A description's sensors and references carry their own names.
        return {r.keyword: next(sats).name if r.role == SATELLITE else self.place(r.role).name
                for r in self.config.records if r.role != SENSORS}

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
        if not self.satellites:  # a constellation of ground receivers only
            return np.empty((1 if epochs is None else len(epochs.utc), 0, 6))
        if epochs is None:
            return np.stack([np.asarray(s.source.state, dtype=float)
                             for s in self.satellites])[None]

        def compute():
            with orbits.gathered_warnings() as said:
                out = np.stack([s.source.states(epochs) for s in self.satellites], axis=1)
            out.setflags(write=False)
            return out, said
        out, said = epochs.memo(("states",) + tuple(s.source for s in self.satellites), compute)
        if warn:
            for message in said:
                warnings.warn(message, stacklevel=2)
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
        if self.constellation is not None and self.satellites:
            # The frozen satellites hold still: their sensors carry this instant's error.
            out.constellation = self._constellation_at(epochs, rows)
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
        from .. import timeline
        ep = self._series_epochs(epochs)
        kw = self.map_kwargs(step, region)
        for r in self.config.satellites:
            kw.pop(r.keyword)
        states = self.states(ep)
        return timeline.gdop_series(self.configuration, ep.utc, states,
                                    earth_orientation=self.eop_statement(ep), workers=workers,
                                    progress=progress, on_epoch=on_epoch,
                                    sensor_errors=self.sensor_errors(ep, states), **kw)

    def ellipse_series(self, target, probability: float | None = None, epochs: Any = None):
        """The error ellipse at a target (a Place or (lon, lat)) at every epoch: a
        timeline.EllipseSeries."""
        from .. import timeline
        ep = self._series_epochs(epochs)
        point = target.point if isinstance(target, Place) else tuple(target)
        name = target.name if isinstance(target, Place) else f"{point[0]:g}E {point[1]:g}N"
        kw = self.common_kwargs()
        for r in self.config.satellites:
            kw.pop(r.keyword)
        p = self.probability if probability is None else probability
        states = self.states(ep)
        return timeline.ellipse_series(self.configuration, ep.utc, states,
                                       target=point, probability=p, name=name,
                                       earth_orientation=self.eop_statement(ep),
                                       sensor_errors=self.sensor_errors(ep, states), **kw)

    def sensor_errors(self, epochs: timescale.Epochs, states: np.ndarray) -> list | None:
        """Per epoch, the errors of the satellite sensors whose error is their orbit
        source's covariance: {name: covariance_rtn at that epoch's state}; None when no
        sensor's is. Each source is asked once for the whole window, and an epoch outside
        its covariance is refused as a single map there is."""
        if self.constellation is None:
            return None
        moving = [(k, sat) for k, sat in enumerate(self.satellites)
                  if getattr(sat, "source_covariance", False)]
        if not moving:
            return None
        covs = {sat.name: np.asarray(sat.source.covariances(epochs), dtype=float)
                for _, sat in moving}
        return [{sat.name: satellite_errors.in_orbital_axes(row[k], covs[sat.name][i])
                 for k, sat in moving} for i, row in enumerate(states)]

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
        if not self.satellites:
            return self.constellation
        return self._constellation_at(self._first_epochs(), self._first_states())

    def _constellation_at(self, epochs, states) -> Constellation:
        """The constellation with its satellite sensors at one epoch's states (satellite, 6),
        those whose error is their orbit source's covariance with that covariance there."""
        c = self.constellation
        states = iter(states)
        sats = iter(self.satellites)
        sensors = tuple(self._sensor_at(s, next(states), next(sats), epochs)
                        if s.kind == "satellite" else s for s in c.sensors)
        return c if sensors == c.sensors else dataclasses.replace(c, sensors=sensors)

    @staticmethod
    def _sensor_at(sensor, state, sat, epochs):
        s = dataclasses.replace(sensor, state=tuple(float(x) for x in state))
        if getattr(sat, "source_covariance", False):
            s = satellite_errors.at_state(s, sat.source, epochs)
        return s

    # -- the library's arguments -------------------------------------------
    def common_kwargs(self) -> dict[str, Any]:
        """The library's arguments at the scenario's first epoch (the states of its
        satellites, its stations, errors and carriers)."""
        kw: dict[str, Any] = {}
        states = iter(self._first_states()) if self.config.satellites else iter(())
        for r in self.config.records:
            if r.role == SATELLITE:
                state = tuple(float(x) for x in next(states))  # plain floats: the fast path
                kw[r.keyword] = state[:3] if r.kind == configurations.ECEF else state
            elif r.role == SENSORS:
                kw[r.keyword] = self.constellation_now()
            else:
                kw[r.keyword] = self.place(r.role).point
        kw.update(self.errors)
        kw.update(self.signal)
        kw["elevation_mask_deg"] = self.elevation_mask_deg
        return kw

    def check_line_of_sight(self) -> None:
        """Refuse a reference that cannot see a satellite it calibrates, naming
        both as the file does; over a window at every epoch, naming the first
        where it fails."""
        kw = self.common_kwargs()
        plain = {r.keyword: kw[r.keyword] if r.kind == configurations.DESCRIPTION
                 else tuple(kw[r.keyword]) for r in self.config.records}
        track = None
        if (self.elevation_mask_deg is not None and self.time is not None
                and self.time.is_window and self.satellites
                and self.config.references_in(plain)):
            sats = visibility.satellites(self.config, plain)
            # The record's satellites by keyword, a description's by name.
            keys = ([r.keyword for r in self.config.satellites]
                    or [s.name for s in self.satellites])
            rows = [keys.index(k) for k, _ in sats]
            track = (self.epochs.utc, self.states(warn=False)[:, rows, :3])
        try:
            visibility.check_reference(self.config, plain, self.elevation_mask_deg,
                                       self.names(), track=track)
        except ValueError as e:
            raise ValueError(f"{self.source}: {getattr(e, 'table', '')} {e}") from None

    def budget_sources(self) -> tuple[str, ...]:
        """The error sources of the scenario's budget (``Configuration.budget_sources``)."""
        return self.config.budget_sources(self.common_kwargs())

    def ground_points(self) -> tuple[tuple[str, str, float, float, str], ...]:
        """(role, name, lon, lat, legend label) of the scenario's ground points:
        the station and reference, or a constellation's ground receivers and
        reference emitters (``Configuration.ground_points``)."""
        return self.config.ground_points(self.common_kwargs(), self.names())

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
        from .. import validation
        return validation.monte_carlo_map(
            self.configuration, workers=workers, progress=progress, client=client,
            attrs={"title": self.title, "scenario": self.name},
            **settings, **self.map_kwargs(step, region))

    def monte_carlo_targets(self, targets=None, **settings):
        """Monte Carlo trials at the scenario's targets (or the given Places), with every
        trial's solution (see ``validation.monte_carlo_points``)."""
        from .. import validation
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
        return self.config.errors_text(self.common_kwargs())
