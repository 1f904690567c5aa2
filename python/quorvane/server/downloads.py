"""The files the page offers for download, one entry per format.

A writer takes the scenario, its document and the request's grid and
returns the file's bytes; the page lists what ``FORMATS`` holds. The GIS
files come from the package's writers (quorvane.formats), each writing into
a temporary folder of the server's own, whose file is read back and sent.
"""
from __future__ import annotations

import re
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

from .. import plot
from .. import scenario as _scenario
from ..formats import shapes
from ..formats.geojson import DEFAULT_LEVELS_M
from . import compute, documents, render


@dataclass(frozen=True)
class Format:
    id: str
    label: str
    media_type: str
    suffix: str
    write: Callable[..., bytes]


def _toml(scn, document, req) -> bytes:
    return documents.to_toml(document).encode("utf-8")


def _png(scn, document, req) -> bytes:
    reg, step = compute.grid(scn, req.region, req.step_deg, req.nodes)
    gmap = compute.gdop_map(scn, reg, step)
    ellipses = scn.error_ellipses() if scn.targets else None
    fig = plot.plot_map(gmap, scenario=scn, ellipses=ellipses)
    return _written("map.png", lambda path: plot.save(fig, path))


def _written(name: str, write: Callable[[Path], object]) -> bytes:
    """The bytes a writer puts in a file of this name, in a folder of the server's own
    making that is gone afterwards: no client names a path."""
    with tempfile.TemporaryDirectory(prefix="quorvane-") as d:
        path = Path(d) / name
        write(path)
        return path.read_bytes()


def _grid(scn, req):
    """The map the request asks for: (GdopMap, step in degrees)."""
    reg, step = compute.grid(scn, req.region, req.step_deg, req.nodes)
    gmap = compute.gdop_map(scn, reg, step)
    return gmap, float(gmap.inputs["step"])


def _metadata(scn) -> dict:
    return {"configuration": scn.configuration, "title": scn.title, "scenario": scn.name,
            "units": "m", "elevation_mask_deg": scn.elevation_mask_deg}


def _ellipses(scn) -> list[shapes.Ellipse]:
    out = []
    for t, e in zip(scn.targets, scn.error_ellipses()):
        numbers = {"semi_major_m": e.semi_major, "semi_minor_m": e.semi_minor,
                   "sigma_major_m": e.sigma_major, "sigma_minor_m": e.sigma_minor,
                   "probability": e.probability, "azimuth_deg": e.azimuth,
                   "cep50_m": e.cep50, "r95_m": e.r95}
        out.append(shapes.Ellipse(t.name, e.lon, e.lat, t.lon, t.lat, numbers,
                                  scn.configuration))
    return out


def _points(scn) -> list[shapes.Point]:
    out = [shapes.Point(p.name, kind, p.lon, p.lat)
           for kind, p in (("station", scn.station), ("reference", scn.reference)) if p]
    for sat in scn.satellites:  # frozen at the request's instant: constant states
        lon, lat = _scenario.sub_point(sat.state)
        out.append(shapes.Point(sat.name, "satellite", lon, lat))
    return out


def _geotiff(scn, document, req) -> bytes:
    from ..formats.geotiff import write_geotiff
    gmap, step = _grid(scn, req)
    return _written("map.tif", lambda path: write_geotiff(
        path, gmap.lat, gmap.lon, gmap.values, _metadata(scn), step=step))


def _isoline_levels(values: np.ndarray) -> list[float]:
    """The levels the page draws: round values across the colour range (metres)."""
    finite = values[np.isfinite(values) & (values > 0.0)]
    if not finite.size:
        return list(DEFAULT_LEVELS_M)
    return render.ticks(*render.colour_range(finite))


def _geojson(scn, document, req) -> bytes:
    from ..formats.geojson import isoline_features, write_geojson
    gmap, _ = _grid(scn, req)
    features = isoline_features(gmap.lat, gmap.lon, gmap.values, _isoline_levels(gmap.values))
    return _written("map.geojson", lambda path: write_geojson(
        path, features, _metadata(scn), ellipses=_ellipses(scn), points=_points(scn)))


def _kmz(scn, document, req) -> bytes:
    from ..formats.kml import write_kml
    gmap, step = _grid(scn, req)
    return _written("map.kmz", lambda path: write_kml(
        path, gmap.lat, gmap.lon, gmap.values, _metadata(scn), ellipses=_ellipses(scn),
        points=_points(scn), step=step))


FORMATS = {f.id: f for f in (
    Format("toml", "scenario (TOML)", "application/toml", ".toml", _toml),
    Format("png", "map picture (PNG)", "image/png", ".png", _png),
    Format("tif", "map (GeoTIFF)", "image/tiff", ".tif", _geotiff),
    Format("geojson", "isolines, ellipses, points (GeoJSON)", "application/geo+json",
           ".geojson", _geojson),
    Format("kmz", "map for Google Earth (KMZ)", "application/vnd.google-earth.kmz", ".kmz",
           _kmz),
)}


def filename(scenario_name: str, fmt: Format) -> str:
    """A safe file name from the scenario's name."""
    stem = re.sub(r"[^A-Za-z0-9_.-]+", "-", scenario_name).strip("-.") or "scenario"
    return stem[:80] + fmt.suffix
