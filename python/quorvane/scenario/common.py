"""The tables every scenario shares, whatever its configuration: the region,
the time, the ellipses, the line of sight, the targets, and ground places."""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import checks, timescale, visibility
from .table import Table

__all__ = ["Place", "ScenarioTime", "read_place", "read_region", "read_time",
           "read_probability", "read_sight", "read_targets"]


@dataclass
class Place:
    name: str
    lon: float
    lat: float
    height: float = 0.0

    @property
    def point(self) -> tuple[float, float, float]:
        return (self.lon, self.lat, self.height)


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


def read_place(t: Table, allowed_extra: tuple[str, ...] = ()) -> Place:
    """A ground point: name (optional), lon_deg, lat_deg, height_m (default 0)."""
    p = Place(str(t.get("name", t.where)), t.number("lon_deg"), t.number("lat_deg"),
              t.number("height_m", 0.0))
    t.done(allowed_extra)
    if not -90.0 <= p.lat <= 90.0:
        raise ValueError(f"{t.origin.prefix}{t.where}.lat_deg must lie in [-90, 90], "
                         f"got {p.lat}")
    lo, hi = checks.GROUND_HEIGHT_M
    if not lo <= p.height <= hi:
        raise ValueError(f"{t.origin.prefix}{t.where}.height_m must lie in [{lo:g}, {hi:g}] "
                         f"(metres above the ellipsoid: a ground point), got {p.height:g}")
    p.lon = checks.wrap_lon(p.lon)
    return p


def read_region(top: Table) -> tuple[tuple[float, float, float, float], float]:
    """[region]: the bounds (degrees, latitude pair first) and the step, checked
    as a map checks them (whether the grid fits in memory is the job's to say:
    a streamed map need not)."""
    reg = top.table("region")
    region = (reg.number("lat_min_deg"), reg.number("lat_max_deg"),
              reg.number("lon_min_deg"), reg.number("lon_max_deg"))
    step = reg.number("step_deg")
    reg.done()
    try:
        checks.grid_shape(checks.normalise_region(region, step), step, in_memory=False)
    except ValueError as e:
        raise ValueError(f"{top.origin.prefix}[region] {e}") from None
    return region, step


def read_time(top: Table) -> ScenarioTime | None:
    """[time]: epoch_utc, or start_utc + stop_utc + step_s; eop_file (relative to
    the scenario's folder), gdop_threshold_m. None without the table."""
    if not top.has("time"):
        top.get("time", None)
        return None
    t = Table(top.get("time"), "[time]", top.origin)
    where = f"{t.origin.prefix}[time]"
    if t.has("epoch_utc"):
        clash = [k for k in ("start_utc", "stop_utc", "step_s") if t.has(k)]
        if clash:
            raise ValueError(f"{where} takes epoch_utc (one instant) or start_utc, stop_utc "
                             f"and step_s (a window), not both; got epoch_utc and "
                             f"{', '.join(clash)}")
        utc = np.array([timescale.parse_utc(t.get("epoch_utc"), f"{where} epoch_utc")])
        step = None
    elif any(t.has(k) for k in ("start_utc", "stop_utc", "step_s")):
        start, stop = t.get("start_utc"), t.get("stop_utc")
        step = t.number("step_s")
        utc = timescale.window(start, stop, step, where)
    else:
        raise ValueError(f"{where} needs epoch_utc, or start_utc, stop_utc and step_s")
    eop = t.path("eop_file", "Earth orientation file") if t.has("eop_file") else None
    threshold = None
    if t.has("gdop_threshold_m"):
        threshold = t.number("gdop_threshold_m")
        if not threshold > 0.0:
            raise ValueError(f"{where}.gdop_threshold_m must be > 0 metres, got {threshold:g}")
    t.done()
    return ScenarioTime(utc, step, eop, threshold)


def read_probability(top: Table) -> float:
    """[ellipses] probability (default 0.95)."""
    ell = Table(top.get("ellipses", {}), "[ellipses]", top.origin)
    p = ell.number("probability", 0.95)
    ell.done()
    try:
        return checks.probability(p)
    except ValueError as e:
        raise ValueError(f"{top.origin.prefix}[ellipses] {e}") from None


def read_sight(top: Table) -> float | None:
    """[visibility]: elevation_mask_deg (default 0), and ``line_of_sight =
    false`` for no mask (the library's raw values); None then."""
    t = Table(top.get("visibility", {}), "[visibility]", top.origin)
    on = t.flag("line_of_sight", True)
    deg = t.number("elevation_mask_deg", visibility.DEFAULT_MASK_DEG)
    t.done()
    try:
        mask = visibility.mask_deg(deg)
    except ValueError as e:
        raise ValueError(f"{t.origin.prefix}[visibility] {e}") from None
    return mask if on else None


def read_targets(top: Table) -> list[Place]:
    """The [[target]] tables, in order."""
    targets = top.get("target", [])
    if not isinstance(targets, list):
        raise ValueError(f"{top.origin.prefix}target must be [[target]] tables")
    return [read_place(Table(t, f"target {i + 1}", top.origin)) for i, t in enumerate(targets)]
