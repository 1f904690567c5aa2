"""Constellation scenarios: the [[sensor]], [[measurement]], [[reference]],
[noise] and [emitter] tables, their faults named by table, index and key in
the file's units, and the built-in scenario against the DTFO pair."""
import numpy as np
import pytest

import quorvane as qv
from quorvane import constellation as qc
from quorvane.scenario import builtin_path, geostationary, orbit_state, parse_scenario

TEXT = builtin_path("geo-constellation-europe").read_text(encoding="utf-8")


def test_the_tables_become_the_description():
    scn = parse_scenario(TEXT, "c.toml")
    c = scn.constellation
    assert scn.configuration == "constellation"
    assert [s.name for s in c.sensors] == ["sat1", "sat2", "sat3"]
    assert c.sensors[0] == qc.satellite("sat1", geostationary(7.0, (0.4, -0.9, 2.6)), 100.0,
                                        0.0005)
    # File units to the library's: ns to s, MHz to Hz.
    assert c.measurements[0] == qc.tdoa("sat1", "sat2", 100.0 * 1e-9, "Rome")
    assert c.measurements[3] == qc.fdoa("sat1", "sat3", 0.01, 14250.0 * 1e6, "Rome")
    assert c.references == (qc.Reference("Rome", 12.5, 41.9, 50.0, 14050.0 * 1e6),)
    assert (c.noise, c.height, c.sigma_height) == ("independent", 0.0, 0.0)
    assert scn.common_kwargs() == {"description": c, "elevation_mask_deg": 0.0}


def test_ground_receivers_sub_points_shared_noise_and_height():
    text = '''
configuration = "constellation"
[region]
lat_min_deg = 40.0
lat_max_deg = 50.0
lon_min_deg = 0.0
lon_max_deg = 10.0
step_deg = 5.0
[[sensor]]
name = "leo"
kind = "satellite"
sub_lon_deg = 5.0
sub_lat_deg = 45.0
altitude_km = 800.0
speed_km_s = 7.4
heading_deg = 10.0
sigma_pos_m = 10.0
[[sensor]]
name = "geo"
kind = "satellite"
position_m = [42164000.0, 0.0, 0.0]
[[sensor]]
name = "Paris"
kind = "ground"
lon_deg = 2.35
lat_deg = 48.85
height_m = 35.0
[[measurement]]
kind = "tdoa"
between = ["Paris", "leo"]
sigma_ns = 30.0
[[measurement]]
kind = "tdoa"
between = ["Paris", "geo"]
sigma_ns = 30.0
[[measurement]]
kind = "fdoa"
between = ["Paris", "leo"]
sigma_hz = 1.0
carrier_mhz = 1600.0
[noise]
correlation = "shared"
[emitter]
height_m = 300.0
sigma_height_m = 50.0
'''
    scn = parse_scenario(text, "g.toml")
    c = scn.constellation
    assert c.sensors[0].state == orbit_state(5.0, 45.0, 800.0, 7.4, 10.0)
    assert c.sensors[1].state == (42164000.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    assert c.sensors[2] == qc.ground("Paris", 2.35, 48.85, 35.0)
    assert (c.noise, c.height, c.sigma_height) == ("shared", 300.0, 50.0)
    assert np.all(np.isfinite(scn.gdop_map().values))


def _edit(old: str, new: str) -> str:
    assert old in TEXT
    return TEXT.replace(old, new, 1)


M3 = '''kind = "fdoa"
between = ["sat1", "sat2"]
sigma_hz = 0.01
carrier_mhz = 14250.0
reference = "Rome"'''


@pytest.mark.parametrize("text, message", [
    (_edit(M3, M3.replace('"sat2"', '"sat4"')),
     "[[measurement]] 3 between: no sensor named 'sat4'"),
    (_edit(M3, M3.replace('["sat1", "sat2"]', '["sat1"]')),
     "[[measurement]] 3 between must be two sensor names"),
    (_edit(M3, M3.replace('"sat2"', '"sat1"')),
     "[[measurement]] 3 between: a difference between 'sat1' and itself"),
    (_edit(M3, M3.replace("sigma_hz = 0.01", "sigma_hz = -0.5")),
     "[[measurement]] 3 sigma_hz must be >= 0, got -0.5"),
    (_edit(M3, M3.replace("sigma_hz = 0.01", "sigma_ns = 5.0")),
     "[[measurement]] 3 needs sigma_hz"),
    (_edit(M3, M3.replace("carrier_mhz = 14250.0", "carrier_mhz = 0.0")),
     "[[measurement]] 3 carrier_mhz must be > 0, got 0"),
    (_edit(M3, M3.replace('kind = "fdoa"', 'kind = "doppler"')),
     '[[measurement]] 3 kind must be "tdoa", "fdoa", "azimuth" or "elevation", got \'doppler\''),
    (_edit(M3, M3.replace('"Rome"', '"Milan"')),
     "[[measurement]] 3 reference: no reference named 'Milan'"),
    (_edit(M3, M3 + "\nsigma_ns = 3.0"), "unknown key(s) sigma_ns in [[measurement]] 3"),
    (_edit('carrier_mhz = 14050.0\n', ''),
     "[[measurement]] 3 reference: reference 'Rome' has no carrier"),
    (_edit('name = "sat3"\nkind = "satellite"', 'name = "sat3"\nkind = "comet"'),
     '[[sensor]] 3 kind must be "satellite" or "ground", got \'comet\''),
    (_edit('name = "sat3"', 'name = "sat2"'),
     "[[sensor]] 3 name: 'sat2' is the name of sensor 2 too"),
    (_edit('sigma_pos_m = 100.0', 'sigma_pos_m = -100.0'),
     "[[sensor]] 1 sigma_pos_m must be >= 0, got -100"),
    (_edit('geostationary_lon_deg = 7.0', 'geostationary_lon_deg = 7.0\nposition_m = [1, 2, 3]'),
     "[[sensor]] 1 needs exactly one of geostationary_lon_deg"),
    (_edit('geostationary_lon_deg = 7.0', 'geostationary_lon_deg = 7.0\naltitude_m = 3.0'),
     "unknown key(s) altitude_m in [[sensor]] 1"),
    (_edit('correlation = "independent"', 'correlation = "partial"'),
     '[noise] correlation must be "independent" or "shared", got \'partial\''),
    (_edit('correlation = "independent"', 'correlation = "shared"').replace(
        "sigma_ns = 100.0\nreference", "sigma_ns = 20.0\nreference", 1),
     "[[measurement]] 2 sigma_ns: under shared noise sensor 'sat1' has one arrival time, but "
     "measurement 1 gives it another sigma"),
    (_edit('sigma_height_m = 0.0', 'sigma_height_m = -20.0'),
     "[emitter] sigma_height_m must be >= 0, got -20"),
    (_edit('name = "Rome"\nlon_deg', 'name = "Rome"\nlat_deg = 95.0\nlon_deg').replace(
        "lat_deg = 41.90\n", ""), "[[reference]] 1.lat_deg must lie in [-90, 90], got 95.0"),
])
def test_a_fault_names_its_table_index_and_key(text, message):
    with pytest.raises(ValueError) as err:
        parse_scenario(text, "c.toml")
    assert str(err.value).startswith("c.toml: ")
    assert message in str(err.value)


def test_a_fdoa_between_ground_receivers_is_named():
    text = TEXT.replace('name = "sat3"\nkind = "satellite"\ngeostationary_lon_deg = 19.0\n'
                        'velocity_m_s = [-1.0, 0.5, -2.0]    # 0.04 degrees, descending\n'
                        'sigma_pos_m = 100.0\nsigma_vel_m_s = 0.0005',
                        'name = "sat3"\nkind = "ground"\nlon_deg = 2.0\nlat_deg = 48.0')
    text = text.replace('name = "sat1"\nkind = "satellite"\ngeostationary_lon_deg = 7.0\n'
                        'velocity_m_s = [0.4, -0.9, 2.6]     # 0.05 degrees of inclination, '
                        'ascending\nsigma_pos_m = 100.0\nsigma_vel_m_s = 0.0005',
                        'name = "sat1"\nkind = "ground"\nlon_deg = 3.0\nlat_deg = 48.0')
    with pytest.raises(ValueError, match=r"\[\[measurement\]\] 4 between: a frequency "
                                         r"difference between two ground receivers \('sat1', "
                                         r"'sat3'\) is identically zero"):
        parse_scenario(text, "c.toml")


def test_a_constellation_needs_sensors_and_measurements():
    for table in ("sensor", "measurement"):
        lines = TEXT.split("\n")
        kept, skip = [], False
        for line in lines:
            if line.startswith("[[") or line.startswith("["):
                skip = line == f"[[{table}]]"
            if not skip:
                kept.append(line)
        with pytest.raises(ValueError, match=rf"a constellation needs one or more \[\[{table}\]\]"):
            parse_scenario("\n".join(kept), "c.toml")


def test_the_demo_scenario_gains_on_the_dtfo_pair():
    # Adding a satellite and two differences only adds information: the map
    # is nowhere worse than the DTFO pair's (same satellites, errors, region),
    # finite everywhere, and at the median node smaller by a quarter or more
    # (measured at 4 degrees: 1.35 times smaller, 1.29 to 2.7).
    c = qv.load_scenario("geo-constellation-europe").gdop_map(step=4.0)
    d = qv.load_scenario("geo-dtfo-europe").gdop_map(step=4.0)
    assert c.shape == d.shape and np.all(np.isfinite(c.values))
    assert np.all(c.values <= d.values * (1 + 1e-12))
    assert np.median(d.values / c.values) > 1.25


def test_a_moving_sensor_takes_the_satellite_forms_and_the_first_epoch():
    # A sensor on a circular orbit (a form that needs [time]): its state is
    # the one the [[satellite]] reader's source gives at the first epoch, and
    # freezing the scenario at a later instant moves it.
    text = _edit('name = "sat3"\nkind = "satellite"\ngeostationary_lon_deg = 19.0\n'
                 'velocity_m_s = [-1.0, 0.5, -2.0]    # 0.04 degrees, descending',
                 'name = "sat3"\nkind = "satellite"\ncircular = { altitude_km = 1000.0, '
                 'inclination_deg = 60.0, raan_deg = 20.0, phase_deg = 30.0, '
                 'epoch_utc = "2026-12-23T10:00:00Z" }')
    text = text.replace('[region]', '[time]\nstart_utc = "2026-12-23T10:00:00Z"\n'
                        'stop_utc = "2026-12-23T10:10:00Z"\nstep_s = 300.0\n\n[region]', 1)
    # Rome, which calibrates every measurement, is refused for the low sensor
    # out of its sight; the sensor's states are what this test reads.
    with pytest.raises(ValueError, match=r"\[\[reference\]\] 1 reference emitter Rome .* "
                                         r"cannot see sat3 at 2026-12-23T10:00:00Z"):
        parse_scenario(text, "c.toml")
    scn = parse_scenario(text, "c.toml", check_sight=False)
    first = scn.states("2026-12-23T10:00:00Z")[0]
    assert scn.constellation.sensors[2].state == tuple(first[2])
    assert scn.common_kwargs()["description"] is scn.constellation
    later = scn.at("2026-12-23T10:05:00Z")
    moved = later.common_kwargs()["description"].sensors[2].state
    assert moved == tuple(later.states()[0][2]) and moved != tuple(first[2])
    # The low sensor sees only part of the region: the values, without the mask.
    assert np.all(np.isfinite(later.with_mask(None).gdop_map(step=10.0).values))
    # A series moves the satellite sensors: each epoch's map is that instant's, bit for bit.
    free = scn.with_mask(None)
    series = free.gdop_series(step=10.0)
    assert series.satellites == tuple(s.name for s in scn.constellation.sensors
                                      if s.kind == "satellite")
    for k in range(len(series)):
        snap = series.snapshot(k)
        moved = [s.state for s in snap.inputs["description"].sensors if s.kind == "satellite"]
        assert moved == [tuple(row) for row in series.states[k]]
        want = qv.gdop_map("constellation", **{**snap.inputs, "elevation_mask_deg": None}).values
        assert np.array_equal(series.values[k].view(np.uint64), want.view(np.uint64))
    assert not np.array_equal(series.values[0], series.values[-1])


def test_the_files_places_are_the_constellations():
    from quorvane.features import scenario_points
    scn = qv.load_scenario("geo-constellation-europe")
    kinds = [(p.name, p.kind) for p in scenario_points(scn)]
    assert ("Rome", "reference") in kinds
    assert [n for n, k in kinds if k == "satellite"] == ["sat1", "sat2", "sat3"]
