"""Statistics over a time window of maps or of values at targets.

A window of maps is an array shaped (time, lat, lon), NaN where a node has no value (a
degenerate geometry, a satellite out of sight). Entry points::

    stats = node_statistics(maps, threshold_m=100.0)   # per node: min, median, p95, max,
                                                        # coverage, best (epoch index)
    best = best_epoch(values)                           # index of the smallest value along time
    summary = series_summary(cep50_at_target)           # the same reductions for a (time,) series

Rules, the same for every reduction:
- NaN is "no value": minimum, median, 95th percentile and maximum are taken over the epochs that
  have one; a node with no value at any epoch gives NaN.
- coverage is the fraction of all the window's epochs with a value at or below the threshold;
  an epoch with NaN counts as not covered.
- best is the index along time of the smallest value (the first one on ties), -1 where there is
  no value at all.
- The median and the 95th percentile are NumPy's nanmedian and nanpercentile (linear
  interpolation between order statistics), bit for bit, computed from one sort along time.

- in_sight (with the window's line of sight, ``visible``) is the count of epochs at which a
  node sees every satellite: the statistics of a node are over those epochs (and over those
  of them with a value), so a maximum "over the window" is a maximum over the epochs in sight.

NumPy arrays give NumPy results, reduced in blocks of rows on `workers` threads (at most
MOST_THREADS; NumPy's sort runs without the interpreter lock), so the working memory is that of a few blocks, not of
copies of the window (`working_bytes`). A dask array gives lazy dask arrays: the time axis is
brought into one chunk and each spatial block is reduced on its own, so the window is never
held whole.
"""
from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

from . import checks

__all__ = ["node_statistics", "best_epoch", "series_summary", "STATISTICS", "working_bytes"]

# Names of the per-node results, in order; "coverage" only with a threshold.
STATISTICS = ("min", "median", "p95", "max", "coverage", "best")
# Node-epochs reduced at once by one thread: 16 MiB of the window's float64 values.
BLOCK_VALUES = 1 << 21
# Threads reducing a window at most: the sort is bound by memory, not by cores.
MOST_THREADS = 8
# Bytes one block needs while it is reduced, per node-epoch: the sorted copy and the masks
# and temporaries of the reductions (float64 copies, booleans), with a margin.
_WORK_PER_VALUE = 24


def _is_dask(x: Any) -> bool:
    return type(x).__module__.startswith("dask.")


def _reduce(block: np.ndarray, threshold: float | None) -> np.ndarray:
    """(k, ...) results for one block with the whole time axis first.

    One sort along time gives every order statistic: the values of a node sorted with its
    NaN last, and its count of values. The median and the 95th percentile are then formed as
    NumPy's nanmedian and nanpercentile form them from the node's values (the same
    operations, so the same bits), without their per-node Python loop, and without the
    all-NaN warnings (a warnings filter is not thread-safe under dask).
    """
    n = block.shape[0]
    # Each node's values along a contiguous row of a copy (never a view of the caller's
    # window: it is sorted in place, NaN last); contiguous rows sort several times faster
    # than the strided time axis.
    ordered = np.array(block.reshape(n, -1).T, order="C")
    missing = np.isnan(ordered)
    count = n - np.count_nonzero(missing, axis=1)
    none = count == 0
    # The epoch of the smallest value (the first of equals), before the sort reorders.
    best = np.where(none, -1, np.argmin(np.where(missing, np.inf, ordered), axis=1))
    del missing
    ordered.sort(axis=1)
    last = np.maximum(count, 1) - 1

    def at(index: np.ndarray) -> np.ndarray:
        return np.take_along_axis(ordered, index[:, None], axis=1)[:, 0]

    # Median: the middle value, or the mean of the two middle values, as (low + high) / 2.
    half = (last + 1) // 2
    low = np.where((last + 1) % 2 == 1, half, half - 1)
    median = (at(low) + at(half)) / 2.0
    # 95th percentile, NumPy's "linear" method on the node's values: virtual index
    # (count - 1) * q, its floor and the next value, weight and interpolation as NumPy's.
    virtual = last * 0.95
    floor = np.floor(virtual)
    above = virtual >= last
    before = np.where(above, last, floor.astype(np.intp))
    after = np.where(above, last, floor.astype(np.intp) + 1)
    gamma = virtual - np.where(above, -1.0, floor)
    a, b = at(before), at(after)
    diff = b - a
    p95 = np.where(gamma >= 0.5, b - diff * (1 - gamma), a + diff * gamma)
    out = [ordered[:, 0], median, p95, at(last)]
    out = [np.where(none, np.nan, x).reshape(block.shape[1:]) for x in out]
    if threshold is not None:
        with np.errstate(invalid="ignore"):
            out.append(np.count_nonzero(block <= threshold, axis=0) / block.shape[0])
    out.append(best.reshape(block.shape[1:]).astype(float))
    return np.stack(out)


def _best(block: np.ndarray) -> np.ndarray:
    none = np.all(np.isnan(block), axis=0)
    idx = np.argmin(np.where(np.isnan(block), np.inf, block), axis=0)
    return np.where(none, -1, idx)


def _check(values: Any, ndim_min: int, what: str):
    if _is_dask(values):
        arr = values
    else:
        arr = np.asarray(values, dtype=float)
    if arr.ndim < ndim_min or arr.shape[0] == 0:
        raise ValueError(f"{what} must have a time axis first with at least one epoch, "
                         f"got shape {arr.shape}")
    return arr


def working_bytes(epochs: int, workers: int) -> int:
    """The memory the blocked reduction of a NumPy window needs besides the window and its
    results: `workers` blocks of BLOCK_VALUES node-epochs at once (fewer for a short window
    of small maps is still this bound)."""
    threads = min(max(1, workers), MOST_THREADS)
    return threads * BLOCK_VALUES * _WORK_PER_VALUE + epochs * 8 * _WORK_PER_VALUE


def _row_blocks(shape: tuple[int, ...]) -> list[slice]:
    n = shape[0]
    row = int(np.prod(shape[2:], dtype=np.int64)) if len(shape) > 2 else 1
    rows = shape[1] if len(shape) > 1 else 1
    per = max(1, BLOCK_VALUES // max(1, n * row))
    return [slice(i, min(rows, i + per)) for i in range(0, rows, per)]


def _reduce_blocked(arr: np.ndarray, threshold: float | None, workers: int | None,
                    k: int) -> np.ndarray:
    """_reduce over blocks of rows on threads, into one (k, ...) result."""
    if arr.ndim < 2:
        return _reduce(arr, threshold)
    out = np.empty((k,) + arr.shape[1:], dtype=np.float64)
    blocks = _row_blocks(arr.shape)

    def one(rows: slice) -> None:
        out[(slice(None), rows)] = _reduce(arr[:, rows], threshold)
    threads = min(len(blocks), checks.workers(workers), MOST_THREADS)
    if threads <= 1:
        for b in blocks:
            one(b)
        return out
    with ThreadPoolExecutor(threads) as pool:
        for done in pool.map(one, blocks):
            pass
    return out


def node_statistics(maps: Any, threshold_m: float | None = None, visible: Any = None,
                    workers: int | None = None) -> dict[str, Any]:
    """Per-node statistics of a (time, lat, lon) window of GDOP maps (metres).

    Returns a dict of (lat, lon) arrays: "min", "median", "p95", "max" (metres), "coverage"
    (fraction in [0, 1] with GDOP <= threshold_m; only when threshold_m is given), "best"
    (int index of the epoch with the smallest GDOP, -1 for none) and, with `visible` (the
    window's line of sight, shaped as maps), "in_sight" (int count of the epochs at which
    the node sees every satellite). See the module docstring for NaN. `workers` threads
    reduce a NumPy window (default: all the cores).
    """
    arr = _check(maps, 1, "maps")
    if threshold_m is not None:
        if isinstance(threshold_m, bool) or not np.isfinite(threshold_m):
            raise ValueError(f"threshold_m must be a finite number of metres, got {threshold_m!r}")
        threshold_m = float(threshold_m)
    names = [n for n in STATISTICS if n != "coverage" or threshold_m is not None]
    if _is_dask(arr):
        whole_time = arr.rechunk({0: -1})
        stacked = whole_time.map_blocks(_reduce, threshold_m, dtype=float,
                                        chunks=((len(names),),) + whole_time.chunks[1:])
    else:
        stacked = _reduce_blocked(arr, threshold_m, workers, len(names))
    out = {n: stacked[i] for i, n in enumerate(names)}
    out["best"] = out["best"].astype(np.int64)
    if visible is not None:
        seen = visible if _is_dask(visible) else np.asarray(visible, dtype=bool)
        if tuple(seen.shape) != tuple(arr.shape):
            raise ValueError(f"visible must be shaped as the maps {tuple(arr.shape)}, got "
                             f"{tuple(seen.shape)}")
        out["in_sight"] = seen.sum(axis=0, dtype=np.int64)
    return out


def best_epoch(values: Any) -> Any:
    """Index along the first (time) axis of the smallest value, -1 where all are NaN."""
    arr = _check(values, 1, "values")
    if _is_dask(arr):
        whole_time = arr.rechunk({0: -1})
        return whole_time.map_blocks(_best, dtype=np.int64, drop_axis=0)
    out = _best(arr)
    return int(out) if out.ndim == 0 else out


def series_summary(values: Any, threshold: float | None = None) -> dict[str, Any]:
    """min, median, p95, max, (coverage,) best of a series along time: (time,) gives scalars,
    (time, k) gives one value per column, e.g. CEP50 at each target."""
    arr = _check(values, 1, "values")
    out = node_statistics(arr, threshold)
    if not _is_dask(arr) and arr.ndim == 1:
        out = {k: (int(v) if k == "best" else float(v)) for k, v in out.items()}
    return out
