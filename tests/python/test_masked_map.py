"""The line-of-sight mask inside the library's sweep: a masked map of a named
configuration has, bit for bit, the values and the visibility of the plain
map masked node by node with Visibility_Points, in one call and in blocks on
threads, at the edge of the mask too."""
import numpy as np
import pytest

import quorvane as qv
from quorvane import call, configurations, visibility
from conftest import BASE, assert_bit_equal

# Half the globe and more: every satellite's horizon crosses it.
REGION = (-80.0, 80.0, -170.0, 170.0)
STEP = 1.7


def _by_points(tag, mask, **extra):
    """The plain map, masked here node by node (the former way)."""
    plain = qv.gdop_map(tag, region=REGION, step=STEP, elevation_mask_deg=None, **BASE[tag],
                        **extra)
    values = plain.values.copy()
    positions = [p for _, p in visibility.satellites(configurations.configuration(tag),
                                                     BASE[tag])]
    seen = visibility.mask_rows(values, plain.lat, plain.lon, positions, mask)
    return values, seen


@pytest.mark.parametrize("tag", ["2X1D", "DTFO", "2DFO"])
@pytest.mark.parametrize("mask", [0.0, 7.5, -3.0])
@pytest.mark.parametrize("threads", [dict(workers=1), dict(workers=4, block_rows=7)])
def test_masked_map_is_the_plain_map_masked_node_by_node(tag, mask, threads):
    m = qv.gdop_map(tag, region=REGION, step=STEP, elevation_mask_deg=mask, **BASE[tag],
                    **threads)
    values, seen = _by_points(tag, mask)
    assert 0.2 < (~seen).mean() < 0.9
    assert_bit_equal(m.values, values)
    assert np.array_equal(m.visible, seen)
    assert m.elevation_mask_deg == mask


def test_a_mask_at_a_nodes_own_elevation_keeps_that_node():
    tag = "2X1D"
    plain = qv.gdop_map(tag, region=REGION, step=STEP, elevation_mask_deg=None, **BASE[tag])
    lon, lat = float(plain.lon[40]), float(plain.lat[30])
    el = visibility.elevations([BASE[tag]["sat1"], BASE[tag]["sat2"]], lon, lat)
    for mask in (float(el.min()), float(np.nextafter(el.min(), np.inf))):
        m = qv.gdop_map(tag, region=REGION, step=STEP, elevation_mask_deg=mask, **BASE[tag])
        values, seen = _by_points(tag, mask)
        assert m.visible[30, 40] == (mask == el.min())
        assert np.array_equal(m.visible, seen)
        assert_bit_equal(m.values, values)


def test_the_named_configurations_mask_in_the_library():
    for tag in ("2X1D", "DTFO", "2DFO"):
        g = call.grid_call(configurations.configuration(tag),
                           dict(BASE[tag], region=REGION, step=STEP), "test")
        assert g.masked_in_library
