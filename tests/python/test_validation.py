"""Input that the C library would take silently but that means nothing to a
user raises ValueError before the call, saying what is wrong and what is
expected."""
import math

import numpy as np
import pytest

import quorvane as qv
from quorvane import checks, scenario
from conftest import BASE

NAN, INF = math.nan, math.inf
MAP_REGION = dict(region=(30.0, 40.0, -5.0, 5.0), step=1.0)

# (configuration, kind, overrides, message pattern)
CASES = [
    ("2X1D", "map", dict(sat1=(1.0, 2.0)), r"sat1 must have 3 values \(x, y, z in ECEF metres\), got 2"),
    ("DTFO", "map", dict(sat2=(1.0, 2.0, 3.0)), r"sat2 must have 6 values .*got 3"),
    ("2DFO", "map", dict(sat3=[[1.0] * 6]), r"sat3 must have 6 values .*shape \(1, 6\)"),
    ("2X1D", "map", dict(sat2=(NAN, 0.0, 0.0)), r"sat2 must be finite .*nan at index 0"),
    ("DTFO", "map", dict(sat1=(42e6, 0.0, 0.0, 0.0, INF, 0.0)), r"sat1 must be finite .*inf at index 4"),
    ("2X1D", "map", dict(station=(2.0, 48.0, INF)), r"station must be finite"),
    ("2X1D", "map", dict(station=(48.0, 95.0)), r"station latitude must lie in \[-90, 90\].*longitude first"),
    ("DTFO", "map", dict(ref_station=(1.0,)), r"ref_station must have 2 or 3 values"),
    ("2X1D", "map", dict(station="Paris"), r"station must be a sequence of numbers"),
    ("2X1D", "map", dict(region=(30.0, 40.0, -5.0)), r"region must have 4 values"),
    ("2DFO", "map", dict(region=(30.0, NAN, -5.0, 5.0)), r"region must be finite .*index 1"),
    ("2DFO", "map", dict(region=(30.0, 140.0, -5.0, 5.0)), r"region lat_max must lie in \[-90, 90\]"),
    ("2X1D", "map", dict(region={"lat_min": 1.0}), r"region is missing lat_max, lon_min, lon_max"),
    ("2X1D", "map", dict(step=0.0), r"step must be a non-zero finite number of degrees"),
    ("DTFO", "map", dict(step=NAN), r"step must be a finite number \(degrees\)"),
    ("2DFO", "map", dict(step=-INF), r"step must be a finite number \(degrees\)"),
    ("2X1D", "map", dict(step="fine"), r"step must be a number \(degrees\)"),
    ("2X1D", "map", dict(region=(40.0, 30.0, -5.0, 5.0)), r"region gives no latitude rows: 40.0 .. 30.0 with step 1.0 gives -9; expected min <= max"),
    # lon_min > lon_max crosses 180 (5 .. -5 is 350 degrees east from 5E); beyond 360 is refused.
    ("DTFO", "map", dict(region=(30.0, 40.0, -180.0, 200.0)), r"region spans 380 degrees of longitude"),
    ("2DFO", "map", dict(region=(30.0, 40.0, -5.0, 5.0), step=-1.0), r"region gives no latitude rows.*negative step"),
    ("2X1D", "map", dict(region=(30.0, 30.5, 0.0, 0.0), step=-1.0), r"region gives no latitude rows: .* gives 0"),
    ("2X1D", "map", dict(region=(-90.0, 90.0, -180.0, 180.0), step=1e-5), r"grid of 18000001 x 36000001 points needs .* GiB, more than this machine's memory"),
    ("DTFO", "map", dict(region=(-90.0, 90.0, -180.0, 180.0), step=1e-8), r"more latitude rows than a grid can hold"),
    ("2X1D", "map", dict(sigma_time=-1e-9), r"sigma_time must be a standard deviation >= 0 \(seconds\)"),
    ("DTFO", "map", dict(sigma_freq=NAN), r"sigma_freq must be a finite number \(Hz\)"),
    ("2DFO", "map", dict(sigma_sat_vel=INF), r"sigma_sat_vel must be a finite number \(m/s\)"),
    ("2DFO", "map", dict(sigma_sat_pos=-3.0), r"sigma_sat_pos must be a standard deviation >= 0 \(metres\)"),
    ("DTFO", "map", dict(carrier_freq=0.0), r"carrier_freq must be a positive carrier frequency \(Hz\)"),
    ("DTFO", "map", dict(ref_carrier_freq=-1e9), r"ref_carrier_freq must be a positive carrier"),
    ("2DFO", "map", dict(carrier_freq=NAN), r"carrier_freq must be a finite number \(Hz\)"),
    ("2X1D", "map", dict(workers=0), r"workers must be a positive number of threads"),
    ("2X1D", "ellipse", dict(probability=1.0), r"probability must lie in \[0, 1\), got 1.0"),
    ("DTFO", "ellipse", dict(probability=-0.1), r"probability must lie in \[0, 1\)"),
    ("2DFO", "ellipse", dict(probability=1.5), r"probability must lie in \[0, 1\)"),
    ("2X1D", "ellipse", dict(probability=NAN), r"probability must be a finite number \(in \[0, 1\)\)"),
    ("2DFO", "ellipse", dict(target=(1.0, 2.0, 3.0, 4.0)), r"target must have 2 or 3 values"),
    ("DTFO", "ellipse", dict(target=(NAN, 45.0)), r"target must be finite"),
    ("2X1D", "ellipse", dict(target=(45.0, -91.0)), r"target latitude must lie in \[-90, 90\]"),
    # Bools and strings are not numbers, even where float() would take them.
    ("DTFO", "map", dict(sigma_time="20e-9"), r"sigma_time must be a number \(seconds\), got '20e-9'"),
    ("2X1D", "map", dict(step=True), r"step must be a number \(degrees\), got True"),
    ("2DFO", "map", dict(carrier_freq=b"1e9"), r"carrier_freq must be a number \(Hz\)"),
    ("2X1D", "map", dict(sat1=(True, 0.0, 0.0)), r"sat1 must be a sequence of numbers"),
    ("DTFO", "map", dict(sat2=("4e7", "0", "0", "0", "0", "0")), r"sat2 must be a sequence of numbers"),
    ("2X1D", "map", dict(region=[30.0, 40.0, -5.0, "5"]), r"region must be a sequence of numbers"),
    ("2X1D", "ellipse", dict(probability="0.5"), r"probability must be a number"),
    ("2X1D", "map", dict(workers=2.7), r"workers must be a positive whole number of threads, got 2.7"),
    ("2X1D", "map", dict(workers="4"), r"workers must be a positive whole number of threads, got '4'"),
    ("DTFO", "map", dict(workers=True), r"workers must be a positive whole number of threads, got True"),
    ("2DFO", "map", dict(block_rows=0.5), r"block_rows must be a positive whole number of rows"),
    ("2X1D", "map", dict(progress="yes"), r"progress must be True, False, 'auto' or a callable"),
    # A keyword the configuration does not take.
    ("2X1D", "map", dict(sigma_freq=1.0), r"gdop_map for 2X1D takes no sigma_freq; it takes sat1, sat2, station"),
    ("2DFO", "ellipse", dict(region=(0.0, 1.0, 0.0, 1.0)), r"error_ellipse for 2DFO takes no region"),
]


def _call(config, kind, overrides):
    if kind == "map":
        kw = dict(BASE[config], **MAP_REGION)
        kw.update(overrides)
        return qv.gdop_map(config, **kw)
    kw = dict(BASE[config], target=(3.0, 20.0), probability=0.5)
    kw.update(overrides)
    return qv.error_ellipse(config, **kw)


@pytest.mark.parametrize("config,kind,overrides,message", CASES,
                         ids=[f"{c[0]}-{c[1]}-{next(iter(c[2]))}-{i}" for i, c in enumerate(CASES)])
def test_bad_input_raises_value_error(config, kind, overrides, message):
    with pytest.raises(ValueError, match=message):
        _call(config, kind, overrides)


@pytest.mark.parametrize("call,missing", [
    (lambda kw: qv.gdop_map("2X1D", **kw, **MAP_REGION), "gdop_map for 2X1D needs sigma_sat_pos"),
    (lambda kw: qv.gdop_matrix_2x1d(**kw, **MAP_REGION), "gdop_matrix_2x1d needs sigma_sat_pos"),
    (lambda kw: qv.gdop_map("2X1D", **kw), "gdop_map for 2X1D needs sigma_sat_pos, region, step"),
    (lambda kw: qv.error_ellipse_2x1d(**kw, target=(0.0, 0.0)), "needs sigma_sat_pos, probability"),
    (lambda kw: qv.covariance("2X1D", lon=0.0, lat=0.0, **kw), "covariance for 2X1D needs sigma_sat_pos"),
    (lambda kw: qv.covariance("2X1D", lon=0.0, **kw), "covariance for 2X1D needs lon and lat"),
])
def test_missing_argument_raises_value_error(call, missing):
    kw = dict(BASE["2X1D"])
    del kw["sigma_sat_pos"]
    with pytest.raises(ValueError, match=missing):
        call(kw)


def test_numbers_of_other_types_give_the_same_map():
    # NumPy scalars, integral floats and ints are numbers: same values.
    kw = dict(BASE["2X1D"], region=(30, 40, -5, 5), step=1)
    want = qv.gdop_map("2X1D", **kw).values
    other = dict(kw, step=np.float64(1.0), sigma_time=np.float64(BASE["2X1D"]["sigma_time"]),
                 sat1=np.array(BASE["2X1D"]["sat1"]), workers=np.int64(3), block_rows=2.0)
    np.testing.assert_array_equal(qv.gdop_map("2X1D", **other).values, want)


def test_unknown_configuration():
    with pytest.raises(ValueError, match=r"configuration must be one of 2X1D, DTFO, 2DFO, constellation, got '3X'"):
        qv.gdop_map("3X", **BASE["2X1D"])


def test_null_from_the_library_is_memory_error(monkeypatch):
    # Past the memory check, a grid whose size exceeds the address space comes
    # back as NULL from the library.
    monkeypatch.setattr(checks, "check_memory", lambda rows, cols: None)
    with pytest.raises(MemoryError, match="could not allocate a grid of 1800000001 x 1800000001"):
        qv.gdop_map("2X1D", **dict(BASE["2X1D"], region=(-90.0, 90.0, 0.0, 180.0), step=1e-7))


GOOD = scenario.builtin_path("geo-2x1d-europe").read_text(encoding="utf-8")

SCENARIO_CASES = [
    (GOOD.replace('configuration = "2X1D"', 'configuration = "4DFO"'),
     r"configuration must be one of 2X1D, DTFO, 2DFO, constellation, got '4DFO'"),
    (GOOD.replace("sigma_time_ns", "sigma_time"),
     r"unknown key \[errors\] sigma_time; did you mean sigma_time_ns\?"),
    (GOOD.replace("sigma_sat_pos_m = 100.0", "sigma_sat_pos_m = 100.0\nsigma_freq_hz = 1.0"),
     r"unknown key\(s\) sigma_freq_hz in \[errors\]"),
    (GOOD.replace("step_deg = 0.25", "step_deg = 0.0"),
     r"step must be a non-zero finite number of degrees"),
    (GOOD.replace("probability = 0.95", "probability = 95"),
     r"probability must lie in \[0, 1\), got 95.0"),
    (GOOD.replace("lat_deg = 48.85", 'lat_deg = "north"'),
     r"\[station\].lat_deg must be a number"),
    (GOOD.replace("geostationary_lon_deg = 16.0", "position_m = [1.0, 2.0]"),
     r"satellite 2.position_m must be a list of 3 numbers"),
    (GOOD.replace("geostationary_lon_deg = 16.0", "geostationary_lon_deg = 16.0\nposition_m = [1.0, 2.0, 3.0]"),
     r"satellite 2 needs exactly one of"),
    (GOOD.split("[[satellite]]")[0] + "[[satellite]]" + GOOD.split("[[satellite]]")[1],
     r"2X1D needs 2 \[\[satellite\]\] tables, got 1"),
    ("name = [", r"not valid TOML"),
]


@pytest.mark.parametrize("text,message", SCENARIO_CASES)
def test_bad_scenario_raises_value_error(text, message):
    with pytest.raises(ValueError, match=message):
        scenario.parse_scenario(text, "bad.toml")


def test_unknown_scenario_name_lists_the_built_in_ones():
    with pytest.raises(ValueError, match=r"built-in: geo-2x1d-europe, geo-2x1d-wide, "
                                         r"geo-constellation-europe, geo-dtfo-day, "
                                         r"geo-dtfo-europe, geo-dtfo-pacific, "
                                         r"geo-signal-europe, leo-2dfo-pass, leo-2dfo-trio, "
                                         r"leo-signal-pass"):
        qv.load_scenario("no-such-scenario")
