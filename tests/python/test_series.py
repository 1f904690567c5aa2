"""Statistics over a window of maps: NaN rules, coverage, the best epoch, NumPy and dask alike."""
import numpy as np
import pytest

from quorvane import series

NAN = np.nan
# (time 4, lat 1, lon 3): a node with values, one with gaps, one with none.
MAPS = np.array([[[5.0, NAN, NAN]],
                 [[1.0, 7.0, NAN]],
                 [[3.0, NAN, NAN]],
                 [[1.0, 2.0, NAN]]])


def test_node_statistics_nan_rules():
    s = series.node_statistics(MAPS, threshold_m=3.0)
    np.testing.assert_array_equal(s["min"], [[1.0, 2.0, NAN]])
    np.testing.assert_array_equal(s["median"], [[2.0, 4.5, NAN]])
    np.testing.assert_array_equal(s["max"], [[5.0, 7.0, NAN]])
    np.testing.assert_allclose(s["p95"], [[np.percentile([5, 1, 3, 1], 95), 6.75, NAN]])
    np.testing.assert_array_equal(s["coverage"], [[0.75, 0.25, 0.0]])  # NaN is not covered
    np.testing.assert_array_equal(s["best"], [[1, 3, -1]])             # first of a tie
    assert "coverage" not in series.node_statistics(MAPS)


def test_dask_window_stays_lazy_and_agrees():
    da = pytest.importorskip("dask.array")
    lazy = da.from_array(np.tile(MAPS, (1, 2, 1)), chunks=(2, 1, 2))
    s = series.node_statistics(lazy, threshold_m=3.0)
    assert all(type(v).__module__.startswith("dask") for v in s.values())
    want = series.node_statistics(np.tile(MAPS, (1, 2, 1)), threshold_m=3.0)
    for k in want:
        np.testing.assert_array_equal(s[k].compute(), want[k])
    np.testing.assert_array_equal(series.best_epoch(lazy).compute(), want["best"])


def test_target_series_and_errors():
    cep = np.array([120.0, 80.0, NAN, 95.0])
    s = series.series_summary(cep)
    assert s["best"] == 1 and s["min"] == 80.0 and s["max"] == 120.0
    assert series.best_epoch(np.full(3, NAN)) == -1
    with pytest.raises(ValueError, match="time axis first"):
        series.node_statistics(np.empty((0, 2, 2)))
    with pytest.raises(ValueError, match="threshold_m must be a finite"):
        series.node_statistics(MAPS, threshold_m=NAN)


@pytest.mark.parametrize("epochs", [1, 2, 3, 4, 20, 21, 96])
def test_median_and_p95_are_numpys_bit_for_bit(epochs):
    # Log-normal values over four decades, 30 % NaN, a node with none and one with one value:
    # every count of values per node, odd and even.
    rng = np.random.default_rng(epochs)
    maps = rng.lognormal(8.0, 2.0, (epochs, 12, 15))
    maps[rng.random(maps.shape) < 0.3] = NAN
    maps[:, 0, 0] = NAN
    maps[1:, 0, 1] = NAN
    s = series.node_statistics(maps)
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning):
        want = {"min": np.nanmin(maps, axis=0), "median": np.nanmedian(maps, axis=0),
                "p95": np.nanpercentile(maps, 95.0, axis=0), "max": np.nanmax(maps, axis=0)}
    for k, v in want.items():
        np.testing.assert_array_equal(s[k].view(np.uint64), v.view(np.uint64), err_msg=k)


@pytest.mark.parametrize("block, workers", [(1, 1), (7, 3), (50, 8)])
def test_blocked_reduction_on_threads_is_the_whole_one_bit_for_bit(monkeypatch, block, workers):
    rng = np.random.default_rng(block)
    maps = rng.lognormal(6.0, 1.5, (9, 13, 5))
    maps[rng.random(maps.shape) < 0.4] = NAN
    want = series.node_statistics(maps, threshold_m=500.0, workers=1)
    # Blocks of `block` node-epochs at most (a row at least), on `workers` threads.
    monkeypatch.setattr(series, "BLOCK_VALUES", block)
    got = series.node_statistics(maps, threshold_m=500.0, workers=workers)
    for k, v in want.items():
        np.testing.assert_array_equal(got[k].view(np.uint64), v.view(np.uint64), err_msg=k)


def test_epochs_in_sight_are_counted_per_node():
    seen = ~np.isnan(MAPS)
    seen[2, 0, 2] = True  # in sight with no value (degenerate geometry) still counts
    s = series.node_statistics(MAPS, visible=seen)
    np.testing.assert_array_equal(s["in_sight"], [[4, 2, 1]])
    assert "in_sight" not in series.node_statistics(MAPS)
    with pytest.raises(ValueError, match="visible must be shaped as the maps"):
        series.node_statistics(MAPS, visible=seen[:2])


def test_the_window_is_left_as_it_was_whatever_its_layout():
    # Each block is sorted in a copy of its own: a window laid out time-last in memory (a
    # transposed array, whose time rows are contiguous already) is not sorted in place.
    rng = np.random.default_rng(3)
    maps = np.asfortranarray(rng.lognormal(6.0, 1.5, (7, 4, 5)))
    maps[rng.random(maps.shape) < 0.3] = NAN
    before = maps.copy()
    got = series.node_statistics(maps, threshold_m=400.0)
    np.testing.assert_array_equal(maps, before)
    want = series.node_statistics(np.ascontiguousarray(maps), threshold_m=400.0)
    for k, v in want.items():
        np.testing.assert_array_equal(got[k], v, err_msg=k)
