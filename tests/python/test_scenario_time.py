"""Scenarios in time: the [time] keys and moving satellites, maps and ellipses over a window
equal to the snapshot calls bit for bit, statistics over a window, and `map --time` and
`series` end to end."""
import math
import shutil
import time
import tomllib
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import quorvane as qv
from quorvane import animate, scenario, timeline, timescale
from quorvane.__main__ import main
from conftest import BASE, assert_bit_equal

SCENARIOS = Path(str(scenario.builtin_path("x"))).parent
DATA = Path(__file__).resolve().parents[1] / "data"
PASS = "leo-2dfo-pass"
MID_PASS = "2026-12-23T10:07:30Z"

# A moving scenario of the smallest kind: the LEO pass, two minutes at 60 s, a coarse grid.
TEXT = (SCENARIOS / f"{PASS}.toml").read_text(encoding="utf-8")
SMALL = (TEXT.replace('stop_utc = "2026-12-23T10:15:00Z"', 'stop_utc = "2026-12-23T10:02:00Z"')
         .replace("step_s = 10.0", "step_s = 60.0").replace("step_deg = 0.25", "step_deg = 2.0"))


def _folder(tmp_path, text, name="s.toml"):
    """The scenario text in a folder of its own with the element sets beside it."""
    d = tmp_path / "scn"
    shutil.copytree(SCENARIOS / "elements", d / "elements", dirs_exist_ok=True)
    (d / name).write_text(text, encoding="utf-8")
    return d / name


def _ephemeris(path, scn, start, stop, step):
    st = scn.states(timescale.window(start, stop, step))[:, 0]
    rows = ["time_utc,x_m,y_m,z_m,vx_m_s,vy_m_s,vz_m_s"]
    for t, s in zip(timescale.window(start, stop, step), st):
        rows.append(",".join([timescale.format_utc(t)] + [repr(float(x)) for x in s]))
    path.write_text("\n".join(rows) + "\n", encoding="utf-8")


# -- scenario keys ---------------------------------------------------------------------------

NO_TIME = TEXT.split("[time]")[0] + "[region]" + TEXT.split("[region]")[1]
TIME_BLOCK = TEXT[TEXT.index("[time]"):TEXT.index("[region]")]

BAD = [
    (NO_TIME, r"s.toml: satellite 1.tle_file moves with time: the scenario needs \[time\] "
              r"epoch_utc, or start_utc, stop_utc and step_s"),
    (TEXT.replace("step_s = 10.0", 'step_s = 10.0\nepoch_utc = "2026-12-23T10:00:00Z"'),
     r"\[time\] takes epoch_utc .* not both; got epoch_utc and start_utc, stop_utc, step_s"),
    (TEXT.replace('stop_utc = "2026-12-23T10:15:00Z"\n', ""), r"\[time\] needs stop_utc"),
    (TEXT.replace(TIME_BLOCK, "[time]\n"), r"\[time\] needs epoch_utc, or start_utc"),
    (TEXT.replace('start_utc = "2026-12-23T10:00:00Z"', 'start_utc = "2026-12-23 10:00"'),
     r"\[time\] start_utc must be a UTC time in ISO 8601 ending in Z"),
    (TEXT.replace("gdop_threshold_m = 5000.0", "gdop_threshold_m = -5.0"),
     r"\[time\].gdop_threshold_m must be > 0 metres, got -5"),
    (TEXT.replace("step_s = 10.0", 'step_s = 10.0\neop_file = "no-such.txt"'),
     r"\[time\].eop_file: Earth orientation file .*scn/no-such.txt' does not exist"),
    # Element sets where they do not belong, or not there.
    ('tle_file = "elements/leo-2dfo-trio-pass.tle"\n' + TEXT, r"unknown key.*tle_file"),
    (TEXT.replace('name = "Lyon"', 'name = "Lyon"\ntle_name = "QV-LEO-1"'),
     r"unknown key.*tle_name"),
    (TEXT.replace('tle_name = "QV-LEO-2"', 'tle_name = "QV-LEO-9"'),
     r"s.toml: satellite 2.tle_name: no element set named 'QV-LEO-9' .*QV-LEO-1"),
    (TEXT.replace('tle_name = "QV-LEO-2"', 'tle_name = "QV-LEO-2"\nsub_lon_deg = 20.0'),
     r"satellite 2 needs exactly one of .*; got tle_file, sub_lon_deg"),
    (TEXT.replace('tle_file = "elements/leo-2dfo-trio-pass.tle"', 'tle_file = "nope.tle"', 1),
     r"satellite 1.tle_file: file .*scn/nope.tle' does not exist"),
]


@pytest.mark.parametrize("text, message", BAD)
def test_time_keys_and_moving_forms_are_checked(tmp_path, text, message):
    path = _folder(tmp_path, text)
    with pytest.raises(ValueError, match=message):
        qv.load_scenario(path)


def test_paths_are_taken_from_the_scenario_folder_and_the_eop_file_is_used(tmp_path,
                                                                            monkeypatch):
    shutil.copy(DATA / "finals2000A-fixture.txt", tmp_path / "eop.txt")
    path = _folder(tmp_path, SMALL.replace("step_s = 60.0",
                                           'step_s = 60.0\neop_file = "../eop.txt"'))
    monkeypatch.chdir(tmp_path.parent)  # not the scenario's folder
    monkeypatch.delenv(timescale.EOP_ENV, raising=False)
    scn = qv.load_scenario(path)
    assert [s.name for s in scn.satellites] == ["sat1", "sat2", "sat3"]
    assert all(s.moving and s.state is None for s in scn.satellites)
    assert scn.epochs.utc.tolist() == timescale.window(
        "2026-12-23T10:00:00Z", "2026-12-23T10:02:00Z", 60).tolist()
    assert scn.eop_statement().startswith(f"Earth orientation from {tmp_path / 'eop.txt'}")
    st = scn.states()
    assert st.shape == (3, 3, 6)
    # 1000 km up, 7.3 km/s Earth-fixed (m, m/s).
    assert np.all(np.abs(np.linalg.norm(st[..., :3], axis=2) - 7.37e6) < 3e4)
    assert np.all(np.abs(np.linalg.norm(st[..., 3:], axis=2) - 7.29e3) < 30)


def test_an_epoch_outside_an_ephemeris_is_refused_when_the_scenario_loads(tmp_path):
    scn = qv.load_scenario(_folder(tmp_path, SMALL))
    _ephemeris(tmp_path / "eph.csv", scn, "2026-12-23T10:00:00Z", "2026-12-23T10:01:00Z", 30)
    text = SMALL.replace('tle_file = "elements/leo-2dfo-trio-pass.tle"   # illustrative '
                         'element sets\ntle_name = "QV-LEO-1"', 'ephemeris_csv = "../eph.csv"')
    assert "../eph.csv" in text
    path = _folder(tmp_path, text)
    with pytest.raises(ValueError, match=r"s.toml: satellite 1: epoch 2026-12-23T10:02:00Z is "
                                         r"outside the ephemeris .*not extrapolated"):
        qv.load_scenario(path)
    # Inside its rows the table gives the element set's states back (m; Hermite, 30 s rows).
    inside = qv.load_scenario(_folder(tmp_path, text.replace("10:02:00Z", "10:01:00Z")))
    np.testing.assert_allclose(inside.states()[:, 0], scn.states()[:2, 0], rtol=0, atol=1e-6)


def test_constant_scenarios_give_todays_states_and_maps_bit_for_bit(clib):
    for name in ("geo-2x1d-europe", "geo-dtfo-europe", "leo-2dfo-trio"):
        scn = qv.load_scenario(name)
        assert scn.time is None and scn.epochs is None
        table = tomllib.loads((SCENARIOS / f"{name}.toml").read_text(encoding="utf-8"))
        today = []
        for t in table["satellite"]:
            if "geostationary_lon_deg" in t:
                today.append(scenario.geostationary(t["geostationary_lon_deg"],
                                                    t.get("velocity_m_s", (0.0, 0.0, 0.0))))
            else:
                today.append(scenario.orbit_state(t["sub_lon_deg"], t["sub_lat_deg"],
                                                  t["altitude_km"], t["speed_km_s"],
                                                  t["heading_deg"]))
        assert_bit_equal(scn.states(), np.array([today]))
        kw = scn.map_kwargs(step=2.5)
        for i, r in enumerate(scn.config.satellites):
            kw[r.keyword] = today[i][:3] if scn.configuration == "2X1D" else today[i]
        assert_bit_equal(scn.gdop_map(step=2.5).values, clib.gdop_map(scn.configuration, **kw))


# -- the window against the snapshot -----------------------------------------------------------

def test_a_window_of_one_epoch_is_the_snapshot_bit_for_bit(clib):
    scn = qv.load_scenario(PASS)
    gs = scn.gdop_series(step=2.0, epochs=[MID_PASS])
    snap = scn.at(MID_PASS)
    assert snap.title.endswith(f"at {MID_PASS}") and len(snap.epochs) == 1
    assert_bit_equal(gs.states, scn.states([MID_PASS]))
    assert_bit_equal(gs.values[0], snap.gdop_map(step=2.0).values)
    kw = snap.map_kwargs(step=2.0)
    assert_bit_equal(gs.values[0], clib.gdop_map("2DFO", **kw))
    assert gs.snapshot(0).inputs == snap.gdop_map(step=2.0).inputs
    for target in scn.targets:
        es = scn.ellipse_series(target, epochs=[MID_PASS])
        want = snap.error_ellipse(target)
        for f in timeline.ELLIPSE_FIELDS:
            assert_bit_equal(getattr(es, f), [getattr(want, f)])
        assert es.best == 0
        assert_bit_equal(es.best_ellipse.lon, want.lon)


def test_every_epoch_of_a_window_is_that_epochs_call(clib):
    scn = _folder_free(SMALL)
    gs = scn.gdop_series()
    assert gs.values.shape == (3,) + scn.gdop_map().shape and gs.DIMS == ("time", "lat", "lon")
    assert gs.earth_orientation == scn.eop_statement()
    for k in range(3):
        kw = scn.map_kwargs()
        kw.update(sat1=gs.states[k, 0], sat2=gs.states[k, 1], sat3=gs.states[k, 2])
        # The library's values where that epoch's satellites are in sight, NaN elsewhere.
        m = qv.gdop_map("2DFO", **kw)
        assert_bit_equal(gs.values[k], np.where(m.hidden, np.nan, clib.gdop_map("2DFO", **kw)))
        assert np.array_equal(gs.snapshot(k).hidden, m.hidden) and m.hidden.any()
    # The satellites move: the mask is each epoch's own.
    assert not np.array_equal(gs.visible[0], gs.visible[2])


def _folder_free(text):
    """A moving scenario from text, element paths made absolute (no folder needed)."""
    text = text.replace('"elements/', f'"{SCENARIOS / "elements"}/')
    return scenario.parse_scenario(text, "small.toml")


def test_statistics_and_best_epoch_of_a_hand_built_window(clib):
    # Three epochs of a DTFO pair whose velocities change: the statistics are the
    # reductions of the three snapshot maps; coverage counts the epochs at or below
    # the threshold.
    base = dict(BASE["DTFO"], region=(30.0, 60.0, -10.0, 30.0), step=2.0)
    sats = np.array([BASE["DTFO"]["sat1"], BASE["DTFO"]["sat2"]])
    states = np.stack([sats, sats, sats])
    states[1, :, 3:] *= 0.2
    states[2, :, 3:] *= 5.0
    time = timescale.window("2026-12-23T00:00:00Z", "2026-12-23T02:00:00Z", 3600)
    rest = {k: v for k, v in base.items() if k not in ("sat1", "sat2")}
    gs = timeline.gdop_series("DTFO", time, states, **rest)
    maps = np.stack([clib.gdop_map("DTFO", **dict(base, sat1=s[0], sat2=s[1])) for s in states])
    assert_bit_equal(gs.values, maps)
    threshold = float(np.median(maps))
    st = gs.statistics(threshold)
    assert_bit_equal(st["min"], maps.min(axis=0))
    assert_bit_equal(st["max"], maps.max(axis=0))
    assert_bit_equal(st["median"], np.sort(maps, axis=0)[1])
    assert_bit_equal(st["coverage"], np.count_nonzero(maps <= threshold, axis=0) / 3.0)
    assert np.array_equal(st["best"], np.argmin(maps, axis=0))
    assert 0.0 < st["coverage"].mean() < 1.0  # the window is not uniform
    es = timeline.ellipse_series("DTFO", time, states, target=(5.0, 45.0), probability=0.95,
                                 **{k: v for k, v in rest.items() if k not in ("region", "step")})
    assert es.best == int(np.argmin(es.cep50))
    kw = {k: v for k, v in base.items() if k not in ("region", "step")}
    kw.update(sat1=states[es.best, 0], sat2=states[es.best, 1])
    snap = qv.error_ellipse("DTFO", target=(5.0, 45.0), probability=0.95, **kw)
    assert_bit_equal(es.best_ellipse.lon, snap.lon)
    assert es.summary("cep50")["best"] == es.best


@pytest.mark.parametrize("n, cap, frames", [(145, 100, 73), (91, 100, 91), (91, 20, 19),
                                            (1, 100, 1), (100, 100, 100), (101, 100, 51)])
def test_frames_are_every_kth_epoch_under_the_cap(n, cap, frames):
    got = animate.frame_indices(n, cap)
    assert len(got) == frames and got[0] == 0 and len(set(np.diff(got))) <= 1


# -- the command line ------------------------------------------------------------------------

def test_map_at_a_time_writes_that_instants_map_and_states_the_earth_orientation(
        tmp_path, capsys):
    assert main(["map", PASS, "--time", MID_PASS, "--step", "2", "--formats", "png,csv", "-o", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    want = qv.load_scenario(PASS).at(MID_PASS).gdop_map(step=2.0)
    table = np.loadtxt(tmp_path / f"{PASS}.csv", delimiter=",", skiprows=1)
    assert_bit_equal(table[:, 2], want.values.reshape(-1))
    assert out.count("UT1-UTC") == 1 and f"{PASS}: " in out
    desc = Image.open(tmp_path / f"{PASS}.png").info.get("Description", "")
    assert "UT1-UTC" in desc


# The small window a month after the element sets, no mask (the trio is elsewhere by then).
STALE = (SMALL.replace("2026-12-23T10:0", "2027-01-25T10:0")
         + "\n[visibility]\nline_of_sight = false\n")


@pytest.mark.parametrize("argv, when", [
    (["map", PASS, "--time", "2027-01-25T10:00:00Z", "--no-mask"], "2027-01-25T10:00:00Z"),
    (["map", "STALE"], "2027-01-25T10:00:00Z"),                    # its first epoch alone
    (["map", "STALE", "--time", "2027-01-25T10:01:00Z"], "2027-01-25T10:01:00Z"),
    (["series", "STALE", "--max-frames", "2"], "2027-01-25T10:02:00Z"),  # the farthest used
])
def test_stale_element_sets_warn_once_about_the_epochs_used(tmp_path, capsys, argv, when):
    argv = [str(_folder(tmp_path, STALE)) if a == "STALE" else a for a in argv]
    assert main(argv + ["--step", "5", "--formats", "csv", "-o", str(tmp_path / "o")]) == 0
    err = capsys.readouterr().err.splitlines()
    warned = [line for line in err if line.startswith("quorvane: warning: ")]
    assert len(warned) == 3  # one per satellite
    assert all(f"days from {when}" in line for line in warned), warned
    assert not any("StaleElementsWarning" in line or "warnings.warn" in line for line in err)


@pytest.mark.parametrize("argv, message", [
    (["series", "geo-dtfo-europe"], "a series needs [time] with start_utc, stop_utc and step_s"),
    (["series", PASS, "--max-frames", "0"], "--max-frames must be >= 1, got 0"),
    (["series", PASS, "--threshold-m", "-1"], "--threshold-m must be a number of metres > 0"),
    (["map", PASS, "--time", "2026-12-23"], "--time must be a UTC time in ISO 8601 ending in Z"),
])
def test_time_commands_report_bad_input(tmp_path, argv, message, capsys):
    assert main(argv + ["-o", str(tmp_path / "out")]) == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_series_writes_the_animation_statistics_and_target_series(tmp_path, capsys):
    path = _folder(tmp_path, SMALL)
    out = tmp_path / "out"
    assert main(["series", str(path), "-o", str(out), "--max-frames", "2", "--formats", "png,csv,asc"]) == 0
    stdout = capsys.readouterr().out
    assert stdout.count("UT1-UTC") == 1
    scn = qv.load_scenario(path)
    gs = scn.gdop_series()
    name = scn.name

    gif = Image.open(out / f"{name}-series.gif")
    assert gif.n_frames == 2  # epochs 0 and 2 of 3, under the cap of 2
    assert gif.info.get("comment", b"").decode() == scn.eop_statement()  # whole, in sub-blocks
    sizes = set()
    for k in range(gif.n_frames):
        gif.seek(k)
        sizes.add(gif.size)
    assert len(sizes) == 1

    stats = gs.statistics(scn.time.gdop_threshold_m)
    lines = (out / f"{name}-statistics.csv").read_text().splitlines()
    assert lines[0] == ("lat_deg,lon_deg,gdop_min_m,gdop_median_m,gdop_p95_m,gdop_max_m,"
                        "coverage,epochs_in_sight,best_time_utc")
    cells = [line.split(",") for line in lines[1:]]
    assert len(cells) == gs.values[0].size
    for col, key in ((2, "min"), (3, "median"), (4, "p95"), (5, "max"), (6, "coverage"),
                     (7, "in_sight")):
        assert_bit_equal(np.array([float(c[col]) for c in cells]),
                         stats[key].reshape(-1).astype(float))
    np.testing.assert_array_equal(stats["in_sight"], gs.visible.sum(axis=0))
    labels = [gs.label(k) if k >= 0 else "" for k in stats["best"].reshape(-1)]
    assert [c[8] for c in cells] == labels
    for key in ("min", "median", "p95", "max"):
        for sfx in (".png", ".csv", ".asc", ".prj", ".asc.aux.xml"):
            assert (out / f"{name}-gdop-{key}{sfx}").is_file()
    for key in ("coverage", "best", "in-sight"):
        assert (out / f"{name}-{key}.png").is_file() and (out / f"{name}-{key}.asc").is_file()
    # The grids that are not metres say their unit: the best time in the picture's minutes.
    from formats_fixtures import tool, value_at
    best = out / f"{name}-best.asc"
    assert "Unit Type: minutes" in tool("gdalinfo", str(best))
    assert "Unit Type: epochs" in tool("gdalinfo", str(out / f"{name}-in-sight.asc"))
    i, j = np.argwhere(stats["best"] >= 0)[0]
    minutes = (gs.time[stats["best"][i, j]] - gs.time[0]).astype(np.int64) / 60e9
    assert value_at(best, gs.lon[j], gs.lat[i]) == pytest.approx(minutes, rel=1e-6)
    assert "epochs in sight per node: from" in stdout

    for t in scn.targets:
        rows = (out / f"{name}-target-{t.name}.csv").read_text().splitlines()
        assert rows[0] == ("time_utc,probability,semi_major_m,semi_minor_m,sigma_major_m,"
                           "sigma_minor_m,azimuth_deg_from_north,cep50_m,r95_m")
        es = scn.ellipse_series(t)
        assert [r.split(",")[0] for r in rows[1:]] == [gs.label(k) for k in range(3)]
        assert_bit_equal([float(r.split(",")[7]) for r in rows[1:]], es.cep50)
        assert (out / f"{name}-target-{t.name}.png").is_file()
        assert (out / f"{name}-best-ellipse-{t.name}.png").is_file()
        assert t.name in stdout
    assert math.isfinite(float(np.nanmin(stats["min"])))


def test_series_files_side_by_side_are_those_written_in_turn(tmp_path, capsys):
    # The animation, the statistics maps in each format, the pictures, the table and the
    # targets' files, forked side by side: byte for byte what one process writes in turn.
    from quorvane.cli import series as series_cli
    from quorvane.formats.names import OutputNames
    import signal
    from quorvane.formats.geotiff import write_geotiff
    scn = qv.load_scenario(_folder(tmp_path, SMALL))
    job = series_cli.check_series(scn, formats=("png", "tif", "csv", "asc"), max_frames=2)
    gs = scn.gdop_series()
    # GDAL's pool of compression threads made here first (a GeoTIFF of several tiles): a
    # GeoTIFF written in a forked process would wait for those threads forever (so the
    # GeoTIFFs are written here).
    lat, lon = np.linspace(-50.0, 50.0, 1001), np.linspace(-50.0, 50.0, 1001)
    write_geotiff(tmp_path / "first.tif", lat, lon, np.ones((1001, 1001)), {}, step=0.1)

    def stuck(signum, frame):
        raise TimeoutError("the series' files were not written within 120 s")
    before = signal.signal(signal.SIGALRM, stuck)
    signal.alarm(120)
    try:
        made = {}
        for processes in (1, 4):
            out = tmp_path / f"out{processes}"
            out.mkdir()
            written, _, _ = series_cli.write_series(job, OutputNames(out), gs,
                                                    processes=processes)
            assert sorted(p.name for p in out.iterdir()) == sorted(p.name for p in written)
            made[processes] = {p.name: p.read_bytes() for p in written}
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, before)
    assert made[1] == made[4] and len(made[1]) > 30


def test_a_printed_builtin_scenario_in_time_works_from_another_folder(tmp_path, capsys,
                                                                      monkeypatch):
    assert main(["scenarios", "geo-dtfo-day"]) == 0
    text = capsys.readouterr().out
    (tmp_path / "mine.toml").write_text(text, encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    mine, builtin = qv.load_scenario("mine.toml"), qv.load_scenario("geo-dtfo-day")
    assert_bit_equal(mine.states(), builtin.states())


def test_series_vector_files_place_moving_satellites_at_the_first_epoch(tmp_path, capsys):
    # Moving satellites have no fixed state: the KML and GeoJSON of the statistics maps
    # place each at its sub-point at the window's first epoch, and say when.
    import json
    path = _folder(tmp_path, SMALL)
    out = tmp_path / "out"
    assert main(["series", str(path), "-o", str(out), "--max-frames", "2",
                 "--formats", "kml,geojson"]) == 0
    scn = qv.load_scenario(path)
    first = timescale.format_utc(scn.time.utc[0])
    states = scn.states()[0]
    doc = json.loads((out / f"{scn.name}-gdop-max.geojson").read_text())
    sats = [f for f in doc["features"] if f["properties"]["kind"] == "satellite"]
    assert [f["properties"]["name"] for f in sats] == [s.name for s in scn.satellites]
    for f, state in zip(sats, states):
        assert f["properties"]["time_utc"] == first
        assert f["geometry"]["coordinates"] == pytest.approx(scenario.sub_point(state),
                                                             abs=1e-9)  # degrees
    kml = (out / f"{scn.name}-gdop-max.kml").read_text()
    assert f"<when>{first}</when>" in kml and f"satellite sub-point at {first}" in kml


def test_a_series_with_no_value_anywhere_is_refused_in_one_line(tmp_path, capsys):
    # A month after the element sets the trio is out of sight of the whole region at every
    # epoch: refused as a single map is, and nothing written.
    path = _folder(tmp_path, SMALL.replace("2026-12-23T10:0", "2027-01-25T10:0"))
    assert main(["series", str(path), "-o", str(tmp_path / "out"), "--formats", "csv"]) == 1
    err = [line for line in capsys.readouterr().err.splitlines()
           if line.startswith("quorvane: error: ")]
    assert len(err) == 1 and "at every one of the 3 epochs, no finite GDOP value in the " \
        "region: nothing in sight" in err[0] and err[0].endswith("; no files written")
    assert not any((tmp_path / "out").iterdir()) if (tmp_path / "out").exists() else True


def test_series_memory_is_checked_for_its_peak(monkeypatch):
    # The window's values and line of sight are held to the end; the statistics and the
    # pictures need more beside them: the estimate covers what the stack alone does not.
    from quorvane import footprint
    from quorvane.cli import series as series_cli
    from quorvane.cli.command import CommandError
    scn = qv.load_scenario(PASS)
    n, rows, cols = 96, 2001, 2001
    stack = n * rows * cols * 9
    need = timeline.peak_bytes(n, rows, cols, None, masked=True)
    assert stack < need < stack * 1.5
    monkeypatch.setattr(footprint, "available_memory", lambda: stack + (need - stack) // 2)
    with pytest.raises(CommandError, match=r"leo-2dfo-pass: a series of 96 maps of 2001 x "
                                           r"2001 points needs about .* GB of memory at its "
                                           r"peak \(.* for the maps and their line of sight"):
        series_cli.check_series_memory(scn, n, rows, cols, None)
    monkeypatch.setattr(footprint, "available_memory", lambda: need)
    series_cli.check_series_memory(scn, n, rows, cols, None)


def test_a_series_with_no_value_writes_no_animation_however_long_its_statistics(
        tmp_path, capsys, monkeypatch):
    # The animation is made beside the statistics: even done long before them it waits to
    # be renamed into place, and a series without a value leaves no file.
    path = _folder(tmp_path, SMALL.replace("2026-12-23T10:0", "2027-01-25T10:0"))
    slow = timeline.GdopSeries.statistics

    def statistics(self, *a, **k):
        time.sleep(3.0)
        return slow(self, *a, **k)
    monkeypatch.setattr(timeline.GdopSeries, "statistics", statistics)
    out = tmp_path / "out"
    assert main(["series", str(path), "-o", str(out), "--formats", "png"]) == 1
    assert "no files written" in capsys.readouterr().err
    assert list(out.iterdir()) == []
