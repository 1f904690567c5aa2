"""`quorvane validate`: does the bound hold? Monte Carlo trials of the position
solver at every node of a scenario's map and at its targets, written as the
validity-ratio, failure and bias maps in the map formats and, per target, a
picture of the trials over the bound's ellipse."""
from __future__ import annotations

import argparse
import math
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import checks, engines, validation
from ..features import scenario_points
from ..formats.names import OutputNames
from ..scenario import Place, Scenario, load_scenario
from .arguments import SCENARIO_HELP, mask_arguments, output_argument, split, with_mask
from .command import Command, CommandError, say
from .ellipse import targets_of
from .files import write_files
from .instant import at_instant, state_earth_orientation
from .map import EngineErrors
from ..products import MAP_FORMATS, save_png

__all__ = ["ValidateJob", "check_validate", "run_validate", "COMMAND", "MAPS"]

# The maps written: variable -> (file part, what its values are, units, isoline levels).
MAPS = {
    "ratio": ("validity-ratio", "validity ratio", "1", (1.1, 1.25, 1.5, 2.0)),
    "failures": ("failures", "failed or ambiguous fraction", "1", (0.01, 0.05, 0.2, 0.5)),
    "bias": ("bias", "bias", "m", None),
}
DEFAULT_FORMATS = ("png", "tif")
# Trial-nodes beyond which the run shows its progress.
PROGRESS_TRIALS = 200_000


@dataclass(frozen=True)
class ValidateJob:
    scenario: Scenario
    settings: validation.TrialSettings
    step: float | None
    region: tuple | None
    map: bool
    targets: tuple[Place, ...]
    workers: int | None
    formats: tuple[str, ...]
    tif_dtype: str
    probability: float
    scheduler: str | None
    shape: tuple[int, int]


def check_validate(scn: Scenario, *, trials=200, seed=0, prior_km=10.0, start=None,
                   ambiguity_sigmas=10.0, max_iterations=50, step=None, region=None,
                   map=True, targets=True, target_names=None, workers=None,
                   formats=DEFAULT_FORMATS, tif_dtype="float32", scheduler=None) -> ValidateJob:
    """A validation job whose arguments are all checked (nothing computed)."""
    prior = checks.finite_number("--prior-km", prior_km, "kilometres")
    if prior < 0:
        raise ValueError(f"--prior-km must be >= 0 kilometres, got {prior_km!r}")
    if start == "centre":
        kw = scn.map_kwargs(step, region)
        r = checks.normalise_region(kw["region"], kw["step"])
        start = (0.5 * (r.lonMin + r.lonMax), 0.5 * (r.latMin + r.latMax))
    try:
        settings = validation.trial_settings(trials, seed, prior * 1e3, start, ambiguity_sigmas,
                                             max_iterations)
    except ValueError as e:
        raise ValueError(f"--{str(e).replace('_', '-')}") from None
    bad = [f for f in formats if f not in MAP_FORMATS]
    if bad:
        raise ValueError(f"--formats takes {', '.join(MAP_FORMATS)}; got {', '.join(bad)}")
    if map and not formats:
        raise ValueError(f"--formats names no format; choose from {', '.join(MAP_FORMATS)}")
    shape = (0, 0)
    if map:
        kw = scn.map_kwargs(step, region)
        _, rows, cols = checks.grid_shape(checks.normalise_region(kw["region"], kw["step"]),
                                          kw["step"])
        shape = (rows, cols)
    places: tuple[Place, ...] = ()
    if targets and (scn.targets or target_names):
        places = tuple(targets_of(scn, None, target_names))
    if not map and not places:
        raise ValueError(f"nothing to validate: --no-map, and scenario {scn.name} has no "
                         f"[[target]]")
    checks.workers(workers)
    if scheduler is not None:
        scheduler = engines.scheduler_address(scheduler)
    return ValidateJob(scn, settings, step, None if region is None else tuple(region), map,
                       places, workers, tuple(dict.fromkeys(formats)), tif_dtype,
                       scn.probability, scheduler, shape)


def _metadata(scn: Scenario, what: str, units: str) -> dict:
    return {"configuration": scn.configuration, "title": f"{scn.title}: {what}",
            "units": units, "scenario": scn.name}


def _levels(values: np.ndarray, fixed):
    if fixed is not None:
        return fixed
    from ..plot import nice_ceil
    finite = values[np.isfinite(values) & (values > 0)]
    if not finite.size:
        return (1.0,)
    return tuple(sorted({nice_ceil(float(np.percentile(finite, q))) for q in (25, 50, 75)}))


def _write_map(fmt: str, ds, variable: str, job: ValidateJob, paths: list[Path]) -> None:
    from .. import validation_plot
    scn = job.scenario
    part, what, units, levels = MAPS[variable]
    lat, lon = np.asarray(ds["lat"]), np.asarray(ds["lon"])
    values = validation_plot.failures(ds) if variable == "failures" else np.asarray(ds[variable])
    step = float(ds.attrs["step_deg"])
    meta = _metadata(scn, what, units)
    if fmt == "png":
        save_png(validation_plot.plot_validation_map(ds, variable, scn), paths[0])
    elif fmt == "tif":
        from ..formats.geotiff import write_geotiff
        write_geotiff(paths[0], lat, lon, values, meta, step=step, dtype=job.tif_dtype)
    elif fmt in ("kml", "kmz"):
        from ..formats.kml import write_kml
        lo, hi = {"ratio": (0.25, 4.0), "failures": (0.01, 1.0)}.get(variable, (None, None))
        write_kml(paths[0], lat, lon, values, meta, points=scenario_points(scn), step=step,
                  vmin=lo, vmax=hi, quantity=what, cmap=validation_plot.MAPS[variable][2])
    elif fmt == "geojson":
        from ..formats.geojson import isoline_features, write_geojson
        feats = isoline_features(lat, lon, values, _levels(values, levels), units=units,
                                 quantity=what)
        write_geojson(paths[0], feats, meta, points=scenario_points(scn))
    elif fmt == "asc":
        from ..formats.asc import write_ascii_grid
        write_ascii_grid(paths[0], lat, lon, values, step, units=units, description=what)


def _write_table(ds, path: Path) -> None:
    """lat_deg, lon_deg and every map variable per node, 17 digits (and, for a
    constellation under a mask, the measurements each node kept in sight)."""
    from ..formats.atomic import atomic_open
    names = ["ratio", "failed_fraction", "ambiguous_fraction", "bias_east", "bias_north", "bias",
             "cep50", "bound_east_variance", "bound_north_variance", "kept"]
    if "measurements_used" in ds:
        names.append("measurements_used")
    units = {"bias_east": "_m", "bias_north": "_m", "bias": "_m", "cep50": "_m",
             "bound_east_variance": "_m2", "bound_north_variance": "_m2"}
    lat, lon = np.asarray(ds["lat"]), np.asarray(ds["lon"])
    cols = [np.asarray(ds[n]).reshape(-1) for n in names]
    la, lo = np.repeat(lat, lon.size), np.tile(lon, lat.size)
    with atomic_open(path, "wb") as f:
        f.write((",".join(["lat_deg", "lon_deg"] + [n + units.get(n, "") for n in names])
                 + "\n").encode("ascii"))
        for i in range(la.size):
            f.write((",".join(f"{c[i]:.17g}" for c in [la, lo] + cols) + "\n").encode("ascii"))


def _quoted(text) -> str:
    return '"' + str(text).replace('"', '""') + '"'


def _write_targets_csv(pts, path: Path) -> None:
    """One row per target; a constellation under a mask adds the measurements
    each kept and those it lost."""
    from ..formats.atomic import atomic_open
    names = ["ratio", "failed_fraction", "ambiguous_fraction", "bias_east", "bias_north",
             "cep50", "east_variance", "north_variance", "bound_east_variance",
             "bound_north_variance", "kept"]
    units = {"bias_east": "_m", "bias_north": "_m", "cep50": "_m", "east_variance": "_m2",
             "north_variance": "_m2", "bound_east_variance": "_m2", "bound_north_variance": "_m2"}
    partial = "lost_measurements" in pts
    extra = ["measurements_used", "lost_measurements", "below_mask"] if partial else []
    with atomic_open(path, "wb") as f:
        f.write((",".join(["target", "lon_deg", "lat_deg"] + [n + units.get(n, "") for n in names]
                          + extra) + "\n").encode("utf-8"))
        for k, t in enumerate(pts["target"].values):
            cells = [f"{float(pts[n][k]):.17g}" for n in ["lon", "lat"] + names]
            if partial:
                cells += [str(int(pts["measurements_used"][k])),
                          _quoted(pts["lost_measurements"].values[k]),
                          _quoted(pts["below_mask"].values[k])]
            f.write((_quoted(t) + "," + ",".join(cells) + "\n").encode("utf-8"))


def run_validate(job: ValidateJob, names: OutputNames) -> list[Path]:
    scn, s = job.scenario, job.settings
    state_earth_orientation(scn)
    written: list[Path] = []
    start = (f"from the truth plus a prior of {s.prior_m / 1e3:g} km per axis" if s.start is None
             else f"from {s.start[0]:g}E {s.start[1]:g}N")
    print(f"{scn.name}: {scn.configuration} Monte Carlo, {s.trials} trials per point, seed "
          f"{s.seed}, {start}; {scn.sigma_text()}")
    with EngineErrors(), engines.engine(job.scheduler) as client:
        if job.map:
            written += _map_files(job, names, client)
    if job.targets:
        written += _target_files(job, names)
    return written


def _map_files(job: ValidateJob, names: OutputNames, client) -> list[Path]:
    scn, s = job.scenario, job.settings
    planned = {}
    for fmt in job.formats:
        if fmt == "nc":
            planned[(fmt, None)] = MAP_FORMATS[fmt].paths(names, scn.name, "validation")
        elif fmt == "csv":
            planned[(fmt, None)] = MAP_FORMATS[fmt].paths(names, scn.name, "validation")
        else:
            for v, (part, _, _, _) in MAPS.items():
                planned[(fmt, v)] = MAP_FORMATS[fmt].paths(names, scn.name, part)
    rows, cols = job.shape
    where = (f"on the cluster at {client.scheduler.address}" if client is not None else
             f"on {checks.workers(job.workers)} threads")
    t0 = time.perf_counter()
    ds = scn.monte_carlo(job.step, job.region, job.workers,
                         progress=rows * cols * s.trials >= PROGRESS_TRIALS, client=client,
                         trials=s.trials, seed=s.seed, prior_m=s.prior_m, start=s.start,
                         ambiguity_sigmas=s.ambiguity_sigmas, max_iterations=s.max_iterations,
                         tolerance_m=s.tolerance_m)
    dt = time.perf_counter() - t0
    say(f"{scn.name}: {rows} x {cols} = {rows * cols} nodes x {s.trials} trials {where} in "
        f"{dt:.2f} s")
    ratio = np.asarray(ds["ratio"])
    if not np.isfinite(ratio).any():
        raise CommandError(f"{scn.name}: no node with a bound and solved trials in the region; "
                           "no files written")
    written = []
    for (fmt, v), paths in planned.items():
        if fmt == "nc":
            from ..formats.netcdf import write_dataset_netcdf
            write_files(paths, lambda: write_dataset_netcdf(paths[0], ds))
        elif fmt == "csv":
            write_files(paths, lambda: _write_table(ds, paths[0]))
        else:
            write_files(paths, lambda: _write_map(fmt, ds, v, job, paths))
        written += paths
    fin = np.isfinite(ratio)
    r = ratio[fin]
    k = 1.0 / math.sqrt(2.0 * s.trials)
    off = np.count_nonzero(np.abs(np.log(r)) > 4.0 * k) / r.size * 100.0
    fail = np.asarray(ds["failed_fraction"])[fin] + np.asarray(ds["ambiguous_fraction"])[fin]
    print(f"{scn.name}: validity ratio median {np.median(r):.3g} (from {r.min():.3g} to "
          f"{r.max():.3g}); {off:.1f} % of the nodes beyond 4 sampling errors "
          f"({4 * k * 100:.0f} %) of 1; trials failed or ambiguous at {np.mean(fail > 0) * 100:.1f} "
          f"% of the nodes (worst {fail.max() * 100:.0f} %)")
    if "measurements_used" in ds:
        used = np.asarray(ds["measurements_used"])
        total = len(scn.constellation.measurements)
        lost = used < total
        if lost.any():
            print(f"{scn.name}: {np.count_nonzero(lost) / used.size * 100:.1f} % of the nodes "
                  f"lost a measurement through a satellite below the "
                  f"{float(ds.attrs['elevation_mask_deg']):g}° elevation mask and were tried "
                  f"on the others ({int(used.min())} to {total} of {total} used; no value only "
                  f"where those left do not fix the position)")
    return written


def _target_files(job: ValidateJob, names: OutputNames) -> list[Path]:
    from .. import validation_plot
    scn, s = job.scenario, job.settings
    places = list(job.targets)
    pngs = [names.path(".png", scn.name, "trials", t.name) for t in places]
    table = names.path("-trials.csv", scn.name)
    pts = scn.monte_carlo_targets(places, trials=s.trials, seed=s.seed, prior_m=s.prior_m,
                                  start=s.start, ambiguity_sigmas=s.ambiguity_sigmas,
                                  max_iterations=s.max_iterations, tolerance_m=s.tolerance_m)
    print(f"  {'target':<16} {'ratio':>7} {'failed':>7} {'ambig.':>7} {'bias':>10} "
          f"{'CEP50 trials':>13} {'CEP50 bound':>12}")
    written = []
    for k, t in enumerate(places):
        e = scn.error_ellipse(t, 0.5)
        bias = math.hypot(float(pts["bias_east"][k]), float(pts["bias_north"][k]))
        lost = str(pts["lost_measurements"].values[k]) if "lost_measurements" in pts else ""
        why = ("the measurements left in sight do not fix the position" if lost
               else "a satellite below the elevation mask")
        print(f"  {t.name:<16} {float(pts['ratio'][k]):7.3f} "
              f"{float(pts['failed_fraction'][k]) * 100:6.1f}% "
              f"{float(pts['ambiguous_fraction'][k]) * 100:6.1f}% {bias:8.1f} m "
              f"{float(pts['cep50'][k]):11.1f} m {e.cep50:10.1f} m"
              + ("" if bool(pts["in_sight"][k]) else f"  (out of sight: {why})"))
        if lost:
            print(f"    lost (below the {float(scn.elevation_mask_deg):g}° elevation mask: "
                  f"{pts['below_mask'].values[k]}): {lost}")
        fig = validation_plot.plot_trials(pts, k, job.probability,
                                          title=f"{scn.title} — {scn.sigma_text()} — "
                                                f"{s.trials} trials, seed {s.seed}")
        write_files([pngs[k]], lambda: save_png(fig, pngs[k]))
        written.append(pngs[k])
    print("  (ratio: RMS horizontal error of the solved trials over the bound's; 1 where the "
          f"ellipse holds, within about {100 / math.sqrt(2 * s.trials):.0f} % at "
          f"{s.trials} trials)")
    write_files([table], lambda: _write_targets_csv(pts, table))
    written.append(table)
    return written


def validate_arguments(v: argparse.ArgumentParser) -> None:
    v.add_argument("scenario", help=SCENARIO_HELP)
    output_argument(v)
    v.add_argument("--trials", type=int, default=200,
                   help="trials per node and target (default: %(default)s); the ratio's "
                        "sampling error is about 1/sqrt(2 N)")
    v.add_argument("--seed", type=int, default=0,
                   help="the random generator's seed (default: %(default)s); the same seed "
                        "gives the same bits on any engine")
    v.add_argument("--prior-km", type=float, default=10.0,
                   help="each trial starts at the truth plus a horizontal error of this "
                        "standard deviation per axis (km; default: %(default)s)")
    v.add_argument("--start", type=float, nargs=2, metavar=("LON", "LAT"),
                   help="every trial starts here instead (degrees)")
    v.add_argument("--start-centre", action="store_true",
                   help="every trial starts at the region's centre")
    v.add_argument("--ambiguity-sigmas", type=float, default=10.0,
                   help="a trial converged beyond this many bound sigmas found another "
                        "solution (default: %(default)s)")
    v.add_argument("--max-iterations", type=int, default=50,
                   help="linearisations per solve (default: %(default)s)")
    v.add_argument("--step", type=float, help="grid step in degrees (default: the scenario's)")
    v.add_argument("--region", type=float, nargs=4,
                   metavar=("LAT_MIN", "LAT_MAX", "LON_MIN", "LON_MAX"),
                   help="grid bounds in degrees (default: the scenario's)")
    v.add_argument("--no-map", action="store_true", help="only the targets")
    v.add_argument("--no-targets", action="store_true", help="only the map")
    v.add_argument("--target", action="append", metavar="NAME",
                   help="only this target of the scenario (repeatable)")
    v.add_argument("--workers", type=int,
                   help=f"threads on this machine (default: all its cores, {checks.cores()} "
                        "here)")
    v.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                   help="compute on the dask.distributed cluster of this scheduler (default: "
                        f"${engines.SCHEDULER_ENV} if set, else this machine's cores)")
    v.add_argument("--formats", default=",".join(DEFAULT_FORMATS), metavar="LIST",
                   help=f"comma-separated, of {','.join(MAP_FORMATS)} (default: %(default)s): "
                        "each writes the validity-ratio, failure and bias maps (nc and csv: "
                        "one file holding every variable)")
    v.add_argument("--tif-dtype", default="float32", choices=("float32", "float64"),
                   help="GeoTIFF values (default: %(default)s)")
    mask_arguments(v)
    v.add_argument("--time", metavar="UTC",
                   help="the instant, ISO 8601 with Z (default: the scenario's first epoch)")


def prepare_validate(args) -> ValidateJob:
    if args.start is not None and args.start_centre:
        raise ValueError("--start and --start-centre exclude each other")
    if args.no_map and args.no_targets:
        raise ValueError("--no-map and --no-targets leave nothing to validate")
    scn = with_mask(at_instant(load_scenario(args.scenario, check_sight=False), args.time),
                    args)
    start = "centre" if args.start_centre else args.start
    return check_validate(scn, trials=args.trials, seed=args.seed, prior_km=args.prior_km,
                          start=start, ambiguity_sigmas=args.ambiguity_sigmas,
                          max_iterations=args.max_iterations, step=args.step,
                          region=args.region, map=not args.no_map, targets=not args.no_targets,
                          target_names=args.target, workers=args.workers,
                          formats=tuple(split(args.formats)), tif_dtype=args.tif_dtype,
                          scheduler=args.scheduler)


COMMAND = Command(
    "validate", "does the bound hold? Monte Carlo trials: validity-ratio, failure, bias maps",
    "Solve N simulated measurements (receiver noise, satellite position and velocity "
    "errors, the prior) at every node of the scenario's map and at its targets, and "
    "compare the solutions with the error ellipse: NAME-validity-ratio, NAME-failures "
    "and NAME-bias in each of --formats, NAME-trials-TARGET.png (the trials over the "
    "bound's ellipse) and NAME-trials.csv. The same --seed gives the same numbers on "
    "any number of workers or a dask cluster (--scheduler).",
    validate_arguments, prepare_validate, run_validate)
