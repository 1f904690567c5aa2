"""A scenario's places and error ellipses as the vector writers' records.

The KML and GeoJSON writers (:mod:`.formats.kml`, :mod:`.formats.geojson`)
take :class:`~.formats.shapes.Ellipse` and :class:`~.formats.shapes.Point`
records; these functions make them from a :class:`~.scenario.Scenario` and
its :class:`~.results.ErrorEllipse` results, with the property names every
file uses (``semi_major_m`` ... at the ellipse's ``probability``).
"""
from __future__ import annotations

from . import checks, timescale
from .formats.shapes import Ellipse, Point
from .results import ErrorEllipse
from .scenario import Scenario, sub_point

__all__ = ["ellipse_shape", "ellipse_note", "scenario_points"]


def ellipse_note(e: ErrorEllipse, name: str) -> str | None:
    """One line on an ellipse the contour cannot show: out of sight, around a pole."""
    at = f"{name} ({checks.wrap_lon(e.target[0]):g}, {e.target[1]:g})"
    if not e.visible:
        sats = ", ".join(f"{k} at {v:.1f}°" for k, v in e.below_mask.items())
        text = (f"no ellipse at {at}: out of sight, {sats}, below the "
                f"{e.elevation_mask_deg:g}° elevation mask")
        if e.lost_measurements:  # a constellation keeps what it sees: here too little
            text += (f"; {', '.join(e.lost_measurements)} lost, and the measurements left "
                     f"do not fix the position")
        return text
    if e.encloses_pole:
        return (f"the {e.probability * 100:g} % ellipse at {at} encloses the {e.pole}: no "
                f"contour in longitude/latitude; its numbers: semi-major {e.semi_major:.1f} m, "
                f"semi-minor {e.semi_minor:.1f} m, azimuth {e.azimuth:.1f}°, CEP50 "
                f"{e.cep50:.1f} m, R95 {e.r95:.1f} m")
    return None


def ellipse_shape(e: ErrorEllipse, name: str) -> Ellipse:
    """The ellipse's contour and numbers for the vector writers."""
    numbers = {"semi_major_m": e.semi_major, "semi_minor_m": e.semi_minor,
               "sigma_major_m": e.sigma_major, "sigma_minor_m": e.sigma_minor,
               "probability": e.probability, "azimuth_deg": e.azimuth,
               "cep50_m": e.cep50, "r95_m": e.r95, "kappa": e.kappa,
               "east_variance_m2": e.east_variance, "north_variance_m2": e.north_variance,
               "east_north_covariance_m2": e.east_north_covariance}
    return Ellipse(name, e.lon, e.lat, float(e.target[0]), float(e.target[1]), numbers,
                   e.configuration, visible=bool(e.visible), note=ellipse_note(e, name))


def scenario_points(scn: Scenario) -> list[Point]:
    """Targets, the station, the reference (a constellation's ground receivers and
    references) and the satellites' geodetic sub-points.

    A satellite that moves has no one sub-point: it is placed where it is at the scenario's
    first epoch, and the point carries that instant (``time_utc``)."""
    points = [Point(t.name, "target", t.lon, t.lat) for t in scn.targets]
    points += [Point(name, role, lon, lat) for role, name, lon, lat, _ in scn.ground_points()]
    moving = any(s.state is None for s in scn.satellites)
    frozen = scn.at() if moving else scn
    when = timescale.format_utc(scn.time.utc[0]) if moving else None
    for s, still in zip(scn.satellites, frozen.satellites):
        lon, lat = sub_point(still.state)
        points.append(Point(s.name, "satellite", lon, lat,
                            time_utc=when if s.state is None else None))
    return points
