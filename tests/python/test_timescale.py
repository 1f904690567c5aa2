"""UTC instants, windows, and the Earth orientation from a finals2000A file or the built-in
table (the fixture tests/data/finals2000A-fixture.txt is written in the fixed columns)."""
from pathlib import Path

import numpy as np
import pytest

from quorvane import timescale

FIXTURE = Path(__file__).resolve().parents[1] / "data" / "finals2000A-fixture.txt"


@pytest.mark.parametrize("text", ["2026-12-23T06:00:00", "2026-12-23T06:00:00+00:00",
                                  "2026-12-23 06:00:00Z", "2026-12-23", "2026-12-23T06:00Z",
                                  "2026-13-01T00:00:00Z", "2026-12-23t06:00:00z", 20261223])
def test_only_iso_utc_with_z_is_accepted(text):
    with pytest.raises(ValueError, match=r"^\[time\] epoch_utc"):
        timescale.parse_utc(text, "[time] epoch_utc")


def test_parse_keeps_nanoseconds_and_refuses_leap_second():
    t = timescale.parse_utc("2004-04-06T07:51:28.386009Z")
    assert t == np.datetime64("2004-04-06T07:51:28.386009", "ns")
    assert timescale.format_utc(t) == "2004-04-06T07:51:28.386009Z"
    with pytest.raises(ValueError, match="leap second"):
        timescale.parse_utc("2016-12-31T23:59:60Z")


@pytest.mark.parametrize("stop, step, n, last", [
    ("2026-12-24T00:00:00Z", 600, 145, "2026-12-24T00:00:00Z"),       # stop on the step
    ("2026-12-23T00:15:05Z", 10, 91, "2026-12-23T00:15:00Z"),         # stop between steps
    ("2026-12-23T00:00:00Z", 60, 1, "2026-12-23T00:00:00Z"),          # one instant
    ("2026-12-23T00:00:01Z", 0.1, 11, "2026-12-23T00:00:01Z"),        # no drift of 0.1 s
])
def test_window_includes_stop_when_on_the_step(stop, step, n, last):
    w = timescale.window("2026-12-23T00:00:00Z", stop, step)
    assert len(w) == n and timescale.format_utc(w[-1]) == last


@pytest.mark.parametrize("stop, step, message", [
    ("2026-12-22T00:00:00Z", 60, "is before start_utc"),
    ("2026-12-24T00:00:00Z", 0, "step_s must be > 0"),
    ("2026-12-24T00:00:00Z", float("nan"), "step_s must be a finite number"),
])
def test_window_errors(stop, step, message):
    with pytest.raises(ValueError, match=message):
        timescale.window("2026-12-23T00:00:00Z", stop, step)


def test_eop_file_values_are_read_and_interpolated():
    eo = timescale.earth_orientation(FIXTURE)
    ep = eo.epochs(["2004-04-06T07:51:28.386009Z", "2026-12-23T12:00:00Z"])
    np.testing.assert_allclose(eo.ut1_utc(ep), [-0.4399619, 0.0493], rtol=0, atol=1e-9)
    x, y = eo.polar_motion(ep)
    np.testing.assert_allclose(x, [-0.140682, 0.1035], rtol=0, atol=1e-12)
    np.testing.assert_allclose(y, [0.333309, 0.29825], rtol=0, atol=1e-12)
    assert "Earth orientation from" in eo.statement(ep)


@pytest.mark.parametrize("when, message", [
    ("2026-12-28T00:00:00Z", r"outside the Earth orientation file .*2026-12-27T00:00:00Z"),
    ("2015-01-01T00:00:00Z", r"falls in a gap of \d+ days between rows"),
])
def test_eop_file_is_never_extrapolated(when, message):
    with pytest.raises(ValueError, match=rf"epoch {when}.*" + message.split(".*")[-1]):
        timescale.earth_orientation(FIXTURE).epochs([when])


def test_environment_variable_and_missing_file(monkeypatch, tmp_path):
    monkeypatch.setenv(timescale.EOP_ENV, str(FIXTURE))
    assert timescale.earth_orientation().path == FIXTURE.resolve()
    monkeypatch.setenv(timescale.EOP_ENV, str(tmp_path / "none.txt"))
    with pytest.raises(ValueError, match=r"^QUORVANE_EOP_FILE: Earth orientation file .* not "):
        timescale.earth_orientation()
    rows = FIXTURE.read_text().splitlines()
    leap = rows[:7] + [r[:58] + f"{float(r[58:68]) + 1.0:10.7f}" + r[68:] for r in rows[7:13]]
    (tmp_path / "leap.txt").write_text("\n".join(leap) + "\n")
    with pytest.raises(ValueError, match=r"UT1-UTC steps by \+1.000 s at MJD 61396, a leap "
                                         r"second the built-in table \(last on 2017-01-01"):
        timescale.earth_orientation(tmp_path / "leap.txt")
    (tmp_path / "empty.txt").write_text("not a finals file\n")
    with pytest.raises(ValueError, match="0 usable finals2000A rows"):
        timescale.earth_orientation("empty.txt", base_dir=tmp_path)


def test_without_a_file_the_assumption_and_its_size_are_stated(monkeypatch):
    monkeypatch.delenv(timescale.EOP_ENV, raising=False)
    eo = timescale.earth_orientation()
    text = eo.statement(eo.epochs(["2026-12-23T00:00:00Z"]))
    # 0.43 s of UT1 is an Earth rotation of 0.43 * 7.29e-5 * 42164 km = 1.3 km at GEO.
    assert text.startswith("UT1-UTC extrapolated past the built-in table (ends 2023-09-16): "
                           "0.43 s at 2026-12-23T00:00:00Z (an Earth rotation of up to 1.3 km")
    assert "polar motion taken as zero" in text and "QUORVANE_EOP_FILE" in text
    # A window that starts inside the table and runs past its end says where it does.
    across = eo.statement(eo.epochs(timescale.window("2023-09-10T00:00:00Z",
                                                     "2023-09-20T00:00:00Z", 86400)))
    assert across.startswith("UT1-UTC from the built-in table until it ends (2023-09-16), "
                             "extrapolated from 2023-09-17T00:00:00Z: ")
    inside = eo.statement(eo.epochs(["2023-09-10T00:00:00Z", "2023-09-11T00:00:00Z"]))
    assert inside.startswith("UT1-UTC from the built-in table: ")
