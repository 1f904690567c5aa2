"""Satellite errors as operators state them: the covariance part's record, RTN sigmas and
full covariances in scenarios (one form or the other), a geostationary pair whose along-track
error turns the ellipse, the budget by orbital axis, and an OEM as a satellite's orbit and
covariance."""
import ctypes
import math
import re

import numpy as np
import pytest

import quorvane as qv
from quorvane import _native, oem
from quorvane import constellation as qc
from quorvane.scenario import geostationary, parse_scenario
from conftest import ROOT

HEADER = (ROOT / "include" / "quorvane.h").read_text()
S1 = geostationary(10.0, (0.2, -0.4, 1.9))
S2 = geostationary(13.0, (-0.3, 0.1, -2.4))
LON, LAT = 17.0, 38.0


def test_the_part_record_is_the_headers():
    body = re.search(r"typedef struct ConstellationSatelliteCovariance \{(.*?)\} "
                     r"ConstellationSatelliteCovariance;", HEADER, re.S).group(1)
    names = re.findall(r"(\w+);", re.sub(r"/\*.*?\*/", "", body, flags=re.S))
    assert names == [n for n, _ in _native.ConstellationSatelliteCovariance._fields_]
    assert ctypes.sizeof(_native.ConstellationSatelliteCovariance) == 32
    kinds = dict(re.findall(r"#define QUORVANE_(PART_SATELLITE_COVARIANCE|SOURCE_RADIAL|"
                            r"SOURCE_ALONG_TRACK|SOURCE_CROSS_TRACK) (\d+)", HEADER))
    assert {k: int(v) for k, v in kinds.items()} == {
        "PART_SATELLITE_COVARIANCE": _native.PART_SATELLITE_COVARIANCE,
        "SOURCE_RADIAL": _native.SOURCE_RADIAL, "SOURCE_ALONG_TRACK": _native.SOURCE_ALONG_TRACK,
        "SOURCE_CROSS_TRACK": _native.SOURCE_CROSS_TRACK}


def _axes(state):
    """R, T, N from a state, built here: the inertial velocity's orbit plane."""
    w = 7.2921150e-5
    r = np.array(state[:3])
    v = np.array(state[3:]) + np.cross([0.0, 0.0, w], r)
    rr = r / np.linalg.norm(r)
    n = np.cross(r, v)
    n /= np.linalg.norm(n)
    return np.stack([rr, np.cross(n, rr), n], axis=1)


def _pair(**errors):
    return qc.Constellation([qc.satellite("a", S1, **errors), qc.satellite("b", S2, **errors)],
                            [qc.tdoa("a", "b", 1e-9, "ref"), qc.fdoa("a", "b", 1e-4, 1e9, "ref")],
                            [qc.Reference("ref", 12.0, 48.0, 0.0, 1e9)])


def _P(c):
    return qv.covariance("constellation", lon=[LON], lat=[LAT], description=c)[0]


def _bearing(P):
    """The horizontal major axis's bearing from East (degrees, [0, 180))."""
    l, b = math.radians(LON), math.radians(LAT)
    e = np.array([-math.sin(l), math.cos(l), 0.0])
    n = np.array([-math.sin(b) * math.cos(l), -math.sin(b) * math.sin(l), math.cos(b)])
    ee, nn, en = e @ P @ e, n @ P @ n, e @ P @ n
    return math.degrees(0.5 * math.atan2(2 * en, ee - nn)) % 180.0


def _gap(a, b):
    d = abs(a - b) % 180.0
    return min(d, 180.0 - d)


def test_orbital_axes_are_the_direct_construction():
    for state in (S1, S2, (7.0e6, 0.0, 0.0, 0.0, 7.5e3, 0.0)):
        np.testing.assert_allclose(qc.orbital_axes(state), _axes(state), atol=1e-15)
    # A covariance in those axes comes back in ECEF as Q C Q^T.
    c = np.diag([1.0, 4.0, 9.0, 1e-4, 4e-4, 9e-4])
    q = np.zeros((6, 6))
    q[:3, :3] = q[3:, 3:] = _axes(S1)
    np.testing.assert_allclose(qc.satellite("a", S1, covariance_rtn=c).covariance_ecef(),
                               q @ c @ q.T, rtol=1e-12, atol=1e-15)


def test_isotropic_rtn_is_the_sigmas_to_rounding():
    # Measured: 3e-16 relative.
    iso = np.diag([200.0 ** 2] * 3 + [0.01 ** 2] * 3)
    P0 = _P(_pair(sigma_pos=200.0, sigma_vel=0.01))
    for errors in ({"covariance_rtn": iso}, {"covariance": iso}):
        assert np.max(np.abs(_P(_pair(**errors)) - P0)) < 1e-13 * np.max(np.abs(P0))


def test_geostationary_along_track_turns_the_ellipse_and_the_budget_names_it():
    along = np.diag([200.0 ** 2, 2000.0 ** 2, 200.0 ** 2, 0.0, 0.0, 0.0])
    iso = _bearing(_P(_pair(sigma_pos=200.0)))
    turned = _bearing(_P(_pair(covariance_rtn=along)))
    assert _gap(iso, turned) > 5.0
    b = qv.error_budget("constellation", lon=[LON], lat=[LAT],
                        description=_pair(covariance_rtn=along))
    names = list(b.variance)
    assert {"a radial", "a along-track", "a cross-track", "b along-track"} <= set(names)
    assert not any(n.endswith(" position") for n in names)
    assert math.isclose(sum(float(v[0]) for v in b.variance.values()), float(b.total[0]),
                        rel_tol=1e-9)
    # Along-track dominates each satellite's part.
    for s in ("a", "b"):
        assert b.variance[f"{s} along-track"][0] > 10 * b.variance[f"{s} radial"][0]


SCENARIO = '''
configuration = "constellation"
[region]
lat_min_deg = 30.0
lat_max_deg = 45.0
lon_min_deg = 5.0
lon_max_deg = 25.0
step_deg = 5.0
[[sensor]]
name = "a"
kind = "satellite"
geostationary_lon_deg = 10.0
velocity_m_s = [0.2, -0.4, 1.9]
{a}
[[sensor]]
name = "b"
kind = "satellite"
geostationary_lon_deg = 13.0
velocity_m_s = [-0.3, 0.1, -2.4]
{b}
[[measurement]]
kind = "tdoa"
between = ["a", "b"]
sigma_ns = 1.0
reference = "ref"
[[measurement]]
kind = "fdoa"
between = ["a", "b"]
sigma_hz = 1e-4
carrier_mhz = 1000.0
reference = "ref"
[[reference]]
name = "ref"
lon_deg = 12.0
lat_deg = 48.0
carrier_mhz = 1000.0
'''


def _scenario(a, b=None, **kw):
    return parse_scenario(SCENARIO.format(a=a, b=a if b is None else b), "s.toml", **kw)


def test_scenario_rtn_sigmas_isotropic_are_the_sigmas():
    plain = _scenario("sigma_pos_m = 200.0\nsigma_vel_m_s = 0.01")
    rtn = _scenario("sigma_rtn_m = [200.0, 200.0, 200.0]\nsigma_rtn_m_s = [0.01, 0.01, 0.01]")
    P0 = _P(plain.constellation_now())
    assert np.max(np.abs(_P(rtn.constellation_now()) - P0)) < 1e-13 * np.max(np.abs(P0))


def test_scenario_along_track_ellipse_is_the_direct_covariance():
    scn = _scenario("sigma_rtn_m = [200.0, 2000.0, 200.0]")
    direct = _pair()
    q1, q2 = np.zeros((6, 6)), np.zeros((6, 6))
    q1[:3, :3], q2[:3, :3] = _axes(S1), _axes(S2)
    c = np.diag([200.0 ** 2, 2000.0 ** 2, 200.0 ** 2, 0.0, 0.0, 0.0])
    direct = qc.Constellation([qc.satellite("a", S1, covariance=q1 @ c @ q1.T),
                               qc.satellite("b", S2, covariance=q2 @ c @ q2.T)],
                              direct.measurements, direct.references)
    P, Q = _P(scn.constellation_now()), _P(direct)
    assert np.max(np.abs(P - Q)) < 1e-10 * np.max(np.abs(Q))
    e = scn.error_ellipse((LON, LAT), 0.5)
    assert _gap(_bearing(P), _bearing(_P(_pair(sigma_pos=200.0)))) > 5.0
    assert np.all(np.isfinite(e.lon))


@pytest.mark.parametrize("a, text", [
    ("sigma_pos_m = 10.0\nsigma_rtn_m = [1.0, 2.0, 3.0]",
     "states its error twice (sigma_pos_m, sigma_rtn_m)"),
    ("sigma_rtn_m = [1.0, 2.0]", "sigma_rtn_m must be a list of 3 numbers"),
    ("sigma_rtn_m = [1.0, -2.0, 3.0]", "sigma_rtn_m must be three standard deviations >= 0"),
    ("covariance_ecef = [[1.0]]", "covariance_ecef must be 6 rows of 6 numbers"),
    ("covariance_rtn = [[1.0, 2.0, 0, 0, 0, 0], [2.0, 1.0, 0, 0, 0, 0], [0, 0, 1, 0, 0, 0], "
     "[0, 0, 0, 1, 0, 0], [0, 0, 0, 0, 1, 0], [0, 0, 0, 0, 0, 1]]",
     "[[sensor]] 1 covariance_rtn: is not a covariance"),
])
def test_scenario_error_faults_are_one_line(a, text):
    with pytest.raises(ValueError) as e:
        _scenario(a, "sigma_pos_m = 1.0")
    assert text in str(e.value) and "\n" not in str(e.value)
    assert str(e.value).startswith("s.toml: ")


def _geo_oem(tmp_path, covariance=True):
    """An Earth-fixed OEM of satellite a near its state, with covariance blocks."""
    epochs = [f"2026-12-23T{h:02d}:00:00.000" for h in range(0, 6, 2)]
    st = np.array([S1[:3] + tuple(np.array(S1[3:]) * 0.0 + np.array(S1[3:]))] * 3)
    st[:, :3] += np.outer(np.arange(3) * 7200.0, S1[3:])
    rng = np.random.default_rng(3)
    g = rng.normal(size=(6, 6)) * np.array([100.0] * 3 + [0.01] * 3)[:, None]
    cov = g @ g.T
    covs = [(epochs[0], "ITRF", cov), (epochs[2], "ITRF", cov * 1.5)] if covariance else []
    path = tmp_path / "a.oem"
    oem.write_oem(path, oem.message([oem.segment("QV-A", "ITRF", epochs, st, covs)]))
    return path, epochs, st, cov


def test_oem_round_trip_through_a_scenario(tmp_path):
    path, epochs, st, cov = _geo_oem(tmp_path)
    text = SCENARIO.format(a=f'oem_file = "{path.name}"', b="sigma_pos_m = 100.0").replace(
        'geostationary_lon_deg = 10.0\nvelocity_m_s = [0.2, -0.4, 1.9]\n', "", 1)
    text += '\n[time]\nepoch_utc = "2026-12-23T00:00:00Z"\n'
    scn = parse_scenario(text, "s.toml", base_dir=tmp_path)
    a = scn.constellation_now().sensors[0]
    np.testing.assert_allclose(a.state, st[0], rtol=0, atol=1e-6)
    got = a.covariance_ecef()
    np.testing.assert_allclose(got, cov, rtol=1e-9, atol=1e-12 * np.max(np.abs(cov)))
    # Its P is that of the covariance given directly.
    direct = qc.Constellation([qc.satellite("a", a.state, covariance=cov),
                               scn.constellation_now().sensors[1]],
                              scn.constellation.measurements, scn.constellation.references)
    P, Q = _P(scn.constellation_now()), _P(direct)
    assert np.max(np.abs(P - Q)) < 1e-9 * np.max(np.abs(Q))
    # Sigmas given win over the file's covariance.
    text2 = text.replace(f'oem_file = "{path.name}"',
                         f'oem_file = "{path.name}"\nsigma_pos_m = 50.0', 1)
    a2 = parse_scenario(text2, "s.toml", base_dir=tmp_path).constellation_now().sensors[0]
    assert a2.covariance_ecef() is None and a2.sigma_pos == 50.0


def test_oem_file_is_a_path_a_client_may_not_name(tmp_path):
    path, *_ = _geo_oem(tmp_path)
    text = SCENARIO.format(a=f'oem_file = "{path}"', b="sigma_pos_m = 1.0").replace(
        'geostationary_lon_deg = 10.0\nvelocity_m_s = [0.2, -0.4, 1.9]\n', "", 1)
    text += '\n[time]\nepoch_utc = "2026-12-23T00:00:00Z"\n'
    with pytest.raises(ValueError, match="oem_file: this document may name no file"):
        parse_scenario(text, "client", files=False)


def _dtfo(extra1="", extra2=""):
    from quorvane.scenario import builtin_path
    text = builtin_path("geo-dtfo-europe").read_text(encoding="utf-8")
    text = text.replace("velocity_m_s = [0.4, -0.9, 2.6]", "velocity_m_s = [0.4, -0.9, 2.6]\n"
                        + extra1, 1)
    text = text.replace("velocity_m_s = [-0.3, 1.1, -3.1]", "velocity_m_s = [-0.3, 1.1, -3.1]\n"
                        + extra2, 1)
    return parse_scenario(text, "dtfo.toml")


def test_a_named_configuration_takes_rtn_sigmas_through_its_constellation():
    plain = _dtfo()
    rtn = "sigma_rtn_m = [100.0, 100.0, 100.0]\nsigma_rtn_m_s = [0.0005, 0.0005, 0.0005]"
    iso = _dtfo(rtn, rtn)
    assert iso.configuration == "constellation" and "satellite covariances" in iso.title
    lon, lat = [10.18, 18.07], [36.81, 59.33]
    P0 = qv.covariance("DTFO", lon=lon, lat=lat, **{k: v for k, v in plain.common_kwargs().items()
                                                  if k != "elevation_mask_deg"})
    P1 = qv.covariance("constellation", lon=lon, lat=lat,
                       description=iso.constellation_now())
    # The constellation gives the named export's P to rounding (about 1e-13).
    assert np.max(np.abs(P1 - P0)) < 1e-11 * np.max(np.abs(P0))
    along = _dtfo("sigma_rtn_m = [100.0, 1000.0, 100.0]")
    names = along.budget_sources()
    assert "sat1 along-track" in names and "sat2 position" in names


def test_a_named_satellite_keeps_its_sigmas_in_errors():
    with pytest.raises(ValueError, match="unknown key"):
        _dtfo("sigma_pos_m = 5.0")


def test_a_client_document_states_rtn_sigmas():
    from quorvane.server import compute
    from quorvane.server.models import ScenarioDoc
    import tomllib
    doc = tomllib.loads(SCENARIO.format(a="sigma_rtn_m = [200.0, 2000.0, 200.0]",
                                        b="sigma_pos_m = 200.0"))
    doc = ScenarioDoc.parse_obj(doc).dict(exclude_none=True)
    scn = compute.scenario_of(doc)
    a = scn.constellation_now().sensors[0]
    np.testing.assert_allclose(np.diag(np.array(a.covariance_rtn)),
                               [200.0 ** 2, 2000.0 ** 2, 200.0 ** 2, 0.0, 0.0, 0.0])
