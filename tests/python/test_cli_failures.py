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
    (["map", "geo-2x1d-europe", "--formats", "png,tiff"],
     "--formats takes png, tif, nc, kml, kmz, geojson, csv, asc; got tiff"),
    (["map", "geo-2x1d-europe", "--formats", ","], "--formats names no format"),
    (["map", "geo-2x1d-europe", "--isolines", "500,-1"], "--isolines takes positive GDOP"),
    (["map", "geo-2x1d-europe", "--isolines", "1km"], "--isolines takes positive GDOP"),
    (["map", "no-such"], "no scenario file or built-in scenario named 'no-such'"),
    (["ellipse", "geo-2x1d-europe", "--probability", "1"], "probability must lie in [0, 1)"),
    (["ellipse", "geo-2x1d-europe", "--at", "0", "95"], "latitude must lie in [-90, 90]"),
    (["ellipse", "geo-2x1d-europe", "--target", "Oslo"], "no target named Oslo"),
    (["demo", "--step", "-0"], "step must be a non-zero finite number"),
    (["demo", "--scenarios", "geo-2x1d-wide,no-such"],
     "--scenarios: no built-in scenario no-such; built-in: geo-2x1d-europe"),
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
    check), with a copy of the package and the library in home, since the
    checkout may lie in a folder only its owner can read."""
    cmd = [sys.executable, "-m", "quorvane", *argv]
    env = _env(MPLCONFIGDIR=str(home), HOME=str(home))
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running as root and setpriv (util-linux) is missing: permission "
                        "bits would not apply")
        cmd = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", *cmd]
        shutil.copytree(ROOT / "python" / "quorvane", home / "python" / "quorvane",
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(library_path(), home / "libquorvane.so")
        for p in [home, *home.rglob("*")]:
            p.chmod(0o755 if p.is_dir() else 0o644)
        env.update(PYTHONPATH=str(home / "python"), QUORVANE_LIBRARY=str(home / "libquorvane.so"))
    return subprocess.run(cmd, env=env, cwd=home, capture_output=True, text=True, timeout=120)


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


# A 161 x 161 map: each format's file is larger than its filesystem.
FULL_DISK = [("csv", [".csv"], "64k"), ("asc", [".asc", ".prj", ".asc.aux.xml"], "64k"),
             ("png", [".png"], "64k"), ("tif", [".tif"], "8k"), ("nc", [".nc"], "64k"),
             ("kmz", [".kmz"], "8k"), ("geojson", [".geojson"], "8k")]


@pytest.mark.parametrize("fmt,suffixes,size", FULL_DISK, ids=[f[0] for f in FULL_DISK])
def test_a_disk_too_small_is_refused_before_computing(tmp_path, capsys, fmt, suffixes, size):
    with _small_filesystem(tmp_path / "small", size) as out:
        code = main(["map", "geo-2x1d-europe", "--step", "0.5", "--formats", fmt,
                     "--no-ellipses", "-o", str(out)])
        left = sorted(p.name for p in out.iterdir())
    assert code == 1
    err = capsys.readouterr().err
    line = _error_line(err)
    assert line.startswith(f"quorvane: error: cannot write {out / 'geo-2x1d-europe'}"
                           f"{suffixes[0]}: not enough disk space")
    assert f"for the {fmt} files of a 161 x 161 map" in line and "--step" in line
    assert "points in" not in err  # refused before the map was computed
    assert left == []


@pytest.mark.parametrize("fmt,suffixes,size", FULL_DISK, ids=[f[0] for f in FULL_DISK])
def test_a_disk_filled_by_another_leaves_no_partial_file(tmp_path, capsys, monkeypatch, fmt,
                                                       suffixes, size):
    # Another program fills the disk after the check: the write itself fails.
    from quorvane.cli import space
    monkeypatch.setattr(space, "check_space", lambda path, need: None)
    with _small_filesystem(tmp_path / "small", size) as out:
        code = main(["map", "geo-2x1d-europe", "--step", "0.5", "--formats", fmt,
                     "--no-ellipses", "-o", str(out)])
        left = sorted(p.name for p in out.iterdir())
    assert code == 1
    line = _error_line(capsys.readouterr().err)
    assert line.startswith(f"quorvane: error: cannot write {out / 'geo-2x1d-europe'}"
                           f"{suffixes[0]}: ")
    assert "disk is full" in line or "not enough disk space" in line
    assert left == []  # nothing half-written


def test_a_full_disk_at_sync_without_root(tmp_path, capsys, monkeypatch):
    # A file system may report the full disk only when the data are synced
    # (delayed allocation, network file systems): the same path for any user.
    import quorvane.formats.atomic as atomic
    earlier = tmp_path / "geo-2x1d-europe.tif"
    earlier.write_bytes(b"the first run's file\n")
    tif_sync = []

    def full(path):
        if str(path).endswith(".tif"):
            tif_sync.append(path)
            raise OSError(28, "No space left on device")

    monkeypatch.setattr(atomic, "_fsync", full)
    code = main(["map", "geo-2x1d-europe", "--step", "2", "--formats", "png,tif", "-o",
                 str(tmp_path)])
    assert code == 1 and tif_sync
    assert _error_line(capsys.readouterr().err) == (
        f"quorvane: error: cannot write {earlier}: the disk is full (No space left on device)")
    assert earlier.read_bytes() == b"the first run's file\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["geo-2x1d-europe.png",
                                                          "geo-2x1d-europe.tif"]


def test_a_second_run_that_fails_leaves_the_first_runs_files(tmp_path, capsys, monkeypatch):
    assert main(["map", "geo-2x1d-europe", "--step", "2", "--formats", "tif,csv,asc",
                 "-o", str(tmp_path)]) == 0
    first = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    import quorvane.formats.asc as asc

    def broken(*a, **k):
        raise RuntimeError("a writer's fault")

    monkeypatch.setattr(asc, "write_ascii_grid", broken)
    # A finer map this time: every file would differ.
    assert main(["map", "geo-2x1d-europe", "--step", "1", "--formats", "tif,csv,asc",
                 "-o", str(tmp_path)]) == 1
    assert "internal error (RuntimeError: a writer's fault)" in _error_line(
        capsys.readouterr().err)
    now = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    # The formats before the failing one are the new run's; the failing one's
    # and those after it are the first run's, whole; nothing else is there.
    assert set(now) == set(first)
    assert now["geo-2x1d-europe.asc"] == first["geo-2x1d-europe.asc"]
    assert now["geo-2x1d-europe.prj"] == first["geo-2x1d-europe.prj"]
    assert now["geo-2x1d-europe.csv"] != first["geo-2x1d-europe.csv"]


def test_ctrl_c_while_writing(tmp_path):
    # 2667 x 2667 rows of CSV take a while to write: the signal comes while
    # the temporary grows. SIGINT as a terminal sends it (default
    # disposition, whatever this test runner's is).
    csv = tmp_path / "geo-2x1d-europe.csv"
    tif = tmp_path / "geo-2x1d-europe.tif"
    csv.write_bytes(b"the first run's table\n")
    tif.write_bytes(b"the first run's raster\n")
    p = subprocess.Popen([sys.executable, "-m", "quorvane", "map", "geo-2x1d-europe", "--step",
                          "0.03", "--formats", "csv,asc", "-o", str(tmp_path)],
                         env=_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 60
        while not any(t.stat().st_size > 0 for t in tmp_path.glob(".geo-2x1d-europe.csv.*")):
            assert p.poll() is None, p.communicate()
            assert time.monotonic() < deadline, "the CSV never started"
            time.sleep(0.005)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 130
    assert _error_line(err) == (f"quorvane: error: interrupted while writing {csv}; the "
                                "partial file is removed")
    assert csv.read_bytes() == b"the first run's table\n"
    assert tif.read_bytes() == b"the first run's raster\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == [csv.name, tif.name]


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
