"""Scenarios driven by their signal: the [signal] table and the sensors' links
read into the constellation, too-weak nodes NaN exactly where a difference
misses its threshold, one clear line for a file that gives both sigmas and a
signal, and the command line's signal maps and ellipse lines."""
import json
import math
import re

import numpy as np
import pytest
import rasterio

import quorvane as qv
from quorvane import signal as qs
from quorvane.cli import main
from quorvane.scenario import parse_scenario

GEO = "geo-signal-europe"


@pytest.mark.parametrize("name", [GEO, "leo-signal-pass"])
def test_built_in_signal_scenarios_are_nan_exactly_where_too_weak(name):
    s = qv.load_scenario(name)
    m = s.gdop_map(step=1.0)
    lon, lat = np.meshgrid(m.lon, m.lat)
    p = qs.signal_points(s.constellation_now().description, lon, lat)
    weak = p.too_weak & ~m.hidden
    assert weak.any() and not weak[~m.hidden].all()  # the threshold crosses the map
    assert np.array_equal(np.isnan(m.values), weak | m.hidden)


def test_the_signal_table_and_links_reach_the_constellation():
    c = qv.load_scenario(GEO).constellation
    sig = c.signal
    assert sig.eirp_dbw == 12.0 and sig.carrier_hz == pytest.approx(14.25e9, rel=1e-15)
    assert sig.terms == qs.Terms(1e6, 1.0, None, None, 10.0)
    # sat2's own G/T, the others [signal]'s; every satellite the table's downlink.
    assert sig.links["sat2"] == qs.Link(1.0, 1.5, 80.0)
    assert sig.links["sat1"] == sig.links["sat3"] == qs.Link(3.0, 1.5, 80.0)


def _text(signal="", sensor="", measurement=""):
    return f"""
configuration = "constellation"
[region]
lat_min_deg = 40.0
lat_max_deg = 50.0
lon_min_deg = 0.0
lon_max_deg = 10.0
step_deg = 1.0
[signal]
eirp_dbw = 30.0
carrier_mhz = 1600.0
bandwidth_mhz = 1.0
integration_ms = 10.0
g_over_t_db_k = -5.0
{signal}
[[sensor]]
name = "sat1"
kind = "satellite"
geostationary_lon_deg = 5.0
velocity_m_s = [0.4, -0.9, 2.6]
[[sensor]]
name = "sat2"
kind = "satellite"
geostationary_lon_deg = 9.0
velocity_m_s = [-0.3, 1.1, -3.1]
[[sensor]]
name = "paris"
kind = "ground"
lon_deg = 2.35
lat_deg = 48.85
{sensor}
[[measurement]]
kind = "tdoa"
between = ["sat1", "sat2"]
{measurement}
[[measurement]]
kind = "tdoa"
between = ["sat1", "paris"]
"""


def test_a_ground_receiver_with_its_own_g_over_t_reads():
    s = parse_scenario(_text(sensor="g_over_t_db_k = 10.0"), "s.toml")
    assert s.constellation.signal.links["paris"] == qs.Link(10.0, 0.0, None)
    assert np.isfinite(s.gdop_map().values).all()


@pytest.mark.parametrize("change, message", [
    (dict(sensor="g_over_t_db_k = 10.0", measurement="sigma_ns = 50.0"),
     r"^s\.toml: \[\[measurement\]\] 1 sigma_ns: give either the sigmas or the signal "
     r"\(\[signal\] eirp_dbw\), not both$"),
    (dict(), r"^s\.toml: \[\[sensor\]\] 3 needs g_over_t_db_k \(its own G/T\)$"),
    (dict(sensor="g_over_t_db_k = 10.0\ndownlink_cn0_db_hz = 70.0"),
     r"a ground receiver hears the emitter directly and has no downlink"),
    (dict(sensor="g_over_t_db_k = 10.0", signal="rms_duration_ms = -1.0"),
     r"^s\.toml: \[signal\] rms_duration_ms must be > 0, got -1$"),
    (dict(sensor="g_over_t_db_k = 10.0", signal="treshold_db = 12.0"),
     r"unknown key \[signal\] treshold_db; did you mean threshold_db\?"),
])
def test_a_bad_signal_file_is_one_clear_line(change, message):
    text = _text(**{"signal": "", "sensor": "", "measurement": "", **change})
    with pytest.raises(ValueError, match=message) as e:
        parse_scenario(text, "s.toml")
    assert "\n" not in str(e.value)


def test_map_writes_the_signal_maps_with_their_units(tmp_path):
    assert main(["map", GEO, "--step", "2", "--signal", "--formats", "png,tif",
                 "-o", str(tmp_path)]) == 0
    s = qv.load_scenario(GEO)
    m = s.gdop_map(step=2.0)
    lon, lat = np.meshgrid(m.lon, m.lat)
    p = qs.signal_points(s.constellation_now().description, lon, lat)
    with rasterio.open(tmp_path / f"{GEO}-output-snr.tif") as t:
        assert t.units == ("dB",)
        snr = t.read(1)[::-1]  # north-up rows
    assert np.allclose(snr, np.min(p.output_snr_db, axis=-1).astype(np.float32), equal_nan=True)
    with rasterio.open(tmp_path / f"{GEO}-sigma-1.tif") as t:
        assert t.units == ("ns",)
        sigma = t.read(1)[::-1]
    want = np.where(p.too_weak, np.nan, p.sigma[..., 0] * 1e9).astype(np.float32)
    assert np.allclose(sigma, want, equal_nan=True)
    assert (tmp_path / f"{GEO}-sigma-4.png").is_file()


def test_map_signal_needs_a_signal_scenario(tmp_path, capsys):
    assert main(["map", "geo-dtfo-europe", "--signal", "-o", str(tmp_path)]) == 1
    assert "--signal needs a scenario whose sigmas come from its signal" in capsys.readouterr().err


def test_ellipse_prints_each_differences_snrs_sigma_and_margin(tmp_path, capsys):
    assert main(["ellipse", GEO, "-o", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    s = qv.load_scenario(GEO)
    d = s.constellation_now().description
    for t in s.targets:
        for line in qs.target_lines(d, t.lon, t.lat):
            assert f"    {line}\n" in out
    assert re.search(r"TDOA sat1-sat2: SNR sat1 -\d+\.\d dB, sat2 -\d+\.\d dB; σt \d+ ns; "
                     r"output SNR \d+\.\d dB, \d\.\d dB above the 10 dB threshold", out)


def test_ellipse_says_a_target_is_too_weak(tmp_path, capsys):
    # Far north the slant ranges are longest: below the threshold there.
    assert main(["ellipse", GEO, "--at", "10", "69", "-o", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert re.search(r"no bound \(signal below the detection threshold: output SNR \d+\.\d dB "
                     r"< 10 dB\)", out)
    assert not math.isnan(qs.signal_points(
        qv.load_scenario(GEO).constellation_now().description, 10.0, 69.0).output_snr_db[0])
    # The file's feature says so too, and has no ring.
    doc = json.loads((tmp_path / f"{GEO}-ellipses.geojson").read_text())
    feature = doc["features"][0]
    assert feature["geometry"] is None
    assert re.fullmatch(r"no ellipse at 10E 69N: signal below the detection threshold: output "
                        r"SNR \d+\.\d dB < 10 dB", feature["properties"]["note"])


DTFO = """
name = "dtfo-signal"
configuration = "DTFO"
[region]
lat_min_deg = 30.0
lat_max_deg = 60.0
lon_min_deg = -10.0
lon_max_deg = 30.0
step_deg = 2.0
[errors]
sigma_sat_pos_m = 100.0
sigma_sat_vel_m_s = 0.0005
{errors}
[signal]
carrier_freq_mhz = 14250.0
ref_carrier_freq_mhz = 14050.0
eirp_dbw = 20.0
bandwidth_mhz = 1.0
integration_ms = 1000.0
g_over_t_db_k = 3.0
[[satellite]]
name = "sat1"
geostationary_lon_deg = 7.0
velocity_m_s = [0.4, -0.9, 2.6]
[[satellite]]
name = "sat2"
geostationary_lon_deg = 11.0
velocity_m_s = [-0.3, 1.1, -3.1]
downlink_cn0_db_hz = 75.0
[reference]
name = "Rome"
lon_deg = 12.50
lat_deg = 41.90
height_m = 50.0
"""


def test_a_named_configuration_driven_by_its_signal_is_its_sigmas_typed_in():
    s = parse_scenario(DTFO.format(errors=""), "d.toml")
    assert s.configuration == "constellation" and "driven by its signal" in s.title
    assert s.constellation.signal.links["sat2"] == qs.Link(3.0, 0.0, 75.0)
    m = s.gdop_map()
    lon, lat = np.meshgrid(m.lon, m.lat)
    p = qs.signal_points(s.constellation_now().description, lon, lat)
    sats = [sat.state for sat in s.satellites]
    for i, j in [(0, 0), (5, 10), (12, 20)]:
        # The named export with this node's bounds typed in (one arrival time's, one
        # frequency's: the difference's over sqrt 2).
        P = qv.covariance("DTFO", lon=m.lon[j], lat=m.lat[i], sat1=sats[0], sat2=sats[1],
                          ref_station=(12.5, 41.9, 50.0),
                          sigma_time=p.sigma[i, j, 0] / math.sqrt(2),
                          sigma_freq=p.sigma[i, j, 1] / math.sqrt(2), sigma_sat_pos=100.0,
                          sigma_sat_vel=0.0005, carrier_freq=14.25e9, ref_carrier_freq=14.05e9)
        assert m.values[i, j] == pytest.approx(math.sqrt(np.trace(P)), rel=1e-9)


def test_a_named_configuration_with_both_sigmas_and_a_signal_is_refused():
    with pytest.raises(ValueError, match=r"^d\.toml: \[errors\] sigma_time_ns: give either the "
                                         r"sigmas or the signal \(\[signal\] eirp_dbw\), not "
                                         r"both$"):
        parse_scenario(DTFO.format(errors="sigma_time_ns = 100.0"), "d.toml")


def test_the_map_picture_draws_too_weak_nodes_as_their_own_gap():
    from quorvane import plot
    s = qv.load_scenario("leo-signal-pass")
    m = s.gdop_map(step=1.0)
    masks = plot.gap_masks(m.values, m.hidden, too_weak=plot.too_weak_nodes(m, s))
    # Out of sight first, then too weak, and no node left "degenerate".
    assert masks["too_weak"].any() and not (masks["too_weak"] & m.hidden).any()
    assert not masks["no_value"].any()
    assert np.array_equal(masks["hidden"] | masks["too_weak"], np.isnan(m.values))
    assert plot.too_weak_nodes(m, qv.load_scenario("geo-dtfo-europe")) is None
