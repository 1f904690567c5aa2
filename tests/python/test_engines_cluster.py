"""The same maps on a real dask.distributed cluster on 127.0.0.1: a LocalCluster of
two worker processes, and the standard `dask scheduler` / `dask worker` commands
started here. Every value bit for bit the library's direct call; every server
listening on loopback only; every failure one clear message, never a hang."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import psutil
import pytest
import xarray as xr
from distributed import Client

import quorvane as qv
from conftest import BASE, assert_bit_equal, local_cluster
from quorvane import engines
from test_engines_threads import (WRITERS, _cf_checked, cli_env, common, epochs,
                               interrupt_streaming, run_cli)

CONFIGS = ["2X1D", "DTFO", "2DFO"]
LOOPBACK = ("127.0.0.1", "::1")


def listening_beyond_loopback(pids):
    """(pid, address) of every listening socket of these processes and their
    children that is not on loopback."""
    found = []
    for pid in pids:
        p = psutil.Process(pid)
        for proc in [p] + p.children(recursive=True):
            try:
                conns = proc.connections(kind="inet")
            except psutil.NoSuchProcess:
                continue
            found += [(proc.pid, c.laddr) for c in conns
                      if c.status == psutil.CONN_LISTEN and c.laddr.ip not in LOOPBACK]
    return found


@pytest.fixture(scope="module")
def cluster_client(worker_environment, tmp_path_factory):
    with local_cluster(tmp_path_factory.mktemp("cluster")) as cluster, \
            Client(cluster, set_as_default=False) as client:
        yield client


def _direct(clib, config, kw):
    """The direct call's values: the library's where the satellites are in
    sight, NaN beyond the horizon (the line-of-sight mask)."""
    m = qv.gdop_map(config, **kw)
    assert_bit_equal(m.values, np.where(m.hidden, np.nan, clib.gdop_map(config, **kw)))
    return m


@pytest.mark.parametrize("config", CONFIGS)
def test_a_global_map_on_the_cluster_is_the_direct_call(clib, cluster_client, config):
    kw = dict(BASE[config], region=(-90.0, 90.0, -180.0, 180.0), step=0.5)
    m = _direct(clib, config, kw)
    want = m.values
    on_cluster = qv.gdop_map(config, client=cluster_client, **kw)
    assert_bit_equal(on_cluster.values, want)
    assert np.array_equal(on_cluster.visible, m.visible) and m.hidden.any()
    ds = engines.gdop_map_dataset(config, chunks=(47, 151), **kw)
    assert_bit_equal(engines.compute(ds, cluster_client).gdop.values, want)


@pytest.mark.parametrize("config", CONFIGS)
def test_a_window_on_the_cluster_is_the_direct_calls(cluster_client, config):
    kw = common(config, region=(-60.0, 60.0, -90.0, 90.0), step=1.3)
    ds = engines.gdop_window_dataset(config, epochs(config), chunks=(19, 23), **kw)
    got = engines.compute(ds, cluster_client).gdop.values
    for k, e in enumerate(epochs(config)):
        assert_bit_equal(got[k], qv.gdop_map(config, **kw, **e).values)


@pytest.mark.parametrize("kind", WRITERS)
def test_files_from_the_cluster_read_back_bit_for_bit(tmp_path, cluster_client, kind):
    write, read, raw = WRITERS[kind]
    kw = common("2DFO", region=(-80.0, 80.0, -170.0, 170.0), step=0.8)
    times = np.array(["2026-06-01T00:00", "2026-06-01T00:30", "2026-06-01T01:00"],
                     dtype="datetime64[ns]")
    ds = engines.gdop_window_dataset("2DFO", epochs("2DFO"), time=times, chunks=(33, 65), **kw)
    seen = []
    write(ds, tmp_path / "w", client=cluster_client, progress=seen.append)
    assert sum(seen) == ds.gdop.size
    with read(tmp_path / "w") as back:
        for k, e in enumerate(epochs("2DFO")):
            assert_bit_equal(back.gdop.values[k], qv.gdop_map("2DFO", **kw, **e).values)
        assert (back.time.values == times).all()
        _cf_checked(back, raw(tmp_path / "w"))


@pytest.mark.parametrize("kind", WRITERS)
def test_cluster_blocks_are_seen_here_and_a_refused_file_leaves_the_earlier_one(
        tmp_path, cluster_client, kind):
    write, read, _ = WRITERS[kind]
    kw = dict(BASE["2X1D"], region=(0.0, 20.0, 0.0, 20.0), step=0.5)
    path = tmp_path / f"m.{kind}"
    write(engines.gdop_map_dataset("2X1D", **kw), path)
    new = dict(kw, step=0.25)
    seen = []

    def refuse():
        raise ValueError(f"refused after {sum(b.size for b in seen)} points")
    # The refusal is raised as itself, not as a failure to write the file.
    with pytest.raises(ValueError, match=r"refused after 6561 points"):
        write(engines.gdop_map_dataset("2X1D", chunks=(7, 9), **new), path,
              client=cluster_client, inspect=seen.append, accept=refuse)
    # Every block as it came from the cluster, each once.
    assert_bit_equal(np.sort(np.concatenate([b.ravel() for b in seen])),
                     np.sort(qv.gdop_map("2X1D", **new).values.ravel()))
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]
    with read(path) as ds:
        assert_bit_equal(ds.gdop.values, qv.gdop_map("2X1D", **kw).values)


def test_the_cluster_listens_on_loopback_only(cluster_client):
    # The scheduler and the nannies run in this process, the workers in its children.
    assert cluster_client.run(os.getpid)
    assert listening_beyond_loopback([os.getpid()]) == []


def test_a_worker_killed_mid_map_costs_only_time(clib, worker_environment, tmp_path):
    # 600 blocks of two rows: the kill lands after 100 rows, long before the end.
    kw = dict(BASE["DTFO"], region=(-60.0, 59.9, -20.0, 19.9), step=0.1)
    want = clib.gdop_map("DTFO", **kw)
    with local_cluster(tmp_path) as cluster, Client(cluster, set_as_default=False) as client:
        victim = sorted(client.run(os.getpid).values())[0]
        done, killed_at = [], []

        def progress(rows):
            done.append(rows)
            if not killed_at and sum(done) >= 100:
                killed_at.append(sum(done))
                os.kill(victim, signal.SIGKILL)

        m = qv.gdop_map("DTFO", client=client, block_rows=2, progress=progress, **kw)
        assert killed_at and killed_at[0] < want.shape[0] / 2
        assert not psutil.pid_exists(victim) or psutil.Process(victim).status() == "zombie"
    assert sum(done) == want.shape[0]
    assert_bit_equal(m.values, want)


def test_an_unreachable_scheduler_fails_within_its_timeout():
    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"tcp://127.0.0.1:{port}"
    t0 = time.monotonic()
    with pytest.raises(engines.EngineError, match=f"cannot reach the dask scheduler at "
                                                  f"{address} within 1 s"):
        engines.connect(address, timeout=1.0)
    assert time.monotonic() - t0 < 1.0 + 3.0  # the timeout, and a margin for a loaded machine


# --------------------------------------------------------------------------
# The standard commands, started here as a user starts them on other hosts


def dask_command(kind):
    exe = shutil.which("dask")
    return [exe, kind] if exe else [shutil.which(f"dask-{kind}")]


class DaskProcesses:
    """A `dask scheduler` and `dask worker`s on 127.0.0.1, on free ports,
    stopped by their PIDs."""

    def __init__(self, folder, workers_env):
        self.folder, self.procs = folder, []
        info = folder / "scheduler.json"
        self._start(dask_command("scheduler") + [
            "--host", "127.0.0.1", "--port", "0", "--dashboard-address", "127.0.0.1:0",
            "--scheduler-file", str(info)], os.environ.copy(), "scheduler")
        deadline = time.monotonic() + 60
        while not info.is_file() or not info.read_text().strip().endswith("}"):
            assert time.monotonic() < deadline, (folder / "scheduler.log").read_text()
            time.sleep(0.05)
        self.address = json.loads(info.read_text())["address"]
        for k, env in enumerate(workers_env):
            self._start(dask_command("worker") + [
                self.address, "--host", "127.0.0.1", "--nthreads", "1",
                "--dashboard-address", "127.0.0.1:0", "--death-timeout", "60",
                "--local-directory", str(folder / f"worker{k}")],
                env, f"worker{k}")
        with Client(self.address, set_as_default=False, timeout=30) as c:
            c.wait_for_workers(len(workers_env), timeout=60)

    def _start(self, argv, env, name):
        log = open(self.folder / f"{name}.log", "w")
        self.procs.append(subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                                           cwd=self.folder))
        log.close()

    @property
    def pids(self):
        return [p.pid for p in self.procs]

    def stop(self):
        for p in reversed(self.procs):  # the workers, then the scheduler
            try:
                family = [psutil.Process(p.pid)] + psutil.Process(p.pid).children(recursive=True)
            except psutil.NoSuchProcess:
                family = []
            p.terminate()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            for q in family[1:]:
                try:
                    q.wait(timeout=10)
                except psutil.TimeoutExpired:
                    q.kill()
                except psutil.NoSuchProcess:
                    pass


def worker_env(**changes):
    env = cli_env()
    for k, v in changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


@pytest.fixture(scope="module")
def dask_processes(tmp_path_factory):
    d = DaskProcesses(tmp_path_factory.mktemp("dask"), [worker_env(), worker_env()])
    yield d
    d.stop()


def test_a_client_by_address_computes_the_direct_call(clib, dask_processes):
    assert listening_beyond_loopback(dask_processes.pids) == []
    kw = dict(BASE["2X1D"], region=(-50.0, 70.0, -40.0, 60.0), step=0.3)
    want = _direct(clib, "2X1D", kw).values
    client = engines.connect(dask_processes.address, timeout=10)
    try:
        assert len(client.scheduler_info()["workers"]) == 2
        assert_bit_equal(qv.gdop_map("2X1D", client=client, **kw).values, want)
    finally:
        client.close()
    # The address alone, as QUORVANE_SCHEDULER gives it: connected, used, closed.
    assert_bit_equal(qv.gdop_map("2X1D", client=dask_processes.address, **kw).values, want)


def test_cli_streams_from_the_scheduler_it_is_given(tmp_path, dask_processes):
    r = run_cli("map", "geo-2x1d-europe", "--step", "0.1", "--zarr", "m.zarr",
                "--scheduler", dask_processes.address, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert f"on the cluster at {dask_processes.address}" in r.stderr
    want = qv.load_scenario("geo-2x1d-europe").gdop_map(step=0.1).values
    with xr.open_zarr(tmp_path / "m.zarr") as ds:
        assert_bit_equal(ds.gdop.values, want)
    # The same through the environment, into the usual files.
    r = run_cli("map", "geo-2x1d-europe", "--step", "0.1", "--formats", "csv", "-o", "out",
                cwd=tmp_path, env=cli_env(QUORVANE_SCHEDULER=dask_processes.address))
    assert r.returncode == 0, r.stderr
    table = np.loadtxt(tmp_path / "out" / "geo-2x1d-europe.csv", delimiter=",", skiprows=1)
    assert_bit_equal(table[:, 2], want.reshape(-1))


@pytest.mark.parametrize("env,missing", [
    (dict(QUORVANE_LIBRARY="/nowhere/libquorvane.so"),
     r"has quorvane but not its library: .*QUORVANE_LIBRARY \(now '/nowhere/libquorvane.so'\)"),
    (dict(PYTHONPATH=None), r"cannot import quorvane \(ModuleNotFoundError"),
], ids=["no-library", "no-package"])
def test_a_worker_without_quorvane_is_named_at_once(tmp_path, env, missing):
    if "PYTHONPATH" in env and subprocess.run(
            [sys.executable, "-c", "import quorvane"], env=worker_env(**env),
            capture_output=True).returncode == 0:
        pytest.skip("quorvane is installed system-wide here, so every worker has it")
    d = DaskProcesses(tmp_path, [worker_env(**env)])
    try:
        assert listening_beyond_loopback(d.pids) == []
        with pytest.raises(engines.EngineError, match=r"dask worker tcp://127\.0\.0\.1:\d+ "
                                                      + missing):
            engines.connect(d.address)
        r = run_cli("map", "leo-2dfo-trio", "--zarr", "m.zarr", "--scheduler", d.address,
                    cwd=tmp_path)
        assert r.returncode == 1
        assert r.stderr.startswith("quorvane: error: dask worker tcp://127.0.0.1:")
        assert len(r.stderr.strip().splitlines()) == 1
        assert not (tmp_path / "m.zarr").exists()
        assert not list(tmp_path.glob(".m.zarr.*"))
    finally:
        d.stop()


def test_cli_ctrl_c_while_streaming_from_the_cluster_leaves_nothing(tmp_path, dask_processes):
    # ~10^8 points through two single-thread workers: seconds of work.
    status, err = interrupt_streaming("map", "leo-2dfo-trio", "--step", "0.004", "--zarr",
                                      "m.zarr", "--scheduler", dask_processes.address,
                                      cwd=tmp_path, store="m.zarr")
    assert status == 130, err
    assert "quorvane: error: interrupted while writing m.zarr" in err
    assert list(tmp_path.iterdir()) == []
    # The cluster let go of the job's blocks.
    with Client(dask_processes.address, set_as_default=False, timeout=10) as c:
        deadline = time.monotonic() + 20
        while c.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
            assert time.monotonic() < deadline, "the cluster still holds the job's tasks"
            time.sleep(0.1)


def test_a_constellation_in_partial_sight_on_the_cluster_is_the_direct_call(cluster_client):
    # Workers rebuild the description with its line of sight: each node keeps
    # what it sees, as on this process's threads.
    from test_constellation_sight import FOUR
    kw = dict(description=FOUR, region=(20.0, 70.0, -20.0, 40.0), step=1.0)
    m = qv.gdop_map("constellation", **kw)
    on_cluster = qv.gdop_map("constellation", client=cluster_client, **kw)
    assert_bit_equal(on_cluster.values, m.values)
    assert np.array_equal(on_cluster.measurements_used, m.measurements_used)
    assert (m.measurements_used < 4).any() and np.isfinite(m.values).all()
