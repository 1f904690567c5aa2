"""The planner's bounded work: the pool's queue, memory and channels in-process, and a
real server under many clients, slow clients and half-sent requests (its
stated bounds hold whatever the CPU's speed: they are about structure and
memory, not time)."""
import asyncio
import concurrent.futures
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import httpx
import numpy as np
import psutil
import pytest

from quorvane.server import app as server_app
from quorvane.server import compute, connections, documents, work
from conftest import ROOT

G = "geo-2x1d-europe"


def _blocker():
    """A job that runs until released, and an event set when it has started."""
    started, release = threading.Event(), threading.Event()

    def job():
        started.set()
        assert release.wait(30)
        return "done"
    return job, started, release


def _run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def test_past_the_queue_the_answer_is_busy_with_a_retry_after():
    async def main():
        pool = work.Pool(work.Limits(workers=1, queue=1, memory_bytes=1 << 30))
        job, started, release = _blocker()
        first = asyncio.ensure_future(pool.run(job))
        await asyncio.to_thread(started.wait, 10)
        second = asyncio.ensure_future(pool.run(lambda: "second"))
        await asyncio.sleep(0)
        assert (pool.running, pool.waiting) == (1, 1)
        with pytest.raises(work.Busy) as busy:
            await pool.run(lambda: "third")
        assert busy.value.retry_after >= 1 and "1 running, 1 waiting" in str(busy.value)
        release.set()
        assert await first == "done" and await second == "second"
        assert (pool.running, pool.waiting, pool.held) == (0, 0, 0)
    _run(main())


def test_a_job_waits_until_its_memory_fits_and_one_too_large_is_refused():
    async def main():
        pool = work.Pool(work.Limits(workers=4, queue=4, memory_bytes=100))
        job, started, release = _blocker()
        big = asyncio.ensure_future(pool.run(job, cost=60))
        await asyncio.to_thread(started.wait, 10)
        other = asyncio.ensure_future(pool.run(lambda: "other", cost=60))
        small = asyncio.ensure_future(pool.run(lambda: "small", cost=10))
        await asyncio.sleep(0.05)
        # A worker is free, but 60 + 60 is more than the pool gives: it waits, and
        # the small job behind it waits its turn too (first come, first served).
        assert not other.done() and not small.done() and pool.waiting == 2
        with pytest.raises(work.TooLarge, match="more than this server gives one request"):
            await pool.run(lambda: None, cost=101)
        release.set()
        assert [await big, await other, await small] == ["done", "other", "small"]
    _run(main())


def test_a_newer_job_on_a_channel_drops_the_older_waiting_one():
    async def main():
        pool = work.Pool(work.Limits(workers=1, queue=8, memory_bytes=1 << 30))
        job, started, release = _blocker()
        running = asyncio.ensure_future(pool.run(job, channel="tab/map"))
        await asyncio.to_thread(started.wait, 10)
        stale = asyncio.ensure_future(pool.run(lambda: "stale", channel="tab/map"))
        other = asyncio.ensure_future(pool.run(lambda: "other tab", channel="tab2/map"))
        await asyncio.sleep(0)
        newer = asyncio.ensure_future(pool.run(lambda: "newer", channel="tab/map"))
        await asyncio.sleep(0)
        with pytest.raises(work.Superseded):
            await stale
        release.set()
        assert [await running, await other, await newer] == ["done", "other tab", "newer"]
    _run(main())


def test_a_waiting_job_whose_client_went_away_or_waited_too_long_is_dropped():
    async def main():
        pool = work.Pool(work.Limits(workers=1, queue=8, memory_bytes=1 << 30,
                                     wait_seconds=0.2))
        job, started, release = _blocker()
        running = asyncio.ensure_future(pool.run(job))
        await asyncio.to_thread(started.wait, 10)
        ran = []
        left = asyncio.Event()
        gone = asyncio.ensure_future(pool.run(lambda: ran.append(1), gone=left.wait))
        await asyncio.sleep(0)
        left.set()
        with pytest.raises(work.Superseded, match="went away"):
            await gone
        with pytest.raises(work.Busy, match="waited 0.2 s"):
            await pool.run(lambda: ran.append(2))
        assert pool.waiting == 0
        release.set()
        await running
        assert ran == []
    _run(main())


@pytest.fixture(scope="module")
def doc():
    return documents.builtin_documents()[G]


def test_a_map_needing_more_memory_than_a_request_gets_is_a_422_naming_the_field(doc):
    from fastapi.testclient import TestClient
    app = server_app.create_app(token=None, limits=work.Limits(workers=2, queue=2,
                                                               memory_bytes=64 << 20))
    with TestClient(app, base_url="http://127.0.0.1") as c:
        assert c.post("/api/map", json={"scenario": doc, "nodes": 300}).status_code == 200
        for extra, loc in (({"nodes": 2000}, ["body", "nodes"]),
                           ({"step_deg": 0.05}, ["body", "step_deg"])):
            r = c.post("/api/map", json={"scenario": doc, **extra})
            assert r.status_code == 422
            d = r.json()["detail"][0]
            assert d["loc"] == loc and "more than this server gives one request (64 MB)" in \
                d["msg"], d
        r = c.post("/api/download/png", json={"scenario": doc, "nodes": 300})
        assert r.status_code == 422 and "use a larger step" in r.text


def test_the_page_and_a_list_answer_while_the_pool_is_busy(doc, monkeypatch):
    import httpx as _httpx
    release = threading.Event()
    real = compute.map_response

    def slow(*a, **k):
        assert release.wait(30)
        return real(*a, **k)
    monkeypatch.setattr(compute, "map_response", slow)
    app = server_app.create_app(token=None, limits=work.Limits(workers=2, queue=2,
                                                               memory_bytes=1 << 30))

    async def main():
        transport = _httpx.ASGITransport(app=app)
        async with _httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1") as c:
            maps = [asyncio.ensure_future(c.post("/api/map", json={"scenario": doc,
                                                                   "nodes": 40}))
                    for _ in range(6)]
            await asyncio.sleep(0.3)
            listed = await c.get("/api/scenarios")
            page = await c.get("/")
            release.set()
            return listed, page, await asyncio.gather(*maps)
    listed, page, maps = _run(main())
    assert listed.status_code == 200 and page.status_code == 200
    codes = sorted(r.status_code for r in maps)
    assert codes == [200] * 4 + [503] * 2, codes  # two running, two waiting, two busy
    for r in maps:
        if r.status_code == 503:
            assert int(r.headers["retry-after"]) >= 1 and "busy" in r.json()["detail"]


# --------------------------------------------------------------------------
# A real server


TOKEN = "load-test-token"
AUTH = {"authorization": f"Bearer {TOKEN}"}


@pytest.fixture(scope="module")
def server():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), QUORVANE_TOKEN=TOKEN)
    proc = subprocess.Popen([sys.executable, "-m", "quorvane", "serve", G, "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=env)
    try:
        line = proc.stdout.readline()
        base = re.search(r"http://\S+", line).group(0).split("/login?")[0]
        yield proc, base
    finally:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()


def _half_sent(port: int, n: int) -> list[socket.socket]:
    out = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"POST /api/map HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n")
        out.append(s)
    return out


def _closed_by_server(s: socket.socket, within: float) -> bool:
    s.settimeout(within)
    try:
        return s.recv(64) == b""
    except (socket.timeout, TimeoutError):
        return False
    except ConnectionResetError:
        return True


# Stated bounds: with the pool saturated by 32 clients downloading pictures,
# the scenario list answers within LIST_SECONDS (the event loop computes
# nothing; only Python's lock is shared with the workers), every answer is the
# file or busy, and the server's resident memory stays under PEAK_MIB and is
# back under AFTER_MIB once the burst is over.
CLIENTS = 32
LIST_SECONDS = 5.0
PEAK_MIB = 1536
AFTER_MIB = 512


def test_thirty_two_clients_and_slow_ones_leave_the_server_answering_and_bounded(server, doc):
    proc, base = server
    port = int(base.rsplit(":", 1)[1])
    ps = psutil.Process(proc.pid)
    assert httpx.get(base + "/api/scenarios", headers=AUTH, timeout=30).status_code == 200

    # Slow clients first: connections that send nothing, or half a request head,
    # more than the server keeps open.
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]
    half = _half_sent(port, connections.MAX_CONNECTIONS + 100)
    t0 = time.monotonic()
    r = httpx.get(base + "/api/scenarios", headers=AUTH, timeout=30)
    assert r.status_code == 200 and time.monotonic() - t0 < LIST_SECONDS

    # Then 32 clients asking for map pictures at once, and a client listing.
    peak, stop = [0], threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], ps.memory_info().rss)
            time.sleep(0.05)

    def download(i):
        d = dict(doc, station=dict(doc["station"], lon_deg=2.0 + 0.01 * i))
        return httpx.post(base + "/api/download/png", json={"scenario": d, "nodes": 700},
                          headers=AUTH, timeout=120)

    listing = []
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            futures = [pool.submit(download, i) for i in range(CLIENTS)]
            time.sleep(0.5)
            while not all(f.done() for f in futures):
                t = time.monotonic()
                assert httpx.get(base + "/api/scenarios", headers=AUTH,
                                 timeout=30).status_code == 200
                listing.append(time.monotonic() - t)
                time.sleep(0.1)
            answers = [f.result() for f in futures]
    finally:
        stop.set()
        watcher.join()
    codes = [r.status_code for r in answers]
    assert set(codes) <= {200, 503} and 200 in codes, codes
    for r in answers:
        if r.status_code == 503:
            assert int(r.headers["retry-after"]) >= 1
        else:
            assert r.content[:8] == b"\x89PNG\r\n\x1a\n"
    assert listing and max(listing) < LIST_SECONDS, listing
    assert peak[0] < PEAK_MIB << 20, peak[0] >> 20
    deadline = time.monotonic() + 10
    while ps.memory_info().rss > AFTER_MIB << 20 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert ps.memory_info().rss < AFTER_MIB << 20, ps.memory_info().rss >> 20

    # The slow clients' connections are closed by the server within its deadline.
    wait = connections.REQUEST_SECONDS + 5 - (time.monotonic() - t0)
    assert all(_closed_by_server(s, max(wait, 0.5)) for s in half + idle)
    for s in half + idle:
        s.close()
    assert proc.poll() is None


def test_a_dropped_job_lets_the_one_behind_it_start():
    async def main():
        pool = work.Pool(work.Limits(workers=2, queue=8, memory_bytes=100))
        job, started, release = _blocker()
        running = asyncio.ensure_future(pool.run(job, cost=60))
        await asyncio.to_thread(started.wait, 10)
        # 60 + 60 does not fit: the big one waits, and the small one behind it.
        big = asyncio.ensure_future(pool.run(lambda: "big", cost=60, channel="tab/map"))
        small = asyncio.ensure_future(pool.run(lambda: "small", cost=10))
        await asyncio.sleep(0.05)
        assert pool.waiting == 2
        # A newer, small map of the same page replaces the big one: both now fit.
        newer = asyncio.ensure_future(pool.run(lambda: "newer", cost=10, channel="tab/map"))
        with pytest.raises(work.Superseded):
            await big
        assert await asyncio.wait_for(small, 5) == "small"
        assert await asyncio.wait_for(newer, 5) == "newer"
        release.set()
        assert await running == "done"
    _run(main())


def test_a_running_job_stops_at_its_check_when_replaced_or_past_its_time():
    async def main():
        pool = work.Pool(work.Limits(workers=2, queue=8, memory_bytes=1 << 30,
                                     run_seconds=0.5))
        checking = threading.Event()

        def long_job():  # checks between its blocks, as a map does
            check = work.checkpoint()
            while True:
                checking.set()
                check()
                time.sleep(0.01)
        old = asyncio.ensure_future(pool.run(long_job, channel="tab/map"))
        await asyncio.to_thread(checking.wait, 10)
        newer = asyncio.ensure_future(pool.run(lambda: "newer", channel="tab/map"))
        with pytest.raises(work.Superseded):
            await old
        assert await newer == "newer"
        t0 = time.monotonic()
        with pytest.raises(work.TimeUp, match="more than 0.5 s"):
            await pool.run(long_job)
        assert time.monotonic() - t0 < 5
        assert work.checkpoint() is None  # outside the pool: no checks
    _run(main())


def test_a_map_past_its_time_is_a_503_and_within_it_the_packages(doc):
    from fastapi.testclient import TestClient
    import quorvane as qv
    slow = server_app.create_app(token=None, limits=work.Limits(
        workers=1, queue=1, memory_bytes=1 << 30, run_seconds=0.0))
    with TestClient(slow, base_url="http://127.0.0.1") as c:
        r = c.post("/api/map", json={"scenario": doc, "nodes": 200})
    assert r.status_code == 503 and "the most this server gives one" in r.json()["detail"]
    # Checked in blocks, the map is the package's bit for bit.
    app = server_app.create_app(token=None, limits=work.Limits(workers=2, queue=2,
                                                               memory_bytes=1 << 30))
    with TestClient(app, base_url="http://127.0.0.1") as c:
        m = c.post("/api/map", json={"scenario": doc, "nodes": 200}).json()
    want = qv.load_scenario(G).gdop_map(step=m["step_deg"])
    finite = want.values[np.isfinite(want.values)]
    assert (m["min_m"], m["max_m"], m["median_m"]) == (finite.min(), finite.max(),
                                                       np.median(finite[finite > 0]))
