"""Pictures over a time window: the animated GDOP map (GIF), the statistics maps that are
not metres (coverage, best epoch), and the ellipse numbers at a target against time.

Every frame of an animation shares one colour scale, fixed from all its frames, so a
colour means the same GDOP in every frame; each frame's title carries its epoch. A window of
more than `MAX_FRAMES` epochs is drawn every k-th epoch (k the smallest that fits), and the
pictures say so. The animation's figure is drawn once; each frame writes only the map's
pixels, the moving markers and the epoch into that drawing (`_Frames`), and Pillow writes
the GIF with one palette for every frame. The Earth-orientation statement goes in the GIF's
comment and in each PNG's Description.
"""
from __future__ import annotations

import io
import math
import os
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import matplotlib
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.colors import LogNorm
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter

from . import checks, configurations, geodesy, plot, timescale
from .configurations import REFERENCE, STATION
from .timeline import EllipseSeries, GdopSeries, hours

__all__ = ["MAX_FRAMES", "frame_indices", "animate_series", "plot_coverage", "plot_best",
           "plot_in_sight", "time_of_best", "plot_target_series", "save_png"]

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


# The no-line-of-sight hatch in the frames: a black line one pixel wide every this many
# pixels along the diagonal, as plot.HIDDEN_HATCH draws it on a map.
_STRIPE_PX = 6
# The too-weak dots in the frames: a black pixel every this many pixels across and down, as
# the "...." hatch dots it on a map.
_DOT_PX = 4
_GAP_COLOURS = {g.key: g.colour for g in plot.GAPS}


def _rgb(colour: str) -> np.ndarray:
    from matplotlib.colors import to_rgb
    return np.round(np.array(to_rgb(colour)) * 255.0).astype(np.uint8)


class _Frames:
    """The animation's figure drawn by matplotlib twice (the layer over the map alone, then
    the rest); each frame is then made without it: the map's pixels written into the axes'
    box of that drawing, the fixed layer over the map (coastlines, grid, places, tracks,
    legend, frame) laid on them, the satellites' markers and the title drawn by Pillow. The
    map's pixels sample the node nearest each pixel's centre, as an image drawn with
    nearest-neighbour interpolation does; they are made on threads (NumPy works without the
    interpreter lock), the rest in order.

    A pixel is handled as one 32-bit word (red, green, blue, 255: Pillow's own layout of an
    RGB image) and the map first as a code per node (a colour of the scale or a gap), so a
    frame's box is a few passes over bytes rather than over colours."""

    def __init__(self, fig, ax, over_artists, lon, lat, norm, cmap, scale):
        """fig is laid out already; it is drawn here."""
        canvas = fig.canvas
        self.scale = scale
        self.width, self.height = (int(round(x)) for x in fig.bbox.size)
        ax.apply_aspect()  # the box a drawing gives the axes
        box = ax.get_window_extent()
        self.x0, self.x1 = int(math.floor(box.x0)), int(math.ceil(box.x1))
        self.y0 = self.height - int(math.ceil(box.y1))
        self.y1 = self.height - int(math.floor(box.y0))
        inv = ax.transData.inverted()
        cols = np.arange(self.x0, self.x1) + 0.5
        rows = np.arange(self.y0, self.y1) + 0.5
        xs = inv.transform(np.column_stack([cols, np.full_like(cols, box.y0 + 1)]))[:, 0]
        ys = inv.transform(np.column_stack([np.full_like(rows, box.x0 + 1),
                                            self.height - rows]))[:, 1]
        self.cols, self.rows = _nearest(lon, xs), _nearest(lat, ys)
        stripe = (np.arange(self.x1 - self.x0)[None, :] + np.arange(self.y1 - self.y0)[:, None])
        self.stripe = (stripe % _STRIPE_PX) == 0
        y, x = np.ogrid[:self.y1 - self.y0, :self.x1 - self.x0]
        self.dots = ((x % _DOT_PX) == 1) & ((y % _DOT_PX) == 1)
        self.lut = np.round(cmap(np.linspace(0.0, 1.0, cmap.N))[:, :3] * 255).astype(np.uint8)
        # The codes' colours: the scale's, then no value, too weak, out of sight, black.
        n = self.lut.shape[0]
        self.no_value, self.weak, self.hidden, self.black = n, n + 1, n + 2, n + 3
        colours = np.full((n + 4, 4), 255, dtype=np.uint8)
        colours[:n, :3] = self.lut
        colours[n:, :3] = [_rgb(plot.NO_VALUE_COLOUR), _rgb(_GAP_COLOURS["too_weak"]),
                           _rgb(plot.HIDDEN_COLOUR), (0, 0, 0)]
        self.colours = colours.view(np.uint32).reshape(-1)
        self.log_lo = np.float32(math.log(norm.vmin))
        self.log_span = np.float32(math.log(norm.vmax / norm.vmin))
        self.transform = ax.transData
        # The fixed layer alone, on a transparent figure.
        others = [a for a in fig.get_children() + ax.get_children()
                  if a not in over_artists and a is not ax and a.get_visible()]
        for a in others:
            a.set_visible(False)
        face, ax_face = fig.patch.get_alpha(), ax.patch.get_visible()
        fig.patch.set_alpha(0.0)
        ax.patch.set_visible(False)
        canvas.draw()
        over = np.asarray(canvas.buffer_rgba())[self.y0:self.y1, self.x0:self.x1]
        # Only the pixels the layer covers are mixed (premultiplied alpha), the rest copied.
        self.over_at = np.flatnonzero(over[..., 3].reshape(-1) > 0)
        alpha = over[..., 3].reshape(-1)[self.over_at, None].astype(np.float32) / 255.0
        self.over_keep = 1.0 - alpha
        self.over_rgb = over[..., :3].reshape(-1, 3)[self.over_at].astype(np.float32) * alpha
        for a in others:
            a.set_visible(True)
        fig.patch.set_alpha(face)
        ax.patch.set_visible(ax_face)
        self._fig = fig

    def draw_background(self) -> None:
        """The whole figure but the layer over the map, drawn as every frame shows it around
        the map (call once its title is left blank)."""
        canvas = self._fig.canvas
        canvas.draw()
        self.background = _words(np.asarray(canvas.buffer_rgba())[..., :3])
        del self._fig

    def box(self, values: np.ndarray, hidden: np.ndarray | None,
            weak: np.ndarray | None = None) -> np.ndarray:
        """The axes' box of a frame, (rows, cols) of 32-bit pixels: the map coloured by
        GDOP, the gaps (out of sight over too weak over no value) as in every picture, the
        fixed layer over them. The codes are made at the nodes of a map with fewer nodes than
        the box has pixels, at the pixels of a larger one (a pixel's colour is its node's
        either way)."""
        rows, cols = self.rows, self.cols
        by_node = values.size < rows.size * cols.size
        v = values if by_node else values.take(rows, axis=0).take(cols, axis=1)
        n = self.lut.shape[0]
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            good = v > 0
            t = (np.log(np.where(good, v * self.scale, 1.0).astype(np.float32))
                 - self.log_lo) / self.log_span
        code = np.clip((t * n).astype(np.intp), 0, n - 1).astype(np.uint16)
        code[~good] = self.no_value
        # The gaps where their nodes are (out of sight last: it takes precedence), then
        # their pattern pixel by pixel.
        for nodes, gap in ((weak, self.weak), (hidden, self.hidden)):
            if nodes is not None:
                code[nodes if by_node else nodes.take(rows, axis=0).take(cols, axis=1)] = gap
        if by_node:
            code = code.take(rows, axis=0).take(cols, axis=1)
        for nodes, gap, pattern in ((weak, self.weak, self.dots),
                                    (hidden, self.hidden, self.stripe)):
            if nodes is not None:
                code[(code == gap) & pattern] = self.black
        img = self.colours.take(code)
        flat = img.reshape(-1)
        at = self.over_at
        under = flat.take(at).view(np.uint8).reshape(-1, 4)
        under[:, :3] = np.round(under[:, :3] * self.over_keep + self.over_rgb).astype(np.uint8)
        flat[at] = under.view(np.uint32).reshape(-1)
        return img

    def frame(self, box: np.ndarray, markers, lines, title_at, font):
        """The whole frame (a Pillow RGB image): the background, the box, the satellites'
        markers at (lon, lat) inside the box, and the title's lines (centre, baselines)."""
        from PIL import Image, ImageDraw
        out = self.background.copy()
        out[self.y0:self.y1, self.x0:self.x1] = box
        img = Image.frombytes("RGB", out.shape[::-1], out, "raw", "RGBX")
        draw = ImageDraw.Draw(img)
        for x, y in self.transform.transform(np.asarray(markers, dtype=float)):
            col, row = x, self.height - y
            if self.x0 <= col < self.x1 and self.y0 <= row < self.y1:
                r = _MARKER_PX
                draw.polygon([(col, row - r), (col + r, row), (col, row + r), (col - r, row)],
                             fill="#ff7f00", outline="black")
        _lines(draw, lines, title_at, font, 0)
        return img

    def write(self, lines, title_at, font, first_line: int) -> None:
        """Lines of the title that every frame shares, written into the background."""
        from PIL import Image, ImageDraw
        img = Image.frombytes("RGB", self.background.shape[::-1], self.background, "raw",
                              "RGBX")
        _lines(ImageDraw.Draw(img), lines, title_at, font, first_line)
        self.background = _words(np.asarray(img))


def _words(rgb: np.ndarray) -> np.ndarray:
    """(rows, cols, 3) colours as (rows, cols) 32-bit pixels: red, green, blue, 255."""
    out = np.full(rgb.shape[:2] + (4,), 255, dtype=np.uint8)
    out[..., :3] = rgb
    return out.view(np.uint32)[..., 0]


def _fit(text: str, font, width: float) -> list[str]:
    """text in lines of whole words, each at most width pixels long in font where a word
    allows."""
    lines: list[str] = []
    for word in text.split(" "):
        if lines and font.getlength(f"{lines[-1]} {word}") <= width:
            lines[-1] = f"{lines[-1]} {word}"
        else:
            lines.append(word)
    return lines


def _lines(draw, lines, title_at, font, first_line: int) -> None:
    (cx, baseline), step = title_at
    for k, text in enumerate(lines, start=first_line):
        draw.text((cx, baseline + k * step), text, fill="black", font=font, anchor="ms")


# Half the diagonal of a satellite's diamond in a frame (pixels).
_MARKER_PX = 4


def _nearest(axis: np.ndarray, at: np.ndarray) -> np.ndarray:
    """Index of the node of a regular axis nearest each coordinate of `at`."""
    n = axis.shape[0]
    if n < 2:
        return np.zeros(at.shape, dtype=np.intp)
    d = (float(axis[-1]) - float(axis[0])) / (n - 1)
    return np.clip(np.round((at - float(axis[0])) / d).astype(np.intp), 0, n - 1)


def _scan(gs: GdopSeries, frames: np.ndarray, pool, too_weak):
    """One pass over the frames' maps, frame by frame on the pool's threads: each frame's
    too-weak nodes (too_weak(k), for a window driven by its signal), the smallest positive
    GDOP and the 98th percentile of the frames' values (metres, the percentile from at most
    a few million of them: one colour scale for the whole animation; None, None without a
    value), and the GAPS keys that some frame shows.

    Returns a function that waits for the pass and gives ({frame: too-weak nodes}, lo, hi,
    gap keys): the caller works meanwhile."""
    v = gs.values
    step = max(1, int(math.ceil(math.sqrt(len(frames) * v[0].size / 4e6))))

    def one(i):
        weak = None if too_weak is None else too_weak(i)
        with np.errstate(invalid="ignore"):
            good = v[i] > 0
        lo = float(np.min(v[i], where=good, initial=np.inf))
        sub = v[i][::step, ::step]
        sub = sub[good[::step, ::step] & np.isfinite(sub)]
        masks = plot.gap_masks(v[i], None if gs.visible is None else ~gs.visible[i],
                               too_weak=weak)
        return weak, lo, sub, {key for key, m in masks.items() if m.any()}
    pending = [pool.submit(one, i) for i in frames]

    def result():
        parts = [f.result() for f in pending]
        weak = {i: p[0] for i, p in zip(frames, parts) if p[0] is not None}
        gaps = set().union(*(p[3] for p in parts))
        lo = min(p[1] for p in parts)
        if not math.isfinite(lo):
            return weak, None, None, gaps
        return (weak, lo, float(np.percentile(np.concatenate([p[2] for p in parts]), 98.0)),
                gaps)
    return result


def animate_series(gs: GdopSeries, path: str | Path, title: str, targets=(),
                   names: dict | None = None, max_frames: int = MAX_FRAMES,
                   progress=None, too_weak=None) -> int:
    """Write the GDOP maps of gs as an animated GIF at path; returns the number of frames.

    title heads every frame (the epoch is added); targets are Places marked on the map;
    names gives the display names of the records by keyword; progress(done, total) is
    called after each frame; too_weak(k), for a window driven by its signal, gives the
    nodes where the signal misses its detection threshold at epoch k (called on threads).
    Out-of-sight nodes, nodes with too weak a signal and nodes without a value are drawn as
    in every picture (plot.GAPS), with their legend entries in every frame when any frame
    has them.
    """
    frames = frame_indices(len(gs), max_frames)
    with ThreadPoolExecutor(min(checks.cores(), 8, len(frames))) as pool:
        return _animate(gs, path, title, targets, names or {}, frames, progress, pool,
                        too_weak)


def _animate(gs, path, title, targets, names, frames, progress, pool, too_weak) -> int:
    from PIL import Image
    v = gs.values
    scanned = _scan(gs, frames, pool, too_weak)
    # What needs no value of the maps is made while the pool scans them.
    fig, ax, extent = _map_axes(gs.lon, gs.lat, 8.0, 90)
    sx, sy = _sub_points(gs.states)
    font = _font(fig.dpi)
    weak, lo_m, hi_m, gaps = scanned()
    unit, scale = ("km", 1e-3) if lo_m is not None and hi_m >= 1000.0 else ("m", 1.0)
    if lo_m is not None:
        lo = _nice(lo_m * scale, up=False)
        hi = _nice(hi_m * scale, up=True)
        norm = LogNorm(vmin=lo, vmax=hi if hi > lo else lo * 10.0)
    else:
        norm = LogNorm(vmin=1.0, vmax=10.0)
    cmap = matplotlib.colormaps["viridis"]
    # A one-pixel stand-in carries the colour bar; the frames' pixels are written directly.
    im = ax.imshow([[norm.vmin]], norm=norm, cmap=cmap, extent=extent, zorder=1,
                   aspect=ax.get_aspect())
    im.set_visible(False)
    cax = ax.inset_axes([1.025, 0.0, 0.03, 1.0])
    cb = fig.colorbar(im, cax=cax, extend="max")
    cb.set_label(f"GDOP ({unit}), one scale for every frame")
    ticks = _levels(norm.vmin, norm.vmax)
    cb.set_ticks(ticks)
    cb.set_ticklabels([f"{x:g}" for x in ticks])
    cb.minorticks_off()
    before = set(ax.get_children())
    _ground(ax, gs, names, extent)
    _targets(ax, targets, extent)
    # The sub-satellite tracks over the window, and a marker moving along them.
    for s in range(sx.shape[1]):
        ax.plot(sx[:, s], sy[:, s], color="#ff7f00", lw=0.8, alpha=0.6, zorder=4)
    handles = [g.patch(gs.elevation_mask_deg) for g in plot.GAPS if g.key in gaps]
    if handles:
        ax.legend(handles=handles, loc="lower left", fontsize=7, framealpha=0.85).set_zorder(10)
    over = [a for a in ax.get_children() if a not in before]
    over += [a for a in ax.get_children() if type(a).__name__ in ("LineCollection", "Spine")]
    over += [ax.xaxis, ax.yaxis]  # the grid lines over the map
    sat_names = [names.get(k, k) for k in gs.satellites]
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    k = frames[1] - frames[0] if len(frames) > 1 else 1
    every = "" if k == 1 else f", one frame every {k} epochs"

    # The lines every frame shares, broken to the figure's width (a long scenario title
    # would otherwise run off both sides).
    shared = _fit(f"{title}  ·  satellites: {', '.join(sat_names)} (◆ sub-points)", font,
                  0.96 * fig.bbox.width)

    def heading(i: int) -> list[str]:
        return [f"{gs.configuration} GDOP at {gs.label(i)} (epoch {i + 1} of {len(gs)}{every})",
                *shared]

    title_text = ax.set_title("\n".join(heading(frames[0])), fontsize=10)  # leaves it room
    _footnote(fig, gs.earth_orientation)
    fig.tight_layout(rect=(0, 0.03 if gs.earth_orientation else 0, 1, 1))
    drawer = _Frames(fig, ax, over, gs.lon, gs.lat, norm, cmap, scale)
    # The title's place (its centre, the baseline of its first line, the line step), in
    # pixels from the top; Pillow draws it on each frame. The drawing of the layer hid the
    # title, and a hidden title is placed as if it had no height: placed again, as a
    # drawing of the whole figure places it.
    renderer = fig.canvas.get_renderer()
    place = getattr(ax, "_update_title_position", None)
    if place is not None:
        place(renderer)
    else:
        fig.canvas.draw()
    x, y = title_text.get_transform().transform(title_text.get_position())
    step = title_text.get_window_extent(renderer).height / (1 + len(shared))
    title_at = ((x, fig.bbox.height - y - len(shared) * step), step)
    title_text.set_text("")
    drawer.draw_background()

    drawer.write(heading(frames[0])[1:], title_at, font, first_line=1)

    # A FreeType face is not to be used by two threads at once: one for each thread.
    fonts = threading.local()

    def rgb(i: int):
        pixels = drawer.box(v[i], None if gs.visible is None else ~gs.visible[i],
                            weak.get(i))
        if not hasattr(fonts, "font"):
            fonts.font = _font(fig.dpi)
        return drawer.frame(pixels, np.column_stack([sx[i], sy[i]]), heading(i)[:1],
                            title_at, fonts.font)
    first = rgb(frames[0])
    # A gap drawn in some frame only (too weak a signal) keeps its colour in every frame.
    palette = _palette(first, drawer.lut, tuple(_GAP_COLOURS[k] for k in ("too_weak",)
                                                if k in gaps))

    def quantised(i: int):
        return (first if i == frames[0] else rgb(i)).quantize(palette=palette,
                                                              dither=Image.Dither.NONE)
    # Each frame made and quantised on the pool's threads, taken in order.
    pictures = []
    for done, picture in enumerate(pool.map(quantised, frames), start=1):
        pictures.append(picture)
        if progress is not None:
            progress(done, len(frames))
    comment = gs.earth_orientation.encode("utf-8") if gs.earth_orientation else b""
    write_gif(path, pictures, int(1000 / FPS), 0, comment, pool)
    return len(frames)


def write_gif(path: str | Path, pictures: list, duration: int, loop: int, comment: bytes,
              pool) -> None:
    """Palette images as an animated GIF: the very bytes of Pillow's
    ``pictures[0].save(path, "GIF", save_all=True, append_images=pictures[1:],
    duration=duration, loop=loop, comment=comment)``, each frame's difference from the one
    before it found and compressed on the pool's threads (Pillow's GIF compressor lets
    other threads run while it writes to a file: here one in memory per thread), the file
    put together in order. As Pillow does, a frame that is the same as the one before it
    is left out and lengthens that one's duration, and every frame after the first is the
    box that changed, with its own copy of the palette.

    Pictures that Pillow would treat otherwise (its smaller palette for a small picture,
    differing palettes, only one distinct frame) are saved by Pillow itself."""
    from PIL import GifImagePlugin as gif, ImageFile
    info = {"append_images": pictures[1:], "duration": duration, "loop": loop,
            "comment": comment, "optimize": True}
    for key, value in pictures[0].info.items():
        if key != "transparency":
            info.setdefault(key, value)
    palettes = {bytes(p.im.getpalette("RGB")[:768]) for p in pictures}
    plain = (all(p.mode == "P" and p.width * p.height >= 512 * 512 and not p.info
                 for p in pictures) and len(palettes) == 1)

    def pillow() -> None:
        pictures[0].save(str(path), format="GIF", save_all=True,
                         append_images=pictures[1:], duration=duration, loop=loop,
                         comment=comment)
    if not plain or len(pictures) < 2:
        return pillow()
    scratch, files = threading.local(), []

    def part(k: int):
        """Frame k's box of change from frame k - 1 (None for the first frame, and None,
        None, None for a frame the same as the one before: the frames share one palette,
        so it is also the same as the last one kept), its headers and its compressed
        pixels (the cropped frame itself is not kept)."""
        im = gif._normalize_palette(gif._normalize_mode(pictures[k]), None, dict(info))
        enc = dict(info)
        head = io.BytesIO()
        if k == 0:
            box, cropped = None, im
            for block in gif._get_global_header(im, enc):
                head.write(block)
        else:
            box = _changed(np.asarray(pictures[k - 1]), np.asarray(pictures[k]))
            if box is None:
                return None, None, None
            cropped = im.crop(box)
            enc["include_color_table"] = True
        start = head.tell()
        cropped.encoderinfo = enc
        try:
            gif._write_local_header(head, cropped, (0, 0) if box is None else box[:2], 0)
        finally:
            del cropped.encoderinfo
        if not hasattr(scratch, "file"):
            scratch.file = _scratch_file()
            files.append(scratch.file)
        f = scratch.file
        f.seek(0)
        f.truncate()
        ImageFile._save(cropped, f, [("gif", (0, 0) + cropped.size, 0,
                                      gif.RAWMODE[cropped.mode])])
        f.seek(0)
        return box, (bytearray(head.getvalue()), start), f.read()
    try:
        parts = list(pool.map(part, range(len(pictures))))
    finally:
        for f in files:
            f.close()
    kept = []  # [duration, headers, pixels] of each frame written, in order
    for k, (box, head, data) in enumerate(parts):
        if k > 0 and box is None:
            if duration:
                kept[-1][0] += duration
            continue
        kept.append([duration, head, data])
    if len(kept) < 2:
        return pillow()
    for total, (head, start), _ in kept:
        if total != duration:
            # A frame lengthened by the repeats after it: the delay of its graphic control
            # block (which opens its local header) as Pillow writes it.
            if head[start:start + 3] != b"!\xf9\x04":
                return pillow()
            head[start + 4:start + 6] = gif.o16(int(total / 10))
    with open(path, "wb") as fp:
        for _, (head, _), data in kept:
            fp.write(head)
            fp.write(data)
            fp.write(b"\0")  # end of image data
        fp.write(b";")  # end of file


def _scratch_file():
    """A file in memory for one thread's compressed frames (a temporary file on a system
    without such files)."""
    if hasattr(os, "memfd_create"):
        return open(os.memfd_create("quorvane-gif"), "w+b")
    return tempfile.TemporaryFile()


def _changed(a: np.ndarray, b: np.ndarray):
    """The box (left, top, right, bottom) of the pixels that differ between a and b, as
    Pillow's getbbox gives it of their difference; None where none does."""
    d = a != b
    rows = np.flatnonzero(d.any(axis=1))
    if rows.size == 0:
        return None
    cols = np.flatnonzero(d[rows[0]:rows[-1] + 1].any(axis=0))
    return int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1


# Colours the frames draw small (markers, hatch) that a palette taken from the first frame
# could miss: each keeps an entry of its own.
_KEPT_COLOURS = ("#ff7f00", "#e41a1c", "#ffd92f", "#000000", "#ffffff", plot.HIDDEN_COLOUR,
                 plot.NO_VALUE_COLOUR, plot.ELLIPSE_COLOUR)


# Entries of the GIF palette given to the colour scale, evenly along it.
_SCALE_COLOURS = 128


def _palette(first, lut: np.ndarray, more: tuple = ()):
    """One GIF palette for every frame: the colour scale's (`lut`) colours, the kept colours
    and the rest of the first frame's (text, coastlines, grid), so no frame is quantised on
    its own and every GDOP keeps its colour; `more` colours are kept as well."""
    scale = lut[np.linspace(0, len(lut) - 1, _SCALE_COLOURS).round().astype(int)]
    kept = _KEPT_COLOURS + more
    rest = 256 - _SCALE_COLOURS - len(kept)
    pal = first.quantize(rest)
    entries = pal.getpalette()[:3 * rest]
    entries += [int(c) for c in scale.reshape(-1)]
    entries += [int(c) for colour in kept for c in _rgb(colour)]
    pal.putpalette(entries)
    return pal


def _font(dpi: float):
    """matplotlib's own sans-serif at the titles' 10 points, for Pillow."""
    from matplotlib.font_manager import FontProperties, findfont
    from PIL import ImageFont
    return ImageFont.truetype(findfont(FontProperties(family=["sans-serif"])),
                              round(10 * dpi / 72.0))


def _oriented(img, lon, lat):
    if lon.shape[0] > 1 and lon[0] > lon[-1]:
        img = img[:, ::-1]
    if lat.shape[0] > 1 and lat[0] > lat[-1]:
        img = img[::-1]
    return np.ma.masked_invalid(img)


def _statistic_figure(gs: GdopSeries, values, title: str, label: str, targets, names,
                      in_sight=None, **image_kw) -> Figure:
    """A per-node statistic over the window: nodes in sight at no epoch (in_sight 0) drawn
    as out of sight, nodes in sight without a value as no value (plot.GAPS)."""
    fig, ax, extent = _map_axes(gs.lon, gs.lat, 9.0, 110)
    values = np.asarray(values, dtype=float)
    never = None if in_sight is None else np.asarray(in_sight) == 0
    shown = values if never is None else np.where(never, np.nan, values)
    im = _image(ax, shown, gs.lon, gs.lat, extent, **image_kw)
    cax = ax.inset_axes([1.025, 0.0, 0.03, 1.0])
    cb = fig.colorbar(im, cax=cax)
    cb.set_label(label)
    hx = 0.5 * abs(float(gs.lon[-1] - gs.lon[0])) / max(gs.lon.shape[0] - 1, 1) or 0.5
    hy = 0.5 * abs(float(gs.lat[-1] - gs.lat[0])) / max(gs.lat.shape[0] - 1, 1) or 0.5
    masks = {"hidden": never, "no_value": np.isnan(shown) & (~never if never is not None
                                                             else True)}
    handles = plot.draw_gaps(ax, masks, gs.elevation_mask_deg, gs.lon, gs.lat, extent, (hx, hy))
    _ground(ax, gs, names or {}, extent)
    _targets(ax, targets, extent)
    if handles:
        ax.legend(handles=handles, loc="lower left", fontsize=8, framealpha=0.85).set_zorder(10)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_title(title, fontsize=10)
    _footnote(fig, gs.earth_orientation)
    fig.tight_layout(rect=(0, 0.04 if gs.earth_orientation else 0, 1, 1))
    return fig


def _window_text(gs: GdopSeries) -> str:
    return f"{gs.label(0)} to {gs.label(len(gs) - 1)}, {len(gs)} epochs"


def plot_coverage(gs: GdopSeries, coverage: np.ndarray, threshold_m: float, title: str,
                  targets=(), names=None, in_sight=None) -> Figure:
    """The fraction of the window's epochs with GDOP at or below threshold_m, per node
    (in_sight: the count of epochs in sight per node, to show the nodes never in sight)."""
    head = (f"{gs.configuration} coverage: fraction of the window with GDOP ≤ "
            f"{_distance(threshold_m)}\n{title}\n{_window_text(gs)}")
    return _statistic_figure(gs, coverage * 100.0, head, "time with GDOP ≤ threshold (%)",
                             targets, names, in_sight, cmap="magma", vmin=0.0, vmax=100.0)


def time_of_best(gs: GdopSeries, best: np.ndarray) -> tuple[np.ndarray, str]:
    """The time of each node's best epoch after the window's start, and its unit: hours, or
    minutes for a window under 2 hours (the picture and the grid file use the same)."""
    h, unit = _elapsed(gs.time)
    return np.where(best >= 0, h[np.clip(best, 0, None)], np.nan), unit


def plot_best(gs: GdopSeries, best: np.ndarray, title: str, targets=(), names=None,
              in_sight=None) -> Figure:
    """The epoch of the smallest GDOP at each node, in hours (minutes for a window under 2
    hours) from the window's start."""
    when, unit = time_of_best(gs, best)
    h, _ = _elapsed(gs.time)
    head = (f"{gs.configuration} best time: the epoch of the smallest GDOP\n{title}\n"
            f"{_window_text(gs)}")
    span = float(h[-1]) if h[-1] > 0 else 1.0
    return _statistic_figure(gs, when, head, f"{unit} after {gs.label(0)}", targets, names,
                             in_sight, cmap="viridis", vmin=0.0, vmax=span)


def plot_in_sight(gs: GdopSeries, in_sight: np.ndarray, title: str, targets=(),
                  names=None) -> Figure:
    """The count of the window's epochs at which each node sees every satellite: the epochs
    every other statistic of the node is taken over."""
    n = len(gs)
    head = (f"{gs.configuration} epochs in sight: every satellite above "
            f"{gs.elevation_mask_deg:g}° elevation\n{title}\n{_window_text(gs)}")
    return _statistic_figure(gs, in_sight, head, f"epochs in sight (of {n})", targets, names,
                             in_sight, cmap="cividis", vmin=0.0, vmax=float(n))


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
    plot.save(fig, path, {"Description": description} if description else None)
