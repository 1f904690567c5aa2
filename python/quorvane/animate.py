"""Pictures over a time window: the animated GDOP map (GIF), the statistics maps that are
not metres (coverage, best epoch), and the ellipse numbers at a target against time.

Every frame of an animation shares one colour scale, fixed from the whole window, so a
colour means the same GDOP in every frame; each frame's title carries its epoch. A window of
more than `MAX_FRAMES` epochs is drawn every k-th epoch (k the smallest that fits), and the
pictures say so. Frames are written by matplotlib's PillowWriter (Pillow), the
Earth-orientation statement in the GIF's comment and in each PNG's Description.
"""
from __future__ import annotations

import math
from pathlib import Path

import numpy as np
from matplotlib.animation import PillowWriter
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.colors import LogNorm
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter

from . import configurations, geodesy, plot, timescale
from .configurations import REFERENCE, STATION
from .timeline import EllipseSeries, GdopSeries, hours

__all__ = ["MAX_FRAMES", "frame_indices", "animate_series", "plot_coverage", "plot_best",
           "plot_target_series", "save_png"]

# Frames in one animation at most; longer windows are subsampled.
MAX_FRAMES = 100
# Frames per second of the GIF.
FPS = 5

_MARKS = {STATION: dict(marker="^", ms=9, mfc="#e41a1c", mec="white", mew=1.0),
          REFERENCE: dict(marker="*", ms=13, mfc="#ffd92f", mec="black", mew=0.8)}


def frame_indices(n: int, max_frames: int = MAX_FRAMES) -> np.ndarray:
    """Every k-th epoch of n, k the smallest step giving at most max_frames frames."""
    if max_frames < 1:
        raise ValueError(f"max_frames must be >= 1, got {max_frames}")
    k = max(1, math.ceil(n / max_frames))
    return np.arange(0, n, k)


def _nice(x: float, up: bool) -> float:
    e = math.floor(math.log10(x))
    steps = (1, 2, 5, 10) if up else (5, 2, 1)
    for m in steps:
        v = m * 10.0 ** e
        if (v >= x) if up else (v <= x):
            return v
    return 10.0 ** (e + (1 if up else 0))


def _levels(lo: float, hi: float) -> list[float]:
    """1-2-5 values per decade from lo to hi."""
    out, e = [], math.floor(math.log10(lo))
    while 10.0 ** e <= hi:
        out += [m * 10.0 ** e for m in (1, 2, 5) if lo <= m * 10.0 ** e <= hi * (1 + 1e-12)]
        e += 1
    return out


def _degrees(ax) -> None:
    def fmt(hemis):
        def f(v, _pos):
            h = hemis[0] if v > 0 else hemis[1] if v < 0 else ""
            return f"{abs(v):g}°{h}"
        return FuncFormatter(f)
    ax.xaxis.set_major_formatter(fmt("EW"))
    ax.yaxis.set_major_formatter(fmt("NS"))


def _map_axes(lon: np.ndarray, lat: np.ndarray, width: float, dpi: int):
    extent = (float(min(lon[0], lon[-1])), float(max(lon[0], lon[-1])),
              float(min(lat[0], lat[-1])), float(max(lat[0], lat[-1])))
    aspect = 1.0 / max(math.cos(math.radians(0.5 * (extent[2] + extent[3]))), 0.2)
    w, h = max(extent[1] - extent[0], 1e-9), max(extent[3] - extent[2], 1e-9)
    ratio = min(max(h * aspect / w, 0.45), 1.6)
    fig = Figure(figsize=(width, (width - 1.9) * ratio + 1.6), dpi=dpi)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot(1, 1, 1)
    ax.set_facecolor(plot.NO_VALUE_COLOUR)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_aspect(aspect)
    segs = [np.column_stack([x, y]) for x, y in plot.coastlines()
            if not (x.max() < extent[0] or x.min() > extent[1] or y.max() < extent[2]
                    or y.min() > extent[3])]
    if segs:
        ax.add_collection(LineCollection(segs, colors="black", linewidths=0.6, alpha=0.85,
                                         zorder=3))
    _degrees(ax)
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    ax.grid(True, color="white", alpha=0.25, lw=0.5)
    return fig, ax, extent


def _image(ax, values, lon, lat, extent, **kw):
    hx = 0.5 * abs(float(lon[-1] - lon[0])) / max(lon.shape[0] - 1, 1) or 0.5
    hy = 0.5 * abs(float(lat[-1] - lat[0])) / max(lat.shape[0] - 1, 1) or 0.5
    # imshow would make the aspect equal: keep the map's (a degree of longitude at the
    # middle latitude as long as it is on the ground).
    im = ax.imshow(_oriented(values, lon, lat), origin="lower", interpolation="nearest",
                   aspect=ax.get_aspect(),
                   extent=(extent[0] - hx, extent[1] + hx, extent[2] - hy, extent[3] + hy),
                   zorder=1, **kw)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    return im


def _sub_points(states: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Geodetic lon, lat (degrees) below each state, (..., 6) -> (...)."""
    flat = np.asarray(states, dtype=np.float64).reshape(-1, states.shape[-1])
    pts = np.array([geodesy.sub_point(s) for s in flat]).reshape(*states.shape[:-1], 2)
    return pts[..., 0], pts[..., 1]


def _ground(ax, gs: GdopSeries, names: dict, extent) -> None:
    config = configurations.configuration(gs.configuration)
    for r in config.records:
        if r.role not in _MARKS or r.keyword not in gs.inputs:
            continue
        x, y = gs.inputs[r.keyword][:2]
        if extent[0] <= x <= extent[1] and extent[2] <= y <= extent[3]:
            ax.plot(x, y, ls="", zorder=6, **_MARKS[r.role])
            ax.annotate(names.get(r.keyword, r.role), (x, y), xytext=(6, -12),
                        textcoords="offset points", color="white", fontsize=8, zorder=7,
                        fontweight="bold")


def _targets(ax, targets, extent) -> None:
    for t in targets:
        if extent[0] <= t.lon <= extent[1] and extent[2] <= t.lat <= extent[3]:
            ax.plot(t.lon, t.lat, "o", ms=3.5, color="black", mec="white", mew=0.6, zorder=6)
            ax.annotate(t.name, (t.lon, t.lat), xytext=(4, 4), textcoords="offset points",
                        fontsize=7.5, color="white", zorder=7)


def _footnote(fig, text: str | None) -> None:
    if text:
        fig.text(0.5, 0.005, _wrap(text, 150), ha="center", va="bottom", fontsize=6,
                 color="#444444")


def _wrap(text: str, width: int) -> str:
    import textwrap
    return "\n".join(textwrap.wrap(text, width))


class _GifWriter(PillowWriter):
    """PillowWriter that also writes a GIF comment (the Earth-orientation statement)."""

    def __init__(self, comment: str | None, **kwargs):
        super().__init__(**kwargs)
        self.comment = comment

    def finish(self):
        frames = getattr(self, "_frames", None)
        if not self.comment or frames is None:
            return super().finish()
        frames[0].save(self.outfile, save_all=True, append_images=frames[1:],
                       duration=int(1000 / self.fps), loop=0,
                       comment=self.comment.encode("utf-8"))


def animate_series(gs: GdopSeries, path: str | Path, title: str, targets=(),
                   names: dict | None = None, max_frames: int = MAX_FRAMES,
                   progress=None) -> int:
    """Write the GDOP maps of gs as an animated GIF at path; returns the number of frames.

    title heads every frame (the epoch is added); targets are Places marked on the map;
    names gives the display names of the records by keyword; progress(done, total) is
    called after each frame.
    """
    frames = frame_indices(len(gs), max_frames)
    names = names or {}
    v = gs.values
    finite = v[np.isfinite(v) & (v > 0)]
    unit, scale = ("km", 1e-3) if finite.size and np.median(finite) >= 1000.0 else ("m", 1.0)
    fig, ax, extent = _map_axes(gs.lon, gs.lat, 8.0, 90)
    if finite.size:
        lo = _nice(float(finite.min()) * scale, up=False)
        hi = _nice(float(np.percentile(finite, 98.0)) * scale, up=True)
        norm = LogNorm(vmin=lo, vmax=hi if hi > lo else lo * 10.0)
    else:
        norm = LogNorm(vmin=1.0, vmax=10.0)
    im = _image(ax, v[frames[0]] * scale, gs.lon, gs.lat, extent, norm=norm, cmap="viridis")
    cax = ax.inset_axes([1.025, 0.0, 0.03, 1.0])
    cb = fig.colorbar(im, cax=cax, extend="max")
    cb.set_label(f"GDOP ({unit}), one scale for every frame")
    ticks = _levels(norm.vmin, norm.vmax)
    cb.set_ticks(ticks)
    cb.set_ticklabels([f"{x:g}" for x in ticks])
    cb.minorticks_off()
    _ground(ax, gs, names, extent)
    _targets(ax, targets, extent)
    # The sub-satellite tracks over the window, and a marker moving along them.
    sx, sy = _sub_points(gs.states)
    markers = []
    for s in range(sx.shape[1]):
        ax.plot(sx[:, s], sy[:, s], color="#ff7f00", lw=0.8, alpha=0.6, zorder=4)
        (m,) = ax.plot([], [], "D", ms=6, mfc="#ff7f00", mec="black", mew=0.7, zorder=6)
        markers.append(m)
    sat_names = [names.get(k, k) for k in gs.satellites]
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    k = frames[1] - frames[0] if len(frames) > 1 else 1
    every = "" if k == 1 else f", one frame every {k} epochs"

    def heading(i: int) -> str:
        return (f"{gs.configuration} GDOP at {gs.label(i)} (epoch {i + 1} of {len(gs)}{every})"
                f"\n{title}  ·  satellites: {', '.join(sat_names)} (◆ sub-points)")

    head = ax.set_title(heading(frames[0]), fontsize=10)  # before the layout leaves it room
    _footnote(fig, gs.earth_orientation)
    fig.tight_layout(rect=(0, 0.03 if gs.earth_orientation else 0, 1, 1))
    writer = _GifWriter(gs.earth_orientation, fps=FPS)
    with writer.saving(fig, str(path), dpi=fig.dpi):
        for done, i in enumerate(frames, start=1):
            im.set_data(_oriented(v[i] * scale, gs.lon, gs.lat))
            for s, m in enumerate(markers):
                m.set_data([sx[i, s]], [sy[i, s]])
            head.set_text(heading(i))
            writer.grab_frame()
            if progress is not None:
                progress(done, len(frames))
    return len(frames)


def _oriented(img, lon, lat):
    if lon.shape[0] > 1 and lon[0] > lon[-1]:
        img = img[:, ::-1]
    if lat.shape[0] > 1 and lat[0] > lat[-1]:
        img = img[::-1]
    return np.ma.masked_invalid(img)


def _statistic_figure(gs: GdopSeries, values, title: str, label: str, targets, names,
                      **image_kw) -> Figure:
    fig, ax, extent = _map_axes(gs.lon, gs.lat, 9.0, 110)
    im = _image(ax, values, gs.lon, gs.lat, extent, **image_kw)
    cax = ax.inset_axes([1.025, 0.0, 0.03, 1.0])
    cb = fig.colorbar(im, cax=cax)
    cb.set_label(label)
    _ground(ax, gs, names or {}, extent)
    _targets(ax, targets, extent)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_title(title, fontsize=10)
    _footnote(fig, gs.earth_orientation)
    fig.tight_layout(rect=(0, 0.04 if gs.earth_orientation else 0, 1, 1))
    return fig


def _window_text(gs: GdopSeries) -> str:
    return f"{gs.label(0)} to {gs.label(len(gs) - 1)}, {len(gs)} epochs"


def plot_coverage(gs: GdopSeries, coverage: np.ndarray, threshold_m: float, title: str,
                  targets=(), names=None) -> Figure:
    """The fraction of the window's epochs with GDOP at or below threshold_m, per node."""
    head = (f"{gs.configuration} coverage: fraction of the window with GDOP ≤ "
            f"{_distance(threshold_m)}\n{title}\n{_window_text(gs)}")
    return _statistic_figure(gs, coverage * 100.0, head, "time with GDOP ≤ threshold (%)",
                             targets, names, cmap="magma", vmin=0.0, vmax=100.0)


def plot_best(gs: GdopSeries, best: np.ndarray, title: str, targets=(), names=None) -> Figure:
    """The epoch of the smallest GDOP at each node, in hours (minutes for a window under 2
    hours) from the window's start."""
    h, unit = _elapsed(gs.time)
    when = np.where(best >= 0, h[np.clip(best, 0, None)], np.nan)
    head = (f"{gs.configuration} best time: the epoch of the smallest GDOP\n{title}\n"
            f"{_window_text(gs)}")
    span = float(h[-1]) if h[-1] > 0 else 1.0
    return _statistic_figure(gs, when, head, f"{unit} after {gs.label(0)}", targets, names,
                             cmap="viridis", vmin=0.0, vmax=span)


def _elapsed(time: np.ndarray) -> tuple[np.ndarray, str]:
    """Time since the first instant, in hours, or in minutes for a window under 2 hours,
    and its unit."""
    h = hours(time)
    return (h * 60.0, "minutes") if h[-1] < 2.0 else (h, "hours")


def _distance(m: float) -> str:
    return f"{m / 1e3:g} km" if m >= 1000.0 else f"{m:g} m"


def plot_target_series(es: EllipseSeries, title: str) -> Figure:
    """The ellipse at one target against time: axes at the probability, CEP50 and R95
    (log scale), the azimuth of the major axis; the best epoch marked."""
    fig = Figure(figsize=(9.0, 6.4), dpi=110)
    FigureCanvasAgg(fig)
    top, bottom = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1.3]})
    h, unit_t = _elapsed(es.time)
    pct = f"{es.probability * 100:g} %"
    unit, scale = ("km", 1e-3) if np.nanmedian(es.semi_major) >= 1000.0 else ("m", 1.0)
    for name, label, style in (("semi_major", f"semi-major ({pct})", "-"),
                               ("semi_minor", f"semi-minor ({pct})", "--"),
                               ("cep50", "CEP50", "-"), ("r95", "R95", ":")):
        y = getattr(es, name) * scale
        top.plot(h, np.where(y > 0, y, np.nan), style, lw=1.4, label=label)
    if es.best >= 0:
        top.axvline(h[es.best], color="#e7298a", lw=1.0, alpha=0.8,
                    label=f"best (smallest CEP50): {timescale.format_utc(es.time[es.best])}")
        bottom.axvline(h[es.best], color="#e7298a", lw=1.0, alpha=0.8)
    top.set_yscale("log")
    top.set_ylabel(f"distance ({unit})")
    top.grid(True, which="both", alpha=0.3)
    top.legend(fontsize=8, loc="best", framealpha=0.9)
    bottom.plot(h, es.azimuth, ".", ms=3, color="#333333")
    bottom.set_ylim(0, 180)
    bottom.set_yticks([0, 45, 90, 135, 180])
    bottom.set_ylabel("azimuth (°)")
    bottom.set_xlabel(f"{unit_t} after {timescale.format_utc(es.time[0])}")
    bottom.grid(True, alpha=0.3)
    top.set_title(f"{es.configuration} error ellipse at {es.name} ({es.target[0]:g}°, "
                  f"{es.target[1]:g}°) against time\n{title}", fontsize=10)
    _footnote(fig, es.earth_orientation)
    fig.tight_layout(rect=(0, 0.04 if es.earth_orientation else 0, 1, 1))
    return fig


def save_png(fig: Figure, path: str | Path, description: str | None = None) -> None:
    """The picture as PNG, the description (the Earth-orientation statement) in its
    metadata."""
    meta = {"Description": description} if description else None
    fig.savefig(str(path), dpi=fig.dpi, bbox_inches="tight", pad_inches=0.15, metadata=meta)
