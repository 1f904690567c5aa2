"""The command line: GDOP maps and error ellipses from scenario files.

Each subcommand is a ``Command`` in ``COMMANDS``: its argparse arguments, a
``prepare`` step that loads and checks everything and has no side effect,
and an ``execute`` step that computes and writes. ``main`` runs prepare, then
makes the output folder, then execute, so a bad argument never leaves an
empty folder behind. A map's file formats are the entries of
``MAP_FORMATS``, each written by its module of :mod:`.formats`; one
``OutputNames`` per run names every file, and a map's memory (in prepare)
and disk space (before computing) are checked against its estimate
(:mod:`.footprint`). Every failure ends as one line ``quorvane: error: ...``
on stderr naming what and where, with exit status 1 (2 for a usage error,
130 for Ctrl-C); every file is written whole or not at all (formats.atomic).
"""
from __future__ import annotations

import argparse
import dataclasses
import errno
import math
import os
import re
import shutil
import sys
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import numpy as np

from . import _native, blocks, checks, configurations, engines, footprint, timescale, visibility
from ._native import LibraryNotFoundError
from ._version import __version__
from .budget import error_budget
from .features import ellipse_note, ellipse_shape, scenario_points
from .formats.atomic import WriteError, atomic_path, check_space
from .formats.geojson import DEFAULT_LEVELS_M
from .formats.names import OutputNames
from .results import ErrorEllipse, GdopMap
from .scenario import Place, Scenario, builtin_path, builtin_scenarios, load_scenario
from .timeline import EllipseSeries, GdopSeries

__all__ = ["main", "Command", "COMMANDS", "MapFormat", "MAP_FORMATS", "DEFAULT_FORMATS",
           "CommandError", "output_folder", "write_files", "version_line", "check_series",
           "run_series", "write_statistics_csv", "write_target_csv", "ellipse_note",
           "no_answer"]

EXIT_ERROR, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130

_DESCRIPTION = """\
quorvane: how accurately can a radio emitter on the Earth be located from
time and frequency differences measured through satellites?

A scenario (a TOML file, or one of the built-in ones) names a configuration,
the satellites, stations, error standard deviations, a region and targets:

{configurations}

Commands:
{commands}
"""

_EPILOG = """\
examples:
  python3 -m quorvane demo -o out
  python3 -m quorvane scenarios
  python3 -m quorvane scenarios geo-2x1d-europe > mine.toml   # edit, then:
  python3 -m quorvane map mine.toml -o out --step 0.1
  python3 -m quorvane map mine.toml -o out --formats png,tif,kmz,geojson --isolines 500,1000
  python3 -m quorvane ellipse geo-2x1d-europe --at 2.0 45.0 --probability 0.5
  python3 -m quorvane map geo-dtfo-day --time 2026-12-23T06:00:00Z -o out
  python3 -m quorvane series leo-2dfo-pass -o out

GDOP is sqrt(trace P) of the 3x3 position-error covariance P, in metres:
the root-mean-square position error of a located emitter.
"""


class CommandError(Exception):
    """A failure the command reports in one line, its message naming what and where."""


# --------------------------------------------------------------------------
# Files


def _reason(e: OSError) -> str:
    if e.errno == errno.ENOSPC:
        return "no space left on the device"
    text = e.strerror or str(e)
    return text[:1].lower() + text[1:]


def output_folder(path: Path) -> Path:
    """The output folder, made if missing and checked to take files."""
    try:
        path.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise CommandError(f"cannot use {path} as the output folder: it is a file, "
                           "not a folder") from None
    except NotADirectoryError:
        blocker = next((p for p in [path, *path.parents] if p.exists() and not p.is_dir()),
                       path)
        raise CommandError(f"cannot make the output folder {path}: {blocker} is a file, "
                           "not a folder") from None
    except OSError as e:
        raise CommandError(f"cannot make the output folder {path}: {_reason(e)}") from None
    if not os.access(path, os.W_OK | os.X_OK):
        raise CommandError(f"cannot write into the output folder {path}: permission denied")
    return path


class _Interrupted(KeyboardInterrupt):
    """Ctrl-C while a file was being written (it has been removed)."""

    def __init__(self, path: Path):
        super().__init__(str(path))
        self.path = path


def write_files(paths: list[Path], write: Callable[[], Any]) -> None:
    """Run write(), which writes the files paths atomically (formats.atomic): a
    WriteError becomes a CommandError naming the file, Ctrl-C an _Interrupted
    naming the first; nothing half-written is left either way."""
    try:
        write()
    except KeyboardInterrupt:
        raise _Interrupted(paths[0]) from None
    except WriteError as e:
        raise CommandError(str(e)) from None
    except OSError as e:
        where = e.filename if e.filename else paths[0]
        raise CommandError(f"cannot write {where}: {_reason(e)}") from None


def _save_png(fig, path: Path, metadata: dict | None = None) -> None:
    from . import plot
    with atomic_path(path) as tmp:
        plot.save(fig, tmp, metadata=metadata)


def _say(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# map


@dataclass
class MapOutput:
    """What the map's file formats write from."""
    scenario: Scenario
    gmap: GdopMap
    draw_ellipses: bool
    tif_dtype: str = "float32"
    isolines: tuple[float, ...] = DEFAULT_LEVELS_M
    _ellipses: list | None = field(default=None, repr=False)

    def ellipses(self) -> list[ErrorEllipse] | None:
        """The targets' ellipses to draw on the map (None when left off)."""
        if not (self.draw_ellipses and self.scenario.targets):
            return None
        if self._ellipses is None:
            self._ellipses = self.scenario.error_ellipses()
        return self._ellipses

    def shapes(self) -> list:
        """The ellipses as the vector writers take them."""
        return [ellipse_shape(e, t.name)
                for e, t in zip(self.ellipses() or [], self.scenario.targets)]

    def metadata(self) -> dict:
        scn = self.scenario
        return {"configuration": scn.configuration, "title": scn.title, "units": "m",
                "scenario": scn.name}

    @property
    def step(self) -> float:
        return float(self.gmap.inputs["step"])


@dataclass(frozen=True)
class MapFormat:
    """A file format of the map: the suffixes of the files it writes beside
    each other (appended to the name; the first is the path write is given)
    and its writer."""
    suffixes: tuple[str, ...]
    help: str
    write: Callable[[MapOutput, Path], None]

    def paths(self, names: OutputNames, *parts: str) -> list[Path]:
        """This format's files for the name parts, claimed in the run's names."""
        return [names.path(s, *parts) for s in self.suffixes]


def _write_map_png(o: MapOutput, path: Path) -> None:
    from . import plot
    _save_png(plot.plot_map(o.gmap, scenario=o.scenario, ellipses=o.ellipses()), path,
              metadata=_png_metadata(o.scenario))


def _png_metadata(scn: Scenario) -> dict | None:
    """The Earth-orientation statement of a scenario in time, for a PNG's Description."""
    statement = scn.eop_statement() if scn.time is not None else None
    return {"Description": statement} if statement else None


def _progress(path: Path, points: int):
    """A progress callback(done, total) on stderr for a large text file, and its closer."""
    if points < blocks.PROGRESS_POINTS:
        return None, lambda: None
    bar, shown = None, [0]

    def step(done: int, total: int) -> None:
        nonlocal bar
        if bar is None:
            bar = blocks.Progress(total, f"writing {path.name}")
        bar.step(done - shown[0])
        shown[0] = done

    return step, lambda: bar is not None and bar.close()


def _write_text_grid(write):
    def run(o: MapOutput, path: Path) -> None:
        step, close = _progress(path, o.gmap.values.size)
        try:
            write(o, path, step)
        finally:
            close()
    return run


def _write_tif(o: MapOutput, path: Path) -> None:
    from .formats.geotiff import write_geotiff
    g = o.gmap
    write_geotiff(path, g.lat, g.lon, g.values, o.metadata(), step=o.step, dtype=o.tif_dtype)


def _write_nc(o: MapOutput, path: Path) -> None:
    from .formats.netcdf import write_netcdf
    write_netcdf(path, o.gmap.lat, o.gmap.lon, o.gmap.values, o.metadata())


def _write_kml(o: MapOutput, path: Path) -> None:
    from .formats.kml import write_kml
    g = o.gmap
    write_kml(path, g.lat, g.lon, g.values, o.metadata(), ellipses=o.shapes(),
              points=scenario_points(o.scenario), step=o.step)


def _write_geojson(o: MapOutput, path: Path) -> None:
    from .formats.geojson import isoline_features, write_geojson
    g = o.gmap
    write_geojson(path, isoline_features(g.lat, g.lon, g.values, o.isolines), o.metadata(),
                  ellipses=o.shapes(), points=scenario_points(o.scenario))


def _write_csv(o: MapOutput, path: Path, progress) -> None:
    from .formats.csv import write_csv
    write_csv(path, o.gmap.lat, o.gmap.lon, o.gmap.values, progress=progress)


def _write_asc(o: MapOutput, path: Path, progress) -> None:
    from .formats.asc import write_ascii_grid
    write_ascii_grid(path, o.gmap.lat, o.gmap.lon, o.gmap.values, o.step, progress=progress)


MAP_FORMATS: dict[str, MapFormat] = {
    "png": MapFormat((".png",), "picture (from the map reduced to its pixels: each pixel "
                     "the largest GDOP of its nodes)", _write_map_png),
    "tif": MapFormat((".tif",), "Cloud-Optimised GeoTIFF (--tif-dtype)", _write_tif),
    "nc": MapFormat((".nc",), "NetCDF-CF", _write_nc),
    "kml": MapFormat((".kml", "-overlay.png", "-legend.png"),
                     "KML with its overlay and legend images beside it", _write_kml),
    "kmz": MapFormat((".kmz",), "KMZ for Google Earth (map, ellipses, places)", _write_kml),
    "geojson": MapFormat((".geojson",), "isolines (--isolines), ellipses and places",
                         _write_geojson),
    "csv": MapFormat((".csv",), "table lat_deg, lon_deg, gdop_m (large: on request only)",
                     _write_text_grid(_write_csv)),
    "asc": MapFormat((".asc", ".prj"), "ESRI ASCII grid with its .prj",
                     _write_text_grid(_write_asc)),
}

DEFAULT_FORMATS = ("png", "tif")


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
    isolines: tuple[float, ...] = DEFAULT_LEVELS_M
    shape: tuple[int, int] = (0, 0)
    zarr: Path | None = None          # a Zarr store to stream the map to
    netcdf: Path | None = None        # a NetCDF-CF file to stream the map to
    scheduler: str | None = None      # a dask scheduler's address (None: QUORVANE_SCHEDULER)
    scheduler_timeout: float = engines.CONNECT_TIMEOUT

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
              isolines=DEFAULT_LEVELS_M, zarr=None, netcdf=None, scheduler=None,
              scheduler_timeout=engines.CONNECT_TIMEOUT) -> MapJob:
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
    isolines = tuple(isolines)
    if not isolines or not all(isinstance(x, (int, float)) and math.isfinite(x) and x > 0
                               for x in isolines):
        raise ValueError(f"--isolines takes positive GDOP levels in metres, e.g. "
                         f"500,1000,2000; got {','.join(map(str, isolines)) or 'none'}")
    kw = scn.map_kwargs(step, region)
    in_memory = bool(formats) or budget or not streamed
    s, rows, cols = checks.grid_shape(checks.normalise_region(kw["region"], kw["step"]),
                                      kw["step"], in_memory=in_memory)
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
    zarr = None if zarr is None else _streamed_target(Path(zarr), "zarr")
    netcdf = None if netcdf is None else _streamed_target(Path(netcdf), "netcdf")
    if zarr is not None and netcdf is not None and zarr.resolve() == netcdf.resolve():
        raise ValueError(f"--zarr and --netcdf name the same path {zarr}")
    _check_stream_disk([p for p in (zarr, netcdf) if p is not None], rows, cols)
    job = MapJob(scn, step, None if region is None else tuple(region), workers,
                 tuple(dict.fromkeys(formats)), ellipses, budget, tif_dtype,
                 tuple(float(x) for x in isolines), (rows, cols), zarr=zarr, netcdf=netcdf,
                 scheduler=scheduler, scheduler_timeout=timeout)
    if in_memory:
        _check_memory(job, s)
    return job


_UNCHECKED_BYTES = 512 * 2**20


def _check_memory(job: MapJob, step: float) -> None:
    """Refuse, before computing, a map whose files would not fit in memory."""
    rows, cols = job.shape
    sources = len(job.scenario.record.sigmas) if job.budget else 0
    need = footprint.memory_needed(rows, cols, job.formats, tif_dtype=job.tif_dtype,
                                   budget_sources=sources)
    have = footprint.available_memory()
    # Small runs are not refused: the figure is an estimate, and others' use
    # of a shared machine moves the available memory by more than they need.
    if have is None or need <= have or need < _UNCHECKED_BYTES:
        return
    worst = max(job.formats, key=lambda f: footprint.memory_needed(
        rows, cols, [f], tif_dtype=job.tif_dtype))
    fixed = footprint.memory_needed(0, 0, job.formats, tif_dtype=job.tif_dtype)
    coarser = math.copysign(footprint.coarser_step(step, need, have, fixed), step)
    raise CommandError(
        f"{job.scenario.name}: a map of {rows} x {cols} points written as "
        f"{','.join(job.formats)}{' with its error budget' if sources else ''} needs about "
        f"{footprint.mb(need)} of memory ({worst} the most), {footprint.mb(have)} is "
        f"available: use a coarser step (--step {coarser:g}), fewer --formats (without "
        f"{worst}){_streaming_hint()}")


def _streaming_hint() -> str:
    """Where the map can be streamed to a file instead, once the options exist."""
    probe = argparse.ArgumentParser(add_help=False)
    _map_arguments(probe)
    options = [o for o in ("--zarr", "--netcdf") if o in probe._option_string_actions]
    return f", or stream the map with {' or '.join(options)}" if options else ""


def _check_disk(job: MapJob, names: OutputNames, first: Path) -> None:
    """Refuse, before computing, files that would not fit on the output folder's disk."""
    rows, cols = job.shape
    pictures = 1 + (1 if job.budget else 0)
    sizes = footprint.disk_needed(rows, cols, job.formats, tif_dtype=job.tif_dtype,
                                  levels=job.isolines, targets=len(job.scenario.targets),
                                  pictures=pictures)
    need = sum(sizes.values())
    try:
        check_space(first, need)
    except WriteError as e:
        big = max(sizes, key=sizes.get)
        raise CommandError(f"{e} for the {','.join(job.formats)} files of a {rows} x {cols} "
                           f"map; {big} is the largest (up to {footprint.mb(sizes[big])}): "
                           f"free some space, write elsewhere (-o), use a coarser --step or "
                           f"fewer --formats") from None


def _streamed_target(path: Path, kind: str) -> Path:
    if kind == "zarr":
        from .formats import zarr
        return zarr.check_target(path)
    if path.is_dir():
        raise ValueError(f"cannot write the NetCDF file {path}: it is a folder")
    if not path.parent.is_dir():
        raise ValueError(f"cannot write the NetCDF file {path}: no folder {path.parent}")
    return path


def _check_stream_disk(paths: list[Path], rows: int, cols: int) -> None:
    """Refuse up front streamed files that cannot fit on their disks (the map's
    doubles uncompressed, the axes, a little for metadata)."""
    need = rows * cols * 8 + (rows + cols) * 8 + 65536
    wanted: dict[int, list] = {}
    for p in paths:
        parent = p.resolve().parent
        wanted.setdefault(os.stat(parent).st_dev, [parent, 0])[1] += need
    for parent, total in wanted.values():
        free = shutil.disk_usage(parent).free
        if total > free:
            raise ValueError(f"the map of {rows} x {cols} points needs {total / 2**30:.1f} GiB "
                             f"on the disk of {parent}, which has {free / 2**30:.1f} GiB free; "
                             "use a larger step, a smaller region, or another disk")


def _budget_line(budget) -> str:
    parts = [f"{configurations.SOURCE_NAMES.get(s, s)} "
             f"{np.nanmedian(budget.share[s]) * 100:.1f} %"
             for s in budget.sources]
    return ", ".join(parts)


class _EngineErrors:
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
    _state_earth_orientation(job.scenario)
    with _EngineErrors(), engines.engine(job.scheduler, job.scheduler_timeout) as client:
        written = _stream_map(job, client)
        if job.formats or job.budget or not written:
            written += _map_files(job, names, client)
    return written


def _stream_map(job: MapJob, client) -> list[Path]:
    """Write the map block by block to the job's Zarr store and NetCDF file."""
    from .formats import zarr
    scn = job.scenario
    kwargs = scn.map_kwargs(job.step, job.region)
    written = []
    for path, write in ((job.zarr, zarr.write_zarr), (job.netcdf, engines.write_netcdf)):
        if path is None:
            continue
        ds = engines.gdop_map_dataset(scn.configuration, **kwargs,
                                      attrs={"title": scn.title, "scenario": scn.name})
        rows, cols = ds.sizes["lat"], ds.sizes["lon"]
        bar = (blocks.Progress(rows * cols, f"{scn.name} {rows} x {cols} -> {path}")
               if rows * cols >= blocks.PROGRESS_POINTS else None)
        where = (f"on the cluster at {client.scheduler.address}" if client is not None else
                 f"on {checks.workers(job.workers)} threads")
        t0 = time.perf_counter()
        answer = _Answer()

        def accept():
            # Before the file replaces an earlier one: a map without an answer
            # is refused as an in-memory one is, and nothing is written.
            why = answer.why_not(scn, kwargs)
            if why:
                raise CommandError(f"{scn.name}: {why}; no files written")
        try:
            write(ds, path, client=client, workers=job.workers,
                  progress=bar.step if bar is not None else None, inspect=answer,
                  accept=accept)
        except KeyboardInterrupt:
            raise _Interrupted(path) from None
        except WriteError as e:
            raise CommandError(str(e)) from None
        except OSError as e:
            if isinstance(e, _native.LibraryNotFoundError):
                raise
            raise CommandError(f"cannot write {path}: {_reason(e)}") from None
        finally:
            if bar is not None:
                bar.close()
        _say(f"{scn.name}: {scn.configuration} map {rows} x {cols} = {rows * cols} points "
             f"streamed to {path} {where} in {time.perf_counter() - t0:.2f} s")
        written.append(path)
    return written


def _map_files(job: MapJob, names: OutputNames, client) -> list[Path]:
    """Compute the map in memory and write its formats into the run's folder."""
    scn = job.scenario
    planned = {f: MAP_FORMATS[f].paths(names, scn.name) for f in job.formats}
    budget_png = names.path("-budget.png", scn.name) \
        if job.budget and "png" in job.formats else None
    if planned:
        _check_disk(job, names, next(iter(planned.values()))[0])
    t0 = time.perf_counter()
    gmap = scn.gdop_map(step=job.step, region=job.region, workers=job.workers, progress="auto",
                        client=client)
    t1 = time.perf_counter()
    rows, cols = gmap.shape
    _say(f"{scn.name}: {scn.configuration} map {rows} x {cols} = {rows * cols} points "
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
        print(f"{scn.name}: {hidden / gmap.values.size * 100:.1f} % of the nodes out of sight "
              f"(a satellite below the {gmap.elevation_mask_deg:g}° elevation mask): no value "
              f"there")
    if job.budget:
        b = error_budget(scn.configuration, workers=job.workers,
                         **scn.map_kwargs(job.step, job.region))
        print(f"{scn.name}: error budget, median share of the variance: {_budget_line(b)}")
        if budget_png is not None:
            from . import plot
            write_files([budget_png],
                        lambda: _save_png(plot.plot_budget(b, scenario=scn), budget_png))
            written.append(budget_png)
    return written


class _Answer:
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

    def why_not(self, scn: Scenario, kwargs: dict) -> str | None:
        """Why the map has no answer (as no_answer), None when it has one."""
        if self.nonzero:
            return None
        mask = visibility.mask_deg(kwargs.get("elevation_mask_deg",
                                              visibility.DEFAULT_MASK_DEG))
        return _why_no_answer(scn, self.finite, mask, lambda: not engines.in_sight_anywhere(
            scn.configuration, **kwargs))


def no_answer(scn: Scenario, gmap: GdopMap) -> str | None:
    """Why a map has no finite value, or only zeros; None for a map that answers."""
    v = gmap.values
    finite = np.isfinite(v)
    if finite.any() and np.any(v[finite] != 0.0):
        return None
    return _why_no_answer(scn, bool(finite.any()), gmap.elevation_mask_deg,
                          lambda: gmap.visible is not None and not gmap.visible.any())


def _why_no_answer(scn: Scenario, any_finite: bool, mask: float | None,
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
    if any(k.kind == configurations.STATE for k in scn.record.satellites) and all(
            all(c == 0.0 for c in st[3:6]) for st in states):
        return f"{head}: the satellites are at rest, so every frequency difference is zero"
    return f"{head}: the geometry is singular at every node"


# --------------------------------------------------------------------------
# ellipse


@dataclass(frozen=True)
class EllipseJob:
    scenario: Scenario
    targets: tuple[Place, ...]
    probability: float | None


def _targets(scn, at=None, names=None):
    if at is not None:
        lon = checks.wrap_lon(checks.finite_number("--at LON", at[0], "degrees"))
        return [Place(f"{lon:g}E {at[1]:g}N", lon, float(at[1]))]
    ts = scn.targets
    if names:
        known = {t.name: t for t in ts}
        missing = [n for n in names if n not in known]
        if missing:
            raise ValueError(f"no target named {', '.join(missing)} in {scn.name}; targets: "
                             f"{', '.join(known) or 'none'}")
        ts = [known[n] for n in names]
    if not ts:
        raise ValueError(f"scenario {scn.name} has no [[target]]; give one with --at LON LAT")
    return ts


def check_ellipses(scn: Scenario, at=None, names=None, probability=None) -> EllipseJob:
    """An ellipse job whose arguments are all checked."""
    targets = _targets(scn, at, names)
    for t in targets:
        checks.geo(t.name, t.point)
    if probability is not None:
        probability = checks.probability(probability)
    return EllipseJob(scn, tuple(targets), probability)


def run_ellipse(job: EllipseJob, names: OutputNames) -> list[Path]:
    """Compute a checked ellipse job: print its table, write its files into the run's
    folder."""
    from . import plot
    from .formats.geojson import write_geojson
    scn, targets, probability = job.scenario, list(job.targets), job.probability
    _state_earth_orientation(scn)
    shapes, written = [], []
    pngs = [names.path(".png", scn.name, "ellipse", t.name) for t in targets]
    gj = names.path("-ellipses.geojson", scn.name)
    print(f"{scn.name}: {scn.configuration} error ellipses, {scn.sigma_text()}")
    sigmas = scn.record.sigmas
    budget = error_budget(scn.configuration, lon=[t.lon for t in targets],
                          lat=[t.lat for t in targets], **scn.common_kwargs())
    # A constellation's sources are its own (measurements, sensors): a line
    # of shares under each target instead of a column each.
    own_sources = not sigmas
    ellipses = [scn.error_ellipse(t, probability) for t in targets]
    circles = any(math.isfinite(e.cep50) for e in ellipses)
    circ_head = f" {'CEP50':>10} {'R95':>10}" if circles else ""
    print(" " * (2 + 16 + 10 + 9 + 7 + 13 + 13 + 9 + len(circ_head) + 4) + "share of the variance"
          if not own_sources else "  (below each target: each error source's share of the variance)")
    print(f"  {'target':<16} {'lon':>9} {'lat':>8} {'P':>6} {'semi-major':>12} "
          f"{'semi-minor':>12} {'azimuth':>8}{circ_head} "
          + "".join(f"{s.short:>9}" for s in sigmas))
    notes = []
    for i, (t, e) in enumerate(zip(targets, ellipses)):
        note = ellipse_note(e, t.name)
        if note:
            notes.append(note)
        parts = "".join(f"{budget.share[s.keyword][i] * 100:8.1f}%" for s in sigmas)
        circ = f" {e.cep50:8.1f} m {e.r95:8.1f} m" if circles else ""
        if not e.visible:
            print(f"  {t.name:<16} {t.lon:9.3f} {t.lat:8.3f} {e.probability:6.3g}   out of sight "
                  f"(a satellite below the {e.elevation_mask_deg:g}° elevation mask)")
        else:
            print(f"  {t.name:<16} {t.lon:9.3f} {t.lat:8.3f} {e.probability:6.3g} "
                  f"{e.semi_major:10.1f} m {e.semi_minor:10.1f} m {e.azimuth:7.1f}°{circ} "
                  f"{parts}")
        if own_sources:
            print("    " + ", ".join(f"{s} {budget.share[s][i] * 100:.1f}%"
                                     for s in budget.sources))
        fig = plot.plot_ellipse(e, name=t.name, title=f"{scn.title} — {scn.sigma_text()}")
        p = pngs[i]
        write_files([p], lambda: _save_png(fig, p))
        written.append(p)
        shapes.append(ellipse_shape(e, t.name))
    print("  (semi-axes of the ellipse holding the emitter with probability P; azimuth of its "
          "major axis, degrees clockwise from North" + ("; CEP50 and R95: radii of the circles "
          "holding it with probability 0.5 and 0.95)" if circles else ")"))
    for note in notes:
        print(f"{scn.name}: {note}")
    meta = {"configuration": scn.configuration, "title": scn.title, "scenario": scn.name}
    write_files([gj], lambda: write_geojson(gj, (), meta, ellipses=shapes))
    written.append(gj)
    return written


# --------------------------------------------------------------------------
# Time: the instant of a map, the Earth-orientation statement, warnings

_STATED: set[str] = set()


def _state_earth_orientation(scn: Scenario) -> None:
    """Print the Earth-orientation assumption of a scenario in time, once per run."""
    statement = scn.eop_statement() if scn.time is not None else None
    if statement and statement not in _STATED:
        _STATED.add(statement)
        print(f"{scn.name}: {statement}")


def _at_instant(scn: Scenario, when: str | None) -> Scenario:
    """The scenario at --time (any instant), or at its first epoch; as it is without time."""
    if when is None:
        return scn.at() if scn.time is not None else scn
    utc = timescale.parse_utc(when, "--time")
    try:
        return scn.at(np.array([utc]))
    except ValueError as e:
        raise ValueError(f"--time {when}: {e}") from None


def _one_line_warnings(message, category, filename, lineno, file=None, line=None):
    text = _one_line(str(message))
    if text not in _STATED:
        _STATED.add(text)
        print(f"quorvane: warning: {text}", file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# series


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
_GDOP_STATISTICS = {"min": "minimum", "median": "median", "p95": "95th percentile",
                    "max": "maximum"}


def check_series(scn: Scenario, step=None, region=None, workers=None,
                 formats: tuple[str, ...] = DEFAULT_FORMATS, threshold_m=None,
                 max_frames: int | None = None) -> SeriesJob:
    """A series job whose arguments are all checked (nothing computed, nothing written)."""
    from . import animate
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


def _statistic_map(gs: GdopSeries, values: np.ndarray) -> GdopMap:
    """A statistic as a map for the map writers (no satellite: they move). A node is
    out of sight when no epoch of the window sees every satellite from it."""
    nowhere = {k: (math.nan,) * 6 for k in gs.satellites}
    seen = None if gs.visible is None else gs.visible.any(axis=0)
    return GdopMap(configuration=gs.configuration, lat=gs.lat, lon=gs.lon, values=values,
                   inputs={**nowhere, **gs.inputs}, visible=seen,
                   elevation_mask_deg=gs.elevation_mask_deg)


def write_statistics_csv(gs: GdopSeries, stats: dict, path: Path) -> None:
    """lat_deg, lon_deg, the GDOP statistics (m), coverage, best_time_utc per node."""
    rows, cols = gs.values.shape[1:]
    names = [n for n in _GDOP_STATISTICS]
    head = ["lat_deg", "lon_deg"] + [f"gdop_{n}_m" for n in names]
    has_cov = "coverage" in stats
    head += (["coverage"] if has_cov else []) + ["best_time_utc"]
    lat = np.repeat(gs.lat, cols)
    lon = np.tile(gs.lon, rows)
    cells = [lat, lon] + [stats[n].reshape(-1) for n in names]
    cells += [stats["coverage"].reshape(-1)] if has_cov else []
    labels = [gs.label(k) for k in range(len(gs))]
    best = stats["best"].reshape(-1)
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(",".join(head) + "\n")
        for i in range(lat.shape[0]):
            f.write(",".join(f"{c[i]:.17g}" for c in cells) + ","
                    + (labels[best[i]] if best[i] >= 0 else "") + "\n")


def write_target_csv(es: EllipseSeries, path: Path) -> None:
    """time_utc, probability and the ellipse's numbers (m; azimuth degrees from North) at
    each epoch, 17 digits."""
    names = ["semi_major", "semi_minor", "sigma_major", "sigma_minor", "azimuth", "cep50",
             "r95"]
    head = ["time_utc", "probability"] + [
        "azimuth_deg_from_north" if n == "azimuth" else f"{n}_m" for n in names]
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(",".join(head) + "\n")
        for k in range(len(es)):
            f.write(",".join([timescale.format_utc(es.time[k]), f"{es.probability:.17g}"]
                             + [f"{getattr(es, n)[k]:.17g}" for n in names]) + "\n")


def _atomically(write: Callable[[Path], Any]) -> Callable[[Path], None]:
    """A writer of one file by path, made to write under a temporary name."""
    def run(path: Path) -> None:
        with atomic_path(path) as tmp:
            write(tmp)
    return run


def run_series(job: SeriesJob, names: OutputNames) -> list[Path]:
    """Compute a checked series job and write its files through the run's names."""
    from . import animate, plot
    scn = job.scenario
    _state_earth_orientation(scn)
    n = len(scn.time.utc)
    t0 = time.perf_counter()
    bar = blocks.Progress(n, f"{scn.name}: {n} maps")
    try:
        gs = scn.gdop_series(step=job.step, region=job.region, workers=job.workers,
                             on_epoch=lambda done, total: bar.step())
    finally:
        bar.close()
    rows, cols = gs.values.shape[1:]
    _say(f"{scn.name}: {scn.configuration} series of {n} maps {rows} x {cols} "
         f"({scn.time.text()}) in {time.perf_counter() - t0:.2f} s")
    places = scn.names()
    window = f"over {gs.label(0)} to {gs.label(n - 1)} ({n} epochs)"
    written: list[Path] = []

    gif = names.path("-series.gif", scn.name)
    frames = animate.frame_indices(n, job.max_frames)
    fbar = blocks.Progress(len(frames), f"{scn.name}: {len(frames)} frames")
    try:
        write_files([gif], lambda: _atomically(lambda tmp: animate.animate_series(
            gs, tmp, scn.title, scn.targets, places, job.max_frames,
            progress=lambda done, total: fbar.step()))(gif))
    finally:
        fbar.close()
    every = ("" if len(frames) == n
             else f" (one every {frames[1] - frames[0]} epochs of {n}, --max-frames {job.max_frames})")
    _say(f"{scn.name}: animation of {len(frames)} frames{every}")
    written.append(gif)

    stats = gs.statistics(job.threshold_m)
    for key, text in _GDOP_STATISTICS.items():
        titled = dataclasses.replace(scn, title=f"{scn.title}\n{text} GDOP {window}")
        result = MapOutput(titled, _statistic_map(gs, stats[key]), False)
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
        _say(f"{scn.name}: no coverage map: give --threshold-m or [time] gdop_threshold_m")
    hours = _hours_of_best(gs, stats["best"])
    for key, draw in pictures:
        if "png" in job.formats:
            p = names.path(f"-{key}.png", scn.name)
            write_files([p], lambda: _atomically(lambda tmp: animate.save_png(draw(), tmp, meta))(p))
            written.append(p)
        if "asc" in job.formats:
            values = stats["coverage"] if key == "coverage" else hours
            result = MapOutput(scn, _statistic_map(gs, values), False)
            paths = MAP_FORMATS["asc"].paths(names, scn.name, key)
            write_files(paths, lambda: MAP_FORMATS["asc"].write(result, paths[0]))
            written += paths
    table = names.path("-statistics.csv", scn.name)
    write_files([table], lambda: _atomically(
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
        write_files([csv_path], lambda: _atomically(lambda tmp: write_target_csv(es, tmp))(csv_path))
        write_files([png_path], lambda: _atomically(lambda tmp: animate.save_png(
            animate.plot_target_series(es, scn.title), tmp, meta))(png_path))
        written += [csv_path, png_path]
        if es.best >= 0:
            when = timescale.format_utc(es.time[es.best])
            e = es.best_ellipse
            p = names.path(".png", scn.name, "best-ellipse", t.name)
            fig = plot.plot_ellipse(e, name=t.name, title=f"{scn.title} — best epoch {when} "
                                    f"— {scn.sigma_text()}")
            write_files([p], lambda: _save_png(fig, p, {"Description": meta} if meta else None))
            written.append(p)
            lo, hi = np.nanmin(es.cep50), np.nanmax(es.cep50)
            print(f"  {t.name:<16} {when:<22} {_distance(e.cep50):>12} "
                  f"{_distance(lo) + ' to ' + _distance(hi):>30}")
        else:
            print(f"  {t.name:<16} {'no value at any epoch':<22}")
    return written


def _hours_of_best(gs: GdopSeries, best: np.ndarray) -> np.ndarray:
    from .timeline import hours
    h = hours(gs.time)
    return np.where(best >= 0, h[np.clip(best, 0, None)], np.nan)


def _distance(m: float) -> str:
    if not math.isfinite(m):
        return "NaN"
    return f"{m / 1e3:.3g} km" if m >= 1000.0 else f"{m:.3g} m"


# --------------------------------------------------------------------------
# The commands

_SCENARIO_HELP = "a scenario file (.toml) or a built-in name (see: quorvane scenarios)"


def _output_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("-o", "--output", default="out", help="output folder (default: out)")


def _map_arguments(m: argparse.ArgumentParser) -> None:
    m.add_argument("scenario", help=_SCENARIO_HELP)
    _output_argument(m)
    m.add_argument("--step", type=float, help="grid step in degrees (default: the scenario's)")
    m.add_argument("--region", type=float, nargs=4,
                   metavar=("LAT_MIN", "LAT_MAX", "LON_MIN", "LON_MAX"),
                   help="grid bounds in degrees (default: the scenario's); LON_MIN > LON_MAX "
                        "crosses 180: 170 -170 is 170E to 170W")
    m.add_argument("--workers", type=int,
                   help=f"threads computing blocks on this machine (default: all its cores, "
                        f"{checks.cores()} here)")
    _format_arguments(m, streamed=True)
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
    _mask_arguments(m)
    m.add_argument("--budget", action="store_true",
                   help="also the error budget: each source's share of the variance, printed, "
                        "and NAME-budget.png showing the dominant source")
    m.add_argument("--time", metavar="UTC",
                   help="the instant of the map, ISO 8601 with Z, e.g. 2026-12-23T06:00:00Z "
                        "(default: the scenario's first epoch)")


def _format_arguments(m: argparse.ArgumentParser, default: tuple[str, ...] = DEFAULT_FORMATS,
                      streamed: bool = False) -> None:
    # A streamed map (--zarr, --netcdf) writes no other format unless asked:
    # the map's --formats default is decided once the options are known.
    m.add_argument("--formats", default=None if streamed else ",".join(default), metavar="LIST",
                   help=f"comma-separated, of {','.join(MAP_FORMATS)} (default: "
                        f"{','.join(default)}{', or none with --zarr or --netcdf' if streamed else ''}"
                        f"): "
                        + "; ".join(f"{k} {f.help}" for k, f in MAP_FORMATS.items()))
    m.add_argument("--tif-dtype", default="float32", choices=("float32", "float64"),
                   help="GeoTIFF values: float32 (7 digits, half the size; default) or "
                        "float64 (every bit)")
    m.add_argument("--isolines", default=",".join(f"{x:g}" for x in DEFAULT_LEVELS_M),
                   metavar="METRES",
                   help="GeoJSON: the regions where GDOP is at or below these levels, "
                        "comma-separated metres (default: %(default)s)")


def _split(text: str) -> list[str]:
    return [f.strip() for f in text.split(",") if f.strip()]


def _levels(text: str) -> tuple[float, ...]:
    try:
        return tuple(float(x) for x in _split(text))
    except ValueError:
        raise ValueError(f"--isolines takes positive GDOP levels in metres, e.g. 500,1000,2000; "
                         f"got {text}") from None


def _mask_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--elevation-mask", type=float, metavar="DEG",
                   help="no value where a satellite is below DEG degrees of elevation "
                        "(default: the scenario's [visibility] elevation_mask_deg, else 0)")
    p.add_argument("--no-mask", action="store_true",
                   help="no line-of-sight mask: the library's values even where a satellite "
                        "is below the horizon")


def _with_mask(scn: Scenario, args) -> Scenario:
    """The scenario with the command line's elevation mask, its reference checked."""
    if args.no_mask and args.elevation_mask is not None:
        raise ValueError("--no-mask and --elevation-mask exclude each other")
    if args.no_mask:
        mask = None
    elif args.elevation_mask is not None:
        try:
            mask = visibility.mask_deg(args.elevation_mask)
        except ValueError as e:
            raise ValueError(f"--elevation-mask: {e}") from None
    else:
        mask = scn.elevation_mask_deg
    scn = scn.with_mask(mask)
    scn.check_line_of_sight()
    return scn


def _prepare_map(args) -> MapJob:
    formats = None if args.formats is None else tuple(_split(args.formats))
    levels = _levels(args.isolines)
    scn = _with_mask(_at_instant(load_scenario(args.scenario, check_sight=False), args.time),
                     args)
    return check_map(scn, args.step, args.region, args.workers, formats, not args.no_ellipses,
                     args.budget, args.tif_dtype, levels, args.zarr, args.netcdf,
                     args.scheduler, args.scheduler_timeout)


def _ellipse_arguments(e: argparse.ArgumentParser) -> None:
    e.add_argument("scenario", help=_SCENARIO_HELP)
    _output_argument(e)
    e.add_argument("--target", action="append", metavar="NAME",
                   help="only this target of the scenario (repeatable)")
    e.add_argument("--at", type=float, nargs=2, metavar=("LON", "LAT"),
                   help="an ellipse at this point instead (degrees, longitude first)")
    e.add_argument("--probability", type=float,
                   help="probability inside the ellipse, in [0, 1) (default: the scenario's; "
                        "0.3935 is the one-sigma ellipse)")
    e.add_argument("--time", metavar="UTC",
                   help="the instant, ISO 8601 with Z (default: the scenario's first epoch)")


    _mask_arguments(e)


def _prepare_ellipse(args) -> EllipseJob:
    scn = _with_mask(_at_instant(load_scenario(args.scenario, check_sight=False), args.time),
                     args)
    return check_ellipses(scn, args.at, args.target, args.probability)


def _series_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("scenario", help=_SCENARIO_HELP + "; it needs a [time] window")
    _output_argument(s)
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


def _prepare_series(args) -> SeriesJob:
    formats = tuple(f.strip() for f in args.formats.split(",") if f.strip())
    return check_series(load_scenario(args.scenario), args.step, args.region, args.workers,
                        formats, args.threshold_m, args.max_frames)


# The demo writes every format but the KML (the KMZ holds the same).
DEMO_FORMATS = ("png", "tif", "nc", "kmz", "geojson", "csv", "asc")


def _demo_arguments(d: argparse.ArgumentParser) -> None:
    _output_argument(d)
    d.add_argument("--step", type=float, help="grid step in degrees for every map "
                                              "(default: each scenario's)")
    d.add_argument("--workers", type=int,
                   help=f"threads computing blocks (default: all the cores, {checks.cores()} here)")
    _format_arguments(d, DEMO_FORMATS)


def _prepare_demo(args) -> list:
    formats, levels = tuple(_split(args.formats)), _levels(args.isolines)
    jobs = []
    for n in builtin_scenarios():
        scn = load_scenario(n)
        snapshot = _at_instant(scn, None)
        jobs += [check_map(snapshot, args.step, None, args.workers, formats, budget=True,
                           tif_dtype=args.tif_dtype, isolines=levels),
                 check_ellipses(snapshot)]
        if scn.time is not None and scn.time.is_window:
            jobs.append(check_series(scn, args.step, None, args.workers))
    return jobs


# Built-in scenarios the demo draws side by side on one colour scale: what
# the first gains over the second (same region, same grid).
DEMO_COMPARISONS = (("geo-constellation-europe", "geo-dtfo-europe"),)


def _run_comparisons(jobs: list, out: OutputNames) -> list[Path]:
    from . import plot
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
        write_files([p], lambda: _save_png(plot.plot_comparison(gmaps, scns), p))
        written.append(p)
    return written


_RUNS = {MapJob: run_map, EllipseJob: run_ellipse, SeriesJob: run_series}


def _run_demo(jobs: list, names: OutputNames) -> list[Path]:
    t0 = time.perf_counter()
    files, pictures = [], []
    for job in jobs:
        made = _RUNS[type(job)](job, names)
        files += made
        if isinstance(job, MapJob):
            pictures += [f for f in made if f == MAP_FORMATS["png"].paths(names, job.scenario.name)[0]]
        pictures += [f for f in made if f.suffix == ".gif"]
    made = _run_comparisons(jobs, names)
    files += made
    pictures += made
    print(f"demo: {len(files)} files in {time.perf_counter() - t0:.1f} s; maps and "
          f"animations:")
    for f in pictures:
        print(f"  {f.resolve()}")
    kinds = sorted({f.suffix for f in files} - {".png", ".prj", ".gif"})
    print(f"error budgets, ellipses, statistics over time and the {', '.join(kinds)} files "
          f"beside them in {names.folder.resolve()}")
    print("the planner in the browser: python3 -m quorvane serve  (then open "
          "http://127.0.0.1:8765/)")
    return []


def _scenarios_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("name", nargs="?", help="a built-in scenario to print")


def _prepare_scenarios(args):
    if args.name and args.name not in builtin_scenarios():
        raise ValueError(f"no built-in scenario {args.name!r}; built-in: "
                         f"{', '.join(builtin_scenarios())}")
    return args.name


# Keys of a scenario that name files, relative to the scenario's folder.
_PATH_KEY = re.compile(r'^(\s*(?:tle_file|ephemeris_csv|eop_file)\s*=\s*")([^"/][^"]*)"',
                       re.MULTILINE)


def _run_scenarios(name, _names) -> list[Path]:
    if name:
        # The files a built-in scenario names are the package's: printed as absolute paths,
        # so that the printed scenario works from any folder.
        path = builtin_path(name)
        folder = Path(str(path)).parent
        text = _PATH_KEY.sub(lambda m: f'{m.group(1)}{folder / m.group(2)}"',
                             path.read_text(encoding="utf-8"))
        sys.stdout.write(text)
    else:
        for n in builtin_scenarios():
            print(f"{n:<20} {load_scenario(n).title}")
    return []


@dataclass(frozen=True)
class Command:
    """A subcommand: ``prepare(args)`` loads and checks, writing nothing; the
    output folder (``-o``) is made only then, when ``writes``; ``execute(job,
    names)`` computes and writes, every file named by the run's one
    ``OutputNames`` on that folder, and returns the files to list as written."""
    name: str
    help: str
    description: str
    arguments: Callable[[argparse.ArgumentParser], None]
    prepare: Callable[[argparse.Namespace], Any]
    execute: Callable[[Any, OutputNames | None], list[Path]]
    writes: bool = True


COMMANDS: dict[str, Command] = {c.name: c for c in (
    Command("map", "GDOP map: PNG, GeoTIFF, NetCDF, KML/KMZ, GeoJSON, CSV, ESRI ASCII",
            "Compute a scenario's GDOP map and write it into the output folder as "
            "NAME.png and NAME.tif (by default; --formats chooses); or stream it block by "
            "block to a Zarr store (--zarr) or a NetCDF file (--netcdf), which need not fit "
            "in memory. Every file is written whole or not at all; the memory and disk space "
            "the run needs are checked before it computes. Blocks are computed on this "
            "machine's cores, or on a dask cluster (--scheduler).",
            _map_arguments, _prepare_map, run_map),
    Command("ellipse", "error ellipses: PNG per target, GeoJSON, semi-axes",
            "Error ellipses at the scenario's targets (or at --at): one PNG per target, one "
            "GeoJSON file with a polygon per target, and the semi-axes and orientation "
            "printed.", _ellipse_arguments, _prepare_ellipse, run_ellipse),
    Command("series", "maps over a time window: GIF, statistics maps, target series",
            "Compute the GDOP map at every epoch of a scenario's [time] window and write "
            "NAME-series.gif (one frame per epoch, one colour scale), the statistics maps "
            "NAME-gdop-{min,median,p95,max} in every map format, NAME-coverage and "
            "NAME-best (PNG, ESRI ASCII grid), NAME-statistics.csv, and at each target "
            "NAME-target-T.csv and .png (semi-axes, azimuth, CEP50, R95 against time) and "
            "NAME-best-ellipse-T.png.", _series_arguments, _prepare_series, run_series),
    Command("demo", "all built-in scenarios into one folder",
            "Draw the map and the ellipses of every built-in scenario, and the series of "
            "those with a [time] window.", _demo_arguments, _prepare_demo, _run_demo),
    Command("scenarios", "list built-in scenarios, or print one as TOML",
            "Without NAME: the built-in scenarios. With NAME: its TOML text, a starting point "
            "for a scenario of your own.", _scenarios_arguments, _prepare_scenarios,
            _run_scenarios, writes=False),
)}


def version_line() -> str:
    """'quorvane 1.0.0 (library 1.0.0, /path/to/libquorvane.so)'."""
    try:
        path = _native.library_path()
    except LibraryNotFoundError as e:
        return f"quorvane {__version__} (library not found: {_one_line(str(e))})"
    v = _native.library_version()
    lib = "library " + ".".join(str(k) for k in v) if v else "library version unknown"
    if os.sep in path or "/" in path:
        path = os.path.abspath(path)
    return f"quorvane {__version__} ({lib}, {path})"


class _VersionAction(argparse.Action):
    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0,
                         help="print the package's and the library's versions and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        print(version_line())
        parser.exit(0)


def _parser() -> argparse.ArgumentParser:
    width = max(len(c) for c in configurations.CONFIGURATIONS) + 2
    described = "\n".join(f"  {c.tag:<{width}}{c.summary}" for c in configurations.RECORDS)
    width = max(len(c) for c in COMMANDS) + 2
    commands = "\n".join(f"  {c.name:<{width}}{c.help}" for c in COMMANDS.values())
    commands += f"\n  {'serve':<{width}}the planner in the browser (quorvane serve --help)"
    p = argparse.ArgumentParser(
        prog="quorvane", epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_DESCRIPTION.format(configurations=described, commands=commands))
    p.add_argument("--version", action=_VersionAction)
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    for c in COMMANDS.values():
        c.arguments(sub.add_parser(c.name, help=c.help, description=c.description))
    return p


def _one_line(text: str) -> str:
    """A message of several lines as one: '; ' between lines, a space after a colon."""
    out = ""
    for line in (s.strip() for s in text.splitlines()):
        if line:
            out += ("" if not out else " " if out.endswith(":") else "; ") + line
    return out


def _error(message: str) -> None:
    print(f"quorvane: error: {_one_line(message)}", file=sys.stderr, flush=True)


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        # A server, not a job that writes files: it has its own parser and
        # stays up until stopped.
        from .server import main as serve
        return serve(argv[1:])
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return EXIT_USAGE
    _STATED.clear()
    with warnings.catch_warnings():
        warnings.showwarning = _one_line_warnings  # the filters stay as they are
        return _main(args)


def _main(args) -> int:
    try:
        command = COMMANDS[args.command]
        job = command.prepare(args)
        writes = command.writes and getattr(job, "writes_files", True)
        out = output_folder(Path(args.output)) if writes else None
        for f in command.execute(job, OutputNames(out) if out is not None else None):
            print(f"wrote {f}")
        return 0
    except KeyboardInterrupt as e:
        where = f" while writing {e.path}; the partial file is removed" \
            if isinstance(e, _Interrupted) else ""
        _error(f"interrupted{where}")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of stdout has gone (e.g. `| head`): nothing left to tell it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except (CommandError, ValueError, MemoryError, LibraryNotFoundError) as e:
        _error(str(e))
        return EXIT_ERROR
    except OSError as e:
        where = f" {e.filename}" if e.filename else ""
        _error(f"cannot access{where}: {_reason(e)}")
        return EXIT_ERROR
    except Exception as e:  # a fault of quorvane itself: still one line
        if os.environ.get("QUORVANE_TRACEBACK"):
            raise
        _error(f"internal error ({type(e).__name__}: {e}); QUORVANE_TRACEBACK=1 shows where")
        return EXIT_ERROR
