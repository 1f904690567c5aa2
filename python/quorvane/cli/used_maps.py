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
    from .. import plot  # noqa: F401  (the package's matplotlib set-up, Agg)
    import matplotlib.pyplot as plt
    from matplotlib.colors import BoundaryNorm
    total = len(scn.constellation.measurements)
    fig, ax = plt.subplots(figsize=(8, 6))
    norm = BoundaryNorm(np.arange(-0.5, total + 1.0), plt.get_cmap("viridis").N)
    mesh = ax.pcolormesh(gmap.lon, gmap.lat, gmap.measurements_used, shading="nearest",
                         cmap="viridis", norm=norm)
    cb = fig.colorbar(mesh, ax=ax, ticks=range(total + 1))
    cb.set_label(f"measurements used, of {total}")
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    ax.set_title(f"{scn.title}\nmeasurements used at each node "
                 f"(satellites at or above {gmap.elevation_mask_deg:g}° elevation)", fontsize=10)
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
