"""Pictures of GDOP maps and error ellipses (matplotlib, drawn off-screen).

Coastlines come from the GSHHS crude shoreline (scale 'c', level 1) that
Debian's python-cartopy-data installs, read from disk with cartopy's shapefile
reader: nothing is ever downloaded, and without cartopy the maps are drawn
without coastlines.
"""
from __future__ import annotations

import math
import os
from functools import lru_cache
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.colors import LogNorm, to_rgb
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import Patch
from matplotlib.path import Path as MplPath
from matplotlib.ticker import FuncFormatter
from matplotlib.transforms import Bbox

from . import checks, configurations, geodesy
from .configurations import REFERENCE, STATION
from .results import ErrorEllipse, GdopMap

__all__ = ["plot_map", "plot_ellipse", "plot_budget", "plot_comparison", "coastlines", "save",
           "NO_VALUE_COLOUR", "ELLIPSE_COLOUR", "HIDDEN_COLOUR", "nice_floor", "nice_ceil",
           "GAPS", "Gap", "gap_masks", "draw_gaps", "readable_levels"]

# Where a map has no value (NaN: degenerate geometry) the axes show through.
NO_VALUE_COLOUR = "#d9d9d9"
ELLIPSE_COLOUR = "#e7298a"
# Where a satellite is out of sight: a dark hatched fill, distinct from the
# light grey of degenerate nodes and from every colour of the scale.
HIDDEN_COLOUR = "#6b6b7b"
HIDDEN_HATCH = "////"


@dataclass(frozen=True)
class Gap:
    """A reason a node has no value, drawn one way in every picture (maps, statistics,
    every frame of an animation) with one legend entry.

    ``colour`` fills the nodes; ``hatch`` (a matplotlib hatch, "" for none) is drawn over
    them in black; ``label`` is the legend's text, ``{mask}`` the elevation mask (degrees).
    """
    key: str
    colour: str
    hatch: str
    label: str

    def patch(self, mask_deg: float | None) -> Patch:
        return Patch(facecolor=self.colour, hatch=self.hatch or None, edgecolor="black",
                     lw=0.0, label=self.label.format(mask=mask_deg if mask_deg is not None
                                                     else 0.0))


# The reasons, in the order they are drawn and listed. A node is given the first that holds
# (`gap_masks`): out of sight before no value. Another reason (a signal too weak to detect)
# is one more entry here, before "no_value", and its mask given to `gap_masks`.
GAPS = (
    Gap("hidden", HIDDEN_COLOUR, HIDDEN_HATCH,
        "no line of sight: a satellite below {mask:g}° elevation"),
    Gap("too_weak", "#c8b8a8", "....",
        "no value: signal below the detection threshold (too weak to measure)"),
    Gap("no_value", NO_VALUE_COLOUR, "", "no value: degenerate geometry"),
)


def too_weak_nodes(gmap: GdopMap, scenario) -> np.ndarray | None:
    """The nodes of a scenario driven by its signal where a difference misses its
    detection threshold (None for another scenario)."""
    return too_weak_at(scenario, gmap.lon, gmap.lat)


def too_weak_at(scenario, lon, lat, where: np.ndarray | None = None) -> np.ndarray | None:
    """The nodes of the grid lon x lat where a difference of a scenario driven by its
    signal misses its detection threshold, the satellites at the scenario's first epoch
    (None for another scenario); only the nodes `where` holds are asked (the others False:
    out of sight, say, which every picture draws first)."""
    c = getattr(scenario, "constellation", None)
    if c is None or c.signal is None:
        return None
    from . import signal as qs
    lon, lat = np.meshgrid(lon, lat)
    description = scenario.constellation_now().description
    if where is None:
        return qs.signal_points(description, lon, lat).too_weak
    out = np.zeros(lon.shape, dtype=bool)
    if where.any():
        out[where] = qs.signal_points(description, lon[where], lat[where]).too_weak
    return out


def gap_masks(values: np.ndarray, hidden: np.ndarray | None = None,
              **reasons: np.ndarray | None) -> dict[str, np.ndarray]:
    """For each of GAPS, the nodes it covers: `hidden` (out of sight) and any other reason
    by its key, each node given the first reason in GAPS order that holds; "no_value" the
    nodes without a value (NaN, or a GDOP that is not positive) that no reason explains."""
    v = np.asarray(values)
    with np.errstate(invalid="ignore"):
        left = ~(v > 0)
    given = {"hidden": hidden, **reasons}
    out, taken = {}, np.zeros(v.shape, dtype=bool)
    for gap in GAPS:
        if gap.key == "no_value":
            continue
        m = given.get(gap.key)
        m = np.zeros(v.shape, dtype=bool) if m is None else np.asarray(m, dtype=bool) & ~taken
        out[gap.key] = m
        taken |= m
    out["no_value"] = left & ~taken
    return out


def draw_gaps(ax, masks: dict, mask_deg: float | None, lon, lat, extent, half) -> list[Patch]:
    """The nodes of each of GAPS that `masks` holds, filled (and hatched) on ax; the legend
    entries of those present, in GAPS order."""
    handles = []
    for gap in GAPS:
        m = masks.get(gap.key)
        if m is None or not m.any():
            continue
        _draw_nodes(ax, m, gap, lon, lat, extent, half)
        handles.append(gap.patch(mask_deg))
    return handles


def _draw_nodes(ax, nodes, gap: Gap, lon, lat, extent, half) -> None:
    img = nodes.astype(float)
    lon, lat = np.asarray(lon), np.asarray(lat)
    if lon.shape[0] > 1 and lon[0] > lon[-1]:
        img = img[:, ::-1]
    if lat.shape[0] > 1 and lat[0] > lat[-1]:
        img = img[::-1]
    box = (extent[0] - half[0], extent[1] + half[0], extent[2] - half[1], extent[3] + half[1])
    rgba = np.zeros(img.shape + (4,))
    rgba[..., :3] = to_rgb(gap.colour)
    rgba[..., 3] = img
    ax.imshow(rgba, origin="lower", interpolation="nearest", extent=box, zorder=1.5)
    if gap.hatch and img.shape[0] > 1 and img.shape[1] > 1:
        xs = np.linspace(box[0] + half[0], box[1] - half[0], img.shape[1])
        ys = np.linspace(box[2] + half[1], box[3] - half[1], img.shape[0])
        k = max(1, int(math.ceil(max(img.shape) / 600)))
        ax.contourf(xs[::k], ys[::k], img[::k, ::k], levels=[0.5, 1.5], colors="none",
                    hatches=[gap.hatch], zorder=1.6)


# The marks of the ground points on a map, by their role: the marker on the
# map, its size in the legend and the name's offset (points).
_GROUND_MARKS = {
    STATION: (dict(marker="^", ms=10, mfc="#e41a1c", mec="white", mew=1.2), 9, (6, 6)),
    REFERENCE: (dict(marker="*", ms=15, mfc="#ffd92f", mec="black", mew=0.8), 13, (7, -12)),
}

_GSHHS = os.path.join("shapefiles", "gshhs", "c", "GSHHS_c_L1.shp")


def _gshhs_path() -> str | None:
    dirs = []
    # pyproj (under cartopy) looks for its data below sys.prefix, which in a
    # virtual environment is not where Debian installs it.
    if not (os.environ.get("PROJ_DATA") or os.environ.get("PROJ_LIB")) and \
            os.path.isdir("/usr/share/proj"):
        os.environ["PROJ_DATA"] = "/usr/share/proj"
    try:
        import cartopy
        for key in ("pre_existing_data_dir", "data_dir", "repo_data_dir"):
            d = cartopy.config.get(key)
            if d:
                dirs.append(d)
    except Exception:
        return None
    dirs.append("/usr/share/cartopy/data")
    for d in dirs:
        p = os.path.join(d, _GSHHS)
        if os.path.isfile(p):
            return p
    return None


@lru_cache(maxsize=1)
def coastlines() -> tuple[tuple[np.ndarray, np.ndarray], ...]:
    """Shoreline rings as (lon, lat) arrays in degrees; empty when unavailable."""
    path = _gshhs_path()
    if path is None:
        return ()
    try:
        import logging
        from cartopy.io.shapereader import Reader
        # pyshp notes the few rings of this file stored as holes; they are
        # drawn as outlines all the same.
        logging.getLogger("shapefile").setLevel(logging.ERROR)
        rings = []
        for geom in Reader(path).geometries():
            polys = getattr(geom, "geoms", [geom])
            for poly in polys:
                xy = np.asarray(poly.exterior.coords)
                rings.append((xy[:, 0].copy(), xy[:, 1].copy()))
        return tuple(rings)
    except Exception:
        return ()


def nice_floor(x: float) -> float:
    """The largest 1, 2 or 5 times a power of ten at or below x (> 0)."""
    e = math.floor(math.log10(x))
    for m in (5, 2, 1):
        if m * 10 ** e <= x:
            return m * 10.0 ** e
    return 10.0 ** e


def nice_ceil(x: float) -> float:
    """The smallest 1, 2 or 5 times a power of ten at or above x (> 0)."""
    e = math.floor(math.log10(x))
    for m in (1, 2, 5, 10):
        if m * 10 ** e >= x:
            return m * 10.0 ** e
    return 10.0 ** (e + 1)


def _round_levels(lo: float, hi: float) -> list[float]:
    """Round values from lo to hi: 1-2-5 per decade, finer over a narrow range."""
    mantissas = (1, 2, 5) if hi / lo >= 30.0 else (1, 1.5, 2, 3, 5, 7)
    out = []
    e = math.floor(math.log10(lo)) - 1
    while 10.0 ** e <= hi * 10:
        for m in mantissas:
            v = m * 10.0 ** e
            if lo <= v <= hi * (1 + 1e-12):
                out.append(v)
        e += 1
    return out


def _label(v: float) -> str:
    return f"{v:g}"


def _map_unit(values_m: np.ndarray) -> tuple[str, float]:
    finite = values_m[np.isfinite(values_m) & (values_m > 0)]
    if finite.size and np.median(finite) >= 1000.0:
        return "km", 1e-3
    return "m", 1.0


def _magnification(ellipses: list[ErrorEllipse], span_deg: float) -> int:
    """1, 2, 5, 10, ... so the largest ellipse spans about a twentieth of the map."""
    sizes = [np.nanmax(np.hypot(e.lon - e.target[0], e.lat - e.target[1])) for e in ellipses
             if e.drawable]
    sizes = [s for s in sizes if s > 0]
    if not sizes:
        return 1
    want = 0.05 * span_deg / max(sizes)
    if want <= 1.0:
        return 1
    return int(nice_floor(want))


def _degrees(axis, lon: bool):
    def f(v, _pos):
        if lon:
            # A map across 180 has continuous longitudes: 190 reads 170°W.
            v = checks.wrap_lon(v)
            h = "E" if 0 < v < 180 else "W" if v < 0 else ""
        else:
            h = "N" if v > 0 else "S" if v < 0 else ""
        return f"{abs(v):g}°{h}"
    axis.set_major_formatter(FuncFormatter(f))


def _draw_coast(ax, extent) -> bool:
    """Draw the shorelines near extent; True if one shows inside it."""
    x0, x1, y0, y1 = extent
    # The shorelines lie in [-180, 180]; a view across 180 takes them again
    # shifted by 360 on the side it reaches past.
    segs = [np.column_stack([lon + k, lat]) for lon, lat in coastlines()
            for k in (-360.0, 0.0, 360.0)
            if not (lon.max() + k < x0 or lon.min() + k > x1 or lat.max() < y0
                    or lat.min() > y1)]
    if segs:
        ax.add_collection(LineCollection(segs, colors="black", linewidths=0.6, alpha=0.85,
                                         zorder=3))
    # A ring whose bounds overlap the view may still pass outside it (a
    # patch of open sea inside a large coast's box): no coastline to claim.
    view = Bbox.from_extents(x0, y0, x1, y1)
    return any(MplPath(seg).intersects_bbox(view, filled=False) for seg in segs)


def _sat_points(config, inputs: dict):
    """Each satellite's geodetic sub-point (keyword, lon, lat), where the
    ellipsoid normal through it meets the surface."""
    return [(name, *geodesy.sub_point(state[:3]))
            for name, state in config.satellites_in(inputs)]


def _near(x: float, centre: float) -> float:
    """x moved by a multiple of 360 to lie within 180 degrees of centre."""
    return x - 360.0 * round((x - centre) / 360.0)


def _ground_points(config, inputs: dict, names: dict):
    """(role, name, lon, lat, legend label) of the ground points a map marks:
    the station and reference records, or a constellation's ground
    receivers and reference emitters."""
    return list(config.ground_points(inputs, names))


def _title_text(config, inputs: dict) -> str:
    """The standard deviations of a call's inputs, or a constellation's summary."""
    return config.errors_text(inputs)


def _frame(ax, extent, aspect: float) -> None:
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_aspect(aspect)


def _grid_figure(lon: np.ndarray, lat: np.ndarray):
    """Figure and axes for a picture of a grid with axes lon and lat (degrees).

    Returns (figure, axes, extent, aspect): extent is (lon_min, lon_max,
    lat_min, lat_max); the aspect makes a degree of longitude at the middle
    latitude as long as it is on the ground. The figure's height follows the
    region's shape. Limits and aspect are set first, so a colour bar is cut
    to the axes' final size; grey shows where nothing is drawn (a map's NaN,
    degenerate geometry).
    """
    extent = (float(min(lon[0], lon[-1])), float(max(lon[0], lon[-1])),
              float(min(lat[0], lat[-1])), float(max(lat[0], lat[-1])))
    mid_lat = 0.5 * (extent[2] + extent[3])
    aspect = 1.0 / max(math.cos(math.radians(mid_lat)), 0.2)
    w_deg, h_deg = max(extent[1] - extent[0], 1e-9), max(extent[3] - extent[2], 1e-9)
    ratio = min(max(h_deg * aspect / w_deg, 0.45), 1.6)
    fig = Figure(figsize=(10.0, 10.0 * ratio * 0.85 + 1.2), dpi=110)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot(1, 1, 1)
    ax.set_facecolor(NO_VALUE_COLOUR)
    _frame(ax, extent, aspect)
    return fig, ax, extent, aspect


def _picture_grid(gmap: GdopMap, fig: Figure):
    """The map at the figure's pixel resolution: (values, factor, image extent).

    A map with more nodes than the figure has pixels a side is reduced to
    blocks of factor x factor nodes, each the largest GDOP of its nodes (so
    no poor spot hides), and the picture's memory stays that of its pixels
    whatever the map's size. The extent is that of the image's pixels in
    degrees (left, right, bottom, top): half a step beyond the outer nodes,
    whole blocks for a reduced map.
    """
    from .formats.grid import block_reduce
    lon, lat = np.asarray(gmap.lon), np.asarray(gmap.lat)
    width, height = fig.get_size_inches() * fig.dpi
    factor = max(1, int(math.ceil(max(lon.shape[0] / width, lat.shape[0] / height))))
    hx = 0.5 * abs(float(lon[-1] - lon[0])) / max(lon.shape[0] - 1, 1) or 0.5
    hy = 0.5 * abs(float(lat[-1] - lat[0])) / max(lat.shape[0] - 1, 1) or 0.5
    if factor == 1:
        values = np.asarray(gmap.values, dtype=np.float64)
        return values, 1, (float(min(lon[0], lon[-1])) - hx, float(max(lon[0], lon[-1])) + hx,
                           float(min(lat[0], lat[-1])) - hy, float(max(lat[0], lat[-1])) + hy)
    values = block_reduce(gmap.values, factor, "max")

    def edges(axis, half, blocks):
        # Blocks start at the axis's first node, in the axis's direction.
        d = 1.0 if axis.shape[0] < 2 or axis[-1] >= axis[0] else -1.0
        a = float(axis[0]) - d * half
        b = a + d * blocks * factor * 2.0 * half
        return min(a, b), max(a, b)

    x0, x1 = edges(lon, hx, values.shape[1])
    y0, y1 = edges(lat, hy, values.shape[0])
    return values, factor, (x0, x1, y0, y1)


# A contour level is drawn only when its line has at most this many pieces on the map: a
# field that changes from node to node (a statistic over a moving pass) would otherwise be
# covered with rings and labels no one can read. At most this many levels are drawn.
_MAX_CONTOUR_PIECES = 12
_MAX_CONTOUR_LEVELS = 5


def readable_levels(x, y, z, levels) -> list[float]:
    """The levels among `levels` whose contours on z (masked, at nodes x, y) a reader can
    follow: at most _MAX_CONTOUR_PIECES pieces of line each, and at most
    _MAX_CONTOUR_LEVELS of them, spread over the range (every other one, and so on)."""
    import contourpy
    z = np.ma.masked_invalid(z)
    if z.count() == 0 or len(x) < 2 or len(y) < 2:
        return []
    gen = contourpy.contour_generator(np.asarray(x, float), np.asarray(y, float), z,
                                      line_type=contourpy.LineType.Separate)
    keep = [lv for lv in levels if z.min() <= lv <= z.max()
            and 0 < len(gen.lines(lv)) <= _MAX_CONTOUR_PIECES]
    k = max(1, math.ceil(len(keep) / _MAX_CONTOUR_LEVELS))
    return keep[::k]


def _contour_nodes(values, k: int, scale: float):
    """Every k-th node of the map (a strided view: no copy of the map), masked where
    it has no positive value, in the picture's unit."""
    sub = np.asarray(values[::k, ::k], dtype=np.float64) * scale
    return np.ma.masked_invalid(np.where(sub > 0, sub, np.nan))


def plot_map(gmap: GdopMap, scenario=None, ellipses: list[ErrorEllipse] | None = None,
             unit: str | None = None, magnification: int | None = None) -> Figure:
    """The GDOP map as a heat map with contours, markers and ellipses.

    Parameters
    ----------
    gmap : GdopMap
    scenario : Scenario, optional
        Names for the stations, satellites and targets, and the title.
    ellipses : list of ErrorEllipse, optional
        Drawn around their targets, to scale or magnified (said in the legend).
    unit : 'm' or 'km', optional
        Chosen from the values when not given.
    magnification : int, optional
        Ellipse magnification; chosen so the ellipses can be seen when not given.
    """
    lon, lat = np.asarray(gmap.lon), np.asarray(gmap.lat)
    fig, ax, extent, aspect = _grid_figure(lon, lat)
    values, factor, image_extent = _picture_grid(gmap, fig)
    if unit is None:
        unit, scale = _map_unit(values)
    else:
        scale = {"m": 1.0, "km": 1e-3}[unit]
    v = values * scale
    finite = v[np.isfinite(v) & (v > 0)]

    if finite.size:
        lo = nice_floor(float(finite.min()))
        hi = nice_ceil(float(np.percentile(finite, 98.0)))
        if hi <= lo:
            hi = lo * 10.0
        norm = LogNorm(vmin=lo, vmax=hi)
        masked = np.ma.masked_invalid(np.where(v > 0, v, np.nan))
        # An image, not a mesh: a world map at 0.05 degrees has 26 million
        # nodes. Nodes sit at the pixel centres.
        img = masked
        if lon.shape[0] > 1 and lon[0] > lon[-1]:
            img = img[:, ::-1]
        if lat.shape[0] > 1 and lat[0] > lat[-1]:
            img = img[::-1]
        mesh = ax.imshow(img, norm=norm, cmap="viridis", origin="lower", interpolation="nearest",
                         extent=image_extent, zorder=1)
        _frame(ax, extent, aspect)
        # An inset follows the axes' box after the aspect has shrunk it.
        cax = ax.inset_axes([1.025, 0.0, 0.03, 1.0])
        cb = fig.colorbar(mesh, cax=cax, extend="max")
        cb.set_label(f"GDOP ({unit})" if factor == 1 else
                     f"GDOP ({unit}), maximum over {factor} × {factor} nodes per pixel")
        levels = _round_levels(lo, hi)
        cb.set_ticks(levels)
        cb.set_ticklabels([_label(x) for x in levels])
        cb.minorticks_off()
        # Contours of a large map from every k-th node: the lines are the
        # same at the picture's resolution. Only levels the values cross: a
        # nearly flat map has none to draw.
        k = max(1, int(math.ceil(max(len(lon), len(lat)) / 1200)))
        sub = _contour_nodes(gmap.values, k, scale)
        crossed = readable_levels(lon[::k], lat[::k], sub, levels)
        if len(lon) > 1 and len(lat) > 1 and crossed:
            cs = ax.contour(lon[::k], lat[::k], sub, levels=crossed, colors="white",
                            linewidths=0.7, alpha=0.9, zorder=2)
            ax.clabel(cs, fmt=_label, fontsize=8, inline=True)
    else:
        why = (f"\n(every node has a satellite below {gmap.elevation_mask_deg:g}° elevation)"
               if gmap.hidden.all() else "")
        ax.text(0.5, 0.5, "no finite GDOP value in this region" + why, transform=ax.transAxes,
                ha="center", zorder=8)

    hx = 0.5 * abs(float(lon[-1] - lon[0])) / max(lon.shape[0] - 1, 1) or 0.5
    hy = 0.5 * abs(float(lat[-1] - lat[0])) / max(lat.shape[0] - 1, 1) or 0.5
    gaps = draw_gaps(ax, gap_masks(gmap.values, gmap.hidden,
                                   too_weak=too_weak_nodes(gmap, scenario)),
                     gmap.elevation_mask_deg, lon, lat, extent, (hx, hy))
    _frame(ax, extent, aspect)
    coast = _draw_coast(ax, extent)
    handles = []
    if coast:
        handles.append(Line2D([], [], color="black", lw=0.6, label="coastline (GSHHS crude)"))
    handles += gaps
    centre = 0.5 * (extent[0] + extent[1])

    inp = gmap.inputs
    config = configurations.configuration(gmap.configuration)
    names = scenario.names() if scenario is not None else {}
    for role, name, x, y, label in _ground_points(config, inp, names):
        mark, legend_ms, offset = _GROUND_MARKS[role]
        x = _near(x, centre)
        if not (extent[0] <= x <= extent[1] and extent[2] <= y <= extent[3]):
            continue  # off the map: neither drawn nor in the legend
        ax.plot(x, y, ls="", zorder=6, **mark)
        ax.annotate(name, (x, y), xytext=offset, textcoords="offset points", color="white",
                    fontsize=9, zorder=7, fontweight="bold")
        if label not in [h.get_label() for h in handles]:
            handles.append(Line2D([], [], ls="", marker=mark["marker"], ms=legend_ms,
                                  mfc=mark["mfc"], mec=mark["mec"], label=label))
    sat_in_view = False
    for i, (k, x, y) in enumerate(_sat_points(config, inp)):
        if not (math.isfinite(x) and math.isfinite(y)):
            continue  # no one place (a statistic over a window: the satellites move)
        x = _near(x, centre)
        if extent[0] <= x <= extent[1] and extent[2] <= y <= extent[3]:
            sat_in_view = True
            ax.plot(x, y, "D", ms=7, mfc="#ff7f00", mec="black", mew=0.8, zorder=6)
            # Alternate below and above: neighbouring sub-points are common.
            ax.annotate(names.get(k, k), (x, y), xytext=(0, -15 if i % 2 == 0 else 8),
                        textcoords="offset points", ha="center", color="#ff7f00", fontsize=9,
                        zorder=7, fontweight="bold")
    if sat_in_view:
        handles.append(Line2D([], [], ls="", marker="D", ms=7, mfc="#ff7f00", mec="black",
                              label="satellite sub-point"))

    if ellipses:
        span = min(max(extent[1] - extent[0], 1e-9), max(extent[3] - extent[2], 1e-9))
        mag = magnification if magnification is not None else _magnification(ellipses, span)
        drawn = []
        for i, e in enumerate(ellipses):
            tx, ty = e.target
            # The contour is continuous around its target: both move together.
            shift = _near(tx, centre) - tx
            ex = tx + shift + mag * (e.lon - tx)
            ey = ty + mag * (e.lat - ty)
            tx += shift
            # Only an ellipse with a contour that reaches into the map is drawn
            # and counted for the legend.
            if not (e.drawable and ex.max() >= extent[0] and ex.min() <= extent[1]
                    and ey.max() >= extent[2] and ey.min() <= extent[3]):
                continue
            drawn.append(e)
            ax.plot(ex, ey, color="white", lw=2.4, zorder=4)
            ax.plot(ex, ey, color=ELLIPSE_COLOUR, lw=1.3, zorder=5)
            ax.plot(tx, ty, "o", ms=3, color="black", zorder=5)
            if scenario is not None and i < len(scenario.targets):
                ax.annotate(scenario.targets[i].name, (tx, ty), xytext=(5, 5),
                            textcoords="offset points", fontsize=8, color="white", zorder=7)
        scale_text = "to scale" if mag == 1 else f"magnified ×{mag}"
        for p in dict.fromkeys(e.probability for e in drawn):
            handles.append(Line2D([], [], color=ELLIPSE_COLOUR, lw=1.5,
                                  label=f"{p * 100:g} % error ellipse, {scale_text}"))

    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    _degrees(ax.xaxis, lon=True)
    _degrees(ax.yaxis, lon=False)
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    ax.grid(True, color="white", alpha=0.25, lw=0.5)
    if handles:
        leg = ax.legend(handles=handles, loc="lower left", fontsize=8, framealpha=0.85)
        leg.set_zorder(10)
    title = f"{gmap.configuration} GDOP — {_title_text(config, inp)}"
    if scenario is not None:
        title += "\n" + scenario.title
    ax.set_title(title, fontsize=11)
    fig.tight_layout()
    return fig


def plot_ellipse(e: ErrorEllipse, name: str | None = None, title: str | None = None) -> Figure:
    """One error ellipse around its target, axes in degrees, semi-axes drawn."""
    fig = Figure(figsize=(7.0, 6.6), dpi=110)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot(1, 1, 1)
    tx, ty = e.target
    lon, lat = e.ring()
    aspect = 1.0 / max(math.cos(math.radians(ty)), 0.05)
    pct = f"{e.probability * 100:g} %"
    if e.drawable:
        ax.fill(lon, lat, color=ELLIPSE_COLOUR, alpha=0.18, zorder=1)
        ax.plot(lon, lat, color=ELLIPSE_COLOUR, lw=1.8, zorder=2,
                label=f"{pct} error ellipse")
        # The axes from the semi-axes and azimuth, metres to degrees locally.
        m_per_deg_lat = math.pi / 180.0 * 6371000.0
        m_per_deg_lon = m_per_deg_lat * math.cos(math.radians(ty))
        az = math.radians(e.azimuth)
        for length, ang, style, colour, lab in (
                (e.semi_major, az, "--", "#333333", f"semi-major ({pct}) {_dist(e.semi_major)}"),
                (e.semi_minor, az + math.pi / 2, ":", "#555555",
                 f"semi-minor ({pct}) {_dist(e.semi_minor)}")):
            if math.isfinite(length) and math.isfinite(ang):
                dx = length * math.sin(ang) / m_per_deg_lon
                dy = length * math.cos(ang) / m_per_deg_lat
                ax.plot([tx - dx, tx + dx], [ty - dy, ty + dy], color=colour, lw=1.1, ls=style,
                        zorder=2, label=lab)
        w = max(np.ptp(lon) / aspect, np.ptp(lat)) * 0.65
        ax.set_xlim(tx - w * aspect, tx + w * aspect)
        ax.set_ylim(ty - w, ty + w)
        if w > 1.0:  # crude shorelines mislead at a closer zoom
            _draw_coast(ax, (tx - w * aspect, tx + w * aspect, ty - w, ty + w))
    else:
        # Nothing to fit the view to: a degree around the target.
        ax.set_xlim(tx - aspect, tx + aspect)
        ax.set_ylim(max(ty - 1.0, -90.0), min(ty + 1.0, 90.0))
        if not e.visible:
            sats = ", ".join(f"{k} {v:.1f}°" for k, v in e.below_mask.items())
            text = (f"out of sight: no ellipse here\n(elevation {sats}, below the "
                    f"{e.elevation_mask_deg:g}° mask)")
        elif e.encloses_pole:
            text = (f"the ellipse encloses the {e.pole}:\nno contour in longitude/latitude "
                    "(its numbers below)")
        else:
            text = "degenerate geometry: no ellipse here"
        ax.text(0.5, 0.5, text, transform=ax.transAxes, ha="center")
    ax.plot(tx, ty, "+", ms=12, mew=1.5, color="black", zorder=3, label="target")
    # Without a ring the view is only a frame for the message: no aspect to keep.
    ax.set_aspect(aspect if e.drawable else "auto")
    ax.set_xlabel("longitude (°)")
    ax.set_ylabel("latitude (°)")
    ax.ticklabel_format(useOffset=False)
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _p: f"{checks.wrap_lon(v):g}"))
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", fontsize=9, framealpha=0.9)
    head = f"{e.configuration} error ellipse at {name or ''} ({checks.wrap_lon(tx):g}°, {ty:g}°)"
    ax.set_title(head.replace("at  (", "at ("), fontsize=11, fontweight="bold")
    info = (f"semi-major ({pct}) {_dist(e.semi_major)}, semi-minor ({pct}) "
            f"{_dist(e.semi_minor)}, azimuth {e.azimuth:.1f}° from North\n"
            f"one-sigma semi-axes {_dist(e.sigma_major)} and {_dist(e.sigma_minor)}")
    if math.isfinite(e.cep50):
        info += f"; CEP50 {_dist(e.cep50)}, R95 {_dist(e.r95)}"
    if not e.visible:
        info = "no numbers: no measurement reaches this target"
    ax.text(0.5, -0.13, info, transform=ax.transAxes, ha="center", fontsize=9)
    if title:
        fig.suptitle(title, fontsize=9, color="#333333")
    fig.tight_layout()
    return fig


def _dist(m: float) -> str:
    if not math.isfinite(m):
        return "NaN"
    return f"{m / 1e3:.3g} km" if m >= 1000.0 else f"{m:.3g} m"


# The margin kept around what a picture draws (inches).
PAD_INCHES = 0.15


def tight_box(fig: Figure) -> Bbox:
    """What the figure draws, with its margin, in inches: the box savefig's "tight" crops
    to, taken from the layout the figure already has (its text measured once), so saving
    draws the figure once instead of twice."""
    return fig.get_tightbbox(fig.canvas.get_renderer()).padded(PAD_INCHES)


def save(fig: Figure, path: str | Path, metadata: dict | None = None, **kw) -> None:
    """The figure as a file (PNG by its suffix), cropped to what it draws; metadata as
    savefig takes it."""
    fig.savefig(str(path), dpi=fig.dpi, bbox_inches=tight_box(fig), metadata=metadata, **kw)


_SOURCE_COLOURS = {n.keyword: n.colour for n in configurations.NUMBERS if n.colour}
# The colours of sources named at run time (a constellation's), in order.
_MORE_COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
                 "#7f7f7f", "#bcbd22", "#17becf")


def _source_colours(sources) -> dict:
    more = iter(_MORE_COLOURS * (len(sources) // len(_MORE_COLOURS) + 1))
    return {s: _SOURCE_COLOURS[s] if s in _SOURCE_COLOURS else next(more) for s in sources}


def plot_budget(budget, scenario=None) -> Figure:
    """Which error source dominates the position variance, over a map.

    Colour: the dominant source; lightness: its share (pale where the sources
    are close to even, full where one source is the whole variance).
    """
    from .configurations import SOURCE_NAMES
    lon, lat = np.asarray(budget.lon), np.asarray(budget.lat)
    fig, ax, extent, aspect = _grid_figure(lon, lat)

    sources = budget.sources
    colours = _source_colours(sources)
    dom = budget.dominant()
    n = len(sources)
    rgb = np.full(dom.shape + (3,), 0.85)
    for k, s in enumerate(sources):
        share = np.nan_to_num(budget.share[s], nan=0.0)
        # Share 1/n (even) maps to white, share 1 to the full colour.
        t = (np.clip((share - 1.0 / n) / (1.0 - 1.0 / n), 0.0, 1.0) if n > 1
             else np.ones_like(share))[..., None]
        colour = np.array(to_rgb(colours[s]))
        rgb = np.where((dom == k)[..., None], 1.0 - t * (1.0 - colour) * 0.9 - 0.05, rgb)
    if lon.shape[0] > 1 and lon[0] > lon[-1]:
        rgb = rgb[:, ::-1]
    if lat.shape[0] > 1 and lat[0] > lat[-1]:
        rgb = rgb[::-1]
    half = 0.5 * abs(float(budget.lon[1] - budget.lon[0])) if lon.shape[0] > 1 else 0.5
    halfy = 0.5 * abs(float(budget.lat[1] - budget.lat[0])) if lat.shape[0] > 1 else 0.5
    ax.imshow(rgb, origin="lower", interpolation="nearest", zorder=1,
              extent=(extent[0] - half, extent[1] + half, extent[2] - halfy, extent[3] + halfy))
    gaps = draw_gaps(ax, {"hidden": budget.hidden}, budget.elevation_mask_deg, lon, lat,
                     extent, (half, halfy))
    _frame(ax, extent, aspect)
    _draw_coast(ax, extent)
    handles = [Patch(color=colours[s], label=f"{SOURCE_NAMES.get(s, s)} "
                     f"(median share {np.nanmedian(budget.share[s]) * 100:.0f} %)")
               for s in sources]
    handles += gaps
    ax.legend(handles=handles, loc="lower left", fontsize=8, framealpha=0.9,
              title="dominant error source", title_fontsize=8)
    _degrees(ax.xaxis, lon=True)
    _degrees(ax.yaxis, lon=False)
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    title = f"{budget.configuration} error budget — dominant source of the position variance"
    if scenario is not None:
        title += f"\n{scenario.title} — {scenario.sigma_text()}"
    ax.set_title(title, fontsize=11)
    fig.tight_layout()
    return fig


def plot_comparison(gmaps: list[GdopMap], scenarios: list | None = None) -> Figure:
    """GDOP maps of one region side by side on one colour scale, so that
    what a change of geometry gains shows as a change of colour.

    Parameters
    ----------
    gmaps : list of GdopMap
        Maps of the same grid (the first one's extent frames them all).
    scenarios : list of Scenario, optional
        Their titles and the names of their satellites and ground points.
    """
    scenarios = scenarios or [None] * len(gmaps)
    all_values = np.concatenate([np.asarray(m.values, dtype=np.float64).ravel() for m in gmaps])
    unit, scale = _map_unit(all_values)
    finite = all_values[np.isfinite(all_values) & (all_values > 0)] * scale
    lon, lat = np.asarray(gmaps[0].lon), np.asarray(gmaps[0].lat)
    extent = (float(min(lon[0], lon[-1])), float(max(lon[0], lon[-1])),
              float(min(lat[0], lat[-1])), float(max(lat[0], lat[-1])))
    aspect = 1.0 / max(math.cos(math.radians(0.5 * (extent[2] + extent[3]))), 0.2)
    ratio = min(max((extent[3] - extent[2]) * aspect / max(extent[1] - extent[0], 1e-9), 0.45),
                1.6)
    fig = Figure(figsize=(7.0 * len(gmaps) + 1.2, 7.0 * ratio + 1.6), dpi=110)
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, len(gmaps), squeeze=False)[0]
    norm = levels = None
    if finite.size:
        lo = nice_floor(float(finite.min()))
        hi = nice_ceil(float(np.percentile(finite, 98.0)))
        norm = LogNorm(vmin=lo, vmax=hi if hi > lo else lo * 10.0)
        levels = _round_levels(norm.vmin, norm.vmax)
    mesh = None
    for ax, gmap, scn in zip(axes, gmaps, scenarios):
        ax.set_facecolor(NO_VALUE_COLOUR)
        v = np.asarray(gmap.values, dtype=np.float64) * scale
        masked = np.ma.masked_invalid(np.where(v > 0, v, np.nan))
        glon, glat = np.asarray(gmap.lon), np.asarray(gmap.lat)
        img = masked
        if glon.shape[0] > 1 and glon[0] > glon[-1]:
            img = img[:, ::-1]
        if glat.shape[0] > 1 and glat[0] > glat[-1]:
            img = img[::-1]
        hx = 0.5 * abs(float(glon[-1] - glon[0])) / max(glon.shape[0] - 1, 1) or 0.5
        hy = 0.5 * abs(float(glat[-1] - glat[0])) / max(glat.shape[0] - 1, 1) or 0.5
        if norm is not None:
            mesh = ax.imshow(img, norm=norm, cmap="viridis", origin="lower",
                             interpolation="nearest", zorder=1,
                             extent=(extent[0] - hx, extent[1] + hx, extent[2] - hy,
                                     extent[3] + hy))
            crossed = readable_levels(glon, glat, masked, levels)
            if len(glon) > 1 and len(glat) > 1 and crossed:
                cs = ax.contour(glon, glat, masked, levels=crossed, colors="white",
                                linewidths=0.7, alpha=0.9, zorder=2)
                ax.clabel(cs, fmt=_label, fontsize=8, inline=True)
        gaps = draw_gaps(ax, gap_masks(gmap.values, gmap.hidden), gmap.elevation_mask_deg,
                         glon, glat, extent, (hx, hy))
        if gaps:
            ax.legend(handles=gaps, loc="lower left", fontsize=8, framealpha=0.85).set_zorder(10)
        _frame(ax, extent, aspect)
        _draw_coast(ax, extent)
        config = configurations.configuration(gmap.configuration)
        names = scn.names() if scn is not None else {}
        for role, name, x, y, _ in _ground_points(config, gmap.inputs, names):
            if extent[0] <= x <= extent[1] and extent[2] <= y <= extent[3]:
                ax.plot(x, y, ls="", zorder=6, **_GROUND_MARKS[role][0])
                ax.annotate(name, (x, y), xytext=_GROUND_MARKS[role][2],
                            textcoords="offset points", color="white", fontsize=9, zorder=7,
                            fontweight="bold")
        for i, (k, x, y) in enumerate(_sat_points(config, gmap.inputs)):
            if extent[0] <= x <= extent[1] and extent[2] <= y <= extent[3]:
                ax.plot(x, y, "D", ms=7, mfc="#ff7f00", mec="black", mew=0.8, zorder=6)
                ax.annotate(names.get(k, k), (x, y), xytext=(0, -15 if i % 2 == 0 else 8),
                            textcoords="offset points", ha="center", color="#ff7f00",
                            fontsize=9, zorder=7, fontweight="bold")
        ax.set_xlim(extent[0], extent[1])
        ax.set_ylim(extent[2], extent[3])
        _degrees(ax.xaxis, lon=True)
        _degrees(ax.yaxis, lon=False)
        ax.set_xlabel("longitude")
        ax.grid(True, color="white", alpha=0.25, lw=0.5)
        fin = v[np.isfinite(v)]
        median = f", median {np.median(fin):.3g} {unit}" if fin.size else ""
        head = scn.title if scn is not None else gmap.configuration
        ax.set_title(f"{gmap.configuration} GDOP{median}\n{head}\n"
                     f"{_title_text(config, gmap.inputs)}", fontsize=9)
    axes[0].set_ylabel("latitude")
    if mesh is not None:
        cb = fig.colorbar(mesh, ax=list(axes), extend="max", fraction=0.025, pad=0.02)
        cb.set_label(f"GDOP ({unit}), one scale for every map")
        cb.set_ticks(levels)
        cb.set_ticklabels([_label(x) for x in levels])
        cb.minorticks_off()
    return fig
