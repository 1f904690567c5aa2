"""`quorvane map` of a constellation under a line-of-sight mask: beside the
GDOP map, the map of how many of its measurements each node uses (those
whose satellites it sees), and the share of nodes that lost some."""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..formats.names import OutputNames
from ..products import MAP_FORMATS, MapOutput, save_png
from ..results import GdopMap
from .files import write_files

__all__ = ["USED_FORMATS", "write_used_maps", "used_line"]

# The formats the count is written in: those that carry its own unit.
USED_FORMATS = ("png", "tif")
PART = "measurements-used"


@dataclass
class _UsedOutput(MapOutput):
    """The count map through the map's own writers, with its own unit."""

    def metadata(self) -> dict:
        meta = super().metadata()
        meta.update(units="1", title=f"{self.scenario.title}: measurements used at each node")
        return meta


def used_line(scn, gmap: GdopMap) -> str | None:
    """'x % of the nodes lost a measurement ...', or None where none did."""
    used = gmap.measurements_used
    total = len(scn.constellation.measurements)
    lost = used < total
    if not lost.any():
        return None
    return (f"{scn.name}: {np.count_nonzero(lost) / used.size * 100:.1f} % of the nodes lost "
            f"a measurement through a satellite below the {gmap.elevation_mask_deg:g}° "
            f"elevation mask and kept the others ({int(used.min())} to {total} of {total} "
            f"used; no value only where those left do not fix the position)")


def _plot(scn, gmap: GdopMap):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.colors import BoundaryNorm
    from matplotlib.figure import Figure
    from matplotlib import colormaps
    from .. import plot
    total = len(scn.constellation.measurements)
    used = gmap.measurements_used
    lon, lat = np.asarray(gmap.lon), np.asarray(gmap.lat)
    aspect = 1.0 / max(np.cos(np.radians(float(np.mean(lat)))), 0.2)
    span_lon = float(np.ptp(lon)) if lon.size > 1 else 1.0
    span_lat = float(np.ptp(lat)) if lat.size > 1 else 1.0
    ratio = min(max(span_lat * aspect / max(span_lon, 1e-9), 0.45), 1.6)
    fig = Figure(figsize=(9.0, 9.0 * ratio * 0.85 + 1.4), dpi=110)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot(1, 1, 1)
    cmap = colormaps["viridis"]
    norm = BoundaryNorm(np.arange(-0.5, total + 1.0), cmap.N)
    mesh = ax.pcolormesh(lon, lat, used, shading="nearest", cmap=cmap, norm=norm)
    cb = fig.colorbar(mesh, ax=ax, ticks=range(total + 1), shrink=0.85)
    cb.set_label(f"measurements used, of {total}")
    hx = 0.5 * (span_lon / max(lon.size - 1, 1) if lon.size > 1 else 1.0)
    hy = 0.5 * (span_lat / max(lat.size - 1, 1) if lat.size > 1 else 1.0)
    x0, x1, y0, y1 = lon.min() - hx, lon.max() + hx, lat.min() - hy, lat.max() + hy
    for x, y in plot.coastlines():
        if x.size and x.max() >= x0 and x.min() <= x1 and y.max() >= y0 and y.min() <= y1:
            ax.plot(x, y, color="black", lw=0.6, alpha=0.85)
    ax.set_xlim(x0, x1)
    ax.set_ylim(y0, y1)
    ax.set_aspect(aspect)
    ax.set_xlabel("longitude (°)")
    ax.set_ylabel("latitude (°)")
    lost = used < total
    share = (f"{np.count_nonzero(lost) / used.size * 100:.1f} % of the nodes lost a measurement"
             if lost.any() else f"every node uses all {total}")
    ax.set_title(f"{scn.title}\nmeasurements used at each node (satellites at or above "
                 f"{gmap.elevation_mask_deg:g}° elevation)\n{share}", fontsize=10)
    fig.tight_layout()
    return fig


def write_used_maps(scn, gmap: GdopMap, formats, names: OutputNames) -> list[Path]:
    """Write NAME-measurements-used in the chosen formats of USED_FORMATS."""
    layer = GdopMap(gmap.configuration, gmap.lat, gmap.lon,
                    gmap.measurements_used.astype(np.float64), gmap.inputs, None,
                    gmap.elevation_mask_deg)
    written = []
    for f in formats:
        if f not in USED_FORMATS:
            continue
        paths = MAP_FORMATS[f].paths(names, scn.name, PART)
        if f == "png":
            fig = _plot(scn, gmap)
            write_files(paths, lambda: save_png(fig, paths[0]))
        else:
            out = _UsedOutput(scn, layer, False)
            write_files(paths, lambda: MAP_FORMATS[f].write(out, paths[0]))
        written += paths
    return written
