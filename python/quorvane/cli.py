"""The command line: GDOP maps and error ellipses from scenario files.

Each subcommand is a ``Command`` in ``COMMANDS``: its argparse arguments, a
``prepare`` step that loads and checks everything and has no side effect,
and an ``execute`` step that computes and writes. ``main`` runs prepare, then
makes the output folder, then execute, so a bad argument never leaves an
empty folder behind. A map's file formats are the entries of
``MAP_FORMATS``. Every failure ends as one line ``quorvane: error: ...`` on
stderr naming what and where, with exit status 1 (2 for a usage error, 130
for Ctrl-C); a file whose writing fails is removed, never left half-written.
"""
from __future__ import annotations

import argparse
import errno
import json
import math
import os
import re
import shutil
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import numpy as np

from . import _native, blocks, checks, configurations, engines
from ._native import LibraryNotFoundError
from ._version import __version__
from .budget import error_budget
from .results import ErrorEllipse, GdopMap
from .scenario import Place, Scenario, builtin_path, builtin_scenarios, load_scenario

__all__ = ["main", "Command", "COMMANDS", "MapFormat", "MAP_FORMATS", "CommandError",
           "output_folder", "write_files", "version_line", "write_csv", "write_ascii_grid",
           "ellipse_feature"]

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
  python3 -m quorvane ellipse geo-2x1d-europe --at 2.0 45.0 --probability 0.5

GDOP is sqrt(trace P) of the 3x3 position-error covariance P, in metres:
the root-mean-square position error of a located emitter.
"""


class CommandError(Exception):
    """A failure the command reports in one line, its message naming what and where."""


# --------------------------------------------------------------------------
# Files


def _safe(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.-]+", "-", name).strip("-") or "target"


def write_csv(gmap: GdopMap, path: Path) -> None:
    """lat_deg, lon_deg, gdop_m per grid point; 17 digits, so values read back exactly."""
    lat = np.repeat(gmap.lat, gmap.lon.shape[0])
    lon = np.tile(gmap.lon, gmap.lat.shape[0])
    table = np.column_stack([lat, lon, gmap.values.reshape(-1)])
    np.savetxt(path, table, fmt="%.17g", delimiter=",", header="lat_deg,lon_deg,gdop_m",
               comments="")


# The grid is in geographic degrees; the library's ellipsoid (a = 6378137.4 m)
# differs from WGS 84 by 0.4 m in the semi-major axis, far below a GDOP map's
# resolution, so GIS tools are told WGS 84.
_PRJ = ('GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,'
        '298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]]')
_NODATA = -9999.0


def write_ascii_grid(gmap: GdopMap, path: Path) -> None:
    """ESRI ASCII grid (metres), rows north to south, cell centres on the grid nodes."""
    lat, lon, v = gmap.lat, gmap.lon, gmap.values
    if lat.shape[0] > 1 and lat[0] < lat[-1]:
        lat, v = lat[::-1], v[::-1, :]
    if lon.shape[0] > 1 and lon[0] > lon[-1]:
        lon, v = lon[::-1], v[:, ::-1]
    step = abs(float(gmap.inputs["step"]))
    v = np.where(np.isfinite(v), v, _NODATA)
    with open(path, "w", encoding="ascii") as f:
        f.write(f"ncols {lon.shape[0]}\nnrows {lat.shape[0]}\n")
        f.write(f"xllcenter {lon[0]!r}\nyllcenter {lat[-1]!r}\n")
        f.write(f"cellsize {step!r}\nNODATA_value {_NODATA:g}\n")
        np.savetxt(f, v, fmt="%.10g", delimiter=" ")
    path.with_suffix(".prj").write_text(_PRJ + "\n", encoding="ascii")


def ellipse_feature(e: ErrorEllipse, name: str) -> dict:
    lon, lat = e.ring()
    ok = bool(np.all(np.isfinite(lon)) and np.all(np.isfinite(lat)))
    geometry = ({"type": "Polygon", "coordinates": [[[float(x), float(y)]
                                                       for x, y in zip(lon, lat)]]}
                if ok else None)

    def num(x):
        return float(x) if math.isfinite(x) else None

    return {"type": "Feature", "geometry": geometry,
            "properties": {"name": name, "configuration": e.configuration,
                           "target_lon_deg": e.target[0], "target_lat_deg": e.target[1],
                           "probability": e.probability, "semi_major_m": num(e.semi_major),
                           "semi_minor_m": num(e.semi_minor),
                           "azimuth_deg_from_north": num(e.azimuth),
                           "sigma_major_m": num(e.sigma_major),
                           "sigma_minor_m": num(e.sigma_minor), "kappa": num(e.kappa),
                           "cep50_m": num(e.cep50), "r95_m": num(e.r95),
                           "east_variance_m2": num(e.east_variance),
                           "north_variance_m2": num(e.north_variance),
                           "east_north_covariance_m2": num(e.east_north_covariance)}}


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


def _stamp(p: Path):
    try:
        st = p.stat()
    except OSError:
        return None
    return (st.st_ino, st.st_mtime_ns, st.st_size)


def write_files(paths: list[Path], write: Callable[[], Any]) -> None:
    """Run write(), which writes the files paths; if it fails or is
    interrupted, each of them it has touched is removed, and the failure
    becomes a CommandError naming the file and the cause."""
    before = {p: _stamp(p) for p in paths}
    try:
        write()
    except BaseException as e:
        for p in paths:
            if _stamp(p) != before[p]:
                try:
                    p.unlink()
                except OSError:
                    pass
        if isinstance(e, KeyboardInterrupt):
            raise _Interrupted(paths[0]) from None
        if isinstance(e, OSError):
            where = e.filename if e.filename else paths[0]
            raise CommandError(f"cannot write {where}: {_reason(e)}") from None
        raise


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
    _ellipses: list | None = field(default=None, repr=False)

    def ellipses(self) -> list[ErrorEllipse] | None:
        """The targets' ellipses to draw on the map (None when left off)."""
        if not (self.draw_ellipses and self.scenario.targets):
            return None
        if self._ellipses is None:
            self._ellipses = self.scenario.error_ellipses()
        return self._ellipses


@dataclass(frozen=True)
class MapFormat:
    """A file format of the map: the suffixes of the files it writes beside
    each other (the first is the path write is given) and its writer."""
    suffixes: tuple[str, ...]
    help: str
    write: Callable[[MapOutput, Path], None]


def _write_map_png(o: MapOutput, path: Path) -> None:
    from . import plot
    plot.save(plot.plot_map(o.gmap, scenario=o.scenario, ellipses=o.ellipses()), path)


MAP_FORMATS: dict[str, MapFormat] = {
    "png": MapFormat((".png",), "picture", _write_map_png),
    "csv": MapFormat((".csv",), "table: lat_deg, lon_deg, gdop_m",
                     lambda o, p: write_csv(o.gmap, p)),
    "asc": MapFormat((".asc", ".prj"), "ESRI ASCII grid with its .prj",
                     lambda o, p: write_ascii_grid(o.gmap, p)),
}


@dataclass(frozen=True)
class MapJob:
    scenario: Scenario
    step: float | None
    region: tuple | None
    workers: int | None
    formats: tuple[str, ...]
    ellipses: bool = True
    budget: bool = False
    zarr: Path | None = None          # a Zarr store to stream the map to
    netcdf: Path | None = None        # a NetCDF-CF file to stream the map to
    scheduler: str | None = None      # a dask scheduler's address (None: QUORVANE_SCHEDULER)
    scheduler_timeout: float = engines.CONNECT_TIMEOUT

    @property
    def writes_files(self) -> bool:
        """Whether the job writes into the output folder (streamed files go where named)."""
        return bool(self.formats) or (self.zarr is None and self.netcdf is None)


def check_map(scn: Scenario, step=None, region=None, workers=None,
              formats: tuple[str, ...] | None = tuple(MAP_FORMATS), ellipses=True,
              budget=False, zarr=None, netcdf=None, scheduler=None,
              scheduler_timeout=engines.CONNECT_TIMEOUT) -> MapJob:
    """A map job whose arguments are all checked (nothing computed, nothing written).

    formats None means all of them, or none when the map is streamed (zarr,
    netcdf). A streamed map need not fit in memory, only on the disk.
    """
    streamed = zarr is not None or netcdf is not None
    if formats is None:
        formats = () if streamed else tuple(MAP_FORMATS)
    bad = sorted(set(formats) - set(MAP_FORMATS))
    if bad:
        raise ValueError(f"--formats takes {', '.join(MAP_FORMATS)}; got {', '.join(bad)}")
    kw = scn.map_kwargs(step, region)
    _, rows, cols = checks.grid_shape(checks.region(kw["region"]), kw["step"],
                                      in_memory=bool(formats) or budget or not streamed)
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
    _check_disk([p for p in (zarr, netcdf) if p is not None], rows, cols)
    return MapJob(scn, step, None if region is None else tuple(region), workers,
                  tuple(formats), ellipses, budget, zarr, netcdf, scheduler, timeout)


def _streamed_target(path: Path, kind: str) -> Path:
    if kind == "zarr":
        from .formats import zarr
        return zarr.check_target(path)
    if path.is_dir():
        raise ValueError(f"cannot write the NetCDF file {path}: it is a folder")
    if not path.parent.is_dir():
        raise ValueError(f"cannot write the NetCDF file {path}: no folder {path.parent}")
    return path


def _check_disk(paths: list[Path], rows: int, cols: int) -> None:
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
    parts = [f"{configurations.SOURCE_NAMES[s]} {np.nanmedian(budget.share[s]) * 100:.1f} %"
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


def run_map(job: MapJob, out: Path | None) -> list[Path]:
    """Compute a checked map job: stream it to its Zarr store and NetCDF file,
    write its files into the folder out."""
    with _EngineErrors(), engines.engine(job.scheduler, job.scheduler_timeout) as client:
        written = _stream_map(job, client)
        if job.formats or job.budget or not written:
            written += _map_files(job, out, client)
    return written


def _stream_map(job: MapJob, client) -> list[Path]:
    """Write the map block by block to the job's Zarr store and NetCDF file."""
    from .formats import zarr
    scn = job.scenario
    written = []
    for path, write in ((job.zarr, zarr.write_zarr), (job.netcdf, engines.write_netcdf)):
        if path is None:
            continue
        ds = engines.gdop_map_dataset(scn.configuration, **scn.map_kwargs(job.step, job.region),
                                      attrs={"title": scn.title, "scenario": scn.name})
        rows, cols = ds.sizes["lat"], ds.sizes["lon"]
        bar = (blocks.Progress(rows * cols, f"{scn.name} {rows} x {cols} -> {path}")
               if rows * cols >= blocks.PROGRESS_POINTS else None)
        where = (f"on the cluster at {client.scheduler.address}" if client is not None else
                 f"on {checks.workers(job.workers)} threads")
        t0 = time.perf_counter()
        try:
            write(ds, path, client=client, workers=job.workers,
                  progress=bar.step if bar is not None else None)
        except KeyboardInterrupt:
            raise _Interrupted(path) from None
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


def _map_files(job: MapJob, out: Path | None, client) -> list[Path]:
    """Compute the map in memory and write its formats into the folder out."""
    scn = job.scenario
    t0 = time.perf_counter()
    gmap = scn.gdop_map(step=job.step, region=job.region, workers=job.workers, progress="auto",
                        client=client)
    t1 = time.perf_counter()
    rows, cols = gmap.shape
    _say(f"{scn.name}: {scn.configuration} map {rows} x {cols} = {rows * cols} points "
         f"in {t1 - t0:.2f} s")
    written = []
    base = None if out is None else out / _safe(scn.name)
    result = MapOutput(scn, gmap, job.ellipses)
    for name, fmt in MAP_FORMATS.items():
        if name in job.formats:
            paths = [base.with_suffix(s) for s in fmt.suffixes]
            write_files(paths, lambda: fmt.write(result, paths[0]))
            written += paths
    finite = gmap.values[np.isfinite(gmap.values)]
    if finite.size:
        print(f"{scn.name}: GDOP from {finite.min():.4g} m to {finite.max():.4g} m, "
              f"median {np.median(finite):.4g} m")
    if job.budget:
        b = error_budget(scn.configuration, workers=job.workers,
                         **scn.map_kwargs(job.step, job.region))
        print(f"{scn.name}: error budget, median share of the variance: {_budget_line(b)}")
        if "png" in job.formats:
            from . import plot
            p = out / f"{_safe(scn.name)}-budget.png"
            write_files([p], lambda: plot.save(plot.plot_budget(b, scenario=scn), p))
            written.append(p)
    return written


# --------------------------------------------------------------------------
# ellipse


@dataclass(frozen=True)
class EllipseJob:
    scenario: Scenario
    targets: tuple[Place, ...]
    probability: float | None


def _targets(scn, at=None, names=None):
    if at is not None:
        return [Place(f"{at[0]:g}E {at[1]:g}N", float(at[0]), float(at[1]))]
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


def run_ellipse(job: EllipseJob, out: Path) -> list[Path]:
    """Compute a checked ellipse job: print its table, write its files into out."""
    from . import plot
    scn, targets, probability = job.scenario, list(job.targets), job.probability
    features, written = [], []
    print(f"{scn.name}: {scn.configuration} error ellipses, {scn.sigma_text()}")
    sigmas = scn.record.sigmas
    budget = error_budget(scn.configuration, lon=[t.lon for t in targets],
                          lat=[t.lat for t in targets], **scn.common_kwargs())
    ellipses = [scn.error_ellipse(t, probability) for t in targets]
    circles = any(math.isfinite(e.cep50) for e in ellipses)
    circ_head = f" {'CEP50':>10} {'R95':>10}" if circles else ""
    print(" " * (2 + 16 + 10 + 9 + 7 + 13 + 13 + 9 + len(circ_head) + 4) + "share of the variance")
    print(f"  {'target':<16} {'lon':>9} {'lat':>8} {'P':>6} {'semi-major':>12} "
          f"{'semi-minor':>12} {'azimuth':>8}{circ_head} "
          + "".join(f"{s.short:>9}" for s in sigmas))
    for i, (t, e) in enumerate(zip(targets, ellipses)):
        parts = "".join(f"{budget.share[s.keyword][i] * 100:8.1f}%" for s in sigmas)
        circ = f" {e.cep50:8.1f} m {e.r95:8.1f} m" if circles else ""
        print(f"  {t.name:<16} {t.lon:9.3f} {t.lat:8.3f} {e.probability:6.3g} "
              f"{e.semi_major:10.1f} m {e.semi_minor:10.1f} m {e.azimuth:7.1f}°{circ} {parts}")
        fig = plot.plot_ellipse(e, name=t.name, title=f"{scn.title} — {scn.sigma_text()}")
        p = out / f"{_safe(scn.name)}-ellipse-{_safe(t.name)}.png"
        write_files([p], lambda: plot.save(fig, p))
        written.append(p)
        features.append(ellipse_feature(e, t.name))
    print("  (semi-axes of the ellipse holding the emitter with probability P; azimuth of its "
          "major axis, degrees clockwise from North" + ("; CEP50 and R95: radii of the circles "
          "holding it with probability 0.5 and 0.95)" if circles else ")"))
    gj = out / f"{_safe(scn.name)}-ellipses.geojson"
    text = json.dumps({"type": "FeatureCollection", "features": features}, indent=1)
    write_files([gj], lambda: gj.write_text(text, encoding="utf-8"))
    written.append(gj)
    return written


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
                   help="grid bounds in degrees (default: the scenario's)")
    m.add_argument("--workers", type=int,
                   help=f"threads computing blocks on this machine (default: all its cores, "
                        f"{checks.cores()} here)")
    m.add_argument("--formats",
                   help=f"comma-separated subset of {','.join(MAP_FORMATS)} (default: all, or "
                        "none with --zarr or --netcdf): "
                        + "; ".join(f"{k} {f.help}" for k, f in MAP_FORMATS.items()))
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
    m.add_argument("--budget", action="store_true",
                   help="also the error budget: each source's share of the variance, printed, "
                        "and NAME-budget.png showing the dominant source")


def _prepare_map(args) -> MapJob:
    formats = (None if args.formats is None else
               tuple(f.strip() for f in args.formats.split(",") if f.strip()))
    scn = load_scenario(args.scenario)
    return check_map(scn, args.step, args.region, args.workers, formats, not args.no_ellipses,
                     args.budget, args.zarr, args.netcdf, args.scheduler, args.scheduler_timeout)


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


def _prepare_ellipse(args) -> EllipseJob:
    scn = load_scenario(args.scenario)
    return check_ellipses(scn, args.at, args.target, args.probability)


def _demo_arguments(d: argparse.ArgumentParser) -> None:
    _output_argument(d)
    d.add_argument("--step", type=float, help="grid step in degrees for every map "
                                              "(default: each scenario's)")
    d.add_argument("--workers", type=int,
                   help=f"threads computing blocks (default: all the cores, {checks.cores()} here)")


def _prepare_demo(args) -> list:
    jobs = []
    for n in builtin_scenarios():
        scn = load_scenario(n)
        jobs += [check_map(scn, args.step, None, args.workers, budget=True),
                 check_ellipses(scn)]
    return jobs


def _run_demo(jobs: list, out: Path) -> list[Path]:
    t0 = time.perf_counter()
    files = []
    for job in jobs:
        files += run_map(job, out) if isinstance(job, MapJob) else run_ellipse(job, out)
    pictures = [f for f in files if f.suffix == ".png" and "-ellipse-" not in f.name
                and not f.name.endswith("-budget.png")]
    print(f"demo: {len(files)} files in {time.perf_counter() - t0:.1f} s; maps:")
    for f in pictures:
        print(f"  {f.resolve()}")
    print(f"error budgets, ellipses, CSV, ASCII grids and GeoJSON beside them in "
          f"{out.resolve()}")
    return []


def _scenarios_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("name", nargs="?", help="a built-in scenario to print")


def _prepare_scenarios(args):
    if args.name and args.name not in builtin_scenarios():
        raise ValueError(f"no built-in scenario {args.name!r}; built-in: "
                         f"{', '.join(builtin_scenarios())}")
    return args.name


def _run_scenarios(name, _out) -> list[Path]:
    if name:
        sys.stdout.write(builtin_path(name).read_text(encoding="utf-8"))
    else:
        for n in builtin_scenarios():
            print(f"{n:<20} {load_scenario(n).title}")
    return []


@dataclass(frozen=True)
class Command:
    """A subcommand: ``prepare(args)`` loads and checks, writing nothing; the
    output folder (``-o``) is made only then, when ``writes``; ``execute(job,
    folder)`` computes and writes, and returns the files to list as written."""
    name: str
    help: str
    description: str
    arguments: Callable[[argparse.ArgumentParser], None]
    prepare: Callable[[argparse.Namespace], Any]
    execute: Callable[[Any, Path | None], list[Path]]
    writes: bool = True


COMMANDS: dict[str, Command] = {c.name: c for c in (
    Command("map", "GDOP map: PNG, CSV (lat, lon, metres), ESRI ASCII grid",
            "Compute a scenario's GDOP map and write NAME.png, NAME.csv and NAME.asc with "
            "NAME.prj into the output folder; or stream it block by block to a Zarr store "
            "(--zarr) or a NetCDF file (--netcdf), which need not fit in memory. Blocks are "
            "computed on this machine's cores, or on a dask cluster (--scheduler).",
            _map_arguments, _prepare_map, run_map),
    Command("ellipse", "error ellipses: PNG per target, GeoJSON, semi-axes",
            "Error ellipses at the scenario's targets (or at --at): one PNG per target, one "
            "GeoJSON file with a polygon per target, and the semi-axes and orientation "
            "printed.", _ellipse_arguments, _prepare_ellipse, run_ellipse),
    Command("demo", "all built-in scenarios into one folder",
            "Draw the map and the ellipses of every built-in scenario.", _demo_arguments,
            _prepare_demo, _run_demo),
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
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return EXIT_USAGE
    try:
        command = COMMANDS[args.command]
        job = command.prepare(args)
        writes = command.writes and getattr(job, "writes_files", True)
        out = output_folder(Path(args.output)) if writes else None
        for f in command.execute(job, out):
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
