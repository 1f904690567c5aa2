"""The one reader of a satellite's table, in every form: a fixed state, an
element set, Keplerian or circular elements, an ephemeris table, an orbit
ephemeris message (OEM). A
``[[satellite]]`` and a constellation's satellite ``[[sensor]]`` are read here
alike; the states then come from the form's `orbits.Source`."""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .. import configurations, geodesy, oem, orbits, timescale
from .table import Origin, Table

__all__ = ["Satellite", "read_satellite", "source_of", "MOVING_FORMS", "FIXED_FORMS"]

# The forms whose states change with time, and the fixed ones, by their key.
MOVING_FORMS = ("tle", "tle_file", "elements", "circular", "ephemeris_csv", "oem_file")
FIXED_FORMS = ("geostationary_lon_deg", "position_m", "sub_lon_deg")

# Bounds of the sub-point form's angles (degrees), as the file gives them.
_ANGLES = {"sub_lat_deg": (-90.0, 90.0), "heading_deg": (-360.0, 360.0)}


@dataclass
class Satellite:
    """A satellite and the source of its states (`orbits.Source`).

    ``state`` is the one state of the fixed forms (x, y, z m, vx, vy, vz m/s)
    and None for a moving satellite; either way the states come from
    ``source.states(epochs)``.
    """
    name: str
    state: tuple[float, ...] | None  # x, y, z (m), vx, vy, vz (m/s)
    source: orbits.Source | None = None
    # The error is the source's own covariance (an OEM's), at each state.
    source_covariance: bool = False
    # A named configuration's satellite with its own error (a
    # satellite_errors.SatelliteErrors), or None for the [errors] sigmas.
    errors: Any = None

    def __post_init__(self):
        if self.source is None:
            if self.state is None:
                raise ValueError(f"satellite {self.name} needs a state or a source")
            self.source = orbits.ConstantSource(self.state, self.name)

    @property
    def moving(self) -> bool:
        return not isinstance(self.source, orbits.ConstantSource)


def read_satellite(t: Table, has_time: bool) -> Satellite:
    """The satellite of a table (its keys all read: ``t.done()`` is the
    caller's, who may allow keys of its own)."""
    form = _form(t)
    if form in MOVING_FORMS:
        if not has_time:
            raise ValueError(f"{t.origin.prefix}{t.where}.{form} moves with time: the scenario needs "
                             f"[time] epoch_utc, or start_utc, stop_utc and step_s")
        source = _MOVING[form](t)
        return Satellite(source.name, None, source)
    name = t.text("name", t.where) if t.has("name") else t.where
    return Satellite(name, _FIXED[form](t))


def source_of(table: Any, where: str = "satellite", base_dir: str | Path | None = None,
              files: bool = True) -> orbits.Source:
    """The source a satellite's table describes, its keys checked; paths are
    taken from base_dir (``files`` False refuses every file it names)."""
    t = Table(table, where, Origin("", Path(base_dir) if base_dir else None, files))
    sat = read_satellite(t, has_time=True)
    t.done()
    return sat.source


def _form(t: Table) -> str:
    found = [k for k in MOVING_FORMS + FIXED_FORMS if t.has(k)]
    if len(found) != 1:
        raise ValueError(
            f"{t.origin.prefix}{t.where} needs exactly one of geostationary_lon_deg, position_m, or "
            f"sub_lon_deg/sub_lat_deg/altitude_km/speed_km_s/heading_deg, or a moving form "
            f"({', '.join(MOVING_FORMS)})" + (f"; got {', '.join(found)}" if found else ""))
    return found[0]


# -- fixed states --------------------------------------------------------------


def _geostationary(t: Table) -> tuple[float, ...]:
    return geodesy.geostationary(t.number("geostationary_lon_deg"),
                                 t.vector("velocity_m_s", 3, [0.0, 0.0, 0.0]))


def _position(t: Table) -> tuple[float, ...]:
    return (*t.vector("position_m", 3), *t.vector("velocity_m_s", 3, [0.0, 0.0, 0.0]))


def _over_point(t: Table) -> tuple[float, ...]:
    lon = t.number("sub_lon_deg")
    angles = {}
    for key, (lo, hi) in _ANGLES.items():
        angles[key] = v = t.number(key)
        if not lo <= v <= hi:
            raise t.fail(f"{key} must lie in [{lo:g}, {hi:g}] degrees, got {v:g}")
    alt = t.number("altitude_km", plausible=configurations.PLAUSIBLE_ALTITUDE_KM)
    if alt <= 0.0:
        raise t.fail(f"altitude_km must be > 0 (the height above the ellipsoid; at or below "
                     f"0 the satellite is inside the Earth), got {alt:g}")
    speed = t.number("speed_km_s")
    if speed < 0.0:
        raise t.fail(f"speed_km_s must be >= 0, got {speed:g}")
    return geodesy.over_point(lon, angles["sub_lat_deg"], alt, speed, angles["heading_deg"])


_FIXED = {"geostationary_lon_deg": _geostationary, "position_m": _position,
          "sub_lon_deg": _over_point}


# -- moving forms ----------------------------------------------------------------


def _tle(t: Table) -> orbits.Source:
    name = t.text("name", "") or None
    lines = t.get("tle")
    if not isinstance(lines, (list, tuple)) or len(lines) != 2:
        raise ValueError(f"{t.origin.prefix}{t.where}.tle must be a list of the two lines, got "
                         f"{lines!r}")
    return _sourced(lambda: orbits.TleSource(lines[0], lines[1], name, t.where), t)


def _tle_file(t: Table) -> orbits.Source:
    name = t.text("name", "") or None
    path = t.path("tle_file")
    tle_name = t.text("tle_name")
    src = _sourced(lambda: orbits.TleSource.from_file(path, tle_name, t.where), t)
    if name:
        src.name = name
    return src


def _elements(t: Table) -> orbits.Source:
    name = t.text("name", t.where)
    form = "elements" if t.has("elements") else "circular"
    k = t.table(form)
    axis = configurations.PLAUSIBLE_AXIS_KM
    if form == "elements":
        if k.has("semi_major_axis_km") == k.has("altitude_km"):
            raise k.fail("needs one of semi_major_axis_km, altitude_km")
        a = (k.number("semi_major_axis_km", plausible=axis) * 1e3
             if k.has("semi_major_axis_km") else
             orbits.EARTH_A + k.number("altitude_km",
                                       plausible=configurations.PLAUSIBLE_ALTITUDE_KM) * 1e3)
        args = (a, k.number("eccentricity"), k.number("inclination_deg"), k.number("raan_deg"),
                k.number("arg_perigee_deg"), k.number("mean_anomaly_deg"))
    else:
        alt = k.number("altitude_km", plausible=configurations.PLAUSIBLE_ALTITUDE_KM)
        args = (orbits.EARTH_A + alt * 1e3, 0.0, k.number("inclination_deg"),
                k.number("raan_deg"), 0.0, k.number("phase_deg"))
    epoch = timescale.parse_utc(k.get("epoch_utc"), f"{k.where}.epoch_utc")
    j2 = k.flag("j2", False)
    frame = k.text("frame", "equator_of_epoch")
    k.done()
    return _sourced(lambda: orbits.ElementsSource(*args, epoch, j2=j2, frame=frame, name=name,
                                                  where=k.where), t)


def _ephemeris(t: Table) -> orbits.Source:
    name = t.text("name", "") or None
    path = t.path("ephemeris_csv")
    return _sourced(lambda: orbits.EphemerisSource(path, name, t.where), t)


def _oem(t: Table) -> oem.OemSource:
    name = t.text("name", "") or None
    path = t.path("oem_file")
    oem_name = t.text("oem_name", "") or None
    src = _sourced(lambda: oem.OemSource.from_file(path, oem_name, t.where), t)
    if name:
        src.name = name
    return src


def _sourced(make, t: Table) -> orbits.Source:
    """The source ``make()`` builds, its refusal named with the document."""
    try:
        return make()
    except ValueError as e:
        text = str(e)
        raise ValueError(text if text.startswith(f"{t.origin.prefix}") else f"{t.origin.prefix}{text}") from None


_MOVING = {"tle": _tle, "tle_file": _tle_file, "elements": _elements, "circular": _elements,
           "ephemeris_csv": _ephemeris, "oem_file": _oem}
