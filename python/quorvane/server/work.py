"""The server's computations in a bounded pool: a few run at once, a few more wait.

Every request that computes (a map, an ellipse, a download, reading a
document) is a job with its memory estimated beforehand. A job runs when a
worker is free and its memory fits beside the running ones'; past the
queue's length, or after waiting too long, the answer is busy (503 with
Retry-After). A newer job on the same channel (one page's map requests, say)
drops an older one still waiting, as does the client going away. After a
burst the allocator gives its free pages back, so the resident size falls
back instead of staying at the burst's peak.
"""
from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import ctypes
import ctypes.util
import gc
import math
import os
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional

from .. import footprint

MiB = 1 << 20
_CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (
    os.cpu_count() or 2)
_job = threading.local()


def threads() -> Optional[int]:
    """The threads a map of the running job may use: the cores shared between the
    jobs running when it started (None outside the pool: all of them)."""
    return getattr(_job, "threads", None)


def checkpoint() -> Optional[Callable[..., None]]:
    """For the running job, a check to call between blocks of its work: it raises
    Superseded once a newer job on its channel has come, TimeUp past its time (None
    outside the pool)."""
    job = getattr(_job, "current", None)
    if job is None:
        return None

    def check(*_):
        if job.stop.is_set():
            raise Superseded("superseded by a newer request")
        if time.monotonic() > job.deadline:
            raise TimeUp(job.seconds)
    return check


@dataclass(frozen=True)
class Limits:
    """What the pool allows. ``memory_bytes`` is the running jobs' total estimate (one
    job larger than this is refused outright), ``queue`` the jobs that may wait,
    ``wait_seconds`` how long one may wait, ``run_seconds`` how long one may run (its
    checks between blocks stop it)."""
    workers: int
    queue: int
    memory_bytes: int
    wait_seconds: float = 30.0
    run_seconds: float = 60.0

    @classmethod
    def default(cls) -> "Limits":
        cores = _CORES
        have = footprint.available_memory() or 4 << 30
        # A quarter of what the system has free, within [256 MiB, 4 GiB].
        memory = int(min(4 << 30, max(256 * MiB, have // 4)))
        return cls(workers=max(2, min(4, cores)), queue=32, memory_bytes=memory)


class Busy(Exception):
    """No room now; try again after ``retry_after`` seconds."""

    def __init__(self, message: str, retry_after: int):
        super().__init__(message)
        self.retry_after = retry_after


class TooLarge(Exception):
    """A job whose memory estimate exceeds what the pool gives one job."""

    def __init__(self, need: int, have: int):
        super().__init__(f"needs about {footprint.mb(need)} of memory, more than this server "
                         f"gives one request ({footprint.mb(have)})")
        self.need, self.have = need, have


class Superseded(Exception):
    """A job dropped for a newer one on its channel (waiting, or at its next check)."""


class TimeUp(Exception):
    """A job stopped at a check past its time."""

    def __init__(self, seconds: float):
        super().__init__(f"the request took more than {seconds:g} s, the most this server "
                         f"gives one; use a larger step or a smaller region")
        self.seconds = seconds


class _Job:
    __slots__ = ("cost", "channel", "waiter", "stop", "deadline", "seconds")

    def __init__(self, cost: int, channel: Optional[str], waiter: asyncio.Future):
        self.cost, self.channel, self.waiter = cost, channel, waiter
        self.stop = threading.Event()  # set from the loop, read by the job's thread
        self.deadline, self.seconds = math.inf, math.inf


def _trimmer() -> Optional[Callable[[], Any]]:
    """glibc's malloc_trim(0): freed heap pages back to the system (None elsewhere)."""
    name = ctypes.util.find_library("c")
    try:
        libc = ctypes.CDLL(name) if name else None
        return (lambda: libc.malloc_trim(0)) if libc is not None else None
    except (OSError, AttributeError):
        return None


class Pool:
    """The bounded pool. Its state is touched from the event loop only; the jobs run
    on its own threads."""

    # Freed memory is handed back once this much has run since the last time.
    TRIM_AFTER_BYTES = 64 * MiB

    def __init__(self, limits: Optional[Limits] = None):
        self.limits = limits or Limits.default()
        self._threads: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._waiting: "collections.deque[_Job]" = collections.deque()
        self._latest: dict[str, _Job] = {}
        self.running = 0
        self.held = 0
        self._since_trim = 0
        self._mean_seconds = 0.1
        self._trim = _trimmer()
        self._trimming = False

    @property
    def waiting(self) -> int:
        return len(self._waiting)

    def _fits(self, cost: int) -> bool:
        return (self.running < self.limits.workers and
                (self.running == 0 or self.held + cost <= self.limits.memory_bytes))

    def _retry_after(self) -> int:
        ahead = self.running + len(self._waiting)
        return max(1, math.ceil(self._mean_seconds * ahead / self.limits.workers))

    def _wake(self) -> None:
        while self._waiting and self._fits(self._waiting[0].cost):
            job = self._waiting.popleft()
            if not job.waiter.done():
                self.running += 1
                self.held += job.cost
                job.waiter.set_result(None)

    def _drop(self, job: _Job, exc: Optional[Exception] = None) -> None:
        """A waiting job out of the queue: told why (``exc``), or, when its own request
        gives up, quietly."""
        try:
            self._waiting.remove(job)
        except ValueError:
            return
        if not job.waiter.done():
            if exc is None:
                job.waiter.cancel()
            else:
                job.waiter.set_exception(exc)
        self._wake()  # the job behind it may fit where it did not

    async def run(self, fn: Callable[[], Any], *, cost: int = 0, channel: Optional[str] = None,
                  gone: Optional[Callable[[], Any]] = None) -> Any:
        """fn() on a worker once there is room. ``cost`` is its memory estimate (bytes),
        ``channel`` drops this channel's older waiting job, ``gone`` is an awaitable
        factory that finishes when the client has gone away."""
        if cost > self.limits.memory_bytes:
            raise TooLarge(cost, self.limits.memory_bytes)
        loop = asyncio.get_running_loop()
        if channel is not None:
            old = self._latest.get(channel)
            if old is not None:
                old.stop.set()  # running: stopped at its next check
                self._drop(old, Superseded("superseded by a newer request"))
        job = _Job(cost, channel, loop.create_future())
        if channel is not None:
            self._latest[channel] = job
        try:
            if not self._waiting and self._fits(cost):
                self.running += 1
                self.held += cost
            else:
                if len(self._waiting) >= self.limits.queue:
                    raise Busy(f"the server is busy ({self.running} running, "
                               f"{len(self._waiting)} waiting)", self._retry_after())
                self._waiting.append(job)
                await self._wait(job, gone)
            started = time.monotonic()
            try:
                if self._threads is None:
                    self._threads = concurrent.futures.ThreadPoolExecutor(
                        self.limits.workers, thread_name_prefix="quorvane-work")
                share = max(1, _CORES // self.running)
                job.seconds = self.limits.run_seconds
                job.deadline = started + job.seconds

                def call():
                    _job.threads, _job.current = share, job
                    try:
                        return fn()
                    finally:
                        _job.threads = _job.current = None
                return await loop.run_in_executor(self._threads, call)
            finally:
                self.running -= 1
                self.held -= cost
                self._since_trim += cost
                took = time.monotonic() - started
                self._mean_seconds = 0.8 * self._mean_seconds + 0.2 * took
                self._wake()
                self._maybe_trim(loop)
        finally:
            if channel is not None and self._latest.get(channel) is job:
                del self._latest[channel]

    async def _wait(self, job: _Job, gone) -> None:
        watch = asyncio.ensure_future(gone()) if gone is not None else None
        try:
            tasks = {job.waiter} | ({watch} if watch is not None else set())
            done, _ = await asyncio.wait(tasks, timeout=self.limits.wait_seconds,
                                         return_when=asyncio.FIRST_COMPLETED)
            if job.waiter in done:
                job.waiter.result()  # Superseded, or the turn
                return
            self._drop(job)
            if watch is not None and watch in done:
                raise Superseded("the client went away")
            raise Busy(f"the server is busy: waited {self.limits.wait_seconds:g} s for a "
                       f"turn", self._retry_after())
        except asyncio.CancelledError:
            if job.waiter.done() and not job.waiter.cancelled() and \
                    job.waiter.exception() is None:
                # The turn came as the request was cancelled: hand it on.
                self.running -= 1
                self.held -= job.cost
                self._wake()
            else:
                self._drop(job)
            raise
        finally:
            if watch is not None:
                watch.cancel()

    def _maybe_trim(self, loop) -> None:
        if (self._trimming or self.running or
                self._since_trim < self.TRIM_AFTER_BYTES):
            return
        self._since_trim = 0
        self._trimming = True

        def trim():
            try:
                gc.collect()  # figures and their renderers are freed by the cycle collector
                if self._trim is not None:
                    self._trim()
            finally:
                self._trimming = False
        threading.Thread(target=trim, name="quorvane-trim", daemon=True).start()

    def shutdown(self) -> None:
        """The threads stopped (the next job starts new ones)."""
        threads, self._threads = self._threads, None
        if threads is not None:
            threads.shutdown(wait=False, cancel_futures=True)
