"""Angles of arrival in the package: two direction-finding stations
triangulating by azimuths alone against an independent 2-D bound, angles
at a satellite, a mixed angle and time-difference set through a scenario
bit for bit the direct call, and the faults of an angle."""
import math

import numpy as np
import pytest

import quorvane as qv
from quorvane import constellation as qc
from quorvane.scenario import geostationary, parse_scenario
from conftest import assert_bit_equal

# The library's ellipsoid and its degree (3.1415926535898 / 180).
EARTH_A, EARTH_E2, DEG = 6378137.4, 0.006694380069977785, 0.017453292519943334


def _ecef(lon, lat, h=0.0):
    lam, phi = lon * DEG, lat * DEG
    e2 = EARTH_E2
    n = EARTH_A / math.sqrt(1.0 - e2 * math.sin(phi) ** 2)
    return np.array([(n + h) * math.cos(phi) * math.cos(lam),
                     (n + h) * math.cos(phi) * math.sin(lam),
                     (n * (1.0 - e2) + h) * math.sin(phi)])


def _enu(lon, lat):
    lam, phi = lon * DEG, lat * DEG
    e = np.array([-math.sin(lam), math.cos(lam), 0.0])
    n = np.array([-math.sin(phi) * math.cos(lam), -math.sin(phi) * math.sin(lam), math.cos(phi)])
    u = np.array([math.cos(phi) * math.cos(lam), math.cos(phi) * math.sin(lam), math.sin(phi)])
    return e, n, u


def _azimuth_bound(stations, sigma_deg, lon, lat):
    """The horizontal covariance (m², East-North) of an emitter on the
    ellipsoid fixed by azimuths from ground stations: each bearing's gradient
    (perpendicular to the line of sight, 1 / horizontal range) on the
    emitter's tangent plane, J = sum h h^T / sigma^2, P = J^-1."""
    x = _ecef(lon, lat)
    te, tn, _ = _enu(lon, lat)
    J = np.zeros((2, 2))
    for slon, slat, sh in stations:
        e, n, _ = _enu(slon, slat)
        d = x - _ecef(slon, slat, sh)
        de, dn = e @ d, n @ d
        g = (dn * e - de * n) / (de * de + dn * dn)
        h = np.array([g @ te, g @ tn])
        J += np.outer(h, h) / (sigma_deg * DEG) ** 2
    return np.linalg.inv(J)


STATIONS = [("DF-west", 2.0, 46.0, 30.0), ("DF-east", 6.5, 45.2, 120.0)]
SIGMA_DEG = 1.5
TWO_DF = qc.Constellation([qc.ground(n, lon, lat, h) for n, lon, lat, h in STATIONS],
                          [qc.azimuth(n, SIGMA_DEG) for n, *_ in STATIONS])


def test_two_stations_triangulate_by_azimuths_as_the_2d_bound():
    m = qv.gdop_map("constellation", description=TWO_DF, region=(43.0, 50.0, 0.0, 9.0),
                    step=1.0)
    assert (m.measurements_used == 2).all()  # ground stations are always in sight
    places = [(s[1:]) for s in STATIONS]
    for i, j in [(0, 0), (3, 4), (6, 8), (5, 1), (1, 7)]:
        lon, lat = float(m.lon[j]), float(m.lat[i])
        P2 = _azimuth_bound(places, SIGMA_DEG, lon, lat)
        assert math.isclose(m.values[i, j], math.sqrt(np.trace(P2)), rel_tol=1e-12)
        e = qv.error_ellipse("constellation", description=TWO_DF, target=(lon, lat),
                             probability=0.5)
        w = np.linalg.eigvalsh(P2)
        assert math.isclose(e.sigma_major, math.sqrt(w[1]), rel_tol=1e-12)
        assert math.isclose(e.sigma_minor, math.sqrt(w[0]), rel_tol=1e-12)
    # A point farther along the stations' line: bearings nearly parallel,
    # the error grows along the line of sight.
    near = qv.error_ellipse("constellation", description=TWO_DF, target=(4.0, 47.5),
                            probability=0.5)
    far = qv.error_ellipse("constellation", description=TWO_DF, target=(4.0, 49.9),
                           probability=0.5)
    assert far.sigma_major > 2 * near.sigma_major


def test_an_azimuth_and_elevation_at_a_satellite_and_the_budget_names():
    sats = [qc.satellite("G1", geostationary(7.0), 100.0), qc.satellite("G2", geostationary(19.0), 100.0)]
    c = qc.Constellation(sats, [qc.azimuth("G1", 0.01), qc.elevation("G1", 0.01),
                                qc.tdoa("G1", "G2", 100e-9)])
    assert c.description.version == 2 and c.description.measurements[0].sensorB == -1
    b = qv.error_budget("constellation", description=c, lon=[5.0, 12.0], lat=[45.0, 50.0])
    assert set(b.sources) == {"azimuth G1", "elevation G1", "TDOA G1-G2", "G1 position",
                              "G2 position"}
    assert np.allclose(sum(b.variance.values()), b.total, rtol=1e-12, atol=0)
    assert "azimuth σ 0.01° ×1" not in c.summary() and "azimuth σ 0.01°" in c.summary()


@pytest.mark.parametrize("measurement, message", [
    (qc.Measurement("azimuth", ("DF-west", "DF-east"), 1.0), "names one sensor"),
    (qc.Measurement("elevation", ("DF-west",), 1.0, reference="R"), "not calibrated"),
    (qc.azimuth("nowhere", 1.0), "no sensor named 'nowhere'"),
    (qc.azimuth("DF-west", -1.0), "sigma_deg: must be a finite standard deviation"),
])
def test_the_faults_of_an_angle(measurement, message):
    c = qc.Constellation(TWO_DF.sensors, [measurement], [qc.Reference("R", 0.0, 45.0)])
    with pytest.raises(qc.ConstellationError, match=message):
        c.description


SCENARIO = '''
configuration = "constellation"
[region]
lat_min_deg = 42.0
lat_max_deg = 50.0
lon_min_deg = -2.0
lon_max_deg = 10.0
step_deg = 2.0
[[sensor]]
name = "sat1"
kind = "satellite"
position_m = [41860000.0, 5140000.0, 0.0]
sigma_pos_m = 100.0
[[sensor]]
name = "sat2"
kind = "satellite"
position_m = [39860000.0, 13730000.0, 0.0]
sigma_pos_m = 100.0
[[sensor]]
name = "DF-west"
kind = "ground"
lon_deg = 2.0
lat_deg = 46.0
height_m = 30.0
[[measurement]]
kind = "tdoa"
between = ["sat1", "sat2"]
sigma_ns = 100.0
[[measurement]]
kind = "azimuth"
sensor = "DF-west"
sigma_deg = 2.0
[[measurement]]
kind = "elevation"
sensor = "sat1"
sigma_deg = 0.05
'''


def test_a_mixed_set_through_a_scenario_is_the_direct_call():
    scn = parse_scenario(SCENARIO, "aoa.toml")
    c = qc.Constellation(
        [qc.satellite("sat1", (41860000.0, 5140000.0, 0.0, 0.0, 0.0, 0.0), 100.0),
         qc.satellite("sat2", (39860000.0, 13730000.0, 0.0, 0.0, 0.0, 0.0), 100.0),
         qc.ground("DF-west", 2.0, 46.0, 30.0)],
        [qc.tdoa("sat1", "sat2", 100.0 * 1e-9), qc.azimuth("DF-west", 2.0),
         qc.elevation("sat1", 0.05)])
    assert scn.constellation == c
    want = qv.gdop_map("constellation", description=c, region=(42.0, 50.0, -2.0, 10.0),
                       step=2.0)
    got = scn.gdop_map()
    assert_bit_equal(got.values, want.values)
    assert np.isfinite(got.values).all()


@pytest.mark.parametrize("old, new, message", [
    ('sensor = "DF-west"', 'sensor = "DF-north"', r"\[\[measurement\]\] 2 sensor: no sensor named"),
    ('sigma_deg = 2.0', 'sigma_deg = 400.0', r"sigma_deg = 400 degrees: beyond half a turn"),
    ('sigma_deg = 2.0', '', r"sigma_deg"),
    ('kind = "azimuth"', 'kind = "bearing"', r"kind must be \"tdoa\", \"fdoa\", \"azimuth\""),
])
def test_an_angle_table_fault_is_named_in_the_files_terms(old, new, message):
    with pytest.raises(ValueError, match=message):
        parse_scenario(SCENARIO.replace(old, new, 1), "aoa.toml")


DF_ONLY = '''
name = "df-pair"
configuration = "constellation"
[region]
lat_min_deg = 42.0
lat_max_deg = 50.0
lon_min_deg = -2.0
lon_max_deg = 10.0
step_deg = 2.0
[[sensor]]
name = "DF-west"
kind = "ground"
lon_deg = 2.0
lat_deg = 46.0
height_m = 30.0
[[sensor]]
name = "DF-east"
kind = "ground"
lon_deg = 6.5
lat_deg = 45.2
height_m = 120.0
[[measurement]]
kind = "azimuth"
sensor = "DF-west"
sigma_deg = 1.5
[[measurement]]
kind = "azimuth"
sensor = "DF-east"
sigma_deg = 1.5
[[target]]
name = "Lyon"
lon_deg = 4.8
lat_deg = 45.76
'''


def test_a_scenario_of_direction_finders_alone_through_the_command_line(tmp_path, capsys):
    from quorvane.cli import main
    path = tmp_path / "df.toml"
    path.write_text(DF_ONLY)
    assert_bit_equal(qv.load_scenario(str(path)).gdop_map().values,
                     qv.gdop_map("constellation", description=TWO_DF,
                                 region=(42.0, 50.0, -2.0, 10.0), step=2.0).values)
    assert main(["map", str(path), "--budget", "--formats", "png", "-o", str(tmp_path)]) == 0
    assert "azimuth DF-west" in capsys.readouterr().out
    assert main(["ellipse", str(path), "-o", str(tmp_path)]) == 0
    # The solver takes differences only: the trials are refused in one line.
    assert main(["validate", str(path), "-o", str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert "angles of arrival" in err and "Traceback" not in err and err.count("\n") == 1
