"""`quorvane map --compare-noise`: a scenario's map under both noise readings,
independent differences and shared channels, both computed through the
constellation model, side by side with their ratio in one picture."""
from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np

from .. import api
from .. import constellation as qc
from ..as_constellation import constellation_of
from ..formats.names import OutputNames
from ..products import save_png
from ..results import GdopMap
from .files import write_files

__all__ = ["readings", "write_noise_compare", "PART"]

PART = "noise"


def _constellation(scn) -> qc.Constellation:
    """The scenario as a constellation at its first epoch."""
    if scn.constellation is not None:
        return scn.constellation_now()
    kw = scn.common_kwargs()
    return constellation_of(scn.configuration, {k: kw[k] for k in scn.config.keywords})


def readings(scn, step=None, region=None, workers=None) -> dict[str, GdopMap]:
    """The scenario's map under independent and under shared noise, both as
    the constellation model computes them (at its mask)."""
    c = _constellation(scn)
    kw = scn.map_kwargs(step, region)
    return {noise: api.gdop_map("constellation", description=dataclasses.replace(c, noise=noise),
                                region=kw["region"], step=kw["step"], workers=workers,
                                elevation_mask_deg=kw["elevation_mask_deg"])
            for noise in (qc.INDEPENDENT, qc.SHARED)}


def _figure(scn, maps: dict[str, GdopMap]):
    from .. import plot  # noqa: F401  (the package's matplotlib set-up, Agg)
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm, TwoSlopeNorm
    ind, sh = maps[qc.INDEPENDENT], maps[qc.SHARED]
    with np.errstate(invalid="ignore", divide="ignore"):
        change = (sh.values / ind.values - 1.0) * 100.0
    both = np.concatenate([m.values[np.isfinite(m.values) & (m.values > 0)] for m in (ind, sh)])
    norm = LogNorm(both.min(), both.max()) if both.size else None
    fig, axes = plt.subplots(1, 3, figsize=(16, 5.2), constrained_layout=True)
    for ax, (noise, m) in zip(axes[:2], maps.items()):
        mesh = ax.pcolormesh(m.lon, m.lat, np.ma.masked_invalid(m.values / 1e3),
                             shading="nearest", cmap="viridis",
                             norm=None if norm is None else LogNorm(norm.vmin / 1e3,
                                                                    norm.vmax / 1e3))
        ax.set_title(f"{noise} noise: median {np.nanmedian(m.values) / 1e3:.3g} km",
                     fontsize=10)
    fig.colorbar(mesh, ax=axes[:2], label="GDOP (km)", shrink=0.9)
    finite = change[np.isfinite(change)]
    span = max(float(np.max(np.abs(finite))) if finite.size else 1.0, 1e-9)
    mesh = axes[2].pcolormesh(ind.lon, ind.lat, np.ma.masked_invalid(change), shading="nearest",
                              cmap="RdBu_r", norm=TwoSlopeNorm(0.0, -span, span))
    fig.colorbar(mesh, ax=axes[2], label="shared against independent (%)", shrink=0.9)
    axes[2].set_title(f"shared / independent − 1: median {np.median(finite):+.1f} %"
                      if finite.size else "shared / independent − 1", fontsize=10)
    for ax in axes:
        ax.set_facecolor("0.85")
        ax.set_xlabel("longitude")
        ax.set_ylabel("latitude")
    fig.suptitle(f"{scn.title}\nunder independent and under shared noise, both computed as a "
                 f"constellation (grey: no value)", fontsize=11)
    return fig


def write_noise_compare(scn, names: OutputNames, step=None, region=None,
                        workers=None) -> list[Path]:
    """Write NAME-noise.png and print each reading's median and their change."""
    maps = readings(scn, step, region, workers)
    ind, sh = (maps[n].values for n in (qc.INDEPENDENT, qc.SHARED))
    with np.errstate(invalid="ignore", divide="ignore"):
        change = (sh / ind - 1.0) * 100.0
    print(f"{scn.name}: median GDOP {np.nanmedian(ind):.4g} m under independent noise, "
          f"{np.nanmedian(sh):.4g} m under shared noise (median change "
          f"{np.nanmedian(change):+.1f} %), both computed as a constellation")
    path = names.path(".png", scn.name, PART)
    fig = _figure(scn, maps)
    write_files([path], lambda: save_png(fig, path))
    return [path]
