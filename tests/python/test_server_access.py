"""Who reaches the planner: its token (a cookie from the printed URL, or a bearer
header), JSON bodies only, no other origin, and the Host names and addresses it
answers, through TestClient and through real servers on loopback addresses."""
import os
import re
import signal
import socket
import subprocess
import sys

import httpx
import pytest
from fastapi.testclient import TestClient

from quorvane.server import app as server_app
from quorvane.server import auth, compute, documents, launch
from conftest import ROOT

TOKEN = "s3cret-Token_0"
G = "geo-2x1d-europe"


def _client(token=TOKEN, host="127.0.0.1", base="http://127.0.0.1:8765"):
    return TestClient(server_app.create_app(token=token, host=host), base_url=base,
                      raise_server_exceptions=False)


@pytest.fixture(scope="module")
def app():
    return server_app.create_app(token=TOKEN)


@pytest.fixture(scope="module")
def doc():
    return documents.builtin_documents()[G]


def _requests(app, doc):
    """One request for every route the application has (path parameters filled in)."""
    body = {"scenario": doc, "lon": 2.0, "lat": 45.0, "points": [[2.0, 45.0]], "toml": ""}
    out = [("GET", "/", None), ("GET", "/static/app.js", None),
           ("GET", "/static/vendor/leaflet/leaflet.css", None)]
    for route in app.routes:
        for method in sorted(getattr(route, "methods", None) or ["GET"]):
            if method == "HEAD":
                continue
            path = route.path.replace("{name}", G).replace("{fmt}", "png")
            if path == "/static":
                continue
            out.append((method, path, body if method == "POST" else None))
    return out


def test_every_route_but_the_login_asks_for_the_token(app, doc):
    calls = []
    with TestClient(app, base_url="http://127.0.0.1:8765", raise_server_exceptions=False) as c:
        reqs = _requests(app, doc)
        assert {"/api/map", "/api/scenarios", "/api/download/png", "/openapi.json"} <= {
            p for _, p, _ in reqs}
        for method, path, body in reqs:
            r = c.request(method, path, json=body, follow_redirects=False)
            calls.append((method, path, r.status_code))
            if path == "/":
                assert r.status_code == 303 and r.headers["location"] == "/login"
            else:
                assert r.status_code == 401, (method, path, r.text)
                assert "token" in r.json()["detail"]
        # A wrong token in either form is no token.
        wrong = {"authorization": "Bearer " + TOKEN[:-1] + "1",
                 "cookie": f"{auth.Access.cookie_name(8765)}={TOKEN}"}
        assert c.get("/api/scenarios", headers=wrong).status_code == 401
        # The login page itself, and a scripted bearer token, pass.
        page = c.get("/login")
        assert page.status_code == 200 and 'name="token"' in page.text
        assert "set-cookie" not in page.headers
        ok = {"authorization": f"Bearer {TOKEN}"}
        for method, path, body in reqs:
            r = c.request(method, path, json=body, headers=ok, follow_redirects=False)
            assert r.status_code not in (401, 403, 303), (method, path, r.status_code)


def test_the_printed_url_sets_a_strict_http_only_cookie(app):
    with TestClient(app, base_url="http://127.0.0.1:8765") as c:
        r = c.get("/login?token=nope", follow_redirects=False)
        assert r.status_code == 401 and "not this planner" in r.text
        assert "set-cookie" not in r.headers
        r = c.get(f"/login?token={TOKEN}", follow_redirects=False)
        assert r.status_code == 303 and r.headers["location"] == "/"
        cookie = r.headers["set-cookie"]
        name, value = cookie.split(";")[0].split("=", 1)
        flags = {f.strip().lower() for f in cookie.split(";")[1:]}
        assert name == "quorvane-planner-8765" and {"httponly", "samesite=strict",
                                                     "path=/"} <= flags
        assert TOKEN not in cookie  # a value derived from the token, not the token
        # The browser's cookie now opens the page and the API.
        assert c.get("/").status_code == 200 and c.get("/api/scenarios").status_code == 200
    # The same cookie is no key to a planner with another token or on another port.
    with _client(token="another") as c:
        assert c.get("/api/scenarios", headers={"cookie": f"{name}={value}"}).status_code == 401
    with _client(base="http://127.0.0.1:8766") as c:
        assert c.get("/api/scenarios", headers={"cookie": f"{name}={value}"}).status_code == 401


def test_the_token_is_compared_in_constant_time(app, monkeypatch):
    compared = []
    real = auth.hmac.compare_digest
    monkeypatch.setattr(auth.hmac, "compare_digest",
                        lambda a, b: compared.append((a, b)) or real(a, b))
    with TestClient(app, base_url="http://127.0.0.1:8765") as c:
        c.get("/api/scenarios", headers={"authorization": "Bearer guess"})
        c.get("/login?token=guess", follow_redirects=False)
    assert compared and all(b"guess" in pair for pair in compared)


@pytest.mark.parametrize("headers", [
    {}, {"content-type": "text/plain"}, {"content-type": "application/x-www-form-urlencoded"},
    {"content-type": "multipart/form-data; boundary=x"}, {"content-type": "application/jsonx"},
])
def test_a_body_that_is_not_json_is_a_415_and_computes_nothing(app, doc, headers, monkeypatch):
    calls = []
    monkeypatch.setattr(compute, "map_response", lambda *a, **k: calls.append(1) or {})
    import json
    with TestClient(app, base_url="http://127.0.0.1:8765") as c:
        r = c.post("/api/map", content=json.dumps({"scenario": doc}).encode(),
                   headers={**headers, "authorization": f"Bearer {TOKEN}"})
    assert r.status_code == 415 and "application/json" in r.json()["detail"]
    assert calls == []


def test_another_origin_is_refused_and_gets_no_cors(app, doc):
    with TestClient(app, base_url="http://127.0.0.1:8765") as c:
        c.get(f"/login?token={TOKEN}")
        for origin in ("http://evil.example", "http://127.0.0.1:9999", "null"):
            r = c.post("/api/map", json={"scenario": doc}, headers={"origin": origin})
            assert r.status_code == 403 and "access-control-allow-origin" not in r.headers
        r = c.post("/api/ellipse", json={"scenario": doc, "lon": 2.0, "lat": 45.0},
                   headers={"origin": "http://127.0.0.1:8765"})
        assert r.status_code == 200


def test_no_token_is_for_loopback_only(monkeypatch, capsys):
    with _client(token=None) as c:
        assert c.get("/api/scenarios").status_code == 200
        assert c.get("/login", follow_redirects=False).headers["location"] == "/"
    with pytest.raises(ValueError, match="needs its token"):
        server_app.create_app(token=None, host="0.0.0.0")
    for host in ("0.0.0.0", "::", "192.0.2.7"):
        assert launch.main(["--host", host, "--no-token", "--port", "0"]) == 1
        err = capsys.readouterr().err
        assert err.startswith("quorvane: error: --no-token: a planner listening on " + host)
        assert err.count("\n") == 1


@pytest.mark.parametrize("bind, host, allowed", [
    ("127.0.0.1", "127.0.0.1:8765", True),
    ("127.0.0.1", "localhost:8765", True),
    ("127.0.0.1", "[::1]:8765", True),
    ("127.0.0.1", "127.0.0.2", True),
    ("127.0.0.2", "127.0.0.2:8765", True),
    ("::1", "[::1]", True),
    ("::1", "[0:0:0:0:0:0:0:1]:8765", True),
    ("localhost", "localhost", True),
    ("127.0.0.1", "evil.example", False),
    ("127.0.0.1", "127.0.0.1.nip.example", False),
    ("127.0.0.1", "192.0.2.7:8765", False),
    ("127.0.0.1", "[::1", False),
    ("127.0.0.1", "::1", False),
    ("127.0.0.1", "127.0.0.1:http", False),
    ("127.0.0.1", "", False),
    # Beyond loopback: any address literal and the machine's names, never a stranger's.
    ("0.0.0.0", "192.0.2.7:8765", True),
    ("0.0.0.0", "[2001:db8::7]:8765", True),
    ("0.0.0.0", socket.gethostname(), True),
    ("0.0.0.0", "evil.example", False),
    ("::", "evil.example:8765", False),
])
def test_the_host_names_a_server_answers(bind, host, allowed):
    with _client(host=bind) as c:
        r = c.get("/api/scenarios", headers={"host": host,
                                             "authorization": f"Bearer {TOKEN}"})
    assert r.status_code == (200 if allowed else 400), (bind, host, r.text)


def test_beyond_loopback_the_start_says_the_token_is_asked_for(monkeypatch, capsys):
    def fake_listen(host, port):  # the test itself listens on loopback only
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        return s
    monkeypatch.setattr(launch, "_listen", fake_listen)
    monkeypatch.setattr("uvicorn.Server.run", lambda self, sockets=None: None)
    monkeypatch.delenv("QUORVANE_TOKEN", raising=False)
    urls = []
    for argv in (["--host", "0.0.0.0"], ["--host", "0.0.0.0"], ["--token", "mine/+"]):
        assert launch.main([*argv, "--port", "0"]) == 0
        out = capsys.readouterr().out
        if "0.0.0.0" in argv:
            assert "(not only this machine): the planner asks every visitor for its token" in out
        urls.append(re.search(r"http://\S+", out).group(0))
    tokens = [u.split("/login?token=")[1] for u in urls]
    assert len(tokens[0]) >= 32 and tokens[0] != tokens[1] and tokens[2] == "mine%2F%2B"
    monkeypatch.setenv("QUORVANE_TOKEN", "from-env")
    assert launch.main(["--port", "0"]) == 0
    assert "/login?token=from-env " in capsys.readouterr().out
    assert launch.main(["--port", "0", "--no-token"]) == 0
    out = capsys.readouterr().out
    assert "no token (--no-token)" in out and "token=" not in out


def _start(host):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    env.pop("QUORVANE_TOKEN", None)
    proc = subprocess.Popen([sys.executable, "-m", "quorvane", "serve", G, "--host", host,
                             "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    line = proc.stdout.readline()
    return proc, re.search(r"http://\S+", line).group(0) if "http://" in line else line


def _stop(proc):
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
    proc.stdout.close()
    proc.stderr.close()


def _has_ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("host, shown", [
    ("127.0.0.2", "127.0.0.2"),
    pytest.param("::1", "[::1]", marks=pytest.mark.skipif(
        not _has_ipv6_loopback(), reason="this machine has no IPv6 loopback")),
])
def test_a_real_server_on_another_loopback_address_answers_its_url(host, shown):
    proc, login = _start(host)
    try:
        assert login.startswith(f"http://{shown}:"), login
        base = login.split("/login?")[0]
        with httpx.Client(timeout=30) as c:
            assert c.get(base + "/api/scenarios").status_code == 401
            page = c.get(login, follow_redirects=True)  # the cookie, then the page
            assert page.status_code == 200 and "quorvane planner" in page.text
            r = c.get(base + "/api/scenarios")
            assert r.status_code == 200 and r.json()["initial"] == G
            r = c.post(base + "/api/ellipse", json={"scenario": documents.builtin_documents()[G],
                                                    "lon": 2.0, "lat": 45.0})
            assert r.status_code == 200 and r.json()["cep50_m"] > 0
    finally:
        _stop(proc)


def test_open_hands_the_browser_a_private_file_not_the_token(monkeypatch, capsys):
    opened = []
    monkeypatch.setattr("webbrowser.open", lambda url: opened.append(url) or True)
    monkeypatch.setattr(launch, "_listen", lambda host, port: socket.create_server(
        ("127.0.0.1", 0)))
    monkeypatch.setattr("uvicorn.Server.run", lambda self, sockets=None: None)
    assert launch.main(["--port", "0", "--open", "--token", "abc-123"]) == 0
    url = re.search(r"http://\S+", capsys.readouterr().out).group(0)
    assert len(opened) == 1 and opened[0].startswith("file://") and "abc-123" not in opened[0]
    path = opened[0][len("file://"):]
    assert os.stat(path).st_mode & 0o077 == 0  # this user's only
    with open(path, encoding="utf-8") as f:
        assert f'url={url}"' in f.read()
    os.unlink(path)
