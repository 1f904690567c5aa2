"""GeoJSON (RFC 7946): isolines of the map, error ellipses and points.

An isoline feature is the region where GDOP is at or below a level (500 m,
1 km, ...; by default `round_levels` of the map's own range): a (Multi)Polygon with holes, from the filled contours of the map
(contourpy, matplotlib's contour generator) between the grid's nodes, so a
GIS answers "where can we locate to 1 km?" by a point-in-polygon test. Every
polygon is valid (shapely), its exterior ring counter-clockwise and its holes
clockwise, and longitudes lie in [-180, 180]: a shape beyond the antimeridian
is cut there and its parts moved by 360 degrees. Coordinates are WGS 84 by
RFC 7946; the library's ellipsoid differs from it by 0.4 m in a.
"""
from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import Iterable, Mapping, Sequence

import numpy as np
from shapely.affinity import translate
from shapely.geometry import MultiPolygon, Polygon, box, mapping
from shapely.geometry.polygon import orient
from shapely.ops import unary_union
from shapely.validation import make_valid

from .atomic import atomic_open
from .grid import check_grid, metadata_text
from .shapes import Ellipse, Point

__all__ = ["isoline_features", "ellipse_feature", "point_feature", "write_geojson",
           "DEFAULT_LEVELS_M", "round_levels", "MOST_LEVELS"]

DEFAULT_LEVELS_M = (500.0, 1000.0, 2000.0)
# Round levels a map's own range gives: at least FEWEST (where the range allows) and at most
# MOST, from the first series of mantissas per decade that fits.
FEWEST_LEVELS, MOST_LEVELS = 3, 6
_MANTISSAS = ((1.0, 2.0, 5.0), (1.0, 1.5, 2.0, 3.0, 5.0, 7.0), (1.0, 3.0), (1.0,),
              (1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0))


def round_levels(values) -> list[float]:
    """Round GDOP levels (metres) strictly inside a map's range of positive finite values,
    so that each level cuts the map: 1-2-5 per decade, finer for a narrow range, sparser
    for a wide one; none for a map without such values or with a single one."""
    v = np.asarray(values, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        v = v[np.isfinite(v) & (v > 0.0)]
    if v.size == 0 or v.min() == v.max():
        return []
    lo, hi = float(v.min()), float(v.max())
    first, last = math.floor(math.log10(lo)), math.floor(math.log10(hi))

    def series(ms):
        return [float(f"{m * 10.0 ** e:.12g}") for e in range(first, last + 1) for m in ms
                if lo < m * 10.0 ** e < hi]
    fits = [s for s in map(series, _MANTISSAS) if FEWEST_LEVELS <= len(s) <= MOST_LEVELS]
    if fits:
        return fits[0]
    ranked = sorted(map(series, _MANTISSAS), key=lambda s: (len(s) > MOST_LEVELS, -len(s)))
    best = ranked[0]
    return best[::math.ceil(len(best) / MOST_LEVELS)] if len(best) > MOST_LEVELS else best


def _polygons(geom) -> list[Polygon]:
    if geom.is_empty:
        return []
    if isinstance(geom, Polygon):
        return [geom]
    if hasattr(geom, "geoms"):
        out = []
        for g in geom.geoms:
            out += _polygons(g)
        return out
    return []  # lines and points left by make_valid carry no area


def _wrapped(geom) -> list[Polygon]:
    """Polygons cut at the antimeridian with every longitude in [-180, 180]."""
    west, _, east, _ = geom.bounds
    if -180.0 <= west and east <= 180.0:
        return _polygons(geom)
    out = []
    for k in range(math.floor((west + 180.0) / 360.0), math.floor((east + 180.0) / 360.0) + 1):
        piece = geom.intersection(box(-180.0 + 360.0 * k, -90.0, 180.0 + 360.0 * k, 90.0))
        out += _polygons(translate(piece, xoff=-360.0 * k))
    return out


def _rfc7946(polys: Iterable[Polygon]):
    """A valid, oriented Polygon or MultiPolygon (None when nothing is left)."""
    polys = [orient(p, 1.0) for p in polys if not p.is_empty and p.area > 0.0]
    if not polys:
        return None
    return polys[0] if len(polys) == 1 else MultiPolygon(polys)


def _valid(geom) -> list[Polygon]:
    if not geom.is_valid:
        geom = make_valid(geom)
    return _polygons(geom)


def isoline_features(lat, lon, values, levels: Sequence[float] | None = None, *,
                     units: str = "m", quantity: str = "GDOP") -> list[dict]:
    """One feature per level: where GDOP <= level (metres), as polygons with holes.

    `levels` None takes `round_levels` of the map. Nodes without a value (NaN) are left
    out of every region. A level that no node reaches gives a feature with a null
    geometry, so each level is still named in the file.
    """
    import contourpy

    values = np.asarray(values, dtype=np.float64)
    if values.ndim != 2:
        raise ValueError(f"values must be 2-D (lat, lon), got {values.ndim}-D")
    lat, lon = check_grid(lat, lon, values)
    if levels is None:
        levels = round_levels(values)
        if not levels:
            return []
    levels = [float(x) for x in levels]
    if not levels or not all(math.isfinite(x) and x > 0.0 for x in levels):
        raise ValueError(f"isoline levels must be positive finite metres, got {levels!r}")
    z = np.ma.masked_invalid(values)
    features = []
    have = z.count() > 0 and min(lat.size, lon.size) > 1
    if have:
        floor = min(0.0, float(z.min())) - 1.0
        gen = contourpy.contour_generator(lon, lat, z, name="serial",
                                          fill_type=contourpy.FillType.OuterOffset)
    for level in sorted(set(levels)):
        geometry = None
        if have and float(z.min()) <= level:
            points, offsets = gen.filled(floor, level)
            polys = []
            for pts, offs in zip(points, offsets):
                rings = [pts[offs[k]:offs[k + 1]] for k in range(len(offs) - 1)]
                rings = [r for r in rings if r.shape[0] >= 4]
                if rings:
                    polys += _valid(Polygon(rings[0], rings[1:]))
            # Separate outer rings of one level never overlap; the union
            # makes that exact where a make_valid split touches itself.
            if polys:
                merged = unary_union(polys) if len(polys) > 1 else polys[0]
                wrapped = _wrapped(merged)
                g = _rfc7946(wrapped)
                if g is not None:
                    geometry = mapping(g)
        features.append({"type": "Feature", "geometry": geometry,
                         "properties": {"kind": "isoline",
                                        "name": f"{quantity} <= {level:g} {units}",
                                        "level": level, "units": units}})
    return features


def _plain(geojson_geometry):
    """Coordinates as nested lists of floats (shapely's mapping gives tuples)."""
    return json.loads(json.dumps(geojson_geometry))


def ellipse_feature(e: Ellipse) -> dict:
    """A closed-ring polygon (one turn of the contour) with the ellipse's numbers;
    a null geometry when the contour has no finite position (around a pole) or
    the target is out of sight (``visible`` False, the reason in ``note``).
    A ring across 180 is split there into a MultiPolygon (RFC 7946, 3.1.9)."""
    ring = e.ring() if e.visible else None
    geometry = None
    if ring is not None:
        g = _rfc7946(_wrapped(Polygon(ring)) if Polygon(ring).is_valid
                     else _wrapped(make_valid(Polygon(ring))))
        geometry = None if g is None else mapping(g)
    props = {"kind": "ellipse"}
    props.update(e.properties())
    return {"type": "Feature", "geometry": geometry, "properties": props}


def point_feature(p: Point) -> dict:
    lon = (float(p.lon) + 180.0) % 360.0 - 180.0 if abs(p.lon) > 180.0 else float(p.lon)
    return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, float(p.lat)]},
            "properties": {"kind": p.kind, "name": p.name,
                           **({"time_utc": p.time_utc} if p.time_utc else {})}}


def write_geojson(path: str | os.PathLike, features: Sequence[dict] = (),
                  metadata: Mapping[str, str] | None = None, *, ellipses: Sequence[Ellipse] = (),
                  points: Sequence[Point] = ()) -> Path:
    """A FeatureCollection at ``path`` (atomic): ``features`` (for instance from
    :func:`isoline_features`), then one per ellipse and per point."""
    path = Path(path)
    meta = metadata or {}
    all_features = list(features) + [ellipse_feature(e) for e in ellipses] + \
        [point_feature(p) for p in points]
    doc = {"type": "FeatureCollection"}
    for key in ("title", "configuration", "scenario"):
        if metadata_text(meta, key):
            doc[key] = metadata_text(meta, key)
    doc["features"] = all_features
    text = json.dumps(doc, indent=1, allow_nan=False, default=_default)
    with atomic_open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def _default(obj):
    if isinstance(obj, np.generic):
        return obj.item()
    raise TypeError(f"cannot write {type(obj).__name__} in GeoJSON")
