"""Engines: where a map's blocks are computed, and maps as labelled arrays.

A map is cut into blocks, each a sub-region of the grid whose first latitude
and first longitude are nodes of the full axes (``checks.block_region``); the
library computes a block in one call, bit for bit the values of the one big
call. The blocks make a dask array, labelled as an xarray Dataset: variable
``gdop`` (metres) over ``lat`` and ``lon``, and ``time`` for a window of
epochs, with CF attributes and the library's ellipsoid in a ``crs`` grid
mapping. Nothing is computed until it is asked for::

    ds = gdop_map_dataset("2X1D", region=..., step=0.01, **model)  # lazy
    ds = gdop_window_dataset("DTFO", [epoch0, epoch1, ...], time=times, region=..., **common)
    compute(ds)                      # in memory, this machine's cores
    write_zarr(ds, "map.zarr", client="tcp://host:8786")   # streamed

Engines (the same bits on each):

- this process, the default: dask's threaded scheduler, one thread per core
  (``workers``); nothing to start, no server;
- a dask.distributed cluster: ``client=`` a ``distributed.Client`` or the
  scheduler's address ``tcp://HOST:PORT``; without ``client``, the address in
  the environment variable QUORVANE_SCHEDULER, if set. The cluster is the
  standard commands, e.g.::

      dask scheduler --host 10.0.0.1 --port 8786 --dashboard-address 127.0.0.1:0
      dask worker tcp://10.0.0.1:8786 --host 10.0.0.2 --dashboard-address 127.0.0.1:0

Every worker needs the same quorvane as this process: the package importable
(installed, or on its PYTHONPATH) and the shared library it finds (the
package's own copy, QUORVANE_LIBRARY, or the system's libquorvane1). Before
a job one tiny task on each worker imports quorvane and loads the library; a
worker that cannot, or that has another version, fails the job at once with
its address and what is missing (within PROBE_TIMEOUT), never a hang. A
scheduler that does not answer fails within ``timeout`` (CONNECT_TIMEOUT)
seconds, its address in the message.

The blocks of a streamed file come back to this process, which writes them;
the workers need no disk in common with it. At most a few blocks per worker
thread are on their way at any time, so memory stays bounded by blocks, not
by the grid.
"""
from __future__ import annotations

import contextlib
import os
import threading
import time
import warnings
import weakref
from pathlib import Path
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from . import _native, blocks, call, checks, configurations, visibility
from ._version import __version__
from .call import MapCall
from .formats.atomic import not_the_file

__all__ = [
    "SCHEDULER_ENV", "CONNECT_TIMEOUT", "PROBE_TIMEOUT", "BLOCK_POINTS", "NETCDF_COMPRESSION",
    "EngineError", "MapCall", "cores", "block_shape", "gdop_map_dataset", "gdop_window_dataset",
    "in_sight_anywhere", "in_sight", "map_dataset", "scheduler_address", "connect", "engine",
    "uses_cluster", "check_workers", "compute", "gather_map", "write", "write_netcdf",
    "write_zarr",
]

SCHEDULER_ENV = "QUORVANE_SCHEDULER"
# Seconds to reach a scheduler before giving up.
CONNECT_TIMEOUT = 10.0
# Seconds for the workers' first task (an import and a library load), and for
# a scheduler without workers to get one.
PROBE_TIMEOUT = 30.0
# Points in a block by default: 4 MiB of doubles, ~10 ms of one core, small
# enough that a grid of any size streams in a few of them per thread.
BLOCK_POINTS = 1 << 19
# DEFLATE level of a streamed NetCDF file: none. HDF5 compresses one block at
# a time under its lock, which made a 10^7-point stream 4x slower than its
# computation for half the size; a map written from memory is compressed.
NETCDF_COMPRESSION = 0


class EngineError(RuntimeError):
    """The engine cannot run the job: a scheduler out of reach, workers without
    quorvane. The message names the address and what is missing."""


def cores() -> int:
    """The cores this process may run on: the default number of threads."""
    return checks.cores()


# --------------------------------------------------------------------------
# Blocks


# Callables given each block computed or fetched in this process (the
# progress of a file being written, what it holds); empty on the workers.
_REPORTERS: list = []


def _report(block: np.ndarray) -> None:
    for r in list(_REPORTERS):
        r(block)


def _block(lat_nodes: np.ndarray, lon_nodes: np.ndarray, mc: MapCall) -> np.ndarray:
    try:
        out = mc.block(lat_nodes, lon_nodes)
    except Exception as e:
        # The block's own failure, not the file's: a writer passes it on as it is.
        not_the_file(e)
        raise
    _report(out)
    return out


def block_shape(rows: int, cols: int, points: int = BLOCK_POINTS) -> tuple[int, int]:
    """Rows and columns of a block: whole rows up to 1024 columns wide or as
    wide as ``points`` spread over the rows needs, about ``points`` in all."""
    bc = min(cols, max(1024, -(-points // rows)))
    return min(rows, max(1, points // bc)), bc


def _chunks(n: int, size: int) -> tuple[int, ...]:
    return (size,) * (n // size) + ((n % size,) if n % size else ())


def _block_sizes(rows: int, cols: int, chunks) -> tuple[int, int]:
    if chunks is None:
        return block_shape(rows, cols)
    if isinstance(chunks, (str, bytes)) or not hasattr(chunks, "__len__") or len(chunks) != 2:
        raise ValueError(f"chunks must be (rows, columns) of a block, got {chunks!r}")
    return (min(rows, checks.count("chunks rows", chunks[0], "rows")),
            min(cols, checks.count("chunks columns", chunks[1], "columns")))


def _map_call(config, values: Mapping[str, Any], who: str) -> call.GridCall:
    return call.grid_call(config, values, who, (call.MASK,), in_memory=False)


def _lazy_map(mc: MapCall, lat_d, lon_d):
    import dask.array as da
    with warnings.catch_warnings():
        # An outer product of the two axes has more blocks than either, by design.
        warnings.simplefilter("ignore", da.PerformanceWarning)
        return da.blockwise(_block, "ij", lat_d, "i", lon_d, "j", mc=mc, dtype=np.float64,
                            token="quorvane-gdop", meta=np.empty((0, 0), dtype=np.float64))


def _axes(g: call.GridCall, chunks):
    import dask.array as da
    br, bc = _block_sizes(g.rows, g.cols, chunks)
    return da.from_array(g.lat, chunks=(_chunks(g.rows, br),)), \
        da.from_array(g.lon, chunks=(_chunks(g.cols, bc),))


def _labelled(g: call.GridCall, values, time, attrs: Mapping | None):
    """The CF-labelled Dataset of the lazy values, with the grid's step and region."""
    from .formats import cf
    reg = g.region
    return cf.gdop_dataset(g.lat, g.lon, values, {"configuration": g.config.tag,
                                                  call.MASK: g.sight.mask}, time=time,
                           attrs={"step_deg": g.step,
                                  "region_deg": [reg.latMin, reg.latMax, reg.lonMin,
                                                 reg.lonMax],
                                  **(attrs or {})})


def in_sight_anywhere(configuration: str, **kwargs) -> bool:
    """Whether any node of the map gdop_map_dataset(configuration, **kwargs) sees
    every satellite at or above the elevation mask (True without a mask);
    kwargs are the map's region, step and model arguments.

    In blocks of rows, so a grid of any size is scanned in bounded memory;
    it stops at the first row block with a node in sight.
    """
    config = configurations.configuration(configuration)
    return in_sight(_map_call(config, kwargs, f"in_sight_anywhere for {config.tag}"))


def in_sight(g: call.GridCall) -> bool:
    """in_sight_anywhere of a checked map call."""
    s = g.sight
    if s.mask is None:
        return True
    k = max(1, BLOCK_POINTS // g.cols)
    return any(visibility.visible_rows(s.positions, g.lat[i0:i0 + k], g.lon, s.mask,
                                       s.sensors).any() for i0 in range(0, g.rows, k))


def gdop_map_dataset(configuration: str, *, chunks=None, attrs: Mapping | None = None,
                     **kwargs):
    """A lazy GDOP map as an xarray Dataset whose blocks the library computes.

    Parameters
    ----------
    configuration : '2X1D', 'DTFO' or '2DFO'
    chunks : (rows, columns), optional
        The block (default: ``block_shape``, about BLOCK_POINTS points).
    attrs : mapping, optional
        Global attributes to add (a title, the scenario's name).
    **kwargs
        The arguments of the configuration's ``gdop_matrix_*`` function
        (``region``, ``step`` and the model's), without workers or progress;
        ``elevation_mask_deg`` as for gdop_map (default 0: NaN in each block
        where a satellite is below it, None for the library's values).

    Returns
    -------
    xarray.Dataset
        ``gdop`` (lat, lon) in metres, dask-backed, NaN where the geometry has
        no value; ``lat``/``lon`` the library's axes; CF-labelled by
        ``formats.cf.gdop_dataset``.
        The grid need not fit in memory, only what is computed of it.
    """
    config = configurations.configuration(configuration)
    return map_dataset(_map_call(config, kwargs, f"gdop_map_dataset for {config.tag}"), chunks,
                       attrs)


def map_dataset(g: call.GridCall, chunks=None, attrs: Mapping | None = None):
    """gdop_map_dataset of a checked map call."""
    lat_d, lon_d = _axes(g, chunks)
    return _labelled(g, _lazy_map(g.map_call(), lat_d, lon_d), None, attrs)


def gdop_window_dataset(configuration: str, epochs: Sequence[Mapping[str, Any]], *,
                        time=None, chunks=None, attrs: Mapping | None = None, **common):
    """A lazy window of GDOP maps, one per epoch, as an xarray Dataset.

    Parameters
    ----------
    configuration : '2X1D', 'DTFO' or '2DFO'
    epochs : sequence of mappings
        Each epoch's model arguments (the satellites' states at that epoch,
        say); each is completed by ``common``. Every epoch shares ``region``
        and ``step``, so the maps share their axes.
    time : array_like, optional
        One value per epoch: datetime64 (or anything NumPy makes datetime64
        of); without it ``time`` holds the epoch's number 0, 1, ...
    chunks, attrs
        As for :func:`gdop_map_dataset`; a block is one epoch's sub-region.
    **common
        ``region``, ``step`` and the arguments every epoch shares.

    Returns
    -------
    xarray.Dataset
        ``gdop`` (time, lat, lon) in metres, dask-backed; epoch k is bit for
        bit the map of ``gdop_map(configuration, **common, **epochs[k])``.
    """
    import dask.array as da
    config = configurations.configuration(configuration)
    who = f"gdop_window_dataset for {config.tag}"
    if isinstance(epochs, Mapping) or not isinstance(epochs, Sequence) or not epochs:
        raise ValueError(f"{who} needs epochs: a list of mappings of model arguments, one per "
                         f"epoch, got {epochs!r}")
    calls: list[call.GridCall] = []
    for k, e in enumerate(epochs):
        if not isinstance(e, Mapping):
            raise ValueError(f"{who}: epoch {k} must be a mapping of model arguments, got {e!r}")
        shared = sorted({"region", "step"} & set(e))
        if shared:
            raise ValueError(f"{who}: epoch {k} gives {', '.join(shared)}; every epoch shares "
                             "region and step, give them once")
        calls.append(_map_call(config, {**common, **e}, f"{who}, epoch {k},"))
    if time is not None:
        time = np.asarray(time)
        if time.dtype.kind not in "M":
            try:
                time = time.astype("datetime64[ns]")
            except (TypeError, ValueError):
                raise ValueError(f"{who}: time must be datetimes, one per epoch, got "
                                 f"{time!r}") from None
        if time.shape != (len(calls),):
            raise ValueError(f"{who}: time must have one value per epoch ({len(calls)}), "
                             f"got shape {time.shape}")
    lat_d, lon_d = _axes(calls[0], chunks)
    values = da.stack([_lazy_map(c.map_call(), lat_d, lon_d) for c in calls])
    return _labelled(calls[0], values, np.arange(len(calls)) if time is None else time, attrs)


# --------------------------------------------------------------------------
# Engines


def scheduler_address(value: str) -> str:
    """The address tcp://HOST:PORT of a scheduler, checked (ValueError), "tcp://" added."""
    from distributed.comm import parse_address
    from distributed.comm.addressing import parse_host_port
    if not isinstance(value, str) or not value.strip():
        raise ValueError(f"the scheduler must be an address tcp://HOST:PORT, got {value!r}")
    address = value.strip()
    if "://" not in address:
        address = "tcp://" + address
    try:
        scheme, loc = parse_address(address)
        if scheme != "tcp":
            raise ValueError(f"protocol {scheme!r}")
        parse_host_port(loc)
        if ":" not in loc.rsplit("]", 1)[-1]:
            raise ValueError("no port")
    except (ValueError, TypeError) as e:
        raise ValueError(f"the scheduler must be an address tcp://HOST:PORT, got {value!r} "
                         f"({e})") from None
    return address


def connect(address: str, timeout: float = CONNECT_TIMEOUT):
    """A distributed.Client of the scheduler at address (tcp://HOST:PORT), its
    workers checked (see the module docstring). EngineError if the scheduler
    does not answer within timeout seconds, or a worker cannot run quorvane."""
    from distributed import Client
    address = scheduler_address(address)
    timeout = checks.finite_number("timeout", timeout, "seconds")
    try:
        client = Client(address, timeout=timeout, set_as_default=False)
    except OSError as e:
        raise EngineError(f"cannot reach the dask scheduler at {address} within {timeout:g} s "
                          f"({e}); start one there with `dask scheduler`, or check the address"
                          f" (--scheduler, {SCHEDULER_ENV})") from None
    try:
        check_workers(client)
    except BaseException:
        client.close()
        raise
    return client


def uses_cluster(client=None) -> bool:
    """Whether a job given this client runs on a cluster: a client or an
    address, or else QUORVANE_SCHEDULER set."""
    return client is not None or bool(os.environ.get(SCHEDULER_ENV, "").strip())


@contextlib.contextmanager
def engine(client=None, timeout: float = CONNECT_TIMEOUT):
    """The cluster to run on, for a with block: a distributed.Client, or None
    for this process's threads. client is a Client (used as it is, left
    open), an address (connected here, closed after), or None
    (QUORVANE_SCHEDULER's address if set, else this process)."""
    from_env = client is None
    if client is None:
        client = os.environ.get(SCHEDULER_ENV, "").strip() or None
    if client is None:
        yield None
    elif isinstance(client, str):
        try:
            c = connect(client, timeout)
        except ValueError as e:
            if from_env:
                raise ValueError(f"{SCHEDULER_ENV}: {e}") from None
            raise
        try:
            yield c
        finally:
            c.close()
    else:
        from distributed import Client
        if not isinstance(client, Client):
            raise ValueError(f"client must be a distributed.Client or a scheduler address "
                             f"tcp://HOST:PORT, got {client!r}")
        check_workers(client)
        yield client


def _probe() -> dict:
    """Run on a worker: this package's version and the library it loads."""
    from quorvane import _native as native
    from quorvane._version import __version__ as version
    return {"quorvane": version, "library": native.library_version(),
            "path": native.library_path()}


# Workers already checked, per client: a later job probes only new workers.
_CHECKED: "weakref.WeakKeyDictionary[Any, set]" = weakref.WeakKeyDictionary()


def check_workers(client, timeout: float = PROBE_TIMEOUT) -> None:
    """Each worker of the client imports quorvane and loads the library in one
    tiny task; EngineError naming the worker and what it lacks otherwise."""
    address = client.scheduler.address
    workers = list(client.scheduler_info()["workers"])
    if not workers:
        try:
            client.wait_for_workers(1, timeout=timeout)
        except (TimeoutError, OSError):
            raise EngineError(f"the dask scheduler at {address} has no workers (waited "
                              f"{timeout:g} s); start one with `dask worker {address}`") from None
        workers = list(client.scheduler_info()["workers"])
    done = _CHECKED.setdefault(client, set())
    new = [w for w in workers if w not in done]
    if not new:
        return
    futures = {w: client.submit(_probe, workers=[w], allow_other_workers=False, pure=False,
                                key=f"quorvane-probe-{os.urandom(6).hex()}") for w in new}
    local = _local_library()
    deadline = time.monotonic() + timeout
    try:
        for w, f in futures.items():
            try:
                info = f.result(timeout=max(0.0, deadline - time.monotonic()))
            except TimeoutError:
                raise EngineError(f"dask worker {w} (scheduler {address}) did not import "
                                  f"quorvane and load its library within {timeout:g} s") from None
            except Exception as e:
                raise EngineError(_worker_failure(w, e)) from None
            if info["quorvane"] != __version__ or (local and info["library"] != local):
                raise EngineError(
                    f"dask worker {w} runs quorvane {info['quorvane']} with library "
                    f"{_version_text(info['library'])} ({info['path']}); this process runs "
                    f"quorvane {__version__}" + (f" with library {_version_text(local)}"
                                                 if local else "")
                    + ": install the same quorvane on every worker")
    finally:
        client.cancel(list(futures.values()))
    done.update(new)


def _local_library():
    try:
        return _native.library_version()
    except _native.LibraryNotFoundError:
        return None


def _version_text(v) -> str:
    return ".".join(str(k) for k in v) if v else "of unknown version"


def _worker_failure(worker: str, e: BaseException) -> str:
    text = " ".join(str(e).split())
    if isinstance(e, _native.LibraryNotFoundError):
        return (f"dask worker {worker} has quorvane but not its library: {text}; install the "
                f"same quorvane on every worker, or set {_native.ENV_VAR} there")
    if isinstance(e, ImportError) or "quorvane" in text:
        return (f"dask worker {worker} cannot import quorvane ({type(e).__name__}: {text}); "
                "install the same quorvane on every worker (or put it on their PYTHONPATH)")
    return f"dask worker {worker} failed its first quorvane task ({type(e).__name__}: {text})"


# --------------------------------------------------------------------------
# Computing


def compute(ds, client=None, workers=None, timeout: float = CONNECT_TIMEOUT):
    """A lazy Dataset's values in memory, computed on the engine (see engine):
    this process's ``workers`` threads (default: its cores), or the cluster."""
    with engine(client, timeout) as c:
        if c is None:
            return ds.compute(scheduler="threads", num_workers=checks.workers(workers))
        # Each block straight to this process: no worker assembles the whole.
        out = []
        write(ds, lambda src: out.append(src.compute()), c)
        return out[0]


def gather_map(g: call.GridCall, client=None, progress=False, block_rows=None,
               timeout: float = CONNECT_TIMEOUT) -> np.ndarray:
    """A map call computed in blocks of rows on a cluster, gathered into one
    array, without its line of sight (this process masks it as the blocks
    are in, see ``call.VisibleRows``).

    progress is the map's progress argument (rows finished); a lost worker's
    blocks are recomputed by the cluster, so the map comes back whole.
    """
    from distributed import as_completed
    name, mc, lat, lon = g.config.gdop_export, g.map_call(masked=False), g.lat, g.lon
    rows, cols = g.rows, g.cols
    if block_rows is not None:
        block_rows = checks.count("block_rows", block_rows, "rows")
    show, bar = blocks.progress_for(name, rows, cols, progress)
    try:
        with engine(client, timeout) as c:
            if block_rows is None:
                threads = sum(w["nthreads"] for w in c.scheduler_info()["workers"].values())
                block_rows = max(1, min(-(-rows // (4 * max(threads, 1))),
                                        max(1, BLOCK_POINTS // max(cols, 1))))
            out = np.empty((rows, cols), dtype=np.float64)
            # The axis as a task, not scattered data: a worker lost with it is
            # recomputed from the task like any block.
            lon_f = c.submit(np.array, lon, pure=False)
            starts = {}
            for i0 in range(0, rows, block_rows):
                f = c.submit(_block, lat[i0:i0 + block_rows], lon_f, mc, pure=False)
                starts[f] = i0
            try:
                for f in as_completed(list(starts), loop=c.loop):
                    i0 = starts.pop(f, None)
                    if i0 is None:  # a block lost and computed again comes twice
                        continue
                    part = f.result()
                    out[i0:i0 + part.shape[0], :] = part
                    f.release()
                    if show is not None:
                        show(part.shape[0])
            finally:
                if starts:
                    c.cancel(list(starts))
            return out
    finally:
        if bar is not None:
            bar.close()


class _Relay:
    """The blocks of a dask array computed on a cluster, handed to this
    process's threads in the order they ask for them; at most ``ahead``
    blocks are on their way, so the cluster computes ahead of the writer by a
    bounded amount."""

    def __init__(self, client, array, ahead: int):
        self.client, self.array, self.ahead = client, array, ahead
        self.order = list(np.ndindex(*array.numblocks))
        self.next = 0
        self.futures: dict = {}
        self.taken: set = set()
        self.lock = threading.Lock()

    def _submit(self, b) -> None:
        self.futures[b] = self.client.compute(self.array.blocks[b])

    def fetch(self, block_id=None) -> np.ndarray:
        b = tuple(block_id)
        with self.lock:
            if b not in self.futures:
                self._submit(b)
            while self.next < len(self.order) and len(self.futures) < self.ahead:
                nb = self.order[self.next]
                self.next += 1
                if nb not in self.futures and nb not in self.taken:
                    self._submit(nb)
            f = self.futures[b]
        try:
            try:
                part = f.result()
            except Exception as e:
                not_the_file(e)  # the block's failure on the cluster
                raise
            _report(part)
            return part
        finally:
            with self.lock:
                self.futures.pop(b, None)
                self.taken.add(b)

    def cancel(self) -> None:
        with self.lock:
            pending, self.futures = list(self.futures.values()), {}
            self.next = len(self.order)
        if pending:
            self.client.cancel(pending)


def _relayed(ds, client):
    """ds with each dask variable's blocks fetched from the cluster by a _Relay."""
    import dask.array as da
    from dask.base import tokenize
    threads = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
    relays, out = [], ds.copy()
    for name, v in ds.data_vars.items():
        if hasattr(v.data, "dask"):
            r = _Relay(client, v.data, max(4, 2 * threads))
            relays.append(r)
            data = da.map_blocks(r.fetch, chunks=v.data.chunks, dtype=v.dtype,
                                 meta=np.empty((0,) * v.ndim, dtype=v.dtype),
                                 name="quorvane-relay-" + tokenize(v.data.name))
            out[name] = v.copy(data=data)
            out[name].encoding = dict(v.encoding)
    return out, relays


@contextlib.contextmanager
def _reporting(progress: Callable[[int], None] | None,
               inspect: Callable[[np.ndarray], None] | None):
    reporters = []
    if progress is not None:
        reporters.append(lambda block: progress(block.size))
    if inspect is not None:
        reporters.append(inspect)
    _REPORTERS.extend(reporters)
    try:
        yield
    finally:
        for r in reporters:
            _REPORTERS.remove(r)


@contextlib.contextmanager
def _not_the_file():
    """A with block whose failures are the engine's or the data's, not a file's."""
    try:
        yield
    except Exception as e:
        not_the_file(e)
        raise


def write(ds, write_to: Callable[[Any], None], client=None, workers=None, progress=None,
          timeout: float = CONNECT_TIMEOUT, *, inspect=None, accept=None) -> None:
    """Run write_to(source), an xarray writer of the lazy Dataset (to_zarr,
    to_netcdf), block by block under this process's threads.

    source is ds itself on this process's engine, or ds whose blocks come
    from the cluster. progress(points) is called as blocks are computed,
    inspect(block) with each block's values as it reaches this process (in
    any order, from several threads). accept(), once write_to has returned,
    may still refuse what was written by raising; the caller then discards it.
    On any failure or Ctrl-C the threads are stopped and the cluster's blocks
    cancelled before the exception goes on, so the caller can remove what
    was written. A failure of the engine, of a block or of accept is marked
    as not the file's (formats.atomic.not_the_file).
    """
    import concurrent.futures
    import dask
    with contextlib.ExitStack() as stack:
        with _not_the_file():
            c = stack.enter_context(engine(client, timeout))
            relays = []
            source = ds
            if c is not None:
                source, relays = _relayed(ds, c)
                threads = min(4, checks.cores())
            else:
                threads = checks.workers(workers)
        pool = concurrent.futures.ThreadPoolExecutor(threads)
        try:
            with dask.config.set(scheduler="threads", pool=pool), \
                    _reporting(progress, inspect):
                write_to(source)
        finally:
            for r in relays:
                r.cancel()
            pool.shutdown(wait=True, cancel_futures=True)
        if accept is not None:
            with _not_the_file():
                accept()


def write_netcdf(ds, path, client=None, workers=None, progress=None,
                 timeout: float = CONNECT_TIMEOUT, *, inspect=None, accept=None) -> Path:
    """Write the Dataset to a NetCDF-4 (CF) file block by block, atomically, by
    ``formats.netcdf`` (a temporary file beside path, renamed to path when
    complete; nothing left of it on failure or Ctrl-C), its blocks computed
    by :func:`write` (progress, inspect and accept as there).

    A failure of the file is a formats.atomic.WriteError naming it; a block's
    own failure, or the engine's, is raised as itself.
    """
    from .formats import netcdf
    return netcdf.write_dataset_netcdf(
        path, ds, compression=NETCDF_COMPRESSION,
        run=lambda store: write(ds, store, client, workers, progress, timeout,
                                inspect=inspect, accept=accept))


def write_zarr(ds, path, client=None, workers=None, progress=None,
               timeout: float = CONNECT_TIMEOUT, *, inspect=None, accept=None) -> Path:
    """Write the Dataset to a Zarr store block by block, atomically, by
    ``formats.zarr`` (a temporary folder beside path, renamed to path when
    complete; an existing target replaced only if it is a Zarr store), its
    blocks computed by :func:`write` (progress, inspect and accept as there;
    accept refusing leaves the target as it was). Returns the path."""
    from .formats import zarr
    return zarr.write_dataset_zarr(
        path, ds, run=lambda store: write(ds, store, client, workers, progress, timeout,
                                          inspect=inspect, accept=accept))
