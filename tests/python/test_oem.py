"""CCSDS orbit ephemeris messages: reading, writing, frames, covariances, leap seconds."""
import math

import numpy as np
import pytest

pytest.importorskip("skyfield")

from quorvane import oem, timescale  # noqa: E402

GM = 3.986004418e14   # m^3/s^2
A_GEO = 42164172.0    # m


def _circular(t_s, a=A_GEO, inc_deg=0.0):
    """Inertial states (n, 6) of a circular orbit at times t_s (s)."""
    n = math.sqrt(GM / a ** 3)
    u = n * np.asarray(t_s, dtype=float)
    i = math.radians(inc_deg)
    r = np.stack([a * np.cos(u), a * np.sin(u) * math.cos(i), a * np.sin(u) * math.sin(i)], 1)
    v = np.stack([-a * n * np.sin(u), a * n * np.cos(u) * math.cos(i),
                  a * n * np.cos(u) * math.sin(i)], 1)
    return np.concatenate([r, v], axis=1)


EPOCHS = [f"2026-12-23T{h:02d}:00:00.000" for h in range(0, 24, 2)]
T_S = np.arange(len(EPOCHS)) * 7200.0


def _gcrf_message(covs=()):
    return oem.message([oem.segment("QV-GEO-A", "GCRF", EPOCHS, _circular(T_S, inc_deg=3.0),
                                    covs)])


def test_round_trip_keeps_states_and_covariances(tmp_path):
    rng = np.random.default_rng(7)
    g = rng.normal(size=(6, 6))
    cov = g @ g.T * 1e4
    m = _gcrf_message([(EPOCHS[0], "RTN", cov), (EPOCHS[5], "GCRF", cov * 2.0)])
    path = tmp_path / "sat.oem"
    oem.write_oem(path, m)
    back = oem.read_oem(path)
    a, b = m.segments[0], back.segments[0]
    assert b.name == "QV-GEO-A" and b.metadata["REF_FRAME"] == "GCRF"
    np.testing.assert_array_equal(a.states, b.states)   # 17 digits read back exactly
    np.testing.assert_array_equal(a.tai_s, b.tai_s)
    assert [c.frame for c in b.covariances] == ["RTN", "GCRF"]
    for ca, cb in zip(a.covariances, b.covariances):
        np.testing.assert_array_equal(ca.matrix, cb.matrix)
        np.testing.assert_array_equal(cb.matrix, cb.matrix.T)


def test_gcrf_states_at_the_rows_equal_skyfields_own_itrs_conversion():
    from skyfield.positionlib import Geocentric
    from skyfield.framelib import itrs
    from skyfield.constants import AU_M, DAY_S
    src = oem.OemSource(_gcrf_message())
    utc = np.array([np.datetime64(e, "ns") for e in EPOCHS[3:6]])
    ep = timescale.earth_orientation().epochs(utc)
    got = src.states(ep)
    x = _circular(T_S[3:6], inc_deg=3.0)
    for k in range(3):
        p = Geocentric(x[k, :3] / AU_M, x[k, 3:] / AU_M * DAY_S, ep.time[k], center=399)
        r, v = p.frame_xyz_and_velocity(itrs)
        # The rate of the rotation is the Earth's spin alone: within 1e-5 m/s at GEO.
        np.testing.assert_allclose(got[k, :3], r.m, rtol=0, atol=1e-6)
        np.testing.assert_allclose(got[k, 3:], v.m_per_s, rtol=0, atol=1e-5)


def test_isotropic_rtn_covariance_is_isotropic_in_the_earth_fixed_frame():
    cov = np.diag([100.0 ** 2] * 3 + [0.01 ** 2] * 3)
    src = oem.OemSource(_gcrf_message([(EPOCHS[0], "RTN", cov)]))
    c = src.covariances(np.array([np.datetime64("2026-12-23T05:00:00", "ns")]))[0]
    np.testing.assert_allclose(c[:3, :3], np.eye(3) * 1e4, rtol=1e-12, atol=1e-6)


def test_an_along_track_covariance_moves_with_the_orbit():
    """100 m along track, 1 m radial and cross: at every epoch the long axis of the
    Earth-fixed position covariance is the direction of the inertial velocity, rotated."""
    cov = np.diag([1.0, 100.0 ** 2, 1.0, 1e-8, 1e-8, 1e-8])
    m = _gcrf_message([(EPOCHS[0], "RTN", cov), (EPOCHS[-1], "RTN", cov)])
    src = oem.OemSource(m)
    utc = np.array([np.datetime64("2026-12-23T03:30:00", "ns"),
                    np.datetime64("2026-12-23T15:10:00", "ns")])
    ep = timescale.earth_orientation().epochs(utc)
    c = src.covariances(ep)
    seg = m.segments[0]
    tai_s, _ = src._tai(ep)
    for k in range(2):
        x = src._frame_states(seg, tai_s[[k]])
        rot = oem.state_map("GCRF", ep.time[[k]])[0, :3, :3]
        along = rot @ oem.rtn_axes(x)[0][:, 1]
        w, vec = np.linalg.eigh(c[k, :3, :3])
        assert w[-1] == pytest.approx(1e4, rel=1e-9)
        assert abs(vec[:, -1] @ along) == pytest.approx(1.0, abs=1e-12)


def test_covariance_between_frames_equals_a_direct_construction():
    """A block given in GCRF and the same block given in ITRF at that epoch read alike."""
    rng = np.random.default_rng(3)
    g = rng.normal(size=(6, 6))
    c_gcrf = g @ g.T
    ep0 = timescale.earth_orientation().epochs(np.array([np.datetime64(EPOCHS[2], "ns")]))
    a = oem.state_map("GCRF", ep0.time)[0]
    c_itrf = a @ c_gcrf @ a.T
    one = oem.OemSource(_gcrf_message([(EPOCHS[2], "GCRF", c_gcrf)])).covariances(ep0)[0]
    two = oem.OemSource(_gcrf_message([(EPOCHS[2], "ITRF", c_itrf)])).covariances(ep0)[0]
    np.testing.assert_allclose(one, c_itrf, rtol=1e-9, atol=1e-12 * np.abs(c_itrf).max())
    np.testing.assert_allclose(two, c_itrf, rtol=1e-9, atol=1e-12 * np.abs(c_itrf).max())


def test_an_interval_across_a_leap_second_lasts_61_seconds():
    """Rows at 23:59:30 and 00:00:30 around the 2016 leap second are 61 s apart: a uniform
    motion along x is interpolated exactly, and 23:59:60 is a valid epoch."""
    v = 7000.0
    epochs = ["2016-12-31T23:59:00", "2016-12-31T23:59:60", "2017-01-01T00:01:00"]
    t = np.array([0.0, 60.0, 121.0])
    states = np.zeros((3, 6))
    states[:, 0] = 7.0e6 + v * t
    states[:, 1] = 1.0e5
    states[:, 3] = v
    m = oem.message([oem.segment("LEO", "ITRF", epochs, states)])
    np.testing.assert_allclose(np.diff(m.segments[0].tai_s), np.diff(t), rtol=0, atol=1e-9)
    src = oem.OemSource(m)
    got = src.states(np.array([np.datetime64("2017-01-01T00:00:30", "ns")]))[0]
    assert got[0] == pytest.approx(7.0e6 + v * 91.0, abs=1e-6)


@pytest.mark.parametrize("edit, message", [
    (lambda t: t.replace("CCSDS_OEM_VERS = 2.0", "CCSDS_OEM_VERS = 9.0"), "line 1: CCSDS_OEM_VERS"),
    (lambda t: t.replace("CENTER_NAME = EARTH", "CENTER_NAME = MOON"), "only EARTH"),
    (lambda t: t.replace("REF_FRAME = GCRF", "REF_FRAME = TOD"), "REF_FRAME 'TOD'"),
    (lambda t: t.replace("TIME_SYSTEM = UTC", "TIME_SYSTEM = UT1"), "TIME_SYSTEM 'UT1'"),
    (lambda t: t.replace("2026-12-23T04:00:00.000 ", "2026-12-23T04:00:00.000 1 2 "),
     r"sat.oem line \d+: a state line has an epoch and 6"),
    (lambda t: t.replace("2026-12-23T04:00:00.000", "2026-02-30T04:00:00.000", 1),
     "not a calendar date"),
    (lambda t: t.replace("2026-12-23T06:00:00.000", "2026-12-23T01:00:00.000", 1),
     "does not follow"),
    (lambda t: t.replace("2026-12-23T04:00:00.000 ", "2026-12-23T23:59:60 ", 1),
     "no leap second"),
    (lambda t: t.replace("META_STOP", "OBJECT_COLOUR = red\nMETA_STOP"), "unknown metadata keyword"),
])
def test_malformed_messages_are_named_by_line(edit, message):
    text = oem.format_oem(_gcrf_message())
    with pytest.raises(ValueError, match=message):
        oem.parse_oem(edit(text), "sat.oem")


def test_covariance_block_errors_and_epochs_outside():
    text = oem.format_oem(_gcrf_message([(EPOCHS[0], "RTN", np.eye(6) * 1e-6)]))
    lines = text.splitlines()
    row2 = lines.index("COV_REF_FRAME = RTN") + 2
    lines[row2] += " 5"
    bad = "\n".join(lines)
    with pytest.raises(ValueError, match=r"sat.oem line \d+: covariance row 2 has 2"):
        oem.parse_oem(bad, "sat.oem")
    src = oem.OemSource(oem.parse_oem(text, "sat.oem"), src="sat.oem")
    with pytest.raises(ValueError, match="outside sat.oem .* not extrapolated"):
        src.states(np.array([np.datetime64("2026-12-24T01:00:00", "ns")]))
