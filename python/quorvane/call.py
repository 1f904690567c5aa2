"""A library call as the library will run it, checked once: the configuration,
its model arguments, the grid or the points, and the line of sight.

Every entry point forms its call here and then runs it: the API's maps,
ellipses and covariances, the engines' lazy maps and windows, the error
budget. Nothing after this module checks an argument again or rebuilds a
sensor array. A map's call has two runners over the same records: this
process's threads (``blocks.sweep`` over ``GridCall.sweep``) and a dask graph
(``engines``, whose workers run the picklable ``MapCall.block``).
"""
from __future__ import annotations

import ctypes
import operator
import struct
import threading
from dataclasses import dataclass
from typing import Any, Mapping

import numpy as np

from . import _native, checks, configurations, visibility
from ._native import GridRegion
from .configurations import Configuration

__all__ = ["ModelArguments", "Sight", "ModelCall", "GridCall", "MapCall", "model_call",
           "grid_call", "PointCalls", "MAP_OPTIONS", "ELLIPSE_ARGUMENTS", "MASK"]

# The keyword of the elevation mask, wherever a call takes one.
MASK = "elevation_mask_deg"
# Arguments of a map beyond the model's: (required, optional).
MAP_ARGUMENTS = ("region", "step")
MAP_OPTIONS = ("workers", "progress", "block_rows", MASK, "client")
# Arguments of an ellipse beyond the model's: (required, optional).
ELLIPSE_ARGUMENTS = (("target", "probability"), (MASK,))


class ModelArguments:
    """A configuration's model arguments, checked: the records and the numbers
    as the C functions take them, and both as plain values.

    ``who`` names the caller in messages; ``required`` and ``optional`` are
    the keywords the caller takes beyond the model's. A missing or unknown
    keyword is a ValueError.
    """

    def __init__(self, config: Configuration, values: Mapping[str, Any], who: str,
                 required: tuple[str, ...] = (), optional: tuple[str, ...] = ()):
        plan = _plan(config, required, optional)
        if not plan.allowed.issuperset(values):
            unknown = sorted(set(values) - plan.allowed)
            raise ValueError(f"{who} takes no {', '.join(unknown)}; it takes "
                             f"{', '.join(config.keywords + required + optional)}")
        if not plan.needed.issubset(values):
            missing = [k for k in config.keywords + required if k not in values]
            raise ValueError(f"{who} needs {', '.join(missing)}")
        self.records, self.plain_records = [], {}
        for a in config.records:
            r, self.plain_records[a.keyword] = checks.record_argument(a, values[a.keyword])
            self.records.append(r)
        self.numbers = [checks.model_argument(a, values[a.keyword]) for a in config.numbers]
        self.plain_numbers = dict(zip(plan.number_keywords, self.numbers))
        self.satellite_records = [self.records[k] for k in plan.satellites]

    @property
    def plain(self) -> dict[str, Any]:
        """Every model argument as a plain value, by keyword."""
        return {**self.plain_records, **self.plain_numbers}


class _Plan:
    """What ModelArguments reads from a configuration for one caller, formed once."""

    def __init__(self, config: Configuration, required: tuple[str, ...],
                 optional: tuple[str, ...]):
        self.config = config  # held, so that the id in the key stays its own
        self.required, self.optional = required, optional
        self.needed = frozenset(config.keywords + required)
        self.allowed = frozenset(config.keywords + required + optional)
        self.number_keywords = tuple(a.keyword for a in config.numbers)
        self.satellites = tuple(k for k, a in enumerate(config.records)
                                if a.role == configurations.SATELLITE)
        # What a model call reads of its values: the model's and the mask.
        self.read = frozenset(config.keywords + (MASK,))
        # The last kept call's key, its keywords in order, and the very objects
        # it read (floats and tuples of floats, held here so that no other
        # object takes their identity): a loop passing the same objects again
        # finds its call without forming the key.
        self.last: tuple | None = None

    def remember(self, values: Mapping[str, Any], key) -> None:
        names = tuple(values)
        read = [k for k in names if k in self.read]
        # itemgetter of two or more keywords gives a tuple (a model has several).
        get = (operator.itemgetter(*read) if len(read) > 1
               else lambda v: tuple(v[k] for k in read))
        self.last = (names, get, get(values), key)

    def same_objects(self, values: Mapping[str, Any]):
        """The last kept call's key if ``values`` has its keywords in its
        order and reads the very same objects (None otherwise)."""
        last = self.last
        if last is None:
            return None
        names, get, objects, key = last
        if tuple(values) != names or not all(map(operator.is_, get(values), objects)):
            return None
        return key


_PLANS: dict = {}


def _plan(config: Configuration, required: tuple[str, ...], optional: tuple[str, ...]) -> _Plan:
    key = (id(config), required, optional)
    plan = _PLANS.get(key)
    if plan is None:
        plan = _PLANS[key] = _Plan(config, required, optional)
    return plan


@dataclass(frozen=True)
class Sight:
    """The line of sight of a call: the mask (degrees; None: off), the
    satellites it covers as (name, ECEF position), and their sensor array for
    the library (None without a mask). ``in_description``: the mask is a part
    of the call's constellation description, so the library drops at each
    point the measurements it cannot see, and nothing here blanks a node."""
    mask: float | None
    satellites: list
    sensors: Any
    in_description: bool = False

    @property
    def positions(self) -> list:
        return [p for _, p in self.satellites]


# The sights of recent calls, by the bits of their records and mask: a loop of
# calls over one geometry forms its satellites' sensors and checks its
# reference once. Only sights that passed the checks are kept.
_SIGHTS: dict = {}
_SIGHTS_KEPT = 64


def _sight_key(config: Configuration, m: ModelArguments, mask: float | None):
    """The bits of a named configuration's records and mask (None: not kept)."""
    if config.description is not None:
        return None
    flat = [v for r in m.plain_records.values() for v in r]
    flat.append(float("nan") if mask is None else mask)
    return id(config), struct.pack(f"{len(flat)}d", *flat)


def _sight(config: Configuration, m: ModelArguments, values: Mapping[str, Any]) -> Sight:
    """The checked mask, the satellites it covers and their sensors; a
    reference that cannot see a satellite it calibrates is refused."""
    mask = visibility.mask_deg(values.get(MASK, visibility.DEFAULT_MASK_DEG))
    key = _sight_key(config, m, mask)
    kept = _SIGHTS.get(key) if key is not None else None
    if kept is not None:
        return kept
    sight = _new_sight(config, m, mask)
    if key is not None:
        if len(_SIGHTS) >= _SIGHTS_KEPT:
            _SIGHTS.clear()
        _SIGHTS[key] = sight
    return sight


def _new_sight(config: Configuration, m: ModelArguments, mask: float | None) -> Sight:
    sats = visibility.satellites(config, m.plain_records)
    if mask is None:
        sensors = None
    elif m.satellite_records:
        sensors = _native.sensor_array_of(m.satellite_records)
    else:  # the satellites a description's measurements use
        sensors = visibility.sensor_array([p for _, p in sats])
    visibility.check_reference(config, m.plain_records, mask, sats=sats, sensors=sensors)
    return Sight(mask, sats, sensors, mask is not None and config.description is not None)


def _in_sight(config: Configuration, m: ModelArguments, sight: Sight) -> ModelArguments:
    """The model arguments with the line of sight in the constellation's
    description, where the sight says so."""
    if sight.in_description:
        k = config.records.index(config.description)
        m.records[k] = m.plain_records[config.description.keyword].in_sight(sight.mask)
    return m


def measurements_used(description, pairs: np.ndarray) -> np.ndarray:
    """How many of a constellation description's measurements each (lon, lat)
    row of ``pairs`` uses (Measurements_Used_Constellation): int32."""
    pairs = np.ascontiguousarray(pairs, dtype=np.float64)
    n = pairs.shape[0]
    out = np.empty(n, dtype=np.int32)
    status = _native.export("Measurements_Used_Constellation")(
        description, _native.as_double_pointer(pairs), n,
        out.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)))
    if status != _native.STATUS_OK:
        raise RuntimeError("Measurements_Used_Constellation failed: "
                           f"{_native.STATUS_TEXT.get(status, f'status {status}')}")
    return out


class ModelCall:
    """A call at points or a target: the configuration, the model arguments and the sight."""

    def __init__(self, config: Configuration, model: ModelArguments, sight: Sight):
        self.config, self.model, self.sight = config, model, sight
        self._at_point: PointCalls | None = None

    def at_point(self) -> "PointCalls":
        """The library calls at one point of this call, formed on first use
        (two threads racing form two equal ones)."""
        p = self._at_point
        if p is None:
            p = self._at_point = PointCalls(self)
        return p


_PAIR = ctypes.c_double * 2
_COVARIANCE = ctypes.c_double * 9
_COUNT = ctypes.c_int32 * 1
_SEEN = ctypes.c_uint8 * 1
_ONE = ctypes.c_int32(1)
_ONE_POINT = ctypes.c_int64(1)
_ON_THE_GROUND = ctypes.c_double(0.0)


class PointCalls:
    """A model call's library calls at one point (an ellipse's target, a
    covariance at a point), their exports and C arguments formed once: a
    loop over targets of a kept call builds no record, converts no model
    argument and looks up no export (the exports are called through
    _native.bare_export, every argument a ctypes object of the declared type).

    Each method makes its own output arrays, so threads may share one."""

    def __init__(self, c: ModelCall):
        config, m, s = c.config, c.model, c.sight
        self.tag, self.sight = config.tag, s
        self.plain_records, self.plain_numbers = dict(m.plain_records), dict(m.plain_numbers)
        self.ellipse_name = config.ellipse_export
        self.covariance_name = config.covariance_export
        # byref keeps each record alive with the reference.
        self._records = tuple(ctypes.byref(r) for r in m.records)
        self._numbers = tuple(ctypes.c_double(x) for x in m.numbers)
        self._ellipse = _native.bare_export(config.ellipse_export)
        self._covariance = _native.bare_export(config.covariance_export)
        self._parameters = _native.bare_export("Ellipse_Parameters")
        # The satellites a named configuration's point checks against the
        # mask (a constellation's line of sight is in its description).
        if s.mask is not None:
            self._visibility = _native.bare_export("Visibility_Points")
            self._sight = (s.sensors, ctypes.c_int32(len(s.satellites)))
            self._mask = ctypes.c_double(s.mask)

    @staticmethod
    def pair(lon: float, lat: float):
        """A point as the library's (lon, lat) array."""
        return _PAIR(lon, lat)

    def contour(self, target: _native.GeoPoint, p: float) -> tuple[np.ndarray, np.ndarray]:
        """The library's contour at a checked target and probability: its
        longitudes and latitudes."""
        count = _COUNT()
        ptr = self._ellipse(*self._records, ctypes.byref(target), *self._numbers,
                            ctypes.c_double(p), count)
        return _native.take_contour_lon_lat(ptr, count, self.ellipse_name)

    def covariance(self, point):
        """P (nine doubles, a ctypes array) at a point given as pair()."""
        P = _COVARIANCE()
        status = self._covariance(*self._records, *self._numbers, point, _ONE_POINT, P)
        if status != _native.STATUS_OK:
            _failed(self.covariance_name, status)
        return P

    def parameters(self, P, lon: float, lat: float, p: float) -> _native.EllipseParameters:
        """Ellipse_Parameters of P (nine doubles) at (lon, lat) on the ground."""
        out = _native.EllipseParameters()
        status = self._parameters(P, ctypes.byref(_native.GeoPoint(lon, lat, 0.0)),
                                  ctypes.c_double(p), ctypes.byref(out))
        if status != _native.STATUS_OK:
            _failed("Ellipse_Parameters", status)
        return out

    def hidden(self, point, lon: float, lat: float) -> dict[str, float]:
        """visibility.hidden_satellites at a point given as pair() and as
        (lon, lat), with a mask: the common case, every satellite seen
        (Visibility_Points decides on the elevations hidden_satellites reads,
        bit for bit), in one library call."""
        seen = _SEEN()
        if self._visibility(*self._sight, point, _ONE, _ON_THE_GROUND, self._mask,
                            seen) == _native.STATUS_OK and seen[0]:
            return {}
        s = self.sight
        return visibility.hidden_satellites(s.satellites, lon, lat, s.mask, sensors=s.sensors)


def _failed(name: str, status: int):
    raise RuntimeError(f"{name} failed: {_native.STATUS_TEXT.get(status, f'status {status}')}")


# The calls of recent model_call()s by the bits of the arguments they read,
# when every one is a float or a tuple of floats: a loop of calls at points
# or targets, or of maps, over one geometry checks its arguments and forms
# its records once. Only calls that passed every check are kept.
_CALLS: dict = {}
_CALLS_KEPT = 64


def _call_key(config: Configuration, values: Mapping[str, Any], required, optional):
    """The bits of the model's arguments and the mask, the names of the others
    (whose values the call does not read); None where one is not plain."""
    return _key_of(_plan(config, required, optional), values)


def _key_of(plan: _Plan, values: Mapping[str, Any]):
    read = plan.read
    config, required, optional = plan.config, plan.required, plan.optional
    lengths, flat = [], []
    for k, v in values.items():
        if k not in read:
            lengths.append(-2)
        elif type(v) is tuple:
            flat += v
            lengths.append(len(v))
        else:
            flat.append(v)
            lengths.append(-1)
    if set(map(type, flat)) != _FLOAT:
        return None
    return (id(config), required, optional, tuple(values), tuple(lengths),
            struct.pack(f"{len(flat)}d", *flat))


_FLOAT = {float}


def model_call(config: Configuration, values: Mapping[str, Any], who: str,
               required: tuple[str, ...] = (), optional: tuple[str, ...] = (MASK,)
               ) -> ModelCall:
    """The call of the model arguments in ``values`` (and ``required``,
    ``optional`` beyond them), with its line of sight."""
    plan = _plan(config, required, optional)
    key = plan.same_objects(values)
    if key is not None:
        kept = _CALLS.get(key)
        if kept is not None:
            return kept
    else:
        key = _key_of(plan, values)
        kept = _CALLS.get(key) if key is not None else None
        if kept is not None:
            plan.remember(values, key)
            return kept
    m = ModelArguments(config, values, who, required, optional)
    sight = _sight(config, m, values)
    c = ModelCall(config, _in_sight(config, m, sight), sight)
    if key is not None:
        if len(_CALLS) >= _CALLS_KEPT:
            _CALLS.clear()
        _CALLS[key] = c
        plan.remember(values, key)
    return c


class GridCall(ModelCall):
    """A map's call: the model and sight, the region (its longitudes one
    continuous range), the step and the grid's rows and columns."""

    def __init__(self, config: Configuration, model: ModelArguments, sight: Sight,
                 region: GridRegion, step: float, rows: int, cols: int):
        super().__init__(config, model, sight)
        self.region, self.step, self.rows, self.cols = region, step, rows, cols
        # The line of sight inside the library's sweep where the configuration
        # has that export: its values and visibility, bit for bit those of the
        # plain map masked here, at a fraction of the cost.
        self.masked_in_library = (sight.mask is not None
                                  and config.masked_gdop_export is not None)
        self._export = _native.export(config.masked_gdop_export if self.masked_in_library
                                      else config.gdop_export)
        self.point_seconds = _point_seconds(config, model, sight)
        # The axes, made on first use (a streamed map's call is checked
        # before its disk space, and its axes may be large).
        self._lat = self._lon = None
        self._seen = VisibleRows(self)

    @property
    def lat(self) -> np.ndarray:
        if self._lat is None:
            self._lat = checks.grid_axis(self.region.latMin, self.step, self.rows)
        return self._lat

    @property
    def lon(self) -> np.ndarray:
        if self._lon is None:
            self._lon = checks.grid_axis(self.region.lonMin, self.step, self.cols)
        return self._lon

    def sweep(self, region: GridRegion, step: float, dims, first_row: int = 0):
        """The library's map over (a block of) the region, whose first row is
        the map's row first_row: its buffer."""
        m = self.model
        if not self.masked_in_library:
            return self._export(*m.records, region, step, *m.numbers, dims)
        rows = self._seen.rows_for(checks.grid_count(region.latMin, region.latMax, step),
                                   first_row)
        return self._export(*m.records, region, step, *m.numbers, self.sight.mask,
                            _native.uint8_ref(rows.view(np.uint8)), rows.size, dims)

    def map_call(self, masked: bool = True) -> "MapCall":
        """The call as a worker runs it (``masked``: with the line of sight; a
        constellation's is part of its model, always kept)."""
        s = self.sight
        keep = masked or s.in_description
        return MapCall(self.config.tag, self.model.plain, self.step,
                       s.mask if keep else None, tuple(s.positions) if masked else ())

    @property
    def inputs(self) -> dict[str, Any]:
        """The arguments of the call, as a result records them."""
        return dict(**self.model.plain_records, region=checks.region_tuple(self.region),
                    step=self.step, **self.model.plain_numbers)

    def visibility(self) -> "VisibleRows":
        """The line of sight to fill block by block as the map's rows come in."""
        return self._seen


class VisibleRows:
    """A map's visibility, filled block by block (from any thread) as its rows
    come in, the rows out of sight set to NaN; the array is made with the
    first block, so a grid the library cannot allocate fails first."""

    def __init__(self, g: GridCall):
        self.g, self.lock, self.array = g, threading.Lock(), None
        # A constellation seen in its description: the measurements each node
        # uses, filled beside the visibility.
        self.used = None
        # The rows (from, to) whose visibility the library's masked sweep
        # filled last on this thread: those of the block that comes in next
        # on it (blocks.sweep calls sweep, then this).
        self.local = threading.local()

    def _made(self) -> np.ndarray:
        g = self.g
        with self.lock:
            if self.array is None:
                g.lat, g.lon  # the axes, made once under the lock
                try:
                    self.array = np.empty((g.rows, g.cols), dtype=bool)
                    if g.sight.in_description:
                        self.used = np.empty((g.rows, g.cols), dtype=np.int32)
                except (MemoryError, ValueError):  # ValueError: more than an address holds
                    raise MemoryError(f"{g.config.gdop_export} could not allocate a grid of "
                                      f"{g.rows} x {g.cols} doubles") from None
        return self.array

    def rows_for(self, k: int, i0: int = 0) -> np.ndarray:
        """The visibility of the block of k rows from row i0, for the library
        to fill in place."""
        rows = self._made()[i0:i0 + k]
        self.local.filled = (i0, i0 + k)
        return rows

    def __call__(self, i0: int, block: np.ndarray) -> None:
        g = self.g
        k = block.shape[0]
        lo, hi = getattr(self.local, "filled", (0, 0))
        if lo <= i0 and i0 + k <= hi:
            return  # masked by the library, its rows filled by the same call
        self._made()
        if g.sight.in_description:
            # Out of sight where the library had to give up for want of the
            # measurements it could not see: no value, and one lost.
            pairs = np.empty((k, g.cols, 2), dtype=np.float64)
            pairs[:, :, 0] = g.lon[None, :]
            pairs[:, :, 1] = g.lat[i0:i0 + k, None]
            used = measurements_used(g.model.records[0], pairs.reshape(-1, 2)).reshape(k, g.cols)
            self.used[i0:i0 + k] = used
            self.array[i0:i0 + k] = np.isfinite(block) | (
                used == g.model.records[0].measurementCount)
            return
        self.array[i0:i0 + k] = visibility.mask_rows(
            block, g.lat[i0:i0 + k], g.lon, g.sight.positions, g.sight.mask, g.sight.sensors)

    def over(self, grid: np.ndarray, rows_per_block: int) -> None:
        """Mask a whole map, in blocks of rows."""
        for i0 in range(0, self.g.rows, rows_per_block):
            self(i0, grid[i0:i0 + rows_per_block, :])

    def measurements_used(self) -> np.ndarray | None:
        """The measurements each node uses, for a constellation seen in its
        description (None otherwise)."""
        if not self.g.sight.in_description:
            return None
        if self.used is None:
            return np.zeros((self.g.rows, self.g.cols), dtype=np.int32)
        return self.used

    def result(self) -> np.ndarray | None:
        """The visibility (None without a mask; all True for a map of no rows seen)."""
        if self.g.sight.mask is None:
            return None
        if self.array is None:
            return np.ones((self.g.rows, self.g.cols), dtype=bool)
        return self.array


def grid_call(config: Configuration, values: Mapping[str, Any], who: str,
              optional: tuple[str, ...] = MAP_OPTIONS, in_memory: bool = True) -> GridCall:
    """The map call of ``values`` (region, step, the model's arguments and
    ``optional``), checked once; ``in_memory``: the grid must fit in memory
    (a map streamed to disk block by block need not)."""
    # The model and its sight as for a call at points, kept across maps of one geometry.
    c = model_call(config, values, who, MAP_ARGUMENTS, optional)
    reg = checks.region(values["region"])
    step = checks.grid_step(values["step"])
    reg = checks.normalised_region(reg, step)
    _, rows, cols = checks.grid_counts(reg, step, in_memory)
    return GridCall(config, c.model, c.sight, reg, step, rows, cols)


def _point_seconds(config: Configuration, model: ModelArguments, sight: Sight) -> float:
    """A lower bound of the library's time per node of a map, for the
    default workers (0: the fastest map's, as for a named configuration). A
    constellation's grows with its measurements (about 5 ns each in lanes),
    and a line of sight in its description decides each node's sensors
    (about 100 ns a node more)."""
    if config.description is None:
        return 0.0
    d = model.records[0]
    d = getattr(d, "description", d)  # a description with its parts
    return 5e-9 * max(int(d.measurementCount), 1) + (100e-9 if sight.in_description else 0.0)


@dataclass(frozen=True, eq=False)
class MapCall:
    """A map call as a worker runs it: a configuration and its checked model
    arguments as plain values (records as tuples of floats, numbers as
    floats), and the step. Picklable; a window is a list of them, one per
    epoch, over the same axes."""
    configuration: str
    arguments: Mapping[str, Any]
    step: float
    # Line of sight: NaN where a satellite (ECEF positions, m) is below this
    # elevation (degrees) seen from the node; None leaves the library's values.
    mask: float | None = None
    sensors: tuple = ()

    def block(self, lat_nodes: np.ndarray, lon_nodes: np.ndarray) -> np.ndarray:
        """The map at these consecutive nodes of the full axes, in one library call."""
        config = configurations.configuration(self.configuration)
        # The C records again from the plain values, which are what travels to a worker.
        m = ModelArguments(config, self.arguments, f"{config.gdop_export} block")
        seen_in_description = self.mask is not None and config.description is not None
        if seen_in_description:
            _in_sight(config, m, Sight(self.mask, [], None, True))
        region = checks.block_region(lat_nodes, lon_nodes, self.step)
        out = np.empty((len(lat_nodes), len(lon_nodes)), dtype=np.float64)
        dims = _native.int32_array(2)
        # The configuration's own satellites are the sensors: the library masks.
        inside = self.mask is not None and config.masked_gdop_export is not None
        if inside:
            ptr = _native.export(config.masked_gdop_export)(
                *m.records, region, self.step, *m.numbers, self.mask, None, 0, dims)
        else:
            ptr = _native.export(config.gdop_export)(*m.records, region, self.step,
                                                     *m.numbers, dims)
        _native.copy_block(ptr, dims, out, f"{config.gdop_export} block from lat "
                                           f"{region.latMin!r}, lon {region.lonMin!r}")
        if self.mask is not None and not inside and not seen_in_description:
            visibility.mask_rows(out, np.asarray(lat_nodes, dtype=np.float64),
                                 np.asarray(lon_nodes, dtype=np.float64), self.sensors,
                                 self.mask)
        return out

    def __dask_tokenize__(self):
        return (self.configuration, sorted(self.arguments.items()), self.step, self.mask,
                self.sensors)
