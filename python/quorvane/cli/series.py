"""`quorvane series`: the maps of a scenario's time window as an animation,
statistics maps and tables, and each target's ellipse against time."""
from __future__ import annotations

import argparse
import dataclasses
import math
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import blocks, checks, timescale
from ..formats.csv import GDOP_STATISTICS, write_statistics_csv, write_target_csv
from ..formats.names import OutputNames
from ..results import GdopMap
from ..scenario import Scenario, load_scenario
from ..timeline import GdopSeries
from .arguments import SCENARIO_HELP, output_argument
from .command import Command, say
from .files import atomically, save_png, write_files
from .instant import state_earth_orientation
from .map import check_map
from .products import DEFAULT_FORMATS, MAP_FORMATS, MapOutput

__all__ = ["SeriesJob", "check_series", "run_series", "statistic_map", "COMMAND"]


@dataclass(frozen=True)
class SeriesJob:
    scenario: Scenario
    step: float | None
    region: tuple | None
    workers: int | None
    formats: tuple[str, ...]
    threshold_m: float | None
    max_frames: int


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
    rows, cols = checks.grid_shape(checks.region(scn.map_kwargs(step, region)["region"]),
                                   job.step if job.step is not None else scn.step)[1:]
    n = len(scn.time.utc)
    try:
        checks.check_memory(n * rows, cols)
    except ValueError:
        raise ValueError(f"a series of {n} maps of {rows} x {cols} points needs "
                         f"{n * rows * cols * 8 / 2**30:.1f} GiB, more than this machine's "
                         f"memory; use a larger step, a smaller region or a longer "
                         f"[time] step_s") from None
    return SeriesJob(scn, step, job.region, workers, tuple(formats), threshold_m, frames)


def statistic_map(gs: GdopSeries, values: np.ndarray) -> GdopMap:
    """A statistic as a map for the map writers (no satellite: they move). A node is
    out of sight when no epoch of the window sees every satellite from it."""
    nowhere = {k: (math.nan,) * 6 for k in gs.satellites}
    seen = None if gs.visible is None else gs.visible.any(axis=0)
    return GdopMap(configuration=gs.configuration, lat=gs.lat, lon=gs.lon, values=values,
                   inputs={**nowhere, **gs.inputs}, visible=seen,
                   elevation_mask_deg=gs.elevation_mask_deg)


def run_series(job: SeriesJob, names: OutputNames) -> list[Path]:
    """Compute a checked series job and write its files through the run's names."""
    from .. import animate, plot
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
    say(f"{scn.name}: {scn.configuration} series of {n} maps {rows} x {cols} "
         f"({scn.time.text()}) in {time.perf_counter() - t0:.2f} s")
    places = scn.names()
    window = f"over {gs.label(0)} to {gs.label(n - 1)} ({n} epochs)"
    written: list[Path] = []

    gif = names.path("-series.gif", scn.name)
    frames = animate.frame_indices(n, job.max_frames)
    fbar = blocks.Progress(len(frames), f"{scn.name}: {len(frames)} frames")
    try:
        write_files([gif], lambda: atomically(lambda tmp: animate.animate_series(
            gs, tmp, scn.title, scn.targets, places, job.max_frames,
            progress=lambda done, total: fbar.step()))(gif))
    finally:
        fbar.close()
    every = ("" if len(frames) == n
             else f" (one every {frames[1] - frames[0]} epochs of {n}, --max-frames {job.max_frames})")
    say(f"{scn.name}: animation of {len(frames)} frames{every}")
    written.append(gif)

    stats = gs.statistics(job.threshold_m)
    for key, text in STATISTIC_TEXTS.items():
        titled = dataclasses.replace(scn, title=f"{scn.title}\n{text} GDOP {window}")
        result = MapOutput(titled, statistic_map(gs, stats[key]), False)
        for name, fmt in MAP_FORMATS.items():
            if name in job.formats:
                paths = fmt.paths(names, scn.name, "gdop", key)
                write_files(paths, lambda: fmt.write(result, paths[0]))
                written += paths
    meta = gs.earth_orientation
    pictures = [("best", lambda: animate.plot_best(gs, stats["best"], scn.title, scn.targets,
                                                   places))]
    if "coverage" in stats:
        pictures.insert(0, ("coverage", lambda: animate.plot_coverage(
            gs, stats["coverage"], job.threshold_m, scn.title, scn.targets, places)))
    else:
        say(f"{scn.name}: no coverage map: give --threshold-m or [time] gdop_threshold_m")
    hours = hours_of_best(gs, stats["best"])
    for key, draw in pictures:
        if "png" in job.formats:
            p = names.path(f"-{key}.png", scn.name)
            write_files([p], lambda: atomically(lambda tmp: animate.save_png(draw(), tmp, meta))(p))
            written.append(p)
        if "asc" in job.formats:
            values = stats["coverage"] if key == "coverage" else hours
            result = MapOutput(scn, statistic_map(gs, values), False)
            paths = MAP_FORMATS["asc"].paths(names, scn.name, key)
            write_files(paths, lambda: MAP_FORMATS["asc"].write(result, paths[0]))
            written += paths
    table = names.path("-statistics.csv", scn.name)
    write_files([table], lambda: atomically(
        lambda tmp: write_statistics_csv(gs, stats, tmp))(table))
    written.append(table)

    finite = stats["min"][np.isfinite(stats["min"])]
    if finite.size:
        print(f"{scn.name}: GDOP {window}: best per node from {finite.min():.4g} m to "
              f"{finite.max():.4g} m, median {np.median(finite):.4g} m")
    if "coverage" in stats:
        print(f"{scn.name}: coverage (GDOP <= {job.threshold_m:g} m): median over the map "
              f"{np.median(stats['coverage']) * 100:.1f} % of the window")
    if scn.targets:
        print(f"  {'target':<16} {'best epoch':<22} {'CEP50 there':>12} "
              f"{'CEP50 range over the window':>30}")
    for t in scn.targets:
        es = scn.ellipse_series(t, epochs=scn.epochs)
        csv_path = names.path(".csv", scn.name, "target", t.name)
        png_path = names.path(".png", scn.name, "target", t.name)
        write_files([csv_path], lambda: atomically(lambda tmp: write_target_csv(es, tmp))(csv_path))
        write_files([png_path], lambda: atomically(lambda tmp: animate.save_png(
            animate.plot_target_series(es, scn.title), tmp, meta))(png_path))
        written += [csv_path, png_path]
        if es.best >= 0:
            when = timescale.format_utc(es.time[es.best])
            e = es.best_ellipse
            p = names.path(".png", scn.name, "best-ellipse", t.name)
            fig = plot.plot_ellipse(e, name=t.name, title=f"{scn.title} — best epoch {when} "
                                    f"— {scn.sigma_text()}")
            write_files([p], lambda: save_png(fig, p, {"Description": meta} if meta else None))
            written.append(p)
            lo, hi = np.nanmin(es.cep50), np.nanmax(es.cep50)
            print(f"  {t.name:<16} {when:<22} {distance(e.cep50):>12} "
                  f"{distance(lo) + ' to ' + distance(hi):>30}")
        else:
            print(f"  {t.name:<16} {'no value at any epoch':<22}")
    return written


def hours_of_best(gs: GdopSeries, best: np.ndarray) -> np.ndarray:
    from ..timeline import hours
    h = hours(gs.time)
    return np.where(best >= 0, h[np.clip(best, 0, None)], np.nan)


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
                        f"{','.join(MAP_FORMATS)} (default: {','.join(DEFAULT_FORMATS)})")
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
    "Compute the GDOP map at every epoch of a scenario's [time] window and write "
    "NAME-series.gif (one frame per epoch, one colour scale), the statistics maps "
    "NAME-gdop-{min,median,p95,max} in every map format, NAME-coverage and "
    "NAME-best (PNG, ESRI ASCII grid), NAME-statistics.csv, and at each target "
    "NAME-target-T.csv and .png (semi-axes, azimuth, CEP50, R95 against time) and "
    "NAME-best-ellipse-T.png.", series_arguments, prepare_series, run_series)
