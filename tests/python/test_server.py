"""The planner's JSON API through FastAPI's TestClient: its numbers are the
package's bit for bit, its overlay shows the map it was asked for, and every
bad request is refused with a status and a message naming the field."""
import base64
import copy
import io
import json
import math
import shutil
import socket
import subprocess
import sys
import tomllib
import zipfile

import numpy as np
import pytest
from fastapi.testclient import TestClient
from PIL import Image

import quorvane as qv
from quorvane.server import app as server_app
from quorvane.server import compute, documents, launch
from quorvane.server.models import MAX_BODY_BYTES, MAX_GRID_POINTS, MAX_POINTS
from conftest import ROOT, assert_bit_equal

SCENARIOS = documents.served_scenarios()  # those in time too
TIMED = [n for n in SCENARIOS if qv.load_scenario(n).time is not None]
BASE = "http://127.0.0.1"


TOKEN = "test-token"


@pytest.fixture(scope="module")
def client():
    app = server_app.create_app(token=TOKEN)
    with TestClient(app, base_url=BASE, raise_server_exceptions=False) as c:
        assert c.get(f"/login?token={TOKEN}").status_code == 200  # the cookie, then the page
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
    # The document is the file's tables, key for key (no key the file leaves out),
    # except that an element-set file travels as its two lines: no path in a document.
    text = (ROOT / "python" / "quorvane" / "scenarios" / f"{name}.toml").read_text()
    file = tomllib.loads(text)
    satellites = ("satellite", "sensor")  # a constellation's satellites are its sensors
    assert {k: v for k, v in docs[name].items() if k not in satellites} == \
        {k: v for k, v in file.items() if k not in satellites}
    for sat, on_file in zip(docs[name].get("satellite", []) + docs[name].get("sensor", []),
                            file.get("satellite", []) + file.get("sensor", [])):
        if "tle_file" in on_file:
            assert not set(sat) & set(documents.PATH_KEYS) and len(sat["tle"]) == 2
            assert sat["name"] == on_file["name"]
        else:
            assert sat == on_file
    got, want = documents.scenario(docs[name]), qv.load_scenario(name)
    assert_bit_equal(got.states(), want.states())  # over the whole window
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


def test_a_constellation_in_partial_sight_has_its_count_of_measurements_used(client, docs,
                                                                            tmp_path):
    from test_constellation_sight import FOUR_SAT_SCENARIO
    doc = client.post("/api/scenarios/parse", json={"toml": FOUR_SAT_SCENARIO}).json()
    m = client.post("/api/map", json={"scenario": doc["document"]}).json()
    (tmp_path / "four-sat.toml").write_text(FOUR_SAT_SCENARIO)
    scn = qv.load_scenario(str(tmp_path / "four-sat.toml"))
    want = scn.gdop_map()
    layers = {l["id"]: l for l in m["layers"]}
    assert set(layers) == {"measurements-used"}  # every node keeps the GEO fix
    used = layers["measurements-used"]
    assert used["on_request"] and used["label"] == "measurements used, of 4"
    assert [s["value"] for s in used["legend"]] == [0, 1, 2, 3, 4]
    # One palette index a node, the count itself, coloured as the legend says.
    img = _png(used["image"])
    assert img.mode == "P" and np.array_equal(np.asarray(img)[::-1], want.measurements_used)
    palette = img.getpalette()
    assert ["#%02x%02x%02x" % tuple(palette[3 * k:3 * k + 3]) for k in range(5)] == \
        [s["colour"] for s in used["legend"]]
    assert set(np.unique(want.measurements_used)) == {3, 4}
    from quorvane.cli.used_maps import used_line
    assert used_line(scn, want) in m["notes"]
    # None for a named configuration, masked or not, nor with the mask off.
    for d in (docs[G], {**doc["document"], "visibility": {"line_of_sight": False}}):
        m = client.post("/api/map", json={"scenario": d, "nodes": 40}).json()
        assert "measurements-used" not in [l["id"] for l in m["layers"]]
        assert not any("lost a measurement" in n for n in m["notes"])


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
    ("map", G, None, {"colour_range_m": [1e-10, 1.7e308]}, ["body", "colour_range_m"],
     "within [1e-06, 1e+12] metres"),
    ("map", G, None, {"time_utc": "2026-12-24T00:00:00Z"}, ["body", "time_utc"],
     "no time window"),
    ("map", "geo-dtfo-day", None, {"time_utc": "2026-12-24T00:00:01Z"}, ["body", "time_utc"],
     "outside the scenario's time window, 2026-12-23T00:00:00Z to 2026-12-24T00:00:00Z"),
    ("ellipse", "leo-2dfo-pass", None, {"lon": 20.0, "lat": 45.0,
                                        "time_utc": "2026-12-23T09:59:59.5Z"},
     ["body", "time_utc"], "outside the scenario's time window"),
    ("covariance", "geo-dtfo-day", None, {"points": [[10.0, 40.0]],
                                          "time_utc": "2026-12-23T06:00:00+01:00"},
     ["body", "time_utc"], "ending in Z"),
    ("map", "geo-dtfo-day", (("time", "step_s"), -600.0), {}, ["body", "scenario", "time",
                                                             "step_s"], "greater than 0"),
    ("map", "geo-dtfo-day", (("time", "start_utc"), "2026-12-23 00:00"), {},
     ["body", "scenario"], "ISO 8601 ending in Z"),
    ("map", "geo-dtfo-day", (("time", "eop_file"), "/etc/passwd"), {},
     ["body", "scenario", "time", "eop_file"], "extra fields not permitted"),
    ("map", "geo-dtfo-day", (("satellite", 0), {"name": "sat1", "tle_name": "QV-GEO-A",
                                                "tle_file": "/etc/passwd"}), {},
     ["body", "scenario", "satellite", 0, "tle_file"], "extra fields not permitted"),
    ("map", "geo-dtfo-day", (("time",), _DELETE), {}, ["body", "scenario"], "needs [time]"),
    ("map", "geo-dtfo-day", (("time", "step_s"), 1.0), {}, ["body", "scenario", "time",
                                                          "step_s"], "more than 10000 epochs"),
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
    # What the reader takes but the planner's document does not: one message an error,
    # each naming its place in the file.
    long = copy.deepcopy(text)
    long["satellite"][0]["name"] = "x" * 300
    long["target"][1]["name"] = "y" * 300
    r = client.post("/api/scenarios/parse", json={"toml": documents.to_toml(long),
                                                  "filename": "mine.toml"})
    assert r.status_code == 422
    assert [d["msg"] for d in r.json()["detail"]] == [
        "mine.toml: satellite 1.name: ensure this value has at most 200 characters",
        "mine.toml: target 2.name: ensure this value has at most 200 characters"]


def name_config(name):
    return qv.load_scenario(name).configuration


def _at(document, key):
    """The value at a field's key, a path in the document ('measurement.0.sigma_ns')."""
    v = document
    for part in key.split("."):
        v = v[int(part)] if isinstance(v, list) else v[part]
    return v


@pytest.mark.parametrize("name", [n for n in SCENARIOS if
                                  qv.load_scenario(n).configuration != "constellation"])
def test_every_field_is_a_number_of_the_document_and_a_422_names_it(client, docs, name):
    info = client.get(f"/api/scenarios/{name}").json()
    keys = [f["key"] for f in info["fields"] if f["key"] != "ellipses.probability"]
    assert [k.split(".")[1] for k in keys] == [
        n.scenario_key for n in qv.configurations.configuration(name_config(name)).numbers]
    for f in info["fields"]:
        if f["key"] != "ellipses.probability":
            assert isinstance(_at(docs[name], f["key"]), float), f
            assert f["unit"] and f["label"]
    # A negative standard deviation is refused at the key the field has.
    sigma = next(k for k in keys if k.rsplit(".", 1)[-1].startswith("sigma_"))
    doc = copy.deepcopy(docs[name])
    *path, last = sigma.split(".")
    _at(doc, ".".join(path))[last] = -1.0
    r = client.post("/api/map", json={"scenario": doc, "nodes": 20})
    assert r.status_code == 422
    locs = [".".join(map(str, d["loc"][2:])) for d in r.json()["detail"]]
    assert locs == [sigma], r.json()


@pytest.mark.parametrize("name, edit, words", [
    ("geo-constellation-europe", lambda d: d, None),
    ("geo-constellation-europe", lambda d: {**d, "target": d["target"] * 26},
     "mine.toml: target: ensure this value has at most 100 items"),
    ("geo-constellation-europe", lambda d: {**d, "title": "t" * 501},
     "mine.toml: title: ensure this value has at most 500 characters"),
    ("geo-dtfo-europe", lambda d: {**d, "reference": {**d["reference"], "height_m": 1.0,
                                                      "name": "r" * 201}},
     "mine.toml: [reference] name: ensure this value has at most 200 characters"),
])
def test_an_upload_is_read_as_its_configurations_or_refused_in_one_message(client, name, edit,
                                                                          words):
    text = documents.to_toml(edit(documents.builtin_documents()[name]))
    r = client.post("/api/scenarios/parse", json={"toml": text, "filename": "mine.toml"})
    if words is None:
        assert r.status_code == 200, r.text
        assert r.json()["configuration"] == qv.load_scenario(name).configuration
        return
    assert r.status_code == 422
    [detail] = r.json()["detail"]
    assert detail["loc"] == ["body", "toml"] and detail["msg"] == words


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
    assert formats == ["toml", "png", "tif", "geojson", "kmz"]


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


@pytest.mark.parametrize("edit, words", [
    (lambda t: t.replace('tle_file = "elements/leo-2dfo-trio-pass.tle"   # illustrative element '
                         'sets\ntle_name = "QV-LEO-1"', 'ephemeris_csv = "sat1.csv"', 1),
     "satellite 1.ephemeris_csv: the planner takes no file paths"),
    (lambda t: t + "".join(f'[[target]]\nlon_deg = {k * 0.1}\nlat_deg = 40.0\n'
                           for k in range(101)), "target: ensure this value has at most 100"),
])
def test_serve_of_a_file_the_page_cannot_edit_fails_in_one_line(tmp_path, capsys, edit, words):
    src = ROOT / "python" / "quorvane" / "scenarios"
    shutil.copytree(src / "elements", tmp_path / "elements")
    (tmp_path / "sat1.csv").write_text("time_utc,x_m,y_m,z_m,vx_m_s,vy_m_s,vz_m_s\n"
                                       "2026-12-23T09:00:00Z,7378137,0,0,0,7350,0\n"
                                       "2026-12-23T11:00:00Z,7378137,0,0,0,7350,0\n")
    path = tmp_path / "mine.toml"
    path.write_text(edit((src / "leo-2dfo-pass.toml").read_text()))
    assert launch.main([str(path), "--port", "0"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("quorvane: error: ") and words in err and err.count("\n") == 1, err


def test_serve_on_a_port_in_use_fails_in_one_line(capsys):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        assert launch.main(["--port", str(port)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"quorvane: error: cannot listen on 127.0.0.1:{port}")


# --------------------------------------------------------------------------
# Scenarios in time


@pytest.mark.parametrize("name, when", [("geo-dtfo-day", "2026-12-23T06:10:00Z"),
                                        ("leo-2dfo-pass", "2026-12-23T10:07:30Z"),
                                        ("leo-2dfo-pass", "2026-12-23T10:07:35.25Z")])
def test_a_map_and_an_ellipse_at_an_instant_are_the_frozen_scenarios(client, docs, name, when):
    info = client.get(f"/api/scenarios/{name}").json()
    scn = qv.load_scenario(name)
    w = info["window"]
    assert (w["start_utc"], w["step_s"], w["epochs"]) == (
        "2026-12-23T00:00:00Z" if name == "geo-dtfo-day" else "2026-12-23T10:00:00Z",
        scn.time.step_s, len(scn.time.utc))
    frozen = scn.at(when)
    m = client.post("/api/map", json={"scenario": docs[name], "nodes": 90,
                                      "time_utc": when}).json()
    want = frozen.gdop_map(step=m["step_deg"])
    finite = want.values[np.isfinite(want.values)]
    assert (m["min_m"], m["max_m"]) == (finite.min(), finite.max())
    assert m["time_utc"] == when and m["title"].endswith(f"at {when}")
    # The satellites at their sub-points at that instant, marked as moving.
    for got, sat in zip(m["satellites"], frozen.satellites):
        assert (got["lon"], got["lat"]) == qv.scenario.sub_point(sat.state) and got["moving"]
    # Another instant is another map.
    first = client.post("/api/map", json={"scenario": docs[name], "nodes": 90}).json()
    assert first["time_utc"] == w["start_utc"] and first["image"] != m["image"]

    t = scn.targets[1]
    got = client.post("/api/ellipse", json={"scenario": docs[name], "lon": t.lon, "lat": t.lat,
                                            "time_utc": when}).json()
    e = frozen.error_ellipse((t.lon, t.lat))
    assert (got["semi_major_m"], got["cep50_m"]) == (e.semi_major, e.cep50)
    cov = client.post("/api/covariance", json={"scenario": docs[name], "points": [[t.lon, t.lat]],
                                               "time_utc": when}).json()
    want = qv.covariance(scn.configuration, lon=[t.lon], lat=[t.lat], **frozen.common_kwargs())
    assert_bit_equal(np.array(cov["covariance"]), want)


def test_the_parsed_scenario_is_reused_and_an_edit_is_not(client, docs, monkeypatch):
    calls = []
    real = documents.scenario_from_toml
    monkeypatch.setattr(documents, "scenario_from_toml",
                        lambda *a, **k: calls.append(1) or real(*a, **k))
    d = copy.deepcopy(docs["geo-dtfo-day"])
    d["errors"]["sigma_time_ns"] = 123.0  # a document no other test sends
    for when in ("2026-12-23T01:00:00Z", "2026-12-23T02:00:00Z"):
        assert client.post("/api/map", json={"scenario": d, "nodes": 20,
                                             "time_utc": when}).status_code == 200
    assert len(calls) == 1
    d["errors"]["sigma_time_ns"] = 124.0
    r = client.post("/api/ellipse", json={"scenario": d, "lon": 10.0, "lat": 40.0})
    assert r.status_code == 200 and len(calls) == 2
    e = documents.scenario(d).error_ellipse((10.0, 40.0))
    assert r.json()["cep50_m"] == e.cep50  # the edited document's, not the cached one


@pytest.mark.parametrize("key, value", [
    ("tle_file", "elements/geo-dtfo-pair.tle"), ("ephemeris_csv", "/etc/hostname")])
def test_an_upload_naming_a_file_is_refused_without_reading_it(client, key, value,
                                                               monkeypatch, tmp_path):
    # A relative path would resolve against the server's folder: it must not be read.
    monkeypatch.chdir(ROOT / "python" / "quorvane" / "scenarios")
    text = (ROOT / "python" / "quorvane" / "scenarios" / "geo-dtfo-day.toml").read_text()
    text = text.replace('tle_file = "elements/geo-dtfo-pair.tle"', f'{key} = "{value}"', 1)
    r = client.post("/api/scenarios/parse", json={"toml": text, "filename": "mine.toml"})
    assert r.status_code == 422
    d = r.json()["detail"][0]
    assert d["loc"] == ["body", "toml"]
    assert f"mine.toml: satellite 1.{key}: this document may name no file" in d["msg"]


def test_an_upload_of_a_long_window_is_refused_before_it_is_read(client):
    doc = documents.builtin_documents()["leo-2dfo-pass"]
    doc["time"]["stop_utc"] = "2027-12-23T10:15:00Z"  # a year at 10 s
    text = documents.to_toml(doc)
    r = client.post("/api/scenarios/parse", json={"toml": text, "filename": "year.toml"})
    assert r.status_code == 422
    assert r.json()["detail"][0]["msg"].startswith(
        "year.toml: [time].step_s: a window of more than 10000 epochs")


def test_a_command_line_file_in_time_is_served_with_its_element_sets_inline(tmp_path):
    src = ROOT / "python" / "quorvane" / "scenarios"
    shutil.copytree(src / "elements", tmp_path / "elements")
    (tmp_path / "mine.toml").write_text((src / "leo-2dfo-pass.toml").read_text())
    name, doc = documents.file_document(str(tmp_path / "mine.toml"))
    assert name == "leo-2dfo-pass"
    assert all("tle" in s and "tle_file" not in s for s in doc["satellite"])
    assert_bit_equal(documents.scenario(doc).states(), qv.load_scenario("leo-2dfo-pass").states())
    # A constellation's satellite sensors from the same files.
    sensors = "".join(f'[[sensor]]\nname = "sat{k}"\nkind = "satellite"\n'
                      f'tle_file = "elements/leo-2dfo-trio-pass.tle"\ntle_name = "QV-LEO-{k}"\n'
                      f'sigma_pos_m = 10.0\n' for k in (1, 2, 3))
    fdoa = "".join(f'[[measurement]]\nkind = "fdoa"\nbetween = ["sat1", "sat{k}"]\n'
                   f'sigma_hz = 1.0\ncarrier_mhz = 1600.0\n' for k in (2, 3))
    (tmp_path / "trio.toml").write_text(
        'name = "trio"\nconfiguration = "constellation"\n[time]\n'
        'start_utc = "2026-12-23T10:00:00Z"\nstop_utc = "2026-12-23T10:15:00Z"\nstep_s = 60.0\n'
        '[region]\nlat_min_deg = 28.0\nlat_max_deg = 62.0\nlon_min_deg = -5.0\n'
        'lon_max_deg = 45.0\nstep_deg = 1.0\n' + sensors + fdoa)
    name, doc = documents.file_document(str(tmp_path / "trio.toml"))
    assert all("tle" in s and "tle_file" not in s for s in doc["sensor"])
    assert_bit_equal(documents.scenario(doc).states(),
                     qv.load_scenario(str(tmp_path / "trio.toml")).states())


# --------------------------------------------------------------------------
# Downloads of the map: read back with the tools a GIS user has

WHEN = "2026-12-23T06:10:00Z"


@pytest.fixture(scope="module")
def timed_map(docs):
    """geo-dtfo-day's 60-node map at WHEN, as the package computes it."""
    scn = qv.load_scenario("geo-dtfo-day").at(WHEN)
    reg, step = compute.grid(scn, nodes=60)
    return scn, scn.gdop_map(step=step)


def _download(client, docs, fmt, tmp_path):
    r = client.post(f"/api/download/{fmt}", json={"scenario": docs["geo-dtfo-day"], "nodes": 60,
                                                 "time_utc": WHEN})
    assert r.status_code == 200, r.text
    name = f"geo-dtfo-day-20261223T061000Z.{fmt}"
    assert r.headers["content-disposition"] == f'attachment; filename="{name}"'
    path = tmp_path / name
    path.write_bytes(r.content)
    return path, r


def test_the_geotiff_download_is_the_map_at_its_instant(client, docs, timed_map, tmp_path):
    import rasterio
    path, r = _download(client, docs, "tif", tmp_path)
    assert r.headers["content-type"] == "image/tiff"
    scn, want = timed_map
    with rasterio.open(path) as f:
        band = f.read(1)
        assert f.crs.to_epsg() == 4326 and f.tags()["SCENARIO"] == "geo-dtfo-day"
        assert f.tags()["TITLE"].endswith(f"at {WHEN}")
        step = float(want.inputs["step"])
        west, north = f.transform * (0, 0)
        assert (west, north) == (want.lon[0] - 0.5 * step, want.lat[-1] + 0.5 * step)
    # North up, float32 of the package's values, NaN where they are NaN.
    assert_bit_equal(band, want.values[::-1].astype(np.float32))
    info = subprocess.run(["gdalinfo", "-json", str(path)], capture_output=True, text=True,
                          check=True)
    assert json.loads(info.stdout)["size"] == [want.shape[1], want.shape[0]]


def _ogr_features(path: str) -> list[dict]:
    """Every feature of every layer, as GDAL reads the file (ogr2ogr to GeoJSON)."""
    listing = subprocess.run(["ogrinfo", "-ro", "-q", path], capture_output=True, text=True,
                             check=True).stdout
    layers = [line.split(": ", 1)[1].rsplit(" (", 1)[0] for line in listing.splitlines()
              if ": " in line]
    out = []
    for layer in layers:
        text = subprocess.run(["ogr2ogr", "-f", "GeoJSON", "/vsistdout/", path, layer],
                              capture_output=True, text=True, check=True).stdout
        out += json.loads(text)["features"]
    return out


def test_the_geojson_download_holds_isolines_ellipses_and_points(client, docs, timed_map,
                                                                 tmp_path):
    path, r = _download(client, docs, "geojson", tmp_path)
    assert r.headers["content-type"] == "application/geo+json"
    scn, want = timed_map
    features = _ogr_features(str(path))
    kinds = [f["properties"]["kind"] for f in features]
    assert kinds.count("ellipse") == len(scn.targets) == 4
    assert [f["properties"]["name"] for f in features if f["properties"]["kind"] != "isoline"
            and f["properties"]["kind"] != "ellipse"] == [t.name for t in scn.targets] + [
                "Rome", "sat1", "sat2"]
    levels = [f["properties"]["level"] for f in features if f["properties"]["kind"] == "isoline"]
    finite = want.values[np.isfinite(want.values)]
    assert levels == sorted(levels) and len(levels) >= 2 and levels[0] >= finite.min() * 0.5
    ell = {f["properties"]["name"]: f["properties"] for f in features
           if f["properties"]["kind"] == "ellipse"}
    e = scn.error_ellipse(scn.targets[0])
    assert (ell["Lisbon"]["semi_major_m"], ell["Lisbon"]["cep50_m"]) == (e.semi_major, e.cep50)
    sat = next(f for f in features if f["properties"]["name"] == "sat1")
    lon, lat = qv.scenario.sub_point(scn.satellites[0].state)
    assert sat["geometry"]["coordinates"] == pytest.approx([lon, lat], abs=1e-12)


def test_the_kmz_download_is_an_overlay_with_ellipses_and_points(client, docs, tmp_path):
    path, r = _download(client, docs, "kmz", tmp_path)
    assert r.headers["content-type"] == "application/vnd.google-earth.kmz"
    with zipfile.ZipFile(path) as z:
        assert z.namelist()[0] == "doc.kml" and {"map.png", "legend.png"} <= set(z.namelist())
        kml = z.read("doc.kml").decode()
        assert "<GroundOverlay>" in kml
    names = [f["properties"].get("Name") for f in _ogr_features(f"/vsizip/{path}/doc.kml")]
    assert {"Lisbon", "Stockholm", "Tunis", "Kinshasa", "Rome", "sat1", "sat2"} <= set(names)


def test_instants_frozen_at_once_from_one_cached_scenario_are_each_their_own(docs):
    # The cached scenario's orbit sources carry propagation state (SGP4's deep-space
    # integrator for a GEO pair): requests freezing it at once must not mix it.
    import concurrent.futures
    doc = docs["geo-dtfo-day"]
    scn = qv.load_scenario("geo-dtfo-day")
    whens = [f"2026-12-23T{h:02d}:{m:02d}:00Z" for h in range(0, 24, 3) for m in (0, 20, 40)]
    want = {w: scn.at(w).states()[0] for w in whens}
    compute.scenario_of(doc)  # parsed once, then shared
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads take turns often, as under load
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            got = list(pool.map(lambda w: (w, compute.scenario_of(doc, w).states()[0]),
                                whens * 4))
    finally:
        sys.setswitchinterval(switch)
    for w, states in got:
        assert_bit_equal(states, want[w])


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
    d["visibility"] = {"line_of_sight": False}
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
