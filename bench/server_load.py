"""The planner's server under load, on loopback, against a real uvicorn process.

1. End to end: one 500 x 500 map request at a time, from sending the request
   to the parsed JSON (overlay PNG, isolines, colour bar), as the page waits
   for it; the server's own time from its Server-Timing header beside it.
   Then the same for a scenario in time (geo-dtfo-day, satellites from element
   sets), each request at the next epoch of its window, as the time slider
   sends them.
   Then a scenario driven by its signal (geo-signal-europe) beside the same
   scenario with its sigmas typed in, and its output-SNR map: the signal's own
   pass over the map (the too-weak nodes, a signal map) as a ratio.
2. Where the server's time goes: the phases of one map, in this process (for
   the scenario in time: reading the document, cached or not, and freezing it
   at the instant).
   The library call alone (the same grid, in this process, on all cores) is
   timed in the same run, so the server's overhead reads as a ratio.
3. Load: N map requests (default 500), C at a time (default 32), each with the
   station moved a little so nothing can be reused, while --slow connections
   (default 300) hold half a request head and a client lists the scenarios
   every 100 ms; errors, busy answers (503), p50/p95 latency of the maps and
   of the list, and the server's resident memory before and after (after a
   concurrent warm-up), then after each further run (--rounds).

    PYTHONPATH=python QUORVANE_LIBRARY=build/src/libquorvane.so \\
        /usr/bin/python3 bench/server_load.py [--requests 500] [--concurrency 16]
"""
from __future__ import annotations

import argparse
import concurrent.futures
import copy
import http.client
import json
import os
import queue
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import psutil

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
SCENARIO = "geo-2x1d-europe"
TIMED = "geo-dtfo-day"
SIGNAL = "geo-signal-europe"


# The token the benchmark's server asks for; its clients send it as a bearer header.
TOKEN = "bench-" + os.urandom(12).hex()
AUTH = {"authorization": f"Bearer {TOKEN}"}


def start_server() -> tuple[subprocess.Popen, str]:
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), QUORVANE_TOKEN=TOKEN)
    proc = subprocess.Popen([sys.executable, "-m", "quorvane", "serve", SCENARIO, "--port", "0"],
                            stdout=subprocess.PIPE, text=True, env=env)
    lines: queue.Queue = queue.Queue()
    threading.Thread(target=lambda: [lines.put(s) for s in proc.stdout], daemon=True).start()
    while True:
        found = re.search(r"http://\S+", lines.get(timeout=30))
        if found:
            return proc, found.group(0).split("/login?")[0]


def stop_server(proc: subprocess.Popen) -> None:
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def pct(values, p) -> float:
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


class Client:
    """One keep-alive connection with TCP_NODELAY, as a browser holds it (a
    client that leaves Nagle on waits for the delayed ACK, 40 ms on Linux)."""

    def __init__(self, url: str):
        host, port = url.split("//")[1].split(":")
        self.conn = http.client.HTTPConnection(host, int(port), timeout=120)
        self.conn.connect()
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def post(self, path: str, body: dict):
        data = json.dumps(body).encode()
        self.conn.request("POST", path, body=data,
                          headers={"content-type": "application/json", **AUTH})
        r = self.conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()

    def get(self, path: str):
        self.conn.request("GET", path, headers=AUTH)
        r = self.conn.getresponse()
        return r.status, r.read()


class BusyAnswer(Exception):
    """A 503 from the server's pool: counted apart from errors."""


def one_map(client: Client, doc: dict, **extra) -> tuple[float, float]:
    t0 = time.perf_counter()
    status, headers, raw = client.post("/api/map", {"scenario": doc, "nodes": 500, **extra})
    if status == 503:
        raise BusyAnswer(headers.get("retry-after"))
    body = json.loads(raw)
    t1 = time.perf_counter()
    if status != 200 or max(body["shape"]) != 500:
        raise RuntimeError(f"map request failed: {status} {raw[:200]!r}")
    server_ms = float(headers["server-timing"].split("dur=")[1])
    return (t1 - t0) * 1e3, server_ms


def epoch_utc(k: int) -> str:
    """The k-th epoch of geo-dtfo-day's window (every 600 s from 00:00, 145 epochs)."""
    k %= 145
    return f"2026-12-23T{k * 600 // 3600:02d}:{k * 600 % 3600 // 60:02d}:00Z"


def phases(doc: dict, repeat: int = 20, timed: bool = False) -> dict[str, float]:
    import numpy as np

    from quorvane.server import compute, documents, render
    names = ("scenario", "map", "overlay", "isolines", "json")
    if timed:
        names = ("parse (uncached)", "scenario (cached) + at") + names[1:]
    out: dict[str, list[float]] = {k: [] for k in names}
    for i in range(repeat):
        t = [time.perf_counter()]
        if timed:
            documents.scenario(doc)
            t.append(time.perf_counter())
            scn = compute.scenario_of(doc, epoch_utc(i))
        else:
            scn = documents.scenario(doc)
        t.append(time.perf_counter())
        reg, step = compute.grid(scn, nodes=500)
        g = compute.gdop_map(scn, reg, step)
        t.append(time.perf_counter())
        finite = g.values[np.isfinite(g.values) & (g.values > 0)]
        lo, hi = render.colour_range(finite)
        img = render.overlay(render.north_up(g.values, g.lat, g.lon), lo, hi)
        t.append(time.perf_counter())
        iso = render.isolines(g.values, g.lat, g.lon, render.ticks(lo, hi), 1.0)
        t.append(time.perf_counter())
        json.dumps({"image": img, "isolines": iso, "lat": g.lat.tolist(), "lon": g.lon.tolist()})
        t.append(time.perf_counter())
        for k, a, b in zip(out, t, t[1:]):
            out[k].append((b - a) * 1e3)
    return {k: statistics.median(v) for k, v in out.items()}


def library_call(doc: dict, repeat: int = 20) -> float:
    """Median ms of the library's map alone, on the grid of a 500-node request."""
    from quorvane.server import compute, documents
    scn = documents.scenario(doc)
    reg, step = compute.grid(scn, nodes=500)
    out = []
    for _ in range(repeat):
        t = time.perf_counter()
        scn.gdop_map(step=step, region=reg)
        out.append((time.perf_counter() - t) * 1e3)
    return statistics.median(out)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--requests", type=int, default=500)
    ap.add_argument("--concurrency", type=int, default=32)
    ap.add_argument("--slow", type=int, default=300,
                    help="connections holding half a request head during the load")
    ap.add_argument("--sequential", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3,
                    help="load runs; the server's RSS after each shows growth or a plateau")
    args = ap.parse_args()

    proc, url = start_server()
    try:
        server = psutil.Process(proc.pid)
        doc = httpx.get(f"{url}/api/scenarios/{SCENARIO}", headers=AUTH,
                        timeout=60).json()["document"]
        c = Client(url)
        for _ in range(5):  # warm-up: imports, caches
            one_map(c, doc)
        seq = [one_map(c, doc) for _ in range(args.sequential)]
        e2e, srv = [s[0] for s in seq], [s[1] for s in seq]
        print(f"500 x 500 map, one request at a time ({args.sequential} requests):")
        print(f"  end to end  p50 {pct(e2e, 50):6.1f} ms   p95 {pct(e2e, 95):6.1f} ms")
        print(f"  in server   p50 {pct(srv, 50):6.1f} ms   p95 {pct(srv, 95):6.1f} ms")

        ph = phases(doc)
        print("one map's phases in this process (median ms): " +
              ", ".join(f"{k} {v:.1f}" for k, v in ph.items()))
        lib = library_call(doc)
        print(f"  the library call alone (all cores, this process): p50 {lib:6.1f} ms; "
              f"end to end / library {pct(e2e, 50) / lib:.1f}x")

        tdoc = httpx.get(f"{url}/api/scenarios/{TIMED}", headers=AUTH,
                         timeout=60).json()["document"]
        tdoc["errors"]["sigma_time_ns"] += 1e-9  # a document the server has not read yet
        cold = one_map(c, tdoc, time_utc=epoch_utc(0))
        seq = [one_map(c, tdoc, time_utc=epoch_utc(k)) for k in range(1, args.sequential + 1)]
        e2e, srv = [s[0] for s in seq], [s[1] for s in seq]
        print(f"{TIMED} (in time), 500 x 500 map at the next epoch each request "
              f"({args.sequential} requests):")
        print(f"  first request (document read) {cold[0]:6.1f} ms end to end, "
              f"{cold[1]:6.1f} ms in server")
        print(f"  end to end  p50 {pct(e2e, 50):6.1f} ms   p95 {pct(e2e, 95):6.1f} ms")
        print(f"  in server   p50 {pct(srv, 50):6.1f} ms   p95 {pct(srv, 95):6.1f} ms")
        ph = phases(tdoc, timed=True)
        print("one map's phases in this process (median ms): " +
              ", ".join(f"{k} {v:.1f}" for k, v in ph.items()))

        sdoc = httpx.get(f"{url}/api/scenarios/{SIGNAL}", headers=AUTH,
                         timeout=60).json()["document"]
        typed = copy.deepcopy(sdoc)  # the same satellites and grid, its sigmas typed in
        del typed["signal"]
        for m in typed["measurement"]:
            m["sigma_ns" if m["kind"] == "tdoa" else "sigma_hz"] = (
                100.0 if m["kind"] == "tdoa" else 0.01)
        for sensor in typed["sensor"]:
            for key in ("g_over_t_db_k", "fixed_loss_db", "downlink_cn0_db_hz"):
                sensor.pop(key, None)
        print(f"{SIGNAL}, 500-node map, one request at a time ({args.sequential} requests), "
              f"beside the same scenario with typed sigmas:")
        base = None
        for what, d, extra in (("typed sigmas", typed, {}), ("from the signal", sdoc, {}),
                               ("its output-SNR map", sdoc, {"product": "output-snr"})):
            for _ in range(3):
                one_map(c, d, **extra)
            seq = [one_map(c, d, **extra) for _ in range(args.sequential)]
            e2e, srv = [s[0] for s in seq], [s[1] for s in seq]
            base = base or pct(srv, 50)
            print(f"  {what:<18} end to end p50 {pct(e2e, 50):6.1f} ms, in server p50 "
                  f"{pct(srv, 50):6.1f} ms ({pct(srv, 50) / base:.2f}x)")

        def load(n: int) -> tuple[list[float], int, float]:
            docs = []
            for i in range(n):
                d = copy.deepcopy(doc)
                d["station"]["lon_deg"] = 2.35 + 0.001 * i
                docs.append(d)
            local = threading.local()

            def request(d):
                if not hasattr(local, "client"):
                    local.client = Client(url)
                return one_map(local.client, d)

            errors, busy, lat = 0, 0, []
            t0 = time.perf_counter()
            with concurrent.futures.ThreadPoolExecutor(max_workers=args.concurrency) as pool:
                for f in [pool.submit(request, d) for d in docs]:
                    try:
                        lat.append(f.result()[0])
                    except BusyAnswer:
                        busy += 1
                    except Exception as e:  # counted and shown, the run goes on
                        errors += 1
                        print(f"  error: {e}", file=sys.stderr)
            return lat, errors, busy, time.perf_counter() - t0

        def lister(stop: threading.Event, out: list) -> None:
            c = Client(url)
            while not stop.wait(0.1):
                t = time.perf_counter()
                status, _ = c.get("/api/scenarios")
                out.append((time.perf_counter() - t) * 1e3 if status == 200 else float("inf"))

        # A first concurrent round brings the server's threads and allocator
        # arenas to their working size; growth is measured across the second.
        rss_start = server.memory_info().rss
        _, warm_errors, _, _ = load(max(args.concurrency * 8, 100))
        rss0 = server.memory_info().rss
        port = int(url.rsplit(":", 1)[1])
        slow = []
        for _ in range(args.slow):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /api/map HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            slow.append(s)
        stop, listed = threading.Event(), []
        watcher = threading.Thread(target=lister, args=(stop, listed))
        watcher.start()
        try:
            lat, errors, busy, wall = load(args.requests)
        finally:
            stop.set()
            watcher.join()
            for s in slow:
                s.close()
        rss1 = server.memory_info().rss
        errors += warm_errors
        print(f"load: {args.requests} map requests, {args.concurrency} at a time, with "
              f"{args.slow} half-sent connections, {wall:.1f} s ({args.requests / wall:.0f} "
              f"maps/s), {errors} errors, {busy} busy (503)")
        if lat:
            print(f"  latency     p50 {pct(lat, 50):6.1f} ms   p95 {pct(lat, 95):6.1f} ms")
        if listed:
            print(f"  the list    p50 {pct(listed, 50):6.1f} ms   p95 {pct(listed, 95):6.1f} ms "
                  f"({len(listed)} requests during the load)")
        print(f"  server RSS  {rss_start / 2**20:.1f} MiB idle, {rss0 / 2**20:.1f} MiB after a "
              f"concurrent warm-up, {rss1 / 2**20:.1f} MiB after the run "
              f"({(rss1 - rss0) / 2**20:+.1f} MiB across it)")
        for k in range(1, args.rounds):  # more runs: growth that goes on, or a plateau
            _, more, _, _ = load(args.requests)
            errors += more
            print(f"  RSS after run {k + 1}: {server.memory_info().rss / 2**20:.1f} MiB")
        alive = proc.poll() is None
        print(f"  server {'still up' if alive else 'DIED'}")
        return 0 if errors == 0 and alive else 1
    finally:
        stop_server(proc)


if __name__ == "__main__":
    sys.exit(main())
