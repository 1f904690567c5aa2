"""A 96-epoch series split into its parts, each beside what it replaced, in one run: the
orbits (element sets to Earth-fixed states, once), the maps (the epochs side by side on the
cores, against one epoch after another), the statistics per node (blocks of rows on threads,
against one whole-window reduction on one thread), the animation (drawn once with only the
map's pixels and the epoch per frame, against matplotlib redrawing every frame; and its
parts: one scan of the frames for the colour scale and the gaps against two, the frames'
boxes by codes against colour by colour, the GIF's frames compared and compressed on
threads against Pillow's writer in turn, the same bytes), the
pictures (each drawn once, cropped to the box its layout gives, against savefig measuring
that box with a drawing of its own), the statistics table (formatted by worker processes,
against one), and everything the command writes after the maps (the statistics and every
file, side by side in forked processes, against in turn in one process). Every file is
checked to be the same bytes both ways. Run:

    PYTHONPATH=python QUORVANE_LIBRARY=build/src/libquorvane.so /usr/bin/python3 bench/series.py [STEP]

STEP in degrees over the scenario's 80-degree region: 0.16 gives 501 x 501 nodes (the
default), 0.08 gives 1001 x 1001.
"""
import contextlib
import dataclasses
import io
import shutil
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from quorvane import animate, checks, load_scenario, plot, series, timeline, timescale  # noqa: E402
from quorvane.cli import series as series_cli  # noqa: E402
from quorvane.products import MAP_FORMATS, MapOutput  # noqa: E402
from quorvane.formats.csv import write_statistics_csv  # noqa: E402
from quorvane.formats.names import OutputNames  # noqa: E402


def clock(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def redrawn_gif(gs, path, title, targets=(), names=None):
    """The animation as it was made before, matplotlib redrawing the whole figure for every
    frame (PillowWriter.grab_frame, Pillow's own palette per frame): the same figure as
    the package's, without the legend of the gaps."""
    from matplotlib.animation import PillowWriter
    from matplotlib.colors import LogNorm
    a = animate
    frames = a.frame_indices(len(gs))
    names = names or {}
    v = gs.values
    finite = v[np.isfinite(v) & (v > 0)]
    unit, scale = ("km", 1e-3) if finite.size and np.median(finite) >= 1000.0 else ("m", 1.0)
    fig, ax, extent = a._map_axes(gs.lon, gs.lat, 8.0, 90)
    lo = a._nice(float(finite.min()) * scale, up=False)
    hi = a._nice(float(np.percentile(finite, 98.0)) * scale, up=True)
    norm = LogNorm(vmin=lo, vmax=hi if hi > lo else lo * 10.0)
    im = a._image(ax, v[frames[0]] * scale, gs.lon, gs.lat, extent, norm=norm, cmap="viridis")
    cb = fig.colorbar(im, cax=ax.inset_axes([1.025, 0.0, 0.03, 1.0]), extend="max")
    cb.set_label(f"GDOP ({unit}), one scale for every frame")
    ticks = a._levels(norm.vmin, norm.vmax)
    cb.set_ticks(ticks)
    cb.set_ticklabels([f"{x:g}" for x in ticks])
    cb.minorticks_off()
    a._ground(ax, gs, names, extent)
    a._targets(ax, targets, extent)
    sx, sy = a._sub_points(gs.states)
    markers = []
    for s in range(sx.shape[1]):
        ax.plot(sx[:, s], sy[:, s], color="#ff7f00", lw=0.8, alpha=0.6, zorder=4)
        (m,) = ax.plot([], [], "D", ms=6, mfc="#ff7f00", mec="black", mew=0.7, zorder=6)
        markers.append(m)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])

    def heading(i):
        return f"{gs.configuration} GDOP at {gs.label(i)} (epoch {i + 1} of {len(gs)})\n{title}"

    head = ax.set_title(heading(frames[0]), fontsize=10)
    a._footnote(fig, gs.earth_orientation)
    fig.tight_layout(rect=(0, 0.03 if gs.earth_orientation else 0, 1, 1))
    writer = PillowWriter(fps=a.FPS)
    with writer.saving(fig, str(path), dpi=fig.dpi):
        for i in frames:
            im.set_data(a._oriented(v[i] * scale, gs.lon, gs.lat))
            for s, m in enumerate(markers):
                m.set_data([sx[i, s]], [sy[i, s]])
            head.set_text(heading(i))
            writer.grab_frame()


def main():
    step = float(sys.argv[1]) if len(sys.argv) > 1 else 0.16
    scn = load_scenario("geo-dtfo-day")
    utc = timescale.window("2026-12-23T00:00:00Z", "2026-12-23T23:45:00Z", 900)  # 96 epochs
    rows = {}
    # Orbits: fresh epochs, so the frame rotations are computed too; once per run (the
    # scenario keeps them with its epochs).
    epochs = scn.epochs_at(utc)
    rows["orbits (states of the window, once)"], states = clock(lambda: scn.states(epochs))
    again, _ = clock(lambda: scn.states(epochs))
    kw = scn.map_kwargs(step=step)
    for r in scn.config.satellites:
        kw.pop(r.keyword)
    side = timeline.SIDE_BY_SIDE_NODES
    rows["maps, one epoch after another"], _ = clock(lambda: _one_by_one(scn, utc, states, kw))
    rows["maps, epochs side by side"], gs = clock(
        lambda: timeline.gdop_series(scn.configuration, utc, states, **kw))
    assert timeline.epoch_threads(len(utc), gs.values[0].size, None) > 1 or \
        gs.values[0].size > side
    rows["statistics, whole window on one thread"], whole = clock(
        lambda: series._reduce(gs.values, 5000.0))
    rows["statistics, blocks of rows on threads"], stats = clock(
        lambda: gs.statistics(5000.0))
    for i, k in enumerate(n for n in series.STATISTICS):
        assert np.array_equal(whole[i], stats[k].astype(float), equal_nan=True), k

    out = Path(tempfile.mkdtemp(prefix="quorvane-bench-series-"))
    rows["animation, redrawn every frame (before)"], _ = clock(
        lambda: redrawn_gif(gs, out / "before.gif", scn.title, scn.targets, scn.names()))
    kept = {}
    with _kept(animate, "write_gif", kept), _kept(animate, "_Frames", kept, cls=True):
        rows["animation, drawn once (96 frames)"], _ = clock(
            lambda: animate.animate_series(gs, out / "s.gif", scn.title, scn.targets,
                                           scn.names()))
    # Its parts, each beside what it replaced: the scan of the frames for the colour scale
    # and the gaps, the frames' boxes, the GIF written from the palette pictures.
    frames = animate.frame_indices(len(gs))
    with ThreadPoolExecutor(min(checks.cores(), 8)) as pool:
        rows["animation: scale and gaps, two passes (before)"], old = clock(
            lambda: (_window_scale(gs.values, frames, pool), _gaps_in(gs, frames, pool)))
        rows["animation: scale and gaps, one pass"], new = clock(
            lambda: animate._scan(gs, frames, pool, None)())
        assert old == (new[1:3], new[3]), (old, new)
        drawer = kept["_Frames"]
        hidden = [None if gs.visible is None else ~gs.visible[i] for i in frames]
        rows["animation: 96 boxes, colour by colour (before)"], old = clock(
            lambda: list(pool.map(lambda i: _old_box(drawer, gs.values[i], hidden[i]),
                                  range(len(frames)))))
        rows["animation: 96 boxes, by codes"], new = clock(
            lambda: list(pool.map(lambda i: drawer.box(gs.values[i], hidden[i]),
                                  range(len(frames)))))
        for a, b in zip(old, new):
            assert np.array_equal(a, b.view(np.uint8).reshape(a.shape[:2] + (4,))[..., :3])
        pictures = kept["write_gif"][1]
        rows["animation: GIF written by Pillow, in turn (before)"], _ = clock(
            lambda: pictures[0].save(out / "pillow.gif", format="GIF", save_all=True,
                                     append_images=pictures[1:], duration=200, loop=0,
                                     comment=kept["write_gif"][4]))
        rows["animation: GIF, frames compared and compressed on threads"], _ = clock(
            lambda: animate.write_gif(out / "threads.gif", pictures, 200, 0,
                                      kept["write_gif"][4], pool))
    assert (out / "pillow.gif").read_bytes() == (out / "threads.gif").read_bytes()
    assert (out / "pillow.gif").read_bytes() == (out / "s.gif").read_bytes()
    in_sight = stats.get("in_sight")

    def pictures(folder):
        folder.mkdir()
        for key in ("min", "median", "p95", "max"):
            result = MapOutput(scn, series_cli.statistic_map(gs, stats[key], in_sight), False)
            MAP_FORMATS["png"].write(result, folder / f"s-{key}.png")
        animate.save_png(animate.plot_coverage(gs, stats["coverage"], 5000.0, scn.title,
                                               in_sight=in_sight), folder / "c.png")
        animate.save_png(animate.plot_best(gs, stats["best"], scn.title, in_sight=in_sight),
                         folder / "b.png")
    with _patched(plot, "save", _tight_savefig):
        rows["pictures (4 statistics maps, coverage, best; PNG), drawn twice (before)"], _ = \
            clock(lambda: pictures(out / "twice"))
    rows["pictures (4 statistics maps, coverage, best; PNG), drawn once"], _ = clock(
        lambda: pictures(out / "once"))
    for f in (out / "once").iterdir():
        assert f.read_bytes() == (out / "twice" / f.name).read_bytes(), f.name
    rows["statistics table (CSV), one process (before)"], _ = clock(
        lambda: write_statistics_csv(gs, stats, out / "s1.csv", workers=1))
    rows["statistics table (CSV), worker processes"], _ = clock(
        lambda: write_statistics_csv(gs, stats, out / "s.csv"))
    assert (out / "s1.csv").read_bytes() == (out / "s.csv").read_bytes()

    # What the command does after the maps: the statistics, the animation, the four
    # statistics maps, coverage, best time, in sight (PNG) and the table, without and with
    # each target's table and two pictures; in turn in one process, as before, and side by
    # side.
    plain = dataclasses.replace(scn, targets=())
    for what, s in (("statistics and the series' files", plain),
                    (f"the same and the {len(scn.targets)} targets' files", scn)):
        job = series_cli.SeriesJob(s, step, None, None, ("png",), 5000.0, animate.MAX_FRAMES)
        for key, processes in (("in turn, one process (before)", 1), ("side by side", None)):
            folder = out / f"{what[:5]}{processes}"
            folder.mkdir()
            rows[f"{what}, {key}"], _ = clock(lambda: _quietly(
                lambda: series_cli.write_series(job, OutputNames(folder), gs,
                                                processes=processes)))
        for f in (out / f"{what[:5]}1").iterdir():
            assert f.read_bytes() == (out / f"{what[:5]}None" / f.name).read_bytes(), f.name
    shutil.rmtree(out)

    n, (r, c) = len(utc), gs.values.shape[1:]
    print(f"series of {n} epochs, {r} x {c} nodes, DTFO, {checks.cores()} cores")
    for k, v in rows.items():
        print(f"  {k:<72} {v:8.3f} s")
    print(f"  orbit states asked for again: {again * 1e3:.3f} ms (kept with the epochs)")
    maps = rows["maps, epochs side by side"]
    stat = rows["statistics, blocks of rows on threads"]
    gif = rows["animation, drawn once (96 frames)"]
    pics = rows["pictures (4 statistics maps, coverage, best; PNG), drawn once"]
    print(f"  maps: {rows['maps, one epoch after another'] / maps:.2f}x faster side by side, "
          f"{maps / (n * r * c) * 1e9:.1f} ns per node and epoch")
    print(f"  statistics: {rows['statistics, whole window on one thread'] / stat:.2f}x faster "
          f"in blocks")
    print(f"  animation: {rows['animation, redrawn every frame (before)'] / gif:.2f}x faster "
          f"drawn once, {gif / n * 1e3:.1f} ms per frame")
    print(f"  statistics + animation + pictures {stat + gif + pics:.3f} s = "
          f"{(stat + gif + pics) / maps:.2f} of the maps' time, in turn")
    for what in ("statistics and the series' files",
                 f"the same and the {len(scn.targets)} targets' files"):
        before = rows[f"{what}, in turn, one process (before)"]
        after = rows[f"{what}, side by side"]
        print(f"  {what}: {before / after:.2f}x faster side by side, {after / maps:.2f} of "
              f"the maps' time (in turn: {before / maps:.2f})")
    need = timeline.peak_bytes(n, r, c, None, masked=True)
    print(f"  the series' peak memory estimate {need / 2**30:.2f} GiB; the window's values "
          f"{gs.values.nbytes / 2**30:.2f} GiB")


@contextlib.contextmanager
def _kept(module, name, into, cls=False):
    """module.name, while in the block, keeps its arguments (a class: its last instance)
    in into[name]."""
    kept = getattr(module, name)
    if cls:
        class Keeping(kept):
            def __init__(self, *a, **k):
                super().__init__(*a, **k)
                into[name] = self
        value = Keeping
    else:
        def value(*a):
            into[name] = a
            return kept(*a)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, kept)


def _window_scale(v, frames, pool):
    """The colour scale as the animation took it before: a pass of its own over the
    frames."""
    step = max(1, int(np.ceil(np.sqrt(len(frames) * v[0].size / 4e6))))

    def one(i):
        with np.errstate(invalid="ignore"):
            pos = np.where(v[i] > 0, v[i], np.inf)
        sub = pos[::step, ::step]
        return float(pos.min()), sub[np.isfinite(sub)]
    parts = list(pool.map(one, frames))
    lo = min(p[0] for p in parts)
    return lo, float(np.percentile(np.concatenate([p[1] for p in parts]), 98.0))


def _gaps_in(gs, frames, pool):
    """The gaps some frame shows as the animation found them before: a second pass."""
    def one(i):
        hidden = None if gs.visible is None else ~gs.visible[i]
        return {key for key, m in plot.gap_masks(gs.values[i], hidden).items() if m.any()}
    return set().union(*pool.map(one, frames))


def _old_box(drawer, values, hidden):
    """A frame's box as the animation made it before: colour by colour (three bytes a
    pixel), the gaps pixel by pixel."""
    from matplotlib.colors import to_rgb

    def rgb(c):
        return np.round(np.array(to_rgb(c)) * 255.0).astype(np.uint8)
    rows, cols = drawer.rows, drawer.cols
    by_node = values.size < rows.size * cols.size
    v = values if by_node else values.take(rows, axis=0).take(cols, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        good = v > 0
        t = (np.log(np.where(good, v * drawer.scale, 1.0).astype(np.float32))
             - drawer.log_lo) / drawer.log_span
    n = drawer.lut.shape[0]
    img = drawer.lut[np.clip((t * n).astype(np.intp), 0, n - 1)]
    img[~good] = rgb(plot.NO_VALUE_COLOUR)
    if by_node:
        img = img.take(rows, axis=0).take(cols, axis=1)
    if hidden is not None:
        h = hidden.take(rows, axis=0).take(cols, axis=1)
        img[h] = rgb(plot.HIDDEN_COLOUR)
        img[h & drawer.stripe] = 0
    flat = img.reshape(-1, 3)
    at = drawer.over_at
    flat[at] = np.round(flat[at] * drawer.over_keep + drawer.over_rgb).astype(np.uint8)
    return img


def _tight_savefig(fig, path, metadata=None):
    """A picture saved as before: savefig measuring what it draws with a drawing of its own,
    then drawing it again."""
    fig.savefig(str(path), dpi=fig.dpi, bbox_inches="tight", pad_inches=0.15,
                metadata=metadata)


@contextlib.contextmanager
def _patched(module, name, value):
    kept = getattr(module, name)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, kept)


def _quietly(fn):
    """fn() without its notes and progress bars on stderr."""
    with contextlib.redirect_stderr(io.StringIO()):
        return fn()


def _one_by_one(scn, utc, states, kw):
    """The maps as a series made them before: one epoch after another, each on all cores."""
    from quorvane import api
    names = [r.keyword for r in scn.config.satellites]
    return [api.gdop_map(scn.configuration, **dict(zip(names, (s[0], s[1]))), **kw).values
            for s in states]


if __name__ == "__main__":
    main()
