"""The planner's time slider for a constellation whose satellite sensors
follow orbits: the window offered, and the map at a chosen instant the
package's map at that instant, bit for bit, with the sensors moved."""
import numpy as np

import quorvane as qv
from quorvane.server import compute, documents
from conftest import assert_bit_equal


def test_a_constellation_in_time_is_mapped_at_the_sliders_instant():
    doc = documents.builtin_documents()["leo-signal-pass"]
    w = compute.info(doc)["window"]
    assert w is not None and w["epochs"] > 1
    later = "2026-12-23T10:12:00Z"
    first = compute.map_response(compute.scenario_of(doc), moving=compute.moving(doc))
    scn = compute.scenario_of(doc, later)
    got = compute.map_response(scn, moving=compute.moving(doc))
    assert got["time_utc"] == later and got["title"].endswith(f"at {later}")
    reg, step = compute.grid(scn)
    want = qv.load_scenario("leo-signal-pass").at(later).gdop_map(step=step, region=reg)
    assert got["shape"] == list(want.values.shape)
    assert got["median_m"] == float(np.median(want.values[np.isfinite(want.values)
                                                          & (want.values > 0)]))
    assert got["satellites"][0]["moving"]
    assert got["satellites"][0]["lat"] != first["satellites"][0]["lat"]
    assert_bit_equal(compute.gdop_map(scn, reg, step).values, want.values)
