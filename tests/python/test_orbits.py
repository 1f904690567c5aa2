"""Satellites over time: element sets against sgp4's published verification vectors, the
published TEME -> ITRF example, the Earth-fixed velocity as the derivative of the positions,
elements, ephemeris tables and the errors a user meets."""
import math
import warnings
from pathlib import Path

import numpy as np
import pytest

from quorvane import orbits, scenario, timescale

DATA = Path(__file__).resolve().parents[1] / "data"
FIXTURE = DATA / "finals2000A-fixture.txt"
SGP4_DIR = Path("/usr/lib/python3/dist-packages/sgp4")
ELEMENTS = scenario.builtin_path("x").parent / "elements"
OMEGA = 7.292115e-5  # Earth rotation rate (rad/s)
BUILTIN = timescale.EarthOrientation()  # the built-in table, whatever QUORVANE_EOP_FILE says

LEO1 = "1 90011U 26901A   26357.42187500  .00000000  00000-0  00000+0 0  9998"
LEO2 = "2 90011  82.8000 256.8367 0001000   0.0000  44.4414 13.69880518    10"


def tle_lines(inc, raan, ecc, argp, m, n, num=99999, epoch="26357.00000000"):
    """A checksummed element set (no drag) for the tests' own orbits."""
    l1 = f"1 {num:05d}U 26999A   {epoch}  .00000000  00000-0  00000+0 0  999"
    l2 = (f"2 {num:05d} {inc:8.4f} {raan:8.4f} {round(ecc * 1e7):07d} {argp:8.4f} {m:8.4f} "
          f"{n:11.8f}{1:5d}")
    return l1 + str(orbits.tle_checksum(l1)), l2 + str(orbits.tle_checksum(l2))


def epochs(start, stop, step, eo=None):
    return (eo or timescale.earth_orientation(FIXTURE)).epochs(timescale.window(start, stop, step))


# -- sgp4's verification set through our loader -----------------------------------------------

def _verification():
    """[(line1, line2, start, stop, step), ...] and {satnum: [(tsince, r km, v km/s), ...]}."""
    cases, lines = [], [s for s in (SGP4_DIR / "SGP4-VER.TLE").read_text().splitlines()
                        if s.strip() and not s.startswith("#")]
    for a, b in zip(lines[0::2], lines[1::2]):
        start, stop, step = (float(x) for x in b[69:].split())
        cases.append((a[:69], b[:69], start, stop, step))
    out, sat = {}, None
    for s in (SGP4_DIR / "tcppver.out").read_text().splitlines():
        f = s.split()
        if len(f) == 2 and f[1] == "xx":
            sat = int(f[0])
            out.setdefault(sat, [])
        elif f:
            out[sat].append((float(f[0]), np.array(f[1:4], float), np.array(f[4:7], float)))
    return cases, out


def _at_tsince(src, tsince_min):
    """The epochs tsince_min SI minutes after the element set's epoch: UTC labels less the
    leap seconds in between."""
    base = src.epoch
    utc = base + np.round(np.asarray(tsince_min) * 60e9).astype(np.int64).astype("timedelta64[ns]")
    for _ in range(2):
        leap = timescale.tai_utc(utc) - timescale.tai_utc(base)
        utc = (base + np.round(np.asarray(tsince_min) * 60e9 - leap * 1e9).astype(np.int64)
               .astype("timedelta64[ns]"))
    return BUILTIN.epochs(utc)


def test_vallado_verification_set_through_our_loader():
    # Every element set of the set passes our line checks; TEME states match the published
    # C++ output (tolerances below); the documented failures raise our error, naming
    # the satellite and the time of the first step that fails.
    cases, ref = _verification()
    assert len(cases) == 33
    seen, failures, bad_checksums = set(), [], []
    for l1, l2, start, stop, step in cases:
        num = int(l1[2:7])
        good1 = l1[:68] + str(orbits.tle_checksum(l1))
        good2 = l2[:68] + str(orbits.tle_checksum(l2))
        for no, pair in ((1, (l1, good2)), (2, (good1, l2))):
            if pair != (good1, good2):
                # A wrong checksum in the published set: refused, naming the line.
                with pytest.raises(ValueError, match=rf"TLE line {no} checksum is"):
                    orbits.TleSource(*pair)
                bad_checksums.append((num, no))
        l1, l2 = good1, good2
        try:
            src = orbits.TleSource(l1, l2, where=f"satellite {num}")
        except ValueError as e:
            # Refused at initialisation (33334: perturbed eccentricity; tcppver.out repeats
            # the previous line for it): our error, named.
            assert str(e).startswith(f"satellite {num} ({num}): the element set is refused "
                                     f"by SGP4"), e
            assert len(ref[num]) <= 1
            failures.append(num)
            continue
        if num in seen:
            continue  # 20413 is listed twice; tcppver.out holds its first run
        seen.add(num)
        t = np.array([row[0] for row in ref[num]])
        r, v = src.teme(_at_tsince(src, t))
        # 1 mm or 1e-9 of |r| (a 0.5 ns rounding of the epochs at up to 200,000 km).
        np.testing.assert_allclose(r, [row[1] * 1e3 for row in ref[num]], rtol=1e-9, atol=1e-3)
        np.testing.assert_allclose(v, [row[2] * 1e3 for row in ref[num]], rtol=1e-9, atol=1e-6)
        grid = np.arange(start, stop + step / 2, step)
        beyond = grid[grid > t[-1] + 1e-6]
        if len(beyond) and abs(t[-1] - stop) > 1e-6:
            with pytest.raises(ValueError, match=rf"satellite {num} \({num}\): SGP4 fails at "
                                                 r"\d{4}-\d\d-\d\dT"):
                src.teme(_at_tsince(src, [beyond[0]]))
            failures.append(num)
    # Five lines of the published set (33333, 33334, 33335) carry wrong checksums.
    assert bad_checksums == [(33333, 1), (33333, 2), (33334, 1), (33335, 1), (33335, 2)]
    # Where tcppver.out stops early, SGP4 failed: each gives our error (the seventh
    # documented error is in the second, skipped run of 20413, at 1844345 min).
    assert failures == [22312, 28350, 28872, 29141, 33333, 33334]


def test_decayed_orbit_names_satellite_and_time():
    # 28872 decays 55 min after its epoch (SGP4 error 6).
    cases, _ = _verification()
    l1, l2 = next((a, b) for a, b, *_ in cases if a[2:7] == "28872")
    src = orbits.TleSource(l1, l2, "DECAYER", where="satellite 3")
    src.states(_at_tsince(src, [0.0, 50.0]))
    when = timescale.format_utc(src.epoch + np.timedelta64(55 * 60, "s"))
    with pytest.raises(ValueError, match=rf"^satellite 3 \(DECAYER\): SGP4 fails at {when}: "
                                         r".*the satellite has decayed"):
        src.states(_at_tsince(src, [0.0, 50.0, 55.0]))


# -- frames -----------------------------------------------------------------------------------

def test_teme_to_itrf_published_example():
    # Vallado et al., AIAA 2006-6753 Rev 2, Appendix C, with dUT1 -0.4399619 s and
    # xp -0.140682", yp 0.333309" from the finals2000A fixture. Tolerances:
    # (the published digits are 0.1 mm and 1 um/s; skyfield's IAU 2000A route to the
    # GMST 1982 angle differs from the paper's by millimetres): 2 cm and 2e-5 m/s.
    eo = timescale.earth_orientation(FIXTURE)
    ep = eo.epochs(["2004-04-06T07:51:28.386009Z"])
    assert eo.ut1_utc(ep)[0] == pytest.approx(-0.4399619, abs=1e-9)
    r, v = orbits.teme_to_itrs(ep, np.array([[5094.18016210, 6127.64465950, 6380.34453270]]) * 1e3,
                               np.array([[-4.746131487, 0.785818041, 5.531931288]]) * 1e3)
    np.testing.assert_allclose(r[0], np.array([-1033.4793830, 7901.2952754, 6380.3565958]) * 1e3,
                               rtol=0, atol=2e-2)
    np.testing.assert_allclose(v[0], np.array([-3.225636520, -2.872451450, 5.531924446]) * 1e3,
                               rtol=0, atol=2e-5)


def test_eop_file_moves_the_earth_fixed_position_as_expected():
    # Same instant with the fixture and with the built-in table: the longitude moves by
    # omega * dUT1, z by the polar motion (z_itrs ~ z - xp x + yp y). 1 % of each effect.
    src = orbits.TleSource(*tle_lines(0.0500, 90.0, 0.0, 0.0, 8.5531, 1.00273791))
    utc = ["2026-12-23T12:00:00Z"]
    with_file = timescale.earth_orientation(FIXTURE)
    builtin = BUILTIN
    a = src.states(with_file.epochs(utc))[0]
    b = src.states(builtin.epochs(utc))[0]
    d_dut1 = with_file.ut1_utc(with_file.epochs(utc))[0] - builtin.ut1_utc(builtin.epochs(utc))[0]
    lon_shift = math.atan2(a[1], a[0]) - math.atan2(b[1], b[0])
    assert lon_shift == pytest.approx(-d_dut1 * OMEGA * 1.0027379, rel=1e-2)
    xp, yp = (v[0] * math.pi / 648000 for v in with_file.polar_motion(with_file.epochs(utc)))
    assert a[2] - b[2] == pytest.approx(-xp * b[0] + yp * b[1], rel=1e-2)


# -- velocity ---------------------------------------------------------------------------------

def _five_point(src, ep_utc, eo, h=1.0):
    """Derivative of positions by the five-point stencil at +-h, +-2h (error ~ h^4 r^(5)/30)."""
    def pos(ds):
        return src.states(eo.epochs(ep_utc + np.timedelta64(int(ds * 1e9), "ns")))[:, :3]
    return (pos(-2 * h) - 8 * pos(-h) + 8 * pos(h) - pos(2 * h)) / (12 * h)


@pytest.mark.parametrize("case", ["leo-tle", "geo-tle", "leo-elements-j2", "ecc-elements"])
def test_velocity_is_the_derivative_of_the_earth_fixed_positions(case):
    eo = timescale.earth_orientation(FIXTURE)
    src = {
        "leo-tle": orbits.TleSource(LEO1, LEO2),
        "geo-tle": orbits.TleSource(*tle_lines(0.0500, 90.0, 0.0002, 0.0, 8.5531, 1.00273791)),
        "leo-elements-j2": orbits.ElementsSource(7.0e6, 0.001, 98.0, 30.0, 40.0, 50.0,
                                                 "2026-12-23T00:00:00Z", j2=True),
        "ecc-elements": orbits.ElementsSource(2.6e7, 0.7, 63.4, 10.0, 270.0, 5.0,
                                              "2026-12-23T00:00:00Z"),
    }[case]
    utc = timescale.window("2026-12-23T00:00:00Z", "2026-12-23T06:00:00Z", 1800)
    v = src.states(eo.epochs(utc))[:, 3:]
    # 2e-5 m/s: h = 0.05 s truncation (< 5e-6 at low orbit) plus SGP4's rounding.
    np.testing.assert_allclose(v, _five_point(src, utc, eo), rtol=0, atol=2e-5)
    if case == "geo-tle":
        # SGP4's own velocity is not that derivative: centimetres per second at GEO.
        # The states' positions are the frame conversion tested on the published example.
        ep = eo.epochs(utc)
        r, v_sgp4 = orbits.teme_to_itrs(ep, *src.teme(ep))
        assert r.tobytes() == src.states(ep)[:, :3].tobytes()
        assert np.max(np.linalg.norm(v_sgp4 - v, axis=1)) > 0.01


def test_geostationary_element_set_radius_and_speed_from_inclination():
    # e = 0, i = 0.05 deg: |r| within 5 km of 42,164 km; at the node (z = 0) the Earth-fixed
    # speed is omega r i within 5 % (SGP4's short-period terms and a mean motion a little
    # off synchronous add some cm/s).
    i = math.radians(0.05)
    src = orbits.TleSource(*tle_lines(0.0500, 90.0, 0.0, 0.0, 8.5531, 1.00273791))
    st = src.states(epochs("2026-12-23T00:00:00Z", "2026-12-24T00:00:00Z", 60))
    r = np.linalg.norm(st[:, :3], axis=1)
    assert np.all(np.abs(r - 42164.0e3) < 5e3)
    node = np.argmin(np.abs(st[:, 2]))
    assert np.linalg.norm(st[node, 3:]) == pytest.approx(OMEGA * r[node] * i, rel=5e-2)


def test_builtin_element_sets_read_and_checked():
    for f, names in (("geo-dtfo-pair.tle", ["QV-GEO-A", "QV-GEO-B"]),
                     ("leo-2dfo-trio-pass.tle", ["QV-LEO-1", "QV-LEO-2", "QV-LEO-3"])):
        entries = orbits.read_tle_file(ELEMENTS / f)
        assert [e[0] for e in entries] == names
        for name in names:
            orbits.TleSource.from_file(ELEMENTS / f, name)


# -- elements ---------------------------------------------------------------------------------

def test_two_body_orbit_closes_after_one_period_and_j2_turns_the_node():
    # Two-body: back to the same GCRS state after 2 pi sqrt(a^3/GM) (1 mm).
    # J2 at 800 km, 98.6 deg: the node turns +0.986 deg/day (sun-synchronous), within 2 %.
    eo = timescale.earth_orientation(FIXTURE)
    a = 7178137.0
    kep = orbits.ElementsSource(a, 0.01, 98.6, 10.0, 20.0, 30.0, "2026-12-22T00:00:00Z")
    period = 2 * math.pi * math.sqrt(a ** 3 / orbits.GM_EARTH)
    t0 = np.datetime64("2026-12-22T00:00:00", "ns")
    r, _ = kep.gcrs(eo.epochs([t0, t0 + np.timedelta64(round(period * 1e9), "ns")]))
    assert np.linalg.norm(r[1] - r[0]) < 2e-3
    j2 = orbits.ElementsSource(a, 0.0, 98.6, 10.0, 0.0, 0.0, "2026-12-22T00:00:00Z", j2=True)
    r, v = j2.gcrs(eo.epochs(["2026-12-22T00:00:00Z", "2026-12-23T00:00:00Z"]))
    h = np.cross(r, v)
    node = np.degrees(np.arctan2(h[:, 0], -h[:, 1]))
    assert node[1] - node[0] == pytest.approx(0.9856, rel=2e-2)


def test_circular_table_and_equator_of_epoch():
    # An equatorial circular orbit at geostationary altitude stays put in the Earth-fixed
    # frame: z within 100 m (the fixture's 0.3" of polar motion is 60 m at this radius) and
    # speed below 1 m/s, because the elements are referred to the equator of their epoch
    # (the GCRS equator is 0.14 deg from it in 2026: 7.7 m/s).
    src = scenario.source_of({"name": "ring", "circular": {
        "altitude_km": 35786.0, "inclination_deg": 0.0, "raan_deg": 0.0, "phase_deg": 100.0,
        "epoch_utc": "2026-12-23T00:00:00Z"}}, "satellite 1")
    st = src.states(epochs("2026-12-23T00:00:00Z", "2026-12-24T00:00:00Z", 3600))
    assert np.max(np.abs(st[:, 2])) < 100.0
    assert np.max(np.linalg.norm(st[:, 3:], axis=1)) < 1.0
    gcrs = orbits.ElementsSource(orbits.EARTH_A + 35786e3, 0.0, 0.0, 0.0, 0.0, 100.0,
                                 "2026-12-23T00:00:00Z", frame="gcrs")
    st = gcrs.states(epochs("2026-12-23T00:00:00Z", "2026-12-24T00:00:00Z", 3600))
    assert 7.0 < np.max(np.linalg.norm(st[:, 3:], axis=1)) < 8.5


# -- ephemeris tables ---------------------------------------------------------------------------

def _write_ephemeris(path, src, eo, start, stop, step):
    utc = timescale.window(start, stop, step)
    st = src.states(eo.epochs(utc))
    rows = [",".join(orbits.EPHEMERIS_HEADER)]
    rows += [timescale.format_utc(t) + "," + ",".join(repr(x) for x in s) for t, s in zip(utc, st)]
    path.write_text("\n".join(rows) + "\n")


def test_ephemeris_reproduces_a_smooth_trajectory_and_refuses_outside(tmp_path):
    # A LEO sampled every 60 s, interpolated at the half-minutes: 1 m and 1 mm/s
    # (cubic Hermite error ~ h^4 n^4 r / 384, 0.4 m here).
    eo = timescale.earth_orientation(FIXTURE)
    truth = orbits.ElementsSource(7.0e6, 0.001, 53.0, 30.0, 40.0, 50.0, "2026-12-23T00:00:00Z")
    f = tmp_path / "eph.csv"
    _write_ephemeris(f, truth, eo, "2026-12-23T00:00:00Z", "2026-12-23T01:00:00Z", 60)
    eph = scenario.source_of({"ephemeris_csv": "eph.csv"}, "satellite 2", base_dir=tmp_path)
    ep = epochs("2026-12-23T00:00:30Z", "2026-12-23T00:59:30Z", 60, eo)
    got, want = eph.states(ep), truth.states(ep)
    np.testing.assert_allclose(got[:, :3], want[:, :3], rtol=0, atol=1.0)
    np.testing.assert_allclose(got[:, 3:], want[:, 3:], rtol=0, atol=1e-3)
    ep = eo.epochs(timescale.window("2026-12-23T00:00:00Z", "2026-12-23T01:00:00Z", 600))
    np.testing.assert_allclose(eph.states(ep), truth.states(ep), rtol=1e-12, atol=0)  # rows
    for when in ("2026-12-22T23:59:59Z", "2026-12-23T01:00:00.5Z"):
        with pytest.raises(ValueError, match=rf"satellite 2: epoch {when[:-1]}.*outside the "
                                             rf"ephemeris .*eph.csv.*not extrapolated"):
            eph.states(eo.epochs([when]))


# -- across the leap second at the end of 2016 ------------------------------------------------

LEAP_BEFORE, LEAP_AFTER = "2016-12-31T23:59:59Z", "2017-01-01T00:00:00Z"


@pytest.mark.parametrize("rev_per_day", [14.5, 1.0027])  # LEO, GEO
def test_element_sets_count_si_time_across_a_leap_second(rev_per_day):
    # A 2016-12-27 element set used after the leap second: SGP4 takes the minutes since
    # its epoch in SI time, one second more than the UTC labels say (3 km at GEO, 7 km at
    # LEO when it is missed), and 23:59:59 to 00:00:00 lasts 2 s.
    src = orbits.TleSource(*tle_lines(60.0, 30.0, 0.001, 0.0, 10.0, rev_per_day,
                                      epoch="16362.00000000"))
    eo = timescale.EarthOrientation()
    for when, si_s in ((LEAP_BEFORE, 5 * 86400 - 1), (LEAP_AFTER, 5 * 86400 + 1),
                       ("2017-01-02T12:00:00Z", 6.5 * 86400 + 1)):
        r, v = src.teme(eo.epochs([when]))
        _, r0, v0 = src.satrec.sgp4_tsince(si_s / 60.0)
        np.testing.assert_allclose(r[0], np.array(r0) * 1e3, rtol=0, atol=1e-3)  # 1 mm
        np.testing.assert_allclose(v[0], np.array(v0) * 1e3, rtol=0, atol=1e-6)
    # The Earth-fixed velocity from differences across the leap second is the true one.
    ep = eo.epochs(timescale.window("2016-12-31T23:59:59.8Z", "2017-01-01T00:00:00.2Z", 0.2))
    st = src.states(ep)
    gap = np.linalg.norm(st[1:, :3] - st[:-1, :3], axis=1)
    speed = np.linalg.norm(st[:, 3:], axis=1)
    np.testing.assert_allclose(gap, [1.2 * speed[0], 0.2 * speed[1]], rtol=1e-3)


def test_ephemeris_rows_across_a_leap_second(tmp_path):
    # Rows every 60 s over the leap second and the leap second itself as a row: the
    # interval 23:59 to 00:00 lasts 61 s (taken as 60 s it errs by kilometres mid-interval
    # at LEO), and the row at 23:59:60 is read. Truth is two-body motion in TT.
    eo = timescale.EarthOrientation()
    truth = orbits.ElementsSource(7.0e6, 0.001, 53.0, 30.0, 40.0, 50.0, "2016-12-31T23:00:00Z")
    labels = [f"2016-12-31T23:{m:02d}:00Z" for m in range(55, 60)] + \
             [f"2017-01-01T00:{m:02d}:00Z" for m in range(0, 5)]
    states = {t: truth.states(eo.epochs([t]))[0] for t in labels}
    states["2016-12-31T23:59:60Z"] = truth.states(eo.epochs([LEAP_BEFORE]).shifted(1.0))[0]
    for rows, name in ((labels, "minutes.csv"), (sorted(states), "with-leap.csv")):
        text = [",".join(orbits.EPHEMERIS_HEADER)]
        text += [t + "," + ",".join(repr(float(x)) for x in states[t]) for t in rows]
        (tmp_path / name).write_text("\n".join(text) + "\n")
        eph = orbits.EphemerisSource(tmp_path / name)
        ep = eo.epochs(timescale.window("2016-12-31T23:55:30Z", "2017-01-01T00:03:30Z", 60))
        got, want = eph.states(ep), truth.states(ep)
        np.testing.assert_allclose(got[:, :3], want[:, :3], rtol=0, atol=1.0)  # metres
        np.testing.assert_allclose(got[:, 3:], want[:, 3:], rtol=0, atol=1e-3)  # m/s
    assert "2016-12-31T23:55:00Z to 2017-01-01T00:04:00Z" in eph.describe()


@pytest.mark.parametrize("text, message", [
    ("2016-12-30T23:59:60Z", r"'2016-12-30T23:59:60Z' is not a leap second"),
    ("2016-12-31T23:58:60Z", r"is not a leap second"),
])
def test_only_a_real_leap_second_is_a_row(tmp_path, text, message):
    f = tmp_path / "bad.csv"
    f.write_text(",".join(orbits.EPHEMERIS_HEADER) + f"\n{text},1,2,3,4,5,6\n"
                 "2017-01-01T00:00:00Z,1,2,3,4,5,6\n")
    with pytest.raises(ValueError, match=message):
        orbits.EphemerisSource(f, where="satellite 1")


@pytest.mark.parametrize("text, message", [
    ("time,x,y,z,vx,vy,vz\n", "must start with the header row time_utc,x_m"),
    ("time_utc,x_m,y_m,z_m,vx_m_s,vy_m_s,vz_m_s\n2026-12-23T00:00:00Z,1,2,3,4,5\n",
     "line 2 has 6 fields"),
    ("time_utc,x_m,y_m,z_m,vx_m_s,vy_m_s,vz_m_s\n2026-12-23T00:00:00,1,2,3,4,5,6\n",
     "line 2 time_utc must be a UTC time in ISO 8601 ending in Z"),
    ("time_utc,x_m,y_m,z_m,vx_m_s,vy_m_s,vz_m_s\n2026-12-23T00:01:00Z,1,2,3,4,5,6\n"
     "2026-12-23T00:00:00Z,1,2,3,4,5,6\n", "times must increase"),
])
def test_ephemeris_format_errors(tmp_path, text, message):
    f = tmp_path / "bad.csv"
    f.write_text(text)
    with pytest.raises(ValueError, match=message):
        orbits.EphemerisSource(f, where="satellite 1")


# -- element-set errors -------------------------------------------------------------------------

def _swap(line, col, ch):
    return line[:col - 1] + ch + line[col:]


@pytest.mark.parametrize("l1, l2, message", [
    (_swap(LEO1, 30, "9"), LEO2, r"TLE line 1 checksum is 8, the line sums to \d"),
    (LEO1, _swap(LEO2, 12, "3"), r"TLE line 2 checksum is 0"),
    (LEO1, _swap(LEO2, 11, "x"), r"TLE line 2 columns 9-16 \(inclination\) must be a number"),
    (_swap(LEO1, 22, "a"), LEO2, r"TLE line 1 columns 21-32 \(epoch day\)"),
    (LEO1, "2 90011 nan      256.8367 0001000   0.0000  44.4414 13.69880518    10",
     r"TLE line 2 columns 9-16 \(inclination\) must be a number"),
    (LEO1, *tle_lines(182.8, 256.8367, 0.0001, 0.0, 44.4414, 13.69880518, num=90011)[1:],
     r"TLE line 2 columns 9-16 \(inclination\) must lie in \[0, 180\]"),
    (LEO1, LEO2[:60], r"TLE line 2 has 60 characters; a TLE line has 69"),
    (LEO2, LEO1, r"TLE line 1 must start with '1 '"),
    (LEO1, LEO2.replace("90011", "90012", 1)[:68] + "1",
     r"TLE lines 1 and 2 have different catalog numbers \(90011 and 90012\)"),
])
def test_element_set_errors_name_the_line(l1, l2, message):
    with pytest.raises(ValueError, match=r"^satellite 2: " + message):
        scenario.source_of({"tle": [l1, l2]}, "satellite 2")


def test_element_set_far_from_its_epoch_warns():
    src = orbits.TleSource(LEO1, LEO2, "QV-LEO-1", where="satellite 1")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        src.states(epochs("2027-01-05T00:00:00Z", "2027-01-05T00:00:00Z", 1,
                          BUILTIN))   # 12.6 days: quiet
    with pytest.warns(orbits.StaleElementsWarning,
                      match=r"satellite 1 \(QV-LEO-1\): element set epoch 2026-12-23T10:07:30Z "
                            r"is 20\.6 days from 2027-01-13T00:00:00Z; past 14 days"):
        src.states(BUILTIN.epochs(["2027-01-13T00:00:00Z"]))


# -- scenario tables ------------------------------------------------------------------------------

def test_tables_choose_the_form_and_name_unknown_keys(tmp_path):
    (tmp_path / "sets").mkdir()
    (tmp_path / "sets" / "trio.tle").write_text(
        (ELEMENTS / "leo-2dfo-trio-pass.tle").read_text())
    src = scenario.source_of({"tle_file": "sets/trio.tle", "tle_name": "QV-LEO-2"},
                            "satellite 2", base_dir=tmp_path)
    assert isinstance(src, orbits.TleSource) and src.name == "QV-LEO-2"
    bad = [
        ({"tle_file": "sets/trio.tle", "tle_name": "QV-LEO-9"},
         r"satellite 1.tle_name: no element set named 'QV-LEO-9' .*QV-LEO-1, QV-LEO-2"),
        ({"tle_file": "nowhere.tle", "tle_name": "x"}, r"satellite 1.tle_file: file .* not exist"),
        ({"tle": [LEO1, LEO2], "colour": "red"}, r"unknown key\(s\) colour in satellite 1"),
        ({"circular": {"altitude_km": 500.0, "inclination_deg": 50.0, "raan_deg": 0.0,
                       "phase_deg": 0.0, "epoch_utc": "2026-12-23T00:00:00Z", "e": 0.1}},
         r"unknown key\(s\) e in satellite 1.circular"),
        ({"elements": {"altitude_km": 500.0, "eccentricity": 0.0, "inclination_deg": 50.0,
                       "raan_deg": 0.0, "arg_perigee_deg": 0.0, "mean_anomaly_deg": 0.0,
                       "epoch_utc": "2026-12-23 00:00"}}, r"epoch_utc must be a UTC time"),
        ({"elements": {"semi_major_axis_km": 7000.0, "eccentricity": 0.2, "inclination_deg": 50.0,
                       "raan_deg": 0.0, "arg_perigee_deg": 0.0, "mean_anomaly_deg": 0.0,
                       "epoch_utc": "2026-12-23T00:00:00Z"}}, r"perigee .* below the Earth"),
        ({"geostationary_lon_deg": 7.0, "tle": [LEO1, LEO2]}, r"needs exactly one of"),
    ]
    for table, message in bad:
        with pytest.raises(ValueError, match=message):
            scenario.source_of(table, "satellite 1", base_dir=tmp_path)


@pytest.mark.parametrize("table, today", [
    ({"geostationary_lon_deg": 13.0}, scenario.geostationary(13.0)),
    ({"geostationary_lon_deg": 7.0, "velocity_m_s": [0.4, -0.9, 2.6]},
     scenario.geostationary(7.0, (0.4, -0.9, 2.6))),
    ({"position_m": [1e7, 2e7, 3e6], "velocity_m_s": [1.0, 2.0, 3.0]},
     (1e7, 2e7, 3e6, 1.0, 2.0, 3.0)),
    ({"sub_lon_deg": 20.27, "sub_lat_deg": 45.06, "altitude_km": 1000.0, "speed_km_s": 7.35,
      "heading_deg": 10.0}, scenario.orbit_state(20.27, 45.06, 1000.0, 7.35, 10.0)),
])
def test_constant_forms_equal_todays_states_bit_for_bit(table, today):
    st = scenario.source_of(table, "satellite 1").states(
        BUILTIN.epochs(["2026-12-23T00:00:00Z"] * 3))
    assert st.shape == (3, 6)
    assert st.tobytes() == np.tile(np.array(today, dtype=float), (3, 1)).tobytes()
