"""KML/KMZ and GeoJSON: opened by GDAL's drivers, every polygon valid and closed."""
import json
import xml.etree.ElementTree as ET
import zipfile

import numpy as np
import pytest
from PIL import Image
from shapely.geometry import Point as ShapelyPoint
from shapely.geometry import shape

from formats_fixtures import METADATA, POINTS, ellipses, maps, tool
from quorvane.formats.geojson import isoline_features, write_geojson
from quorvane.formats.kml import KML_NS, write_kml
from quorvane.formats.shapes import ellipse_ring

MAPS = maps()
K = {"k": KML_NS}


def _ogr_layers(path) -> dict:
    """Layer name -> feature count, as ogrinfo reports them."""
    out = tool("ogrinfo", "-ro", "-al", "-so", str(path))
    layers, name = {}, None
    for line in out.splitlines():
        if line.startswith("Layer name:"):
            name = line.split(":", 1)[1].strip()
        elif line.startswith("Feature Count:") and name is not None:
            layers[name] = int(line.split(":", 1)[1])
    return layers


def _rings(doc):
    for pm in doc.iter(f"{{{KML_NS}}}Placemark"):
        c = pm.find(".//k:LinearRing/k:coordinates", K)
        if c is not None:
            yield pm.find("k:name", K).text, np.array(
                [[float(v) for v in t.split(",")] for t in c.text.split()])


@pytest.mark.parametrize("name,lat,lon,values,step", MAPS, ids=[m[0] for m in MAPS])
def test_kml_beside_its_images_opens_in_gdal_with_a_folder_per_kind(tmp_path, name, lat, lon,
                                                                  values, step):
    files = write_kml(tmp_path / "my.scenario.v2.kml", lat, lon, values, METADATA,
                      ellipses=ellipses(), points=POINTS)
    assert [f.name for f in files] == ["my.scenario.v2.kml", "my.scenario.v2-overlay.png",
                                       "my.scenario.v2-legend.png"]
    layers = _ogr_layers(files[0])
    assert layers == {"GDOP map": 1, "Error ellipses": 3, "Stations": 1, "References": 1,
                      "Satellite sub-points": 2}
    doc = ET.parse(files[0]).getroot()
    box = {t: float(doc.find(f".//k:LatLonBox/k:{t}", K).text)
           for t in ("north", "south", "east", "west")}
    half = abs(step) / 2
    assert box["north"] == pytest.approx(lat.max() + half, abs=1e-12)  # degrees
    assert box["west"] == pytest.approx(lon.min() - half, abs=1e-12)
    img = np.asarray(Image.open(files[1]))
    assert img.shape == (lat.size, lon.size, 4)
    # The value-less nodes are transparent, at the image's south-west or
    # north-east corner according to the axes' direction; the rest opaque.
    north_first = lat[0] > lat[-1]
    row = 0 if north_first else -1
    col = -1 if lon[0] > lon[-1] else 0
    assert img[row, col, 3] == 0 and img[lat.size // 2, lon.size // 2, 3] == 255
    assert (img[..., 3] == 0).sum() == np.isnan(values).sum()
    assert Image.open(files[2]).size[1] > 100  # the colour bar


def test_kmz_bundles_its_images_and_rings_close(tmp_path):
    name, lat, lon, values, step = MAPS[0]
    (path,) = write_kml(tmp_path / "m.kmz", lat, lon, values, METADATA, ellipses=ellipses(),
                        points=POINTS)
    with zipfile.ZipFile(path) as z:
        assert z.namelist()[0] == "doc.kml"
        assert set(z.namelist()) == {"doc.kml", "map.png", "legend.png"}
        doc = ET.fromstring(z.read("doc.kml"))
    assert _ogr_layers(path)["Error ellipses"] == 3
    rings = dict(_rings(doc))
    assert set(rings) == {"Site A", "Site/A"}  # the pole's contour has no ring
    for ring in rings.values():
        assert ring.shape[0] == 316 and (ring[0] == ring[-1]).all()
        assert np.all(np.abs(ring[:, 0]) <= 180.0)  # KML longitudes, across the antimeridian
    assert list(tmp_path.iterdir()) == [path]


def test_a_large_map_is_overlaid_in_blocks_of_their_largest_value(tmp_path, monkeypatch):
    import quorvane.formats.kml as kml_mod
    monkeypatch.setattr(kml_mod, "MAX_OVERLAY_PIXELS", 20)
    name, lat, lon, values, step = MAPS[0]  # 41 x 57 nodes: blocks of 3, 14 x 19 pixels
    files = write_kml(tmp_path / "m.kml", lat, lon, values, METADATA)
    img = np.asarray(Image.open(files[1]))
    assert img.shape[:2] == (14, 19)
    doc = ET.parse(files[0]).getroot()
    box = {t: float(doc.find(f".//k:LatLonBox/k:{t}", K).text) for t in ("south", "east")}
    assert box["south"] == pytest.approx(lat.max() + 0.125 - 14 * 3 * 0.25, abs=1e-9)
    assert box["east"] == pytest.approx(lon.min() - 0.125 + 19 * 3 * 0.25, abs=1e-9)
    assert "largest GDOP of 3 x 3 nodes" in doc.find(".//k:GroundOverlay/k:description", K).text


@pytest.mark.parametrize("how,want", [
    ("max", [[5.0, 7.0], [np.nan, 11.0]]),
    ("mean", [[3.0, 6.5], [np.nan, 11.0]]),
])
def test_block_reduce_uses_finite_values_and_ragged_edges(how, want):
    from quorvane.formats.grid import block_reduce
    v = np.array([[1.0, 5.0, 6.0], [3.0, np.nan, 7.0], [np.nan, np.nan, 11.0]])
    got = block_reduce(v, 2, how)
    np.testing.assert_array_equal(got, np.array(want))


def test_ellipse_ring_is_one_closed_turn():
    e = ellipses()[0]
    ring = ellipse_ring(e.lon, e.lat)
    assert ring.shape == (316, 2) and (ring[0] == ring[-1]).all()
    assert ShapelyPoint(e.target_lon, e.target_lat).within(shape(
        {"type": "Polygon", "coordinates": [ring.tolist()]}))
    # The second turn starts again near the first sample: one turn, not two.
    assert np.hypot(e.lon[315] - e.lon[0], e.lat[315] - e.lat[0]) < 0.01 * 0.03 * 4


def _signed_area(ring) -> float:
    x, y = np.asarray(ring).T
    return 0.5 * float(np.sum(x[:-1] * y[1:] - x[1:] * y[:-1]))


def _polygons(geometry):
    if geometry["type"] == "Polygon":
        return [geometry["coordinates"]]
    return geometry["coordinates"]


@pytest.mark.parametrize("name,lat,lon,values,step", MAPS, ids=[m[0] for m in MAPS])
def test_isolines_are_valid_oriented_regions_at_or_below_each_level(tmp_path, name, lat, lon,
                                                                   values, step):
    levels = (500.0, 1000.0, 2000.0, 100.0)
    features = isoline_features(lat, lon, values, levels)
    path = write_geojson(tmp_path / "iso.geojson", features, METADATA, ellipses=ellipses(),
                         points=POINTS)
    assert _ogr_layers(path) == {"iso": 4 + 3 + 4}
    doc = json.loads(path.read_text())
    iso = [f for f in doc["features"] if f["properties"]["kind"] == "isoline"]
    assert [f["properties"]["level"] for f in iso] == [100.0, 500.0, 1000.0, 2000.0]
    assert iso[0]["geometry"] is None  # no node is at or below 100 m
    areas = []
    for f in iso[1:]:
        g = shape(f["geometry"])
        assert g.is_valid and f["properties"]["units"] == "m"
        for poly in _polygons(f["geometry"]):
            assert _signed_area(poly[0]) > 0, "exterior counter-clockwise (RFC 7946)"
            assert all(_signed_area(h) < 0 for h in poly[1:]), "holes clockwise"
        level = f["properties"]["level"]
        # Nodes well inside the region are at or below the level, and those
        # well outside above it (one step of margin for the interpolation).
        inside = g.buffer(-abs(step))
        outside = g.buffer(abs(step))
        L, T = np.meshgrid(lon, lat)
        for (i, j), v in np.ndenumerate(values):
            p = ShapelyPoint(L[i, j], T[i, j])
            if inside.contains(p):
                assert v <= level
            elif not outside.contains(p) and np.isfinite(v):
                assert v > level
        areas.append(g.area)
    assert areas == sorted(areas)
    # The spike of 9000 m inside the 1 km and 2 km regions is a hole in them.
    spike = ShapelyPoint(lon[values.shape[1] // 3], lat[values.shape[0] // 2])
    g2 = shape(iso[3]["geometry"])
    assert not g2.contains(spike) and g2.convex_hull.contains(spike)


def test_geojson_ellipses_and_points_carry_the_decided_names(tmp_path):
    path = write_geojson(tmp_path / "e.geojson", ellipses=ellipses(), points=POINTS)
    doc = json.loads(path.read_text())
    ells = [f for f in doc["features"] if f["properties"]["kind"] == "ellipse"]
    assert [f["properties"]["name"] for f in ells] == ["Site A", "Site/A", "Pole"]
    for key in ("semi_major_m", "semi_minor_m", "sigma_major_m", "sigma_minor_m",
                "probability", "azimuth_deg", "cep50_m", "r95_m"):
        assert key in ells[0]["properties"]
    assert ells[2]["geometry"] is None and ells[2]["properties"]["cep50_m"] is None
    near = shape(ells[0]["geometry"])
    assert near.is_valid and near.geom_type == "Polygon"
    ring = ells[0]["geometry"]["coordinates"][0]
    assert len(ring) == 316 and ring[0] == ring[-1] and _signed_area(ring) > 0
    # The one across the antimeridian is cut in two, every longitude in range.
    far = ells[1]["geometry"]
    assert far["type"] == "MultiPolygon" and shape(far).is_valid
    lons = [x for poly in far["coordinates"] for r in poly for x, _ in r]
    assert min(lons) >= -180.0 and max(lons) <= 180.0
    assert shape(far).area == pytest.approx(near.area, rel=1e-2)  # same shape, cut
    pts = [f for f in doc["features"] if f["geometry"] and f["geometry"]["type"] == "Point"]
    assert {f["properties"]["kind"] for f in pts} == {"station", "reference", "satellite"}
    assert _ogr_layers(path) == {"e": 3 + 4}


def test_isolines_refuse_levels_that_are_not_metres():
    name, lat, lon, values, step = MAPS[0]
    for bad in ((), (0.0,), (float("nan"),), (-5.0,)):
        with pytest.raises(ValueError, match="levels"):
            isoline_features(lat, lon, values, bad)


@pytest.mark.parametrize("lo, hi, want", [
    (218.0, 639.0, [250.0, 300.0, 400.0, 500.0, 600.0]),   # a narrow map: finer steps
    (962.0, 4506.0, [1000.0, 1500.0, 2000.0, 3000.0]),
    (2123.0, 20250.0, [5000.0, 10000.0, 20000.0]),          # 1-2-5
    (500.0, 2e5, [1000.0, 3000.0, 10000.0, 30000.0, 100000.0]),  # a wide one: sparser
    (100.0, 101.0, []),                                     # no round value inside
])
def test_isoline_levels_come_from_the_maps_own_range(lo, hi, want):
    from quorvane.formats.geojson import round_levels
    values = np.array([[lo, np.nan], [hi, 0.5 * (lo + hi)]])
    assert round_levels(values) == want


def test_default_isolines_each_cut_the_map(tmp_path):
    # Whatever the map's range (metres or thousands of kilometres), every default level
    # gives a region, and none covers the whole map.
    from quorvane.cli import main
    import quorvane as qv
    for name in ("geo-2x1d-europe", "leo-2dfo-trio"):
        assert main(["map", name, "--step", "1", "--formats", "geojson", "-o",
                     str(tmp_path)]) == 0
        doc = json.loads((tmp_path / f"{name}.geojson").read_text())
        iso = [f for f in doc["features"] if f["properties"]["kind"] == "isoline"]
        values = qv.load_scenario(name).at().gdop_map(step=1.0).values
        finite = values[np.isfinite(values)]
        assert 3 <= len(iso) <= 6, name
        for f in iso:
            assert f["geometry"] is not None, (name, f["properties"]["name"])
            assert finite.min() < f["properties"]["level"] < finite.max()
