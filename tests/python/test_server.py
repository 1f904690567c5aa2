"""The planner's JSON API through FastAPI's TestClient: its numbers are the
package's bit for bit, its overlay shows the map it was asked for, and every
bad request is refused with a status and a message naming the field."""
import base64
import copy
import io
import json
import math
import socket
import tomllib

import numpy as np
import pytest
from fastapi.testclient import TestClient
from PIL import Image

import quorvane as qv
from quorvane.server import app as server_app
from quorvane.server import compute, documents, launch
from quorvane.server.models import MAX_BODY_BYTES, MAX_GRID_POINTS, MAX_POINTS
from conftest import ROOT, assert_bit_equal

SCENARIOS = documents.served_scenarios()  # the built-ins whose satellites hold still
BASE = "http://127.0.0.1"


@pytest.fixture(scope="module")
def client():
    app = server_app.create_app(allowed_hosts=list(server_app.LOOPBACK_HOSTS))
    with TestClient(app, base_url=BASE, raise_server_exceptions=False) as c:
        yield c


@pytest.fixture(scope="module")
def docs(client):
    return {n: client.get(f"/api/scenarios/{n}").json()["document"] for n in SCENARIOS}


def _png(data_url):
    assert data_url.startswith("data:image/png;base64,")
    return Image.open(io.BytesIO(base64.b64decode(data_url.split(",", 1)[1])))


def _station_on_a_node(doc):
    """geo-2x1d-europe with its ground station at height 0 on a grid node:
    that node has no value (the line of sight to the station has no direction)."""
    d = copy.deepcopy(doc)
    d["station"] = {"name": "S", "lon_deg": 2.0, "lat_deg": 48.0, "height_m": 0.0}
    d["region"] = {"lat_min_deg": 40.0, "lat_max_deg": 56.0, "lon_min_deg": -6.0,
                   "lon_max_deg": 10.0, "step_deg": 0.5}
    return d


@pytest.mark.parametrize("name", SCENARIOS)
def test_a_documents_scenario_is_the_files(client, docs, name):
    listed = {s["name"]: s for s in client.get("/api/scenarios").json()["scenarios"]}
    assert listed[name]["configuration"] == qv.load_scenario(name).configuration
    # The document is the file's tables, key for key (no key the file leaves out).
    text = (ROOT / "python" / "quorvane" / "scenarios" / f"{name}.toml").read_text()
    assert docs[name] == tomllib.loads(text)
    got, want = documents.scenario(docs[name]), qv.load_scenario(name)
    assert got.common_kwargs() == want.common_kwargs()
    assert (got.region, got.step, got.probability) == (want.region, want.step, want.probability)
    # The TOML download reads back to the same scenario.
    r = client.post("/api/download/toml", json={"scenario": docs[name]})
    assert r.status_code == 200 and r.headers["content-disposition"].endswith(f'{name}.toml"')
    again = client.post("/api/scenarios/parse", json={"toml": r.text}).json()["document"]
    assert documents.scenario(again).common_kwargs() == want.common_kwargs()


@pytest.mark.parametrize("name", SCENARIOS)
def test_the_map_is_the_packages_north_up(client, docs, name):
    r = client.post("/api/map", json={"scenario": docs[name], "nodes": 120})
    assert r.status_code == 200
    m = r.json()
    scn = qv.load_scenario(name)
    want = scn.gdop_map(step=m["step_deg"])
    assert m["shape"] == list(want.shape) and max(m["shape"]) in (119, 120)
    assert_bit_equal(m["lat"], want.lat)
    assert_bit_equal(m["lon"], want.lon)
    finite = want.values[np.isfinite(want.values)]
    assert (m["min_m"], m["max_m"]) == (finite.min(), finite.max())

    img = _png(m["image"])
    assert img.mode == "P" and img.size == (want.shape[1], want.shape[0])
    idx = np.asarray(img)[::-1]  # back to the grid's rows, south first
    # Colours follow the values: no larger value has a lower colour.
    order = np.argsort(want.values, axis=None, kind="stable")
    assert np.all(np.diff(idx.ravel()[order].astype(int)) >= 0)
    lo, hi = m["colour_bar"]["low"], m["colour_bar"]["high"]
    assert lo <= finite.min() and lo < hi
    assert m["colour_bar"]["ticks"][0] >= lo * m["colour_bar"]["scale"] * (1 - 1e-12)
    assert m["isolines"]["features"], "isolines at the colour bar's ticks"


def test_nodes_without_value_are_clear_and_hatched(client, docs):
    d = _station_on_a_node(docs["geo-2x1d-europe"])
    m = client.post("/api/map", json={"scenario": d}).json()
    img = _png(m["image"])
    alpha = np.asarray(img.convert("RGBA"))[::-1, :, 3]
    assert np.argwhere(alpha == 0).tolist() == [[16, 16]]
    assert [(l["id"], l["label"]) for l in m["layers"]] == [
        ("no-value", "no value (singular geometry)")]
    hatch = np.asarray(_png(m["layers"][0]["image"]).convert("RGBA"))[:, :, 3]
    k = hatch.shape[0] // 33
    assert hatch[::-1][16 * k:17 * k, 16 * k:17 * k].min() > 0
    assert np.count_nonzero(hatch) == k * k


def test_a_held_colour_range_is_the_one_drawn(client, docs):
    r = client.post("/api/map", json={"scenario": docs["leo-2dfo-trio"], "nodes": 50,
                                      "colour_range_m": [10.0, 1e6]}).json()
    assert (r["colour_bar"]["low"], r["colour_bar"]["high"]) == (10.0, 1e6)


@pytest.mark.parametrize("name", SCENARIOS)
def test_the_ellipse_is_the_packages(client, docs, name):
    scn = qv.load_scenario(name)
    lon, lat = scn.targets[0].lon + 0.123, scn.targets[0].lat - 0.456
    r = client.post("/api/ellipse", json={"scenario": docs[name], "lon": lon, "lat": lat,
                                          "probability": 0.5, "view_span_deg": 40.0})
    assert r.status_code == 200
    got = r.json()
    e = scn.error_ellipse((lon, lat), 0.5)
    s_major, s_minor = compute.sigma_axes(e)
    assert_bit_equal([got[k] for k in ("sigma_major_m", "sigma_minor_m", "semi_major_m",
                                       "semi_minor_m", "azimuth_deg", "cep50_m", "r95_m")],
                     [s_major, s_minor, e.semi_major, e.semi_minor, e.azimuth, e.cep50, e.r95])
    b = qv.error_budget(scn.configuration, lon=[lon], lat=[lat], **scn.common_kwargs())
    assert got["budget"] == {s: b.share[s][0] for s in b.sources}
    assert got["gdop_m"] == math.sqrt(b.total[0])
    # Drawn magnified about the target by a 1-2-5 factor, to a twentieth of the view.
    mag = got["magnification"]
    ring_lon, ring_lat = e.ring()
    assert_bit_equal(np.array(got["contour"]),
                     np.column_stack([lon + mag * (ring_lon - lon), lat + mag * (ring_lat - lat)]))
    size = np.max(np.hypot(ring_lon - lon, ring_lat - lat))
    assert mag == 1 or mag * size <= 0.05 * 40.0 < 2.5 * mag * size


def test_the_covariance_is_the_packages(client, docs):
    d = _station_on_a_node(docs["geo-2x1d-europe"])
    pts = [[2.0, 48.0], [-3.7, 40.42], [21.01, 52.23]]
    got = client.post("/api/covariance", json={"scenario": d, "points": pts}).json()
    scn = documents.scenario(d)
    want = qv.covariance("2X1D", lon=[p[0] for p in pts], lat=[p[1] for p in pts],
                         **scn.common_kwargs())
    assert got["covariance"][0] is None  # singular at the station
    assert_bit_equal(np.array(got["covariance"][1:]), want[1:])


def _set(doc, path, value):
    d = copy.deepcopy(doc)
    *parents, last = path
    node = d
    for p in parents:
        node = node[p]
    if value is _DELETE:
        del node[last]
    else:
        node[last] = value
    return d


_DELETE = object()
G = "geo-2x1d-europe"
D = "geo-dtfo-europe"


@pytest.mark.parametrize("route, scenario, edit, extra, loc, words", [
    ("map", G, (("errors", "sigma_time_ns"), -20), {},
     ["body", "scenario", "errors", "sigma_time_ns"], "greater than or equal to 0"),
    ("map", G, (("errors", "sigma_sat_pos_m"), "fifty"), {},
     ["body", "scenario", "errors", "sigma_sat_pos_m"], "not a valid float"),
    ("map", G, (("region", "lat_max_deg"), 95.0), {},
     ["body", "scenario", "region", "lat_max_deg"], "less than or equal to 90"),
    ("map", G, (("region", "step_deg"), 0.0), {},
     ["body", "scenario", "region", "step_deg"], "non-zero"),
    ("map", G, (("errors", "sigma_tmie_ns"), 5.0), {},
     ["body", "scenario", "errors", "sigma_tmie_ns"], "extra fields not permitted"),
    ("map", G, (("satellite", 0, "position_m"), [1.0, 2.0, 3.0]), {},
     ["body", "scenario"], "exactly one of geostationary_lon_deg"),
    ("map", D, (("signal",), _DELETE), {}, ["body", "scenario"], "needs signal"),
    ("map", D, (("signal", "carrier_freq_mhz"), 0.0), {},
     ["body", "scenario", "signal", "carrier_freq_mhz"], "greater than 0"),
    ("map", G, None, {"step_deg": 0.001}, ["body", "step_deg"], str(MAX_GRID_POINTS)),
    ("map", G, None, {"region": {"lat_min": -90, "lat_max": 90, "lon_min": -180,
                                 "lon_max": 180}, "nodes": 4000},
     ["body", "nodes"], str(MAX_GRID_POINTS)),
    ("map", G, None, {"nodes": 100, "step_deg": 1.0}, ["body", "nodes"], "not both"),
    ("map", G, None, {"colour_range_m": [100.0, 10.0]}, ["body", "colour_range_m"], "low < high"),
    ("map", G, None, {"time_utc": "2026-12-24T00:00:00Z"}, ["body", "time_utc"],
     "no time window"),
    ("ellipse", G, None, {"lon": 2.0, "lat": 91.0}, ["body", "lat"], "less than or equal"),
    ("ellipse", G, (("ellipses", "probability"), 1.0), {"lon": 2.0, "lat": 45.0},
     ["body", "scenario", "ellipses", "probability"], "less than 1"),
    ("covariance", G, None, {"points": [[0.0, 0.0]] * (MAX_POINTS + 1)}, ["body", "points"],
     f"at most {MAX_POINTS}"),
    ("covariance", G, None, {"points": [[0.0, 100.0]]}, ["body", "points"], "point 0"),
])
def test_a_bad_request_is_a_422_naming_the_field(client, docs, route, scenario, edit, extra,
                                                 loc, words):
    doc = docs[scenario] if edit is None else _set(docs[scenario], *edit)
    r = client.post(f"/api/{route}", json={"scenario": doc, **extra})
    assert r.status_code == 422, r.text
    detail = r.json()["detail"]
    assert any(d["loc"] == loc and words in d["msg"] for d in detail), detail


@pytest.mark.parametrize("body, words", [
    (b'{"scenario": {"configuration": "2X1D"}, "nodes": NaN}', "nodes"),
    (b'{"scenario": ' + b'[' * 100 + b']' * 100 + b'}', "scenario"),
    (b"{", "jsondecode"),
])
def test_a_malformed_body_is_a_422(client, body, words):
    r = client.post("/api/map", content=body, headers={"content-type": "application/json"})
    assert r.status_code == 422 and words in r.text


def test_non_finite_numbers_are_refused(client, docs):
    text = json.dumps({"scenario": docs[G], "lon": 2.0, "lat": 45.0}).replace(
        '"sigma_time_ns": 50.0', '"sigma_time_ns": Infinity')
    r = client.post("/api/ellipse", content=text, headers={"content-type": "application/json"})
    assert r.status_code == 422
    assert r.json()["detail"][0]["loc"] == ["body", "scenario", "errors", "sigma_time_ns"]


def test_a_large_body_is_a_413_with_or_without_a_length(client):
    big = b" " * (MAX_BODY_BYTES + 1)
    r = client.post("/api/map", content=big, headers={"content-type": "application/json"})
    assert r.status_code == 413 and str(MAX_BODY_BYTES) in r.json()["detail"]

    def chunks():  # no content-length: read up to the cap, then refused
        for _ in range(MAX_BODY_BYTES // 65536 + 2):
            yield b" " * 65536
    r = client.post("/api/map", content=chunks(), headers={"content-type": "application/json"})
    assert r.status_code == 413


def test_an_uploaded_file_meets_the_files_checks(client):
    text = documents.builtin_documents()[G]
    bad = documents.to_toml({**text, "errors": {"sigma_time_ns": 50.0}})
    r = client.post("/api/scenarios/parse", json={"toml": bad, "filename": "mine.toml"})
    assert r.status_code == 422
    assert r.json()["detail"][0]["loc"] == ["body", "toml"]
    assert "mine.toml: [errors] needs sigma_sat_pos_m" in r.json()["detail"][0]["msg"]
    r = client.post("/api/scenarios/parse", json={"toml": "configuration = ["})
    assert r.status_code == 422 and "not valid TOML" in r.text


@pytest.mark.parametrize("path", ["/api/scenarios/..%2F..%2Fetc%2Fpasswd",
                                  "/api/scenarios/geo-2x1d-europe.toml", "/docs", "/redoc",
                                  "/static/../app.py"])
def test_no_path_reaches_the_file_system(client, path):
    r = client.get(path)
    assert r.status_code == 404


def test_an_internal_failure_is_a_short_500(client, docs, monkeypatch, caplog):
    def boom(*a, **k):
        raise RuntimeError("secret detail /home/user")
    monkeypatch.setattr(compute, "map_response", boom)
    r = client.post("/api/map", json={"scenario": docs[G]})
    assert r.status_code == 500
    assert r.json() == {"detail": "internal error; the server's log has the details"}
    assert "secret" in caplog.text  # in the server's log, not the response


def test_same_origin_only(client):
    r = client.options("/api/map", headers={"origin": "http://evil.example",
                                            "access-control-request-method": "POST"})
    assert "access-control-allow-origin" not in r.headers
    r = client.get("/api/scenarios", headers={"origin": "http://evil.example"})
    assert "access-control-allow-origin" not in r.headers
    assert "default-src 'self'" in r.headers["content-security-policy"]
    assert client.get("/api/scenarios", headers={"host": "evil.example"}).status_code == 400


def test_the_page_and_the_schema(client):
    page = client.get("/")
    assert page.status_code == 200 and "/static/vendor/leaflet/leaflet.min.js" in page.text
    assert "http" not in page.text.replace("http-equiv", "")  # nothing from elsewhere
    for asset in ("/static/app.js", "/static/style.css", "/static/vendor/leaflet/leaflet.css"):
        assert client.get(asset).status_code == 200
    paths = client.get("/openapi.json").json()["paths"]
    assert {"/api/map", "/api/ellipse", "/api/covariance", "/api/scenarios",
            "/api/download/{fmt}"} <= set(paths)
    formats = [f["id"] for f in client.get("/api/downloads").json()]
    assert formats == ["toml", "png"]


def test_the_png_download_is_the_map_picture(client, docs):
    r = client.post("/api/download/png", json={"scenario": docs["leo-2dfo-trio"], "nodes": 80})
    assert r.status_code == 200 and r.headers["content-type"] == "image/png"
    assert r.headers["content-disposition"] == 'attachment; filename="leo-2dfo-trio.png"'
    assert Image.open(io.BytesIO(r.content)).size[0] > 600


def test_serve_says_when_it_listens_beyond_this_machine(monkeypatch, capsys):
    bound = []

    def fake_listen(host, port):  # the test itself listens on loopback only
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        bound.append(host)
        return s
    monkeypatch.setattr(launch, "_listen", fake_listen)
    monkeypatch.setattr("uvicorn.Server.run", lambda self, sockets=None: None)
    assert launch.main(["--host", "192.0.2.7", "--port", "0"]) == 0
    out = capsys.readouterr().out
    assert bound == ["192.0.2.7"] and "listening on 192.0.2.7 (not only this machine)" in out
    assert launch.main(["--port", "0"]) == 0
    out = capsys.readouterr().out
    assert "not only" not in out and out.startswith("quorvane serve: http://127.0.0.1:")


@pytest.mark.parametrize("argv, words", [
    (["no-such-scenario"], "no scenario file or built-in scenario named 'no-such-scenario'"),
    (["--port", "70000"], "--port must lie in [0, 65535]"),
])
def test_serve_fails_in_one_line(argv, words, capsys):
    assert launch.main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith("quorvane: error: ") and words in err and err.count("\n") == 1


def test_serve_on_a_port_in_use_fails_in_one_line(capsys):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        assert launch.main(["--port", str(port)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"quorvane: error: cannot listen on 127.0.0.1:{port}")


def test_out_of_sight_nodes_are_their_own_layer(client, docs):
    # The wide GEO pair: nodes beyond the horizon are "no line of sight", not
    # "no value"; an ellipse there has no contour and says why.
    name = "geo-2x1d-wide"
    m = client.post("/api/map", json={"scenario": docs[name], "nodes": 60}).json()
    want = qv.load_scenario(name).gdop_map(step=m["step_deg"])
    assert want.hidden.any()
    assert [l["id"] for l in m["layers"]] == ["no-line-of-sight"]
    assert m["layers"][0]["label"] == "no line of sight"
    hatch = np.asarray(_png(m["layers"][0]["image"]).convert("RGBA"))[:, :, 3]
    k = hatch.shape[0] // want.shape[0]
    assert np.count_nonzero(hatch) == k * k * np.count_nonzero(want.hidden)
    r = client.post("/api/ellipse", json={"scenario": docs[name], "lon": -99.13,
                                          "lat": 19.43}).json()
    assert r["visible"] is False and r["contour"] is None and r["semi_major_m"] is None
    assert "out of sight" in r["note"]
    # Without the mask the same nodes have the library's values.
    d = copy.deepcopy(docs[name])
    d["visibility"] = {"mask": False}
    m = client.post("/api/map", json={"scenario": d, "nodes": 60}).json()
    assert m["layers"] == []


def test_a_region_across_180_is_the_packages(client, docs):
    name = "geo-dtfo-pacific"
    m = client.post("/api/map", json={"scenario": docs[name], "nodes": 60}).json()
    want = qv.load_scenario(name).gdop_map(step=m["step_deg"])
    assert m["shape"] == list(want.shape) and want.lon[-1] > 180.0
    assert_bit_equal(m["lon"], want.lon)
    r = client.post("/api/map", json={"scenario": docs[name], "step_deg": 1.0, "region": {
        "lat_min": -30.0, "lat_max": -10.0, "lon_min": 170.0, "lon_max": -170.0}}).json()
    assert r["shape"] == [21, 21] and r["lon"][0] == 170.0 and r["lon"][-1] == 190.0
