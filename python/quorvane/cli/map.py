"""`quorvane map`: a scenario's GDOP map, checked (its memory and disk space
included) before it computes, written in its formats or streamed to Zarr or
NetCDF, on this machine's cores or a dask cluster."""
from __future__ import annotations

import argparse
import math
import os
import time
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Callable

import numpy as np

from .. import _native, blocks, checks, configurations, engines
from ..api import map_of_call
from ..budget import error_budget
from ..call import MASK, GridCall, grid_call
from ..formats.atomic import WriteError
from ..formats.names import OutputNames
from ..products import DEFAULT_FORMATS, MAP_FORMATS, MapOutput, save_png
from ..results import GdopMap
from ..scenario import Scenario, load_scenario
from . import noise_compare, signal_maps, space, used_maps
from .arguments import (SCENARIO_HELP, format_arguments, mask_arguments, output_argument,
                        parse_levels, split, with_mask)
from .command import Command, CommandError, say
from .files import Interrupted, reason, write_files
from .instant import at_instant, state_earth_orientation

__all__ = ["MapJob", "check_map", "run_map", "no_answer", "why_no_answer", "COMMAND"]


@dataclass(frozen=True)
class MapJob:
    scenario: Scenario
    step: float | None
    region: tuple | None
    workers: int | None
    formats: tuple[str, ...]
    ellipses: bool = True
    budget: bool = False
    tif_dtype: str = "float32"
    isolines: tuple[float, ...] | None = None  # None: the map's own round levels
    shape: tuple[int, int] = (0, 0)
    zarr: Path | None = None          # a Zarr store to stream the map to
    netcdf: Path | None = None        # a NetCDF-CF file to stream the map to
    scheduler: str | None = None      # a dask scheduler's address (None: QUORVANE_SCHEDULER)
    scheduler_timeout: float = engines.CONNECT_TIMEOUT
    # The map as the library will run it, checked once (region, step, mask, sensors).
    call: GridCall | None = field(default=None, repr=False, compare=False)
    signal: bool = False              # also the output-SNR and sigma maps (cli/signal_maps)
    compare_noise: bool = False       # also both noise readings side by side (cli/noise_compare)

    @property
    def streamed(self) -> bool:
        return self.zarr is not None or self.netcdf is not None

    @property
    def writes_files(self) -> bool:
        """Whether the job writes into the output folder (streamed files go where named)."""
        return bool(self.formats) or not self.streamed


def check_map(scn: Scenario, step=None, region=None, workers=None,
              formats: tuple[str, ...] | None = DEFAULT_FORMATS, ellipses=True,
              budget=False, tif_dtype: str = "float32",
              isolines=None, zarr=None, netcdf=None, scheduler=None,
              scheduler_timeout=engines.CONNECT_TIMEOUT, signal=False) -> MapJob:
    """A map job whose arguments are all checked (nothing computed, nothing written),
    its memory included.

    formats None means the default ones, or none when the map is streamed
    (zarr, netcdf); a streamed map may also have none at all. A streamed map
    need not fit in memory, only on the disk: without formats (and without
    the budget) the memory estimate is skipped.
    """
    streamed = zarr is not None or netcdf is not None
    if formats is None:
        formats = () if streamed else DEFAULT_FORMATS
    bad = [f for f in formats if f not in MAP_FORMATS]
    if bad:
        raise ValueError(f"--formats takes {', '.join(MAP_FORMATS)}; got {', '.join(bad)}")
    if not formats and not streamed:
        raise ValueError(f"--formats names no format; choose from {', '.join(MAP_FORMATS)}")
    if tif_dtype not in ("float32", "float64"):
        raise ValueError(f"--tif-dtype is float32 or float64, got {tif_dtype!r}")
    isolines = None if isolines is None else tuple(isolines)
    if isolines is not None and (not isolines or not all(
            isinstance(x, (int, float)) and math.isfinite(x) and x > 0 for x in isolines)):
        raise ValueError(f"--isolines takes positive GDOP levels in metres, e.g. "
                         f"500,1000,2000; got {','.join(map(str, isolines)) or 'none'}")
    if signal and not signal_maps.signal_scenario(scn):
        raise ValueError(f"--signal needs a scenario whose sigmas come from its signal "
                         f"([signal] eirp_dbw); {scn.name} gives them")
    if signal and not formats:
        raise ValueError("--signal writes its maps beside the map's files: give --formats")
    in_memory = bool(formats) or budget or not streamed
    g = grid_call(scn.config, scn.map_kwargs(step, region), f"{scn.name}: the map",
                  optional=(MASK,), in_memory=in_memory)
    rows, cols = g.rows, g.cols
    checks.workers(workers)
    if scheduler is not None:
        scheduler = engines.scheduler_address(scheduler)
    elif os.environ.get(engines.SCHEDULER_ENV, "").strip():
        try:
            engines.scheduler_address(os.environ[engines.SCHEDULER_ENV])
        except ValueError as e:
            raise ValueError(f"{engines.SCHEDULER_ENV}: {e}") from None
    timeout = checks.finite_number("--scheduler-timeout", scheduler_timeout, "seconds")
    if timeout <= 0:
        raise ValueError(f"--scheduler-timeout must be a positive number of seconds, got "
                         f"{timeout!r}")
    zarr = None if zarr is None else space.streamed_target(Path(zarr), "zarr")
    netcdf = None if netcdf is None else space.streamed_target(Path(netcdf), "netcdf")
    if zarr is not None and netcdf is not None and zarr.resolve() == netcdf.resolve():
        raise ValueError(f"--zarr and --netcdf name the same path {zarr}")
    space.check_stream_disk([p for p in (zarr, netcdf) if p is not None], rows, cols)
    job = MapJob(scn, step, None if region is None else tuple(region), workers,
                 tuple(dict.fromkeys(formats)), ellipses, budget, tif_dtype,
                 None if isolines is None else tuple(float(x) for x in isolines), (rows, cols),
                 zarr=zarr, netcdf=netcdf, scheduler=scheduler, scheduler_timeout=timeout,
                 call=g, signal=bool(signal))
    if in_memory:
        space.check_memory(job, g.step)
    return job


def budget_line(budget) -> str:
    parts = [f"{configurations.SOURCE_NAMES.get(s, s)} "
             f"{np.nanmedian(budget.share[s]) * 100:.1f} %"
             for s in budget.sources]
    return ", ".join(parts)


class EngineErrors:
    """A with block in which an engine's failure (a scheduler out of reach,
    workers without quorvane) becomes a CommandError."""

    def __enter__(self):
        return self

    def __exit__(self, kind, e, tb):
        if isinstance(e, engines.EngineError):
            raise CommandError(str(e)) from None
        return False


def run_map(job: MapJob, names: OutputNames | None) -> list[Path]:
    """Compute a checked map job: stream it to its Zarr store and NetCDF file,
    write its files into the run's folder."""
    state_earth_orientation(job.scenario)
    with EngineErrors(), engines.engine(job.scheduler, job.scheduler_timeout) as client:
        written = stream_map(job, client)
        if job.formats or job.budget or not written:
            written += map_files(job, names, client)
    return written


def stream_map(job: MapJob, client) -> list[Path]:
    """Write the map block by block to the job's Zarr store and NetCDF file."""
    scn = job.scenario
    written = []
    for path, write in ((job.zarr, engines.write_zarr), (job.netcdf, engines.write_netcdf)):
        if path is None:
            continue
        ds = engines.map_dataset(job.call, attrs={"title": scn.title, "scenario": scn.name})
        rows, cols = ds.sizes["lat"], ds.sizes["lon"]
        bar = (blocks.Progress(rows * cols, f"{scn.name} {rows} x {cols} -> {path}")
               if rows * cols >= blocks.PROGRESS_POINTS else None)
        where = (f"on the cluster at {client.scheduler.address}" if client is not None else
                 f"on {checks.workers(job.workers)} threads")
        t0 = time.perf_counter()
        answer = Answer()

        def accept():
            # Before the file replaces an earlier one: a map without an answer
            # is refused as an in-memory one is, and nothing is written.
            why = answer.why_not(scn, job.call)
            if why:
                raise CommandError(f"{scn.name}: {why}; no files written")
        try:
            write(ds, path, client=client, workers=job.workers,
                  progress=bar.step if bar is not None else None, inspect=answer,
                  accept=accept)
        except KeyboardInterrupt:
            raise Interrupted(path) from None
        except WriteError as e:
            raise CommandError(str(e)) from None
        except OSError as e:
            if isinstance(e, _native.LibraryNotFoundError):
                raise
            raise CommandError(f"cannot write {path}: {reason(e)}") from None
        finally:
            if bar is not None:
                bar.close()
        say(f"{scn.name}: {scn.configuration} map {rows} x {cols} = {rows * cols} points "
             f"streamed to {path} {where} in {time.perf_counter() - t0:.2f} s")
        written.append(path)
    return written


def map_files(job: MapJob, names: OutputNames, client) -> list[Path]:
    """Compute the map in memory and write its formats into the run's folder."""
    scn = job.scenario
    planned = {f: MAP_FORMATS[f].paths(names, scn.name) for f in job.formats}
    budget_png = names.path("-budget.png", scn.name) \
        if job.budget and "png" in job.formats else None
    if planned:
        space.check_disk(job, names, next(iter(planned.values()))[0])
    t0 = time.perf_counter()
    gmap = map_of_call(job.call, job.workers, progress="auto", client=client)
    t1 = time.perf_counter()
    rows, cols = gmap.shape
    say(f"{scn.name}: {scn.configuration} map {rows} x {cols} = {rows * cols} points "
         f"in {t1 - t0:.2f} s")
    why = no_answer(scn, gmap)
    if why:
        raise CommandError(f"{scn.name}: {why}; no files written")
    written = []
    result = MapOutput(scn, gmap, job.ellipses, job.tif_dtype, job.isolines)
    for name in MAP_FORMATS:
        if name in job.formats:
            paths, fmt = planned[name], MAP_FORMATS[name]
            write_files(paths, lambda: fmt.write(result, paths[0]))
            written += paths
    finite = gmap.values[np.isfinite(gmap.values)]
    if finite.size:
        lo, hi = finite.min(), finite.max()
        print(f"{scn.name}: GDOP from {lo:.4g} m to {hi:.4g} m, "
              f"median {np.median(finite, overwrite_input=True):.4g} m")
    del finite
    hidden = int(np.count_nonzero(gmap.hidden))
    if hidden:
        why = ("the measurements left in sight do not fix the position"
               if gmap.measurements_used is not None
               else f"a satellite below the {gmap.elevation_mask_deg:g}° elevation mask")
        print(f"{scn.name}: {hidden / gmap.values.size * 100:.1f} % of the nodes out of sight "
              f"({why}): no value there")
    if gmap.measurements_used is not None:
        line = used_maps.used_line(scn, gmap)
        if line:
            print(line)
        written += used_maps.write_used_maps(scn, gmap, job.formats, names)
    if job.compare_noise:
        written += noise_compare.write_noise_compare(scn, names, job.step, job.region,
                                                     job.workers)
    if job.signal:
        written += signal_maps.write_signal_maps(scn, gmap, job.formats, names)
    elif signal_maps.signal_scenario(scn):
        signal_maps.print_too_weak(scn, gmap)
    if job.budget:
        b = error_budget(scn.configuration, workers=job.workers,
                         **scn.map_kwargs(job.step, job.region))
        print(f"{scn.name}: error budget, median share of the variance: {budget_line(b)}")
        if budget_png is not None:
            from .. import plot
            write_files([budget_png],
                        lambda: save_png(plot.plot_budget(b, scenario=scn), budget_png))
            written.append(budget_png)
    return written


class Answer:
    """Whether a streamed map answers, from its blocks as they are written:
    a finite value seen, a non-zero one (then it stops looking)."""

    def __init__(self):
        self.finite = self.nonzero = False

    def __call__(self, block: np.ndarray) -> None:
        if self.nonzero:
            return
        finite = np.isfinite(block)
        if finite.any():
            self.finite = True
            if np.any(block[finite] != 0.0):
                self.nonzero = True

    def why_not(self, scn: Scenario, g: GridCall) -> str | None:
        """Why the map of call g has no answer (as no_answer), None when it has one."""
        if self.nonzero:
            return None
        return why_no_answer(scn, self.finite, g.sight.mask, lambda: not engines.in_sight(g))


def no_answer(scn: Scenario, gmap: GdopMap) -> str | None:
    """Why a map has no finite value, or only zeros; None for a map that answers."""
    v = gmap.values
    finite = np.isfinite(v)
    if finite.any() and np.any(v[finite] != 0.0):
        return None
    return why_no_answer(scn, bool(finite.any()), gmap.elevation_mask_deg,
                          lambda: gmap.visible is not None and not gmap.visible.any())


def why_no_answer(scn: Scenario, any_finite: bool, mask: float | None,
                   nothing_in_sight: Callable[[], bool]) -> str:
    """The reason of a map without a non-zero finite value: any_finite when it
    has zeros; nothing_in_sight() whether no node sees every satellite."""
    if any_finite:
        if all(scn.errors[k] == 0.0 for k in scn.errors):
            return ("every GDOP value is 0: all standard deviations in [errors] are 0, so "
                    "nothing limits the accuracy")
        return "every GDOP value is 0"
    head = "no finite GDOP value in the region"
    if mask is not None and nothing_in_sight():
        return (f"{head}: nothing in sight, from every node a satellite is below the "
                f"{mask:g}° elevation mask")
    states = [sat.state for sat in scn.satellites]
    for i in range(len(states)):
        for j in range(i + 1, len(states)):
            if tuple(states[i][:3]) == tuple(states[j][:3]):
                return (f"{head}: satellites {scn.satellites[i].name} and "
                        f"{scn.satellites[j].name} coincide, so their differences measure "
                        "nothing")
    if any(k.kind == configurations.STATE for k in scn.config.satellites) and all(
            all(c == 0.0 for c in st[3:6]) for st in states):
        return f"{head}: the satellites are at rest, so every frequency difference is zero"
    return f"{head}: the geometry is singular at every node"


def map_arguments(m: argparse.ArgumentParser) -> None:
    m.add_argument("scenario", help=SCENARIO_HELP)
    output_argument(m)
    m.add_argument("--step", type=float, help="grid step in degrees (default: the scenario's)")
    m.add_argument("--region", type=float, nargs=4,
                   metavar=("LAT_MIN", "LAT_MAX", "LON_MIN", "LON_MAX"),
                   help="grid bounds in degrees (default: the scenario's); LON_MIN > LON_MAX "
                        "crosses 180: 170 -170 is 170E to 170W")
    m.add_argument("--workers", type=int,
                   help=f"threads computing blocks on this machine (default: as many as the map "
                        f"is worth, up to all its cores, {checks.cores()} here)")
    format_arguments(m, streamed=True)
    m.add_argument("--zarr", metavar="PATH",
                   help="stream the map block by block to a Zarr store (a folder), CF-labelled; "
                        "it need not fit in memory, only on the disk")
    m.add_argument("--netcdf", metavar="PATH",
                   help="stream the map block by block to a NetCDF-4 file, CF-labelled")
    m.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                   help="compute on the dask.distributed cluster of this scheduler (default: "
                        f"${engines.SCHEDULER_ENV} if set, else this machine's cores); every "
                        "worker needs the same quorvane installed")
    m.add_argument("--scheduler-timeout", type=float, default=engines.CONNECT_TIMEOUT,
                   metavar="SECONDS",
                   help=f"give up on a scheduler that does not answer within this time "
                        f"(default: {engines.CONNECT_TIMEOUT:g})")
    m.add_argument("--no-ellipses", action="store_true", help="leave the targets' ellipses off")
    mask_arguments(m)
    m.add_argument("--budget", action="store_true",
                   help="also the error budget: each source's share of the variance, printed, "
                        "and NAME-budget.png showing the dominant source")
    m.add_argument("--time", metavar="UTC",
                   help="the instant of the map, ISO 8601 with Z, e.g. 2026-12-23T06:00:00Z "
                        "(default: the scenario's first epoch)")
    m.add_argument("--signal", action="store_true",
                   help="a scenario driven by its signal: also the maps of the weakest "
                        "difference's output SNR (NAME-output-snr) and of each difference's "
                        "sigma (NAME-sigma-K), as PNG, GeoTIFF, NetCDF or ESRI ASCII")
    m.add_argument("--compare-noise", action="store_true",
                   help="also NAME-noise.png: the map under independent and under shared "
                        "noise (differences sharing a satellite's channel correlated), both "
                        "computed as a constellation, and their ratio")


def prepare_map(args) -> MapJob:
    formats = None if args.formats is None else tuple(split(args.formats))
    levels = parse_levels(args.isolines)
    scn = with_mask(at_instant(load_scenario(args.scenario, check_sight=False), args.time),
                     args)
    job = check_map(scn, args.step, args.region, args.workers, formats, not args.no_ellipses,
                    args.budget, args.tif_dtype, levels, args.zarr, args.netcdf,
                    args.scheduler, args.scheduler_timeout, args.signal)
    if args.compare_noise:
        if "png" not in job.formats:
            raise ValueError("--compare-noise writes NAME-noise.png beside the map: give "
                             "--formats with png")
        job = replace(job, compare_noise=True)
    return job


COMMAND = Command(
    "map", "GDOP map: PNG, GeoTIFF, NetCDF, KML/KMZ, GeoJSON, CSV, ESRI ASCII",
    "Compute a scenario's GDOP map and write it into the output folder as "
    "NAME.png and NAME.tif (by default; --formats chooses); or stream it block by "
    "block to a Zarr store (--zarr) or a NetCDF file (--netcdf), which need not fit "
    "in memory. Every file is written whole or not at all; the memory and disk space "
    "the run needs are checked before it computes. Blocks are computed on this "
    "machine's cores, or on a dask cluster (--scheduler).",
    map_arguments, prepare_map, run_map)
