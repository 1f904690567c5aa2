"""A scenario in time on the command line: the instant of a map, the
Earth-orientation statement and warnings, each said once per run."""
from __future__ import annotations

import sys

import numpy as np

from .. import timescale
from ..scenario import Scenario
from .command import one_line

__all__ = ["STATED", "state_earth_orientation", "at_instant", "one_line_warnings"]

# What this run has said already (statements and warnings are said once).
STATED: set[str] = set()


def state_earth_orientation(scn: Scenario) -> None:
    """Print the Earth-orientation assumption of a scenario in time, once per run."""
    statement = scn.eop_statement() if scn.time is not None else None
    if statement and statement not in STATED:
        STATED.add(statement)
        print(f"{scn.name}: {statement}")


def at_instant(scn: Scenario, when: str | None) -> Scenario:
    """The scenario at --time (any instant), or at its first epoch; as it is without time."""
    if when is None:
        return scn.at() if scn.time is not None else scn
    utc = timescale.parse_utc(when, "--time")
    try:
        return scn.at(np.array([utc]))
    except ValueError as e:
        raise ValueError(f"--time {when}: {e}") from None


def one_line_warnings(message, category, filename, lineno, file=None, line=None):
    text = one_line(str(message))
    if text not in STATED:
        STATED.add(text)
        print(f"quorvane: warning: {text}", file=sys.stderr, flush=True)
