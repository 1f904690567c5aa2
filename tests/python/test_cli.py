"""The command line writes PNG, CSV, ESRI ASCII grid and GeoJSON files that
read back to the package's values, for every built-in scenario."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from matplotlib import image

import quorvane as qv
from quorvane.__main__ import main
from conftest import ROOT, assert_bit_equal, library_path

SCENARIOS = qv.builtin_scenarios()
STEP = "2.5"  # coarse grids keep the suite quick
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "python")
    env["QUORVANE_LIBRARY"] = library_path()
    return env


def _read_png(path):
    assert path.read_bytes()[:8] == PNG_SIGNATURE
    pixels = image.imread(str(path))
    assert pixels.shape[0] > 300 and pixels.shape[1] > 300
    # A picture, not a blank page: many distinct colours.
    rgba = np.ascontiguousarray((pixels[:, :, :3] * 255).astype(np.uint32))
    packed = (rgba[:, :, 0] << 16) | (rgba[:, :, 1] << 8) | rgba[:, :, 2]
    assert np.unique(packed).size > 100
    return pixels


def _read_ascii_grid(path):
    lines = path.read_text().splitlines()
    header = dict(line.split() for line in lines[:6])
    values = np.loadtxt(lines[6:], ndmin=2)
    return header, values


def test_builtin_scenarios_cover_every_configuration():
    assert sorted({qv.load_scenario(n).configuration for n in SCENARIOS}) == [
        "2DFO", "2X1D", "DTFO", "constellation"]


@pytest.mark.parametrize("name", SCENARIOS)
def test_map_writes_png_csv_and_ascii_grid(tmp_path, name, capsys):
    assert main(["map", name, "-o", str(tmp_path), "--step", STEP,
                 "--formats", "png,csv,asc"]) == 0
    want = qv.load_scenario(name).gdop_map(step=float(STEP))
    _read_png(tmp_path / f"{name}.png")

    table = np.loadtxt(tmp_path / f"{name}.csv", delimiter=",", skiprows=1)
    assert (tmp_path / f"{name}.csv").read_text().splitlines()[0] == "lat_deg,lon_deg,gdop_m"
    rows, cols = want.shape
    assert table.shape == (rows * cols, 3)
    # The axes in 9 decimals, longitudes in [-180, 180] (a map across 180 has
    # continuous ones): within 5e-10 degrees (0.06 mm) of the library's nodes.
    lon = np.where(want.lon > 180.0, want.lon - 360.0, want.lon)
    np.testing.assert_allclose(table[:, 0], np.repeat(want.lat, cols), rtol=0, atol=5e-10)
    np.testing.assert_allclose(table[:, 1], np.tile(lon, rows), rtol=0, atol=5e-10)
    assert np.abs(table[:, 1]).max() <= 180.0 and np.abs(table[:, 0]).max() <= 90.0
    assert_bit_equal(table[:, 2], want.values.reshape(-1))  # 17 digits round-trip

    header, grid = _read_ascii_grid(tmp_path / f"{name}.asc")
    assert (int(header["ncols"]), int(header["nrows"])) == (cols, rows)
    assert float(header["xllcenter"]) == pytest.approx(lon[0], abs=5e-10)
    assert float(header["yllcenter"]) == pytest.approx(want.lat[0], abs=5e-10)
    assert float(header["cellsize"]) == float(STEP)
    finite = np.isfinite(want.values[::-1])  # rows run north to south
    assert np.all(grid[~finite] == float(header["NODATA_value"]))
    # 10 significant digits in the file.
    np.testing.assert_allclose(grid[finite], want.values[::-1][finite], rtol=1e-9)
    assert "GEOGCS" in (tmp_path / f"{name}.prj").read_text()
    assert "GDOP from" in capsys.readouterr().out


@pytest.mark.parametrize("name", SCENARIOS)
def test_ellipse_writes_png_and_geojson(tmp_path, name, capsys):
    assert main(["ellipse", name, "-o", str(tmp_path)]) == 0
    scn = qv.load_scenario(name)
    out = capsys.readouterr().out
    assert "semi-major" in out and "azimuth" in out
    doc = json.loads((tmp_path / f"{name}-ellipses.geojson").read_text())
    assert doc["type"] == "FeatureCollection"
    assert len(doc["features"]) == len(scn.targets)
    for feature, target in zip(doc["features"], scn.targets):
        e = scn.error_ellipse(target)
        props = feature["properties"]
        if not e.visible:  # out of sight: no ring, the reason in one line
            assert feature["geometry"] is None and props["visible"] is False
            assert "out of sight" in props["note"] and f"no ellipse at {target.name}" in out
            continue
        ring = np.array(feature["geometry"]["coordinates"][0])
        assert feature["geometry"]["type"] == "Polygon"
        assert ring.shape == (316, 2) and np.all(ring[0] == ring[-1])  # one closed turn
        lon, lat = e.ring()
        assert_bit_equal(ring[:, 0], lon)
        assert_bit_equal(ring[:, 1], lat)
        # Counter-clockwise (right-hand rule): positive shoelace area.
        x, y = ring[:, 0], ring[:, 1]
        assert np.sum(x[:-1] * y[1:] - x[1:] * y[:-1]) > 0
        props = feature["properties"]
        assert props["name"] == target.name
        assert props["semi_major_m"] == e.semi_major >= props["semi_minor_m"] > 0
        assert 0 <= props["azimuth_deg"] < 180
        assert props["probability"] == e.probability and props["kind"] == "ellipse"
        _read_png(tmp_path / f"{name}-ellipse-{target.name}.png")


def test_ellipse_at_a_point(tmp_path, capsys):
    assert main(["ellipse", "leo-2dfo-trio", "--at", "20", "35", "--probability", "0.5",
                 "-o", str(tmp_path)]) == 0
    assert "20E 35N" in capsys.readouterr().out


@pytest.mark.parametrize("argv,message", [
    (["map", "no-such"], "no scenario file or built-in scenario named 'no-such'"),
    (["map", "geo-2x1d-europe", "--step", "0"], "step must be a non-zero finite number"),
    (["map", "geo-2x1d-europe", "--formats", "png,jpg"],
     "--formats takes png, tif, nc, kml, kmz, geojson, csv, asc; got jpg"),
    (["ellipse", "geo-2x1d-europe", "--probability", "1"], "probability must lie in [0, 1)"),
    (["ellipse", "geo-2x1d-europe", "--target", "Oslo"], "no target named Oslo"),
])
def test_cli_reports_bad_input(tmp_path, argv, message, capsys):
    assert main(argv + ["-o", str(tmp_path)]) == 1
    assert message in capsys.readouterr().err


# The demo on a few scenarios: a map with nodes out of sight, and the pair it
# compares side by side (every scenario's own commands are tested on their own).
DEMO_SUBSET = ("geo-2x1d-wide", "geo-constellation-europe", "geo-dtfo-europe")


def test_demo_as_a_module(tmp_path):
    r = subprocess.run([sys.executable, "-m", "quorvane", "demo", "-o", str(tmp_path),
                        "--step", "3", "--scenarios", ",".join(DEMO_SUBSET)], env=_env(),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    for name in DEMO_SUBSET:
        _read_png(tmp_path / f"{name}.png")
        _read_png(tmp_path / f"{name}-budget.png")
        assert str((tmp_path / f"{name}.png").resolve()) in r.stdout
    assert r.stdout.count("error budget, median share of the variance") == len(DEMO_SUBSET)
    # Each job's lines together, in the scenarios' order, though they ran at once.
    firsts = [r.stdout.index(f"{name}: ") for name in DEMO_SUBSET]
    assert firsts == sorted(firsts)
    _read_png(tmp_path / "geo-constellation-europe-vs-geo-dtfo-europe.png")


def test_help_for_a_newcomer():
    r = subprocess.run([sys.executable, "-m", "quorvane", "--help"], env=_env(),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0
    for word in ("map", "ellipse", "demo", "scenarios", "2X1D", "DTFO", "2DFO", "examples"):
        assert word in r.stdout


def test_missing_library_gives_the_clear_error(tmp_path):
    env = _env()
    env["QUORVANE_LIBRARY"] = str(tmp_path / "nowhere" / "libquorvane.so")
    r = subprocess.run([sys.executable, "-m", "quorvane", "map", "geo-2x1d-europe",
                        "-o", str(tmp_path)], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 1
    assert "cannot load the quorvane shared library" in r.stderr
    assert str(tmp_path / "nowhere" / "libquorvane.so") in r.stderr
    assert "QUORVANE_LIBRARY" in r.stderr


def test_map_picture_without_coastline_data(tmp_path, monkeypatch):
    # Without cartopy or its data the map is drawn all the same, never waiting
    # for a download.
    from quorvane import plot
    monkeypatch.setattr(plot, "_gshhs_path", lambda: None)
    plot.coastlines.cache_clear()
    try:
        scn = qv.load_scenario("leo-2dfo-trio")
        fig = plot.plot_map(scn.gdop_map(step=2.0), scenario=scn, ellipses=scn.error_ellipses())
        labels = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
        assert not any("coastline" in t for t in labels)
        plot.save(fig, tmp_path / "bare.png")
        _read_png(tmp_path / "bare.png")
    finally:
        plot.coastlines.cache_clear()


def test_coastlines_come_from_the_local_gshhs_file():
    from quorvane import plot
    path = plot._gshhs_path()
    if path is None:
        pytest.skip("cartopy or python-cartopy-data is not installed")
    assert path.endswith("GSHHS_c_L1.shp")
    assert len(plot.coastlines()) > 100
