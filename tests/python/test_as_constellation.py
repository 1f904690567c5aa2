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
