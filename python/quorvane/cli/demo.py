"""`quorvane demo`: every built-in scenario's map, ellipses and series into
one folder, and the comparisons drawn side by side."""
from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import io
import multiprocessing
import sys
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
    d.add_argument("--scenarios", help="the built-in scenarios to draw, comma-separated "
                                       "(default: every one)")
    format_arguments(d, DEMO_FORMATS)


def prepare_demo(args) -> list:
    formats, levels = tuple(split(args.formats)), parse_levels(args.isolines)
    chosen = split(args.scenarios) if args.scenarios else builtin_scenarios()
    unknown = [n for n in chosen if n not in builtin_scenarios()]
    if unknown:
        raise ValueError(f"--scenarios: no built-in scenario {', '.join(unknown)}; built-in: "
                         f"{', '.join(builtin_scenarios())}")
    jobs = []
    for n in chosen:
        scn = load_scenario(n)
        snapshot = at_instant(scn, None)
        jobs += [check_map(snapshot, args.step, None, args.workers, formats, budget=True,
                           tif_dtype=args.tif_dtype, isolines=levels),
                 check_ellipses(snapshot)]
        if scn.time is not None and scn.time.is_window:
            jobs.append(check_series(scn, args.step, None, args.workers))
    if not args.scenarios:
        # And which system: the built-in design searches.
        from .design import _load, builtin_designs, check_design
        jobs += [check_design(_load(n)) for n in builtin_designs()]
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


def _run_design(job, names: OutputNames) -> list[Path]:
    from .design import run_design
    return run_design(job, names)


def _runner(job):
    from .design import DesignJob
    return _run_design if isinstance(job, DesignJob) else RUNS[type(job)]


RUNS = {MapJob: run_map, EllipseJob: run_ellipse, SeriesJob: run_series}

# At most this many jobs at once, each in a process of its own (each holds
# its maps and its figures: some hundreds of MB).
DEMO_PROCESSES = 8

# The jobs of the run, for the processes forked to run them.
_RUN: list = []


def _run_one(k: int) -> tuple[list[Path], str, str]:
    """Job k of the run, in a forked process: its files, and what it printed
    (each progress bar at its last state)."""
    job, names = _RUN[0][k], _RUN[1]
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        made = _runner(job)(job, names)
    return made, out.getvalue(), "\n".join(line.rsplit("\r", 1)[-1]
                                          for line in err.getvalue().split("\n"))


def _each_job(jobs: list, names: OutputNames):
    """Every job's files in the jobs' order, what it printed shown as it was
    printed: the jobs in processes of their own, the series (the longest)
    started first."""
    workers = min(len(jobs), checks.cores(), DEMO_PROCESSES)
    if workers <= 1 or "fork" not in multiprocessing.get_all_start_methods():
        for job in jobs:
            yield _runner(job)(job, names)
        return
    from .. import animate, plot  # noqa: F401  imported once, shared with every process
    _RUN[:] = [jobs, names]
    order = sorted(range(len(jobs)), key=lambda k: not isinstance(jobs[k], SeriesJob))
    pool = concurrent.futures.ProcessPoolExecutor(
        workers, mp_context=multiprocessing.get_context("fork"))
    try:
        futures = {k: pool.submit(_run_one, k) for k in order}
        for k in range(len(jobs)):
            made, out, err = futures[k].result()
            sys.stdout.write(out)
            sys.stderr.write(err)
            yield made
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        _RUN.clear()


def run_demo(jobs: list, names: OutputNames) -> list[Path]:
    t0 = time.perf_counter()
    files, pictures = [], []
    for job, made in zip(jobs, _each_job(jobs, names)):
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
    "Draw the map and the ellipses of every built-in scenario, the series of "
    "those with a [time] window, and the built-in design searches.", demo_arguments,
    prepare_demo, run_demo)
