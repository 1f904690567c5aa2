"""Maps and windows as labelled dask arrays on this process's threads, and the
Zarr and NetCDF files streamed from them: bit for bit the library's one big call."""
import json
import math
import os
import signal
import subprocess
import sys
import time

import netCDF4
import numpy as np
import pytest
import xarray as xr

import quorvane as qv
from conftest import BASE, ROOT, assert_bit_equal, library_path
from quorvane import checks, cli, engines
from quorvane.formats import cf, netcdf

CONFIGS = ["2X1D", "DTFO", "2DFO"]


def rotated(state, deg):
    """A satellite state turned about the Earth's axis by deg (position and velocity)."""
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    out = []
    for k in range(0, len(state), 3):
        x, y, z = state[k:k + 3]
        out += [c * x - s * y, s * x + c * y, z]
    return tuple(out)


def epochs(config, n=3):
    """n epochs of a configuration: its satellites turned 0.7 degrees per epoch."""
    sats = [k for k in BASE[config] if k.startswith("sat")]
    return [{k: rotated(BASE[config][k], 0.7 * e * (i + 1)) for i, k in enumerate(sats)}
            for e in range(n)]


def common(config, **kw):
    return {k: v for k, v in dict(BASE[config], **kw).items() if not k.startswith("sat")}


# Regions whose sub-regions test the count trunc((max - min) / step + 1): a
# block bounded at its last node would lose a row or a column to rounding.
REGIONS = [
    pytest.param((-30.0, 41.3, -20.0, 33.3), 0.37, id="ascending"),
    pytest.param((0.0, 8.1, 0.0, 8.1), 0.1, id="count-just-below-an-integer"),
    pytest.param((50.0, -10.0, 20.0, -5.0), -0.61, id="descending"),
]


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("region,step", REGIONS)
@pytest.mark.parametrize("chunks", [(7, 13), (1, 29), (64, 1), (5000, 5000)])
def test_blocks_equal_the_one_big_call(clib, config, region, step, chunks):
    kw = dict(BASE[config], region=region, step=step)
    ds = engines.gdop_map_dataset(config, chunks=chunks, **kw)
    want = clib.gdop_map(config, **kw)
    assert ds.gdop.data.chunks[0][0] == min(chunks[0], want.shape[0])
    assert_bit_equal(engines.compute(ds, workers=3).gdop.values, want)
    m = qv.gdop_map(config, **kw)
    assert_bit_equal(ds.lat.values, m.lat)
    assert_bit_equal(ds.lon.values, m.lon)


@pytest.mark.parametrize("config", CONFIGS)
def test_window_epochs_equal_their_maps(config):
    kw = common(config, region=(20.0, 61.0, -15.0, 35.0), step=0.9)
    times = np.array(["2026-03-20T00:00", "2026-03-20T00:10", "2026-03-20T00:20"],
                     dtype="datetime64[ns]")
    ds = engines.gdop_window_dataset(config, epochs(config), time=times, chunks=(11, 17), **kw)
    assert ds.gdop.dims == ("time", "lat", "lon")
    got = engines.compute(ds).gdop.values
    for k, e in enumerate(epochs(config)):
        assert_bit_equal(got[k], qv.gdop_map(config, **kw, **e).values)
    assert not np.array_equal(got[0], got[2])  # the epochs are not one map thrice
    assert (ds.time.values == times).all()


def _window(epochs_, **kw):
    return lambda: engines.gdop_window_dataset(
        "2DFO", epochs_, **dict(common("2DFO", region=(0, 1, 0, 1), step=1.0), **kw))


def _map(**kw):
    return lambda: engines.gdop_map_dataset(
        "2X1D", **dict(BASE["2X1D"], region=(0, 1, 0, 1), step=1.0, **kw))


@pytest.mark.parametrize("call,message", [
    (_window([]), "needs epochs"),
    (_window([dict(epochs("2DFO")[0], step=2.0)]),
     "epoch 0 gives step; every epoch shares region and step"),
    (_window([{"sat1": BASE["2DFO"]["sat1"]}]), "epoch 0, needs sat2, sat3"),
    (_window(epochs("2DFO"), time=["x", "y", "z"]), "time must be datetimes"),
    (_window(epochs("2DFO"), time=["2026-01-01"]), r"one value per epoch \(3\)"),
    (_map(chunks=(0, 3)), "chunks rows must be a positive number"),
    (_map(workers=2), "takes no workers"),
])
def test_bad_arguments(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_a_grid_larger_than_memory_is_lazy():
    # 4 x 10^9 points (32 GB of doubles), yet only what is computed of it is held.
    kw = dict(BASE["DTFO"], region=(-90.0, 90.0, -180.0, 180.0), step=0.004)
    ds = engines.gdop_map_dataset("DTFO", **kw)
    assert ds.gdop.shape == (45001, 90001)
    part = ds.gdop[20000:20003, 50001:50005].compute().values
    lat, lon = ds.lat.values, ds.lon.values
    want = qv.gdop_map("DTFO", **dict(kw, region=(lat[20000], lat[20002] + 0.002,
                                                  lon[50001], lon[50004] + 0.002)))
    assert_bit_equal(part, want.values)


def test_workers_default_to_the_cores_this_process_may_use():
    before = os.sched_getaffinity(0)
    if len(before) < 3:
        pytest.skip("needs three cores to narrow the affinity to two")
    try:
        os.sched_setaffinity(0, sorted(before)[:2])
        assert checks.workers(None) == 2
        assert engines.cores() == 2
    finally:
        os.sched_setaffinity(0, before)


# --------------------------------------------------------------------------
# Files streamed from the lazy map


def _cf_checked(ds, raw_attrs):
    """The CF labels of a map read back; raw_attrs(name) gives the stored attributes."""
    assert ds.gdop.attrs["units"] == "m" and ds.gdop.attrs["grid_mapping"] == "crs"
    assert ds.lat.attrs["units"] == "degrees_north" and ds.lon.attrs["units"] == "degrees_east"
    assert ds.crs.attrs["grid_mapping_name"] == "latitude_longitude"
    assert ds.crs.attrs["semi_major_axis"] == 6378137.4
    # The library's e^2 from the stored inverse flattening, to 1e-15.
    f = 1.0 / ds.crs.attrs["inverse_flattening"]
    assert f * (2.0 - f) == pytest.approx(0.006694380069977785, abs=1e-15)
    assert ds.attrs["Conventions"].startswith("CF-")
    for name in ("lat", "lon"):
        assert "_FillValue" not in raw_attrs(name)
    # NaN, the map's "no value", is its fill value: a GIS reads it as no
    # data, and no number equals it, so nothing is masked or replaced.
    assert np.isnan(raw_attrs("gdop")["_FillValue"])


def _zarr_attrs(path):
    import zarr

    def attrs(name):
        a = zarr.open_group(str(path), mode="r")[name]
        return {**a.attrs, **({} if a.fill_value is None else {"_FillValue": a.fill_value})}
    return attrs


def _netcdf_attrs(path):
    def attrs(name):
        with netCDF4.Dataset(path) as d:
            return {k: d[name].getncattr(k) for k in d[name].ncattrs()}
    return attrs


WRITERS = {"zarr": (engines.write_zarr, xr.open_zarr, _zarr_attrs),
           "netcdf": (engines.write_netcdf, xr.open_dataset, _netcdf_attrs)}


@pytest.mark.parametrize("kind", WRITERS)
def test_streamed_files_read_back_bit_for_bit(tmp_path, clib, kind):
    write, read, raw = WRITERS[kind]
    # The whole Earth, through the station node (NaN): NaN must come
    # back as the library's own bits, not as a fill value's.
    # Over the whole Earth the far side is out of sight: NaN there in each
    # block (the line-of-sight mask), the library's values elsewhere.
    kw = dict(BASE["2X1D"], region=(-90.0, 90.0, -180.0, 180.0), step=1.0)
    m = qv.gdop_map("2X1D", **kw)
    want = m.values
    assert m.hidden.any() and np.isnan(want[~m.hidden]).any()
    assert_bit_equal(want, np.where(m.hidden, np.nan, clib.gdop_map("2X1D", **kw)))
    path = tmp_path / f"map.{kind}"
    seen = []
    write(engines.gdop_map_dataset("2X1D", chunks=(37, 101), **kw), path, workers=4,
          progress=seen.append)
    assert sum(seen) == want.size
    with read(path) as ds:
        assert_bit_equal(ds.gdop.values, want)
        _cf_checked(ds, raw(path))
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


@pytest.mark.parametrize("kind", WRITERS)
def test_a_window_streams_with_its_time_axis(tmp_path, kind):
    write, read, _ = WRITERS[kind]
    kw = common("DTFO", region=(30.0, 50.0, -10.0, 20.0), step=0.5)
    times = np.array(["2026-01-01T00:00", "2026-01-01T06:00", "2026-01-01T12:00"],
                     dtype="datetime64[ns]")
    ds = engines.gdop_window_dataset("DTFO", epochs("DTFO"), time=times, **kw)
    write(ds, tmp_path / "w", workers=2)
    with read(tmp_path / "w") as back:
        assert (back.time.values == times).all()
        assert back.time.attrs["standard_name"] == "time"
        for k, e in enumerate(epochs("DTFO")):
            assert_bit_equal(back.gdop.values[k], qv.gdop_map("DTFO", **kw, **e).values)


# NaNs of other bits than NumPy's own: a fill value that masked NaN, or a
# writer that filled it in, would give them back as the reader's NaN.
NAN_BITS = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF4000000000001, 0xFFF00000000ABCDE]


def test_every_writer_keeps_each_nan_bit_for_bit_under_one_labelling(tmp_path):
    import dask.array as da
    lat, lon = np.arange(40.0, 45.0), np.arange(-3.0, 4.0)
    values = np.linspace(120.0, 980.0, lat.size * lon.size).reshape(lat.size, lon.size)
    values.flat[::4] = np.resize(np.array(NAN_BITS, dtype=np.uint64), 9).view(np.float64)
    meta = {"configuration": "2X1D", "title": "odd NaNs", "scenario": "s"}

    def lazy():
        return cf.gdop_dataset(lat, lon, da.from_array(values, chunks=(2, 3)), meta)
    # The in-memory map's file (--formats nc) and the two streamed ones.
    files = {"nc": (netcdf.write_netcdf(tmp_path / "memory.nc", lat, lon, values, meta),
                    xr.open_dataset),
             "netcdf": (engines.write_netcdf(lazy(), tmp_path / "streamed.nc", workers=2),
                        xr.open_dataset),
             "zarr": (engines.write_zarr(lazy(), tmp_path / "streamed.zarr", workers=2),
                      xr.open_zarr)}
    labels = {}
    for kind, (path, read) in files.items():
        with read(path) as ds:
            assert_bit_equal(ds.gdop.values, values)
            assert np.isnan(ds.gdop.encoding["_FillValue"])
            assert "_FillValue" not in ds.lat.encoding and "_FillValue" not in ds.lon.encoding
            attrs = {"": ds.attrs, **{k: v.attrs for k, v in ds.variables.items()}}
            labels[kind] = json.dumps(attrs, sort_keys=True, default=str)
    assert labels["nc"] == labels["netcdf"] == labels["zarr"]


def failing(error, n=4):
    """MapCall.block that raises error at its nth call."""
    block, calls = engines.MapCall.block, []

    def f(self, lat, lon):
        calls.append(1)
        if len(calls) == n:
            raise error
        return block(self, lat, lon)
    return f


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("error", [RuntimeError("a block failed"), KeyboardInterrupt()],
                         ids=["failure", "ctrl-c"])
def test_a_failed_write_leaves_the_old_file_and_no_part(tmp_path, monkeypatch, kind, error):
    write, read, _ = WRITERS[kind]
    kw = dict(BASE["2DFO"], region=(0.0, 30.0, 0.0, 30.0), step=0.25)
    path = tmp_path / f"map.{kind}"
    old = dict(kw, step=0.5)
    write(engines.gdop_map_dataset("2DFO", **old), path)
    monkeypatch.setattr(engines.MapCall, "block", failing(error))
    with pytest.raises(type(error)):
        write(engines.gdop_map_dataset("2DFO", chunks=(10, 10), **kw), path, workers=2)
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]
    with read(path) as ds:
        assert_bit_equal(ds.gdop.values, qv.gdop_map("2DFO", **old).values)


def test_a_zarr_store_replaces_only_a_zarr_store(tmp_path):
    kw = dict(BASE["2X1D"], region=(0.0, 2.0, 0.0, 2.0), step=1.0)
    folder = tmp_path / "photos"
    folder.mkdir()
    (folder / "a.jpg").write_bytes(b"\xff\xd8")
    with pytest.raises(ValueError, match="is a folder that is not a Zarr store"):
        engines.write_zarr(engines.gdop_map_dataset("2X1D", **kw), folder)
    assert [p.name for p in folder.iterdir()] == ["a.jpg"]


# --------------------------------------------------------------------------
# The command line


def cli_env(**extra):
    return {**os.environ, "PYTHONPATH": str(ROOT / "python"),
            "QUORVANE_LIBRARY": library_path(), **extra}


def run_cli(*args, cwd, env=None):
    return subprocess.run([sys.executable, "-m", "quorvane", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=120, env=env or cli_env())


def interrupt_streaming(*args, cwd, store: str):
    """Run the command line, send SIGINT once its temporary store has its
    first block, and return (exit status, stderr)."""
    p = subprocess.Popen([sys.executable, "-m", "quorvane", *args], cwd=cwd,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=cli_env())
    try:
        deadline = time.monotonic() + 60
        while not any(cwd.glob(f".{store}.*/gdop/0.*")):
            assert p.poll() is None and time.monotonic() < deadline, p.stderr.read()
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, err


def test_cli_streams_zarr_and_netcdf_without_the_output_folder(tmp_path):
    r = run_cli("map", "geo-dtfo-europe", "--zarr", "m.zarr", "--netcdf", "m.nc",
                "--step", "0.2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.nc", "m.zarr"]
    want = qv.load_scenario("geo-dtfo-europe").gdop_map(step=0.2).values
    for path, read in (("m.zarr", xr.open_zarr), ("m.nc", xr.open_dataset)):
        with read(tmp_path / path) as ds:
            assert_bit_equal(ds.gdop.values, want)
            assert ds.attrs["scenario"] == "geo-dtfo-europe"
    assert "streamed to m.zarr" in r.stderr and "streamed to m.nc" in r.stderr


def test_cli_ctrl_c_while_streaming_leaves_nothing(tmp_path):
    # One thread on ~35 million points: seconds of work, so the signal lands
    # while the temporary store is being filled.
    status, err = interrupt_streaming("map", "leo-2dfo-trio", "--zarr", "big.zarr", "--workers",
                                      "1", "--step", "0.007", cwd=tmp_path, store="big.zarr")
    assert status == cli.EXIT_INTERRUPTED, err
    assert "quorvane: error: interrupted while writing big.zarr" in err
    assert list(tmp_path.iterdir()) == []


def test_cli_refuses_what_cannot_fit_on_disk_not_what_cannot_fit_in_memory(tmp_path,
                                                                          monkeypatch):
    scn = qv.load_scenario("geo-2x1d-europe")
    # 0.00001 degrees over the scenario's region: 6.4 x 10^13 doubles, more than any disk.
    with pytest.raises(ValueError, match=r"needs \d+\.\d GiB on the disk of .* GiB free"):
        cli.check_map(scn, step=1e-5, formats=None, zarr=tmp_path / "m.zarr")
    # A map larger than this machine's memory (made 1 GiB here) streams, but
    # cannot be drawn.
    monkeypatch.setattr(checks, "_memory_bytes", lambda: 2**30)
    job = cli.check_map(scn, step=0.004, formats=None, netcdf=tmp_path / "m.nc")
    assert job.formats == () and not job.writes_files
    with pytest.raises(ValueError, match="more than this machine's memory"):
        cli.check_map(scn, step=0.004, formats=("png",), netcdf=tmp_path / "m.nc")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args,message,env", [
    (["--zarr", "."], "is a folder that is not a Zarr store", None),
    (["--netcdf", "."], "cannot write the NetCDF file .: it is a folder", None),
    (["--netcdf", "no/such/m.nc"], "no folder no/such", None),
    (["--zarr", "a", "--netcdf", "a"], "--zarr and --netcdf name the same path", None),
    (["--zarr", "m.zarr", "--scheduler", "tls://127.0.0.1:8786"],
     "the scheduler must be an address tcp://HOST:PORT", None),
    (["--zarr", "m.zarr", "--scheduler", "127.0.0.1"], "missing port number", None),
    (["--zarr", "m.zarr", "--scheduler-timeout", "0"], "must be a positive number of seconds",
     None),
    (["--formats", "csv", "-o", "out"], "QUORVANE_SCHEDULER: the scheduler must be an address",
     {"QUORVANE_SCHEDULER": "localhost"}),
])
def test_cli_refuses_bad_streaming_arguments_up_front(tmp_path, args, message, env):
    r = run_cli("map", "geo-2x1d-europe", *args, cwd=tmp_path, env=cli_env(**(env or {})))
    assert r.returncode == 1
    assert r.stderr.startswith("quorvane: error: ") and message in r.stderr, r.stderr
    assert len(r.stderr.strip().splitlines()) == 1
    assert list(tmp_path.iterdir()) == []


def test_a_streamed_map_skips_the_memory_estimate(tmp_path, monkeypatch, capsys):
    # As if the machine had no memory to spare: a map written in memory is
    # refused up front (and told it may stream), a streamed one is not.
    from quorvane import footprint
    monkeypatch.setattr(footprint, "available_memory", lambda: 1)
    monkeypatch.setattr(cli.space, "UNCHECKED_BYTES", 0)
    args = ["map", "geo-2x1d-wide", "--step", "2", "-o", str(tmp_path / "out")]
    assert cli.main(args) == 1
    assert "or stream the map with --zarr or --netcdf" in capsys.readouterr().err
    assert cli.main(args + ["--zarr", str(tmp_path / "m.zarr"), "--formats", ""]) == 0
    assert not (tmp_path / "out").exists()
    with xr.open_zarr(tmp_path / "m.zarr") as ds:
        m = qv.load_scenario("geo-2x1d-wide").gdop_map(step=2.0)
        assert m.hidden.any()
        assert_bit_equal(ds.gdop.values, m.values)  # the mask in every block
    assert cli.main(args[:-2] + ["--formats", "", "-o", str(tmp_path / "o2")]) == 1
    assert "--formats names no format" in capsys.readouterr().err
