"""Files written side by side in forked processes: the same files and results as in turn, a
failure in one line with no partial file left, Ctrl-C ending every job."""
import errno
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from quorvane.cli.command import CommandError
from quorvane.cli.files import Interrupted, atomically
from quorvane.cli.side_by_side import Job, SideBySide

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")


def _text_job(path: Path, k: int) -> Job:
    def write(step):
        for _ in range(3):
            step(1)
        atomically(lambda tmp: tmp.write_text(f"job {k} in {os.getpid()}\n"))(path)
        return k * k
    return Job([path], write, units=3)


def _slow_job(path: Path) -> Job:
    """A job that stays inside its atomic write until it is stopped."""
    def write(step):
        def slowly(tmp):
            tmp.write_text("partial")
            time.sleep(60)
        atomically(slowly)(path)
    return Job([path], write)


def _leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("processes", [1, 3])
def test_jobs_give_their_files_results_and_progress_in_order(tmp_path, processes):
    steps, ended = [], []
    with SideBySide(processes, steps.append, lambda k, r: ended.append(k)) as side:
        for k in range(5):
            side.add(_text_job(tmp_path / f"f{k}.txt", k))
        assert side.wait() == [0, 1, 4, 9, 16]
    assert sum(steps) == 15 and sorted(ended) == list(range(5))
    assert _leftovers(tmp_path) == [f"f{k}.txt" for k in range(5)]
    pids = {(tmp_path / f"f{k}.txt").read_text().split()[-1] for k in range(5)}
    assert (pids == {str(os.getpid())}) == (processes == 1)


def _fails_full_disk(path: Path) -> Job:
    def write(step):
        def full(tmp):
            tmp.write_text("half")
            raise OSError(errno.ENOSPC, "No space left on device")
        atomically(full)(path)
    return Job([path], write)


def _dies(path: Path) -> Job:
    def write(step):
        def killed(tmp):
            tmp.write_text("half")
            os.kill(os.getpid(), signal.SIGKILL)
        atomically(killed)(path)
    return Job([path], write)


def _raises(path: Path) -> Job:
    def write(step):
        raise ValueError("a fault of the writer")
    return Job([path], write)


@pytest.mark.parametrize("failing, message", [
    (_fails_full_disk, r"^cannot write .*b\.png: the disk is full"),
    (_dies, r"^cannot write .*b\.png: the process writing it ended unexpectedly "
            r"\(signal SIGKILL\)$"),
    (_raises, r"^internal error \(ValueError: a fault of the writer\); QUORVANE_TRACEBACK=1"),
])
def test_a_failing_job_is_one_line_and_ends_the_others(tmp_path, failing, message):
    t0 = time.monotonic()
    with pytest.raises(CommandError, match=message):
        with SideBySide(3) as side:
            side.add(_slow_job(tmp_path / "a.gif"))
            side.add(failing(tmp_path / "b.png"))
            side.add(_text_job(tmp_path / "c.txt", 2))
            side.wait()
    assert time.monotonic() - t0 < 30  # the slow job was stopped, not waited for
    # Nothing half-written: the slow job removed its partial file when stopped, the one
    # killed outright had it removed for it.
    assert not [n for n in _leftovers(tmp_path) if n.startswith(".") or n != "c.txt"]


@pytest.mark.parametrize("failure, raised", [
    (RuntimeError("the parent's own work failed"), RuntimeError),
    (KeyboardInterrupt(), Interrupted),  # Ctrl-C during the parent's work: the job's file
])
def test_leaving_the_block_early_ends_the_jobs_started(tmp_path, failure, raised):
    with pytest.raises(raised) as e:
        with SideBySide(2) as side:
            side.add(_slow_job(tmp_path / "a.gif"))
            time.sleep(0.2)
            raise failure
    assert _leftovers(tmp_path) == []
    if raised is Interrupted:
        assert e.value.path == tmp_path / "a.gif"


CTRL_C = r"""
import sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[2])
from test_side_by_side import _slow_job
from quorvane.cli.files import Interrupted
from quorvane.cli.side_by_side import SideBySide
folder = Path(sys.argv[1])
try:
    with SideBySide(2) as side:
        side.add(_slow_job(folder / "a.gif"))
        side.add(_slow_job(folder / "b.png"))
        side.wait()
except Interrupted as e:
    print(f"interrupted while writing {Path(e.path).name}", flush=True)
    sys.exit(130)
"""


def test_ctrl_c_ends_every_job_and_leaves_no_partial_file(tmp_path):
    # Ctrl-C reaches the whole foreground process group: the parent and its jobs.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C, str(tmp_path),
                             str(Path(__file__).parent)], env=env, stdout=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while len([n for n in _leftovers(tmp_path) if n.endswith(".part.gif")
                   or n.endswith(".part.png")]) < 2:
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130 and out == "interrupted while writing a.gif\n"
    assert _leftovers(tmp_path) == []
