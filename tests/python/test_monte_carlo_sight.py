"""Monte Carlo trials of a constellation in partial sight: a node keeps the
measurements whose satellites it sees, as on its GDOP map.

Every satellite draws its state errors at every trial whether it is seen or
not, and the receiver noise is drawn per measurement used, in order. So a
node that loses the LEO satellite has, bit for bit, the trials of the
description without the LEO's measurement (its four sensors kept: without
the LEO sensor the draws after the states, the prior's, would shift).
"""
import numpy as np
from distributed import Client

from conftest import local_cluster
from quorvane import constellation as qc
from quorvane import validation
from quorvane.cli import main
from test_constellation_sight import FOUR, FOUR_SAT_SCENARIO, GEO_ONLY, REGION, SENSORS

TRIALS = dict(trials=6, seed=11, prior_m=3000.0)
GRID = dict(region=REGION, step=4.0)


def _trials(description, **kw):
    return validation.monte_carlo_map("constellation", description=description,
                                      **TRIALS, **GRID, **kw)


def _bits(ds, name):
    return np.asarray(ds[name], dtype=np.float64).view(np.uint64)


STATISTICS = [n for n in validation.MAP_VARIABLES] + ["cep50", "kept", "mean_iterations",
                                                       "bound_east_variance"]


def test_nodes_that_lose_the_leo_have_the_geo_trials_on_threads_and_a_cluster(
        worker_environment, tmp_path):
    masked = _trials(FOUR, workers=3, block_rows=2)
    used = np.asarray(masked["measurements_used"])
    lost = used == 3
    assert set(np.unique(used)) == {3, 4} and lost.mean() > 0.6
    # Every node has a value: the three GEO measurements fix it.
    assert np.isfinite(masked["ratio"]).all()
    geo = _trials(qc.Constellation(SENSORS, GEO_ONLY), elevation_mask_deg=None, workers=2)
    whole = _trials(FOUR, elevation_mask_deg=None, workers=2)
    for name in STATISTICS:
        got = _bits(masked, name)
        assert np.array_equal(got[lost], _bits(geo, name)[lost]), name
        assert np.array_equal(got[~lost], _bits(whole, name)[~lost]), name
    assert not np.array_equal(_bits(masked, "ratio")[lost], _bits(whole, "ratio")[lost])
    # The same bits on one thread and on a LocalCluster of worker processes.
    one = _trials(FOUR, workers=1)
    with local_cluster(tmp_path) as cluster, Client(cluster, set_as_default=False) as client:
        far = _trials(FOUR, client=client)
    for ds in (one, far):
        for name in STATISTICS + ["measurements_used"]:
            assert np.array_equal(_bits(ds, name), _bits(masked, name)), name


def test_no_value_only_where_the_measurements_left_fix_nothing():
    # Without the LEO only one time difference is left: no bound, no trials.
    c = qc.Constellation(SENSORS, [qc.tdoa("G1", "G2", 50e-9), qc.tdoa("G1", "LEO", 50e-9),
                                   qc.fdoa("G1", "LEO", 0.01, 14e9)])
    ds = _trials(c, workers=2)
    used = np.asarray(ds["measurements_used"])
    unfixed = used == 1
    assert unfixed.any() and not unfixed.all()
    for name in STATISTICS:
        assert np.array_equal(np.isnan(np.asarray(ds[name])), unfixed), name
    lon, lat = np.meshgrid(ds["lon"], ds["lat"])
    i, j = np.argwhere(unfixed)[0]
    k, m = np.argwhere(~unfixed)[0]
    pts = validation.monte_carlo_points("constellation",
                                        [(lon[i, j], lat[i, j]), (lon[k, m], lat[k, m])],
                                        names=["hidden", "seen"], description=c, **TRIALS)
    assert list(pts["in_sight"].values) == [False, True]
    assert np.isnan(pts["ratio"][0]) and np.isnan(pts["solution"][0]).all()
    assert np.isfinite(pts["ratio"][1])
    assert list(pts["measurements_used"].values) == [1, 3]
    assert list(pts["lost_measurements"].values) == ["TDOA G1-LEO, FDOA G1-LEO", ""]
    assert str(pts["below_mask"].values[0]).startswith("LEO at -")


def test_points_keep_the_map_nodes_bits_and_name_what_they_lost():
    ds = _trials(FOUR, workers=2)
    lon, lat = np.meshgrid(ds["lon"], ds["lat"])
    used = np.asarray(ds["measurements_used"])
    cells = [tuple(np.argwhere(used == 3)[0]), tuple(np.argwhere(used == 4)[0])]
    geo = qc.Constellation(SENSORS, GEO_ONLY)
    pts = validation.monte_carlo_points("constellation", [(lon[c], lat[c]) for c in cells],
                                        description=FOUR, **TRIALS)
    alone = validation.monte_carlo_points("constellation", [(lon[c], lat[c]) for c in cells],
                                          description=geo, elevation_mask_deg=None, **TRIALS)
    # A point keyed 0 is the first target, not the node: compare with the
    # three GEO measurements at the same keys.
    assert np.array_equal(pts["solution"].values[0].view(np.uint64),
                          alone["solution"].values[0].view(np.uint64))
    assert list(pts["lost_measurements"].values) == ["FDOA G1-LEO", ""]
    assert list(pts["measurements_used"].values) == [3, 4]
    assert bool(pts["in_sight"].all())


def test_validate_names_what_a_target_lost(tmp_path, capsys):
    path = tmp_path / "four.toml"
    path.write_text(FOUR_SAT_SCENARIO)
    out = tmp_path / "out"
    assert main(["validate", str(path), "-o", str(out), "--trials", "10", "--step", "5",
                 "--formats", "png,csv,nc", "--workers", "2"]) == 0
    printed = capsys.readouterr().out
    assert "% of the nodes lost a measurement through a satellite below the 0° elevation" in \
        printed
    tunis, oslo = printed.split("  Tunis")[1].split("  Oslo")
    assert "lost (below the 0° elevation mask: LEO at -13.0°): FDOA G1-LEO" in tunis
    assert "out of sight" not in tunis and "lost" not in oslo.split("(ratio:")[0]
    rows = (out / "four-sat-trials.csv").read_text(encoding="utf-8").splitlines()
    assert rows[0].endswith(",kept,measurements_used,lost_measurements,below_mask")
    assert rows[1].startswith('"Tunis",') and rows[1].endswith(',3,"FDOA G1-LEO","LEO at -13.0°"')
    assert rows[2].endswith(',4,"",""')
    import xarray as xr
    with xr.open_dataset(out / "four-sat-validation.nc") as ds:
        assert np.isfinite(ds["ratio"]).all() and (ds["measurements_used"] == 3).any()
        table = np.loadtxt(out / "four-sat-validation.csv", delimiter=",", skiprows=1)
        assert np.array_equal(table[:, -1], np.asarray(ds["measurements_used"]).reshape(-1))
    head = (out / "four-sat-validation.csv").read_text().splitlines()[0]
    assert head.endswith(",kept,measurements_used")


def test_named_configurations_keep_their_every_satellite_rule():
    # A named configuration has no measurement to spare: a node with a
    # satellite out of sight has no trials (and no count of measurements).
    from quorvane.scenario import load_scenario
    s = load_scenario("geo-2x1d-europe")
    ds = s.monte_carlo(10.0, (-80.0, 80.0, -170.0, 170.0), workers=2, trials=2, seed=1)
    assert "measurements_used" not in ds
    assert "lost_measurements" not in s.monte_carlo_targets(trials=2, seed=1)
