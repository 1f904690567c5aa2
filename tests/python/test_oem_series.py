"""A satellite whose error is its OEM's covariance, over a window: each epoch carries that
epoch's interpolated covariance, bit for bit the single map at that instant, read from the
message once; outside the span of its COVARIANCE blocks an epoch is refused in one line,
in a series as in a single map."""
import math

import numpy as np
import pytest

pytest.importorskip("skyfield")

from conftest import assert_bit_equal  # noqa: E402
from quorvane import oem, timescale  # noqa: E402
from quorvane.cli import main  # noqa: E402
from quorvane.scenario import parse_scenario  # noqa: E402

GM = 3.986004418e14
A_GEO = 42164172.0
EPOCHS = [f"2026-12-23T{h:02d}:00:00.000" for h in range(0, 8, 2)]


def _inertial(t_s, inc_deg=3.0, phase=0.0):
    """GCRF states (n, 6) of a circular orbit."""
    n = math.sqrt(GM / A_GEO ** 3)
    u = n * np.asarray(t_s, dtype=float) + phase
    i = math.radians(inc_deg)
    r = np.stack([A_GEO * np.cos(u), A_GEO * np.sin(u) * math.cos(i),
                  A_GEO * np.sin(u) * math.sin(i)], 1)
    v = np.stack([-A_GEO * n * np.sin(u), A_GEO * n * np.cos(u) * math.cos(i),
                  A_GEO * n * np.cos(u) * math.sin(i)], 1)
    return np.concatenate([r, v], axis=1)


def _covariances(first=0, last=None):
    """RTN blocks whose along-track error grows by a factor per block, at EPOCHS[first:last]."""
    out = []
    for k, e in list(enumerate(EPOCHS))[first:last]:
        rtn = np.diag([30.0 ** 2, (200.0 * 1.8 ** k) ** 2, 40.0 ** 2, 1e-6, 4e-6, 1e-6])
        rtn[0, 4] = rtn[4, 0] = -0.02 * k  # a radial / along-track-velocity cross term
        out.append((k, e, rtn))
    return out


SCENARIO = '''
name = "oem-window"
configuration = "constellation"
[region]
lat_min_deg = {lat0}
lat_max_deg = {lat1}
lon_min_deg = {lon0}
lon_max_deg = {lon1}
step_deg = 4.0
[[sensor]]
name = "a"
kind = "satellite"
oem_file = "a.oem"
[[sensor]]
name = "b"
kind = "satellite"
geostationary_lon_deg = {glon}
velocity_m_s = [-0.3, 0.1, -2.4]
sigma_pos_m = 50.0
sigma_vel_m_s = 0.001
[[sensor]]
name = "c"
kind = "satellite"
geostationary_lon_deg = {glon2}
velocity_m_s = [0.2, 0.3, 1.4]
sigma_pos_m = 50.0
sigma_vel_m_s = 0.001
[[measurement]]
kind = "tdoa"
between = ["a", "b"]
sigma_ns = 20.0
[[measurement]]
kind = "tdoa"
between = ["a", "c"]
sigma_ns = 20.0
[[measurement]]
kind = "fdoa"
between = ["a", "b"]
sigma_hz = 0.01
carrier_mhz = 12000.0
[time]
start_utc = "2026-12-23T00:00:00Z"
stop_utc = "{stop}"
step_s = 1200
[[target]]
name = "T"
lon_deg = {tlon}
lat_deg = {tlat}
'''


def _scenario(tmp_path, frame="GCRF", first=0, last=None, stop="2026-12-23T06:00:00Z"):
    """A GEO-like inclined orbit in GCRF with its blocks in RTN, or carried into the ITRF
    with its blocks stated there."""
    states = _inertial(np.arange(len(EPOCHS)) * 7200.0)
    blocks = [(e, "RTN", c) for _, e, c in _covariances(first, last)]
    if frame == "ITRF":
        ep = timescale.earth_orientation().epochs(
            np.array([np.datetime64(e, "ns") for e in EPOCHS]))
        states = np.einsum("nij,nj->ni", oem.state_map("GCRF", ep.time), states)
        blocks = [(e, "ITRF", oem.rtn_to_frame(c[None], states[k][None], True)[0])
                  for k, e, c in _covariances(first, last)]
    msg = oem.message([oem.segment("QV-A", frame, EPOCHS, states, blocks)])
    oem.write_oem(tmp_path / "a.oem", msg)
    # Where the satellite is at the start: the map and the others around it.
    src = oem.OemSource.from_file(tmp_path / "a.oem")
    x = src.states(np.array([np.datetime64("2026-12-23T00:00:00", "ns")]))[0]
    lon = math.degrees(math.atan2(x[1], x[0]))
    text = SCENARIO.format(lat0=-20.0, lat1=20.0, lon0=lon - 20.0, lon1=lon + 20.0,
                           glon=lon + 4.0, glon2=lon - 5.0, stop=stop, tlon=lon + 3.0,
                           tlat=10.0)
    (tmp_path / "s.toml").write_text(text)
    return parse_scenario(text, str(tmp_path / "s.toml"), base_dir=tmp_path)


def _sensor(description, name="a"):
    return next(s for s in description.sensors if s.name == name)


@pytest.mark.parametrize("frame", ["GCRF", "ITRF"])
def test_each_epoch_carries_that_instants_covariance_bit_for_bit(tmp_path, frame):
    scn = _scenario(tmp_path, frame)
    series = scn.gdop_series(workers=3)
    assert len(series) == 19
    first = _sensor(series.snapshot(0).inputs["description"])
    moved = 0
    for k in range(len(series)):
        at = scn.at(series.time[k:k + 1])
        mine = _sensor(series.snapshot(k).inputs["description"])
        single = _sensor(at.constellation_now())
        assert mine.state == single.state
        assert mine.covariance_rtn == single.covariance_rtn, k
        assert_bit_equal(series.values[k], at.gdop_map(workers=1).values)
        if k:
            moved += mine.covariance_rtn != first.covariance_rtn
    assert moved == len(series) - 1
    # The along-track variance grows along the window as the blocks say: at a block's
    # epoch it is that block's (carried to RTN and back: to rounding).
    at_block = _sensor(scn.at(np.array([np.datetime64(EPOCHS[2], "ns")])).constellation_now())
    assert at_block.covariance_rtn[1][1] == pytest.approx((200.0 * 1.8 ** 2) ** 2, rel=1e-9)
    # The ellipse against time: each epoch that instant's ellipse.
    es = scn.ellipse_series(scn.targets[0])
    want = [scn.at(es.time[k:k + 1]).error_ellipse(scn.targets[0]).cep50
            for k in range(len(es))]
    assert_bit_equal(es.cep50, np.array(want))
    assert len(set(es.cep50.tolist())) == len(es)


def test_the_message_is_read_and_its_covariance_asked_once_per_window(tmp_path, monkeypatch):
    scn = _scenario(tmp_path)
    src = scn.satellites[0].source
    asked = []
    real = type(src).covariances
    monkeypatch.setattr(type(src), "covariances",
                        lambda self, epochs: asked.append(len(epochs.utc)) or real(self, epochs))
    monkeypatch.setattr(oem, "read_oem", lambda path: pytest.fail("read again"))
    scn.gdop_series(workers=2)
    # The first epoch's, for the scenario's own arguments; then the window's, once.
    assert asked == [1, 19]


@pytest.mark.parametrize("stop, first, last, epoch", [
    ("2026-12-23T06:00:00Z", 0, 3, "2026-12-23T04:20:00Z"),   # blocks end at 04:00
    ("2026-12-23T04:00:00Z", 1, None, "2026-12-23T00:00:00Z"),  # they start at 02:00
])
def test_outside_the_covariance_span_a_series_is_refused_as_a_single_map(
        tmp_path, capsys, stop, first, last, epoch):
    def refusal(call):
        with pytest.raises(ValueError) as e:
            call()
        return str(e.value)

    if first == 0:
        scn = _scenario(tmp_path, first=first, last=last, stop=stop)
        line = refusal(lambda: scn.gdop_series(workers=2))
        single = refusal(lambda: scn.at(np.array([np.datetime64(epoch[:-1], "ns")])))
        assert line == single
        assert refusal(lambda: scn.ellipse_series(scn.targets[0])) == line
    else:
        # The first epoch is outside: the scenario itself is refused when it loads.
        line = refusal(lambda: _scenario(tmp_path, first=first, last=last, stop=stop))
    assert f"epoch {epoch} is outside the covariance of OEM" in line
    assert "; it is not extrapolated" in line and "\n" not in line
    if first == 0:
        assert main(["series", str(tmp_path / "s.toml"), "-o", str(tmp_path / "out"),
                     "--formats", "csv"]) == 1
        err = [x for x in capsys.readouterr().err.splitlines()
               if x.startswith("quorvane: error: ")]
        assert len(err) == 1 and "is outside the covariance of OEM" in err[0]
        assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_a_single_block_is_held_in_the_orbital_axes(tmp_path):
    scn = _scenario(tmp_path, first=0, last=1)
    series = scn.gdop_series(workers=2)
    first = _sensor(series.snapshot(0).inputs["description"])
    last = _sensor(series.snapshot(len(series) - 1).inputs["description"])
    # The position block in the orbital axes (the velocity's picks up the Earth's turn,
    # -ω × δr, which the Earth-fixed state carries).
    a, b = np.array(last.covariance_rtn)[:3, :3], np.array(first.covariance_rtn)[:3, :3]
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-9 * np.abs(b).max())
    assert b[1, 1] == pytest.approx(200.0 ** 2, rel=1e-12)
    assert np.isfinite(series.values).any()


def test_covariance_blocks_out_of_order_are_named_by_line():
    t = np.arange(len(EPOCHS)) * 7200.0
    blocks = [(e, "RTN", c) for _, e, c in _covariances(0, 2)]
    text = oem.format_oem(oem.message([oem.segment("QV-A", "GCRF", EPOCHS, _inertial(t),
                                                   blocks)]))
    first, second = (f"EPOCH = {e}" for e in EPOCHS[:2])
    assert first in text and second in text
    text = text.replace(first, "@").replace(second, first).replace("@", second)
    with pytest.raises(ValueError, match=r"a.oem line \d+: covariance epoch "
                                         r"2026-12-23T00:00:00.000 does not follow "
                                         r"2026-12-23T02:00:00.000"):
        oem.parse_oem(text, "a.oem")
