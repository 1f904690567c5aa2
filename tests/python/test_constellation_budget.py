"""The constellation's error budget: each source's part of P with the
estimator's gain (Budget_Points_Constellation). The parts add up to P where
zeroing the other sigmas would not, and for an exactly determined set they
are the named configuration's zero-the-others parts."""
import dataclasses

import numpy as np
import pytest

import quorvane as qv
from quorvane import constellation as qc

SCN = qv.load_scenario("geo-constellation-europe")
C = SCN.constellation
LON = np.array([t.lon for t in SCN.targets] + [-25.0, 45.0])
LAT = np.array([t.lat for t in SCN.targets] + [65.0, -8.0])


def _variants():
    shared = dataclasses.replace(C, noise="shared")
    height = dataclasses.replace(C, height=800.0, sigma_height=40.0)
    ground = dataclasses.replace(
        C, sensors=C.sensors + (qc.ground("Paris", 2.35, 48.85, 35.0),),
        measurements=C.measurements + (qc.tdoa("sat1", "Paris", 50e-9, "Rome"),))
    return {"independent": C, "shared": shared, "height": height, "ground": ground}


@pytest.mark.parametrize("name", ["independent", "shared", "height", "ground"])
def test_parts_add_up_to_p(name):
    c = _variants()[name]
    b = qv.error_budget("constellation", lon=LON, lat=LAT, description=c)
    total = sum(b.variance.values())
    # Rounding only (measured below 2e-15).
    assert np.max(np.abs(total - b.total) / b.total) < 1e-12
    assert all(np.all(v >= -1e-12 * b.total) for v in b.variance.values())


def test_sources_are_the_measurements_and_the_sensors():
    b = qv.error_budget("constellation", lon=LON, lat=LAT, description=C)
    assert b.sources == ("TDOA sat1-sat2", "TDOA sat1-sat3", "FDOA sat1-sat2", "FDOA sat1-sat3",
                         "sat1 position", "sat1 velocity", "sat2 position", "sat2 velocity",
                         "sat3 position", "sat3 velocity")
    shared = _variants()["shared"]
    assert [s for s, _, _ in shared.budget_sources()][:3] == ["sat1 receiver", "sat2 receiver",
                                                              "sat3 receiver"]
    assert _variants()["height"].budget_sources()[-1][0] == "height"


def test_an_exactly_determined_set_is_zero_the_others():
    # The DTFO pair as a constellation: P is linear in the variances, so
    # each part is DTFO's with the other sigmas 0 (to rounding, 1e-12).
    dtfo = qv.load_scenario("geo-dtfo-europe")
    kw = dtfo.common_kwargs()
    pair = dataclasses.replace(C, sensors=C.sensors[:2],
                               measurements=(C.measurements[0], C.measurements[2]))
    assert pair.sensors[0].state == kw["sat1"] and pair.sensors[1].state == kw["sat2"]
    got = qv.error_budget("constellation", lon=LON, lat=LAT, description=pair)
    want = qv.error_budget("DTFO", lon=LON, lat=LAT, **kw)
    groups = {"sigma_time": ["TDOA sat1-sat2"], "sigma_freq": ["FDOA sat1-sat2"],
              "sigma_sat_pos": ["sat1 position", "sat2 position"],
              "sigma_sat_vel": ["sat1 velocity", "sat2 velocity"]}
    for source, parts in groups.items():
        part = sum(got.variance[p] for p in parts)
        assert np.max(np.abs(part - want.variance[source]) / want.total) < 1e-12, source


def test_a_map_budget_has_the_maps_axes():
    b = qv.error_budget("constellation", region=SCN.region, step=8.0, description=C)
    m = qv.gdop_map("constellation", region=SCN.region, step=8.0, description=C)
    assert np.array_equal(b.lat, m.lat) and np.array_equal(b.lon, m.lon)
    assert np.array_equal(b.total, m.values ** 2)
    assert np.max(np.abs(sum(b.variance.values()) / b.total - 1.0)) < 1e-12
