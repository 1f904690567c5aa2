"""The named configurations as constellations: the exports' P under independent noise, the
correlation of a shared channel under shared noise."""
import numpy as np
import pytest

import quorvane as qv
from quorvane.as_constellation import constellation_of
from conftest import BASE

LON = np.array([5.0, -3.7, 20.0, 12.0])
LAT = np.array([46.0, 40.4, 55.0, 38.0])


def _named(tag):
    kw = dict(BASE[tag])
    kw.pop("region", None)
    kw.pop("step", None)
    return kw


@pytest.mark.parametrize("tag", ["2X1D", "DTFO", "2DFO"])
def test_independent_noise_gives_the_exports_covariance(tag):
    kw = _named(tag)
    want = qv.covariance(tag, lon=LON, lat=LAT, elevation_mask_deg=None, **kw)
    got = qv.covariance("constellation", lon=LON, lat=LAT, elevation_mask_deg=None,
                        description=constellation_of(tag, kw))
    scale = np.abs(want).max(axis=(1, 2))[:, None, None]
    assert np.all(np.abs(got - want) <= 1e-10 * scale)   # rounding of two forms of one bound


@pytest.mark.parametrize("tag, shares", [("2X1D", True), ("DTFO", False), ("2DFO", True)])
def test_shared_noise_changes_exactly_the_configurations_that_share_a_channel(tag, shares):
    kw = _named(tag)
    ind = qv.covariance("constellation", lon=LON, lat=LAT, elevation_mask_deg=None,
                        description=constellation_of(tag, kw))
    sh = qv.covariance("constellation", lon=LON, lat=LAT, elevation_mask_deg=None,
                       description=constellation_of(tag, kw, "shared"))
    ratio = np.sqrt(np.trace(sh, axis1=1, axis2=2) / np.trace(ind, axis1=1, axis2=2))
    if shares:
        assert np.all(np.abs(ratio - 1.0) > 1e-3)
    else:
        # DTFO's two differences use two kinds of channel: nothing is shared.
        np.testing.assert_allclose(ratio, 1.0, rtol=1e-12)


SHARED_2DFO = """
name = "trio"
configuration = "2DFO"
[region]
lat_min_deg = 35.0
lat_max_deg = 60.0
lon_min_deg = -10.0
lon_max_deg = 30.0
step_deg = 5.0
[errors]
sigma_freq_hz = 0.01
sigma_sat_pos_m = 100.0
sigma_sat_vel_m_s = 0.001
[signal]
carrier_freq_mhz = 14250.0
[[satellite]]
name = "A"
geostationary_lon_deg = 5.0
velocity_m_s = [0.0, 0.5, 2.5]
[[satellite]]
name = "B"
geostationary_lon_deg = 13.0
velocity_m_s = [0.0, -1.0, 2.0]
[[satellite]]
name = "C"
geostationary_lon_deg = 25.0
velocity_m_s = [0.0, 1.0, -1.5]
"""


def test_a_named_scenario_under_shared_noise_is_its_constellation():
    from quorvane.scenario import parse_scenario
    named = parse_scenario(SHARED_2DFO, "trio.toml")
    shared = parse_scenario(SHARED_2DFO + '[noise]\ncorrelation = "shared"\n', "trio.toml")
    assert named.configuration == "2DFO" and shared.configuration == "constellation"
    assert "shared noise" in shared.title
    c = shared.constellation
    assert [s.name for s in c.sensors] == ["A", "B", "C"] and c.noise == "shared"
    want = qv.gdop_map("constellation", region=named.region, step=named.step,
                       description=constellation_of("2DFO", named.common_kwargs(), "shared",
                                                    {"sat1": "A", "sat2": "B", "sat3": "C"}))
    got = shared.gdop_map()
    assert np.array_equal(got.values.view(np.uint64), want.values.view(np.uint64))
    # The default reading stays the export's.
    assert np.array_equal(named.gdop_map().values.view(np.uint64),
                          qv.gdop_map("2DFO", **named.map_kwargs()).values.view(np.uint64))
    with pytest.raises(ValueError, match=r'\[noise\] correlation must be "independent" or'):
        parse_scenario(SHARED_2DFO + '[noise]\ncorrelation = "pink"\n', "trio.toml")
