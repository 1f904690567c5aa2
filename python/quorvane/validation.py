"""Does the bound hold? Monte Carlo trials of the position solver at the nodes of a
map or at targets, against the linearised bound there.

Every GDOP and ellipse of the package is the covariance P of the best unbiased
estimate, *if* the estimate converges to the right solution and the geometry
is locally linear. Here the library draws the measurement noise, the
satellites' position and velocity errors and the prior, solves each trial
(Levenberg-Marquardt, weighted by R) and compares: the validity ratio
sqrt(mean horizontal squared error / trace of P's horizontal block) is 1
where the ellipse can be trusted; the failed and ambiguous fractions say how
often the solver does not converge or finds another solution (more than
``ambiguity_sigmas`` bound sigmas away, a mirror say)::

    ds = monte_carlo_map("2X1D", trials=500, seed=1, region=..., step=0.5, **model)
    ds.ratio, ds.failed_fraction, ds.ambiguous_fraction, ds.bias   # (lat, lon)
    pts = monte_carlo_points("DTFO", [(9.0, 47.0)], trials=2000, **model)
    pts.solution   # (target, trial, axis): each trial's error east, north, up (m)

The named configurations are solved as the constellations they are (the
library's constellation model gives their P to about 1e-12).

Random numbers: Philox4x64-10 keyed by (seed, the point's global index),
counted by trial (see include/quorvane.h): the same bits for any block size,
thread count or engine. A grid node's index is row x columns + column; a
target's its place in the list.

Line of sight: a named configuration's node or target with a satellite below
the elevation mask has no trials (its measurements all need every satellite).
A constellation's keeps the measurements whose satellites it sees (the
library's sight part, as on its GDOP map) and has no value only where those
left do not fix the position; ``measurements_used`` counts them per node and
target, and a target names the ones it lost. Every satellite draws its state
errors whether seen or not, so a node that lost a satellite's measurements
has the very trials of the description without them (same sensors, same
seed).

Engines: this process's threads (``workers``) or a dask cluster (``client``,
as for the maps), blocks of rows either way, each row one library call.
"""
from __future__ import annotations

import concurrent.futures
import ctypes
import dataclasses
import math
import numbers
from dataclasses import dataclass
from typing import Any, Mapping, Sequence

import numpy as np

from . import _native, blocks, checks, configurations, engines, visibility
from . import constellation as qc

__all__ = ["TrialSettings", "trial_settings", "TrialCall", "constellation_of",
           "monte_carlo_map", "monte_carlo_points", "solve", "Solution", "SOLVE_STATUS",
           "MAP_VARIABLES", "GENERATOR"]

GENERATOR = "Philox4x64-10 keyed by (seed, point index), counter (trial, block); Box-Muller"

# The summary's numbers as variables: (name, TrialSummary field, units, long name).
_FIELDS = (
    ("ratio", "ratio", "1",
     "validity ratio: RMS horizontal error of the kept trials over the bound's"),
    ("failed_fraction", "failedFraction", "1", "fraction of trials whose solve did not converge"),
    ("ambiguous_fraction", "ambiguousFraction", "1",
     "fraction of trials converged more than ambiguity_sigmas bound sigmas away"),
    ("bias_east", "biasEast", "m", "mean east error of the kept trials"),
    ("bias_north", "biasNorth", "m", "mean north error of the kept trials"),
    ("bias_up", "biasUp", "m", "mean up error of the kept trials"),
    ("cep50", "cep50", "m", "median horizontal miss distance of the kept trials"),
    ("east_variance", "eastVariance", "m2", "empirical east variance of the kept trials"),
    ("north_variance", "northVariance", "m2", "empirical north variance of the kept trials"),
    ("east_north_covariance", "eastNorthCovariance", "m2",
     "empirical east-north covariance of the kept trials"),
    ("bound_east_variance", "boundEastVariance", "m2", "east variance of the bound P"),
    ("bound_north_variance", "boundNorthVariance", "m2", "north variance of the bound P"),
    ("bound_east_north_covariance", "boundEastNorthCovariance", "m2",
     "east-north covariance of the bound P"),
    ("mean_iterations", "meanIterations", "1", "linearisations per trial"),
    ("kept", "kept", "1", "trials the statistics are over"),
)
# The maps a validation writes, in order.
MAP_VARIABLES = ("ratio", "failed_fraction", "ambiguous_fraction", "bias")

_SUMMARY_DTYPE = np.dtype([(n, np.float64) for n in _native.TRIAL_SUMMARY_FIELDS]
                          + [("trials", np.int32), ("kept", np.int32)])
assert _SUMMARY_DTYPE.itemsize == ctypes.sizeof(_native.TrialSummary)


# --------------------------------------------------------------------------
# Settings


@dataclass(frozen=True)
class TrialSettings:
    """How the trials run: their number, the seed, the start (the truth plus a
    horizontal prior error of ``prior_m`` per axis, or the fixed ``start``
    (lon, lat) for every trial), the ambiguity threshold (bound sigmas), and
    the solver's iteration limit and step tolerance (m)."""
    trials: int = 1000
    seed: int = 0
    prior_m: float = 10_000.0
    start: tuple[float, float] | None = None
    ambiguity_sigmas: float = 10.0
    max_iterations: int = 50
    tolerance_m: float = 1e-3

    def options(self, first_index: int) -> _native.TrialOptions:
        o = _native.TrialOptions()
        o.size = ctypes.sizeof(_native.TrialOptions)
        o.trials, o.seed, o.firstIndex = self.trials, self.seed, first_index
        o.start = _native.START_PRIOR if self.start is None else _native.START_FIXED
        o.maxIterations = self.max_iterations
        o.priorSigma = self.prior_m
        o.startLon, o.startLat = self.start if self.start is not None else (0.0, 0.0)
        o.ambiguitySigmas, o.tolerance = self.ambiguity_sigmas, self.tolerance_m
        return o

    @property
    def attrs(self) -> dict:
        """The settings as a file's attributes."""
        a = {"trials": self.trials, "seed": self.seed, "ambiguity_sigmas": self.ambiguity_sigmas,
             "max_iterations": self.max_iterations, "tolerance_m": self.tolerance_m,
             "generator": GENERATOR}
        if self.start is None:
            a["start"] = "truth plus prior"
            a["prior_m"] = self.prior_m
        else:
            a["start"] = "fixed"
            a["start_lon_lat_deg"] = list(self.start)
        return a


def _whole(name: str, value: Any, low: int, high: int, what: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a whole number ({what}), got {value!r}")
    if isinstance(value, numbers.Integral):
        n = int(value)
    else:
        v = float(value)
        if not (math.isfinite(v) and v == int(v)):
            raise ValueError(f"{name} must be a whole number ({what}), got {value!r}")
        n = int(v)
    if not low <= n <= high:
        raise ValueError(f"{name} must be {what}, got {value!r}")
    return n


def trial_settings(trials: Any = 1000, seed: Any = 0, prior_m: Any = 10_000.0,
                   start: Any = None, ambiguity_sigmas: Any = 10.0, max_iterations: Any = 50,
                   tolerance_m: Any = 1e-3) -> TrialSettings:
    """The settings checked: a ValueError names the one that is wrong."""
    n = _whole("trials", trials, 1, 2**31 - 1, "between 1 and 2147483647")
    s = _whole("seed", seed, 0, 2**64 - 1, "between 0 and 2^64 - 1")
    prior = checks.finite_number("prior_m", prior_m, "metres, >= 0")
    if prior < 0.0:
        raise ValueError(f"prior_m must be >= 0 metres, got {prior_m!r}")
    if start is not None:
        if isinstance(start, (str, bytes)) or not hasattr(start, "__len__") or len(start) != 2:
            raise ValueError(f"start must be (lon, lat) in degrees, got {start!r}")
        start = (checks.finite_number("start lon", start[0], "degrees"),
                 checks.finite_number("start lat", start[1], "degrees"))
        if abs(start[1]) > 90.0:
            raise ValueError(f"start lat must be within [-90, 90] degrees, got {start[1]!r}")
    k = checks.finite_number("ambiguity_sigmas", ambiguity_sigmas, "bound sigmas, > 0")
    if k <= 0.0:
        raise ValueError(f"ambiguity_sigmas must be > 0 bound sigmas, got {ambiguity_sigmas!r}")
    it = _whole("max_iterations", max_iterations, 1, 2**31 - 1, "at least 1")
    tol = checks.finite_number("tolerance_m", tolerance_m, "metres, > 0")
    if tol <= 0.0:
        raise ValueError(f"tolerance_m must be > 0 metres, got {tolerance_m!r}")
    return TrialSettings(n, s, prior, start, k, it, tol)


# --------------------------------------------------------------------------
# The named configurations as constellations


def constellation_of(config: configurations.Configuration,
                     plain: Mapping[str, Any]) -> qc.Constellation:
    """The constellation a configuration's checked model arguments (plain
    values, by keyword) describe: the constellation itself, or a named
    configuration's own measurements (``as_constellation``)."""
    if config.description is not None:
        c = plain[config.description.keyword]
        if any(m.kind in qc.ANGLES for m in c.measurements):
            raise ValueError("Monte Carlo trials solve from time and frequency differences "
                             "only: this constellation measures angles of arrival, whose "
                             "bound the map and the ellipse give")
        # A copy without the cached C record, which cannot travel to a worker.
        return dataclasses.replace(c)
    from . import as_constellation
    return as_constellation.constellation_of(config.tag, plain)


# --------------------------------------------------------------------------
# The call


@dataclass(frozen=True, eq=False)
class TrialCall:
    """Trials as a worker runs them: the constellation (without its C record),
    the settings and the line of sight. Picklable.

    ``in_description``: the mask is the constellation's sight part (the
    library keeps at each point the measurements it sees); otherwise a point
    that does not see every one of ``sensors`` has no trials."""
    constellation: qc.Constellation
    settings: TrialSettings
    mask: float | None = None
    sensors: tuple = ()
    in_description: bool = False

    def description(self):
        """The C record as this process makes it (a worker makes its own)."""
        c = dataclasses.replace(self.constellation)
        return c.in_sight(self.mask) if self.in_description else c.description

    def _seen(self, lat_rows: np.ndarray, lon: np.ndarray) -> np.ndarray:
        """The nodes that run trials: all of them unless a satellite out of
        sight leaves a named configuration without its measurements."""
        if self.mask is None or self.in_description:
            return np.ones((lat_rows.shape[0], lon.shape[0]), bool)
        return visibility.visible_rows(self.sensors, lat_rows, lon, self.mask)

    def _run(self, description, lon_lat: np.ndarray, first_index: int,
             solutions: np.ndarray | None) -> np.ndarray:
        n = lon_lat.shape[0]
        out = np.zeros(n, dtype=_SUMMARY_DTYPE)
        if n == 0:
            return out
        lon_lat = np.ascontiguousarray(lon_lat, dtype=np.float64)
        status = _native.export("Monte_Carlo_Constellation")(
            description, self.settings.options(first_index), _native.as_double_pointer(lon_lat),
            n, out.ctypes.data_as(ctypes.POINTER(_native.TrialSummary)),
            None if solutions is None else _native.as_double_pointer(solutions))
        if status != _native.STATUS_OK:
            raise RuntimeError(f"Monte_Carlo_Constellation: "
                               f"{_native.STATUS_TEXT.get(status, f'status {status}')}")
        return out

    def rows(self, lat_rows: np.ndarray, lon: np.ndarray, first_row: int,
             cols: int) -> np.ndarray:
        """The trials at the nodes lat_rows x lon, rows first_row... of a grid
        of ``cols`` columns: (field, row, column) doubles, NaN out of sight."""
        lat_rows = np.asarray(lat_rows, dtype=np.float64)
        lon = np.asarray(lon, dtype=np.float64)
        description = self.description()
        out = np.full((len(_FIELDS) + 1, lat_rows.shape[0], lon.shape[0]), np.nan)
        seen = self._seen(lat_rows, lon)
        if self.in_description:
            out[-1] = self._fixed(description, lat_rows, lon, seen)
        for r, lat in enumerate(lat_rows.tolist()):
            cols_seen = np.flatnonzero(seen[r])
            if cols_seen.size == 0:
                continue
            # Runs of consecutive columns: consecutive keys, one call each.
            breaks = np.flatnonzero(np.diff(cols_seen) != 1) + 1
            for run in np.split(cols_seen, breaks):
                pts = np.empty((run.size, 2))
                pts[:, 0] = lon[run]
                pts[:, 1] = lat
                s = self._run(description, pts, (first_row + r) * cols + int(run[0]), None)
                for f, (_, field, _, _) in enumerate(_FIELDS):
                    out[f, r, run] = s[field]
        if self.in_description:
            _blank_unfixed(out[:-1], out[-1], len(self.constellation.measurements))
        return out

    def _used(self, description, lon_lat: np.ndarray) -> np.ndarray:
        from .call import measurements_used
        return measurements_used(description, lon_lat)

    def _fixed(self, description, lat_rows: np.ndarray, lon: np.ndarray,
               seen: np.ndarray) -> np.ndarray:
        """The measurements each node keeps in sight; ``seen`` cleared where
        those left do not fix the position (no bound): no trials there."""
        pairs = np.empty((lat_rows.shape[0], lon.shape[0], 2))
        pairs[:, :, 0] = lon[None, :]
        pairs[:, :, 1] = lat_rows[:, None]
        pairs = pairs.reshape(-1, 2)
        used = self._used(description, pairs)
        lost = np.flatnonzero(used < len(self.constellation.measurements))
        if lost.size:
            at = np.ascontiguousarray(pairs[lost])
            P = np.empty((lost.size, 9))
            status = _native.export("Covariance_Points_Constellation")(
                description, _native.as_double_pointer(at), lost.size,
                _native.as_double_pointer(P))
            if status != _native.STATUS_OK:
                raise RuntimeError(f"Covariance_Points_Constellation: "
                                   f"{_native.STATUS_TEXT.get(status, f'status {status}')}")
            flat = seen.reshape(-1)
            flat[lost[~np.isfinite(P).all(axis=1)]] = False
        return used.reshape(seen.shape)

    def points(self, lon_lat: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The trials at points (lon, lat pairs; point k keyed by k): the
        summaries and each trial's error (point, trial, east/north/up; m)."""
        description = self.description()
        lon_lat = np.asarray(lon_lat, dtype=np.float64).reshape(-1, 2)
        sol = np.empty((lon_lat.shape[0], self.settings.trials, 3))
        return self._run(description, lon_lat, 0, sol), sol

    def measurements_used(self, lon_lat: np.ndarray) -> np.ndarray | None:
        """How many measurements each point keeps in sight (None unless the
        line of sight is the constellation's sight part)."""
        if not self.in_description:
            return None
        return self._used(self.description(), np.asarray(lon_lat, dtype=np.float64))


# The summary field that says whether a point had a bound.
_BOUND = [f for f, (_, field, _, _) in enumerate(_FIELDS) if field == "boundEastVariance"][0]


def _blank_unfixed(values: np.ndarray, used: np.ndarray, total: int) -> np.ndarray:
    """No value where a point lost measurements and those left do not fix the
    position (no bound): its trials, then, say nothing. Returns that mask."""
    unfixed = (used < total) & ~np.isfinite(values[_BOUND])
    values[:, unfixed] = np.nan
    return unfixed


def _rows_task(call: TrialCall, lat_rows, lon, first_row: int, cols: int) -> np.ndarray:
    return call.rows(lat_rows, lon, first_row, cols)


def _checked(config, values: Mapping[str, Any], who: str, grid: bool):
    """The one checked call of the model (and for a map its grid and line of
    sight); the trials take its plain values and sight, checking nothing again."""
    from . import call
    if grid:
        return call.grid_call(config, values, who, optional=(call.MASK,))
    return call.model_call(config, values, who)


def _trial_call(c, settings: "TrialSettings") -> "TrialCall":
    s = c.sight
    return TrialCall(constellation_of(c.config, c.model.plain), settings, s.mask,
                     tuple(s.positions) if s.mask is not None and not s.in_description else (),
                     s.in_description)


def _split(values: Mapping[str, Any], settings_keys) -> tuple[dict, dict]:
    s = {k: values[k] for k in settings_keys if k in values}
    return s, {k: v for k, v in values.items() if k not in settings_keys}


_SETTINGS = ("trials", "seed", "prior_m", "start", "ambiguity_sigmas", "max_iterations",
             "tolerance_m")


# --------------------------------------------------------------------------
# Maps and points


def _run_rows(call: TrialCall, lat: np.ndarray, lon: np.ndarray, workers, client, progress,
              block_rows, name: str) -> np.ndarray:
    rows, cols = lat.shape[0], lon.shape[0]
    out = np.empty((len(_FIELDS) + 1, rows, cols))
    show, bar = blocks.progress_for(name, rows, cols, progress)
    try:
        with engines.engine(client) as c:
            if c is None:
                threads = checks.workers(workers)
            else:
                threads = sum(w["nthreads"] for w in c.scheduler_info()["workers"].values())
            if block_rows is None:
                block_rows = max(1, -(-rows // (4 * max(threads, 1))))
            else:
                block_rows = checks.count("block_rows", block_rows, "rows")
            starts = list(range(0, rows, block_rows))

            def done(i0: int, part: np.ndarray) -> None:
                out[:, i0:i0 + part.shape[1], :] = part
                if show is not None:
                    show(part.shape[1])

            if c is None:
                with concurrent.futures.ThreadPoolExecutor(max(1, min(threads, len(starts)))) as ex:
                    futures = {ex.submit(call.rows, lat[i0:i0 + block_rows], lon, i0, cols): i0
                               for i0 in starts}
                    try:
                        for f in concurrent.futures.as_completed(futures):
                            done(futures[f], f.result())
                    finally:
                        for f in futures:
                            f.cancel()
            else:
                from distributed import as_completed
                pending = {}
                for i0 in starts:
                    f = c.submit(_rows_task, call, lat[i0:i0 + block_rows], lon, i0, cols,
                                 pure=False)
                    pending[f] = i0
                try:
                    for f in as_completed(list(pending), loop=c.loop):
                        i0 = pending.pop(f, None)
                        if i0 is None:  # a lost block computed again comes twice
                            continue
                        done(i0, f.result())
                        f.release()
                finally:
                    if pending:
                        c.cancel(list(pending))
    finally:
        if bar is not None:
            bar.close()
    return out


def _variables(values: np.ndarray, dims: tuple[str, ...], used=None, total: int = 0) -> dict:
    """The statistics as CF-labelled variables and, for a constellation seen
    through its sight part, the measurements each point kept (``used``, of
    ``total``)."""
    import xarray as xr
    out = {}
    for f, (name, _, units, long_name) in enumerate(_FIELDS):
        v = xr.Variable(dims, values[f], {"units": units, "long_name": long_name})
        v.encoding = {"_FillValue": np.nan}
        out[name] = v
    b = np.hypot(values[3], values[4])
    out["bias"] = xr.Variable(dims, b, {"units": "m",
                                        "long_name": "horizontal bias of the kept trials"})
    out["bias"].encoding = {"_FillValue": np.nan}
    if used is not None:
        out["measurements_used"] = xr.Variable(
            dims, np.asarray(used, dtype=np.int32),
            {"units": "1", "long_name": "measurements whose satellites are in sight, of "
                                        f"{total}"})
    return out


def monte_carlo_map(configuration: str, *, workers: int | None = None, client=None,
                    progress=False, block_rows: int | None = None,
                    attrs: Mapping | None = None, **kwargs):
    """Monte Carlo trials at every node of a map, as an xarray Dataset.

    Parameters
    ----------
    configuration : '2X1D', 'DTFO', '2DFO' or 'constellation'
    trials, seed, prior_m, start, ambiguity_sigmas, max_iterations, tolerance_m
        See :class:`TrialSettings` (checked by :func:`trial_settings`).
    region, step, elevation_mask_deg, and the model's arguments
        As for the configuration's GDOP map. A named configuration's nodes
        out of sight are NaN and cost nothing; a constellation's keep the
        measurements they see, NaN only where those do not fix the position.
    workers, client, progress, block_rows
        The engine: this process's threads, or a dask cluster (a Client or
        its address); progress as for the maps (rows finished).

    Returns
    -------
    xarray.Dataset over (lat, lon): ``ratio``, ``failed_fraction``,
    ``ambiguous_fraction``, ``bias`` (m) and the rest of the trials'
    statistics, CF-labelled, the settings as attributes; a constellation
    under a mask also ``measurements_used`` (the count kept at each node).
    """
    config = configurations.configuration(configuration)
    who = f"monte_carlo_map for {config.tag}"
    s, model = _split(kwargs, _SETTINGS)
    settings = trial_settings(**s)
    g = _checked(config, model, who, True)
    trials = _trial_call(g, settings)
    values = _run_rows(trials, g.lat, g.lon, workers, client, progress, block_rows,
                       f"{settings.trials} trials at")
    reg = g.region
    used = values[-1] if trials.in_description else None
    return _dataset(g.lat, g.lon, values, config, settings, trials.mask,
                    {"step_deg": g.step,
                     "region_deg": [reg.latMin, reg.latMax, reg.lonMin, reg.lonMax],
                     **(attrs or {})}, used, len(trials.constellation.measurements))


def _dataset(lat, lon, values, config, settings, mask, attrs, used=None, total=0):
    import xarray as xr
    from ._version import __version__
    from .formats import cf
    base = cf.gdop_dataset(lat, lon, values[0], {"configuration": config.tag})
    ds = xr.Dataset({**_variables(values, ("lat", "lon"), used, total),
                     "crs": base["crs"].variable}, coords=base.coords)
    for name in ds.data_vars:
        if name != "crs":
            ds[name].attrs["grid_mapping"] = "crs"
    ds.attrs = {**base.attrs, "source": f"quorvane {__version__} Monte Carlo validation",
                **settings.attrs,
                "elevation_mask_deg": "none" if mask is None else mask, **attrs}
    return ds


def monte_carlo_points(configuration: str, points: Sequence, *, names: Sequence[str] | None = None,
                       attrs: Mapping | None = None, **kwargs):
    """Monte Carlo trials at points, with every trial's solution.

    Parameters
    ----------
    points : (lon, lat) pairs, degrees, LONGITUDE FIRST (a third value, a height, is
        not read: the emitter is at the model's height)
    names : the points' names (default their numbers)
    trials, seed, ... and the model's arguments : as for :func:`monte_carlo_map`

    Returns
    -------
    xarray.Dataset over ``target``: the statistics as in the map, ``lon``,
    ``lat``, and ``solution`` (target, trial, axis) each trial's error east,
    north, up from the truth (m; NaN for a trial that failed). Points with no
    value for want of sight (a named configuration's with a satellite below
    the elevation mask; a constellation's where the measurements left in
    sight do not fix the position) have NaN, as on the map, and ``in_sight``
    False. A constellation under a mask also gives ``measurements_used`` and
    ``lost_measurements`` (the names of those it dropped, comma-separated;
    '' for none) per target, and ``below_mask`` (the satellites out of sight
    with their elevations, 'LEO at -13.0°').
    """
    import xarray as xr
    from ._version import __version__
    config = configurations.configuration(configuration)
    who = f"monte_carlo_points for {config.tag}"
    s, model = _split(kwargs, _SETTINGS)
    settings = trial_settings(**s)
    m = _checked(config, model, who, False)
    pts = np.asarray(points, dtype=np.float64)
    if pts.ndim != 2 or pts.shape[1] not in (2, 3) or not np.isfinite(pts).all():
        raise ValueError(f"{who}: points must be finite (lon, lat) pairs in degrees, "
                         f"got {points!r}")
    pts = np.ascontiguousarray(pts[:, :2])  # a height is the description's
    names = [str(k + 1) for k in range(len(pts))] if names is None else [str(n) for n in names]
    if len(names) != len(pts):
        raise ValueError(f"{who}: {len(names)} names for {len(pts)} points")
    trials = _trial_call(m, settings)
    summary, sol = trials.points(pts)
    values = np.stack([summary[f].astype(np.float64) for _, f, _, _ in _FIELDS])
    used = trials.measurements_used(pts)
    total = len(trials.constellation.measurements)
    if used is not None:
        seen = ~_blank_unfixed(values, used, total)
    else:
        seen = np.asarray(visibility.visible_points(trials.sensors, pts[:, 0], pts[:, 1],
                                                    trials.mask)
                          if trials.mask is not None else np.ones(len(pts), bool), bool)
    # Out of sight, as on the map: no value.
    values[:, ~seen] = np.nan
    sol[~seen] = np.nan
    ds = xr.Dataset(_variables(values, ("target",), used, total),
                    coords={"target": names, "lon": ("target", pts[:, 0]),
                            "lat": ("target", pts[:, 1]),
                            "axis": ["east", "north", "up"]})
    ds["solution"] = xr.Variable(("target", "trial", "axis"), sol,
                                 {"units": "m", "long_name": "each trial's error from the truth"})
    ds["in_sight"] = xr.Variable(("target",), np.asarray(seen, bool))
    if used is not None:
        lost, below = _lost(m.sight, trials.constellation, pts)
        ds["lost_measurements"] = xr.Variable(("target",), np.array(lost, dtype=object),
                                              {"long_name": "measurements dropped for a "
                                                            "satellite out of sight"})
        ds["below_mask"] = xr.Variable(("target",), np.array(below, dtype=object),
                                       {"long_name": "satellites below the elevation mask, "
                                                     "with their elevations"})
    ds.attrs = {"source": f"quorvane {__version__} Monte Carlo validation",
                "configuration": config.tag, **settings.attrs, **(attrs or {})}
    return ds


def _lost(sight, c: qc.Constellation, pts: np.ndarray) -> tuple[list[str], list[str]]:
    """Per point the names of the measurements it lost and of the satellites
    it cannot see ('LEO at -13.0°'), as the ellipse names them."""
    lost, below = [], []
    for lon, lat in pts.tolist():
        hidden = visibility.hidden_satellites(sight.satellites, lon, lat, sight.mask,
                                              sensors=sight.sensors)
        lost.append(", ".join(c.measurement_name(k) for k in range(len(c.measurements))
                              if set(c.measurement_sensors(k)) & set(hidden)))
        below.append(", ".join(f"{k} at {el:.1f}°" for k, el in hidden.items()))
    return lost, below


# --------------------------------------------------------------------------
# One solve

# The solve's statuses by their number (QUORVANE_SOLVE_*).
SOLVE_STATUS = {_native.SOLVE_CONVERGED: "converged", _native.SOLVE_DIVERGED: "diverged",
                _native.SOLVE_ITERATION_LIMIT: "iteration limit",
                _native.SOLVE_LEFT_EARTH: "left the Earth"}


@dataclass(frozen=True)
class Solution:
    """One solve: the estimate (lon, lat degrees, height m; ECEF m), the
    weighted sum of squared residuals, how it ended and the linearisations."""
    lon: float
    lat: float
    height: float
    ecef: tuple[float, float, float]
    cost: float
    status: str
    iterations: int

    @property
    def converged(self) -> bool:
        return self.status == "converged"


def solve(configuration: str, measured: Sequence[float], start: Sequence[float], *,
          reference_measured: Sequence[float] | None = None, max_iterations: int = 50,
          tolerance_m: float = 1e-6, **model) -> Solution:
    """The emitter's position from measured differences (Solve_Constellation).

    Parameters
    ----------
    measured : one value per measurement of the configuration, in its order:
        time differences in seconds, frequency differences in Hz (the
        quantity through the second sensor minus through the first)
    start : (lon, lat) degrees, LONGITUDE FIRST
    reference_measured : the same differences measured on the reference's
        signal, needed when a measurement is calibrated on one
    max_iterations, tolerance_m : the solver's limit and step tolerance (m)
    **model : the configuration's model arguments (its satellites' reported
        states, sigmas...), as for its maps
    """
    config = configurations.configuration(configuration)
    who = f"solve for {config.tag}"
    m = _checked(config, model, who, False)
    c = constellation_of(config, m.model.plain)
    n = len(c.measurements)
    z = np.asarray(measured, dtype=np.float64).reshape(-1)
    if z.shape != (n,):
        raise ValueError(f"{who}: measured must hold {n} values, one per measurement, got "
                         f"{z.size}")
    zr = None
    if reference_measured is not None:
        zr = np.ascontiguousarray(np.asarray(reference_measured, dtype=np.float64).reshape(-1))
        if zr.shape != (n,):
            raise ValueError(f"{who}: reference_measured must hold {n} values, got {zr.size}")
    elif any(x.reference is not None for x in c.measurements):
        raise ValueError(f"{who}: a measurement is calibrated on a reference; give "
                         f"reference_measured")
    lon, lat = checks.finite_number("start lon", start[0], "degrees"), \
        checks.finite_number("start lat", start[1], "degrees")
    iterations = _whole("max_iterations", max_iterations, 0, 2**31 - 1, ">= 0")
    tol = checks.finite_number("tolerance_m", tolerance_m, "metres, > 0")
    z = np.ascontiguousarray(z)
    out = _native.SolveResult()
    status = _native.export("Solve_Constellation")(
        c.description, _native.as_double_pointer(z),
        None if zr is None else _native.as_double_pointer(zr),
        _native.GeoPoint(lon, lat, 0.0), iterations, tol, out)
    if status != _native.STATUS_OK:
        raise ValueError(f"{who}: {_native.STATUS_TEXT.get(status, f'status {status}')}")
    return Solution(out.lon, out.lat, out.height, (out.x, out.y, out.z), out.cost,
                    SOLVE_STATUS.get(out.status, str(out.status)), int(out.iterations))

