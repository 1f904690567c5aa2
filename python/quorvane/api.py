"""GDOP maps, error ellipses and covariances over the quorvane C library.

Every function checks its arguments first and raises ``ValueError`` saying
what is wrong and what is expected; the C library itself validates nothing.
Units: degrees, metres, seconds, hertz, metres per second.

Records may be given as sequences or NumPy arrays:

- satellite of 2X1D: ``(x, y, z)`` ECEF metres;
- satellite of DTFO and 2DFO: ``(x, y, z, vx, vy, vz)`` ECEF metres and
  Earth-fixed m/s;
- ground point: ``(lon, lat)`` or ``(lon, lat, height)``, LONGITUDE FIRST,
  degrees and metres;
- region: ``(lat_min, lat_max, lon_min, lon_max)``, LATITUDE PAIR FIRST, as
  the C ``GridRegion``, or a mapping with those four keys;
- description of ``"constellation"``: a ``quorvane.constellation.Constellation``
  (its sensors, measurements, references, noise and the emitter's height).

The functions by configuration (``gdop_matrix_2x1d``, ``error_ellipse_dtfo``,
...) are made from the configurations (``configurations.ALL``); ``gdop_map(config, ...)`` and
``error_ellipse(config, ...)`` take the configuration by its tag.
"""
from __future__ import annotations

import inspect
from typing import Any, Callable, Mapping

import numpy as np

from . import _native, blocks, call, checks, configurations, engines, visibility
from .call import ModelArguments
from .checks import grid_axis, grid_count
from .configurations import Configuration
from .results import ErrorEllipse, GdopMap

__all__ = [
    "gdop_map", "error_ellipse", "covariance", "ellipse_parameters", "ModelArguments",
    "map_function", "ellipse_function", "grid_count", "grid_axis",
    "gdop_matrix_2x1d", "gdop_matrix_dtfo", "gdop_matrix_2dfo",
    "error_ellipse_2x1d", "error_ellipse_dtfo", "error_ellipse_2dfo",
    "gdop_matrix_constellation", "error_ellipse_constellation",
]

def _gdop_map(config: Configuration, values: Mapping[str, Any], who: str) -> GdopMap:
    return map_of_call(call.grid_call(config, values, who), values.get("workers"),
                       values.get("progress", False), values.get("block_rows"),
                       values.get("client"))


def map_of_call(g: call.GridCall, workers=None, progress=False, block_rows=None,
                client=None) -> GdopMap:
    """The map of a call checked by ``call.grid_call``, on this process's threads or on
    a cluster (``client``), as for gdop_map."""
    config = g.config
    sight = g.sight.mask is not None
    seen = g.visibility()
    if engines.uses_cluster(client):
        checks.workers(workers)  # checked, though the cluster sets its threads
        grid = engines.gather_map(g, client, progress, block_rows)
        if sight:
            seen.over(grid, max(1, engines.BLOCK_POINTS // max(g.cols, 1)))
    else:
        grid = blocks.sweep(config.gdop_export, g.sweep, g.region, g.step, g.rows, g.cols,
                            workers, progress, block_rows, seen if sight else None,
                            g.point_seconds)
    return GdopMap(configuration=config.tag, lat=g.lat, lon=g.lon, values=grid,
                   inputs=g.inputs, visible=seen.result(), elevation_mask_deg=g.sight.mask,
                   measurements_used=seen.measurements_used())


def _error_ellipse(config: Configuration, values: Mapping[str, Any], who: str) -> ErrorEllipse:
    return ellipse_of_call(call.model_call(config, values, who, *call.ELLIPSE_ARGUMENTS),
                           values["target"], values["probability"])


def ellipse_of_call(c: call.ModelCall, target, probability) -> ErrorEllipse:
    """The error ellipse at a target of a call checked by ``call.model_call`` (its model
    arguments and line of sight), as for error_ellipse."""
    config, m, sight = c.config, c.model, c.sight
    tg = checks.geo("target", target)
    p = checks.probability(probability)
    count = _native.int32_array(1)
    ptr = _native.export(config.ellipse_export)(*m.records, tg, *m.numbers, p, count)
    lon, lat = _native.take_contour_lon_lat(ptr, count, config.ellipse_export)
    inputs = dict(**m.plain_records, target=checks.plain_record(tg), **m.plain_numbers,
                  probability=p)
    below = ({} if sight.mask is None
             else visibility.hidden_satellites(sight.satellites, tg.lon, tg.lat, sight.mask,
                                               sensors=sight.sensors))
    lost = ()
    if sight.in_description:
        # The library keeps the measurements the target sees: name those it
        # lost; the target is out of sight only where the rest fix nothing.
        d = m.plain_records[config.description.keyword]
        lost = tuple(d.measurement_name(k) for k in range(len(d.measurements))
                     if set(d.measurement_sensors(k)) & set(below))
    if below and not sight.in_description:
        # No measurement reaches the target: no ellipse, and no numbers.
        lon[:] = np.nan
        lat[:] = np.nan
        P = np.full(9, np.nan)
    else:
        # P at the target from the records checked above (a constellation's
        # with its line of sight, the others' without their mask).
        P = np.empty(9, dtype=np.float64)
        status = _native.export(config.covariance_export)(
            *m.records, *m.numbers, _native.doubles(tg.lon, tg.lat), 1,
            _native.double_ref(P))
        _check_status(config.covariance_export, status)
    # A constellation names the satellites it lost even where the rest fix the target.
    visible = not below or (sight.in_description and bool(np.isfinite(P).all()))
    # The numbers at the target on the ground, as ellipse_parameters(P, (lon, lat), p).
    e = _ellipse_numbers(P, _native.GeoPoint(tg.lon, tg.lat, 0.0), p)
    return ErrorEllipse(configuration=config.tag, lon=lon, lat=lat,
                        target=(tg.lon, tg.lat), probability=p,
                        semi_major=e.kappa * e.sigmaMajor,
                        semi_minor=e.kappa * e.sigmaMinor, azimuth=e.azimuthDeg,
                        inputs=inputs, east_variance=e.eastVariance,
                        north_variance=e.northVariance,
                        east_north_covariance=e.eastNorthCovariance,
                        sigma_major=e.sigmaMajor, sigma_minor=e.sigmaMinor, phi=e.phi,
                        kappa=e.kappa, cep50=e.cep50, r95=e.r95,
                        visible=visible, below_mask=below, elevation_mask_deg=sight.mask,
                        lost_measurements=lost)


def gdop_map(configuration: str, **kwargs) -> GdopMap:
    """GDOP map of a configuration by its tag ('2X1D', 'DTFO', '2DFO'): the
    arguments of its ``gdop_matrix_*`` function."""
    config = configurations.configuration(configuration)
    return _gdop_map(config, kwargs, f"gdop_map for {config.tag}")


def error_ellipse(configuration: str, **kwargs) -> ErrorEllipse:
    """Error ellipse of a configuration by its tag ('2X1D', 'DTFO', '2DFO'): the
    arguments of its ``error_ellipse_*`` function."""
    config = configurations.configuration(configuration)
    return _error_ellipse(config, kwargs, f"error_ellipse for {config.tag}")


def covariance(configuration: str, *, lon=None, lat=None, **kwargs) -> np.ndarray:
    """The 3x3 ECEF position covariance P (m²) at points on the surface.

    Parameters
    ----------
    configuration : '2X1D', 'DTFO', '2DFO' or 'constellation'
    lon, lat : float or array_like
        The points (degrees), one shape (a constellation's emitter at its
        description's height above them).
    **kwargs
        The configuration's arguments, as for its ``gdop_matrix_*`` function
        without ``region`` and ``step``; ``elevation_mask_deg`` (default 0,
        None for no mask) as there.

    Returns
    -------
    ndarray of shape lon.shape + (3, 3)
        P at each point, bit for bit the P the map and the ellipse form there
        (the map's value is the square root of its trace, summed
        (P[0, 0] + P[1, 1]) + P[2, 2] as the library sums it); nine NaN where the
        geometry is singular or a satellite is below the elevation mask.
    """
    config = configurations.configuration(configuration)
    who = f"covariance for {config.tag}"
    if lon is None or lat is None:
        raise ValueError(f"{who} needs lon and lat (degrees)")
    one = checks.plain_point(lon, lat)
    if one is not None:
        return _covariance_at(call.model_call(config, kwargs, who), *one)
    pairs, shape = checks.points(lon, lat)
    c = call.model_call(config, kwargs, who)
    m, sight = c.model, c.sight
    n = pairs.shape[0]
    out = np.empty((n, 9), dtype=np.float64)
    status = _native.export(config.covariance_export)(
        *m.records, *m.numbers, _native.as_double_pointer(pairs), n,
        _native.as_double_pointer(out))
    _check_status(config.covariance_export, status)
    if sight.mask is not None and not sight.in_description:
        seen = visibility.visible_points(sight.positions, pairs[:, 0], pairs[:, 1], sight.mask)
        out[~seen] = np.nan
    return out.reshape(shape + (3, 3))


def _covariance_at(c: call.ModelCall, lon: float, lat: float) -> np.ndarray:
    """covariance() at one point given as plain numbers: the same calls on
    one (lon, lat) pair, without NumPy around them."""
    config, m, sight = c.config, c.model, c.sight
    out = np.empty((3, 3), dtype=np.float64)
    point = _native.doubles(lon, lat)
    status = _native.export(config.covariance_export)(
        *m.records, *m.numbers, point, 1, _native.double_ref(out))
    _check_status(config.covariance_export, status)
    if sight.mask is not None and not sight.in_description and not visibility.visible_at(
            sight.sensors, len(sight.satellites), point, sight.mask):
        out[...] = np.nan
    return out


def ellipse_parameters(P, target, probability: float) -> dict:
    """The numbers of the error ellipse of covariance P (3x3, ECEF, m²) at target.

    Returns a dict: east_variance, north_variance, east_north_covariance (m²),
    sigma_major, sigma_minor (one-sigma semi-axes, m), phi (radians), kappa,
    azimuth (degrees clockwise from North), cep50, r95 (m). See
    :class:`ErrorEllipse`.
    """
    m = np.ascontiguousarray(checks.real_array("P", P, "(a 3x3 covariance in m^2)"))
    if m.shape != (3, 3):
        raise ValueError(f"P must be a 3x3 covariance (m^2), got shape {m.shape}")
    tg = checks.geo("target", target)
    p = checks.finite_number("probability", probability, "in [0, 1)")
    if not 0.0 <= p <= 1.0:
        raise ValueError(f"probability must lie in [0, 1], got {p!r}")
    out = _ellipse_numbers(m, tg, p)
    return {"east_variance": out.eastVariance, "north_variance": out.northVariance,
            "east_north_covariance": out.eastNorthCovariance, "sigma_major": out.sigmaMajor,
            "sigma_minor": out.sigmaMinor, "phi": out.phi, "kappa": out.kappa,
            "azimuth": out.azimuthDeg, "cep50": out.cep50, "r95": out.r95}


def _ellipse_numbers(P: np.ndarray, target, p: float) -> _native.EllipseParameters:
    """Ellipse_Parameters on a checked P (9 contiguous doubles), target and probability."""
    out = _native.EllipseParameters()
    fn = _native.export("Ellipse_Parameters")
    _check_status("Ellipse_Parameters", fn(_native.double_ref(P), target, p, out))
    return out


def _check_status(name: str, status: int) -> None:
    if status != _native.STATUS_OK:
        what = _native.STATUS_TEXT.get(status, f"status {status}")
        raise RuntimeError(f"{name} failed: {what}")


# --------------------------------------------------------------------------
# The functions by configuration, made from its Configuration.

_KIND_FIELDS = {configurations.ECEF: "(x, y, z)",
                configurations.STATE: "(x, y, z, vx, vy, vz)",
                configurations.GEO: "(lon, lat[, height])",
                configurations.DESCRIPTION: "Constellation"}

_MASK_DOC = ("Line of sight (degrees, default 0: the horizon): no value where a satellite\n"
             "is below this elevation; None applies no mask (the library's raw values).\n"
             "A reference that cannot see a satellite is refused (ValueError).")

# The export's own arguments: (type, description), those that come before the
# model's numbers in the C order, then those after.
_MAP_DOCS = ({
    "region": ("(lat_min, lat_max, lon_min, lon_max) or mapping",
               "Grid bounds (degrees), latitude pair first."),
    "step": ("float", "Grid spacing on both axes (degrees), non-zero."),
}, {
    "workers": ("int, optional", "Threads computing blocks of rows in parallel (same values, "
                                 "bit for bit;\nctypes releases the GIL during each call); "
                                 "default: as many as the map is worth\n(one for 10^4 "
                                 "points, every core from a few 10^6), at most the cores\n"
                                 "this process may run on."),
    "progress": ('bool, "auto" or callable', 'A progress bar on stderr ("auto": for large maps '
                                             'only); a callable\nis called with the number of '
                                             'rows just finished.'),
    "block_rows": ("int, optional", "Rows per library call when the map is computed in blocks "
                                    "(chosen from\nthe map's size when not given)."),
    "elevation_mask_deg": ("float or None", _MASK_DOC),
    "client": ("distributed.Client or str, optional",
               "Compute the blocks on a dask.distributed cluster: a Client, or the\nscheduler's "
               "address tcp://HOST:PORT (default: the address in\nQUORVANE_SCHEDULER if set, "
               "else this process's threads). Same values,\nbit for bit; see "
               "quorvane.engines."),
})
_ELLIPSE_DOCS = ({
    "target": ("(lon, lat[, height])",
               "The point whose ellipse is formed (degrees); its height is ignored."),
}, {
    "probability": ("float", "Probability that the emitter lies inside the ellipse, in [0, 1)."),
    "elevation_mask_deg": ("float or None", _MASK_DOC + "\nA target out of sight gives "
                           "an ErrorEllipse with visible False, NaN contour\nand numbers."),
})
_DEFAULTS = {"workers": None, "progress": False, "block_rows": None,
             "elevation_mask_deg": visibility.DEFAULT_MASK_DEG, "client": None}


def _parameter_doc(name: str, kind: str, text: str) -> str:
    body = "\n".join("    " + line for line in text.split("\n"))
    return f"{name} : {kind}\n{body}"


def _made(config: Configuration, fname: str, head: str, own: tuple[dict, dict], tail: str,
          run: Callable) -> Callable:
    """A keyword-only function for one export of a configuration, its
    parameters in the export's order: the records, the export's first own
    arguments, the numbers, the rest of its own."""
    before, after = ([(k, t, d) for k, (t, d) in part.items()] for part in own)
    params = ([(a.keyword, _KIND_FIELDS[a.kind], a.doc) for a in config.records] + before
              + [(a.keyword, "float", a.doc) for a in config.numbers] + after)
    sig = inspect.Signature([
        inspect.Parameter(k, inspect.Parameter.KEYWORD_ONLY,
                          default=_DEFAULTS.get(k, inspect.Parameter.empty))
        for k, _, _ in params])

    def f(**kwargs):
        return run(config, kwargs, fname)

    f.__name__ = f.__qualname__ = fname
    f.__signature__ = sig  # type: ignore[attr-defined]
    f.__doc__ = (f"{head}\n\nParameters\n----------\n"
                 + "\n".join(_parameter_doc(*p) for p in params) + tail)
    return f


def map_function(tag: str) -> Callable[..., GdopMap]:
    """The ``gdop_matrix_<tag>`` function of a configuration."""
    config = configurations.configuration(tag)
    return _made(config, f"gdop_matrix_{config.tag.lower()}",
                 f"GDOP map of {config.name} (``{config.gdop_export}``).", _MAP_DOCS,
                 "\n\nReturns\n-------\nGdopMap\n    Values in metres.", _gdop_map)


def ellipse_function(tag: str) -> Callable[..., ErrorEllipse]:
    """The ``error_ellipse_<tag>`` function of a configuration."""
    config = configurations.configuration(tag)
    return _made(config, f"error_ellipse_{config.tag.lower()}",
                 f"Error ellipse of {config.name} (``{config.ellipse_export}``).",
                 _ELLIPSE_DOCS, "\n\nReturns\n-------\nErrorEllipse", _error_ellipse)


gdop_matrix_2x1d = map_function("2X1D")
gdop_matrix_dtfo = map_function("DTFO")
gdop_matrix_2dfo = map_function("2DFO")
error_ellipse_2x1d = ellipse_function("2X1D")
error_ellipse_dtfo = ellipse_function("DTFO")
error_ellipse_2dfo = ellipse_function("2DFO")
gdop_matrix_constellation = map_function("constellation")
error_ellipse_constellation = ellipse_function("constellation")
