"""What each route computes, from the package's public API.

Routes hand in validated requests; these functions return plain dicts for
the response models. A request the package refuses raises ``ValueError``
(the package's own message) or ``FieldError`` (naming the request's field).
"""
from __future__ import annotations

import concurrent.futures
import math
import threading
from collections import OrderedDict
from typing import Any, Optional

import numpy as np

import quorvane as qv

from .. import api, blocks, checks, configurations, plot
from .. import scenario as _scenario
from .. import signal as qs
from .. import timescale
from ..cli.used_maps import used_line
from ..features import ellipse_note
from . import documents, render, work
from .models import MAX_GRID_POINTS


class FieldError(ValueError):
    """A request the server refuses, naming the field at fault."""

    def __init__(self, loc: tuple[str, ...], msg: str, status: int = 422):
        super().__init__(msg)
        self.loc, self.msg, self.status = loc, msg, status


def _num(x: Any) -> Optional[float]:
    x = float(x)
    return x if math.isfinite(x) else None


# Parsed scenarios by their document's TOML text. Reading a scenario in time
# propagates every satellite over its whole window (tens of ms); the page sends
# the same document again for every instant of the slider and every ellipse.
_PARSED: "OrderedDict[str, qv.Scenario]" = OrderedDict()
_PARSED_SIZE = 32
_PARSED_LOCK = threading.Lock()
# An orbit source keeps propagation state between calls (SGP4's deep-space
# integrator of a GEO satellite carries its last step in the element set), so
# one cached scenario is frozen at one instant at a time.
_FREEZING = "_server_freezing"


def parsed(document: dict) -> qv.Scenario:
    """The Scenario of a document, through the file reader, cached by its text.

    A cached Scenario is shared between requests; freezing it goes through
    :func:`scenario_of`, which holds its lock."""
    text = documents.to_toml(document)
    with _PARSED_LOCK:
        scn = _PARSED.get(text)
        if scn is not None:
            _PARSED.move_to_end(text)
            return scn
    try:
        scn = documents.scenario_from_toml(text)
    except ValueError as e:
        # The reader's own line; beside its field when it names a key of the signal.
        place = documents.signal_place(str(e))
        if place is None:
            raise
        raise FieldError(("body", "scenario", *place), str(e)) from None
    scn.__dict__[_FREEZING] = threading.Lock()
    with _PARSED_LOCK:
        _PARSED[text] = scn
        while len(_PARSED) > _PARSED_SIZE:
            _PARSED.popitem(last=False)
    return scn


def instant(scn: qv.Scenario, time_utc) -> Optional[np.datetime64]:
    """The instant a request asks for, within the scenario's [time]; None without it."""
    if time_utc is None:
        return None
    where = ("body", "time_utc")
    if scn.time is None:
        raise FieldError(where, f"scenario {scn.name!r} has no time window; leave time_utc out")
    t = timescale.parse_utc(str(time_utc), "time_utc")
    first, last = scn.time.utc[0], scn.time.utc[-1]
    if not first <= t <= last:
        span = (timescale.format_utc(first) if first == last else
                f"{timescale.format_utc(first)} to {timescale.format_utc(last)}")
        raise FieldError(where, f"time_utc {timescale.format_utc(t)} is outside the "
                                f"scenario's time window, {span}")
    return t


def scenario_of(document: dict, time_utc=None) -> qv.Scenario:
    """The scenario of a request: for a scenario in time, frozen at ``time_utc`` (by
    default its first epoch), so every call below takes constant states."""
    scn = parsed(document)
    t = instant(scn, time_utc)
    if scn.time is None:
        return scn
    try:
        with scn.__dict__[_FREEZING]:
            return scn.at(None if t is None else np.array([t]))
    except ValueError as e:  # an instant the orbit cannot give (a decay, say)
        raise FieldError(("body", "time_utc"), str(e)) from None


def info(document: dict) -> dict:
    """What the page needs of a scenario besides its document."""
    scn = parsed(document)
    window = None
    if scn.time is not None and scn.time.is_window:
        window = {"start_utc": timescale.format_utc(scn.time.utc[0]),
                  "end_utc": timescale.format_utc(scn.time.utc[-1]),
                  "step_s": float(scn.time.step_s), "epochs": int(len(scn.time.utc))}
    # A named configuration computed as its constellation (shared noise, a signal)
    # keeps its own fields.
    tag = documents.tag(document) or scn.configuration
    return {"document": document, "configuration": scn.configuration, "title": scn.title,
            "fields": documents.fields(tag), "signal_fields": documents.signal_fields(tag),
            "signal_replaces": documents.signal_replaces(tag), "window": window}


def moving(document: dict) -> list[bool]:
    """Which of a document's satellites follow an orbit (the others hold still)."""
    return [s.moving for s in parsed(document).satellites]


def satellite_positions(scn: qv.Scenario, moving: list[bool]) -> list[dict]:
    """Each satellite's geocentric sub-point in the (frozen) scenario."""
    out = []
    for sat, m in zip(scn.satellites, moving):
        lon, lat = _scenario.sub_point(sat.state)
        out.append({"name": sat.name, "lon": lon, "lat": lat, "moving": m})
    return out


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
    rows, cols = grid_shape(reg, step)
    if rows > 0 and cols > 0 and rows * cols > MAX_GRID_POINTS:
        raise FieldError(("body", field),
                         f"a grid of {rows} x {cols} = {rows * cols} points is more than this "
                         f"server computes ({MAX_GRID_POINTS}); use a larger step or a smaller "
                         f"region")
    return reg, step


def grid_shape(region, step) -> tuple[int, int]:
    """(rows, columns) of the grid over a region (lat_min, lat_max, lon_min, lon_max)."""
    r = checks.normalise_region(region, step)
    return qv.grid_count(region[0], region[1], step), qv.grid_count(r.lonMin, r.lonMax, step)


def gdop_map(scn: qv.Scenario, region, step) -> qv.GdopMap:
    """The map, in the server's pool: on the cores shared between the jobs running,
    checked between its blocks (of the usual size), so a map past its time or
    replaced by a newer one stops there."""
    check, workers = work.checkpoint(), work.threads()
    if check is None:
        return scn.gdop_map(step=step, region=region, workers=workers)
    rows, cols = grid_shape(region, step)
    return api.gdop_map(scn.configuration, workers=workers, progress=check,
                        block_rows=blocks._default_block_rows(rows, cols, workers),
                        **scn.map_kwargs(step, region))


# The signal's gap: drawn and named as the command line's pictures draw it.
TOO_WEAK = next(g for g in plot.GAPS if g.key == "too_weak")
GDOP = {"id": "gdop", "label": "GDOP", "unit": "m"}


def nodata_layers(scn: qv.Scenario, image_m: np.ndarray,
                  hidden_m: np.ndarray | None = None,
                  weak_m: np.ndarray | None = None) -> list[dict]:
    """Rasters over the map for nodes without a value, each with its legend label.

    ``hidden_m`` (north up, like ``image_m``) marks the nodes where a
    satellite is below the elevation mask: their own layer, "no line of
    sight"; ``weak_m`` those a signal is too weak at (a difference's output
    SNR below its threshold); the remaining NaN nodes (a singular geometry)
    are "no value".
    """
    hidden = np.zeros(image_m.shape, dtype=bool) if hidden_m is None else hidden_m
    weak = np.zeros(image_m.shape, dtype=bool) if weak_m is None else weak_m & ~hidden
    missing = np.isnan(image_m) & ~hidden & ~weak
    layers = []
    if hidden.any():
        layers.append({"id": "no-line-of-sight", "label": "no line of sight",
                       "image": render.hatch(hidden, "cross")})
    if weak.any():
        layers.append({"id": "too-weak", "label": TOO_WEAK.label,
                       "image": render.gap(weak, TOO_WEAK)})
    if missing.any():
        layers.append({"id": "no-value", "label": "no value (singular geometry)",
                       "image": render.hatch(missing)})
    return layers


def used_layer(scn: qv.Scenario, gmap: qv.GdopMap) -> list[dict]:
    """A constellation's count of measurements used at each node, as the layer the page
    shows on request (it covers the map): only where some node lost one."""
    used = gmap.measurements_used
    if used is None:
        return []
    total = len(scn.constellation.measurements)
    if not (used < total).any():
        return []
    image, colours = render.counts(render.north_up(used, gmap.lat, gmap.lon), total)
    return [{"id": "measurements-used", "label": f"measurements used, of {total}",
             "image": image, "on_request": True,
             "legend": [{"value": k, "colour": c} for k, c in enumerate(colours)]}]


def signal_driven(scn: qv.Scenario) -> bool:
    """Whether a scenario's sigmas come from its signal."""
    return scn.constellation is not None and scn.constellation.signal is not None


def products(scn: qv.Scenario) -> list[dict]:
    """The maps of a scenario the page may show: GDOP, and a signal-driven scenario's
    signal maps (those `quorvane map --signal` writes)."""
    out = [GDOP]
    if signal_driven(scn):
        out += [{"id": layer.part, "label": layer.long_name, "unit": layer.unit}
                for layer in qs.signal_layers(scn.constellation_now().description)]
    return out


def checked_product(scn: qv.Scenario, product: Optional[str], offered=None) -> str:
    """The map a request asks for, one of the scenario's products ("gdop" by default)."""
    offered = products(scn) if offered is None else offered
    product = product or GDOP["id"]
    if product not in [p["id"] for p in offered]:
        why = ("" if len(offered) > 1 else "; the signal maps are a scenario's whose sigmas "
               "come from its signal ([signal] eirp_dbw)")
        raise FieldError(("body", "product"), f"product {product!r} is none of this "
                                              f"scenario's maps: "
                                              f"{', '.join(p['id'] for p in offered)}{why}")
    return product


def signal_grid(scn: qv.Scenario, gmap: qv.GdopMap, part: Optional[str]):
    """Over the map's nodes, in blocks of rows on the job's threads, checked between
    them: the values of signal map ``part`` (None: none), the library's at each node
    as the map used them; and where a difference misses its threshold among the nodes
    in sight the map has no value at (the only ones a signal can have left without
    one: without a signal map only those are asked)."""
    d = scn.constellation_now().description
    layer = next((lay for lay in qs.signal_layers(d) if lay.part == part), None)
    rows, cols = gmap.shape
    hidden = gmap.hidden
    unanswered = np.isnan(gmap.values) & ~hidden
    weak = np.zeros((rows, cols), dtype=bool)
    values = None if layer is None else np.empty((rows, cols))
    check = work.checkpoint()
    step = max(1, SIGNAL_BLOCK_BOUNDS // max(cols * len(d.constellation.measurements), 1))

    def block(r0: int) -> None:
        r1 = min(rows, r0 + step)
        asked = unanswered[r0:r1]
        if layer is None and not asked.any():
            return
        lon, lat = np.meshgrid(gmap.lon, gmap.lat[r0:r1])
        if layer is None:
            # the library's call: the GIL is let go
            weak[r0:r1][asked] = qs.signal_points(d, lon[asked], lat[asked]).too_weak
            return
        p = qs.signal_points(d, lon, lat)
        weak[r0:r1] = p.too_weak & asked
        values[r0:r1] = layer.values(p, hidden[r0:r1])
    starts = range(0, rows, step)
    workers = min(len(starts), SIGNAL_THREADS, work.threads() or checks.cores())
    with concurrent.futures.ThreadPoolExecutor(max(1, workers)) as pool:
        futures = [pool.submit(block, r0) for r0 in starts]
        try:
            for f in concurrent.futures.as_completed(futures):
                f.result()
                if check is not None:
                    check()
        except BaseException:
            for f in futures:
                f.cancel()
            raise
    return weak, values, layer


# Bounds (32 bytes: a node's difference) per block of the signal's pass over a map:
# whole rows, at least one; at most this many blocks at a time (more threads wait on
# the blocks' NumPy work: 4 did a 500-node map's pass in a third of 1's time, 8 no
# better).
SIGNAL_BLOCK_BOUNDS = 1 << 15
SIGNAL_THREADS = 4


def _colour_scale(values: np.ndarray, unit: str, label: str, log: bool, held=None,
                  threshold: Optional[float] = None):
    """The overlay, colour bar and isoline levels of a map's values (north up) in its own
    unit: a log scale from the smallest value to the 98th percentile (``held``: the
    range the page holds), or a linear one over the whole range (values in dB). A GDOP
    map in metres is drawn in km from a median of 1 km."""
    finite = values[np.isfinite(values) & ((values > 0.0) if log else True)]
    scale = 1.0
    if unit == "m":
        unit, scale = render.unit_of(float(np.median(finite)) if finite.size else None)
    if not finite.size:
        return render.overlay(np.full(values.shape, np.nan), 1.0, 10.0), None, []
    if log:
        lo, hi = held if held is not None else render.colour_range(finite)
        levels = render.ticks(lo * scale, hi * scale)
    else:
        lo, hi = render.linear_range(finite)
        levels = render.linear_ticks(lo, hi)
    bar = {"unit": unit, "label": f"{label} ({unit})", "log": log, "scale": scale,
           "low": lo, "high": hi, "ticks": levels, "colours": render.colour_stops()}
    if log and held is None and float(finite.max()) > hi:
        bar["clipped_percentile"] = render.CLIP_PERCENTILE  # larger values take the top
    if threshold is not None:
        bar["threshold"] = threshold
    return render.overlay(values, lo, hi, log=log), bar, levels


def map_response(scn: qv.Scenario, region=None, step_deg=None, nodes=None,
                 colour_range_m=None, moving: Optional[list[bool]] = None,
                 product: Optional[str] = None) -> dict:
    """The map of a scenario (frozen at its instant, if in time); ``moving`` marks the
    satellites that follow an orbit; ``product`` one of :func:`products` ("gdop" by
    default)."""
    offered = products(scn)
    product = checked_product(scn, product, offered)
    if product != GDOP["id"] and colour_range_m is not None:
        raise FieldError(("body", "colour_range_m"), "colour_range_m holds the GDOP map's "
                                                     "scale (metres); leave it out for "
                                                     f"product {product!r}")
    reg, step = grid(scn, region, step_deg, nodes)
    gmap = gdop_map(scn, reg, step)
    values, lat, lon = gmap.values, gmap.lat, gmap.lon
    when = timescale.format_utc(scn.time.utc[0]) if scn.time is not None else None
    finite = values[np.isfinite(values) & (values > 0.0)]
    median = float(np.median(finite)) if finite.size else None
    hidden_m = render.north_up(gmap.hidden, lat, lon)
    weak_m, notes, threshold = None, [], None
    shown, label, unit, log = values, "GDOP", "m", True
    title = f"{scn.configuration} GDOP"
    if signal_driven(scn):
        weak, layer_values, layer = signal_grid(scn, gmap, None if product == "gdop" else product)
        notes.append(qs.too_weak_text(weak, gmap.hidden))  # as `quorvane map` says it
        if layer is None:
            weak_m = render.north_up(weak, lat, lon)
        else:
            shown, label, unit = layer_values, layer.label.rsplit(" (", 1)[0], layer.unit
            log = layer.index is not None  # sigmas on a log scale, SNRs in dB linear
            threshold = layer.threshold_db
            title = f"{scn.configuration} {layer.long_name}"
            if layer.index is not None:  # a sigma has none where too weak; the SNR has
                weak_m = render.north_up(np.isnan(layer_values) & ~gmap.hidden, lat, lon)
    used = used_layer(scn, gmap)
    if used:
        notes.append(used_line(scn, gmap))  # as `quorvane map` says it
    image_m = render.north_up(shown, lat, lon)
    image, bar, levels = _colour_scale(image_m, unit, label, log,
                                       colour_range_m if product == "gdop" else None,
                                       threshold)
    iso = render.isolines(shown, lat, lon, levels, bar["scale"] if bar else 1.0)
    if threshold is not None and bar is not None:
        iso["features"] += render.isolines(shown, lat, lon, [threshold], 1.0,
                                           threshold=True)["features"]
    return {
        "configuration": scn.configuration, "product": product, "products": offered,
        "notes": notes, "shape": list(values.shape),
        "step_deg": float(gmap.inputs["step"]), "lat": lat.tolist(), "lon": lon.tolist(),
        "bounds": render.bounds(lat, lon, float(gmap.inputs["step"])), "image": image,
        "colour_bar": bar, "isolines": iso,
        "layers": nodata_layers(scn, image_m, hidden_m, weak_m) + used,
        "min_m": _num(finite.min()) if finite.size else None,
        "max_m": _num(finite.max()) if finite.size else None,
        "median_m": _num(median) if finite.size else None,
        "title": f"{title} — {scn.sigma_text()}" + (f" — at {when}" if when else ""),
        "time_utc": when,
        "satellites": satellite_positions(scn, moving or [False] * len(scn.satellites)),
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
    signal, no_bound = signal_at(scn, lon, lat) if signal_driven(scn) else (None, None)
    note = ellipse_note(e, f"{lon:g}E {lat:g}N")
    if no_bound is not None and e.visible:
        # Too weak: no ellipse, and why (as the command line's file says).
        note, contour = f"no ellipse at {lon:g}E {lat:g}N: {no_bound}", None
        no_bound = f"no bound ({no_bound})"
    elif not e.visible:
        no_bound = None
    return {
        "configuration": scn.configuration, "lon": float(lon), "lat": float(lat),
        "probability": e.probability, "gdop_m": _num(math.sqrt(total)) if total >= 0 else None,
        "sigma_major_m": _num(s_major), "sigma_minor_m": _num(s_minor),
        "semi_major_m": _num(e.semi_major), "semi_minor_m": _num(e.semi_minor),
        "azimuth_deg": _num(e.azimuth), "cep50_m": _num(e.cep50), "r95_m": _num(e.r95),
        "kappa": _num(e.kappa), "east_variance_m2": _num(e.east_variance),
        "north_variance_m2": _num(e.north_variance),
        "east_north_covariance_m2": _num(e.east_north_covariance),
        # A named configuration's sources are its standard deviations, by keyword; a
        # constellation's are its own (each measurement's noise, each sensor's ephemeris).
        "budget": {s: _num(b.share[s][0]) for s in b.sources},
        "budget_labels": {s: configurations.SOURCE_NAMES.get(s, s) for s in b.sources},
        "magnification": mag, "contour": contour,
        "visible": bool(e.visible), "note": note, "signal": signal, "no_bound": no_bound,
    }


def signal_at(scn: qv.Scenario, lon: float, lat: float) -> tuple[list[dict], Optional[str]]:
    """Each difference's signal at a point, with the line `quorvane ellipse` prints for
    it; and the reason there is no bound there (None when every difference clears its
    threshold)."""
    d = scn.constellation_now().description
    c = d.constellation
    p = qs.signal_points(d, np.array([lon]), np.array([lat]))
    lines = qs.target_lines(d, lon, lat)
    out = []
    for k, meas in enumerate(c.measurements):
        unit, scale = ("ns", 1e9) if meas.kind == "tdoa" else ("Hz", 1.0)
        out_db, thr = float(p.output_snr_db[0, k]), float(p.threshold_db[k])
        out.append({"name": c.measurement_name(k), "sensors": list(c.measurement_sensors(k)),
                    "snr_db": [_num(p.snr_a_db[0, k]), _num(p.snr_b_db[0, k])],
                    "sigma": _num(p.sigma[0, k] * scale), "sigma_unit": unit,
                    "output_snr_db": _num(out_db), "threshold_db": thr,
                    "margin_db": _num(out_db - thr), "line": lines[k]})
    return out, p.reason(0)


def covariance_response(scn: qv.Scenario, points) -> dict:
    pts = np.asarray(points, dtype=np.float64)
    P = qv.covariance(scn.configuration, lon=pts[:, 0], lat=pts[:, 1], **scn.common_kwargs())
    out = []
    for m in P:
        out.append(None if np.all(np.isnan(m)) else
                   [[_num(x) for x in row] for row in m.tolist()])
    return {"configuration": scn.configuration, "covariance": out}
