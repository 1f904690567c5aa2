"""quorvane: GDOP maps and error ellipses for TDOA/FDOA emitter location
through satellites, over the quorvane C library.

>>> import quorvane as qv
>>> s = qv.load_scenario("geo-2x1d-europe")
>>> m = s.gdop_map(step=1.0)          # a GdopMap: m.lat, m.lon, m.values (metres)
>>> e = s.error_ellipses()[0]         # an ErrorEllipse around the first target

The names below load their modules on first use, so ``import quorvane`` (and
``quorvane --version``) costs no more than the package's own start.
"""
from __future__ import annotations

import importlib

from ._version import __version__

# Each public name and the module that defines it.
_FROM = {
    "constellation": None,  # the submodule itself
    "LibraryNotFoundError": "_native",
    **dict.fromkeys(("covariance", "ellipse_parameters", "error_ellipse", "error_ellipse_2dfo",
                     "error_ellipse_2x1d", "error_ellipse_constellation", "error_ellipse_dtfo",
                     "gdop_map", "gdop_matrix_2dfo", "gdop_matrix_2x1d",
                     "gdop_matrix_constellation", "gdop_matrix_dtfo", "grid_axis",
                     "grid_count"), "api"),
    "error_budget": "budget",
    **dict.fromkeys(("CONFIGURATIONS", "ERROR_SOURCES", "SOURCE_NAMES", "Configuration"),
                    "configurations"),
    **dict.fromkeys(("ErrorBudget", "ErrorEllipse", "GdopMap"), "results"),
    **dict.fromkeys(("Scenario", "builtin_scenarios", "load_scenario"), "scenario"),
    **dict.fromkeys(("SignalSigmas", "signal_sigmas"), "signal"),
}

__all__ = ["__version__", *_FROM]


def __getattr__(name: str):
    if name not in _FROM:
        raise AttributeError(f"module 'quorvane' has no attribute {name!r}")
    module = _FROM[name]
    if module is None:
        value = importlib.import_module(f".{name}", __name__)
    else:
        value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_FROM))
