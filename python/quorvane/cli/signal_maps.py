"""`quorvane map --signal`: beside the GDOP map of a scenario driven by its
signal, the maps of the weakest difference's output SNR and of each
difference's sigma, and the share of nodes too weak to measure."""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import signal as qs
from ..formats.names import OutputNames
from ..products import MAP_FORMATS, MapOutput, save_png
from ..results import GdopMap
from .files import write_files

__all__ = ["SIGNAL_FORMATS", "signal_scenario", "write_signal_maps", "write_signal_file",
           "print_too_weak", "too_weak_line"]

# The formats a signal map is written in: those that carry its unit (or none).
SIGNAL_FORMATS = ("png", "tif", "nc", "asc")


def signal_scenario(scn) -> bool:
    """Whether the scenario's sigmas come from its signal."""
    return scn.constellation is not None and scn.constellation.signal is not None


@dataclass
class _SignalOutput(MapOutput):
    """A signal map written by the map's own writers, with its own unit and name."""
    units: str = "dB"
    long_name: str = ""

    def metadata(self) -> dict:
        meta = super().metadata()
        meta.update(units=self.units, title=f"{self.scenario.title}: {self.long_name}")
        return meta


def _plot(lat, lon, values, label: str, title: str, threshold: float | None, why: str):
    from .. import plot  # noqa: F401  (the package's matplotlib set-up, Agg)
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(8, 6))
    masked = np.ma.masked_invalid(values)
    mesh = ax.pcolormesh(lon, lat, masked, shading="nearest", cmap="viridis")
    ax.set_facecolor("0.85")
    cb = fig.colorbar(mesh, ax=ax)
    cb.set_label(label)
    if threshold is not None and np.isfinite(values).any():
        cs = ax.contour(lon, lat, masked, levels=[threshold], colors="red", linewidths=1.2)
        ax.clabel(cs, fmt=lambda v: f"{v:g} dB threshold", fontsize=8)
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    ax.set_title(title, fontsize=10)
    ax.text(0.01, 0.01, f"grey: {why}", transform=ax.transAxes, fontsize=8)
    return fig


def too_weak_line(scn, weak: np.ndarray, hidden: np.ndarray) -> str:
    """'NAME: 6.4 % of the nodes in sight too weak to measure (...)'."""
    return f"{scn.name}: {qs.too_weak_text(weak, hidden)}"


def print_too_weak(scn, gmap: GdopMap) -> None:
    """The share of a signal-driven map's nodes too weak to measure."""
    lon, lat = np.meshgrid(gmap.lon, gmap.lat)
    p = qs.signal_points(scn.constellation_now().description, lon, lat)
    print(too_weak_line(scn, p.too_weak, gmap.hidden))


def write_signal_file(scn, gmap: GdopMap, layer: qs.SignalLayer, values: np.ndarray, fmt: str,
                      path: Path) -> None:
    """One signal map (``values`` on the map's grid) as a file of format ``fmt``, one of
    SIGNAL_FORMATS: the picture, or the map's own writer with the layer's unit."""
    if fmt == "png":
        why = ("out of sight" if layer.index is None
               else "too weak to measure, or out of sight")
        fig = _plot(gmap.lat, gmap.lon, values, layer.label,
                    f"{scn.title}\n{layer.long_name}", layer.threshold_db, why)
        save_png(fig, path)
        return
    out = _SignalOutput(scn, GdopMap(gmap.configuration, gmap.lat, gmap.lon, values,
                                     gmap.inputs, gmap.visible, gmap.elevation_mask_deg),
                        False, units=layer.unit, long_name=layer.long_name)
    MAP_FORMATS[fmt].write(out, path)


def write_signal_maps(scn, gmap: GdopMap, formats, names: OutputNames) -> list[Path]:
    """Write the output-SNR and sigma maps in the chosen formats (those of
    SIGNAL_FORMATS); print the share of nodes too weak and the output SNR's
    range. The values are the library's at each node, as the map used them."""
    d = scn.constellation_now().description
    lon, lat = np.meshgrid(gmap.lon, gmap.lat)
    p = qs.signal_points(d, lon, lat)
    hidden = gmap.hidden
    weak = p.too_weak & ~hidden
    margin = np.where(hidden, np.nan, p.margin_db)
    layers = [(layer, layer.values(p, hidden)) for layer in qs.signal_layers(d)]
    snr = layers[0][1]
    print(too_weak_line(scn, weak, hidden) + f"; the weakest difference's output SNR from "
          f"{np.nanmin(snr):.1f} dB to {np.nanmax(snr):.1f} dB, its margin from "
          f"{np.nanmin(margin):.1f} dB to {np.nanmax(margin):.1f} dB")
    written = []
    for layer, values in layers:
        for f in formats:
            if f not in SIGNAL_FORMATS:
                continue
            paths = MAP_FORMATS[f].paths(names, scn.name, layer.part)
            write_files(paths, lambda: write_signal_file(scn, gmap, layer, values, f, paths[0]))
            written += paths
    left = [f for f in formats if f not in SIGNAL_FORMATS]
    if left:
        print(f"{scn.name}: the signal maps are written as {', '.join(SIGNAL_FORMATS)} "
              f"only (not {', '.join(left)}, whose columns and legends are GDOP's)")
    return written
