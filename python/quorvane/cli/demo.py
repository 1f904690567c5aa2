"""`quorvane demo`: every built-in scenario's map, ellipses and series into
one folder, and the comparisons drawn side by side."""
from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np

from .. import checks
from ..formats.names import OutputNames
from ..products import MAP_FORMATS, save_png
from ..scenario import builtin_scenarios, load_scenario
from .arguments import format_arguments, output_argument, parse_levels, split
from .command import Command
from .ellipse import EllipseJob, check_ellipses, run_ellipse
from .files import write_files
from .instant import at_instant
from .map import MapJob, check_map, run_map
from .series import SeriesJob, check_series, run_series

__all__ = ["DEMO_FORMATS", "DEMO_COMPARISONS", "COMMAND"]

# The demo writes every format but the KML (the KMZ holds the same).
DEMO_FORMATS = ("png", "tif", "nc", "kmz", "geojson", "csv", "asc")


def demo_arguments(d: argparse.ArgumentParser) -> None:
    output_argument(d)
    d.add_argument("--step", type=float, help="grid step in degrees for every map "
                                              "(default: each scenario's)")
    d.add_argument("--workers", type=int,
                   help=f"threads computing blocks (default: all the cores, {checks.cores()} here)")
    format_arguments(d, DEMO_FORMATS)


def prepare_demo(args) -> list:
    formats, levels = tuple(split(args.formats)), parse_levels(args.isolines)
    jobs = []
    for n in builtin_scenarios():
        scn = load_scenario(n)
        snapshot = at_instant(scn, None)
        jobs += [check_map(snapshot, args.step, None, args.workers, formats, budget=True,
                           tif_dtype=args.tif_dtype, isolines=levels),
                 check_ellipses(snapshot)]
        if scn.time is not None and scn.time.is_window:
            jobs.append(check_series(scn, args.step, None, args.workers))
    return jobs


# Built-in scenarios the demo draws side by side on one colour scale: what
# the first gains over the second (same region, same grid).
DEMO_COMPARISONS = (("geo-constellation-europe", "geo-dtfo-europe"),)


def run_comparisons(jobs: list, out: OutputNames) -> list[Path]:
    from .. import plot
    maps = {j.scenario.name: j for j in jobs if isinstance(j, MapJob)}
    written = []
    for pair in DEMO_COMPARISONS:
        if not all(n in maps for n in pair):
            continue
        scns = [maps[n].scenario for n in pair]
        gmaps = [s.gdop_map(step=maps[n].step, workers=maps[n].workers)
                 for s, n in zip(scns, pair)]
        with np.errstate(invalid="ignore", divide="ignore"):
            ratio = gmaps[1].values / gmaps[0].values
        finite = ratio[np.isfinite(ratio)]
        if finite.size:
            print(f"{pair[0]} against {pair[1]}: GDOP {np.median(finite):.2f} times smaller "
                  f"at the median node ({finite.min():.2f} to {finite.max():.2f})")
        p = out.path(".png", pair[0], "vs", pair[1])
        write_files([p], lambda: save_png(plot.plot_comparison(gmaps, scns), p))
        written.append(p)
    return written


RUNS = {MapJob: run_map, EllipseJob: run_ellipse, SeriesJob: run_series}


def run_demo(jobs: list, names: OutputNames) -> list[Path]:
    t0 = time.perf_counter()
    files, pictures = [], []
    for job in jobs:
        made = RUNS[type(job)](job, names)
        files += made
        if isinstance(job, MapJob):
            pictures += [f for f in made if f == MAP_FORMATS["png"].paths(names, job.scenario.name)[0]]
        pictures += [f for f in made if f.suffix == ".gif"]
    made = run_comparisons(jobs, names)
    files += made
    pictures += made
    print(f"demo: {len(files)} files in {time.perf_counter() - t0:.1f} s; maps and "
          f"animations:")
    for f in pictures:
        print(f"  {f.resolve()}")
    kinds = sorted({f.suffix for f in files} - {".png", ".prj", ".gif"})
    print(f"error budgets, ellipses, statistics over time and the {', '.join(kinds)} files "
          f"beside them in {names.folder.resolve()}")
    print("the planner in the browser: python3 -m quorvane serve  (then open the URL it "
          "prints, with its token)")
    return []


COMMAND = Command(
    "demo", "all built-in scenarios into one folder",
    "Draw the map and the ellipses of every built-in scenario, and the series of "
    "those with a [time] window.", demo_arguments, prepare_demo, run_demo)
