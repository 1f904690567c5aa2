"""Files written side by side: each job (a picture, a table, the animation) in a process of
its own, forked once the data it writes from exists, so the maps and statistics are shared
copy-on-write, never copied or sent.

matplotlib holds the interpreter lock while it draws, so threads do not draw side by side;
processes do. A forked job only writes its files (atomically) and tells the parent, through
a pipe, its progress and its result or its failure as one line; it never prints, and it uses
no thread pool of the parent's (those threads do not exist in a forked process). The parent
forks the jobs while no thread of its own is working, and says what they tell it.

Ctrl-C reaches the parent only (the jobs ignore it): the parent ends every job (SIGTERM, on
which a job removes its partial files as an interrupted write does) and raises Interrupted.
A job that fails ends the others the same way and its one line is raised as a CommandError.
Without fork (Windows), with one process, or inside a process that is itself one of several
side by side (the demo's), the jobs run here one after another; a job whose library keeps
threads of this process (GDAL) always runs here, beside the forked ones.
"""
from __future__ import annotations

import contextlib
import glob
import multiprocessing
import os
import pickle
import selectors
import signal
import struct
import sys
import time
import traceback
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from .command import CommandError
from .files import Interrupted, write_files

__all__ = ["Job", "SideBySide", "processes_for"]


@dataclass
class Job:
    """Files written together: ``write(step)`` writes ``paths`` (each atomically) and returns
    a result for the parent (picklable); ``step(n)`` reports n of its ``units`` of progress
    (a job that reports none counts one unit when it ends); ``here``: see below."""
    paths: list[Path]
    write: Callable[[Callable[[int], None]], Any]
    units: int = 1
    # Written here, beside the forked jobs, not in a process of its own: its library keeps
    # threads and their locks from this process (GDAL's pool of compression threads), which
    # a forked process has without the threads, and would wait for forever.
    here: bool = False


# Bytes a forked job may take of its own beyond what it shares with the parent: a figure and
# its working copies of a picture's grid (measured: 80 to 130 MB at a million nodes, the
# animation 300 MB), per node of the pictures' grids and at least.
JOB_BYTES = 64 << 20
JOB_BYTES_PER_NODE = 240
# Seconds a job is given to remove its partial files once asked to stop.
_STOP_SECONDS = 10.0
# A job's exit status when it was stopped.
_STOPPED = 3


def processes_for(jobs: int, workers: int | None, nodes: int) -> int:
    """How many jobs run at once: one per core (or `workers`), no more than there are jobs,
    and no more than the memory available holds; 1 (here, in turn) without fork or inside
    a process that is itself one of several side by side."""
    from .. import checks, footprint
    if not hasattr(os, "fork") or multiprocessing.parent_process() is not None:
        return 1
    n = min(jobs, checks.workers(workers))
    have = footprint.available_memory()
    if have is not None:
        n = min(n, max(1, have // (JOB_BYTES + JOB_BYTES_PER_NODE * nodes)))
    return max(1, n)


@dataclass
class _Running:
    k: int
    pid: int
    fd: int
    buffer: bytearray
    outcome: tuple | None = None  # ("done", result) or ("error", line)
    reported: int = 0


class SideBySide:
    """Jobs run at most `processes` at once in forked processes (here, one after another,
    with processes <= 1), in the order they are added: ``add`` forks a job at once when a
    process is free, ``wait`` runs the rest and returns every result in the order added.
    ``step(n)`` is called in this process with the jobs' progress, ``done(k, result)`` as
    job k ends. Used as a context manager, it ends every job still running when the block
    is left by an exception (Ctrl-C during the parent's own work included)."""

    def __init__(self, processes: int, step: Callable[[int], None] | None = None,
                 done: Callable[[int, Any], None] | None = None):
        self.processes = processes
        self.step = step or (lambda n: None)
        self.done = done
        self.jobs: list[Job] = []
        self.results: list[Any] = []
        self.waiting: list[int] = []
        self.running: dict[int, _Running] = {}
        self.selector = selectors.DefaultSelector() if processes > 1 else None

    def __enter__(self) -> "SideBySide":
        return self

    def __exit__(self, kind, value, tb) -> None:
        try:
            if kind is not None:
                unfinished = self._unfinished()
                self._stop_all()
                if issubclass(kind, KeyboardInterrupt) and not issubclass(kind, Interrupted) \
                        and unfinished:
                    raise Interrupted(self.jobs[unfinished[0]].paths[0]) from None
        finally:
            if self.selector is not None:
                self.selector.close()

    def _unfinished(self) -> list[int]:
        return sorted([r.k for r in self.running.values()] + self.waiting)

    def add(self, job: Job) -> int:
        """Job k (returned): forked now if a process is free, else when one is."""
        self.jobs.append(job)
        self.results.append(None)
        k = len(self.jobs) - 1
        self.waiting.append(k)
        if self.selector is not None and not job.here and len(self.running) < self.processes:
            self.waiting.remove(k)
            self._start(k)
        return k

    def wait(self) -> list[Any]:
        """Every job's result, once all have ended; a job's failure is raised as the
        CommandError of its one line once the others are ended (their partial files removed),
        Ctrl-C as Interrupted naming the first file being written."""
        if self.selector is None:
            while self.waiting:
                k = self.waiting.pop(0)
                _run_here(k, self.jobs[k], self.step, self._finished)
            return self.results
        try:
            while self.waiting or self.running:
                forked = [k for k in self.waiting if not self.jobs[k].here]
                while forked and len(self.running) < self.processes:
                    self.waiting.remove(forked[0])
                    self._start(forked.pop(0))
                here = [k for k in self.waiting if self.jobs[k].here]
                if here:  # one job here while the forked ones work, then their news
                    self.waiting.remove(here[0])
                    _run_here(here[0], self.jobs[here[0]], self.step, self._finished)
                for key, _ in self.selector.select(0 if here else None):
                    self._read(self.running[key.fd])
            return self.results
        except KeyboardInterrupt:
            unfinished = self._unfinished()
            self._stop_all()
            raise Interrupted(self.jobs[(unfinished or [-1])[0]].paths[0]) from None
        except BaseException:
            self._stop_all()
            raise

    def cancel(self) -> None:
        """End every job: those running remove their partial files; none is started."""
        self.waiting.clear()
        self._stop_all()

    def _start(self, k: int) -> None:
        job = self.jobs[k]
        r, w = os.pipe()
        # Ctrl-C is held back while the job is forked and listed: Python runs the at-fork
        # handlers (logging's) with a KeyboardInterrupt "ignored", and a job not yet listed
        # would not be ended.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            try:
                pid = os.fork()
            except OSError:
                os.close(r)
                os.close(w)
                pid = None
            if pid == 0:
                os.close(r)
                for other in self.running.values():
                    os.close(other.fd)
                _child(job, w, mask)
            if pid is not None:
                os.close(w)
                self.running[r] = _Running(k, pid, r, bytearray())
                self.selector.register(r, selectors.EVENT_READ)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if pid is None:  # no process to be had: here
            _run_here(k, job, self.step, self._finished)

    def _finished(self, k: int, result: Any) -> None:
        self.results[k] = result
        if self.done is not None:
            self.done(k, result)

    def _read(self, run: _Running) -> None:
        chunk = os.read(run.fd, 1 << 16)
        if chunk:
            run.buffer += chunk
            while len(run.buffer) >= 8:
                size = struct.unpack("<Q", run.buffer[:8])[0]
                if len(run.buffer) < 8 + size:
                    break
                kind, payload = pickle.loads(bytes(run.buffer[8:8 + size]))
                del run.buffer[:8 + size]
                if kind == "step":
                    run.reported += payload
                    self.step(payload)
                else:
                    run.outcome = (kind, payload)
            return
        # The job has ended.
        self.selector.unregister(run.fd)
        os.close(run.fd)
        del self.running[run.fd]
        _, status = os.waitpid(run.pid, 0)
        job = self.jobs[run.k]
        if run.outcome is not None and run.outcome[0] == "done":
            units = job.units - run.reported
            if units > 0:
                self.step(units)
            self._finished(run.k, run.outcome[1])
            return
        if run.outcome is not None:
            raise CommandError(run.outcome[1])
        _remove_partial(job.paths)
        raise CommandError(f"cannot write {job.paths[0]}: the process writing it ended "
                           f"unexpectedly ({_status_text(status)})")

    def _stop_all(self) -> None:
        """End every running job, each removing its partial files; wait for them all."""
        if not self.running:
            return
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            for run in self.running.values():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(run.pid, signal.SIGTERM)
            deadline = time.monotonic() + _STOP_SECONDS
            for run in list(self.running.values()):
                while True:
                    pid, _ = os.waitpid(run.pid, os.WNOHANG)
                    if pid:
                        break
                    if time.monotonic() > deadline:
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(run.pid, signal.SIGKILL)
                        os.waitpid(run.pid, 0)
                        break
                    time.sleep(0.005)
                # A job stopped at any point removes its partial files, but not one it had
                # just made and not yet noted (the stop can come between the two): what is
                # left, the job gone, is removed here.
                _remove_partial(self.jobs[run.k].paths)
                with contextlib.suppress(KeyError, ValueError):
                    self.selector.unregister(run.fd)
                os.close(run.fd)
            self.running.clear()
        finally:
            signal.signal(signal.SIGINT, previous)


def _run_here(k: int, job: Job, step, done) -> Any:
    reported = [0]

    def counted(n: int = 1) -> None:
        reported[0] += n
        step(n)
    result = [None]

    def write() -> None:
        result[0] = job.write(counted)
    write_files(job.paths, write)
    if reported[0] < job.units:
        step(job.units - reported[0])
    if done is not None:
        done(k, result[0])
    return result[0]


def _message(kind: str, payload: Any) -> bytes:
    body = pickle.dumps((kind, payload), protocol=pickle.HIGHEST_PROTOCOL)
    return struct.pack("<Q", len(body)) + body


class _Stop(KeyboardInterrupt):
    """The parent asked a job to stop."""


def _stop(signum, frame):
    raise _Stop()


def _child(job: Job, fd: int, mask) -> None:
    """The forked process: write the job's files, tell the parent, never return."""
    code = 0
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, _stop)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)

        def send(kind: str, payload: Any) -> None:
            data = _message(kind, payload)
            while data:
                data = data[os.write(fd, data):]
        try:
            result = [None]

            def write() -> None:
                result[0] = job.write(lambda n=1: send("step", n))
            write_files(job.paths, write)
            send("done", result[0])
        except KeyboardInterrupt:
            code = _STOPPED
        except CommandError as e:
            send("error", str(e))
        except Exception as e:  # a fault of quorvane itself: one line, as the command says it
            if os.environ.get("QUORVANE_TRACEBACK"):
                traceback.print_exc()
            send("error", f"internal error ({type(e).__name__}: {e}); QUORVANE_TRACEBACK=1 "
                          f"shows where")
    except BaseException:
        code = _STOPPED
    finally:
        with contextlib.suppress(Exception):
            sys.stdout.flush()
            sys.stderr.flush()
        os._exit(code)


def _status_text(status: int) -> str:
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        with contextlib.suppress(ValueError):
            return f"signal {signal.Signals(sig).name}"
        return f"signal {sig}"
    return f"exit status {os.WEXITSTATUS(status)}"


def _remove_partial(paths: list[Path]) -> None:
    """The temporaries a job killed outright left beside its files (formats.atomic's names)."""
    for p in paths:
        p = Path(p)
        for tmp in p.parent.glob(glob.escape(f".{p.name}.") + "*"
                                 + glob.escape(f".part{p.suffix}")):
            with contextlib.suppress(OSError):
                tmp.unlink()
