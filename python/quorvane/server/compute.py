"""What each route computes, from the package's public API.

Routes hand in validated requests; these functions return plain dicts for
the response models. A request the package refuses raises ``ValueError``
(the package's own message) or ``FieldError`` (naming the request's field).
"""
from __future__ import annotations

import math
import os
import threading
from typing import Any, Optional

import numpy as np

import quorvane as qv

from .. import checks
from ..features import ellipse_note
from . import documents, render
from .models import MAX_GRID_POINTS

# Maps computed at once: each holds its grid and a few copies while it is
# drawn, so concurrent requests beyond this wait instead of piling up memory.
_MAP_SLOTS = threading.BoundedSemaphore(max(2, min(8, os.cpu_count() or 2)))

SOURCE_LABELS = {"sigma_time": "time", "sigma_freq": "frequency",
                 "sigma_sat_pos": "satellite position", "sigma_sat_vel": "satellite velocity"}


class FieldError(ValueError):
    """A request the server refuses, naming the field at fault."""

    def __init__(self, loc: tuple[str, ...], msg: str, status: int = 422):
        super().__init__(msg)
        self.loc, self.msg, self.status = loc, msg, status


def _num(x: Any) -> Optional[float]:
    x = float(x)
    return x if math.isfinite(x) else None


def scenario_of(document: dict, time_utc=None) -> qv.Scenario:
    scn = documents.scenario(document)
    if time_utc is not None:
        # Scenarios with a time window will take the instant here.
        raise FieldError(("body", "time_utc"),
                         f"scenario {scn.name!r} has no time window; leave time_utc out")
    return scn


def info(document: dict) -> dict:
    """What the page needs of a scenario besides its document."""
    scn = documents.scenario(document)
    return {"document": document, "configuration": scn.configuration, "title": scn.title,
            "fields": documents.fields(scn.configuration), "window": None}


def grid(scn: qv.Scenario, region=None, step_deg=None, nodes=None) -> tuple[tuple, float]:
    """The region and step a map request asks for, within the server's cap."""
    reg = (scn.region if region is None else
           (region.lat_min, region.lat_max, region.lon_min, region.lon_max))
    try:  # lon_min > lon_max crosses 180: count the nodes over the continuous range
        r = checks.normalise_region(reg, step_deg if step_deg else scn.step)
    except ValueError as e:
        raise FieldError(("body", "region"), str(e)) from None
    span_lon = abs(r.lonMax - r.lonMin)
    step, field = scn.step, "region"
    if step_deg is not None:
        step, field = step_deg, "step_deg"
    elif nodes is not None:
        span = max(abs(reg[1] - reg[0]), span_lon)
        step, field = (span / (nodes - 1) if span > 0 else scn.step), "nodes"
    rows = qv.grid_count(reg[0], reg[1], step)
    cols = qv.grid_count(r.lonMin, r.lonMax, step)
    if rows > 0 and cols > 0 and rows * cols > MAX_GRID_POINTS:
        raise FieldError(("body", field),
                         f"a grid of {rows} x {cols} = {rows * cols} points is more than this "
                         f"server computes ({MAX_GRID_POINTS}); use a larger step or a smaller "
                         f"region")
    return reg, step


def gdop_map(scn: qv.Scenario, region, step) -> qv.GdopMap:
    with _MAP_SLOTS:
        return scn.gdop_map(step=step, region=region)


def nodata_layers(scn: qv.Scenario, image_m: np.ndarray,
                  hidden_m: np.ndarray | None = None) -> list[dict]:
    """Rasters over the map for nodes without a value, each with its legend label.

    ``hidden_m`` (north up, like ``image_m``) marks the nodes where a
    satellite is below the elevation mask: their own layer, "no line of
    sight"; the remaining NaN nodes (a singular geometry) are "no value".
    """
    hidden = np.zeros(image_m.shape, dtype=bool) if hidden_m is None else hidden_m
    missing = np.isnan(image_m) & ~hidden
    layers = []
    if hidden.any():
        layers.append({"id": "no-line-of-sight", "label": "no line of sight",
                       "image": render.hatch(hidden)})
    if missing.any():
        layers.append({"id": "no-value", "label": "no value (singular geometry)",
                       "image": render.hatch(missing)})
    return layers


def map_response(scn: qv.Scenario, region=None, step_deg=None, nodes=None,
                 colour_range_m=None) -> dict:
    reg, step = grid(scn, region, step_deg, nodes)
    gmap = gdop_map(scn, reg, step)
    values, lat, lon = gmap.values, gmap.lat, gmap.lon
    finite = values[np.isfinite(values) & (values > 0.0)]
    unit, scale = render.unit_of(finite)
    image_m = render.north_up(values, lat, lon)
    hidden_m = render.north_up(gmap.hidden, lat, lon)
    bar, iso = None, {"type": "FeatureCollection", "features": []}
    if finite.size:
        lo, hi = colour_range_m if colour_range_m is not None else render.colour_range(finite)
        image = render.overlay(image_m, lo, hi)
        levels = render.ticks(lo * scale, hi * scale)
        iso = render.isolines(values, lat, lon, levels, scale)
        bar = {"unit": unit, "scale": scale, "low": lo, "high": hi, "ticks": levels,
               "colours": render.colour_stops()}
    else:
        image = render.overlay(np.full(image_m.shape, np.nan), 1.0, 10.0)
    return {
        "configuration": scn.configuration, "shape": list(values.shape),
        "step_deg": float(gmap.inputs["step"]), "lat": lat.tolist(), "lon": lon.tolist(),
        "bounds": render.bounds(lat, lon, float(gmap.inputs["step"])), "image": image,
        "colour_bar": bar, "isolines": iso, "layers": nodata_layers(scn, image_m, hidden_m),
        "min_m": _num(finite.min()) if finite.size else None,
        "max_m": _num(finite.max()) if finite.size else None,
        "median_m": _num(np.median(finite)) if finite.size else None,
        "title": f"{scn.configuration} GDOP — {scn.sigma_text()}",
    }


def sigma_axes(e) -> tuple[float, float]:
    """The one-sigma semi-axes (m) of an ErrorEllipse."""
    return e.sigma_major, e.sigma_minor


def magnification(e, span_deg: float) -> int:
    """1, 2, 5, 10, ... so the ellipse spans about a twentieth of the view."""
    ok = np.isfinite(e.lon) & np.isfinite(e.lat)
    if not ok.any():
        return 1
    size = float(np.max(np.hypot(e.lon[ok] - e.target[0], e.lat[ok] - e.target[1])))
    if not size > 0.0:
        return 1
    want = 0.05 * span_deg / size
    return 1 if want <= 1.0 else int(render.nice_floor(want))


def ellipse_response(scn: qv.Scenario, lon: float, lat: float, probability=None,
                     view_span_deg=None) -> dict:
    e = scn.error_ellipse((lon, lat), probability)
    sources = qv.ERROR_SOURCES[scn.configuration]
    b = qv.error_budget(scn.configuration, lon=[lon], lat=[lat], **scn.common_kwargs())
    total = float(b.total[0])
    if view_span_deg is None:
        view_span_deg = min(abs(scn.region[1] - scn.region[0]), abs(scn.region[3] - scn.region[2]))
    mag = magnification(e, view_span_deg)
    ring_lon, ring_lat = e.ring()
    contour = None
    if np.all(np.isfinite(ring_lon)) and np.all(np.isfinite(ring_lat)):
        tx, ty = e.target
        contour = [[tx + mag * (x - tx), ty + mag * (y - ty)]
                   for x, y in zip(ring_lon.tolist(), ring_lat.tolist())]
    s_major, s_minor = sigma_axes(e)
    return {
        "configuration": scn.configuration, "lon": float(lon), "lat": float(lat),
        "probability": e.probability, "gdop_m": _num(math.sqrt(total)) if total >= 0 else None,
        "sigma_major_m": _num(s_major), "sigma_minor_m": _num(s_minor),
        "semi_major_m": _num(e.semi_major), "semi_minor_m": _num(e.semi_minor),
        "azimuth_deg": _num(e.azimuth), "cep50_m": _num(e.cep50), "r95_m": _num(e.r95),
        "kappa": _num(e.kappa), "east_variance_m2": _num(e.east_variance),
        "north_variance_m2": _num(e.north_variance),
        "east_north_covariance_m2": _num(e.east_north_covariance),
        "budget": {s: _num(b.share[s][0]) for s in sources},
        "budget_labels": {s: SOURCE_LABELS.get(s, s) for s in sources},
        "magnification": mag, "contour": contour,
        "visible": bool(e.visible), "note": ellipse_note(e, f"{lon:g}E {lat:g}N"),
    }


def covariance_response(scn: qv.Scenario, points) -> dict:
    pts = np.asarray(points, dtype=np.float64)
    P = qv.covariance(scn.configuration, lon=pts[:, 0], lat=pts[:, 1], **scn.common_kwargs())
    out = []
    for m in P:
        out.append(None if np.all(np.isnan(m)) else
                   [[_num(x) for x in row] for row in m.tolist()])
    return {"configuration": scn.configuration, "covariance": out}
