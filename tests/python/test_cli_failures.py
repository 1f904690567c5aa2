"""Every failure of the command line is one line `quorvane: error: ...` naming
the path and the cause, with a non-zero exit; no half-written file stays,
and no output folder is made before the arguments are checked."""
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import quorvane as qv
from quorvane import _native
from quorvane.cli import main
from conftest import BASE, ROOT, library_path


def _env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "python")
    env["QUORVANE_LIBRARY"] = library_path()
    env.update(extra)
    return env


def _error_line(stderr: str) -> str:
    """The one error line; nothing else of the failure on stderr."""
    assert "Traceback" not in stderr
    lines = [line for line in stderr.splitlines() if line.startswith("quorvane: error: ")]
    assert len(lines) == 1, stderr
    return lines[0]


@pytest.mark.parametrize("argv,message", [
    (["map", "geo-2x1d-europe", "--step", "0"], "step must be a non-zero finite number"),
    (["map", "geo-2x1d-europe", "--region", "50", "40", "0", "10"], "region gives no latitude rows"),
    (["map", "geo-2x1d-europe", "--workers", "0"], "workers must be a positive number of threads"),
    (["map", "geo-2x1d-europe", "--formats", "png,tif"], "--formats takes png, csv, asc; got tif"),
    (["map", "no-such"], "no scenario file or built-in scenario named 'no-such'"),
    (["ellipse", "geo-2x1d-europe", "--probability", "1"], "probability must lie in [0, 1)"),
    (["ellipse", "geo-2x1d-europe", "--at", "0", "95"], "latitude must lie in [-90, 90]"),
    (["ellipse", "geo-2x1d-europe", "--target", "Oslo"], "no target named Oslo"),
    (["demo", "--step", "-0"], "step must be a non-zero finite number"),
])
def test_checks_run_before_the_output_folder_is_made(tmp_path, capsys, argv, message):
    out = tmp_path / "new" / "out"
    assert main(argv + ["-o", str(out)]) == 1
    assert message in _error_line(capsys.readouterr().err)
    assert not (tmp_path / "new").exists()


@pytest.mark.parametrize("output,blocker,message", [
    ("file", "file", "cannot use {out} as the output folder: it is a file, not a folder"),
    ("file/out", "file", "cannot make the output folder {out}: {blocker} is a file, not a folder"),
    ("file/a/b", "file", "cannot make the output folder {out}: {blocker} is a file, not a folder"),
])
def test_a_file_in_the_way(tmp_path, capsys, output, blocker, message):
    (tmp_path / "file").write_text("the user's file\n")
    out = tmp_path / output
    assert main(["map", "leo-2dfo-trio", "--step", "5", "-o", str(out)]) == 1
    want = message.format(out=out, blocker=tmp_path / blocker)
    assert _error_line(capsys.readouterr().err) == f"quorvane: error: {want}"
    assert (tmp_path / "file").read_text() == "the user's file\n"


@pytest.fixture
def shared_folder():
    """A folder that an unprivileged user can reach (pytest's tmp_path is
    private to its owner)."""
    d = Path(tempfile.mkdtemp(prefix="quorvane-test-"))
    d.chmod(0o755)
    try:
        yield d
    finally:
        for p in d.rglob("*"):
            if p.is_dir():
                p.chmod(0o755)
        shutil.rmtree(d)


def _as_unprivileged(argv, home: Path):
    """Run the command line as a user that file permissions apply to: as
    ourselves when not root, else as nobody (root passes every permission
    check)."""
    cmd = [sys.executable, "-m", "quorvane", *argv]
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running as root and setpriv (util-linux) is missing: permission "
                        "bits would not apply")
        cmd = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", *cmd]
    return subprocess.run(cmd, env=_env(MPLCONFIGDIR=str(home), HOME=str(home)),
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("output,message", [
    ("locked", "cannot write into the output folder {out}: permission denied"),
    ("locked/out", "cannot make the output folder {out}: permission denied"),
])
def test_an_unwritable_folder(shared_folder, output, message):
    home = shared_folder / "home"
    home.mkdir(mode=0o777)
    home.chmod(0o777)
    (shared_folder / "locked").mkdir(mode=0o555)
    out = shared_folder / output
    r = _as_unprivileged(["map", "leo-2dfo-trio", "--step", "5", "-o", str(out)], home)
    assert r.returncode == 1, r.stderr
    assert _error_line(r.stderr) == "quorvane: error: " + message.format(out=out)
    assert list((shared_folder / "locked").iterdir()) == []


@contextlib.contextmanager
def _small_filesystem(path: Path, size: str):
    path.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here ({r.stderr.strip() or 'not root'})")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


@pytest.mark.parametrize("fmt,suffixes", [("csv", [".csv"]), ("asc", [".asc", ".prj"]),
                                          ("png", [".png"])])
def test_a_full_disk(tmp_path, capsys, fmt, suffixes):
    # 64 KiB hold none of these files of a 161 x 161 map.
    with _small_filesystem(tmp_path / "small", "64k") as out:
        code = main(["map", "geo-2x1d-europe", "--step", "0.5", "--formats", fmt,
                     "--no-ellipses", "-o", str(out)])
        left = sorted(p.name for p in out.iterdir())
    assert code == 1
    line = _error_line(capsys.readouterr().err)
    assert line == (f"quorvane: error: cannot write {out / 'geo-2x1d-europe'}{suffixes[0]}: "
                    "no space left on the device")
    assert left == []  # nothing half-written


def test_a_full_device_without_root(tmp_path, capsys):
    # /dev/full fails every write with ENOSPC: the same path as a full disk,
    # for any user. The user's link itself is left alone.
    (tmp_path / "geo-2x1d-europe.csv").symlink_to("/dev/full")
    code = main(["map", "geo-2x1d-europe", "--step", "2", "--formats", "csv", "-o",
                 str(tmp_path)])
    assert code == 1
    assert _error_line(capsys.readouterr().err) == (
        f"quorvane: error: cannot write {tmp_path / 'geo-2x1d-europe.csv'}: no space left on "
        "the device")


def test_ctrl_c_while_writing(tmp_path):
    # 1601 x 1601 rows of CSV take seconds to write: the signal comes while
    # the file grows. SIGINT as a terminal sends it (default disposition,
    # whatever this test runner's is).
    csv = tmp_path / "geo-2x1d-europe.csv"
    p = subprocess.Popen([sys.executable, "-m", "quorvane", "map", "geo-2x1d-europe", "--step",
                          "0.05", "--formats", "csv", "-o", str(tmp_path)],
                         env=_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 60
        while not (csv.exists() and csv.stat().st_size > 0):
            assert p.poll() is None, p.communicate()
            assert time.monotonic() < deadline, "the CSV never started"
            time.sleep(0.01)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 130
    assert _error_line(err) == (f"quorvane: error: interrupted while writing {csv}; the "
                                "partial file is removed")
    assert not csv.exists()


def test_an_interrupted_progress_bar_ends_its_line(monkeypatch, capsys):
    # Ctrl-C in the middle of a map: the error line must start a line of its
    # own, not follow "42%" on the bar's.
    copy, calls = _native.copy_block, []

    def interrupted_third(*args):
        calls.append(1)
        if len(calls) == 3:
            raise KeyboardInterrupt
        copy(*args)

    monkeypatch.setattr(_native, "copy_block", interrupted_third)
    with pytest.raises(KeyboardInterrupt):
        qv.gdop_map("2X1D", region=(0.0, 20.0, 0.0, 10.0), step=0.5, progress=True,
                    block_rows=4, **BASE["2X1D"])
    err = capsys.readouterr().err
    assert "%" in err and err.endswith("\n") and not err.rstrip().endswith("100%")
