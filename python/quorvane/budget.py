"""Error budget: each error source's part of the position variance.

P = H⁻¹ R H⁻ᵀ is linear in the variances that make R, so the part of one
source is P with every other standard deviation set to 0. The sources of a
configuration are the standard deviations of its record.
"""
from __future__ import annotations

import numpy as np

from . import api, checks, configurations
from .configurations import Configuration
from .results import ErrorBudget

__all__ = ["error_budget", "trace_at_points"]


def _alone(config: Configuration, kwargs: dict, source: str) -> dict:
    kw = dict(kwargs)
    for s in config.sigmas:
        if s.keyword != source:
            kw[s.keyword] = 0.0
    return kw


def _shares(total: np.ndarray, variance: dict) -> dict:
    with np.errstate(invalid="ignore", divide="ignore"):
        return {s: np.where(total > 0, v / total, np.nan) for s, v in variance.items()}


def trace_at_points(configuration: str, kwargs: dict, lon, lat) -> np.ndarray:
    """trace P (m²) at each point, summed in the model's own order, as its map sums it."""
    config = configurations.configuration(configuration)
    P = api.covariance(config.tag, lon=lon, lat=lat, **kwargs)
    i, j, k = config.trace_order
    return (P[..., i, i] + P[..., j, j]) + P[..., k, k]


def error_budget(configuration: str, *, lon=None, lat=None, workers=None,
                 **kwargs) -> ErrorBudget:
    """Each error source's share of the position variance, over a map or at points.

    Parameters
    ----------
    configuration : '2X1D', 'DTFO' or '2DFO'
    lon, lat : array_like, optional
        Points (degrees) to evaluate at; without them ``region`` and ``step``
        in ``kwargs`` give a map.
    workers : int, optional
        Threads for the maps, as in :func:`gdop_map`.
    **kwargs
        The configuration's arguments, as for its ``gdop_matrix_*`` function
        (without ``region`` and ``step`` when points are given), with
        ``elevation_mask_deg`` (default 0, None for no mask): every part is
        NaN where a satellite is out of sight.
    """
    config = configurations.configuration(configuration)
    sources = tuple(s.keyword for s in config.sigmas)
    for s in sources:
        if s not in kwargs:
            raise ValueError(f"error_budget for {config.tag} needs {s}")
    if lon is not None or lat is not None:
        if lon is None or lat is None:
            raise ValueError("error_budget needs both lon and lat for points")
        pairs, shape = checks.points(lon, lat)
        lon_a, lat_a = pairs[:, 0].reshape(shape), pairs[:, 1].reshape(shape)

        def trace(kw):
            return trace_at_points(config.tag, kw, lon_a, lat_a)

        total = trace(kwargs)
        variance = {s: trace(_alone(config, kwargs, s)) for s in sources}
        return ErrorBudget(config.tag, total, variance, _shares(total, variance))

    total_map = api.gdop_map(config.tag, workers=workers, **kwargs)
    total = total_map.values ** 2
    hidden = total_map.hidden
    # The line of sight does not depend on the sigmas: the total's mask,
    # computed once, holds for every part.
    variance = {}
    for s in sources:
        part = api.gdop_map(config.tag, workers=workers,
                            **dict(_alone(config, kwargs, s), elevation_mask_deg=None))
        v = part.values ** 2
        v[hidden] = np.nan
        variance[s] = v
    return ErrorBudget(config.tag, total, variance, _shares(total, variance), total_map.lat,
                       total_map.lon, None if total_map.visible is None else hidden,
                       total_map.elevation_mask_deg)
