"""A configuration over a time window: GDOP maps (time, lat, lon) and ellipses against time.

The satellites' states at each epoch come in as an array (time, satellite, 6): ITRS x, y, z
(m) and the Earth-fixed velocity (m/s), in the configuration's satellite order (a scenario's
``states(epochs)``). Every epoch is the library's snapshot call with that epoch's states, so
the map or the ellipse at an epoch equals ``gdop_map`` / ``error_ellipse`` with those states
bit for bit. Entry points::

    s = gdop_series("DTFO", time, states, ref_station=..., region=..., step=..., ...)
    s.values                     # (time, lat, lon) metres, NaN where there is no value
    s.statistics(threshold_m)    # per node over the window (series.node_statistics)
    s.snapshot(i)                # the GdopMap at epoch i
    e = ellipse_series("DTFO", time, states, target=(lon, lat), probability=0.95, ...)
    e.cep50, e.best, e.best_ellipse

The records are thin: plain NumPy arrays with their coordinates and units, built by one
function each.
"""
from __future__ import annotations

import dataclasses
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from . import api, checks, configurations, series, timescale
from .results import ErrorEllipse, GdopMap

__all__ = ["GdopSeries", "EllipseSeries", "gdop_series", "ellipse_series", "hours", "ELLIPSE_FIELDS",
           "peak_bytes", "epoch_threads"]

# The numbers of an ellipse kept against time (names of ErrorEllipse fields), all metres
# except the azimuth (degrees clockwise from North).
ELLIPSE_FIELDS = ("sigma_major", "sigma_minor", "semi_major", "semi_minor", "azimuth",
                  "cep50", "r95")


def _satellite_keywords(config: configurations.Configuration,
                        kwargs: dict[str, Any] | None = None) -> list[str]:
    """The satellites the states move: the record's satellite arguments, or the satellite
    sensors of a description (by name, in its order)."""
    if config.description is not None:
        c = (kwargs or {}).get(config.description.keyword)
        if c is None:
            raise ValueError(f"a {config.tag} series needs its {config.description.keyword}")
        return [s.name for s in c.sensors if s.kind == "satellite"]
    return [r.keyword for r in config.satellites]


def _check_states(config: configurations.Configuration, time: Any, states: Any,
                  kwargs: dict[str, Any] | None = None):
    utc = np.atleast_1d(np.asarray(time, dtype="datetime64[ns]"))
    st = np.asarray(states, dtype=float)
    n_sats = len(_satellite_keywords(config, kwargs))
    if st.ndim != 3 or st.shape[1:] != (n_sats, 6) or st.shape[0] != utc.shape[0]:
        raise ValueError(f"states must be shaped (time, satellite, 6) = ({utc.shape[0]}, "
                         f"{n_sats}, 6) for {config.tag}, got {st.shape}")
    if utc.shape[0] == 0:
        raise ValueError("a series needs at least one epoch")
    return utc, st


def _at(config: configurations.Configuration, row: np.ndarray,
        kwargs: dict[str, Any], errors: dict | None = None) -> dict[str, Any]:
    """Every argument of one epoch, as the snapshot takes them: the record's satellites at
    their states, or the description with its satellite sensors at theirs (and those named
    in ``errors`` with that epoch's covariance in their orbital axes)."""
    kw = dict(kwargs)
    if config.description is not None:
        c = kwargs[config.description.keyword]
        states = iter(row)
        errors = errors or {}

        def moved(s):
            s = dataclasses.replace(s, state=tuple(float(x) for x in next(states)))
            if s.name in errors:
                s = dataclasses.replace(s, covariance=None, covariance_rtn=errors[s.name])
            return s
        sensors = tuple(moved(s) if s.kind == "satellite" else s for s in c.sensors)
        kw[config.description.keyword] = dataclasses.replace(c, sensors=sensors)
        return kw
    for r, state in zip(config.satellites, row):
        kw[r.keyword] = state[:3] if r.kind == configurations.ECEF else state
    return kw


@dataclass(frozen=True)
class GdopSeries:
    """GDOP maps over a window: ``values[k, i, j]`` (metres) at ``time[k]``, ``lat[i]``,
    ``lon[j]``.

    ``time`` is UTC datetime64[ns]; ``lat`` and ``lon`` are the library's axes (degrees);
    ``states`` (time, satellite, 6) are the ITRS states (m, m/s) each map was made with,
    satellites named by ``satellites`` (the configuration's keywords); ``inputs`` holds the
    other arguments of the calls; ``earth_orientation`` says which UT1 - UTC and polar motion
    gave the states (None for constant states).

    Line of sight, epoch by epoch (the satellites move): ``visible[k, i, j]``
    is False where a satellite is below ``elevation_mask_deg`` at ``time[k]``
    seen from the node, and ``values`` is NaN there; both None without a mask.

    ``sensor_errors``: per epoch, the covariances (orbital axes) of the sensors whose error
    moves with their orbit source, as ``gdop_series`` took them (None: none does).
    """
    configuration: str
    time: np.ndarray
    lat: np.ndarray
    lon: np.ndarray
    values: np.ndarray
    states: np.ndarray
    satellites: tuple[str, ...]
    inputs: dict = field(repr=False)
    earth_orientation: str | None = None
    visible: np.ndarray | None = field(default=None, repr=False)
    elevation_mask_deg: float | None = None
    sensor_errors: list | None = field(default=None, repr=False)

    UNITS = {"time": "UTC", "lat": "degrees_north", "lon": "degrees_east", "values": "m",
             "states": "m, m/s (ITRS, Earth-fixed velocity)"}
    DIMS = ("time", "lat", "lon")

    def __len__(self) -> int:
        return self.time.shape[0]

    def snapshot(self, k: int) -> GdopMap:
        """The map at epoch k, as gdop_map returns it."""
        config = configurations.configuration(self.configuration)
        at = _at(config, self.states[k], self.inputs, _errors_at(self.sensor_errors, k))
        sats = {r.keyword: tuple(float(x) for x in at.pop(r.keyword)) for r in config.satellites}
        return GdopMap(configuration=self.configuration, lat=self.lat, lon=self.lon,
                       values=self.values[k], inputs={**sats, **at},
                       visible=None if self.visible is None else self.visible[k],
                       elevation_mask_deg=self.elevation_mask_deg)

    def statistics(self, threshold_m: float | None = None,
                   workers: int | None = None) -> dict[str, np.ndarray]:
        """Per node over the window: min, median, p95, max (metres) over the epochs with a
        value, coverage (fraction of the epochs with GDOP <= threshold_m, when given), best
        (epoch index, -1 for none) and, with a mask, in_sight (the count of epochs in sight);
        reduced on `workers` threads."""
        return series.node_statistics(self.values, threshold_m, self.visible, workers)

    def label(self, k: int) -> str:
        return timescale.format_utc(self.time[k])


@dataclass(frozen=True)
class EllipseSeries:
    """The error ellipse at one target against time: each of ELLIPSE_FIELDS is a (time,)
    array (metres; azimuth in degrees clockwise from North), NaN where the geometry is
    degenerate. ``best`` is the epoch of the smallest CEP50 (-1 if none) and
    ``best_ellipse`` the ellipse there (None if none)."""
    configuration: str
    name: str
    target: tuple[float, float]
    probability: float
    time: np.ndarray
    sigma_major: np.ndarray
    sigma_minor: np.ndarray
    semi_major: np.ndarray
    semi_minor: np.ndarray
    azimuth: np.ndarray
    cep50: np.ndarray
    r95: np.ndarray
    best: int
    best_ellipse: ErrorEllipse | None = field(repr=False)
    earth_orientation: str | None = None

    def __len__(self) -> int:
        return self.time.shape[0]

    def summary(self, name: str = "cep50") -> dict:
        """min, median, p95, max and best (epoch index) of one field over the window."""
        return series.series_summary(getattr(self, name))


def _errors_at(sensor_errors: list | None, k: int) -> dict | None:
    return None if sensor_errors is None else sensor_errors[k]


def _check_errors(sensor_errors: Any, n: int) -> list | None:
    if sensor_errors is None:
        return None
    errors = list(sensor_errors)
    if len(errors) != n:
        raise ValueError(f"sensor_errors must hold one mapping per epoch ({n}), got "
                         f"{len(errors)}")
    return errors


def gdop_series(configuration: str, time: Any, states: Any, *,
                earth_orientation: str | None = None, workers: int | None = None,
                progress=False, on_epoch: Callable[[int, int], None] | None = None,
                sensor_errors: Any = None, **kwargs) -> GdopSeries:
    """GDOP maps of a configuration at every epoch of a window.

    Parameters
    ----------
    configuration : '2X1D', 'DTFO', '2DFO' or 'constellation'
    time : (n,) datetime64 or ISO 8601 strings with Z
    states : (n, satellites, 6) array_like
        ITRS states (m, m/s) at each epoch, in the configuration's satellite order (a
        2X1D map takes the positions only); for a constellation, of the description's
        satellite sensors in its order (the description's own states are replaced).
    earth_orientation : str, optional
        The Earth-orientation statement to carry.
    workers, progress
        Threads (default: all the cores) and progress as for gdop_map. Maps of at most
        SIDE_BY_SIDE_NODES nodes are computed each on one thread, `workers` epochs side by
        side; larger ones one after another, each on `workers` threads. Either way each
        epoch's map is its gdop_map call bit for bit.
    on_epoch : callable, optional
        Called with (epochs done, epochs) after each map.
    sensor_errors : sequence of mappings, optional
        For a constellation, per epoch {sensor name: 6 × 6 covariance in its orbital axes}:
        the sensors whose error moves with their orbit source (an OEM's covariance), at
        that epoch (a scenario's ``sensor_errors``). The others keep the description's.
    **kwargs
        The rest of the gdop_map arguments: stations, sigmas, carriers, region, step.
    """
    config = configurations.configuration(configuration)
    utc, st = _check_states(config, time, states, kwargs)
    names = _satellite_keywords(config, kwargs)
    given = sorted(set(names) & set(kwargs)) if config.description is None else []
    if given:
        raise ValueError(f"gdop_series takes the satellites from states, not {', '.join(given)}")
    n = utc.shape[0]
    errors = _check_errors(sensor_errors, n)
    first = api.gdop_map(config.tag, workers=workers, progress=progress,
                         **_at(config, st[0], kwargs, _errors_at(errors, 0)))
    values = np.empty((n,) + first.values.shape, dtype=np.float64)
    values[0] = first.values
    visible = None
    if first.visible is not None:
        visible = np.empty(values.shape, dtype=bool)
        visible[0] = first.visible
    if on_epoch is not None:
        on_epoch(1, n)

    def one(k: int, threads) -> None:
        m = api.gdop_map(config.tag, workers=threads, progress=progress if threads != 1
                         else False, **_at(config, st[k], kwargs, _errors_at(errors, k)))
        values[k] = m.values
        if visible is not None:
            visible[k] = m.visible

    side_by_side = epoch_threads(n, first.values.size, workers)
    if side_by_side > 1:
        # Small maps: each epoch's map on one thread, the epochs side by side (a small map
        # split among many threads leaves most of them waiting).
        pool = ThreadPoolExecutor(side_by_side)
        try:
            futures = [pool.submit(one, k, 1) for k in range(1, n)]
            for done, f in enumerate(as_completed(futures), start=2):
                f.result()
                if on_epoch is not None:
                    on_epoch(done, n)
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    else:
        for k in range(1, n):
            one(k, workers)
            if on_epoch is not None:
                on_epoch(k + 1, n)
    inputs = {k: v for k, v in first.inputs.items() if k not in names}
    return GdopSeries(configuration=config.tag, time=utc, lat=first.lat, lon=first.lon,
                      values=values, states=st, satellites=tuple(names), inputs=inputs,
                      earth_orientation=earth_orientation, visible=visible,
                      elevation_mask_deg=first.elevation_mask_deg, sensor_errors=errors)


# A map of at most this many nodes is computed on one thread, several epochs side by side;
# a larger one on all the threads, one epoch after another.
SIDE_BY_SIDE_NODES = 1 << 21
# Bytes per node of one map while it is computed and masked (the library's buffer, its copy,
# the line-of-sight arrays), beyond the window's own values.
MAP_WORK_PER_NODE = 64
# Bytes the pictures of a series hold at most (frames, reduced images), whatever the window.
PICTURE_BYTES = 256 << 20


def epoch_threads(epochs: int, nodes: int, workers: int | None) -> int:
    """Threads computing the epochs' maps side by side (1: one map at a time, each on
    `workers` threads)."""
    threads = checks.workers(workers)
    return min(threads, epochs - 1) if nodes <= SIDE_BY_SIDE_NODES and epochs > 2 else 1


def peak_bytes(epochs: int, rows: int, cols: int, workers: int | None = None,
               masked: bool = True) -> int:
    """The memory a series of `epochs` maps of rows x cols nodes needs at its peak: the
    window's values (and line of sight), held from the maps to the pictures, plus the most
    of the maps in progress, the statistics (their results and working blocks) and the
    pictures."""
    nodes = rows * cols
    held = epochs * nodes * (8 + (1 if masked else 0))
    threads = checks.workers(workers)
    in_flight = max(1, epoch_threads(epochs, nodes, workers)) * nodes * MAP_WORK_PER_NODE
    results = nodes * 8 * (len(series.STATISTICS) + 2)
    statistics = results + series.working_bytes(epochs, threads)
    return held + max(in_flight, statistics + PICTURE_BYTES)


def ellipse_series(configuration: str, time: Any, states: Any, *, target, probability: float,
                   name: str | None = None, earth_orientation: str | None = None,
                   sensor_errors: Any = None, **kwargs) -> EllipseSeries:
    """The error ellipse at `target` (lon, lat degrees) at every epoch; the arguments as for
    gdop_series, with the error_ellipse arguments (target, probability, stations, sigmas,
    carriers) in kwargs."""
    config = configurations.configuration(configuration)
    utc, st = _check_states(config, time, states, kwargs)
    errors = _check_errors(sensor_errors, utc.shape[0])
    ellipses = [api.error_ellipse(config.tag, target=target, probability=probability,
                                  **_at(config, st[k], kwargs, _errors_at(errors, k)))
                for k in range(utc.shape[0])]
    cols = {f: np.array([getattr(e, f) for e in ellipses], dtype=float) for f in ELLIPSE_FIELDS}
    best = series.best_epoch(cols["cep50"])
    e0 = ellipses[0]
    return EllipseSeries(configuration=config.tag,
                         name=name or f"{e0.target[0]:g}E {e0.target[1]:g}N", target=e0.target,
                         probability=e0.probability, time=utc, best=int(best),
                         best_ellipse=ellipses[best] if best >= 0 else None,
                         earth_orientation=earth_orientation, **cols)


def hours(time: np.ndarray) -> np.ndarray:
    """Hours since the first instant (float)."""
    return (np.asarray(time, dtype="datetime64[ns]") - time[0]).astype(np.int64) / 3.6e12
