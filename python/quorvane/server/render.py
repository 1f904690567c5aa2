"""What the page draws of a map: the overlay PNG, its colour bar, isolines,
the layers of nodes without a value, and the coastlines as GeoJSON.

The overlay is a palette PNG: one byte per node from a log-scaled lookup
into viridis (as the map pictures use; linear for a map in dB), NaN
transparent, so a 500 x 500 map encodes in a few milliseconds.
"""
from __future__ import annotations

import base64
import io
import json
import math
from functools import lru_cache

import numpy as np
from contourpy import LineType, contour_generator
from matplotlib import colormaps
from matplotlib.colors import BoundaryNorm, to_rgb
from PIL import Image

from .. import plot
from ..plot import nice_ceil, nice_floor

# Palette indices 0..254 carry the colour scale; 255 is "no value".
_COLOURS = 255
_NODATA = 255
_LUT = (colormaps["viridis"](np.linspace(0.0, 1.0, _COLOURS))[:, :3] * 255.0 + 0.5).astype(
    np.uint8)
_PALETTE = np.vstack([_LUT, np.zeros((1, 3), np.uint8)]).ravel().tobytes()

# Isolines are traced on at most this many nodes a side: finer grids give the
# same lines at the page's resolution and only a longer response, and tracing
# costs about as much as the map itself at 500 nodes a side.
_ISOLINE_NODES = 300


def unit_of(median_m: float | None) -> tuple[str, float]:
    """Kilometres when the typical value (the median, metres) is 1 km or more, else
    metres."""
    if median_m is not None and median_m >= 1000.0:
        return "km", 1e-3
    return "m", 1.0


# The colour scale ends at this percentile of the values, so a few very large
# ones (near a singular geometry) do not flatten the rest.
CLIP_PERCENTILE = 98.0


def colour_range(finite_m: np.ndarray) -> tuple[float, float]:
    """A round range (metres) from the smallest value to the 98th percentile."""
    lo = nice_floor(float(finite_m.min()))
    hi = nice_ceil(float(np.percentile(finite_m, CLIP_PERCENTILE)))
    return (lo, hi if hi > lo else lo * 10.0)


def ticks(lo: float, hi: float) -> list[float]:
    """Round values in [lo, hi]: 1-2-5 per decade, finer over a narrow range."""
    mantissas = (1.0, 2.0, 5.0) if hi / lo >= 30.0 else (1.0, 1.5, 2.0, 3.0, 5.0, 7.0)
    out = []
    e = math.floor(math.log10(lo))
    while 10.0 ** e <= hi:
        for m in mantissas:
            v = float(f"{m * 10.0 ** e:.12g}")
            if lo * (1 - 1e-12) <= v <= hi * (1 + 1e-12):
                out.append(v)
        e += 1
    return out


def colour_stops(n: int = 16) -> list[str]:
    """n colours of the scale from low to high, for the page's colour bar."""
    idx = np.round(np.linspace(0, _COLOURS - 1, n)).astype(int)
    return ["#%02x%02x%02x" % tuple(int(c) for c in _LUT[i]) for i in idx]


def north_up(values: np.ndarray, lat: np.ndarray, lon: np.ndarray) -> np.ndarray:
    """The grid as an image: first row north, first column west."""
    v = values
    if lat.shape[0] > 1 and lat[0] < lat[-1]:
        v = v[::-1]
    if lon.shape[0] > 1 and lon[0] > lon[-1]:
        v = v[:, ::-1]
    return v


def bounds(lat: np.ndarray, lon: np.ndarray, step: float) -> list[list[float]]:
    """[[south, west], [north, east]] of the image: nodes sit at pixel centres."""
    h = 0.5 * abs(step)
    return [[float(min(lat[0], lat[-1])) - h, float(min(lon[0], lon[-1])) - h],
            [float(max(lat[0], lat[-1])) + h, float(max(lon[0], lon[-1])) + h]]


def _png(img: Image.Image, **kw) -> str:
    buf = io.BytesIO()
    img.save(buf, format="PNG", compress_level=1, **kw)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def overlay(image_m: np.ndarray, lo: float, hi: float, log: bool = True) -> str:
    """The overlay as a PNG data URL: log scale from lo to hi (metres, or the map's
    unit), or linear (a map in dB), NaN clear."""
    with np.errstate(invalid="ignore", divide="ignore"):
        if log:
            t = (np.log(image_m) - math.log(lo)) * ((_COLOURS - 1) / (math.log(hi) - math.log(lo)))
        else:
            t = (image_m - lo) * ((_COLOURS - 1) / (hi - lo))
        np.clip(t, 0.0, _COLOURS - 1, out=t)  # zero (log -inf) takes the lowest colour
    idx = np.full(image_m.shape, _NODATA, dtype=np.uint8)
    ok = ~np.isnan(image_m)
    idx[ok] = (t[ok] + 0.5).astype(np.uint8)
    img = Image.frombuffer("P", (idx.shape[1], idx.shape[0]), np.ascontiguousarray(idx),
                           "raw", "P", 0, 1)
    img.putpalette(_PALETTE)
    return _png(img, transparency=_NODATA)


def _linear_step(span: float) -> float:
    """A 1-2-5 step giving about six intervals over span."""
    raw = span / 6.0
    e = 10.0 ** math.floor(math.log10(raw))
    return next(m * e for m in (1.0, 2.0, 5.0, 10.0) if m * e >= raw)


def linear_range(finite: np.ndarray) -> tuple[float, float]:
    """A round range over every value, for a linear scale (a map in dB)."""
    lo, hi = float(finite.min()), float(finite.max())
    if not hi > lo:
        return lo - 1.0, hi + 1.0
    step = _linear_step(hi - lo)
    return math.floor(lo / step) * step, math.ceil(hi / step) * step


def linear_ticks(lo: float, hi: float) -> list[float]:
    """Round values from lo to hi at a 1-2-5 step."""
    step = _linear_step(hi - lo)
    k0, k1 = math.ceil(lo / step - 1e-9), math.floor(hi / step + 1e-9)
    return [float(f"{k * step:.12g}") for k in range(k0, k1 + 1)]


# Hatchings of the nodes without a value, by why: (background, stripes) in grey.
# "Diagonal" runs one way, "cross" both ways, so the two read apart in grey.
HATCHES = {"diagonal": ((200, 200, 200), (90, 90, 90)),
           "cross": ((225, 225, 230), (95, 95, 105))}


def hatch(mask: np.ndarray, style: str = "diagonal") -> str:
    """Nodes of a north-up mask hatched grey (diagonal stripes, or a cross-hatch),
    the rest clear.

    Upsampled so the stripes stay stripes on a coarse grid."""
    k = max(1, min(4, 1200 // max(mask.shape)))
    big = np.repeat(np.repeat(mask, k, axis=0), k, axis=1)
    ii, jj = np.indices(big.shape)
    stripe = (ii + jj) % 8 < 3
    if style == "cross":
        stripe |= (ii - jj) % 8 < 3
    idx = np.where(big, np.where(stripe, 2, 1), 0).astype(np.uint8)
    img = Image.fromarray(idx, mode="P")
    background, lines = HATCHES[style]
    img.putpalette([0, 0, 0, *background, *lines] + [0, 0, 0] * 253)
    return _png(img, transparency=bytes([0, 150, 220]))


def gap(mask: np.ndarray, g: plot.Gap) -> str:
    """Nodes of a north-up mask drawn as the map pictures draw that gap (``plot.GAPS``):
    its colour, with its hatch in black (dots for "....", diagonal stripes for "////"),
    the rest clear."""
    k = max(1, min(4, 1200 // max(mask.shape)))
    big = np.repeat(np.repeat(mask, k, axis=0), k, axis=1)
    ii, jj = np.ogrid[:big.shape[0], :big.shape[1]]  # broadcast: a byte a pixel, not 16
    if g.hatch.startswith("."):
        marks = (ii % 6 < 2) & (jj % 6 < 2)
    elif g.hatch:
        marks = (ii + jj) % 8 < 2
    else:
        marks = np.zeros(big.shape, dtype=bool)
    idx = np.where(big, np.where(marks, 2, 1), 0).astype(np.uint8)
    img = Image.fromarray(idx, mode="P")
    colour = [int(round(c * 255)) for c in to_rgb(g.colour)]
    img.putpalette([0, 0, 0, *colour, 0, 0, 0] + [0, 0, 0] * 253)
    return _png(img, transparency=bytes([0, 210, 230]))


def counts(count: np.ndarray, total: int) -> tuple[str, list[str]]:
    """A north-up count 0..total as a palette PNG, one colour a value (viridis in
    steps, as the command line's picture of the count draws it), and those colours
    for the legend."""
    cmap = colormaps["viridis"]
    norm = BoundaryNorm(np.arange(-0.5, total + 1.0), cmap.N)
    rgb = (cmap(norm(np.arange(total + 1)))[:, :3] * 255.0 + 0.5).astype(np.uint8)
    idx = np.ascontiguousarray(count, dtype=np.uint8)
    img = Image.frombuffer("P", (idx.shape[1], idx.shape[0]), idx, "raw", "P", 0, 1)
    img.putpalette(rgb.ravel().tobytes())
    return _png(img), ["#%02x%02x%02x" % tuple(int(c) for c in row) for row in rgb]


def isolines(values: np.ndarray, lat: np.ndarray, lon: np.ndarray, levels: list[float],
             scale: float, threshold: bool = False) -> dict:
    """Contours of the map at levels (in the display unit) as GeoJSON lines; a
    detection threshold's line (dB) says so in its label."""
    features = []
    if lat.shape[0] < 2 or lon.shape[0] < 2 or not levels:
        return {"type": "FeatureCollection", "features": features}
    k = max(1, math.ceil(max(lat.shape[0], lon.shape[0]) / _ISOLINE_NODES))
    z = np.ma.masked_invalid(values[::k, ::k] * scale)
    gen = contour_generator(x=lon[::k], y=lat[::k], z=z, line_type=LineType.Separate)
    for level in levels:
        lines = [np.round(seg, 4).tolist() for seg in gen.lines(level) if len(seg) > 1]
        if lines:
            props = ({"level": level, "label": f"{level:g} dB threshold", "threshold": True}
                     if threshold else {"level": level, "label": f"{level:g}"})
            features.append({"type": "Feature",
                             "geometry": {"type": "MultiLineString", "coordinates": lines},
                             "properties": props})
    return {"type": "FeatureCollection", "features": features}


@lru_cache(maxsize=1)
def coastlines_geojson() -> bytes:
    """The GSHHS crude shoreline as one GeoJSON MultiLineString (empty without it)."""
    rings = [np.round(np.column_stack([lon, lat]), 3).tolist() for lon, lat in plot.coastlines()]
    feature = {"type": "Feature", "properties": {"name": "coastline (GSHHS crude)"},
               "geometry": {"type": "MultiLineString", "coordinates": rings}}
    return json.dumps({"type": "FeatureCollection", "features": [feature] if rings else []},
                      separators=(",", ":")).encode("ascii")
