"""Error budget: P is linear in the variances, so the parts of the sources
add up to the whole."""
import numpy as np
import pytest

import quorvane as qv
from quorvane import budget, configurations
from conftest import BASE

CONFIGS = ["2X1D", "DTFO", "2DFO"]
REGION = dict(region=(-20.0, 60.0, -30.0, 40.0), step=5.0)


@pytest.mark.parametrize("config", CONFIGS)
def test_parts_add_up_to_the_total_over_a_map(config):
    b = budget.error_budget(config, **BASE[config], **REGION)
    assert b.sources == configurations.ERROR_SOURCES[config]
    parts = sum(b.variance.values())
    ok = np.isfinite(b.total) & (b.total > 0)
    # Rounding of a few additions and the squares of the maps: 1e-12 relative.
    np.testing.assert_allclose(parts[ok], b.total[ok], rtol=1e-12)
    np.testing.assert_allclose(sum(b.share.values())[ok], 1.0, rtol=1e-12)
    total_map = qv.gdop_map(config, **BASE[config], **REGION)
    np.testing.assert_array_equal(b.lat, total_map.lat)
    np.testing.assert_array_equal(b.total, total_map.values ** 2)


@pytest.mark.parametrize("config", CONFIGS)
def test_a_part_scales_with_its_variance(config):
    pts = dict(lon=[3.0, -20.0, 25.0], lat=[20.0, 45.0, -10.0])
    src = configurations.ERROR_SOURCES[config][0]
    b1 = budget.error_budget(config, **BASE[config], **pts)
    kw = dict(BASE[config])
    kw[src] = 3.0 * kw[src]
    b3 = budget.error_budget(config, **kw, **pts)
    # Three times the sigma: nine times the variance (1e-12 relative).
    np.testing.assert_allclose(b3.variance[src], 9.0 * b1.variance[src], rtol=1e-12)
    for other in configurations.ERROR_SOURCES[config][1:]:
        np.testing.assert_allclose(b3.variance[other], b1.variance[other], rtol=1e-12)
    assert np.all(b1.dominant() >= 0)
    parts = np.stack([b1.variance[s] for s in b1.sources])
    np.testing.assert_array_equal(b1.dominant(), np.argmax(parts, axis=0))


@pytest.mark.parametrize("kwargs,message", [
    (dict(lon=[1.0]), "needs both lon and lat"),
    (dict(lon=[1.0, 2.0], lat=[1.0]), "lon and lat must have one shape"),
    (dict(lon=[1.0], lat=[95.0]), r"lat.* in \[-90, 90\]"),
])
def test_bad_points(kwargs, message):
    with pytest.raises(ValueError, match=message):
        budget.error_budget("2X1D", **BASE["2X1D"], **kwargs)
