"""Command line: GDOP maps and error ellipses from scenario files."""
from __future__ import annotations

import argparse
import json
import math
import re
import sys
import time
from pathlib import Path

import numpy as np

from . import api
from ._native import LibraryNotFoundError
from .scenario import builtin_path, builtin_scenarios, load_scenario

_DESCRIPTION = """\
quorvane: how accurately can a radio emitter on the Earth be located from
time and frequency differences measured through satellites?

A scenario (a TOML file, or one of the built-in ones) names a configuration,
the satellites, stations, error standard deviations, a region and targets:

  2X1D  two satellites and a ground station, two time differences
  DTFO  two moving satellites, a time and a frequency difference
  2DFO  three moving satellites, two frequency differences

Commands:
  map        GDOP map of a scenario: PNG picture, CSV table, ESRI ASCII grid
  ellipse    error ellipses at the scenario's targets: PNG, GeoJSON, figures
  demo       every built-in scenario, map and ellipses, into one folder
  scenarios  list the built-in scenarios, or print one to start your own from
  serve      the planner in the browser (quorvane serve --help)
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


def _safe(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.-]+", "-", name).strip("-") or "target"


def _region_arg(values):
    return None if values is None else tuple(values)


def write_csv(gmap: api.GdopMap, path: Path) -> None:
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


def write_ascii_grid(gmap: api.GdopMap, path: Path) -> None:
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


def ellipse_feature(e: api.ErrorEllipse, name: str) -> dict:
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
                           "sigma_a_m": num(e.a), "sigma_b_m": num(e.b), "kappa": num(e.kappa),
                           "cep50_m": num(e.cep50), "r95_m": num(e.r95),
                           "east_variance_m2": num(e.east_variance),
                           "north_variance_m2": num(e.north_variance),
                           "east_north_covariance_m2": num(e.east_north_covariance)}}


def _say(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def _budget_line(budget) -> str:
    parts = [f"{api.SOURCE_NAMES[s]} {np.nanmedian(budget.share[s]) * 100:.1f} %"
             for s in budget.sources]
    return ", ".join(parts)


def run_map(scn, out: Path, step=None, region=None, workers=None, formats=("png", "csv", "asc"),
            ellipses=True, budget=False) -> list[Path]:
    out.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    gmap = scn.gdop_map(step=step, region=region, workers=workers, progress="auto")
    t1 = time.perf_counter()
    rows, cols = gmap.shape
    _say(f"{scn.name}: {scn.configuration} map {rows} x {cols} = {rows * cols} points "
         f"in {t1 - t0:.2f} s")
    written = []
    base = out / _safe(scn.name)
    if "png" in formats:
        from . import plot
        ells = scn.error_ellipses() if ellipses and scn.targets else None
        fig = plot.plot_map(gmap, scenario=scn, ellipses=ells)
        plot.save(fig, base.with_suffix(".png"))
        written.append(base.with_suffix(".png"))
    if "csv" in formats:
        write_csv(gmap, base.with_suffix(".csv"))
        written.append(base.with_suffix(".csv"))
    if "asc" in formats:
        write_ascii_grid(gmap, base.with_suffix(".asc"))
        written += [base.with_suffix(".asc"), base.with_suffix(".prj")]
    finite = gmap.values[np.isfinite(gmap.values)]
    if finite.size:
        print(f"{scn.name}: GDOP from {finite.min():.4g} m to {finite.max():.4g} m, "
              f"median {np.median(finite):.4g} m")
    if budget:
        b = api.error_budget(scn.configuration, workers=workers, **scn.map_kwargs(step, region))
        print(f"{scn.name}: error budget, median share of the variance: {_budget_line(b)}")
        if "png" in formats:
            from . import plot
            p = out / f"{_safe(scn.name)}-budget.png"
            plot.save(plot.plot_budget(b, scenario=scn), p)
            written.append(p)
    return written


def _targets(scn, at=None, names=None):
    from .scenario import Place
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


def run_ellipse(scn, out: Path, at=None, names=None, probability=None) -> list[Path]:
    from . import plot
    out.mkdir(parents=True, exist_ok=True)
    targets = _targets(scn, at, names)
    features, written = [], []
    print(f"{scn.name}: {scn.configuration} error ellipses, {scn.sigma_text()}")
    sources = api.ERROR_SOURCES[scn.configuration]
    budget = api.error_budget(scn.configuration, lon=[t.lon for t in targets],
                              lat=[t.lat for t in targets], **scn.common_kwargs())
    short = {"sigma_time": "time", "sigma_freq": "freq", "sigma_sat_pos": "sat pos",
             "sigma_sat_vel": "sat vel"}
    ellipses = [scn.error_ellipse(t, probability) for t in targets]
    circles = any(math.isfinite(e.cep50) for e in ellipses)
    circ_head = f" {'CEP50':>10} {'R95':>10}" if circles else ""
    print(" " * (2 + 16 + 10 + 9 + 7 + 13 + 13 + 9 + len(circ_head) + 4) + "share of the variance")
    print(f"  {'target':<16} {'lon':>9} {'lat':>8} {'P':>6} {'semi-major':>12} "
          f"{'semi-minor':>12} {'azimuth':>8}{circ_head} "
          + "".join(f"{short[s]:>9}" for s in sources))
    for i, (t, e) in enumerate(zip(targets, ellipses)):
        parts = "".join(f"{budget.share[s][i] * 100:8.1f}%" for s in sources)
        circ = f" {e.cep50:8.1f} m {e.r95:8.1f} m" if circles else ""
        print(f"  {t.name:<16} {t.lon:9.3f} {t.lat:8.3f} {e.probability:6.3g} "
              f"{e.semi_major:10.1f} m {e.semi_minor:10.1f} m {e.azimuth:7.1f}°{circ} {parts}")
        fig = plot.plot_ellipse(e, name=t.name, title=f"{scn.title} — {scn.sigma_text()}")
        p = out / f"{_safe(scn.name)}-ellipse-{_safe(t.name)}.png"
        plot.save(fig, p)
        written.append(p)
        features.append(ellipse_feature(e, t.name))
    print("  (semi-axes of the ellipse holding the emitter with probability P; azimuth of its "
          "major axis, degrees clockwise from North" + ("; CEP50 and R95: radii of the circles "
          "holding it with probability 0.5 and 0.95)" if circles else ")"))
    gj = out / f"{_safe(scn.name)}-ellipses.geojson"
    gj.write_text(json.dumps({"type": "FeatureCollection", "features": features}, indent=1),
                  encoding="utf-8")
    written.append(gj)
    return written


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="quorvane", description=_DESCRIPTION, epilog=_EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", metavar="COMMAND")

    scen_help = "a scenario file (.toml) or a built-in name (see: quorvane scenarios)"
    m = sub.add_parser("map", help="GDOP map: PNG, CSV (lat, lon, metres), ESRI ASCII grid",
                       description="Compute a scenario's GDOP map and write NAME.png, NAME.csv "
                                   "and NAME.asc with NAME.prj into the output folder.")
    m.add_argument("scenario", help=scen_help)
    m.add_argument("-o", "--output", default="out", help="output folder (default: out)")
    m.add_argument("--step", type=float, help="grid step in degrees (default: the scenario's)")
    m.add_argument("--region", type=float, nargs=4,
                   metavar=("LAT_MIN", "LAT_MAX", "LON_MIN", "LON_MAX"),
                   help="grid bounds in degrees (default: the scenario's)")
    m.add_argument("--workers", type=int, help="threads computing rows (default: 1)")
    m.add_argument("--formats", default="png,csv,asc",
                   help="comma-separated subset of png,csv,asc (default: all)")
    m.add_argument("--no-ellipses", action="store_true", help="leave the targets' ellipses off")
    m.add_argument("--budget", action="store_true",
                   help="also the error budget: each source's share of the variance, printed, "
                        "and NAME-budget.png showing the dominant source")

    e = sub.add_parser("ellipse", help="error ellipses: PNG per target, GeoJSON, semi-axes",
                       description="Error ellipses at the scenario's targets (or at --at): "
                                   "one PNG per target, one GeoJSON file with a polygon per "
                                   "target, and the semi-axes and orientation printed.")
    e.add_argument("scenario", help=scen_help)
    e.add_argument("-o", "--output", default="out", help="output folder (default: out)")
    e.add_argument("--target", action="append", metavar="NAME",
                   help="only this target of the scenario (repeatable)")
    e.add_argument("--at", type=float, nargs=2, metavar=("LON", "LAT"),
                   help="an ellipse at this point instead (degrees, longitude first)")
    e.add_argument("--probability", type=float,
                   help="probability inside the ellipse, in [0, 1) (default: the scenario's; "
                        "0.3935 is the one-sigma ellipse)")

    d = sub.add_parser("demo", help="all built-in scenarios into one folder",
                       description="Draw the map and the ellipses of every built-in scenario.")
    d.add_argument("-o", "--output", default="out", help="output folder (default: out)")
    d.add_argument("--step", type=float, help="grid step in degrees for every map "
                                              "(default: each scenario's)")
    d.add_argument("--workers", type=int, help="threads computing rows (default: 1)")

    s = sub.add_parser("scenarios", help="list built-in scenarios, or print one as TOML",
                       description="Without NAME: the built-in scenarios. With NAME: its TOML "
                                   "text, a starting point for a scenario of your own.")
    s.add_argument("name", nargs="?", help="a built-in scenario to print")
    return p


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        from .server import main as serve
        return serve(argv[1:])
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return 2
    try:
        if args.command == "scenarios":
            if args.name:
                if args.name not in builtin_scenarios():
                    raise ValueError(f"no built-in scenario {args.name!r}; built-in: "
                                     f"{', '.join(builtin_scenarios())}")
                sys.stdout.write(builtin_path(args.name).read_text(encoding="utf-8"))
            else:
                for n in builtin_scenarios():
                    scn = load_scenario(n)
                    print(f"{n:<20} {scn.title}")
            return 0
        if args.command == "map":
            formats = tuple(f.strip() for f in args.formats.split(",") if f.strip())
            bad = set(formats) - {"png", "csv", "asc"}
            if bad:
                raise ValueError(f"--formats takes png, csv, asc; got {', '.join(sorted(bad))}")
            scn = load_scenario(args.scenario)
            files = run_map(scn, Path(args.output), args.step, _region_arg(args.region),
                            args.workers, formats, not args.no_ellipses, args.budget)
        elif args.command == "ellipse":
            scn = load_scenario(args.scenario)
            files = run_ellipse(scn, Path(args.output), args.at, args.target, args.probability)
        else:  # demo
            t0 = time.perf_counter()
            out = Path(args.output)
            files = []
            for n in builtin_scenarios():
                scn = load_scenario(n)
                files += run_map(scn, out, args.step, None, args.workers, budget=True)
                files += run_ellipse(scn, out)
            pictures = [f for f in files if f.suffix == ".png" and "-ellipse-" not in f.name
                        and not f.name.endswith("-budget.png")]
            print(f"demo: {len(files)} files in {time.perf_counter() - t0:.1f} s; maps:")
            for f in pictures:
                print(f"  {f.resolve()}")
            print(f"error budgets, ellipses, CSV, ASCII grids and GeoJSON beside them in "
                  f"{out.resolve()}")
            print("the planner in the browser: python3 -m quorvane serve  (then open "
                  "http://127.0.0.1:8765/)")
            return 0
        for f in files:
            print(f"wrote {f}")
        return 0
    except (ValueError, LibraryNotFoundError, MemoryError) as e:
        print(f"quorvane: error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
