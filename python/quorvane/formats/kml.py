"""KML and KMZ for Google Earth, written with the standard library's XML tools.

One Document holding a Folder per kind: the map as a GroundOverlay (a PNG of
its colours, transparent where it has no value) with its colour bar as a
ScreenOverlay; the error ellipses as closed polygons; stations, references and
satellite sub-points as placemarks. A KMZ bundles the images with the KML; a
KML refers to them by name, written beside it. Every file is atomic.

KML coordinates are WGS 84 by definition; the library's ellipsoid differs
from it by 0.4 m in the semi-major axis, far below what a map shows.
"""
from __future__ import annotations

import io
import os
import urllib.parse
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path
from typing import Mapping, Sequence

import numpy as np

from .atomic import atomic_paths
from .grid import axis_step, block_reduce, check_grid, metadata_text, north_up, pixel_bounds
from .shapes import POINT_KINDS, Ellipse, Point

__all__ = ["write_kml", "map_image", "legend_image", "MAX_OVERLAY_PIXELS"]

KML_NS = "http://www.opengis.net/kml/2.2"
# Google Earth draws overlays as textures; larger images are reduced by
# blocks (the maximum GDOP of each block) to at most this many pixels a side.
MAX_OVERLAY_PIXELS = 4096

_FOLDER_NAMES = {"target": "Targets", "station": "Stations", "reference": "References",
                 "satellite": "Satellite sub-points"}


def _color_range(values: np.ndarray, vmin, vmax) -> tuple[float, float]:
    finite = values[np.isfinite(values) & (values > 0)]
    lo = float(finite.min()) if vmin is None and finite.size else (vmin or 1.0)
    hi = float(np.percentile(finite, 98.0)) if vmax is None and finite.size else (vmax or 10.0)
    if not hi > lo:
        hi = lo * 10.0
    return lo, hi


def map_image(values: np.ndarray, vmin: float, vmax: float, cmap: str = "viridis") -> bytes:
    """PNG bytes of north-up ``values`` in colour (log scale vmin..vmax), NaN transparent."""
    from matplotlib import colormaps
    from matplotlib.colors import LogNorm
    from PIL import Image

    norm = LogNorm(vmin=vmin, vmax=vmax, clip=True)
    v = np.where(np.isfinite(values) & (values > 0), values, np.nan)
    rgba = colormaps[cmap](norm(np.ma.masked_invalid(v)), bytes=True)
    rgba[..., 3] = np.where(np.isfinite(v), 255, 0)
    buf = io.BytesIO()
    Image.fromarray(np.ascontiguousarray(rgba), "RGBA").save(buf, "PNG", optimize=False)
    return buf.getvalue()


def legend_image(vmin: float, vmax: float, label: str, cmap: str = "viridis") -> bytes:
    """PNG bytes of the colour bar of :func:`map_image`, for the ScreenOverlay."""
    import matplotlib
    from matplotlib.colors import LogNorm
    from matplotlib.figure import Figure

    fig = Figure(figsize=(1.6, 3.6), dpi=100)
    fig.patch.set_alpha(0.85)
    ax = fig.add_axes([0.12, 0.05, 0.2, 0.9])
    fig.colorbar(matplotlib.cm.ScalarMappable(norm=LogNorm(vmin=vmin, vmax=vmax), cmap=cmap),
                 cax=ax, label=label)
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    return buf.getvalue()


def _sub(parent, tag, text=None, **attrs):
    e = ET.SubElement(parent, f"{{{KML_NS}}}{tag}", attrs)
    if text is not None:
        e.text = text
    return e


def _lon180(x: float) -> float:
    """A longitude in [-180, 180]: KML reads no other (an overlay across the antimeridian
    has west > east)."""
    return x if -180.0 <= x <= 180.0 else (x + 180.0) % 360.0 - 180.0


def _coord_text(ring: np.ndarray) -> str:
    return " ".join(f"{_lon180(x)!r},{y!r},0" for x, y in ring.tolist())


def _description(props: Mapping) -> str:
    return "\n".join(f"{k}: {'no value' if v is None else v}" for k, v in props.items()
                     if k != "name")


def _document(name: str, overlay: dict | None, ellipses: Sequence[Ellipse],
              points: Sequence[Point]) -> bytes:
    ET.register_namespace("", KML_NS)
    root = ET.Element(f"{{{KML_NS}}}kml")
    doc = _sub(root, "Document")
    _sub(doc, "name", name)
    style = _sub(doc, "Style", id="ellipse")
    line = _sub(style, "LineStyle")
    _sub(line, "color", "ff0000ff")
    _sub(line, "width", "2")
    _sub(_sub(style, "PolyStyle"), "color", "400000ff")
    if overlay is not None:
        folder = _sub(doc, "Folder")
        _sub(folder, "name", "GDOP map")
        g = _sub(folder, "GroundOverlay")
        _sub(g, "name", overlay["title"])
        _sub(g, "description", overlay["description"])
        _sub(_sub(g, "Icon"), "href", overlay["image"])
        box = _sub(g, "LatLonBox")
        west, south, east, north = overlay["bounds"]
        if east - west < 360.0:
            west, east = _lon180(west), _lon180(east)
        else:
            west, east = -180.0, 180.0
        for tag, v in (("north", north), ("south", south), ("east", east), ("west", west)):
            _sub(box, tag, repr(v))
        s = _sub(folder, "ScreenOverlay")
        _sub(s, "name", "GDOP legend")
        _sub(_sub(s, "Icon"), "href", overlay["legend"])
        _sub(s, "overlayXY", x="0", y="0", xunits="fraction", yunits="fraction")
        _sub(s, "screenXY", x="0.01", y="0.05", xunits="fraction", yunits="fraction")
        _sub(s, "size", x="0", y="0", xunits="pixels", yunits="pixels")
    if ellipses:
        folder = _sub(doc, "Folder")
        _sub(folder, "name", "Error ellipses")
        for e in ellipses:
            pm = _sub(folder, "Placemark")
            _sub(pm, "name", e.name)
            _sub(pm, "description", _description(e.properties()))
            _sub(pm, "styleUrl", "#ellipse")
            ring = e.ring()
            if ring is None:  # around a pole: no contour in longitude and latitude
                _sub(_sub(pm, "Point"), "coordinates",
                     f"{_lon180(float(e.target_lon))!r},{float(e.target_lat)!r},0")
                continue
            poly = _sub(pm, "Polygon")
            _sub(poly, "tessellate", "1")
            lr = _sub(_sub(poly, "outerBoundaryIs"), "LinearRing")
            _sub(lr, "coordinates", _coord_text(ring))
    for kind in POINT_KINDS:
        these = [p for p in points if p.kind == kind]
        if not these:
            continue
        folder = _sub(doc, "Folder")
        _sub(folder, "name", _FOLDER_NAMES[kind])
        for p in these:
            pm = _sub(folder, "Placemark")
            _sub(pm, "name", p.name)
            _sub(pm, "description", kind if p.time_utc is None
                 else f"{kind} sub-point at {p.time_utc}")
            if p.time_utc is not None:
                _sub(_sub(pm, "TimeStamp"), "when", p.time_utc)
            _sub(_sub(pm, "Point"), "coordinates",
                 f"{_lon180(float(p.lon))!r},{float(p.lat)!r},0")
    ET.indent(root, space=" ")
    return ET.tostring(root, encoding="utf-8", xml_declaration=True)


def write_kml(path: str | os.PathLike, lat=None, lon=None, values=None,
              metadata: Mapping[str, str] | None = None, *, ellipses: Sequence[Ellipse] = (),
              points: Sequence[Point] = (), step: float | None = None,
              vmin: float | None = None, vmax: float | None = None,
              cmap: str = "viridis", quantity: str = "GDOP") -> list[Path]:
    """KML (``path`` ending ``.kml``) or KMZ (``.kmz``) of the map, ellipses and points.

    The map (``lat``, ``lon``, ``values``; optional, all three or none) is a
    GroundOverlay whose image spans the pixels around the nodes (half a step
    beyond the outer nodes), coloured on a log scale from ``vmin`` to
    ``vmax`` metres (by default the smallest value and the 98th percentile).
    A ``.kml`` writes ``NAME-overlay.png`` and ``NAME-legend.png`` beside it and
    refers to them; a ``.kmz`` holds ``doc.kml`` and both images. Returns the
    files written. ``quantity`` names what the values are in the legend and
    the overlay's description (a validation map's ratio, say).
    """
    path = Path(path)
    kmz = path.suffix.lower() == ".kmz"
    if not kmz and path.suffix.lower() != ".kml":
        raise ValueError(f"a KML file's name ends in .kml or .kmz, got {path}")
    meta = metadata or {}
    title = metadata_text(meta, "title", metadata_text(meta, "scenario", path.stem))
    units = metadata_text(meta, "units", "m")
    for e in ellipses:
        if not isinstance(e, Ellipse):
            raise ValueError("ellipses must be quorvane.formats.shapes.Ellipse records")
    overlay = None
    images: dict[str, bytes] = {}
    if values is not None:
        values = np.asarray(values)
        if values.ndim != 2:
            raise ValueError(f"values must be 2-D (lat, lon), got {values.ndim}-D")
        lat, lon = check_grid(lat, lon, values)
        dlat, dlon = axis_step(lat, step, "latitude"), axis_step(lon, step, "longitude")
        bounds = pixel_bounds(lat, lon, dlat, dlon)
        lat_n, lon_n, v = north_up(lat, lon, values)
        factor = -(-max(v.shape) // MAX_OVERLAY_PIXELS)
        reduced = block_reduce(v, factor, "max") if factor > 1 else np.asarray(v, np.float64)
        if factor > 1:
            # The last blocks may hold fewer nodes; the image spans whole
            # blocks so that its pixels stay square on the nodes.
            west, _, _, north = bounds
            bounds = (west, north - reduced.shape[0] * factor * dlat,
                      west + reduced.shape[1] * factor * dlon, north)
        lo, hi = _color_range(reduced, vmin, vmax)
        image_name = "map.png" if kmz else f"{path.stem}-overlay.png"
        # Not NAME.png: that is the map's picture when both are written.
        legend_name = "legend.png" if kmz else f"{path.stem}-legend.png"
        note = (f"each pixel the largest {quantity} of {factor} x {factor} nodes"
                if factor > 1 else "one pixel per grid node")
        images[image_name] = map_image(reduced, lo, hi, cmap)
        images[legend_name] = legend_image(lo, hi, f"{quantity} ({units}, log scale)", cmap)
        overlay = {"title": title, "bounds": bounds,
                   "description": f"{metadata_text(meta, 'configuration')} {quantity}, "
                                  f"{units}: {note}".strip(),
                   "image": image_name if kmz else urllib.parse.quote(image_name),
                   "legend": legend_name if kmz else urllib.parse.quote(legend_name)}
    elif lat is not None or lon is not None:
        raise ValueError("give lat, lon and values together, or none of them")
    text = _document(title, overlay, ellipses, points)
    if kmz:
        with atomic_paths([path]) as (tmp,):
            with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("doc.kml", text)  # first entry: the one Google Earth reads
                for name, data in images.items():
                    z.writestr(name, data, compress_type=zipfile.ZIP_STORED)
        return [path]
    outputs = [path] + [path.parent / name for name in images]
    with atomic_paths(outputs) as temps:
        temps[0].write_bytes(text)
        for tmp, data in zip(temps[1:], images.values()):
            tmp.write_bytes(data)
    return outputs
