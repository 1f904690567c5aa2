"""`quorvane scenarios`: the built-in scenarios listed, or one printed as TOML."""
from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

from ..scenario import builtin_path, builtin_scenarios, load_scenario
from .command import Command

__all__ = ["COMMAND"]


def scenarios_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("name", nargs="?", help="a built-in scenario to print")


def prepare_scenarios(args):
    if args.name and args.name not in builtin_scenarios():
        raise ValueError(f"no built-in scenario {args.name!r}; built-in: "
                         f"{', '.join(builtin_scenarios())}")
    return args.name


# Keys of a scenario that name files, relative to the scenario's folder.
PATH_KEY = re.compile(r'^(\s*(?:tle_file|ephemeris_csv|eop_file)\s*=\s*")([^"/][^"]*)"',
                       re.MULTILINE)


def run_scenarios(name, _names) -> list[Path]:
    if name:
        # The files a built-in scenario names are the package's: printed as absolute paths,
        # so that the printed scenario works from any folder.
        path = builtin_path(name)
        folder = Path(str(path)).parent
        text = PATH_KEY.sub(lambda m: f'{m.group(1)}{folder / m.group(2)}"',
                             path.read_text(encoding="utf-8"))
        sys.stdout.write(text)
    else:
        for n in builtin_scenarios():
            print(f"{n:<20} {load_scenario(n).title}")
    return []


COMMAND = Command(
    "scenarios", "list built-in scenarios, or print one as TOML",
    "Without NAME: the built-in scenarios. With NAME: its TOML text, a starting point "
    "for a scenario of your own.", scenarios_arguments, prepare_scenarios,
    run_scenarios, writes=False)
