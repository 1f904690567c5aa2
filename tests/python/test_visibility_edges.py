"""Honest answers at the edges: line of sight, the poles, the antimeridian,
inputs that cannot be and maps without an answer."""
import dataclasses
import json
import math

import numpy as np
import pytest

import quorvane as qv
from quorvane import checks, geodesy, plot, scenario, visibility
from quorvane.__main__ import main
from conftest import BASE, assert_bit_equal

EARTH_A = 6378137.4
EARTH_E2 = 0.006694380069977785

EUROPE = qv.load_scenario("geo-2x1d-europe")
WIDE = (-10.0, 70.0, -100.0, 120.0)  # the europe pair's region widened to lon -100 .. 120


def _raw(scn):
    return dataclasses.replace(scn, elevation_mask_deg=None)


def _ecef(lon, lat, h=0.0):
    lam, phi = np.radians(lon), np.radians(lat)
    n = EARTH_A / np.sqrt(1 - EARTH_E2 * np.sin(phi) ** 2)
    return np.stack([(n + h) * np.cos(phi) * np.cos(lam), (n + h) * np.cos(phi) * np.sin(lam),
                     (n * (1 - EARTH_E2) + h) * np.sin(phi)], axis=-1)


# -- line of sight ---------------------------------------------------------

def test_widened_europe_map_has_no_value_where_a_satellite_is_below_the_horizon():
    m = EUROPE.gdop_map(region=WIDE)
    raw = _raw(EUROPE).gdop_map(region=WIDE)
    # Measured before the mask: 30.5 % of the nodes out of sight, all finite
    # (median 2.8 km), a plausible map of a measurement that cannot be made.
    assert 0.30 < m.hidden.mean() < 0.31
    assert np.all(np.isfinite(raw.values[m.hidden]))
    assert np.median(raw.values[m.hidden]) == pytest.approx(2800.0, rel=0.02)
    assert np.all(np.isnan(m.values[m.hidden]))
    assert_bit_equal(m.values[m.visible], raw.values[m.visible])  # the library's elsewhere
    # The hidden nodes are those where a satellite's elevation, formed here
    # from the ellipsoid normal, is below 0 (0.01 degrees either side left out).
    lon, lat = np.meshgrid(m.lon, m.lat)
    p = _ecef(lon, lat)
    up = np.stack([np.cos(np.radians(lat)) * np.cos(np.radians(lon)),
                   np.cos(np.radians(lat)) * np.sin(np.radians(lon)), np.sin(np.radians(lat))],
                  axis=-1)
    el = []
    for r in qv.configurations.configuration("2X1D").satellites:
        d = np.asarray(m.inputs[r.keyword]) - p
        el.append(np.degrees(np.arcsin(np.clip(np.sum(d * up, -1) / np.linalg.norm(d, axis=-1),
                                               -1.0, 1.0))))
    low = np.min(el, axis=0)
    clear = np.abs(low) > 0.01
    assert np.array_equal(m.hidden[clear], (low < 0)[clear])


def test_mask_angle_and_none():
    m5 = EUROPE.gdop_map(region=WIDE, step=1.0)
    m10 = qv.gdop_map("2X1D", **EUROPE.map_kwargs(1.0, WIDE) | {"elevation_mask_deg": 10.0})
    assert m10.hidden.sum() > m5.hidden.sum() and np.all(m10.hidden[m5.hidden])
    off = qv.gdop_map("2X1D", **EUROPE.map_kwargs(1.0, WIDE) | {"elevation_mask_deg": None})
    assert off.visible is None and off.elevation_mask_deg is None and not off.hidden.any()
    with pytest.raises(ValueError, match=r"elevation_mask_deg must lie in \[-90, 90\]"):
        qv.gdop_map("2X1D", **EUROPE.map_kwargs(1.0, WIDE) | {"elevation_mask_deg": 95})


@pytest.mark.parametrize("workers,block_rows", [(1, None), (1, 7), (4, 3)])
def test_mask_is_the_same_in_blocks_and_threads(workers, block_rows):
    kw = EUROPE.map_kwargs(1.0, WIDE)
    one = qv.gdop_map("2X1D", **kw)
    blocks = qv.gdop_map("2X1D", workers=workers, block_rows=block_rows, progress=lambda n: 0,
                         **kw)
    assert_bit_equal(blocks.values, one.values)
    assert np.array_equal(blocks.visible, one.visible)


def test_far_side_ellipse_is_out_of_sight():
    target = (-165.5, 0.0)  # the antipode of the pair's sub-points
    raw = _raw(EUROPE).error_ellipse(target)
    assert math.isfinite(raw.semi_major)  # 1.5 km before the mask: a plausible answer
    e = EUROPE.error_ellipse(target)
    assert not e.visible and set(e.below_mask) == {"sat1", "sat2"}
    assert all(v < -70 for v in e.below_mask.values())
    assert math.isnan(e.semi_major) and math.isnan(e.cep50) and not e.drawable
    P = qv.covariance("2X1D", lon=target[0], lat=target[1], **EUROPE.common_kwargs())
    assert np.all(np.isnan(P))


def test_leo_trio_over_australia():
    # Three satellites at 600 km over central Australia: the horizon is
    # about 24 degrees of arc from each sub-point.
    sats = [scenario.orbit_state(134.0 + dx, -25.0 + dy, 600.0, 7.56, 10.0)
            for dx, dy in ((0.0, 0.0), (0.6, 0.9), (1.0, -0.5))]
    kw = dict(sat1=sats[0], sat2=sats[1], sat3=sats[2], sigma_freq=1.0, sigma_sat_pos=10.0,
              sigma_sat_vel=0.01, carrier_freq=1.6e9, region=(-55.0, 5.0, 95.0, 175.0), step=0.5)
    m = qv.gdop_map("2DFO", **kw)
    raw = qv.gdop_map("2DFO", **dict(kw, elevation_mask_deg=None))
    assert 0.3 < m.hidden.mean() < 0.8
    assert np.all(np.isfinite(raw.values[m.hidden]))
    # Spherical arcs to the sub-points: beyond 25 degrees from one, hidden;
    # within 23 degrees of all three, in sight.
    lon, lat = np.meshgrid(np.radians(m.lon), np.radians(m.lat))
    arcs = []
    for s in sats:
        slon, slat = map(math.radians, geodesy.sub_point(s))
        arcs.append(np.degrees(np.arccos(np.clip(
            np.sin(lat) * math.sin(slat) + np.cos(lat) * math.cos(slat) * np.cos(lon - slon),
            -1, 1))))
    far = np.max(arcs, axis=0)
    assert np.all(m.hidden[far > 25.0]) and not np.any(m.hidden[far < 23.0])


def test_budget_parts_share_the_mask():
    b = qv.error_budget("2X1D", **EUROPE.map_kwargs(2.0, WIDE))
    m = EUROPE.gdop_map(region=WIDE, step=2.0)
    for s in b.sources:
        assert np.array_equal(np.isnan(b.variance[s]), np.isnan(m.values))


@pytest.mark.parametrize("config,hidden_ref", [("2X1D", "reference station"),
                                                ("DTFO", "reference emitter")])
def test_reference_must_see_its_satellites(config, hidden_ref):
    kw = dict(BASE[config], ref_station=(-150.0, 10.0, 0.0), region=(40, 50, 0, 10), step=5.0)
    with pytest.raises(ValueError, match=rf"{hidden_ref} \(ref_station\) at \(-150, 10\) "
                                         r"cannot see sat\d: its elevation is -\d+\.\d°"):
        qv.gdop_map(config, **kw)
    qv.gdop_map(config, **dict(kw, elevation_mask_deg=None))  # no mask: no check


def test_scenario_reference_named_as_in_the_file(tmp_path):
    text = scenario.builtin_path("geo-2x1d-europe").read_text().replace(
        'name = "Milan"\nlon_deg = 9.19', 'name = "Honolulu"\nlon_deg = -157.86')
    with pytest.raises(ValueError, match=r"\[reference\] reference station Honolulu at "
                                         r"\(-157.86, 45.46\) cannot see sat1"):
        scenario.parse_scenario(text, "x.toml")
    p = tmp_path / "x.toml"
    p.write_text(text)
    assert main(["map", str(p), "--no-mask", "--step", "5", "-o", str(tmp_path)]) == 0


def _dtfo_window(ref_lon, ref_lat, mask_deg):
    """geo-dtfo-europe with sat1 on a low orbit (a north-bound pass over the
    Balkans, 10:00 to 10:15 every minute) and the reference moved."""
    tle = scenario.builtin_path("leo-2dfo-pass").parent / "elements/leo-2dfo-trio-pass.tle"
    text = scenario.builtin_path("geo-dtfo-europe").read_text()
    text = text.replace("geostationary_lon_deg = 7.0\nvelocity_m_s = [0.4, -0.9, 2.6]",
                        f'tle_file = "{tle}"\ntle_name = "QV-LEO-1"\n#')
    text = text.replace("lon_deg = 12.50\nlat_deg = 41.90",
                        f"lon_deg = {ref_lon}\nlat_deg = {ref_lat}")
    text = text.replace("[region]", '[time]\nstart_utc = "2026-12-23T10:00:00Z"\n'
                        'stop_utc = "2026-12-23T10:15:00Z"\nstep_s = 60.0\n\n'
                        f"[visibility]\nelevation_mask_deg = {mask_deg}\n\n[region]")
    assert "QV-LEO-1" in text and f"lon_deg = {ref_lon}" in text
    return text


# sat1 from the reference, 10:00 to 10:15 (degrees): from (15, 20) 71.6 at
# the start, 0.8 at 10:09, -2.5 at 10:10; from Rome 7.4 at the start, 5.5 at
# 10:14, 1.7 at 10:15.
@pytest.mark.parametrize("ref_lon,ref_lat,mask,when,elevation", [
    (15.0, 20.0, 0.0, "2026-12-23T10:10:00Z", "-2.5"),
    (12.5, 41.9, 5.0, "2026-12-23T10:15:00Z", "1.7"),
    (12.5, 41.9, 0.0, None, None),
])
def test_scenario_reference_checked_at_every_epoch_of_its_window(ref_lon, ref_lat, mask, when,
                                                                 elevation):
    text = _dtfo_window(ref_lon, ref_lat, mask)
    if when is None:
        s = scenario.parse_scenario(text, "x.toml")
        assert len(s.epochs) == 16
        return
    with pytest.raises(ValueError, match=(
            rf"^x\.toml: \[reference\] reference emitter Rome at \({ref_lon:g}, {ref_lat:g}\) "
            rf"cannot see sat1 at {when}: its elevation is {elevation}°, below the {mask:g}° "
            r"elevation mask")):
        scenario.parse_scenario(text, "x.toml")
    # In sight at the first epoch: the scenario frozen there is accepted.
    s = scenario.parse_scenario(text, "x.toml", check_sight=False)
    s.at().check_line_of_sight()
    s.with_mask(None).check_line_of_sight()  # no mask: no check


def test_elevations_against_an_independent_formula():
    sat = scenario.orbit_state(20.0, 44.0, 1000.0, 7.35, 10.0)[:3]
    lon, lat = np.array([20.0, 25.0, 40.0, -20.0]), np.array([44.0, 40.0, 20.0, 10.0])
    el = visibility.elevations([sat], lon, lat)[:, 0]
    p = _ecef(lon, lat)
    up = np.stack([np.cos(np.radians(lat)) * np.cos(np.radians(lon)),
                   np.cos(np.radians(lat)) * np.sin(np.radians(lon)), np.sin(np.radians(lat))], -1)
    d = np.asarray(sat) - p
    want = np.degrees(np.arcsin(np.sum(d * up, -1) / np.linalg.norm(d, axis=-1)))
    np.testing.assert_allclose(el, want, atol=1e-9)  # degrees
    assert el[0] == pytest.approx(90.0, abs=1e-6)


def test_cli_mask_options(tmp_path, capsys):
    assert main(["map", "geo-2x1d-wide", "--step", "2", "--formats", "csv", "-o",
                 str(tmp_path)]) == 0
    assert "% of the nodes out of sight" in capsys.readouterr().out
    table = np.loadtxt(tmp_path / "geo-2x1d-wide.csv", delimiter=",", skiprows=1)
    assert np.isnan(table[:, 2]).any()
    assert main(["map", "geo-2x1d-wide", "--step", "2", "--formats", "csv", "--no-mask", "-o",
                 str(tmp_path)]) == 0
    assert "out of sight" not in capsys.readouterr().out
    assert np.isfinite(np.loadtxt(tmp_path / "geo-2x1d-wide.csv", delimiter=",",
                                  skiprows=1)[:, 2]).all()
    assert main(["ellipse", "geo-2x1d-wide", "--target", "Mexico City", "--elevation-mask",
                 "5", "-o", str(tmp_path)]) == 0
    assert ("no ellipse at Mexico City (-99.13, 19.43): out of sight, sat1 at"
            in capsys.readouterr().out)


# -- the poles -------------------------------------------------------------

def test_ellipse_around_the_pole_says_so(tmp_path, capsys):
    # No mask: these satellites are below the pole's horizon.
    kw = dict(BASE["2DFO"], target=(0.0, 90.0), probability=0.95, elevation_mask_deg=None)
    e = qv.error_ellipse("2DFO", **kw)
    assert e.encloses_pole and e.pole == "North Pole" and not e.drawable
    assert math.isfinite(e.semi_major) and math.isfinite(e.cep50)
    from quorvane import features
    from quorvane.formats import geojson
    f = geojson.ellipse_feature(features.ellipse_shape(e, "pole"))
    assert f["geometry"] is None and f["properties"]["semi_major_m"] == e.semi_major
    assert f["properties"]["note"].startswith("the 95 % ellipse at pole (0, 90) encloses the "
                                              "North Pole: no contour in longitude/latitude; "
                                              "its numbers: semi-major")
    fig = plot.plot_ellipse(e, name="pole")
    assert [t.get_text() for t in fig.axes[0].get_legend().get_texts()] == ["target"]


# -- the antimeridian ------------------------------------------------------

PACIFIC = qv.load_scenario("geo-dtfo-pacific")


def test_region_across_180_is_one_continuous_grid():
    across = PACIFIC.gdop_map(step=1.0, region=(-30.0, -10.0, 170.0, -170.0))
    continuous = PACIFIC.gdop_map(step=1.0, region=(-30.0, -10.0, 170.0, 190.0))
    assert across.lon[0] == 170.0 and across.lon[-1] == 190.0 and across.shape[1] == 21
    assert_bit_equal(across.values, continuous.values)
    assert np.isfinite(across.values).all()
    assert checks.normalise_region((0, 1, 200, 220), 1.0).lonMin == -160.0
    r = checks.normalise_region((0, 1, -30.0, 50.0), 0.25)
    assert (r.lonMin, r.lonMax) == (-30.0, 50.0)


def test_antimeridian_picture_labels_coast_and_targets(tmp_path):
    m = PACIFIC.gdop_map(step=1.0)
    fig = plot.plot_map(m, scenario=PACIFIC, ellipses=PACIFIC.error_ellipses())
    fig.canvas.draw()
    ax = fig.axes[0]
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert "170°W" in labels and not any(t.startswith("19") for t in labels)
    # Tongatapu (-175.2) is drawn at 184.8 on the continuous axis, with its name.
    names = {t.get_text(): t.xy for t in ax.texts if hasattr(t, "xy")}
    assert names["Tongatapu"][0] == pytest.approx(184.8)
    # Coastlines east of 180 (Tonga, Samoa) are drawn, shifted by 360.
    segs = [s for c in ax.collections if hasattr(c, "get_segments") for s in c.get_segments()]
    assert any(np.all(s[:, 0] > 180.0) for s in segs if len(s))


def test_written_longitudes_are_within_180(tmp_path, capsys):
    assert main(["ellipse", "geo-dtfo-pacific", "--at", "200", "-10", "-o", str(tmp_path)]) == 0
    assert "-160E -10N" in capsys.readouterr().out
    doc = json.loads((tmp_path / "geo-dtfo-pacific-ellipses.geojson").read_text())
    ring = np.array(doc["features"][0]["geometry"]["coordinates"][0])
    assert doc["features"][0]["properties"]["target_lon_deg"] == -160.0
    assert -160.1 < ring[:, 0].min() and ring[:, 0].max() < -159.9
    assert main(["map", "geo-dtfo-pacific", "--step", "2", "--formats", "csv,asc",
                 "-o", str(tmp_path)]) == 0
    table = np.loadtxt(tmp_path / "geo-dtfo-pacific.csv", delimiter=",", skiprows=1)
    assert np.abs(table[:, 1]).max() <= 180.0 and (table[:, 1] < 0).any()
    header = dict(line.split() for line in
                  (tmp_path / "geo-dtfo-pacific.asc").read_text().splitlines()[:6])
    assert header["xllcenter"] == "160.000000000"


def test_geojson_ring_across_180_is_split():
    from quorvane import features
    from quorvane.formats import geojson
    e = qv.error_ellipse("DTFO", target=(179.9995, -20.0), probability=0.95,
                         **PACIFIC.common_kwargs())
    assert e.lon.max() > 180.0 > e.lon.min()  # continuous around its target
    g = geojson.ellipse_feature(features.ellipse_shape(e, "t"))["geometry"]
    assert g["type"] == "MultiPolygon" and len(g["coordinates"]) == 2
    for poly in g["coordinates"]:
        x = np.array(poly[0])[:, 0]
        assert np.all(np.abs(x) <= 180.0)


def test_rasters_across_180_keep_one_continuous_grid(tmp_path):
    # A raster cannot be cut at 180 without splitting it: the GeoTIFF and the
    # NetCDF keep the continuous columns east of a west edge in [-180, 180]
    # (GDAL reads a node at its continuous longitude), the KML overlay's box
    # has west > east as KML draws across 180.
    import xarray as xr
    from formats_fixtures import value_at
    assert main(["map", "geo-dtfo-pacific", "--step", "2", "--formats", "tif,nc,kml",
                 "--no-ellipses", "-o", str(tmp_path)]) == 0
    m = PACIFIC.gdop_map(step=2.0)
    j = int(np.searchsorted(m.lon, 190.0))
    i = int(np.searchsorted(m.lat, -20.0))
    assert m.lon[j] == 190.0
    got = value_at(tmp_path / "geo-dtfo-pacific.tif", 190.0, m.lat[i])
    assert got == pytest.approx(m.values[i, j], rel=1e-6)  # float32 band
    with xr.open_dataset(tmp_path / "geo-dtfo-pacific.nc") as d:
        assert_bit_equal(d["lon"].values, m.lon) and -180.0 <= d["lon"].values[0] <= 180.0
    kml = (tmp_path / "geo-dtfo-pacific.kml").read_text()
    west = float(kml.split("<west>")[1].split("<")[0])
    east = float(kml.split("<east>")[1].split("<")[0])
    assert 150.0 < west <= 180.0 and -180.0 <= east < -150.0


# -- inputs that cannot be -------------------------------------------------

LEO = scenario.builtin_path("leo-2dfo-trio").read_text()
DTFO = scenario.builtin_path("geo-dtfo-europe").read_text()
GEO = scenario.builtin_path("geo-2x1d-europe").read_text()


@pytest.mark.parametrize("text,message", [
    (LEO.replace("sub_lat_deg = 44.0", "sub_lat_deg = -125"),
     r"satellite 1 sub_lat_deg must lie in \[-90, 90\] degrees, got -125"),
    (LEO.replace("altitude_km = 1000.0", "altitude_km = -600", 1),
     r"satellite 1 altitude_km must be > 0 .*inside the Earth.*got -600"),
    (GEO.replace("geostationary_lon_deg = 16.0", "position_m = [1000.0, 0.0, 0.0]"),
     r"satellite 2 \(sat2\) lies inside the Earth"),
    (GEO.replace("height_m = 35.0", "height_m = -7000000.0"),
     r"\[station\].height_m must lie in \[-12000, 100000\] .*got -7e\+06"),
    (DTFO.replace("velocity_m_s = [0.4, -0.9, 2.6]", "").replace(
        "velocity_m_s = [-0.3, 1.1, -3.1]", ""),
     r"DTFO measures frequency differences, but no \[\[satellite\]\] moves"),
    (GEO.replace("sigma_time_ns = 50.0", "sigma_time_ns = -20"),
     r"\[errors\] sigma_time_ns must be >= 0, got -20$"),
    (DTFO.replace("carrier_freq_mhz = 14250.0", "carrier_freq_mhz = 0"),
     r"\[signal\] carrier_freq_mhz must be > 0, got 0"),
    (GEO.replace("sigma_time_ns", "sigma_tme_ns"),
     r"unknown key \[errors\] sigma_tme_ns; did you mean sigma_time_ns\?"),
    (GEO.replace("[ellipses]", "[visibility]\nelevation_mask = 5\n[ellipses]"),
     r"unknown key \[visibility\] elevation_mask; did you mean elevation_mask_deg\?"),
    (GEO.replace("lon_min_deg = -30.0", "lon_min_deg = -200.0").replace(
        "lon_max_deg = 50.0", "lon_max_deg = 200.0"),
     r"\[region\] region spans 400 degrees of longitude"),
], ids=["sub-lat", "altitude", "position-inside", "station-height", "no-velocity",
        "sigma-file-units", "carrier", "typo", "typo-visibility", "region-span"])
def test_impossible_scenario_inputs_are_refused(text, message):
    with pytest.raises(ValueError, match=message):
        scenario.parse_scenario(text, "bad.toml")


def test_scenario_longitudes_are_normalised_and_mask_read():
    s = scenario.parse_scenario(GEO.replace("lon_deg = -3.70", "lon_deg = 356.30").replace(
        "[ellipses]", "[visibility]\nelevation_mask_deg = 5.0\n[ellipses]"), "x.toml")
    assert s.targets[0].lon == pytest.approx(-3.70) and s.elevation_mask_deg == 5.0
    off = scenario.parse_scenario(GEO.replace("[ellipses]", "[visibility]\nline_of_sight = false\n"
                                              "[ellipses]"), "x.toml")
    assert off.elevation_mask_deg is None and off.gdop_map(step=10.0).visible is None


def test_api_refuses_a_ground_point_inside_the_earth():
    with pytest.raises(ValueError, match=r"station height must lie in \[-12000, 100000\]"):
        qv.gdop_map("2X1D", **dict(BASE["2X1D"], station=(10.0, 50.0, -7e6), region=(0, 1, 0, 1),
                                   step=1.0))


# -- maps without an answer ------------------------------------------------

# Edits of the Europe pair that leave its map without an answer, and the reason.
NO_ANSWER = [
    pytest.param(lambda t: t.replace("sigma_time_ns = 50.0", "sigma_time_ns = 0.0").replace(
        "sigma_sat_pos_m = 100.0", "sigma_sat_pos_m = 0.0"), "all standard deviations in "
                                                             "[errors] are 0",
        id="all-sigmas-zero"),
    pytest.param(lambda t: t.replace("geostationary_lon_deg = 16.0",
                                     "geostationary_lon_deg = 13.0"),
                 "satellites sat1 and sat2 coincide", id="coincident"),
    pytest.param(lambda t: t.replace("lon_min_deg = -30.0", "lon_min_deg = -170.0").replace(
        "lon_max_deg = 50.0", "lon_max_deg = -150.0").replace(
        "lat_min_deg = -10.0", "lat_min_deg = -5.0").replace(
        "lat_max_deg = 70.0", "lat_max_deg = 5.0"), "nothing in sight", id="nothing-in-sight"),
]


@pytest.mark.parametrize("edit,why", NO_ANSWER)
def test_map_without_an_answer_says_why(tmp_path, capsys, edit, why):
    p = tmp_path / "x.toml"
    p.write_text(edit(GEO))
    out = tmp_path / "out"
    assert main(["map", str(p), "--step", "1", "-o", str(out)]) == 1
    err = [line for line in capsys.readouterr().err.splitlines()
           if line.startswith("quorvane: error:")]
    assert len(err) == 1 and why in err[0] and err[0].endswith("no files written")
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("stream", ["--zarr", "--netcdf"])
@pytest.mark.parametrize("edit,why", NO_ANSWER)
def test_streamed_map_without_an_answer_says_why_and_keeps_the_earlier_file(tmp_path, capsys,
                                                                            stream, edit, why):
    import xarray as xr
    target = tmp_path / ("m.zarr" if stream == "--zarr" else "m.nc")
    good, bad = tmp_path / "good.toml", tmp_path / "x.toml"
    good.write_text(GEO)
    bad.write_text(edit(GEO))
    assert main(["map", str(good), "--step", "1", stream, str(target)]) == 0
    capsys.readouterr()
    # Streamed only: no map in memory, so the blocks are judged as they pass.
    assert main(["map", str(bad), "--step", "1", stream, str(target)]) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("quorvane: error: ")
    assert why in err[0] and err[0].endswith("no files written")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good.toml", target.name, "x.toml"]
    with (xr.open_zarr if stream == "--zarr" else xr.open_dataset)(target) as ds:
        assert_bit_equal(ds.gdop.values, qv.load_scenario(str(good)).gdop_map(step=1.0).values)


def test_dtfo_with_only_timing_error_prints_a_finite_semi_major(tmp_path, capsys):
    text = (DTFO.replace("sigma_freq_hz = 0.01", "sigma_freq_hz = 0.0")
            .replace("sigma_sat_pos_m = 100.0", "sigma_sat_pos_m = 0.0")
            .replace("sigma_sat_vel_m_s = 0.0005", "sigma_sat_vel_m_s = 0.0"))
    p = tmp_path / "t.toml"
    p.write_text(text)
    assert main(["ellipse", str(p), "--target", "Tunis", "-o", str(tmp_path)]) == 0
    row = next(line for line in capsys.readouterr().out.splitlines() if "Tunis" in line)
    assert "inf" not in row and "nan" not in row
    e = qv.load_scenario(str(p)).error_ellipse((10.18, 36.81))
    assert math.isfinite(e.semi_major) and 0 <= e.semi_minor < 1e-6 * e.semi_major
    assert e.cep50 == pytest.approx(0.6745 * e.sigma_major, rel=1e-4)  # one-dimensional


# -- sub-points and axes in files -------------------------------------------

def test_satellite_marker_at_the_geodetic_sub_point():
    for lon, lat, alt in ((20.0, 44.0, 1000.0), (21.17, 43.48, 1005.0), (-60.0, -75.0, 600.0)):
        state = scenario.orbit_state(lon, lat, alt, 7.35, 10.0)
        got = geodesy.sub_point(state)
        assert got[0] == pytest.approx(lon, abs=1e-9) and got[1] == pytest.approx(lat, abs=1e-9)
        # The geocentric latitude the markers used is 0.1 to 0.2 degrees off;
        # the scenario's helper is the same geodetic sub-point.
        assert scenario.sub_point(state) == got
        geocentric = math.degrees(math.atan2(state[2], math.hypot(state[0], state[1])))
        assert abs(geocentric - lat) > 0.05 or abs(lat) > 70


def test_csv_axes_in_fixed_precision_never_past_90(tmp_path):
    m = qv.gdop_map("2X1D", **dict(BASE["2X1D"], region=(-90.0, 90.0, -4.9, -4.5), step=0.2))
    assert m.lat[-1] > 90.0  # repeated addition carries the last node past 90
    from quorvane.formats.csv import write_csv
    write_csv(tmp_path / "m.csv", m.lat, m.lon, m.values)
    lines = (tmp_path / "m.csv").read_text().splitlines()
    assert lines[1].startswith("-90.000000000,-4.900000000,")
    assert lines[-1].startswith("90.000000000,")
    table = np.loadtxt(tmp_path / "m.csv", delimiter=",", skiprows=1)
    assert table[:, 0].max() == 90.0
    np.testing.assert_allclose(table[:, 0], np.repeat(m.lat, m.shape[1]), rtol=0, atol=5e-10)
    assert checks.axis_text([-1e-12])[0] == "0.000000000"


def test_out_of_sight_region_is_drawn_distinctly_and_explained(tmp_path):
    from matplotlib import image
    from matplotlib.colors import to_rgb
    m = EUROPE.gdop_map(region=WIDE, step=1.0)
    fig = plot.plot_map(m)
    labels = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
    assert "no line of sight: a satellite below 0° elevation" in labels
    fig.canvas.draw()
    fig.savefig(str(tmp_path / "m.png"), dpi=fig.dpi)
    rgb = image.imread(str(tmp_path / "m.png"))[:, :, :3] * 255.0
    x, y = fig.axes[0].transData.transform((112.0, 0.0))  # hidden: 99 degrees east of the pair
    r, c = int(round(rgb.shape[0] - y)), int(round(x))
    patch = np.median(rgb[r - 6:r + 7, c - 6:c + 7].reshape(-1, 3), axis=0)
    assert m.hidden[np.searchsorted(m.lat, 0.0), np.searchsorted(m.lon, 112.0)]
    np.testing.assert_allclose(patch, np.array(to_rgb(plot.HIDDEN_COLOUR)) * 255, atol=25)
    assert np.abs(patch - np.array(to_rgb(plot.NO_VALUE_COLOUR)) * 255).max() > 60
    b = qv.error_budget("2X1D", **EUROPE.map_kwargs(2.0, WIDE))
    assert np.array_equal(b.hidden, EUROPE.gdop_map(region=WIDE, step=2.0).hidden)
    labels = [t.get_text() for t in plot.plot_budget(b).axes[0].get_legend().get_texts()]
    assert "no line of sight: a satellite below 0° elevation" in labels


def test_cli_region_across_180(tmp_path, capsys):
    assert main(["map", "geo-dtfo-pacific", "--region", "-30", "-10", "170", "-170", "--step",
                 "5", "--formats", "csv", "-o", str(tmp_path)]) == 0
    lines = (tmp_path / "geo-dtfo-pacific.csv").read_text().splitlines()[1:6]
    assert [line.split(",")[1] for line in lines] == [
        "170.000000000", "175.000000000", "180.000000000", "-175.000000000", "-170.000000000"]
    # The Europe pair cannot see the Pacific: nothing in sight, said in one line.
    assert main(["map", "geo-2x1d-europe", "--region", "-30", "-10", "170", "-170", "--step",
                 "5", "-o", str(tmp_path / "eu")]) == 1
    assert "nothing in sight" in capsys.readouterr().err
