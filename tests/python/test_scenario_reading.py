"""The scenario reader: unit slips, typos of required keys, the one rule that a
client's document names no file, and a constellation's line of sight."""
from __future__ import annotations

import re
import warnings

import pytest

import quorvane as qv
from quorvane import scenario
from quorvane.scenario import UnitSlipWarning
from quorvane.server import app as server_app
from fastapi.testclient import TestClient

DTFO = scenario.builtin_path("geo-dtfo-europe").read_text()
CONST = scenario.builtin_path("geo-constellation-europe").read_text()
PASS = scenario.builtin_path("leo-2dfo-pass").read_text()
LEO1 = "1 25544U 98067A   26357.50000000  .00016717  00000-0  10270-3 0  9005"
LEO2 = "2 25544  51.6400 208.9163 0006317  69.9862  25.2906 15.49560000 00004"


def _parse(text: str, name: str = "s.toml", **kw):
    return scenario.parse_scenario(text, name, **kw)


def _slips(text: str) -> list[str]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _parse(text)
    return [str(w.message) for w in caught if issubclass(w.category, UnitSlipWarning)]


@pytest.mark.parametrize("text, want", [
    (DTFO.replace("sigma_time_ns = 100.0", "sigma_time_ns = 1e-7"),
     "[errors].sigma_time_ns = 1e-07 ns: did you mean 100 ns? (seconds typed as nanoseconds)"),
    (DTFO.replace("carrier_freq_mhz = 14250.0", "carrier_freq_mhz = 14250e6"),
     "[signal].carrier_freq_mhz = 1.425e+10 MHz: did you mean 14250 MHz? (hertz typed"),
    (CONST.replace("sigma_ns = 100.0", "sigma_ns = 1e-7", 1),
     "[[measurement]] 1.sigma_ns = 1e-07 ns: did you mean 100 ns?"),
    (CONST.replace("carrier_mhz = 14050.0", "carrier_mhz = 14050e6"),
     "[[reference]] 1.carrier_mhz = 1.405e+10 MHz: did you mean 14050 MHz?"),
], ids=["sigma_time_ns", "carrier_freq_mhz", "sigma_ns", "carrier_mhz"])
def test_a_value_typed_in_another_unit_warns_with_the_likely_slip(text, want):
    got = _slips(text)
    assert len(got) == 1 and got[0].startswith("s.toml: ") and want in got[0]


def test_plausible_values_of_every_built_in_scenario_pass_silently():
    for name in scenario.builtin_scenarios():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            qv.load_scenario(name)
        assert not [w for w in caught if issubclass(w.category, UnitSlipWarning)], name


def _over_point(alt: str) -> str:
    return CONST.replace("geostationary_lon_deg = 19.0",
                         f"sub_lon_deg = 12.0\nsub_lat_deg = 41.0\naltitude_km = {alt}\n"
                         "speed_km_s = 0.0\nheading_deg = 0.0").replace(
        "velocity_m_s = [-1.0, 0.5, -2.0]    # 0.04 degrees, descending\n", "")


def test_an_orbit_beyond_the_moon_is_refused_naming_the_slip():
    with pytest.raises(ValueError, match=re.escape(
            "s.toml: [[sensor]] 3.altitude_km = 550000 km: beyond the Moon: no orbit of the "
            "Earth; did you mean 550 km? (metres typed as kilometres)")):
        _parse(_over_point("550000.0"))
    with pytest.raises(ValueError, match=r"\[\[sensor\]\] 3\.circular\.altitude_km = 5e\+06 km"):
        _parse(CONST.replace("geostationary_lon_deg = 19.0", 'circular = { altitude_km = 5e6, '
                             'inclination_deg = 0.0, raan_deg = 0.0, phase_deg = 0.0, '
                             'epoch_utc = "2026-12-23T00:00:00Z" }').replace(
            "velocity_m_s = [-1.0, 0.5, -2.0]    # 0.04 degrees, descending\n", "")
            + '\n[time]\nepoch_utc = "2026-12-23T00:00:00Z"\n')
    assert _slips(_over_point("35786.0")) == []
    assert "outside the plausible 100 to 200000 km" in _slips(_over_point("20.0"))[0]


@pytest.mark.parametrize("text, want", [
    (CONST.replace("lon_deg = -9.14", "lon = -9.14"),
     "s.toml: target 1 needs lon_deg; unknown key lon in target 1; did you mean lon_deg?"),
    (DTFO.replace("sigma_time_ns = 100.0", "sigma_tme_ns = 100.0"),
     "s.toml: [errors] needs sigma_time_ns; unknown key [errors] sigma_tme_ns; did you mean "
     "sigma_time_ns?"),
    (DTFO.replace("lat_deg = 41.90", "lat_dg = 41.90", 1),
     "s.toml: [reference] needs lat_deg; unknown key [reference] lat_dg; did you mean "
     "lat_deg?"),
], ids=["target", "errors", "reference"])
def test_a_typo_of_a_required_key_is_named_on_the_missing_line(text, want):
    with pytest.raises(ValueError) as e:
        _parse(text)
    assert str(e.value) == want


# -- no file from a client's document -----------------------------------------


@pytest.fixture(scope="module")
def client():
    app = server_app.create_app(token="t")
    with TestClient(app, base_url="http://127.0.0.1", raise_server_exceptions=False) as c:
        assert c.get("/login?token=t").status_code == 200
        yield c


@pytest.fixture()
def private(tmp_path, monkeypatch):
    """A readable element-set file and ephemeris whose opening is recorded."""
    tle = tmp_path / "private.tle"
    tle.write_text(f"SECRET-NAME\n{LEO1}\n{LEO2}\n")
    eph = tmp_path / "private.csv"
    eph.write_text("time_utc,x_m,y_m,z_m,vx_m_s,vy_m_s,vz_m_s\n"
                   "2026-12-23T00:00:00Z,7e6,0,0,0,7500,0\n"
                   "2026-12-23T00:01:00Z,7e6,450e3,0,0,7500,0\n")
    opened = []
    real_open = open

    def spy(file, *args, **kwargs):
        if str(file).startswith(str(tmp_path)):
            opened.append(str(file))
        return real_open(file, *args, **kwargs)
    monkeypatch.setattr("builtins.open", spy)
    real_read = type(tle).read_text

    def read_text(self, *args, **kwargs):
        if str(self).startswith(str(tmp_path)):
            opened.append(str(self))
        return real_read(self, *args, **kwargs)
    monkeypatch.setattr(type(tle), "read_text", read_text)
    return tle, eph, opened


def _sensor_with(form: str) -> str:
    return CONST.replace("geostationary_lon_deg = 19.0", form, 1).replace(
        "velocity_m_s = [-1.0, 0.5, -2.0]    # 0.04 degrees, descending\n", "") + \
        '\n[time]\nepoch_utc = "2026-12-23T00:00:30Z"\n'


@pytest.mark.parametrize("where, form", [
    ("[[sensor]] 3.tle_file", 'tle_file = "{tle}"\ntle_name = "NOT-THERE"'),
    ("[[sensor]] 3.ephemeris_csv", 'ephemeris_csv = "{eph}"'),
    ("satellite 1.tle_file", None),
    ("[time].eop_file", "eop"),
])
def test_no_client_document_makes_the_server_open_a_file(client, private, where, form):
    tle, eph, opened = private
    if form is None:
        text = PASS.replace('tle_file = "elements/leo-2dfo-trio-pass.tle"', f'tle_file = "{tle}"')
    elif form == "eop":
        text = DTFO + f'\n[time]\nepoch_utc = "2026-12-23T00:00:00Z"\neop_file = "{eph}"\n'
    else:
        text = _sensor_with(form.format(tle=tle, eph=eph))
    assert str(tle) in text or str(eph) in text
    r = client.post("/api/scenarios/parse", json={"toml": text, "filename": "mine.toml"})
    assert r.status_code == 422
    msg = r.json()["detail"][0]["msg"]
    assert f"mine.toml: {where}: this document may name no file" in msg
    assert "SECRET" not in r.text and "7500" not in r.text and opened == []
    # The same text read as a file of this machine opens it.
    with pytest.raises(ValueError, match="NOT-THERE.*it has: SECRET-NAME"):
        _parse(_sensor_with(f'tle_file = "{tle}"\ntle_name = "NOT-THERE"'))
    assert opened


# -- a constellation's line of sight ------------------------------------------


def _constellation(mask: float, rome=(12.5, 41.9)) -> str:
    return (CONST.replace("lon_deg = 12.50\nlat_deg = 41.90",
                          f"lon_deg = {rome[0]}\nlat_deg = {rome[1]}")
            + f"\n[visibility]\nelevation_mask_deg = {mask}\n")


def test_a_constellation_takes_visibility_and_checks_its_references():
    s = _parse(_constellation(10.0))
    assert s.elevation_mask_deg == 10.0
    m = s.gdop_map(step=2.0)
    assert m.elevation_mask_deg == 10.0 and m.hidden.any() and not m.hidden.all()
    with pytest.raises(ValueError, match=r"s\.toml: \[\[reference\]\] 1 reference emitter Rome "
                                         r"at \(-80, 0\) cannot see sat1: its elevation is "):
        _parse(_constellation(10.0, rome=(-80.0, 0.0)))
    # Without a mask nothing is checked, as for the named configurations.
    _parse(CONST.replace("lon_deg = 12.50\nlat_deg = 41.90", "lon_deg = -80.0\nlat_deg = 0.0")
           + "\n[visibility]\nline_of_sight = false\n")
    # The API refuses the same reference, without the file's table.
    c = s.constellation_now()
    far = type(c)(c.sensors, c.measurements,
                  [type(c.references[0])("Rome", -80.0, 0.0, 50.0, 14.05e9)], c.noise)
    with pytest.raises(ValueError, match="reference emitter Rome at .* cannot see sat1"):
        qv.error_ellipse("constellation", description=far, target=(10.0, 45.0),
                         probability=0.5)


def test_a_constellation_with_visibility_and_references_in_map_ellipse_series_and_serve(
        tmp_path, capsys, client):
    from quorvane.__main__ import main
    path = tmp_path / "c.toml"
    path.write_text(_constellation(10.0))
    assert main(["map", str(path), "-o", str(tmp_path), "--step", "2", "--formats",
                 "png,nc", "--budget"]) == 0
    out = capsys.readouterr().out
    assert "out of sight" in out and "error budget" in out
    import xarray as xr
    assert xr.open_dataset(tmp_path / "geo-constellation-europe.nc").attrs[
        "elevation_mask_deg"] == 10.0
    assert main(["ellipse", str(path), "-o", str(tmp_path)]) == 0
    assert "Kinshasa" in capsys.readouterr().out
    window = tmp_path / "w.toml"
    window.write_text(_constellation(10.0) + '\n[time]\nstart_utc = "2026-12-23T00:00:00Z"\n'
                      'stop_utc = "2026-12-23T01:00:00Z"\nstep_s = 1800.0\n')
    assert main(["series", str(window), "-o", str(tmp_path), "--step", "5"]) == 0
    assert "geo-constellation-europe-series.gif" in capsys.readouterr().out
    far = tmp_path / "far.toml"
    far.write_text(_constellation(10.0, rome=(-80.0, 0.0)))
    assert main(["map", str(far), "-o", str(tmp_path), "--step", "2"]) == 1
    assert "[[reference]] 1 reference emitter Rome" in capsys.readouterr().err
    # The memory check counts the description's budget sources.
    assert len(scenario.load_scenario(str(path)).budget_sources()) == 10
    # The planner's routes: the file parsed, its map drawn with the nodes out of sight.
    r = client.post("/api/scenarios/parse", json={"toml": path.read_text(),
                                                  "filename": "c.toml"})
    assert r.status_code == 200, r.text
    m = client.post("/api/map", json={"scenario": r.json()["document"], "nodes": 40})
    assert m.status_code == 200 and m.json()["layers"], m.text[:300]
    r = client.post("/api/scenarios/parse", json={"toml": far.read_text(), "filename": "c.toml"})
    assert r.status_code == 422 and "[[reference]] 1 reference emitter Rome" in r.text
