"""Arguments several commands share: the scenario, the output folder, the map
formats and isolines, the elevation mask."""
from __future__ import annotations

import argparse

from .. import visibility
from ..formats.geojson import FEWEST_LEVELS, MOST_LEVELS
from ..products import DEFAULT_FORMATS, MAP_FORMATS
from ..scenario import Scenario

__all__ = ["SCENARIO_HELP", "output_argument", "format_arguments", "split", "parse_levels",
           "mask_arguments", "with_mask"]

SCENARIO_HELP = "a scenario file (.toml) or a built-in name (see: quorvane scenarios)"


def output_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("-o", "--output", default="out", help="output folder (default: out)")


def format_arguments(m: argparse.ArgumentParser, default: tuple[str, ...] = DEFAULT_FORMATS,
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
    m.add_argument("--isolines", default=None, metavar="METRES",
                   help="GeoJSON: the regions where GDOP is at or below these levels, "
                        "comma-separated metres, e.g. 500,1000,2000 (default: "
                        f"{FEWEST_LEVELS} to {MOST_LEVELS} round values inside the map's "
                        "own range)")


def split(text: str) -> list[str]:
    return [f.strip() for f in text.split(",") if f.strip()]


def parse_levels(text: str | None) -> tuple[float, ...] | None:
    """--isolines as levels in metres; None (not given): the map's own round levels."""
    if text is None:
        return None
    try:
        return tuple(float(x) for x in split(text))
    except ValueError:
        raise ValueError(f"--isolines takes positive GDOP levels in metres, e.g. 500,1000,2000; "
                         f"got {text}") from None


def mask_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--elevation-mask", type=float, metavar="DEG",
                   help="no value where a satellite is below DEG degrees of elevation "
                        "(default: the scenario's [visibility] elevation_mask_deg, else 0)")
    p.add_argument("--no-mask", action="store_true",
                   help="no line-of-sight mask: the library's values even where a satellite "
                        "is below the horizon")


def with_mask(scn: Scenario, args) -> Scenario:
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
