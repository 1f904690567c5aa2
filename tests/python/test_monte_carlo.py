"""Monte Carlo validation from Python and the command line: the named
configurations solved as the constellations they are (their bound to 1e-9),
the same bits on 1 and 4 threads and a real LocalCluster on 127.0.0.1, the
statistical agreement at a scenario's target, the settings' one-line
messages, and `quorvane validate` writing every format."""
import math

import numpy as np
import pytest
import xarray as xr
from distributed import Client

from conftest import local_cluster
from quorvane import validation
from quorvane.cli import main
from quorvane.scenario import load_scenario

NAMED = ["geo-2x1d-europe", "geo-dtfo-europe", "leo-2dfo-trio"]


@pytest.mark.parametrize("name", NAMED)
def test_named_configuration_is_its_constellation(name):
    # The trials' bound at each target is the named model's P, to the
    # constellation model's rounding (it promises about 1e-12).
    s = load_scenario(name)
    pts = s.monte_carlo_targets(trials=1, seed=0, prior_m=0.0)
    for k, t in enumerate(s.targets):
        e = s.error_ellipse(t)
        for mine, theirs in (("bound_east_variance", e.east_variance),
                             ("bound_north_variance", e.north_variance),
                             ("bound_east_north_covariance", e.east_north_covariance)):
            scale = e.east_variance + e.north_variance
            assert abs(float(pts[mine][k]) - theirs) <= 1e-9 * scale, (t.name, mine)


def test_bound_agrees_at_a_target_within_sampling_error():
    # N trials of a Gaussian error: the mean squared error's trace has a
    # relative standard error of at most sqrt(2 / N); 4 of them fail by
    # chance with probability below 1e-4, and the seed is fixed.
    s = load_scenario("geo-dtfo-europe")
    n = 2000
    pts = s.monte_carlo_targets(trials=n, seed=3, prior_m=2000.0)
    assert (pts.failed_fraction == 0).all() and (pts.ambiguous_fraction == 0).all()
    assert np.all(np.abs(pts.ratio.values ** 2 - 1.0) < 4.0 * math.sqrt(2.0 / n))
    assert pts.solution.shape == (len(s.targets), n, 3)
    # The ratio is the solutions' own RMS over the bound's.
    e, nn = pts.solution.values[..., 0], pts.solution.values[..., 1]
    rms = np.sqrt(np.mean(e ** 2 + nn ** 2, axis=1))
    bound = np.sqrt(pts.bound_east_variance.values + pts.bound_north_variance.values)
    np.testing.assert_allclose(pts.ratio.values, rms / bound, rtol=1e-12)


def _same_bits(a: xr.Dataset, b: xr.Dataset):
    for name in a.data_vars:
        if name == "crs":
            continue
        x, y = np.asarray(a[name]), np.asarray(b[name])
        assert x.shape == y.shape, name
        assert np.array_equal(x.view(np.uint64), y.view(np.uint64)), name


MAP = dict(trials=12, seed=7, prior_m=5000.0, step=4.0, region=(20.0, 60.0, -20.0, 30.0))


def test_same_seed_same_bits_on_every_engine(worker_environment, tmp_path):
    s = load_scenario("geo-2x1d-europe")
    kw = dict(MAP)
    step, region = kw.pop("step"), kw.pop("region")
    one = s.monte_carlo(step, region, workers=1, **kw)
    four = s.monte_carlo(step, region, workers=4, **kw)
    _same_bits(one, four)
    # Other blocks of rows: the same points under the same keys.
    blocks = validation.monte_carlo_map(s.configuration, workers=3, block_rows=2,
                                        **kw, **s.map_kwargs(step, region))
    _same_bits(one, blocks)
    with local_cluster(tmp_path) as cluster, \
            Client(cluster, set_as_default=False) as client:
        on_cluster = s.monte_carlo(step, region, client=client, **kw)
    _same_bits(one, on_cluster)
    assert one.sizes == {"lat": 11, "lon": 13}
    assert np.isfinite(one.ratio).all()
    other = s.monte_carlo(step, region, workers=1, **{**kw, "seed": 8})
    assert not np.array_equal(one.ratio.values, other.ratio.values)
    # CF labels on every variable.
    for name in ("ratio", "failed_fraction", "ambiguous_fraction", "bias"):
        assert one[name].attrs["units"] and one[name].attrs["long_name"]
        assert one[name].attrs["grid_mapping"] == "crs"
    assert one.attrs["generator"].startswith("Philox4x64-10")


def test_line_of_sight_leaves_hidden_nodes_without_trials():
    s = load_scenario("geo-2x1d-europe")
    ds = s.monte_carlo(10.0, (-80.0, 80.0, -170.0, 170.0), workers=2, trials=4, seed=1,
                       prior_m=1000.0)
    hidden = ~np.isfinite(ds.bound_east_variance.values)
    assert hidden.any() and (~hidden).any()
    assert np.isnan(ds.ratio.values[hidden]).all()


@pytest.mark.parametrize("settings, message", [
    ({"trials": 0}, "trials must be between 1 and"),
    ({"trials": 2.5}, "trials must be a whole number"),
    ({"seed": -1}, "seed must be between 0 and 2^64 - 1"),
    ({"prior_m": -3.0}, "prior_m must be >= 0 metres"),
    ({"prior_m": float("nan")}, "prior_m"),
    ({"start": (1.0,)}, "start must be (lon, lat)"),
    ({"start": (1.0, 95.0)}, "start lat must be within [-90, 90]"),
    ({"ambiguity_sigmas": 0.0}, "ambiguity_sigmas must be > 0"),
    ({"max_iterations": 0}, "max_iterations must be at least 1"),
    ({"tolerance_m": 0.0}, "tolerance_m must be > 0 metres"),
])
def test_settings_faults_name_the_setting(settings, message):
    with pytest.raises(ValueError) as e:
        validation.trial_settings(**settings)
    assert message in str(e.value)


def test_validate_command_writes_every_format(tmp_path, capsys):
    out = tmp_path / "out"
    assert main(["validate", "geo-2x1d-europe", "-o", str(out), "--trials", "20", "--step",
                 "8", "--formats", "png,tif,nc,kml,kmz,geojson,csv,asc", "--workers", "2"]) == 0
    printed = capsys.readouterr().out
    assert "validity ratio median" in printed and "Madrid" in printed
    names = {p.name for p in out.iterdir()}
    for part in ("validity-ratio", "failures", "bias"):
        for suffix in (".png", ".tif", ".kml", ".kmz", ".geojson", ".asc"):
            assert f"geo-2x1d-europe-{part}{suffix}" in names
    for t in ("Madrid", "Warsaw", "Cairo", "Lagos"):
        assert f"geo-2x1d-europe-trials-{t}.png" in names
    ds = xr.open_dataset(out / "geo-2x1d-europe-validation.nc")
    try:
        assert {"ratio", "failed_fraction", "ambiguous_fraction", "bias"} <= set(ds.data_vars)
        assert int(ds.attrs["trials"]) == 20
    finally:
        ds.close()
    head = (out / "geo-2x1d-europe-validation.csv").read_text().splitlines()[0]
    assert head.startswith("lat_deg,lon_deg,ratio,failed_fraction,ambiguous_fraction")
    import rasterio
    with rasterio.open(out / "geo-2x1d-europe-validity-ratio.tif") as r:
        assert r.units[0] == "1"


@pytest.mark.parametrize("argv, message", [
    (["--trials", "0"], "--trials must be between 1 and"),
    (["--prior-km", "-1"], "--prior-km must be >= 0 kilometres"),
    (["--formats", "png,gif"], "--formats takes"),
    (["--start", "0", "0", "--start-centre"], "--start and --start-centre exclude each other"),
    (["--no-map", "--no-targets"], "leave nothing to validate"),
    (["--target", "Oslo"], "no target named Oslo"),
])
def test_validate_faults_are_one_line(tmp_path, capsys, argv, message):
    assert main(["validate", "geo-2x1d-europe", "-o", str(tmp_path)] + argv) != 0
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and message in err[0], err
    assert not any(tmp_path.iterdir())


def test_solve_from_noise_free_measurements_finds_the_truth():
    # Two time differences of 2X1D at Madrid, formed here from the ranges
    # (seconds), calibrated on the reference station: the solve from 1 degree
    # away ends within 1e-6 m (in degrees, 1e-11) of the truth.
    from quorvane.scenario import geodetic_to_ecef
    s = load_scenario("geo-2x1d-europe")
    kw = {k: v for k, v in s.common_kwargs().items() if k != "elevation_mask_deg"}
    c = 299792458.0

    def ranges(p):
        p = np.array(p)
        sat1, sat2 = np.array(kw["sat1"][:3]), np.array(kw["sat2"][:3])
        st = np.array(geodetic_to_ecef(*kw["station"]))
        return np.array([np.linalg.norm(sat2 - p) - np.linalg.norm(sat1 - p),
                         np.linalg.norm(st - p) - np.linalg.norm(sat1 - p)]) / c

    truth = (-3.70, 40.42)
    z = ranges(geodetic_to_ecef(truth[0], truth[1], 0.0))
    zr = ranges(geodetic_to_ecef(*kw["ref_station"]))
    r = validation.solve("2X1D", z, (truth[0] + 1.0, truth[1] - 0.5), reference_measured=zr,
                         tolerance_m=1e-7, **kw)
    assert r.converged and 1 < r.iterations < 20
    x = np.array(geodetic_to_ecef(truth[0], truth[1], 0.0))
    assert np.linalg.norm(np.array(r.ecef) - x) < 1e-6
    with pytest.raises(ValueError, match="give reference_measured"):
        validation.solve("2X1D", z, truth, **kw)
    with pytest.raises(ValueError, match="measured must hold 2 values"):
        validation.solve("2X1D", [1e-6], truth, reference_measured=zr, **kw)
    # One iteration: the limit, not a plausible answer.
    one = validation.solve("2X1D", z, (truth[0] + 1.0, truth[1] - 0.5), reference_measured=zr,
                           max_iterations=1, **kw)
    assert one.status == "iteration limit" and not one.converged
