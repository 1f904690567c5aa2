"""`quorvane map --formats ...` end to end: every file read back by the tools a
GIS user has (gdalinfo, gdallocationinfo, ogrinfo), the vector shapes valid,
and the output names kept whole, inside the folder and distinct."""
import json
import math
import zipfile

import numpy as np
import pytest
import xarray as xr
from shapely.geometry import shape

import quorvane as qv
from conftest import assert_bit_equal
from formats_fixtures import tool, value_at
from quorvane.cli import main
from quorvane.scenario import builtin_path, geodetic_to_ecef, sub_point

ALL = "png,tif,nc,kml,kmz,geojson,csv,asc"
STEP = 2.5


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    out = tmp_path_factory.mktemp("formats")
    assert main(["map", "geo-2x1d-europe", "--step", str(STEP), "--formats", ALL,
                 "--isolines", "500,1000,2000", "-o", str(out)]) == 0
    scn = qv.load_scenario("geo-2x1d-europe")
    return out, scn, scn.gdop_map(step=STEP)


def _nodes(gmap):
    """A few nodes with values, the corners and the middle among them (i, j)."""
    rows, cols = gmap.shape
    picks = [(0, 0), (rows - 1, cols - 1), (0, cols - 1), (rows - 1, 0), (rows // 2, cols // 3),
             (rows // 3, cols // 2)]
    return [(i, j) for i, j in picks if math.isfinite(gmap.values[i, j])]


def test_every_format_is_written_and_only_those(written):
    out, _, _ = written
    stem = "geo-2x1d-europe"
    assert sorted(p.name for p in out.iterdir()) == sorted(
        f"{stem}{s}" for s in (".png", ".tif", ".nc", ".kml", "-overlay.png", "-legend.png",
                               ".kmz", ".geojson", ".csv", ".asc", ".prj", ".asc.aux.xml"))


@pytest.mark.parametrize("fmt", ["tif", "nc", "asc"])
def test_rasters_give_each_nodes_value_at_its_position(written, fmt):
    out, _, gmap = written
    path = out / f"geo-2x1d-europe.{fmt}"
    info = tool("gdalinfo", str(path))
    if fmt == "tif":
        assert "LAYOUT=COG" in info and "EPSG\",4326" in info and "CRS_NOTE=" in info
    source = f"NETCDF:{path}:gdop" if fmt == "nc" else str(path)
    if fmt != "nc":  # the unit travels with the grid (the ASCII grid's in its sidecar)
        assert "Unit Type: m" in tool("gdalinfo", source)
    for i, j in _nodes(gmap):
        got = value_at(source, gmap.lon[j], gmap.lat[i])
        want = float(gmap.values[i, j])
        if fmt == "tif":  # float32 by default: the node's value rounded once
            assert got == pytest.approx(float(np.float32(want)), rel=1e-12)
        elif fmt == "nc":  # gdallocationinfo prints 15 digits
            assert got == pytest.approx(want, rel=1e-14)
        else:  # 10 digits in the text, read as float32
            assert got == pytest.approx(want, rel=1e-7)


def test_netcdf_and_csv_read_back_bit_identical(written):
    out, _, gmap = written
    with xr.open_dataset(out / "geo-2x1d-europe.nc") as ds:
        assert_bit_equal(ds["gdop"].values, gmap.values)
        assert ds["gdop"].attrs["units"] == "m" and ds.attrs["scenario"] == "geo-2x1d-europe"
    table = np.loadtxt(out / "geo-2x1d-europe.csv", delimiter=",", skiprows=1)
    assert_bit_equal(table[:, 2], gmap.values.reshape(-1))


def test_tif_float64_keeps_every_bit(tmp_path):
    assert main(["map", "leo-2dfo-trio", "--step", "5", "--formats", "tif", "--tif-dtype",
                 "float64", "-o", str(tmp_path)]) == 0
    import rasterio
    gmap = qv.load_scenario("leo-2dfo-trio").gdop_map(step=5.0)
    with rasterio.open(tmp_path / "leo-2dfo-trio.tif") as src:
        assert src.dtypes == ("float64",)
        north_up = gmap.values[::-1] if gmap.lat[0] < gmap.lat[-1] else gmap.values
        assert_bit_equal(src.read(1), north_up)


def _ogr_layers(path) -> dict:
    layers, name = {}, None
    for line in tool("ogrinfo", "-ro", "-al", "-so", str(path)).splitlines():
        if line.startswith("Layer name:"):
            name = line.split(":", 1)[1].strip()
        elif line.startswith("Feature Count:") and name is not None:
            layers[name] = int(line.split(":", 1)[1])
    return layers


@pytest.mark.parametrize("suffix", [".kml", ".kmz"])
def test_kml_and_kmz_hold_the_map_ellipses_and_places(written, suffix):
    out, scn, _ = written
    path = out / f"geo-2x1d-europe{suffix}"
    assert _ogr_layers(path) == {"GDOP map": 1, "Error ellipses": len(scn.targets),
                                 "Targets": len(scn.targets), "Stations": 1, "References": 1,
                                 "Satellite sub-points": 2}
    if suffix == ".kmz":
        with zipfile.ZipFile(path) as z:
            assert z.namelist()[0] == "doc.kml"
            text = z.read("doc.kml").decode("utf-8")
    else:
        text = path.read_text(encoding="utf-8")
    for s in scn.satellites:  # geodetic sub-points
        lon, lat = sub_point(s.state)
        assert f"{lon!r},{lat!r},0" in text
    assert "Madrid" in text and "Paris" in text and "Milan" in text


def test_geojson_isolines_ellipses_and_places_are_valid(written):
    out, scn, gmap = written
    path = out / "geo-2x1d-europe.geojson"
    assert _ogr_layers(path) == {"geo-2x1d-europe": 3 + 2 * len(scn.targets) + 4}
    doc = json.loads(path.read_text())
    kinds = {}
    for f in doc["features"]:
        kinds.setdefault(f["properties"]["kind"], []).append(f)
        if f["geometry"] is not None:
            assert shape(f["geometry"]).is_valid, f["properties"]
    assert [f["properties"]["level"] for f in kinds["isoline"]] == [500.0, 1000.0, 2000.0]
    # Where GDOP <= 1 km: the nodes below it lie inside (off the region's edge).
    region = shape(kinds["isoline"][1]["geometry"])
    from shapely.geometry import Point
    i, j = np.unravel_index(np.nanargmin(gmap.values), gmap.shape)
    assert region.contains(Point(gmap.lon[j], gmap.lat[i]))
    ellipse = kinds["ellipse"][0]["properties"]
    e = scn.error_ellipse(scn.targets[0])
    assert ellipse["semi_major_m"] == e.semi_major and ellipse["probability"] == e.probability
    assert ellipse["azimuth_deg"] == e.azimuth and ellipse["kappa"] == e.kappa
    assert [f["properties"]["name"] for f in kinds["target"]] == [t.name for t in scn.targets]
    assert len(kinds["satellite"]) == 2 and kinds["station"][0]["properties"]["name"] == "Paris"


def test_geodetic_sub_point_of_an_inclined_satellite():
    # A satellite above 45 N at 1000 km: the geodetic sub-point is the point it
    # was placed over; the geocentric latitude would be 0.17 degree less.
    lon, lat = sub_point(geodetic_to_ecef(10.0, 45.0, 1.0e6))
    assert lon == pytest.approx(10.0, abs=1e-12) and lat == pytest.approx(45.0, abs=1e-12)
    assert sub_point((0.0, 0.0, -7.0e6))[1] == -90.0


def _scenario(tmp_path, name, targets):
    text = builtin_path("geo-2x1d-europe").read_text(encoding="utf-8")
    head, _, _ = text.partition("[[target]]")
    head = head.replace('name = "geo-2x1d-europe"', f'name = "{name}"')
    for t in targets:
        head += f'[[target]]\nname = "{t}"\nlon_deg = 2.0\nlat_deg = 45.0\n\n'
    path = tmp_path / "s.toml"
    path.write_text(head, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("name,targets,want", [
    ("my.scenario.v2", ["Site A", "Site/A"],
     ["my.scenario.v2-ellipse-Site%20A.png", "my.scenario.v2-ellipse-Site%2FA.png",
      "my.scenario.v2-ellipses.geojson", "my.scenario.v2.png", "my.scenario.v2.tif"]),
    (".", [], ["%2E.png", "%2E.tif"]),
    ("../up", [], ["%2E%2E%2Fup.png", "%2E%2E%2Fup.tif"]),
])
def test_output_names_stay_whole_inside_and_distinct(tmp_path, capsys, name, targets, want):
    scn = _scenario(tmp_path, name, targets)
    out = tmp_path / "out"
    assert main(["map", scn, "--step", "5", "-o", str(out)]) == 0
    if targets:
        assert main(["ellipse", scn, "-o", str(out)]) == 0
    assert sorted(p.name for p in out.iterdir()) == sorted(want)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "s.toml"]


def test_names_meeting_without_case_are_refused(tmp_path, capsys):
    scn = _scenario(tmp_path, "s", ["Site", "site"])
    assert main(["ellipse", scn, "-o", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert err.count("quorvane: error: ") == 1 and "rename one of them" in err
    assert list((tmp_path / "out").iterdir()) == []


def test_memory_too_small_is_refused_before_computing(monkeypatch, tmp_path, capsys):
    from quorvane import footprint
    monkeypatch.setattr(footprint, "available_memory", lambda: 600 * 2**20)
    # 3201 x 3201 nodes: an 82 MB map, its COG peak some 370 MB, the KMZ's 450 MB.
    code = main(["map", "geo-2x1d-europe", "--step", "0.025", "--formats", "png,tif,kmz",
                 "-o", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert code == 1 and "points in" not in err
    line = err.strip()
    assert line.startswith("quorvane: error: geo-2x1d-europe: a map of 3201 x 3201 points "
                           "written as png,tif,kmz needs about ")
    assert "600 MB is available: use a coarser step (--step 0.05)" in line
    assert "fewer --formats (without kmz)" in line
    assert not (tmp_path / "out").exists()


def test_large_text_files_show_progress_on_stderr(tmp_path, capsys):
    # 1067 x 1067 nodes: above the million from which a bar is shown.
    assert main(["map", "geo-2x1d-europe", "--step", "0.075", "--formats", "csv,asc",
                 "--no-ellipses", "-o", str(tmp_path)]) == 0
    captured = capsys.readouterr()
    for name in ("geo-2x1d-europe.csv", "geo-2x1d-europe.asc"):
        bar = [line for line in captured.err.split("\n") if f"writing {name}" in line]
        assert len(bar) == 1 and bar[0].endswith("100%"), captured.err
    assert "writing" not in captured.out
