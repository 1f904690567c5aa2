"""`quorvane series`: the maps of a scenario's time window as an animation,
statistics maps and tables, and each target's ellipse against time."""
from __future__ import annotations

import argparse
import contextlib
import dataclasses
import math
import os
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import blocks, checks, footprint, timeline, timescale
from ..formats.csv import GDOP_STATISTICS, write_statistics_csv, write_target_csv
from ..formats.names import OutputNames
from ..products import DEFAULT_FORMATS, MAP_FORMATS, MapOutput, save_png
from ..results import GdopMap
from ..scenario import Scenario, load_scenario
from ..timeline import GdopSeries
from .arguments import SCENARIO_HELP, output_argument
from . import space
from .command import Command, CommandError, say
from .files import atomically, write_files
from .instant import state_earth_orientation
from .map import check_map, why_no_answer
from .side_by_side import Job, SideBySide, processes_for

__all__ = ["SeriesJob", "check_series", "check_series_memory", "run_series", "write_series",
           "statistic_map", "why_no_value", "COMMAND"]


@dataclass(frozen=True)
class SeriesJob:
    scenario: Scenario
    step: float | None
    region: tuple | None
    workers: int | None
    formats: tuple[str, ...]
    threshold_m: float | None
    max_frames: int


# The map formats whose libraries keep threads of the process that uses them (GDAL's pool of
# compression threads) or state of their own (HDF5): written in this process, never in a
# forked one (cli.side_by_side.Job.here).
_WRITTEN_HERE = {"tif", "nc"}

# The statistics in metres, each written as a map in every MAP_FORMATS format.
STATISTIC_TEXTS = dict(zip(GDOP_STATISTICS,
                           ("minimum", "median", "95th percentile", "maximum")))


def check_series(scn: Scenario, step=None, region=None, workers=None,
                 formats: tuple[str, ...] = DEFAULT_FORMATS, threshold_m=None,
                 max_frames: int | None = None) -> SeriesJob:
    """A series job whose arguments are all checked (nothing computed, nothing written)."""
    from .. import animate
    if scn.time is None:
        raise ValueError(f"{scn.source}: a series needs [time] with start_utc, stop_utc and "
                         f"step_s (or epoch_utc for one instant)")
    job = check_map(scn, step, region, workers, formats)
    if threshold_m is None:
        threshold_m = scn.time.gdop_threshold_m
    elif not (math.isfinite(threshold_m) and threshold_m > 0.0):
        raise ValueError(f"--threshold-m must be a number of metres > 0, got {threshold_m:g}")
    frames = animate.MAX_FRAMES if max_frames is None else max_frames
    if frames < 1:
        raise ValueError(f"--max-frames must be >= 1, got {frames}")
    rows, cols = job.call.rows, job.call.cols
    check_series_memory(scn, len(scn.time.utc), rows, cols, workers)
    return SeriesJob(scn, step, job.region, workers, tuple(formats), threshold_m, frames)


def check_series_memory(scn: Scenario, n: int, rows: int, cols: int, workers) -> None:
    """Refuse, before computing, a series whose peak memory (the window of maps held to the
    end, and the most of the maps in progress, the statistics and the pictures) exceeds the
    memory available."""
    masked = scn.elevation_mask_deg is not None
    need = timeline.peak_bytes(n, rows, cols, workers, masked)
    have = footprint.available_memory()
    if have is None or need <= have or need < space.UNCHECKED_BYTES:
        return
    held = n * rows * cols * (9 if masked else 8)
    raise CommandError(
        f"{scn.name}: a series of {n} maps of {rows} x {cols} points needs about "
        f"{footprint.mb(need)} of memory at its peak ({footprint.mb(held)} for the maps"
        f"{' and their line of sight' if masked else ''}, held to the end), "
        f"{footprint.mb(have)} is available: use a larger --step, a smaller --region or a "
        f"longer [time] step_s")


def statistic_map(gs: GdopSeries, values: np.ndarray, in_sight=None) -> GdopMap:
    """A statistic as a map for the map writers (no satellite: they move). A node is
    out of sight when no epoch of the window sees every satellite from it (in_sight, the
    count of epochs in sight per node, is 0)."""
    nowhere = {k: (math.nan,) * 6 for k in gs.satellites}
    seen = None
    if gs.visible is not None:
        seen = (np.asarray(in_sight) > 0) if in_sight is not None else gs.visible.any(axis=0)
    return GdopMap(configuration=gs.configuration, lat=gs.lat, lon=gs.lon, values=values,
                   inputs={**nowhere, **gs.inputs}, visible=seen,
                   elevation_mask_deg=gs.elevation_mask_deg)


def why_no_value(scn: Scenario, gs: GdopSeries, stats: dict) -> str | None:
    """Why a series has no non-zero finite value at any node and epoch, as a single map
    says it; None for a series that answers."""
    top = stats["max"]
    finite = np.isfinite(top)
    if finite.any() and np.any(top[finite] != 0.0):
        return None
    n = len(gs)
    nothing_seen = "in_sight" in stats and not np.any(stats["in_sight"])
    if not finite.any() and not nothing_seen and any(s.moving for s in scn.satellites):
        return (f"no finite GDOP value in the region at any of the {n} epochs: the geometry "
                f"is singular at every node and epoch")
    frozen = scn.at() if any(s.moving for s in scn.satellites) else scn
    why = why_no_answer(frozen, bool(finite.any()), gs.elevation_mask_deg,
                        lambda: nothing_seen)
    return f"at every one of the {n} epochs, {why}"


def _over(gs: GdopSeries, name: str) -> str:
    """What a statistic of the window is taken over."""
    n = len(gs)
    span = f"{gs.label(0)} to {gs.label(n - 1)} ({n} epochs)"
    if gs.visible is None:
        return f"over the epochs with a value\n{span}"
    return f"over the epochs in sight (their count per node: {name}-in-sight)\n{span}"


def run_series(job: SeriesJob, names: OutputNames) -> list[Path]:
    """Compute a checked series job and write its files through the run's names
    (write_series)."""
    scn = job.scenario
    state_earth_orientation(scn)
    n = len(scn.time.utc)
    t0 = time.perf_counter()
    bar = blocks.Progress(n, f"{scn.name}: {n} maps")
    try:
        gs = scn.gdop_series(step=job.step, region=job.region, workers=job.workers,
                             on_epoch=lambda done, total: bar.step())
    finally:
        bar.close()
    rows, cols = gs.values.shape[1:]
    t1 = time.perf_counter()
    say(f"{scn.name}: {scn.configuration} series of {n} maps {rows} x {cols} "
        f"({scn.time.text()}) in {t1 - t0:.2f} s")
    written, stats, series = write_series(job, names, gs, t1)
    _summary(job, gs, stats, series)
    return written


def write_series(job: SeriesJob, names: OutputNames, gs: GdopSeries, t1: float | None = None,
                 processes: int | None = None):
    """The statistics of a computed series and every file of it: the animation in a process
    of its own while the statistics are computed, then every other file side by side
    (`processes` at once: default cli.side_by_side.processes_for; 1: here, in turn).
    Returns the files, the statistics and each target's (Place, EllipseSeries)."""
    from .. import animate, plot
    scn = job.scenario
    t1 = time.perf_counter() if t1 is None else t1
    rows, cols = gs.values.shape[1:]
    frames = animate.frame_indices(len(gs), job.max_frames)
    if processes is None:
        planned = 2 + len(scn.targets) + 7 * len(job.formats)
        processes = processes_for(planned, job.workers, rows * cols)
    # The shorelines read once, here: every forked job draws from this copy, none reads the
    # file (or opens cartopy's PROJ database) again.
    plot.coastlines()
    progress = _Bar()
    notes: list[str] = []
    with contextlib.ExitStack() as stack, SideBySide(
            processes, progress.step,
            lambda k, note: isinstance(note, str) and notes.append(note)) as side:
        gif = names.path("-series.gif", scn.name)
        # The animation is made while the statistics are computed; it is renamed into place
        # only once they show the series has a value somewhere (else no file is written).
        answers = _Gate()
        side.add(Job([gif], _animation_writer(job, gs, gif, frames, answers),
                     units=len(frames)))
        stack.callback(answers.close)
        stats = gs.statistics(job.threshold_m, job.workers)
        say(f"{scn.name}: statistics per node in {time.perf_counter() - t1:.2f} s")
        why = why_no_value(scn, gs, stats)
        if why:
            side.cancel()
            raise CommandError(f"{scn.name}: {why}; no files written")
        answers.open()
        written = [gif]
        if "coverage" not in stats:
            say(f"{scn.name}: no coverage map: give --threshold-m or [time] gdop_threshold_m")
        files = _file_writers(job, names, gs, stats, table_workers=1 if processes == 1 else None)
        for paths, write, here in files[-1:] + files[:-1]:  # the table, the longest, first
            side.add(Job(paths, write, here=here))
        written += [p for paths, _, _ in files for p in paths]
        series = [(t, scn.ellipse_series(t, epochs=scn.epochs)) for t in scn.targets]
        for t, es in series:
            paths = [names.path(".csv", scn.name, "target", t.name),
                     names.path(".png", scn.name, "target", t.name)]
            if es.best >= 0:
                paths.append(names.path(".png", scn.name, "best-ellipse", t.name))
            side.add(Job(paths, _target_writer(scn, gs, t, es, paths)))
            written += paths
        progress.open(f"{scn.name}: {len(frames)} frames, {len(side.jobs) - 1} files",
                      len(frames) + len(side.jobs) - 1)
        try:
            side.wait()
        finally:
            progress.close()
    for note in notes:
        say(note)
    return written, stats, series


class _Bar:
    """One progress bar over the animation's frames and the files, opened once the work is
    known; the steps reported before it opens are shown when it does."""

    def __init__(self):
        self.bar, self.before = None, 0

    def open(self, label: str, total: int) -> None:
        self.bar = blocks.Progress(total, label)
        self.bar.step(self.before)

    def step(self, k: int) -> None:
        if self.bar is None:
            self.before += k
        else:
            self.bar.step(k)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class _Gate:
    """Shut until the process that made it opens it; a forked job waits at it (a pipe:
    one byte, or its end when that process has gone, which keeps it shut)."""

    def __init__(self):
        self.read, self.write = os.pipe()

    def open(self) -> None:
        os.write(self.write, b"1")
        os.close(self.write)
        self.write = None

    def wait(self) -> None:
        """Return once open; raise CommandError if it never will be."""
        if self.write is not None:
            os.close(self.write)  # this process's copy: the end comes when the opener goes
            self.write = None
        if os.read(self.read, 1) != b"1":
            raise CommandError("the series was left before its animation was written")

    def close(self) -> None:
        for fd in (self.read, self.write):
            if fd is not None:
                os.close(fd)
        self.read = self.write = None


def _animation_writer(job: SeriesJob, gs: GdopSeries, gif: Path, frames, gate: _Gate):
    from .. import animate
    scn = job.scenario

    def write(step) -> str:
        def make(tmp: Path) -> None:
            animate.animate_series(gs, tmp, scn.title, scn.targets, scn.names(),
                                   job.max_frames, progress=lambda done, total: step(1),
                                   too_weak=_too_weak(scn, gs))
            gate.wait()  # renamed into place only once the series is known to answer
        t = time.perf_counter()
        atomically(make)(gif)
        n = len(gs)
        k = frames[1] - frames[0] if len(frames) > 1 else n
        every = ("" if len(frames) == n
                 else f" (one every {k} epochs of {n}, --max-frames {job.max_frames})")
        return (f"{scn.name}: animation of {len(frames)} frames{every} in "
                f"{time.perf_counter() - t:.2f} s")
    return write


def _too_weak(scn: Scenario, gs: GdopSeries):
    """For a scenario driven by its signal, the nodes where the signal misses its detection
    threshold at epoch k, as the single maps draw them; None for another scenario."""
    from .. import plot
    c = getattr(scn, "constellation", None)
    if c is None or c.signal is None:
        return None
    lock = threading.Lock()

    def at(k: int):
        with lock:  # the scenario at one instant, one at a time; the nodes side by side
            frozen = scn.at(gs.time[k:k + 1])
        # Out of sight comes first in every picture: only the nodes in sight are asked.
        return plot.too_weak_at(frozen, gs.lon, gs.lat,
                                None if gs.visible is None else gs.visible[k])
    return at


def _file_writers(job: SeriesJob, names: OutputNames, gs: GdopSeries, stats: dict,
                  table_workers: int | None):
    """(paths, write(step), here) of each file set but the animation and the targets', in the
    order they are listed: the statistics maps in each format, the pictures that are not
    metres (PNG, ESRI ASCII grid) and the statistics table (the longest to write)."""
    from .. import animate
    from ..formats.asc import write_ascii_grid
    scn = job.scenario
    n = len(gs)
    in_sight = stats.get("in_sight")
    places = scn.names()
    meta = gs.earth_orientation
    over = _over(gs, scn.name)
    out = []
    table = names.path("-statistics.csv", scn.name)
    out.append(([table], lambda step: atomically(
        lambda tmp: write_statistics_csv(gs, stats, tmp, table_workers))(table), False))
    for key, text in STATISTIC_TEXTS.items():
        titled = dataclasses.replace(scn, title=f"{scn.title}\n{text} GDOP {over}")
        for name, fmt in MAP_FORMATS.items():
            if name in job.formats:
                paths = fmt.paths(names, scn.name, "gdop", key)

                def write(step, fmt=fmt, titled=titled, key=key, path=paths[0]):
                    fmt.write(MapOutput(titled, statistic_map(gs, stats[key], in_sight),
                                        False), path)
                out.append((paths, write, name in _WRITTEN_HERE))
    best_time, best_unit = animate.time_of_best(gs, stats["best"])
    # Each picture that is not metres, with its grid's values, unit and description.
    pictures = [("best", lambda: animate.plot_best(gs, stats["best"], scn.title, scn.targets,
                                                   places, in_sight),
                 best_time, best_unit, f"time of the smallest GDOP after {gs.label(0)}")]
    if "coverage" in stats:
        pictures.insert(0, ("coverage", lambda: animate.plot_coverage(
            gs, stats["coverage"], job.threshold_m, scn.title, scn.targets, places, in_sight),
            stats["coverage"], "1", f"fraction of the {n} epochs with GDOP <= "
                                    f"{job.threshold_m:g} m"))
    if in_sight is not None:
        pictures.append(("in-sight", lambda: animate.plot_in_sight(
            gs, in_sight, scn.title, scn.targets, places), in_sight.astype(float), "epochs",
            f"epochs of {n} with every satellite above {gs.elevation_mask_deg:g} deg "
            f"elevation"))
    for key, draw, values, units, description in pictures:
        if "png" in job.formats:
            p = names.path(f"-{key}.png", scn.name)
            out.append(([p], lambda step, draw=draw, p=p: atomically(
                lambda tmp: animate.save_png(draw(), tmp, meta))(p), False))
        if "asc" in job.formats:
            paths = MAP_FORMATS["asc"].paths(names, scn.name, key)
            out.append((paths, lambda step, paths=paths, values=values, units=units,
                        description=description: write_ascii_grid(
                paths[0], gs.lat, gs.lon, values, gs.inputs["step"], units=units,
                description=description), False))
    out.append(out.pop(0))  # the table listed last, as it is
    return out


def _target_writer(scn: Scenario, gs: GdopSeries, t, es, paths: list[Path]):
    """The writer of a target's table, its picture against time and its best ellipse."""
    from .. import animate, plot
    meta = gs.earth_orientation

    def write(step) -> None:
        atomically(lambda tmp: write_target_csv(es, tmp))(paths[0])
        atomically(lambda tmp: animate.save_png(animate.plot_target_series(es, scn.title),
                                                tmp, meta))(paths[1])
        if len(paths) > 2:
            when = timescale.format_utc(es.time[es.best])
            fig = plot.plot_ellipse(es.best_ellipse, name=t.name,
                                    title=f"{scn.title} — best epoch {when} — "
                                          f"{scn.sigma_text()}")
            save_png(fig, paths[2], {"Description": meta} if meta else None)
    return write


def _summary(job: SeriesJob, gs: GdopSeries, stats: dict, series) -> None:
    """The series' numbers on stdout: the best GDOP per node, the epochs in sight, the
    coverage, and each target's best epoch and CEP50."""
    scn = job.scenario
    n = len(gs)
    window = f"over {gs.label(0)} to {gs.label(n - 1)} ({n} epochs)"
    in_sight = stats.get("in_sight")
    finite = stats["min"][np.isfinite(stats["min"])]
    if finite.size:
        print(f"{scn.name}: GDOP {window}: best per node from {finite.min():.4g} m to "
              f"{finite.max():.4g} m, median {np.median(finite):.4g} m")
    if in_sight is not None:
        print(f"{scn.name}: epochs in sight per node: from {int(in_sight.min())} to "
              f"{int(in_sight.max())} of {n}, median {np.median(in_sight):g}; the statistics "
              f"are over those")
    if "coverage" in stats:
        print(f"{scn.name}: coverage (GDOP <= {job.threshold_m:g} m): median over the map "
              f"{np.median(stats['coverage']) * 100:.1f} % of the window")
    if scn.targets:
        print(f"  {'target':<16} {'best epoch':<22} {'CEP50 there':>12} "
              f"{'CEP50 range over the window':>30}")
    for t, es in series:
        if es.best >= 0:
            when = timescale.format_utc(es.time[es.best])
            lo, hi = np.nanmin(es.cep50), np.nanmax(es.cep50)
            print(f"  {t.name:<16} {when:<22} {distance(es.best_ellipse.cep50):>12} "
                  f"{distance(lo) + ' to ' + distance(hi):>30}")
        else:
            print(f"  {t.name:<16} {'no value at any epoch':<22}")


def distance(m: float) -> str:
    if not math.isfinite(m):
        return "NaN"
    return f"{m / 1e3:.3g} km" if m >= 1000.0 else f"{m:.3g} m"


def series_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("scenario", help=SCENARIO_HELP + "; it needs a [time] window")
    output_argument(s)
    s.add_argument("--step", type=float, help="grid step in degrees (default: the scenario's)")
    s.add_argument("--region", type=float, nargs=4,
                   metavar=("LAT_MIN", "LAT_MAX", "LON_MIN", "LON_MAX"),
                   help="grid bounds in degrees (default: the scenario's)")
    s.add_argument("--workers", type=int,
                   help=f"threads computing blocks (default: all the cores, {checks.cores()} here)")
    s.add_argument("--formats", default=",".join(DEFAULT_FORMATS),
                   help=f"the statistics maps' formats, a comma-separated subset of "
                        f"{','.join(MAP_FORMATS)} (default: {','.join(DEFAULT_FORMATS)}); "
                        f"png and asc also give the coverage, best-time and in-sight maps")
    s.add_argument("--threshold-m", type=float, metavar="METRES",
                   help="coverage: the fraction of the window with GDOP at or below this "
                        "(default: the scenario's [time] gdop_threshold_m)")
    s.add_argument("--max-frames", type=int, metavar="N",
                   help="at most N frames in the animation; a longer window is drawn every "
                        "k-th epoch (default: 100)")


def prepare_series(args) -> SeriesJob:
    formats = tuple(f.strip() for f in args.formats.split(",") if f.strip())
    return check_series(load_scenario(args.scenario), args.step, args.region, args.workers,
                        formats, args.threshold_m, args.max_frames)


COMMAND = Command(
    "series", "maps over a time window: GIF, statistics maps, target series",
    "Compute the GDOP map at every epoch of a scenario's [time] window and write: "
    "NAME-series.gif (a frame per epoch, every k-th beyond --max-frames; one colour scale); "
    "the statistics maps NAME-gdop-{min,median,p95,max} (metres, per node over the epochs "
    "in sight that have a value) in each of --formats; NAME-coverage (the fraction of the "
    "epochs with GDOP at or below the threshold; with a threshold), NAME-best (the time of "
    "the smallest GDOP after the start: hours, or minutes for a window under 2 hours) and "
    "NAME-in-sight (the count of epochs in sight per node; with a mask), as PNG when png is "
    "among --formats and as an ESRI ASCII grid (.asc, .prj, and .asc.aux.xml with its unit) "
    "when asc is; NAME-statistics.csv (per node: the statistics, coverage, epochs in sight, "
    "best time); and at each target NAME-target-T.csv and .png (semi-axes, azimuth, CEP50, "
    "R95 against time) and NAME-best-ellipse-T.png. A window with no value at any node "
    "and epoch is refused, as a map is.", series_arguments, prepare_series, run_series)
