"""The package returns the C exports' values bit for bit, on the C sweep's axes."""
import gc

import numpy as np
import pytest

import quorvane as qv
from conftest import BASE, assert_bit_equal

CONFIGS = ["2X1D", "DTFO", "2DFO"]

# (region lat_min, lat_max, lon_min, lon_max), step
REGIONS = [
    pytest.param((30.0, 40.0, -5.0, 5.0), 0.7, id="mid-latitudes"),
    pytest.param((46.0, 54.0, 6.0, 14.0), 1.0, id="through-the-station-node"),
    pytest.param((0.0, 0.2, 0.0, 1.0), 0.01, id="axis-sum-past-max"),
    pytest.param((60.0, 50.0, 20.0, 10.0), -0.9, id="descending"),
    pytest.param((-89.5, 89.5, -180.0, 180.0), 7.3, id="whole-earth"),
    pytest.param((12.25, 12.25, 3.5, 3.5), 0.5, id="one-point"),
]


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("region,step", REGIONS)
def test_map_equals_the_export(clib, config, region, step):
    kw = dict(BASE[config], region=region, step=step)
    want = clib.gdop_map(config, **kw)
    raw = qv.gdop_map(config, elevation_mask_deg=None, **kw)
    assert raw.visible is None
    assert_bit_equal(raw.values, want)
    # With the line-of-sight mask (the default): the export's value wherever
    # every satellite is in sight, NaN elsewhere.
    m = qv.gdop_map(config, **kw)
    assert m.visible.shape == want.shape
    assert_bit_equal(m.values, np.where(m.visible, want, np.nan))
    assert m.values.shape == (m.lat.shape[0], m.lon.shape[0])


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("workers,block_rows", [(1, 1), (1, 7), (3, None), (3, 1), (8, 13),
                                                (8, 500)])
@pytest.mark.parametrize("region,step", [
    pytest.param((-30.0, 41.3, -20.0, 33.3), 0.37, id="ascending"),
    pytest.param((0.0, 8.1, 0.0, 1.0), 0.1, id="count-just-below-an-integer"),
    pytest.param((50.0, -10.0, 20.0, -5.0), -0.61, id="descending"),
])
def test_blocks_and_threads_equal_the_single_call(config, workers, block_rows, region, step):
    kw = dict(BASE[config], region=region, step=step)
    single = qv.gdop_map(config, **kw)
    seen = []
    blocks = qv.gdop_map(config, workers=workers, block_rows=block_rows, progress=seen.append,
                         **kw)
    assert_bit_equal(blocks.values, single.values)
    assert sum(seen) == single.shape[0]


@pytest.mark.parametrize("config", CONFIGS)
def test_axis_is_the_sweeps_axis(config):
    # A one-row call at lat[i] reproduces row i bit for bit only if lat[i] is
    # the very double the sweep used for that row.
    kw = dict(BASE[config], region=(0.0, 8.1, -3.0, 3.0), step=0.1)
    m = qv.gdop_map(config, **kw)
    assert m.shape[0] == 81  # (8.1 - 0) / 0.1 + 1.0 truncates to 81
    for i in (0, 1, 40, 80):
        one = qv.gdop_map(config, **dict(kw, region=(m.lat[i], m.lat[i], -3.0, 3.0)))
        assert_bit_equal(one.values[0], m.values[i])


@pytest.mark.parametrize("lo,hi,step,count,last", [
    (0.0, 0.2, 0.01, 21, "above"),   # twenty additions of 0.01 overshoot 0.2
    (0.0, 8.1, 0.1, 81, "below"),    # the quotient falls just short of 81
    (0.0, 1.0, 0.3, 4, "below"),     # 0, 0.3, 0.6, and just below 0.9
    # 20000 additions, their rounding errors carried along to the end
    (-89.99, 89.99, 0.0089991, 20000, "below"),
])
def test_counts_and_repeated_addition(lo, hi, step, count, last):
    assert qv.grid_count(lo, hi, step) == count
    axis = qv.grid_axis(lo, step, count)
    want = lo
    for k in range(count):
        assert axis[k] == want
        want += step
    if last == "above":
        assert axis[-1] > hi
    elif count == 4:
        assert axis[-1] < 0.9
    else:
        assert axis[-1] < hi


PROBABILITIES = [0.0, 0.3935, 0.5, 0.95, 0.999]
TARGETS = [(3.0, 20.0), (10.0, 50.0), (-170.0, -60.0), (0.0, 0.0)]


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("probability", PROBABILITIES)
@pytest.mark.parametrize("target", TARGETS)
def test_ellipse_equals_the_export(clib, config, probability, target):
    kw = dict(BASE[config], target=(*target, 0.0), probability=probability)
    want = clib.error_ellipse(config, **kw)
    e = qv.error_ellipse(config, elevation_mask_deg=None, **kw)
    assert_bit_equal(e.lon, want[0::2])
    assert_bit_equal(e.lat, want[1::2])
    assert e.target == target
    # Masked (the default): the export's contour where every satellite is in
    # sight; at (-170, -60) one is below the horizon and the contour is NaN.
    masked = qv.error_ellipse(config, **kw)
    assert masked.visible == (target != (-170.0, -60.0))
    assert_bit_equal(masked.lon, want[0::2] if masked.visible else np.full(629, np.nan))


@pytest.mark.parametrize("config", CONFIGS)
def test_semi_axes_read_from_the_contour(config):
    # The ellipse scales with kappa = sqrt(-2 ln(1 - p)); the semi-axes as
    # read back from contours in degrees hold ~1e-9 relative.
    kw = dict(BASE[config], target=(3.0, 20.0, 0.0))
    e = qv.error_ellipse(config, probability=0.5, **kw)
    e2 = qv.error_ellipse(config, probability=0.95, **kw)
    k1, k2 = np.sqrt(-2 * np.log(0.5)), np.sqrt(-2 * np.log(0.05))
    assert e2.semi_major / e.semi_major == pytest.approx(k2 / k1, rel=1e-9)
    assert e2.semi_minor / e.semi_minor == pytest.approx(k2 / k1, rel=1e-6)
    assert e.semi_minor <= e.semi_major
    assert 0.0 <= e.azimuth < 180.0


def test_map_holds_the_library_buffer_without_copy():
    m = qv.gdop_map("2X1D", **dict(BASE["2X1D"], region=(0.0, 10.0, 0.0, 10.0), step=0.5))
    assert not m.values.flags.owndata
    row = m.values[3]
    want = row.copy()
    del m
    gc.collect()
    # The view keeps the buffer alive; freeBuff runs only when the last view goes.
    np.testing.assert_array_equal(row, want)


def test_inputs_are_kept():
    m = qv.gdop_map("2DFO", **dict(BASE["2DFO"], region=(0.0, 1.0, 0.0, 1.0), step=0.5))
    assert m.configuration == "2DFO"
    assert m.inputs["step"] == 0.5
    assert m.inputs["region"] == (0.0, 1.0, 0.0, 1.0)
    assert m.inputs["carrier_freq"] == 1.5e9


def test_progress_bar_on_stderr(capsys):
    kw = dict(BASE["2X1D"], region=(0.0, 20.0, 0.0, 10.0), step=0.5)
    m = qv.gdop_map("2X1D", progress=True, **kw)
    err = capsys.readouterr().err
    assert f"GDOP_Matrix_2X1D {m.shape[0]} x {m.shape[1]}" in err
    assert err.rstrip().endswith("100%")
