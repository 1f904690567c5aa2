"""quorvane: GDOP maps and error ellipses for TDOA/FDOA emitter location
through satellites, over the quorvane C library.

>>> import quorvane as qv
>>> s = qv.load_scenario("geo-2x1d-europe")
>>> m = s.gdop_map(step=1.0)          # a GdopMap: m.lat, m.lon, m.values (metres)
>>> e = s.error_ellipses()[0]         # an ErrorEllipse around the first target
"""
from . import constellation
from ._native import LibraryNotFoundError
from ._version import __version__
from .api import (covariance, ellipse_parameters, error_ellipse, error_ellipse_2dfo,
                  error_ellipse_2x1d, error_ellipse_constellation, error_ellipse_dtfo, gdop_map,
                  gdop_matrix_2dfo, gdop_matrix_2x1d, gdop_matrix_constellation,
                  gdop_matrix_dtfo, grid_axis, grid_count)
from .budget import error_budget
from .configurations import CONFIGURATIONS, ERROR_SOURCES, SOURCE_NAMES, Configuration
from .results import ErrorBudget, ErrorEllipse, GdopMap
from .scenario import Scenario, builtin_scenarios, load_scenario
from .signal import SignalSigmas, signal_sigmas

__all__ = [
    "CONFIGURATIONS", "Configuration", "covariance", "ellipse_parameters", "ERROR_SOURCES",
    "ErrorBudget", "error_budget", "ErrorEllipse", "GdopMap", "LibraryNotFoundError",
    "Scenario", "SOURCE_NAMES", "__version__", "builtin_scenarios", "error_ellipse",
    "error_ellipse_2dfo", "error_ellipse_2x1d", "error_ellipse_dtfo", "gdop_map",
    "gdop_matrix_2dfo", "gdop_matrix_2x1d", "gdop_matrix_dtfo", "grid_axis", "grid_count",
    "load_scenario", "constellation", "gdop_matrix_constellation",
    "error_ellipse_constellation", "signal_sigmas", "SignalSigmas",
]
