"""Covariance at points and the ellipse numbers."""
import math

import numpy as np
import pytest

import quorvane as qv
from conftest import BASE, assert_bit_equal

CONFIGS = ["2X1D", "DTFO", "2DFO"]

# The library's ellipsoid (metres, squared eccentricity), for turning a
# contour back into metres East and North.
EARTH_A = 6378137.4
EARTH_E2 = 0.006694380069977785


@pytest.mark.parametrize("config", CONFIGS)
def test_covariance_gives_the_map_at_every_node(config):
    kw = BASE[config]
    m = qv.gdop_map(config, region=(46.0, 54.0, 6.0, 14.0), step=0.5, **kw)
    lon, lat = np.meshgrid(m.lon, m.lat)
    P = qv.covariance(config, lon=lon, lat=lat, **kw)
    assert P.shape == m.shape + (3, 3)
    # The map's sum order: (P00 + P11) + P22.
    # The map's sum order, which is each model's own.
    if config == "2X1D":
        trace = (P[..., 1, 1] + P[..., 0, 0]) + P[..., 2, 2]
    else:
        trace = (P[..., 0, 0] + P[..., 1, 1]) + P[..., 2, 2]
    assert_bit_equal(np.sqrt(trace), m.values)


def test_covariance_is_nan_at_the_station():
    P = qv.covariance("2X1D", lon=10.0, lat=50.0, **BASE["2X1D"])
    assert P.shape == (3, 3) and np.all(np.isnan(P))


# The built-in scenarios' targets: realistic ellipses (axis ratios up to ~30).
TARGETS = [(name, t.name) for name in qv.builtin_scenarios()
           for t in qv.load_scenario(name).targets
           if qv.load_scenario(name).error_ellipse(t).visible]


def _axes_from_contour(lon, lat, target_lon, target_lat):
    """Semi-axes (m) and major-axis azimuth (degrees from North, clockwise).

    Sample 0 (angle 0) lies on the axis at angle phi; sample 78 (angle 1.56
    rad) is, across that axis, the other semi-axis times sin(1.56). Exact up
    to the rounding of the degrees the contour is written in.
    """
    beta = target_lat * math.pi / 180.0
    w = math.sqrt(1.0 - EARTH_E2 * math.sin(beta) ** 2)
    parallel = EARTH_A / w * math.cos(beta)
    meridian = EARTH_A * (1.0 - EARTH_E2) / w ** 3
    east = (lon[[0, 78]] - target_lon) * math.pi / 180.0 * parallel
    north = (lat[[0, 78]] - target_lat) * math.pi / 180.0 * meridian
    along = math.hypot(east[0], north[0])
    ux, uy = east[0] / along, north[0] / along
    across = abs(east[1] * -uy + north[1] * ux) / math.sin(78 * 0.02)
    if along >= across:
        return along, across, math.degrees(math.atan2(ux, uy)) % 180.0
    return across, along, math.degrees(math.atan2(-uy, ux)) % 180.0


def _ellipse(name, target, probability):
    scn = qv.load_scenario(name)
    return scn.error_ellipse(next(t for t in scn.targets if t.name == target), probability)


@pytest.mark.parametrize("name,target", TARGETS)
@pytest.mark.parametrize("probability", [0.3935, 0.95])
def test_ellipse_numbers_match_the_contour(name, target, probability):
    e = _ellipse(name, target, probability)
    assert e.kappa == math.sqrt(-2.0 * math.log(1.0 - probability))
    assert e.semi_major == e.kappa * e.sigma_major and e.semi_minor == e.kappa * e.sigma_minor
    assert e.sigma_minor <= e.sigma_major
    # a^2 + b^2 is the horizontal variance; the semi-axis formulas lose
    # digits to cancellation as b / a shrinks: 1e-9 relative here.
    assert e.sigma_major ** 2 + e.sigma_minor ** 2 == pytest.approx(e.east_variance + e.north_variance, rel=1e-9)
    # Read back from the contour the export drew: it holds degrees around
    # the target, ~1e-9 relative in metres.
    a, b, az = _axes_from_contour(e.lon, e.lat, *e.target)
    assert a == pytest.approx(e.semi_major, rel=1e-8)
    assert b == pytest.approx(e.semi_minor, rel=1e-6)
    assert abs((az - e.azimuth + 90.0) % 180.0 - 90.0) < 1e-6


def _circular_probability(r, s1, s2, n=4096):
    """P(|X| < r) for X ~ N(0, diag(s1^2, s2^2)): the radial integral in closed
    form, the angle by the trapezoidal rule (spectrally accurate: periodic)."""
    t = np.arange(n) * (2.0 * np.pi / n)
    q = np.cos(t) ** 2 / s1 ** 2 + np.sin(t) ** 2 / s2 ** 2
    return float(np.mean((1.0 - np.exp(-0.5 * r * r * q)) / q) / (s1 * s2))


@pytest.mark.parametrize("name,target", TARGETS)
def test_cep50_and_r95(name, target):
    e = _ellipse(name, target, 0.5)
    assert _circular_probability(e.cep50, e.sigma_major, e.sigma_minor) == pytest.approx(0.5, abs=1e-9)
    assert _circular_probability(e.r95, e.sigma_major, e.sigma_minor) == pytest.approx(0.95, abs=1e-9)


def test_cep50_against_monte_carlo():
    e = _ellipse("geo-dtfo-europe", "Lisbon", 0.5)
    rng = np.random.default_rng(20261222)
    xy = rng.standard_normal((400_000, 2)) * np.array([e.sigma_major, e.sigma_minor])
    r = np.hypot(xy[:, 0], xy[:, 1])
    # Binomial standard error sqrt(p (1 - p) / n) < 0.0008: 4 of them.
    assert np.mean(r < e.cep50) == pytest.approx(0.5, abs=0.003)
    assert np.mean(r < e.r95) == pytest.approx(0.95, abs=0.0015)


@pytest.mark.parametrize("kwargs,message", [
    (dict(lon=[1.0, 2.0], lat=[1.0]), "lon and lat must have one shape"),
    (dict(lon=[math.nan], lat=[1.0]), "lon and lat must be finite"),
    (dict(lon=[0.0], lat=[91.0]), r"lat must lie in \[-90, 90\]"),
    (dict(lon=[0.0], lat=[1.0], step=1.0), "covariance for 2X1D takes no step"),
    (dict(lon=[0.0], lat=[1.0], sigma_time=-1.0), "sigma_time must be a standard deviation"),
])
def test_covariance_bad_input(kwargs, message):
    kw = dict(BASE["2X1D"])
    kw.update(kwargs)
    with pytest.raises(ValueError, match=message):
        qv.covariance("2X1D", **kw)


def test_budget_at_points_equals_the_map_nodes():
    kw = BASE["DTFO"]
    m = qv.error_budget("DTFO", region=(30.0, 40.0, 0.0, 10.0), step=2.0, **kw)
    lon, lat = np.meshgrid(m.lon, m.lat)
    p = qv.error_budget("DTFO", lon=lon, lat=lat, **kw)
    # trace P at points against the square of the map's rounded root: 1 ULP.
    np.testing.assert_allclose(p.total, m.total, rtol=3e-16)
    for s in p.sources:
        np.testing.assert_allclose(p.variance[s], m.variance[s], rtol=3e-16)
