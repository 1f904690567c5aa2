"""Scenarios: a configuration's geometry and errors, a region, a time and
targets, in TOML. The file format is described in docs/scenario-file.md.

- :mod:`.table`          the one reader of a TOML table (keys, units, paths)
- :mod:`.satellites`     the one reader of a satellite, in every form
- :mod:`.common`         region, time, ellipses, line of sight, targets, places
- :mod:`.named`          a named configuration's argument tables
- :mod:`.constellation`  a constellation's description tables
- :mod:`.model`          the Scenario and the library's calls at its epochs
- :mod:`.files`          TOML text, files and the built-in scenarios
"""
from __future__ import annotations

from .. import geodesy
from .common import Place, ScenarioTime
from .files import builtin_path, builtin_scenarios, load_scenario, parse_scenario
from .model import Scenario
from .satellites import FIXED_FORMS, MOVING_FORMS, Satellite, source_of
from .table import UnitSlipWarning

__all__ = ["Scenario", "Place", "Satellite", "ScenarioTime", "load_scenario", "parse_scenario",
           "builtin_scenarios", "builtin_path", "source_of", "UnitSlipWarning",
           "MOVING_FORMS", "FIXED_FORMS", "geostationary", "orbit_state", "geodetic_to_ecef",
           "sub_point"]

# The geodesy a scenario's satellites and places are placed with.
geodetic_to_ecef = geodesy.geodetic_to_ecef
geostationary = geodesy.geostationary
orbit_state = geodesy.over_point
sub_point = geodesy.sub_point
