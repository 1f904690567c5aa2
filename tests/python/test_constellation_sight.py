"""A constellation in partial sight: each node keeps the measurements whose
satellites it sees (the library's sight part), bit for bit the description
of those measurements alone, the same through the map, the points, the
ellipse, the budget and a lazy map; no value only where what is left does
not fix the position."""
import math
import re

import numpy as np
import pytest

import quorvane as qv
from quorvane import constellation as qc
from quorvane import engines
from quorvane.scenario import geostationary
from conftest import assert_bit_equal

REGION, STEP = (20.0, 70.0, -20.0, 40.0), 2.0


def _leo():
    # 500 km up over the Barents Sea, flying south-west: below the horizon
    # of most of the map.
    r, lon, lat = 6378137.0 + 500e3, math.radians(40.0), math.radians(76.0)
    return (r * math.cos(lat) * math.cos(lon), r * math.cos(lat) * math.sin(lon),
            r * math.sin(lat), -5200.0, 1500.0, -5000.0)


SENSORS = [qc.satellite("G1", geostationary(7.0, (0.4, -0.9, 2.6)), 50.0, 1e-3),
           qc.satellite("G2", geostationary(11.0, (0.0, 0.2, -1.1)), 50.0, 1e-3),
           qc.satellite("G3", geostationary(19.0, (0.3, 0.0, 0.9)), 50.0, 1e-3),
           qc.satellite("LEO", _leo(), 50.0, 1e-3)]
# Two time and two frequency differences, one of them through the LEO satellite.
GEO_ONLY = [qc.tdoa("G1", "G2", 50e-9), qc.tdoa("G1", "G3", 50e-9),
            qc.fdoa("G2", "G3", 0.01, 14e9)]
FOUR = qc.Constellation(SENSORS, GEO_ONLY + [qc.fdoa("G1", "LEO", 0.01, 14e9)])


def _grid(m):
    return np.meshgrid(m.lon, m.lat)


def test_nodes_that_lose_the_leo_keep_the_geo_fix():
    m = qv.gdop_map("constellation", description=FOUR, region=REGION, step=STEP)
    used = m.measurements_used
    lost = used == 3
    assert set(np.unique(used)) == {3, 4}
    assert lost.mean() > 0.6  # the LEO satellite is out of sight over most of the map
    assert np.isfinite(m.values).all() and not m.hidden.any()
    # Where it is hidden, the description of the three GEO measurements alone;
    # elsewhere the four, as without a mask.
    geo = qv.gdop_map("constellation", description=qc.Constellation(SENSORS, GEO_ONLY),
                      region=REGION, step=STEP, elevation_mask_deg=None)
    whole = qv.gdop_map("constellation", description=FOUR, region=REGION, step=STEP,
                        elevation_mask_deg=None)
    assert_bit_equal(m.values[lost], geo.values[lost])
    assert_bit_equal(m.values[~lost], whole.values[~lost])
    assert not np.array_equal(m.values[lost], whole.values[lost])
    # The used count is the library's sight rule on the LEO satellite.
    lon, lat = _grid(m)
    seen = qv.visibility.visible_points([_leo()[:3]], lon, lat, 0.0)
    assert np.array_equal(lost, ~seen)


def test_map_points_ellipse_budget_and_lazy_map_agree_bit_for_bit():
    m = qv.gdop_map("constellation", description=FOUR, region=REGION, step=STEP, workers=3,
                    block_rows=4)
    lon, lat = _grid(m)
    P = qv.covariance("constellation", description=FOUR, lon=lon, lat=lat)
    assert_bit_equal(np.sqrt((P[..., 0, 0] + P[..., 1, 1]) + P[..., 2, 2]), m.values)
    lazy = engines.gdop_map_dataset("constellation", description=FOUR, region=REGION,
                                    step=STEP, chunks=(5, 7))
    assert_bit_equal(np.asarray(lazy["gdop"].values), m.values)
    b = qv.error_budget("constellation", description=FOUR, lon=lon, lat=lat)
    assert_bit_equal(b.total, (P[..., 0, 0] + P[..., 1, 1]) + P[..., 2, 2])
    parts = sum(b.variance.values())
    assert np.allclose(parts, b.total, rtol=1e-12, atol=0)
    # The LEO's velocity makes no part where its measurement is not used.
    assert np.all(b.variance["LEO velocity"][m.measurements_used == 3] == 0.0)
    for i, j in [(0, 0), (5, 20), (24, 3), (12, 12)]:
        e = qv.error_ellipse("constellation", description=FOUR, target=(lon[i, j], lat[i, j]),
                             probability=0.5)
        want = qv.ellipse_parameters(P[i, j], (lon[i, j], lat[i, j]), 0.5)
        assert (e.sigma_major, e.sigma_minor, e.cep50) == (
            want["sigma_major"], want["sigma_minor"], want["cep50"])
        assert e.visible
        hidden = m.measurements_used[i, j] == 3
        assert e.lost_measurements == (("FDOA G1-LEO",) if hidden else ())
        assert set(e.below_mask) == ({"LEO"} if hidden else set())
        assert np.isfinite(e.lon).all()


def test_no_value_only_where_what_is_left_fixes_nothing():
    # Without the LEO only one difference is left: rank-deficient there.
    c = qc.Constellation(SENSORS, [qc.tdoa("G1", "G2", 50e-9), qc.tdoa("G1", "LEO", 50e-9),
                                   qc.fdoa("G1", "LEO", 0.01, 14e9)])
    m = qv.gdop_map("constellation", description=c, region=REGION, step=STEP)
    lost = m.measurements_used == 1
    assert lost.any() and not lost.all()
    assert np.array_equal(np.isnan(m.values), lost)
    assert np.array_equal(m.hidden, lost)
    lon, lat = _grid(m)
    i, j = np.argwhere(lost)[0]
    e = qv.error_ellipse("constellation", description=c, target=(lon[i, j], lat[i, j]),
                         probability=0.5)
    assert not e.visible and set(e.below_mask) == {"LEO"}
    assert e.lost_measurements == ("TDOA G1-LEO", "FDOA G1-LEO")
    assert math.isnan(e.sigma_major)
    from quorvane.features import ellipse_note
    note = ellipse_note(e, "here")
    assert "out of sight, LEO at" in note and "; TDOA G1-LEO, FDOA G1-LEO lost" in note


@pytest.mark.parametrize("mask", [None, -90.0])
def test_no_mask_or_a_mask_below_everything_uses_every_measurement(mask):
    m = qv.gdop_map("constellation", description=FOUR, region=REGION, step=STEP,
                    elevation_mask_deg=mask)
    whole = qv.gdop_map("constellation", description=FOUR, region=REGION, step=STEP,
                        elevation_mask_deg=None)
    assert_bit_equal(m.values, whole.values)
    if mask is None:
        assert m.measurements_used is None and m.visible is None
    else:
        assert (m.measurements_used == 4).all()


def test_the_command_line_writes_the_count_and_names_the_lost(tmp_path, capsys):
    import rasterio
    from quorvane.cli import main
    path = tmp_path / "four.toml"
    path.write_text(FOUR_SAT_SCENARIO)
    assert main(["map", str(path), "--formats", "png,tif", "-o", str(tmp_path / "m")]) == 0
    out = capsys.readouterr().out
    assert re.search(r"four-sat: \d+\.\d % of the nodes lost a measurement", out)
    assert (tmp_path / "m" / "four-sat-measurements-used.png").is_file()
    m = qv.load_scenario(str(path)).gdop_map()
    with rasterio.open(tmp_path / "m" / "four-sat-measurements-used.tif") as t:
        assert np.array_equal(t.read(1)[::-1], m.measurements_used)
    assert main(["ellipse", str(path), "-o", str(tmp_path / "e")]) == 0
    out = capsys.readouterr().out
    tunis, oslo = out.split("Tunis")[1].split("Oslo")
    assert "lost (below the 0° elevation mask: LEO at" in tunis and "FDOA G1-LEO" in tunis
    assert "lost" not in oslo.split("(semi-axes")[0]


FOUR_SAT_SCENARIO = """
name = "four-sat"
title = "Three GEO and one LEO: two TDOA, two FDOA"
configuration = "constellation"
[region]
lat_min_deg = 20.0
lat_max_deg = 70.0
lon_min_deg = -20.0
lon_max_deg = 40.0
step_deg = 2.0
[[sensor]]
name = "G1"
kind = "satellite"
geostationary_lon_deg = 7.0
velocity_m_s = [0.4, -0.9, 2.6]
sigma_pos_m = 50.0
sigma_vel_m_s = 0.001
[[sensor]]
name = "G2"
kind = "satellite"
geostationary_lon_deg = 11.0
velocity_m_s = [0.0, 0.2, -1.1]
sigma_pos_m = 50.0
sigma_vel_m_s = 0.001
[[sensor]]
name = "G3"
kind = "satellite"
geostationary_lon_deg = 19.0
velocity_m_s = [0.3, 0.0, 0.9]
sigma_pos_m = 50.0
sigma_vel_m_s = 0.001
[[sensor]]
name = "LEO"
kind = "satellite"
sub_lon_deg = 40.0
sub_lat_deg = 72.0
altitude_km = 500.0
speed_km_s = 7.6
heading_deg = 200.0
sigma_pos_m = 50.0
sigma_vel_m_s = 0.001
[[measurement]]
kind = "tdoa"
between = ["G1", "G2"]
sigma_ns = 50.0
[[measurement]]
kind = "tdoa"
between = ["G1", "G3"]
sigma_ns = 50.0
[[measurement]]
kind = "fdoa"
between = ["G2", "G3"]
sigma_hz = 0.01
carrier_mhz = 14000.0
[[measurement]]
kind = "fdoa"
between = ["G1", "LEO"]
sigma_hz = 0.01
carrier_mhz = 14000.0
[[target]]
name = "Tunis"
lon_deg = 10.18
lat_deg = 36.81
[[target]]
name = "Oslo"
lon_deg = 10.75
lat_deg = 59.91
"""
