"""Error budget: each error source's part of the position variance.

P = H⁻¹ R H⁻ᵀ is linear in the variances that make R, so the part of one
source is P with every other standard deviation set to 0. The sources of a
configuration are the standard deviations of its record.

A constellation may have more measurements than unknowns; its P is then not
linear in the variances (zeroing the others would not add up, and may leave
R singular). Its sources are each measurement's noise (each receiver's under
shared noise), each satellite's position and velocity errors (for a
satellite whose error is a covariance, its radial, along-track and
cross-track parts instead) and the height, and the part of one is K R_s Kᵀ
with the estimator's gain K (Budget_Points_Constellation): the parts add up
to P.
"""
from __future__ import annotations

import numpy as np

from . import _native, api, call, checks, configurations
from .configurations import Configuration
from .results import ErrorBudget

__all__ = ["error_budget", "trace_at_points", "constellation_parts"]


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
    """trace P (m²) at each point, summed as the library sums a map's."""
    config = configurations.configuration(configuration)
    P = api.covariance(config.tag, lon=lon, lat=lat, **kwargs)
    return (P[..., 0, 0] + P[..., 1, 1]) + P[..., 2, 2]


def constellation_parts(description, lon, lat) -> dict:
    """Each error source's part of trace P (m²) at points (arrays of one
    shape, degrees), by the source's name; see the module docstring."""
    c = description.constellation
    pairs, shape = checks.points(lon, lat)
    n = pairs.shape[0]
    out = np.empty((n, 9), dtype=np.float64)
    fn = _native.export("Budget_Points_Constellation")
    parts = {}
    for name, kind, index in c.budget_sources():
        status = fn(description, _native.as_double_pointer(pairs), n, kind, index,
                    _native.as_double_pointer(out))
        if status != _native.STATUS_OK:
            raise RuntimeError(f"Budget_Points_Constellation failed: "
                               f"{_native.STATUS_TEXT.get(status, f'status {status}')}")
        parts[name] = ((out[:, 0] + out[:, 4]) + out[:, 8]).reshape(shape)
    return parts


def _constellation_budget(config: Configuration, kwargs: dict, lon, lat,
                          workers) -> ErrorBudget:
    who = f"error_budget for {config.tag}"
    # The description with its line of sight, as the total's.
    if lon is not None or lat is not None:
        if lon is None or lat is None:
            raise ValueError("error_budget needs both lon and lat for points")
        m = call.model_call(config, kwargs, who).model
        pairs, shape = checks.points(lon, lat)
        lon_a, lat_a = pairs[:, 0].reshape(shape), pairs[:, 1].reshape(shape)
        total = trace_at_points(config.tag, kwargs, lon_a, lat_a)
        variance = _where_seen(np.ones(np.shape(total), dtype=bool),
                               constellation_parts(m.records[0], lon_a, lat_a), total)
        return ErrorBudget(config.tag, total, variance, _shares(total, variance))
    total_map = api.gdop_map(config.tag, workers=workers, **kwargs)
    m = call.model_call(config, {k: v for k, v in kwargs.items()
                                 if k not in ("region", "step")}, who).model
    lon_g, lat_g = np.meshgrid(total_map.lon, total_map.lat)
    total = total_map.values ** 2
    variance = _where_seen(~total_map.hidden, constellation_parts(m.records[0], lon_g, lat_g),
                           total)
    return ErrorBudget(config.tag, total, variance, _shares(total, variance), total_map.lat,
                       total_map.lon, total_map.visible, total_map.elevation_mask_deg)


def _where_seen(seen: np.ndarray, parts: dict, total: np.ndarray) -> dict:
    """The parts with no value where the total has none for want of sight
    (a satellite below the mask): the line of sight is the total's."""
    hidden = ~seen | (np.isnan(total) & np.isfinite(sum(parts.values())))
    return {k: np.where(hidden, np.nan, v) for k, v in parts.items()}


def error_budget(configuration: str, *, lon=None, lat=None, workers=None,
                 **kwargs) -> ErrorBudget:
    """Each error source's share of the position variance, over a map or at points.

    Parameters
    ----------
    configuration : '2X1D', 'DTFO', '2DFO' or 'constellation'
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
    if config.parts_from_gain:
        return _constellation_budget(config, kwargs, lon, lat, workers)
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
                       total_map.lon, total_map.visible, total_map.elevation_mask_deg)
