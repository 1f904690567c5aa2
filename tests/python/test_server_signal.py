"""The planner's API for scenarios driven by their signal: the [signal]
document from the reader's own record, round trips, the reader's one-line
refusals beside their keys, the too-weak layer and the signal maps as the
command line computes them, each difference's signal at an ellipse, and the
signal's share of the bounded work."""
import base64
import copy
import io
import json
import re

import numpy as np
import pytest
from fastapi.testclient import TestClient
from matplotlib.colors import to_rgb
from PIL import Image

import quorvane as qv
from quorvane import configurations
from quorvane import signal as qs
from quorvane.cli import main, signal_maps
from quorvane.plot import GAPS
from quorvane.scenario import parse_scenario
from quorvane.scenario.signal import signal_keys
from quorvane.server import app as server_app
from quorvane.server import compute, documents, work
from conftest import assert_bit_equal
from test_server import _DELETE, _set

GEO = "geo-signal-europe"
BASE = "http://127.0.0.1"
TOO_WEAK = next(g for g in GAPS if g.key == "too_weak")


@pytest.fixture(scope="module")
def client():
    with TestClient(server_app.create_app(token=None), base_url=BASE,
                    raise_server_exceptions=False) as c:
        yield c


def _png(data_url):
    assert data_url.startswith("data:image/png;base64,")
    return Image.open(io.BytesIO(base64.b64decode(data_url.split(",", 1)[1])))


def _builtin(name):
    return copy.deepcopy(documents.builtin_documents()[name])


_LINK = {"eirp_dbw": 20.0, "bandwidth_mhz": 1.0, "integration_ms": 100.0, "g_over_t_db_k": 3.0}


def _named_with_signal(name, **extra):
    """A named configuration's document switched to its signal, as the page does it."""
    d = _builtin(name)
    for key in documents.signal_replaces(d["configuration"]):
        d["errors"].pop(key.split(".")[1])
    d.setdefault("signal", {}).update(_LINK, **extra)
    if "station" in d:
        d["station"]["g_over_t_db_k"] = 10.0
    return d


def _constellation_with_signal():
    """geo-constellation-europe from its signal, with a ground receiver of its own G/T."""
    d = _builtin("geo-constellation-europe")
    for m in d["measurement"]:
        m.pop("sigma_ns", None)
        m.pop("sigma_hz", None)
    d["signal"] = {**_LINK, "carrier_mhz": 14250.0, "fixed_loss_db": 1.0}
    d["sensor"].append({"name": "vienna", "kind": "ground", "lon_deg": 16.37, "lat_deg": 48.21,
                        "g_over_t_db_k": 15.0})
    d["measurement"].append({"kind": "tdoa", "between": ["sat1", "vienna"]})
    d["sensor"][1]["g_over_t_db_k"] = 1.0
    return d


DOCS = {GEO: lambda: _builtin(GEO),
        "dtfo": lambda: _named_with_signal("geo-dtfo-europe"),
        "2x1d": lambda: _named_with_signal("geo-2x1d-europe", carrier_freq_mhz=14250.0),
        "2dfo": lambda: _named_with_signal("leo-2dfo-trio"),
        "constellation": _constellation_with_signal}


@pytest.mark.parametrize("tag", [c.tag for c in configurations.ALL])
def test_the_signal_fields_are_the_readers_keys(tag):
    record = configurations.configuration(tag)
    carrier = "carrier_mhz" if tag == configurations.CONSTELLATION else "carrier_freq_mhz"
    own = {n.scenario_key for n in record.numbers}
    got = documents.signal_fields(tag)
    want = [k for k in signal_keys(carrier) if k.key not in own]
    assert [(f["key"], f["unit"], f["needed"], f["link"]) for f in got] == [
        (f"signal.{k.key}", k.unit, k.needed, k.link) for k in want]
    # A carrier the configuration's own fields hold is not a second field.
    keys = [f["key"] for f in documents.fields(tag)] + [f["key"] for f in got]
    assert len(keys) == len(set(keys))


@pytest.mark.parametrize("name", list(DOCS))
def test_a_document_driven_by_its_signal_round_trips(client, name):
    doc = DOCS[name]()
    r = client.post("/api/map", json={"scenario": doc, "nodes": 40})
    assert r.status_code == 200, r.text
    m = r.json()
    scn = documents.scenario(doc)
    assert scn.constellation.signal is not None
    want = scn.gdop_map(step=m["step_deg"])
    finite = want.values[np.isfinite(want.values)]
    assert (m["min_m"], m["max_m"]) == (finite.min(), finite.max())
    # Through the TOML download and back: the same document, the reader's same signal.
    text = client.post("/api/download/toml", json={"scenario": doc}).text
    back = client.post("/api/scenarios/parse", json={"toml": text}).json()
    assert back["document"] == json.loads(json.dumps(doc))
    assert documents.scenario(back["document"]).constellation.signal == \
        parse_scenario(text, "file.toml").constellation.signal
    # A named configuration keeps its own fields, less the sigmas the signal gives.
    tag = doc["configuration"]
    assert [f["key"] for f in back["fields"]] == [f["key"] for f in documents.fields(tag)]
    assert back["signal_replaces"] == documents.signal_replaces(tag)


@pytest.mark.parametrize("name, path, value, loc, words", [
    (GEO, ("signal", "bandwidth_mhz"), -1.0, ("signal", "bandwidth_mhz"),
     "[signal] bandwidth_mhz must be > 0, got -1"),
    (GEO, ("signal", "bandwith_mhz"), 2.0, ("signal", "bandwith_mhz"),
     "unknown key [signal] bandwith_mhz; did you mean bandwidth_mhz?"),
    (GEO, ("signal", "eirp_dbw"), "ten", ("signal", "eirp_dbw"),
     "[signal].eirp_dbw must be a number, got 'ten'"),
    (GEO, ("signal", "integration_ms"), _DELETE, ("signal", "integration_ms"),
     "[signal] needs integration_ms"),
    (GEO, ("signal", "rms_duration_ms"), 0.0, ("signal", "rms_duration_ms"),
     "[signal] rms_duration_ms must be > 0, got 0"),
    (GEO, ("measurement", 0, "sigma_ns"), 50.0, ("measurement", 0, "sigma_ns"),
     "[[measurement]] 1 sigma_ns: give either the sigmas or the signal"),
    ("dtfo", ("errors", "sigma_time_ns"), 50.0, ("errors", "sigma_time_ns"),
     "[errors] sigma_time_ns: give either the sigmas or the signal"),
    ("2x1d", ("station", "g_over_t_db_k"), _DELETE, ("station", "g_over_t_db_k"),
     "[station] needs g_over_t_db_k (its own G/T)"),
    ("constellation", ("sensor", 3, "g_over_t_db_k"), _DELETE, ("sensor", 3, "g_over_t_db_k"),
     "[[sensor]] 4 needs g_over_t_db_k (its own G/T)"),
    ("constellation", ("sensor", 3, "downlink_cn0_db_hz"), 70.0,
     ("sensor", 3, "downlink_cn0_db_hz"), "a ground receiver hears the emitter directly"),
    ("dtfo", ("signal", "g_over_t_db_k"), _DELETE, ("satellite", 0, "g_over_t_db_k"),
     "satellite 1 needs g_over_t_db_k (its own, or [signal] g_over_t_db_k)"),
    # A document names no file: a path in [signal] is an unknown key, never opened.
    (GEO, ("signal", "tle_file"), "/etc/passwd", ("signal", "tle_file"),
     "unknown key(s) tle_file in [signal]"),
])
def test_a_signal_document_is_refused_with_the_readers_line_at_its_key(client, name, path,
                                                                      value, loc, words):
    doc = _set(DOCS[name](), path, value)
    with pytest.raises(ValueError) as e:
        documents.scenario(doc)
    r = client.post("/api/map", json={"scenario": doc, "nodes": 20})
    assert r.status_code == 422
    [d] = r.json()["detail"]
    assert d["loc"] == ["body", "scenario", *loc]
    assert d["msg"] == str(e.value) and words in d["msg"] and "\n" not in d["msg"]


@pytest.mark.parametrize("value", [{"path": "/etc/passwd"}, ["/etc/passwd"], "x" * 101])
def test_a_signal_key_of_no_plain_value_is_refused_before_the_reader(client, value):
    doc = _builtin(GEO)
    doc["signal"]["eop_file"] = value
    r = client.post("/api/map", json={"scenario": doc})
    assert r.status_code == 422
    assert r.json()["detail"][0]["loc"][:3] == ["body", "scenario", "signal"]


def _grid_signal(scn, m):
    lon, lat = np.meshgrid(m.lon, m.lat)
    return qs.signal_points(scn.constellation_now().description, lon, lat)


def test_too_weak_nodes_are_their_own_layer_drawn_as_the_pictures_gap(client):
    doc = _builtin(GEO)
    r = client.post("/api/map", json={"scenario": doc, "nodes": 120}).json()
    scn = qv.load_scenario(GEO)
    m = scn.gdop_map(step=r["step_deg"])
    p = _grid_signal(scn, m)
    weak = p.too_weak & ~m.hidden
    assert weak.any() and np.array_equal(np.isnan(m.values), weak | m.hidden)
    assert [(lay["id"], lay["label"]) for lay in r["layers"]] == [("too-weak", TOO_WEAK.label)]
    img = np.asarray(_png(r["layers"][0]["image"]).convert("RGBA"))[::-1]  # south first
    k = img.shape[0] // m.values.shape[0]
    nodes = img[:, :, 3].reshape(m.values.shape[0], k, m.values.shape[1], k).max(axis=(1, 3))
    assert np.array_equal(nodes > 0, weak)
    # Filled with the gap's colour (its dots black).
    colours = {tuple(c) for c in img[img[:, :, 3] > 0][:, :3].tolist()}
    tan = tuple(int(round(c * 255)) for c in to_rgb(TOO_WEAK.colour))
    assert colours == {tan, (0, 0, 0)}
    # The overlay is clear exactly there; the share as `quorvane map` prints it.
    alpha = np.asarray(_png(r["image"]).convert("RGBA"))[::-1, :, 3]
    assert np.array_equal(alpha == 0, np.isnan(m.values))
    assert r["notes"] == [signal_maps.too_weak_line(scn, p.too_weak, m.hidden)
                          .split(": ", 1)[1]]


@pytest.mark.parametrize("product", ["output-snr", "sigma-1", "sigma-4"])
def test_the_signal_maps_are_the_command_lines(client, product):
    doc = _builtin(GEO)
    r = client.post("/api/map", json={"scenario": doc, "nodes": 100, "product": product})
    assert r.status_code == 200, r.text
    r = r.json()
    scn = qv.load_scenario(GEO)
    m = scn.gdop_map(step=r["step_deg"])
    p = _grid_signal(scn, m)
    layers = qs.signal_layers(scn.constellation_now().description)
    assert [x["id"] for x in r["products"]] == ["gdop"] + [lay.part for lay in layers]
    layer = next(lay for lay in layers if lay.part == product)
    want = layer.values(p, m.hidden)
    assert r["product"] == product and r["colour_bar"]["label"] == layer.label
    img = _png(r["image"])
    idx = np.asarray(img)[::-1]
    alpha = np.asarray(img.convert("RGBA"))[::-1, :, 3]
    assert np.array_equal(alpha == 0, np.isnan(want))
    # Colours follow the values: no larger value has a lower colour.
    ok = np.isfinite(want)
    order = np.argsort(want[ok], kind="stable")
    assert np.all(np.diff(idx[ok][order].astype(int)) >= 0)
    bar = r["colour_bar"]
    if product == "output-snr":  # dB on a linear scale, the threshold drawn red
        assert bar["log"] is False and bar["threshold"] == 10.0
        assert bar["low"] <= np.nanmin(want) and np.nanmax(want) <= bar["high"]
        assert any(f["properties"].get("threshold") for f in r["isolines"]["features"])
        assert r["layers"] == []  # its too-weak values are shown, not hidden
    else:
        assert bar["log"] is True and bar["unit"] == layer.unit
        assert [x["id"] for x in r["layers"]] == ["too-weak"]


@pytest.mark.parametrize("name, extra, loc, words", [
    ("geo-dtfo-europe", {"product": "output-snr"}, "product", "from its signal"),
    (GEO, {"product": "sigma-9"}, "product", "none of this scenario's maps"),
    (GEO, {"product": "output-snr", "colour_range_m": [1.0, 10.0]}, "colour_range_m",
     "GDOP map's scale"),
])
def test_a_signal_map_that_is_not_there_is_refused(client, name, extra, loc, words):
    r = client.post("/api/map", json={"scenario": _builtin(name), "nodes": 20, **extra})
    assert r.status_code == 422
    [d] = r.json()["detail"]
    assert d["loc"] == ["body", loc] and words in d["msg"]


def test_the_ellipse_gives_each_differences_signal_as_the_ellipse_command_prints(
        client, tmp_path, capsys):
    scn = qv.load_scenario(GEO)
    d = scn.constellation_now().description
    t = next(p for p in scn.targets if p.name == "Stockholm")
    e = client.post("/api/ellipse", json={"scenario": _builtin(GEO), "lon": t.lon,
                                          "lat": t.lat}).json()
    p = qs.signal_points(d, np.array([t.lon]), np.array([t.lat]))
    assert [x["line"] for x in e["signal"]] == qs.target_lines(d, t.lon, t.lat)
    assert_bit_equal([x["margin_db"] for x in e["signal"]], p.output_snr_db[0] - p.threshold_db)
    assert_bit_equal([x["sigma"] for x in e["signal"]],
                     p.sigma[0] * np.array([1e9, 1e9, 1.0, 1.0]))
    assert e["signal"][0]["sensors"] == ["sat1", "sat2"] and e["no_bound"] is None
    assert e["contour"] and e["cep50_m"] == scn.error_ellipse(t).cep50

    # Too weak: no ellipse, and the line `quorvane ellipse --at` prints.
    w = client.post("/api/ellipse", json={"scenario": _builtin(GEO), "lon": 10.0,
                                          "lat": 69.0}).json()
    assert main(["ellipse", GEO, "--at", "10", "69", "-o", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    assert re.match(r"no bound \(signal below the detection threshold: output SNR \d+\.\d dB "
                    r"< 10 dB\)$", w["no_bound"])
    assert w["no_bound"] in printed
    assert all(f"    {x['line']}\n" in printed for x in w["signal"])
    assert w["contour"] is None and w["cep50_m"] is None and w["visible"] is True
    assert w["note"] == f"no ellipse at 10E 69N: {w['no_bound'][10:-1]}"


def test_a_typed_scenario_has_no_signal_at_its_ellipse(client):
    e = client.post("/api/ellipse", json={"scenario": _builtin("geo-dtfo-europe"),
                                          "lon": 10.0, "lat": 45.0}).json()
    assert e["signal"] is None and e["no_bound"] is None


def test_the_signals_pass_over_a_map_is_checked_between_blocks(monkeypatch):
    scn = qv.load_scenario(GEO)
    m = scn.gdop_map(step=2.0)
    calls = []

    def check(*_):
        calls.append(1)
        if len(calls) == 3:
            raise work.Superseded("superseded by a newer request")
    monkeypatch.setattr(work, "checkpoint", lambda: check)
    monkeypatch.setattr(compute, "SIGNAL_BLOCK_BOUNDS", m.shape[1] * 4 * 5)  # 5 rows a block
    with pytest.raises(work.Superseded):
        compute.signal_grid(scn, m, "sigma-1")
    # Run to its end, its blocks make the whole grid's values.
    calls.clear()
    monkeypatch.setattr(work, "checkpoint", lambda: None)
    weak, values, layer = compute.signal_grid(scn, m, "sigma-1")
    p = _grid_signal(scn, m)
    assert weak.any() and np.array_equal(weak, p.too_weak & np.isnan(m.values) & ~m.hidden)
    assert_bit_equal(values, layer.values(p, m.hidden))
    # Without a signal map only the nodes without a value are asked: the same answer.
    assert np.array_equal(compute.signal_grid(scn, m, None)[0], weak)


def test_a_signal_map_counts_its_signal_in_the_memory_it_asks_for():
    typed = _builtin("geo-constellation-europe")
    signal = _constellation_with_signal()
    signal["region"] = typed["region"]
    limits = work.Limits(workers=1, queue=4, memory_bytes=70 << 20)
    with TestClient(server_app.create_app(token=None, limits=limits), base_url=BASE) as c:
        assert c.post("/api/map", json={"scenario": typed, "nodes": 1000}).status_code == 200
        r = c.post("/api/map", json={"scenario": signal, "nodes": 1000})
        assert r.status_code == 422
        assert r.json()["detail"][0]["loc"] == ["body", "nodes"]


# The server's own reading warns too (on its threads): the response says it.
@pytest.mark.filterwarnings("ignore::quorvane.scenario.table.UnitSlipWarning")
def test_a_signals_unit_slips_come_back_as_the_readers_warnings_beside_their_keys(client):
    import warnings
    from quorvane.scenario.table import UnitSlipWarning
    doc = _constellation_with_signal()
    doc["signal"]["bandwidth_mhz"] = 1e6  # hertz typed as megahertz
    doc["sensor"][3]["g_over_t_db_k"] = 1000.0  # a linear figure typed as dB/K
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UnitSlipWarning)
        documents.scenario(doc)
    r = client.post("/api/map", json={"scenario": doc, "nodes": 20})
    assert r.status_code == 200
    got = r.json()["warnings"]
    assert [w["msg"] for w in got] == [str(w.message) for w in caught
                                       if w.category is UnitSlipWarning]
    assert [w["loc"] for w in got] == [["signal", "bandwidth_mhz"],
                                       ["sensor", 3, "g_over_t_db_k"]]
    assert "did you mean 1 MHz? (hertz typed as megahertz)" in got[0]["msg"]
    assert client.post("/api/map", json={"scenario": _builtin(GEO), "nodes": 20}
                       ).json()["warnings"] == []


def test_a_signal_in_time_is_the_frozen_scenarios_at_the_instant(client):
    name, when = "leo-signal-pass", "2026-12-23T10:07:30Z"
    doc = _builtin(name)
    frozen = qv.load_scenario(name).at(when)
    r = client.post("/api/map", json={"scenario": doc, "nodes": 60, "time_utc": when,
                                      "product": "sigma-1"}).json()
    m = frozen.gdop_map(step=r["step_deg"])
    p = _grid_signal(frozen, m)
    want = qs.signal_layers(frozen.constellation_now().description)[1].values(p, m.hidden)
    alpha = np.asarray(_png(r["image"]).convert("RGBA"))[::-1, :, 3]
    assert np.array_equal(alpha == 0, np.isnan(want))
    t = frozen.targets[0]
    e = client.post("/api/ellipse", json={"scenario": doc, "lon": t.lon, "lat": t.lat,
                                          "time_utc": when}).json()
    assert [x["line"] for x in e["signal"]] == qs.target_lines(
        frozen.constellation_now().description, t.lon, t.lat)
    first = client.post("/api/ellipse", json={"scenario": doc, "lon": t.lon,
                                              "lat": t.lat}).json()
    assert first["signal"][0]["line"] != e["signal"][0]["line"]  # the pass moves on
