"""A map's rows in blocks: on threads, with a progress bar, bit for bit the
single call's values."""
from __future__ import annotations

import concurrent.futures
import math
import sys
import threading
from typing import Callable

import numpy as np

from . import _native, checks
from ._native import GridRegion

__all__ = ["Progress", "sweep", "progress_for", "default_workers", "PROGRESS_POINTS"]

# Grids of at least this many points show a bar under progress="auto" (the
# single call gives no sign of life until it returns).
PROGRESS_POINTS = 1_000_000
# The default workers come from a model of a threaded map's time: its
# library time (points x POINT_SECONDS) shared among w threads, plus for each
# thread THREAD_SECONDS: waking it, its turns at the interpreter lock around
# its calls and copies, and the slower cores of a busier machine. The sum is
# least at w = sqrt(library time / THREAD_SECONDS), about 3 threads for 10^5
# points, 10 for 10^6 and all the cores from a few 10^6; a map worth less
# than two threads is one call. The sum is flat about its least: one thread
# more or less changes it by a few per cent.
THREAD_SECONDS = 80e-6
# The library's time per point of the fastest map (2X1D, in sight): slower
# maps are worth more threads than the model gives them, never fewer. A
# map's call may state a larger lower bound of its own (a constellation's).
POINT_SECONDS = 8e-9
# Each worker takes one block, or up to BLOCKS_PER_WORKER where each still
# holds BLOCK_SECONDS of library time, so that a thread that starts late or
# runs slow leaves little to wait for at the end while the calls stay few
# (each costs turns at the interpreter lock); no block holds more than
# BLOCK_POINTS points (8 MB), which keeps the bar's steps, Ctrl-C's wait and
# the library's buffers short.
BLOCKS_PER_WORKER = 4
BLOCK_SECONDS = 2e-3
BLOCK_POINTS = 1 << 20

# The threads that compute blocks, one pool for the process: made once, kept
# across maps, epochs and requests. Its threads start as blocks need them.
_POOL_THREADS = 64
_pool: concurrent.futures.ThreadPoolExecutor | None = None
_pool_lock = threading.Lock()
# Set on a thread while it takes a map's blocks: a map asked for from one
# (in a block's finish) runs there, in sequence.
_in_blocks = threading.local()


def _block_pool() -> concurrent.futures.ThreadPoolExecutor:
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = concurrent.futures.ThreadPoolExecutor(
                max_workers=max(_POOL_THREADS, checks.cores()),
                thread_name_prefix="quorvane-blocks")
        return _pool


class Progress:
    """A one-line progress bar on stderr, thread-safe."""

    def __init__(self, total: int, label: str, stream=None):
        self.total, self.label, self.done = total, label, 0
        self.stream = stream if stream is not None else sys.stderr
        self.lock = threading.Lock()
        self.shown = -1

    def step(self, n: int = 1) -> None:
        if n <= 0:
            return
        with self.lock:
            self.done += n
            pct = 100 * self.done // self.total
            if pct != self.shown:
                self.shown = pct
                bar = "#" * (pct // 4)
                self.stream.write(f"\r{self.label} [{bar:<25}] {pct:3d}%")
                if self.done >= self.total:
                    self.stream.write("\n")
                self.stream.flush()

    def close(self) -> None:
        """End an unfinished bar's line, so what follows starts a line of its own."""
        with self.lock:
            if 0 <= self.shown and self.done < self.total:
                self.stream.write("\n")
                self.stream.flush()
                self.done = self.total


def sweep(name: str, call: Callable, region: GridRegion, step: float, rows: int, cols: int,
          workers, progress, block_rows=None, finish: Callable | None = None,
          point_seconds: float = POINT_SECONDS) -> np.ndarray:
    """Run the library's sweep ``call(region, step, dims, first_row)``: one
    call, or one call per block of rows (first_row being the block's first
    row in the map).

    A block call starts at its first row's latitude from the full axis and
    adds step repeatedly, as the full call does from lat_min, so its rows are
    the very latitudes of the full call; each value depends only on its
    point, so the blocks reproduce the single call bit for bit. The block's
    lat_max sits half a step past its last row, far from a count boundary.

    ``finish(i0, block)``, when given, runs on each block of rows as soon as
    its values are in (on the thread that computed them; after the single
    call, over the same blocks of rows), ``block`` being the rows from i0 of
    the result, to change in place (the line-of-sight mask). ``point_seconds``
    is a lower bound of the library's time per point of this map (the default
    workers' model).
    """
    workers = (default_workers(rows, cols, point_seconds) if workers is None
               else checks.workers(workers))
    if block_rows is not None:
        block_rows = checks.count("block_rows", block_rows, "rows")
    show, bar = progress_for(name, rows, cols, progress)
    if workers == 1 and show is None and block_rows is None:
        dims = _native.int32_array(2)
        grid = _native.adopt_grid(call(region, step, dims), dims, rows, cols, name)
        if finish is not None:
            k = _default_block_rows(rows, cols, 1)
            for i0 in range(0, rows, k):
                finish(i0, grid[i0:i0 + k, :])
        return grid
    try:
        return _blocks(name, call, region, step, rows, cols, workers, show, block_rows, finish,
                       point_seconds)
    finally:
        if bar is not None:
            bar.close()


def default_workers(rows: int, cols: int, point_seconds: float = POINT_SECONDS) -> int:
    """The threads for a map of rows x cols points when none are asked for:
    as many as its library time (at point_seconds a point) is worth by the
    model above, at most the cores it may run on and one per row."""
    work = rows * cols * max(point_seconds, POINT_SECONDS)
    worth = round(math.sqrt(work / THREAD_SECONDS))
    if worth <= 1:
        return 1  # a small map: one call, whatever the cores
    return max(1, min(checks.cores(), rows, worth))


def _default_block_rows(rows: int, cols: int, workers: int,
                        point_seconds: float = POINT_SECONDS) -> int:
    cols = max(cols, 1)
    point_seconds = max(point_seconds, POINT_SECONDS)
    share = -(-rows // workers)  # one block per worker
    worth = BLOCK_SECONDS / point_seconds / cols  # rows worth a block of their own
    per_worker = max(1, min(BLOCKS_PER_WORKER, int(share / worth)))
    k = min(-(-share // per_worker), BLOCK_POINTS // cols)
    # However many workers are asked for, no block is worth less than its thread costs.
    least = math.ceil(2 * THREAD_SECONDS / point_seconds / cols)
    return max(1, min(rows, max(k, least)))


def progress_for(name: str, rows: int, cols: int, progress):
    """(show, bar) for a map's progress argument: show(n) is called with the
    rows just finished (None for no report); bar is the Progress to close
    afterwards, if one is drawn."""
    progress = checks.progress(progress)
    if progress is True or (progress == "auto" and rows * cols >= PROGRESS_POINTS):
        bar = Progress(rows, f"{name} {rows} x {cols}")
        return bar.step, bar
    return (progress if callable(progress) else None), None


def _blocks(name: str, call: Callable, region: GridRegion, step: float, rows: int, cols: int,
            workers: int, show, block_rows, finish=None,
            point_seconds: float = POINT_SECONDS) -> np.ndarray:
    if block_rows is None:
        block_rows = _default_block_rows(rows, cols, workers, point_seconds)
        if show is not None:
            block_rows = min(block_rows, max(1, rows // 100))
    try:
        out = np.empty((rows, cols), dtype=np.float64)
    except (MemoryError, ValueError):  # ValueError: more bytes than an address holds
        raise MemoryError(f"{name} could not allocate a grid of {rows} x {cols} doubles") from None
    lat = checks.grid_axis(region.latMin, step, rows)

    def one_block(i0: int) -> None:
        k = min(block_rows, rows - i0)
        top = float(lat[i0 + k - 1]) + 0.5 * step if k > 1 else float(lat[i0])
        r = GridRegion(float(lat[i0]), top, region.lonMin, region.lonMax)
        dims = _native.int32_array(2)
        _native.copy_block(call(r, step, dims, i0), dims, out[i0:i0 + k, :],
                           f"{name} rows {i0} to {i0 + k - 1}")
        if finish is not None:
            finish(i0, out[i0:i0 + k, :])
        if show is not None:
            show(k)

    _run_blocks(one_block, range(0, rows, block_rows), workers)
    return out


def _run_blocks(one_block: Callable, starts: range, workers: int) -> None:
    """one_block(i0) for every start, on the calling thread and at most
    ``workers - 1`` of the pool's threads, each taking the next block when it
    is done with one. On an error or Ctrl-C the blocks not yet started are
    dropped, not run, and the running ones are waited for."""
    n = min(workers, len(starts))
    if n <= 1 or getattr(_in_blocks, "active", False):
        for i0 in starts:
            one_block(i0)
        return
    pending, lock, stop = iter(starts), threading.Lock(), threading.Event()

    def runner() -> None:
        _in_blocks.active = True
        try:
            while not stop.is_set():
                with lock:
                    i0 = next(pending, None)
                if i0 is None:
                    return
                one_block(i0)
        except BaseException:
            stop.set()
            raise
        finally:
            _in_blocks.active = False

    futures = [_block_pool().submit(runner) for _ in range(n - 1)]
    try:
        runner()  # the caller is awake already: one thread fewer to wake
        for f in futures:
            f.result()
    except BaseException:
        stop.set()
        concurrent.futures.wait(futures)
        raise
