"""CSV tables: the map (``lat_deg,lon_deg,gdop_m``, one line per node, row by
row), a time series' statistics per node and a target's ellipse against time.

The axes in 9 decimals of a degree (``checks.axis_text``: each printed node
within 0.06 mm on the ground of the library's, longitudes in [-180, 180],
no latitude printed past +-90 where repeated addition of the step carries
the last node a few ULP beyond it); the values in ``%.17g`` (17 significant
digits, so every double reads back exactly; ``nan`` where there is none). One string operation formats a whole grid
row: the row's latitude and the longitudes are formatted once into a
template, and ``template % values`` fills it, instead of one formatting call
per number. Formatting is the whole cost (some 250 ns a number), so a large
map is formatted by worker processes, blocks of rows in parallel, and written
in order as they come back: at most two blocks per worker are in flight.

The workers are plain interpreters (``python3 -I -c``) fed pickled blocks
through pipes, not multiprocessing: that would start the caller's own script
again in every worker (spawn, forkserver) or copy its threads' locks (fork).
They ignore Ctrl-C, which the writer handles, and end with their input.

The two tables of a time series are small (a line per node or per epoch) and
written plainly, every number in ``%.17g``.
"""
from __future__ import annotations

import collections
import concurrent.futures
import os
import pickle
import queue
import struct
import subprocess
import sys
from pathlib import Path
from typing import Callable, Optional

import numpy as np

from ..checks import axis_text
from ..timescale import format_utc
from .atomic import atomic_open
from .grid import check_grid

__all__ = ["write_csv", "HEADER", "GDOP_STATISTICS", "write_statistics_csv",
           "write_target_csv"]

HEADER = "lat_deg,lon_deg,gdop_m\n"

# About this many bytes are formatted and written per operation.
_CHUNK_BYTES = 1 << 20
# Maps from this many nodes on are formatted by worker processes.
_PARALLEL_POINTS = 500_000
_MAX_WORKERS = 8


# The formatters, as source: run here for one process and in each worker.
_FORMAT_ROWS = r"""
def format_rows(lat_texts, tail, rows):
    out = []
    for lat_text, row in zip(lat_texts, rows):
        template = lat_text + ("\n" + lat_text).join(tail) + "\n"
        out.append(template % tuple(row))
    return "".join(out).encode("ascii")

def format_lines(line, columns):
    # Each column the raw bytes of an array of doubles ("d") or 64-bit integers ("q"),
    # or ("labels", texts, indices): the text of each index; one line per row.
    from array import array
    values = []
    for column in columns:
        numbers = array("q" if column[0] == "labels" else column[0])
        numbers.frombytes(column[-1])
        values.append([column[1][i] for i in numbers] if column[0] == "labels"
                      else numbers.tolist())
    return "".join(line % row for row in zip(*values)).encode("ascii")

FORMATTERS = {"rows": format_rows, "lines": format_lines}
"""
_namespace: dict = {}
exec(_FORMAT_ROWS, _namespace)
_FORMATTERS = _namespace["FORMATTERS"]

# The worker: length-prefixed pickles (formatter, arguments) in, length-prefixed ASCII out.
_WORKER = _FORMAT_ROWS + r"""
import pickle, signal, struct, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
inp, out = sys.stdin.buffer, sys.stdout.buffer
def exact(n):
    b = inp.read(n)
    if len(b) < n:
        raise SystemExit(0)
    return b
while True:
    name, args = pickle.loads(exact(struct.unpack("<Q", exact(8))[0]))
    text = FORMATTERS[name](*args)
    out.write(struct.pack("<Q", len(text)))
    out.write(text)
    out.flush()
"""


class _Workers:
    """Worker interpreters formatting blocks; each call of ``format`` uses one idle worker."""

    def __init__(self, n: int):
        self._procs = [subprocess.Popen([sys.executable, "-I", "-c", _WORKER],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL) for _ in range(n)]
        self._idle: queue.Queue = queue.Queue()
        for p in self._procs:
            self._idle.put(p)

    def format(self, name: str, args) -> bytes:
        p = self._idle.get()
        try:
            msg = pickle.dumps((name, args), protocol=pickle.HIGHEST_PROTOCOL)
            p.stdin.write(struct.pack("<Q", len(msg)))
            p.stdin.write(msg)
            p.stdin.flush()
            head = p.stdout.read(8)
            if len(head) < 8:
                raise OSError("a CSV formatting worker ended unexpectedly")
            n = struct.unpack("<Q", head)[0]
            text = p.stdout.read(n)
            if len(text) < n:
                raise OSError("a CSV formatting worker ended unexpectedly")
            return text
        finally:
            self._idle.put(p)

    def close(self) -> None:
        for p in self._procs:
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in self._procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            p.stdout.close()


def _worker_count(workers: int | None, points: int) -> int:
    if workers is not None:
        if int(workers) < 1:
            raise ValueError(f"workers must be at least 1, got {workers!r}")
        return int(workers)
    if points < _PARALLEL_POINTS or not sys.executable:  # embedded: no interpreter to start
        return 1
    return max(1, min(_MAX_WORKERS, os.cpu_count() or 1))


def write_csv(path: str | os.PathLike, lat, lon, values, *,
              progress: Optional[Callable[[int, int], None]] = None,
              workers: int | None = None) -> Path:
    """The map as a CSV table at ``path`` (written atomically); returns ``path``.

    ``progress(rows_done, rows_total)`` is called after each block of rows
    (about 1 MB of text) is written; the last call has rows_done = rows_total.
    ``workers``: processes formatting blocks of rows (default: none below half
    a million nodes, where starting them costs more than they save; else up
    to 8, one per core); the text is the same whatever the number.
    """
    path = Path(path)
    values = np.asarray(values)
    if values.ndim != 2:
        raise ValueError(f"values must be 2-D (lat, lon), got {values.ndim}-D")
    lat, lon = check_grid(lat, lon, values)
    rows, cols = values.shape
    tail = [f",{x},%.17g" for x in axis_text(lon).tolist()]
    lat_texts = axis_text(lat, lat=True).tolist()
    rows_per_chunk = max(1, _CHUNK_BYTES // (cols * 60))
    starts = range(0, rows, rows_per_chunk)

    def block(i0: int):
        i1 = min(rows, i0 + rows_per_chunk)
        return lat_texts[i0:i1], tail, np.asarray(values[i0:i1], dtype=np.float64).tolist()

    n_workers = min(_worker_count(workers, values.size), len(starts))
    with atomic_open(path, "wb") as f:
        f.write(HEADER.encode("ascii"))
        _write_blocks(f, "rows", map(block, starts), n_workers,
                      progress and (lambda k: progress(min(rows, (k + 1) * rows_per_chunk),
                                                       rows)))
    return path


def _write_blocks(f, formatter: str, blocks, n_workers: int, done=None) -> None:
    """Each block's text (the formatter's arguments) written to f in order: here with one
    worker, else formatted by worker processes, at most two blocks per worker in flight.
    ``done(k)`` after block k is written."""
    done = done or (lambda k: None)
    if n_workers <= 1:
        for k, args in enumerate(blocks):
            f.write(_FORMATTERS[formatter](*args))
            done(k)
        return
    # Threads only carry blocks to and from the workers (pipe I/O releases the GIL); the
    # workers do the formatting.
    workers_ = _Workers(n_workers)
    threads = concurrent.futures.ThreadPoolExecutor(n_workers)
    pending: collections.deque = collections.deque()
    try:
        k = 0
        for args in blocks:
            pending.append(threads.submit(workers_.format, formatter, args))
            while len(pending) > 2 * n_workers:
                f.write(pending.popleft().result())
                done(k)
                k += 1
        while pending:
            f.write(pending.popleft().result())
            done(k)
            k += 1
    finally:
        for fut in pending:
            fut.cancel()
        for p in workers_._procs:  # unblock threads waiting on a worker's answer
            if p.poll() is None and pending:
                p.kill()
        threads.shutdown(wait=True)
        workers_.close()


# A series' GDOP statistics per node in metres, in the table's column order.
GDOP_STATISTICS = ("min", "median", "p95", "max")


# Lines of the statistics table formatted at once; from two blocks on, worker processes
# format them (a line is nine numbers: some 4 us).
_STATISTICS_LINES = 16384


def write_statistics_csv(gs, stats: dict, path: Path, workers: int | None = None) -> None:
    """lat_deg, lon_deg, the GDOP statistics (m), coverage, epochs_in_sight (the count of
    epochs the statistics are over, with a mask), best_time_utc per node of a GdopSeries,
    from its statistics ``stats``. ``workers``: processes formatting blocks of lines (default:
    one per core, up to 8, for a table of more than one block); the text is the same
    whatever the number."""
    rows, cols = gs.values.shape[1:]
    names = list(GDOP_STATISTICS)
    head = ["lat_deg", "lon_deg"] + [f"gdop_{n}_m" for n in names]
    has_cov, has_sight = "coverage" in stats, "in_sight" in stats
    head += (["coverage"] if has_cov else []) + (["epochs_in_sight"] if has_sight else [])
    head += ["best_time_utc"]
    # Columns of few values (a latitude per row, a longitude per column, the coverage: a
    # count of epochs over their number) have each value formatted once, and every line
    # takes its text by index; the others are formatted line by line. Either way each
    # number is "%.17g" of the same double, so the text is the same.
    lat_axis = np.asarray(gs.lat, dtype=np.float64)
    lon_axis = np.asarray(gs.lon, dtype=np.float64)
    few = [(_texts(lat_axis), np.repeat(np.arange(rows, dtype=np.int64), cols)),
           (_texts(lon_axis), np.tile(np.arange(cols, dtype=np.int64), rows))]
    many = [np.asarray(stats[n], dtype=np.float64).reshape(-1) for n in names]
    coverage = None
    if has_cov:
        bits, index = np.unique(np.asarray(stats["coverage"], dtype=np.float64).reshape(-1)
                                .view(np.int64), return_inverse=True)  # bit patterns: -0 is not 0
        coverage = (_texts(bits.view(np.float64)), index.astype(np.int64))
    labels = [gs.label(k) for k in range(len(gs))] + [""]  # best -1: no value, ""
    best = np.asarray(stats["best"], dtype=np.int64).reshape(-1)
    sight = np.asarray(stats["in_sight"], dtype=np.int64).reshape(-1) if has_sight else None
    line = ",".join(["%s", "%s"] + ["%.17g"] * len(many) + (["%s"] if has_cov else [])
                    + (["%d"] if has_sight else []) + ["%s"]) + "\n"

    def block(i0: int):
        part = slice(i0, i0 + _STATISTICS_LINES)
        columns = [("labels", texts, index[part].tobytes()) for texts, index in few]
        columns += [("d", c[part].tobytes()) for c in many]
        if coverage is not None:
            columns.append(("labels", coverage[0], coverage[1][part].tobytes()))
        if sight is not None:
            columns.append(("q", sight[part].tobytes()))
        columns.append(("labels", labels, best[part].tobytes()))
        return line, columns

    starts = range(0, rows * cols, _STATISTICS_LINES)
    if workers is None:
        n_workers = 1 if len(starts) < 2 or not sys.executable else \
            min(_MAX_WORKERS, os.cpu_count() or 1)
    else:
        n_workers = _worker_count(workers, rows * cols)
    n_workers = min(n_workers, len(starts))
    with open(path, "wb") as f:
        f.write((",".join(head) + "\n").encode("ascii"))
        _write_blocks(f, "lines", map(block, starts), n_workers)


def _texts(values: np.ndarray) -> list[str]:
    return ["%.17g" % x for x in values.tolist()]


def write_target_csv(es, path: Path) -> None:
    """time_utc, probability and the ellipse's numbers (m; azimuth degrees from North) at
    each epoch of an EllipseSeries, 17 digits."""
    names = ["semi_major", "semi_minor", "sigma_major", "sigma_minor", "azimuth", "cep50",
             "r95"]
    head = ["time_utc", "probability"] + [
        "azimuth_deg_from_north" if n == "azimuth" else f"{n}_m" for n in names]
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(",".join(head) + "\n")
        for k in range(len(es)):
            f.write(",".join([format_utc(es.time[k]), f"{es.probability:.17g}"]
                             + [f"{getattr(es, n)[k]:.17g}" for n in names]) + "\n")
