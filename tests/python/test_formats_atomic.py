"""Never half-written: full disks, Ctrl-C and failing writers leave earlier files as they
were and no partial file; output names stay whole, safe and distinct."""
import os
import subprocess
import uuid
from pathlib import Path

import numpy as np
import pytest

import quorvane.formats.atomic as atomic
from formats_fixtures import METADATA, POINTS, ellipses, library_axes, gdop_like
from quorvane.formats.asc import write_ascii_grid
from quorvane.formats.atomic import WriteError, atomic_open
from quorvane.formats.csv import write_csv
from quorvane.formats.geojson import isoline_features, write_geojson
from quorvane.formats.geotiff import write_geotiff
from quorvane.formats.kml import write_kml
from quorvane.formats.names import OutputNames, file_stem
from quorvane.formats.netcdf import write_netcdf


def _map(step=0.05):
    lat, lon = library_axes(40.0, 46.0, -3.0, 5.0, step)
    return lat, lon, gdop_like(lat, lon)


# Each writer with the files it makes from one name.
WRITERS = {
    "csv": (lambda p, m: write_csv(p, *m), [".csv"]),
    "asc": (lambda p, m: write_ascii_grid(p, *m, 0.05), [".asc", ".prj", ".asc.aux.xml"]),
    "tif": (lambda p, m: write_geotiff(p, *m, METADATA), [".tif"]),
    "nc": (lambda p, m: write_netcdf(p, *m, METADATA), [".nc"]),
    "kml": (lambda p, m: write_kml(p, *m, METADATA, ellipses=ellipses(), points=POINTS),
            [".kml", "-overlay.png", "-legend.png"]),
    "kmz": (lambda p, m: write_kml(p, *m, METADATA, ellipses=ellipses()), [".kmz"]),
    "geojson": (lambda p, m: write_geojson(p, isoline_features(*m), METADATA,
                                           ellipses=ellipses()), [".geojson"]),
}


def _outputs(folder: Path, kind: str) -> list[Path]:
    return [folder / f"my.scenario.v2{s}" for s in WRITERS[kind][1]]


def _plant_earlier(files):
    for f in files:
        f.write_bytes(b"an earlier run's complete file\n")


def _assert_earlier_kept(folder, files):
    for f in files:
        assert f.read_bytes() == b"an earlier run's complete file\n", f"{f.name} was touched"
    assert sorted(folder.iterdir()) == sorted(files), "a temporary was left behind"


@pytest.mark.parametrize("kind", WRITERS)
def test_interrupt_before_the_rename_keeps_the_earlier_files(tmp_path, monkeypatch, kind):
    """Ctrl-C once every byte is written but before the files are in place."""
    files = _outputs(tmp_path, kind)
    _plant_earlier(files)

    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(atomic, "_default_mode", interrupted)
    with pytest.raises(KeyboardInterrupt):
        WRITERS[kind][0](files[0], _map())
    _assert_earlier_kept(tmp_path, files)
    monkeypatch.undo()
    WRITERS[kind][0](files[0], _map())  # and the next run succeeds
    assert all(f.stat().st_size > 40 for f in files)
    assert sorted(tmp_path.iterdir()) == sorted(files)


@pytest.mark.parametrize("failure", [KeyboardInterrupt, OSError(28, "No space left on device")])
@pytest.mark.parametrize("kind", ["csv", "csv in 3 processes", "asc"])
def test_text_writers_stopped_mid_file_leave_nothing_partial(tmp_path, monkeypatch, kind,
                                                             failure):
    psutil = pytest.importorskip("psutil")
    import quorvane.formats.asc as asc_mod
    import quorvane.formats.csv as csv_mod
    monkeypatch.setattr(csv_mod, "_CHUNK_BYTES", 16 * 1024)
    monkeypatch.setattr(asc_mod, "_CHUNK_BYTES", 16 * 1024)
    files = _outputs(tmp_path, kind.split()[0])
    _plant_earlier(files)
    rows = []
    # Children of this process from before (a multiprocessing resource tracker an earlier
    # test's cluster left) are not the writer's.
    before = set(psutil.Process().children())

    def progress(done, total):
        rows.append(done)
        if len(rows) == 3:
            raise failure

    lat, lon, v = _map()
    expected = KeyboardInterrupt if failure is KeyboardInterrupt else WriteError
    with pytest.raises(expected) as caught:
        if kind.startswith("csv"):
            write_csv(files[0], lat, lon, v, progress=progress, workers=3 if " " in kind else 1)
        else:
            write_ascii_grid(files[0], lat, lon, v, 0.05, progress=progress)
    assert rows[-1] < lat.size, "the failure came mid-file"
    if expected is WriteError:
        assert str(files[0]) in str(caught.value) and "No space left" in str(caught.value)
    _assert_earlier_kept(tmp_path, files)
    assert set(psutil.Process().children()) - before == set(), \
        "a formatting worker outlived the writer"


def test_a_library_failing_mid_write_is_one_error_naming_the_file(tmp_path, monkeypatch):
    import rasterio.io
    files = _outputs(tmp_path, "tif")
    _plant_earlier(files)

    real_write = rasterio.io.BufferedDatasetWriter.write

    def broken(self, data, *a, **k):
        real_write(self, data[: data.shape[0] // 2], *a, window=((0, data.shape[0] // 2),
                                                              (0, data.shape[1])))
        raise rasterio.errors.RasterioIOError("write failed: I/O error")

    monkeypatch.setattr(rasterio.io.BufferedDatasetWriter, "write", broken)
    with pytest.raises(WriteError, match=r"my\.scenario\.v2\.tif.*I/O error"):
        WRITERS["tif"][0](files[0], _map())
    _assert_earlier_kept(tmp_path, files)


@pytest.fixture
def small_filesystem():
    """A 64 KiB tmpfs, when this process may mount one (root); skipped otherwise."""
    where = Path(f"/tmp/quorvane-full-{uuid.uuid4().hex[:8]}")
    where.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(where)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        where.rmdir()
        pytest.skip(f"cannot mount a small tmpfs: {r.stderr.strip() or 'not root'}")
    try:
        yield where
    finally:
        # Lazily: HDF5 keeps a failed file open (already unlinked) until exit.
        subprocess.run(["umount", "-l", str(where)], check=True)
        where.rmdir()


@pytest.mark.parametrize("kind", WRITERS)
def test_full_disk_keeps_the_earlier_files_and_names_the_file(small_filesystem, kind):
    files = _outputs(small_filesystem, kind)
    _plant_earlier(files)
    lat, lon = library_axes(30.0, 50.0, -10.0, 10.0, 0.02)  # ~1 million nodes, > 64 KiB
    smooth = gdop_like(lat, lon)
    # Noise, so the rasters do not compress below 64 KiB; the isolines of a
    # noisy map would be needlessly many, and the smooth map's fill 64 KiB.
    noise = np.random.default_rng(3).lognormal(0.0, 0.1, smooth.shape)
    big = (lat, lon, smooth if kind == "geojson" else smooth * noise)
    with pytest.raises(WriteError) as caught:
        WRITERS[kind][0](files[0], big)
    message = str(caught.value)
    assert str(files[0]) in message and ("disk is full" in message
                                         or "not enough disk space" in message)
    _assert_earlier_kept(small_filesystem, files)


def test_geotiff_whose_last_tiles_fail_at_close_is_not_kept(small_filesystem):
    # A smooth map compresses so well that GDAL writes nothing until the file
    # is closed; the full disk is then reported only to GDAL's error handler,
    # and a truncated GeoTIFF must not be renamed into place.
    files = _outputs(small_filesystem, "tif")
    _plant_earlier(files)
    lat, lon = library_axes(30.0, 50.0, -10.0, 10.0, 0.04)  # a 109 kB file
    with pytest.raises(WriteError, match="disk is full"):
        write_geotiff(files[0], lat, lon, gdop_like(lat, lon), METADATA)
    _assert_earlier_kept(small_filesystem, files)


def test_a_finished_file_has_the_usual_permissions(tmp_path):
    old = os.umask(0o022)
    try:
        with atomic_open(tmp_path / "x.txt", "w") as f:
            f.write("x")
    finally:
        os.umask(old)
    assert (tmp_path / "x.txt").stat().st_mode & 0o777 == 0o644


def test_a_missing_folder_is_an_error_naming_the_file(tmp_path):
    with pytest.raises(WriteError, match="nowhere/x.csv"):
        write_csv(tmp_path / "nowhere" / "x.csv", *_map())


# ---------------------------------------------------------------------------
# Names

@pytest.mark.parametrize("name,stem", [
    ("my.scenario.v2", "my.scenario.v2"),      # kept whole: the suffix is appended
    ("geo-2x1d-europe", "geo-2x1d-europe"),
    (".", "%2E"), ("..", "%2E%2E"), (".hidden", "%2Ehidden"), ("end.", "end%2E"),
    ("Site A", "Site%20A"), ("Site/A", "Site%2FA"), ("a\\b", "a%5Cb"), ("100%", "100%25"),
    ("Zürich", "Zürich"), ("tab\there", "tab%09here"), ("CON", "CO%4E"), ("nul.txt", "nu%6C.txt"),
])
def test_file_stems_are_whole_safe_and_one_to_one(name, stem):
    assert file_stem(name) == stem


def test_names_never_leave_the_folder_nor_overwrite_each_other(tmp_path):
    names = OutputNames(tmp_path)
    paths = [names.path(".csv", "my.scenario.v2"), names.path(".csv", "my.scenario.v1"),
             names.path(".csv", "."), names.path(".csv", ".."), names.path(".csv", "../up"),
             names.path(".png", "s", "ellipse", "Site A"),
             names.path(".png", "s", "ellipse", "Site/A")]
    assert paths[0].name == "my.scenario.v2.csv" and paths[1].name == "my.scenario.v1.csv"
    assert len(set(paths)) == len(paths)
    for p in paths:
        assert p.parent == tmp_path and p.resolve().parent == tmp_path.resolve()
        p.write_text("x")  # every one is a plain file name the system accepts
    assert len(list(tmp_path.iterdir())) == len(paths)
    assert names.path(".csv", "my.scenario.v2") == paths[0]  # the same output asked twice


@pytest.mark.parametrize("first,second", [
    (("Site",), ("site",)),                        # one file where case is ignored
    (("a-b", "c"), ("a", "b-c")),                  # joined parts meet
])
def test_colliding_names_are_refused_naming_both(tmp_path, first, second):
    names = OutputNames(tmp_path)
    names.path(".png", *first)
    with pytest.raises(ValueError, match="would both be written") as caught:
        names.path(".png", *second)
    assert repr(first[-1]) in str(caught.value) and repr(second[-1]) in str(caught.value)


@pytest.mark.parametrize("bad", ["", None, "x" * 300])
def test_unusable_names_are_refused(bad):
    with pytest.raises(ValueError):
        file_stem(bad)
