"""signal_sigmas: the cross-ambiguity bound against a direct numerical
evaluation from a sampled spectrum and a sampled window, the detection
threshold on both sides, the worked figure, the constants tied to the header
and the messages for bad input."""
import math
import re

import numpy as np
import pytest

from conftest import ROOT

import quorvane as qv
from quorvane import signal
from quorvane import signal as qs


def test_worked_figure_flat_megahertz_at_minus_ten_db_for_a_millisecond():
    s = qv.signal_sigmas(snr_db=(-10, -10), bandwidth_hz=1e6, integration_s=1e-3)
    # gamma = 1/120, output SNR 2000/120 = 12.2 dB: about 135 ns and 135 Hz.
    assert s.sigma_time_s == pytest.approx(135.047e-9, abs=1e-12)  # 0.001 ns
    assert s.sigma_freq_hz == pytest.approx(135.047, abs=1e-3)
    assert s.output_snr_db == pytest.approx(10 * math.log10(2000 / 120), abs=1e-12)
    assert s.above_threshold and s.reason is None
    assert s.margin_db == pytest.approx(2.2185, abs=1e-4)


def test_constants_are_the_headers():
    header = (ROOT / "include" / "quorvane.h").read_text()
    for name, value in (("QUORVANE_FLAT_RMS_FACTOR", signal.FLAT_RMS_FACTOR),
                        ("QUORVANE_DEFAULT_THRESHOLD_DB", signal.DEFAULT_THRESHOLD_DB),
                        ("QUORVANE_BOLTZMANN_DBW", signal.BOLTZMANN_DBW)):
        text = re.search(rf"#define {name} \(?([-\d.e]+)\)?", header).group(1)
        assert float(text) == value, name
    assert signal.FLAT_RMS_FACTOR == math.sqrt(1 / 12)


def _rms_width(x, density):
    """sqrt(sum x^2 s / sum s) of a sampled shape about its centre."""
    return math.sqrt(np.sum(x * x * density) / np.sum(density))


def _midpoints(width, n=200_000):
    return (np.arange(n) + 0.5) / n * width - width / 2


CASES = [  # snr1, snr2 (dB), B (Hz), T (s)
    pytest.param(-10.0, -10.0, 1e6, 1e-3, id="weak-equal"),
    pytest.param(-18.0, 12.0, 250e3, 20e-3, id="weak-and-strong"),
    pytest.param(15.0, 21.0, 36e6, 1e-4, id="both-strong"),
    pytest.param(-3.0, -6.0, 5e3, 2.0, id="narrow-long"),
]


@pytest.mark.parametrize("snr1, snr2, b, t", CASES)
def test_flat_bound_is_the_fisher_integral_of_the_effective_snr_density(snr1, snr2, b, t):
    # J_t = 2 T int (2 pi f)^2 gamma(f) df over the band, J_f = 2 B int
    # (2 pi t)^2 gamma dt over the window, gamma = S^2 / (S N1 + S N2 + N1 N2)
    # from the densities; the bound is 1 / sqrt(J).
    f, tt = _midpoints(b), _midpoints(t)
    s_density = 1.0
    n1, n2 = s_density / 10 ** (snr1 / 10), s_density / 10 ** (snr2 / 10)
    gamma = s_density ** 2 / (s_density * n1 + s_density * n2 + n1 * n2)
    jt = 2 * t * np.sum((2 * np.pi * f) ** 2 * gamma) * (b / f.size)
    jf = 2 * b * np.sum((2 * np.pi * tt) ** 2 * gamma) * (t / tt.size)
    s = qv.signal_sigmas((snr1, snr2), bandwidth_hz=b, integration_s=t, threshold_db=-300)
    assert s.sigma_time_s == pytest.approx(1 / math.sqrt(jt), rel=1e-9)  # midpoint rule
    assert s.sigma_freq_hz == pytest.approx(1 / math.sqrt(jf), rel=1e-9)


@pytest.mark.parametrize("snr1, snr2, b, t", CASES)
def test_shaped_spectrum_and_window_through_their_sampled_rms_widths(snr1, snr2, b, t):
    f, tt = _midpoints(b), _midpoints(t)
    triangle = 1 - 2 * np.abs(f) / b                 # the spectrum's power density
    hann_power = np.cos(np.pi * tt / t) ** 4         # a Hann window's w^2
    f_rms, t_rms = _rms_width(f, triangle), _rms_width(tt, hann_power)
    assert f_rms == pytest.approx(b / math.sqrt(24), rel=1e-9)
    assert t_rms == pytest.approx(t * math.sqrt(1 / 12 - 5 / (8 * math.pi ** 2)), rel=1e-9)
    g1, g2 = 10 ** (snr1 / 10), 10 ** (snr2 / 10)
    root = math.sqrt(2 * b * t * g1 * g2 / (1 + g1 + g2))
    s = qv.signal_sigmas((snr1, snr2), bandwidth_hz=b, integration_s=t, rms_bandwidth_hz=f_rms,
                         rms_duration_s=t_rms, threshold_db=-300)
    assert s.sigma_time_s == pytest.approx(1 / (2 * math.pi * f_rms * root), rel=1e-13)
    assert s.sigma_freq_hz == pytest.approx(1 / (2 * math.pi * t_rms * root), rel=1e-13)


def test_defaults_are_flat_and_rectangular():
    flat = qv.signal_sigmas((-4, 2), bandwidth_hz=2e6, integration_s=5e-3)
    given = qv.signal_sigmas((-4, 2), bandwidth_hz=2e6, integration_s=5e-3,
                             rms_bandwidth_hz=2e6 / math.sqrt(12),
                             rms_duration_s=5e-3 / math.sqrt(12), threshold_db=10)
    assert given.sigma_time_s == pytest.approx(flat.sigma_time_s, rel=1e-15)
    assert given.sigma_freq_hz == pytest.approx(flat.sigma_freq_hz, rel=1e-15)


@pytest.mark.parametrize("snr1, snr2, b, t", CASES)
def test_threshold_cleared_at_its_value_and_not_just_above(snr1, snr2, b, t):
    level = qv.signal_sigmas((snr1, snr2), bandwidth_hz=b, integration_s=t,
                             threshold_db=-300).output_snr_db
    at = qv.signal_sigmas((snr1, snr2), bandwidth_hz=b, integration_s=t, threshold_db=level)
    over = qv.signal_sigmas((snr1, snr2), bandwidth_hz=b, integration_s=t,
                            threshold_db=math.nextafter(level, math.inf))
    assert at.above_threshold and at.sigma_time_s > 0 and at.sigma_freq_hz > 0
    assert not over.above_threshold
    assert math.isnan(over.sigma_time_s) and math.isnan(over.sigma_freq_hz)
    assert over.output_snr_db == at.output_snr_db
    assert over.margin_db < 0 <= at.margin_db


def test_below_threshold_says_why_in_one_line():
    s = qv.signal_sigmas((-13, -13), bandwidth_hz=1e6, integration_s=1e-3)
    assert not s.above_threshold
    assert s.reason == (f"signal below the detection threshold: output SNR "
                        f"{s.output_snr_db:.1f} dB < 10 dB")
    assert s.reason == "signal below the detection threshold: output SNR 6.6 dB < 10 dB"


@pytest.mark.parametrize("kwargs, message", [
    (dict(snr_db=-10), r"snr_db must be the two channels' SNRs \(dB\)"),
    (dict(snr_db=(-10, float("nan"))), r"snr_db\[1\] must be a finite number \(dB\)"),
    (dict(snr_db=(-10, "3")), r"snr_db\[1\] must be a number \(dB\)"),
    (dict(bandwidth_hz=0), r"bandwidth_hz must be a finite number > 0 \(Hz\), got 0.0"),
    (dict(bandwidth_hz=-1e6), r"bandwidth_hz must be a finite number > 0 \(Hz\)"),
    (dict(integration_s=float("inf")), r"integration_s must be a finite number \(s\)"),
    (dict(rms_bandwidth_hz=0), r"rms_bandwidth_hz must be a finite number > 0 \(Hz\)"),
    (dict(rms_duration_s=-1e-4), r"rms_duration_s must be a finite number > 0 \(s\)"),
    (dict(rms_bandwidth_hz=1e-320), r"rms_bandwidth_hz is out of scale"),
    (dict(threshold_db=float("nan")), r"threshold_db must be a finite number \(dB\)"),
])
def test_bad_input_is_one_clear_error(kwargs, message):
    args = dict(snr_db=(-10, -10), bandwidth_hz=1e6, integration_s=1e-3) | kwargs
    with pytest.raises(ValueError, match=message):
        qv.signal_sigmas(**args)


# --------------------------------------------------------------------------
# A constellation driven by its signal

from quorvane import constellation as qc  # noqa: E402
from quorvane import geodesy  # noqa: E402

C = 299792458.0


def _leo(noise="independent", threshold_db=10.0, link_sat2=None):
    sats = [qc.satellite("sat1", geodesy.over_point(10.0, 45.0, 600.0, 7.56, 20.0), 20.0, 0.02),
            qc.satellite("sat2", geodesy.over_point(14.0, 47.5, 600.0, 7.56, 200.0), 20.0, 0.02),
            qc.satellite("sat3", geodesy.over_point(8.0, 49.0, 600.0, 7.56, 110.0), 20.0, 0.02)]
    signal = qs.Signal(
        eirp_dbw=10.0, carrier_hz=2.2e9,
        terms=qs.Terms(bandwidth_hz=1e6, integration_s=1e-3, threshold_db=threshold_db),
        links={"sat1": qs.Link(-2.0, 1.5, 75.0), "sat2": link_sat2 or qs.Link(-4.0, 2.0),
               "sat3": qs.Link(1.0, 0.5, 80.0)})
    return qc.Constellation(
        sensors=sats,
        measurements=[qc.tdoa("sat1", "sat2", 0.0), qc.tdoa("sat1", "sat3", 0.0),
                      qc.fdoa("sat1", "sat2", 0.0, 2.2e9), qc.fdoa("sat1", "sat3", 0.0, 2.2e9)],
        noise=noise, signal=signal)


def _snr_by_hand(c, name, lon, lat, bandwidth):
    """The link budget in dB, term by term, as a planner writes it."""
    sensor = next(s for s in c.sensors if s.name == name)
    link = c.signal.links[name]
    x = np.array(geodesy.geodetic_to_ecef(lon, lat, 0.0))
    d = float(np.linalg.norm(np.array(sensor.state[:3]) - x))
    path_loss = 20 * math.log10(4 * math.pi * d * c.signal.carrier_hz / C)
    cn0 = c.signal.eirp_dbw - path_loss - link.fixed_loss_db + link.g_over_t_db_k + 228.6
    if link.downlink_cn0_db_hz is not None:
        cn0 = -10 * math.log10(10 ** (-cn0 / 10) + 10 ** (-link.downlink_cn0_db_hz / 10))
    return cn0 - 10 * math.log10(bandwidth)


def test_constellation_sigmas_follow_the_link_budget_at_each_point():
    c = _leo()
    lon, lat = np.array([9.0, 12.5, 7.0, 15.5]), np.array([44.0, 46.0, 50.5, 43.0])
    got = signal.signal_points(c.description, lon, lat)
    for k in range(lon.size):
        for m, meas in enumerate(c.measurements):
            a, b = meas.between
            want = qv.signal_sigmas((_snr_by_hand(c, a, lon[k], lat[k], 1e6),
                                     _snr_by_hand(c, b, lon[k], lat[k], 1e6)),
                                    bandwidth_hz=1e6, integration_s=1e-3)
            assert got.snr_a_db[k, m] == pytest.approx(_snr_by_hand(c, a, lon[k], lat[k], 1e6),
                                                       abs=1e-9)  # dB
            assert got.output_snr_db[k, m] == pytest.approx(want.output_snr_db, abs=1e-9)
            sigma = want.sigma_time_s if meas.kind == "tdoa" else want.sigma_freq_hz
            assert got.sigma[k, m] == pytest.approx(sigma, rel=1e-10)


def test_constellation_map_equals_the_sigmas_typed_in():
    c = _leo()
    m = qv.gdop_map("constellation", description=c, region=(43, 49, 7, 15), step=2.0)
    lon, lat = np.meshgrid(m.lon, m.lat)
    bounds = signal.signal_points(c.description, lon, lat)
    for i, j in [(0, 0), (1, 3), (3, 4)]:
        typed = qc.Constellation(
            sensors=c.sensors, noise=c.noise,
            measurements=[qc.Measurement(x.kind, x.between, bounds.sigma[i, j, k] / math.sqrt(2),
                                         x.carrier) for k, x in enumerate(c.measurements)])
        p = qv.covariance("constellation", description=typed, lon=m.lon[j], lat=m.lat[i])
        assert m.values[i, j] == pytest.approx(math.sqrt(np.trace(p)), rel=1e-10)


def test_too_weak_nodes_are_nan_and_explained():
    lon, lat = np.meshgrid(np.arange(7.0, 16.0), np.arange(43.0, 50.0))
    level = np.median(signal.signal_points(_leo().description, lon, lat).output_snr_db)
    threshold = round(float(level), 1)
    c = _leo(threshold_db=threshold)
    m = qv.gdop_map("constellation", description=c, region=(43, 49, 7, 15), step=1.0)
    bounds = signal.signal_points(c.description, lon, lat)
    weak = bounds.too_weak
    assert weak.any() and not weak.all()
    assert np.array_equal(np.isnan(m.values), weak)
    i, j = np.argwhere(weak)[0]
    text = bounds.reason((i, j))
    assert re.fullmatch(r"signal below the detection threshold: output SNR -?\d+\.\d dB "
                        rf"< {threshold:g} dB", text)
    assert bounds.reason(tuple(np.argwhere(~weak)[0])) is None
    assert np.all((bounds.margin_db < 0) == weak)


@pytest.mark.parametrize("change, message", [
    (dict(eirp_dbw=float("nan")), r"constellation signal: eirp_dbw must be a finite number"),
    (dict(carrier_hz=0.0), r"constellation signal: carrier_hz must be a finite number > 0"),
    (dict(terms=(qs.Terms(1e6, 1e-3),) * 3), r"signal terms: needs one entry per measurement"),
    (dict(terms=qs.Terms(1e6, -1.0)), r"signal of measurement 1: integration_s must be"),
    (dict(links={"sat1": qs.Link(0.0)}), r"signal links: has no link for sensor 'sat2', 'sat3'"),
])
def test_a_bad_signal_is_one_clear_error(change, message):
    c = _leo()
    bad = qc.Constellation(sensors=c.sensors, measurements=c.measurements,
                           signal=qs.Signal(**{**c.signal.__dict__, **change}))
    with pytest.raises(ValueError, match=message):
        bad.description
