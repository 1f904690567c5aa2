"""The planner page in headless Chromium against a real `quorvane serve`:
what a user does (load, drag, click, type a bad value) and what they see."""
import hashlib
import json
import math

import httpx
import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

import quorvane as qv
from quorvane import timescale
from quorvane.scenario import sub_point
from quorvane.server import documents
from conftest import SCENARIO


def _wait(driver, cond, timeout=20, what="condition"):
    return WebDriverWait(driver, timeout).until(lambda d: cond(d), message=f"waiting for {what}")


def _map_count(driver) -> int:
    return int(driver.execute_script("return document.body.dataset.mapCount || 0"))


def _settled(driver, after: int) -> bool:
    """A map newer than `after` is drawn and no request is pending."""
    return driver.execute_script(
        "const s = window.planner && window.planner.state;"
        "return !!s && (+document.body.dataset.mapCount || 0) > arguments[0] && !s.inflight"
        " && !s.dirty && !document.body.dataset.busy;", after)


def _overlay_hash(driver) -> str:
    src = driver.find_element(By.CSS_SELECTOR, "img.gdop-overlay").get_attribute("src")
    assert src.startswith("data:image/png;base64,")
    return hashlib.sha256(src.encode()).hexdigest()


def _open(driver, server):
    driver.get(server.url + "/")
    _wait(driver, lambda d: _settled(d, 0), what="the first map")
    driver.get_log("browser")  # only what follows the load is checked by later tests


def _console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def _field(driver, key):
    return driver.find_element(By.CSS_SELECTOR, f'.field[data-key="{key}"]')


def _type(driver, key, text):
    inp = _field(driver, key).find_element(By.TAG_NAME, "input")
    inp.send_keys(Keys.CONTROL, "a")
    inp.send_keys(text)


def _field_error(driver, key) -> str:
    return _field(driver, key).find_element(By.CSS_SELECTOR, ".field-error").text


def test_page_loads_everything_from_loopback_without_console_errors(server, driver, artefacts):
    driver.get_log("performance")
    driver.get(server.url + "/")
    _wait(driver, lambda d: _settled(d, 0), what="the first map")
    _wait(driver, lambda d: d.execute_script(
        "return document.querySelectorAll('.leaflet-coast-pane path').length") > 0,
        what="the coastlines")
    # Every request the page makes, and any network request at all (the
    # browser's own pages, e.g. chrome://new-tab-page, load chrome:// files).
    local = (server.url + "/", "data:", "blob:")
    page, network = [], []
    for entry in driver.get_log("performance"):
        msg = json.loads(entry["message"])["message"]
        if msg["method"] == "Network.requestWillBeSent":
            url = msg["params"]["request"]["url"]
            if msg["params"].get("documentURL", "").startswith(server.url + "/"):
                page.append(url)
            if url.split(":", 1)[0] in ("http", "https", "ws", "wss"):
                network.append(url)
    page += driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    assert any(u.endswith("/api/map") for u in page)
    outside = [u for u in page + network if not u.startswith(local)]
    assert outside == [], f"requests leaving 127.0.0.1: {outside}"
    assert _console_errors(driver) == []
    # The overlay, its colour bar and isolines, the markers of the scenario.
    assert driver.find_element(By.CSS_SELECTOR, "img.gdop-overlay").is_displayed()
    ticks = [t.text for t in driver.find_elements(By.CSS_SELECTOR, ".colour-bar .tick")]
    assert len(ticks) >= 3 and "GDOP (m)" in driver.find_element(By.CSS_SELECTOR, ".colour-bar").text
    assert driver.find_elements(By.CSS_SELECTOR, ".leaflet-iso-pane path")
    kinds = sorted(e.get_attribute("data-kind") for e in
                   driver.find_elements(By.CSS_SELECTOR, ".leaflet-marker-pane .mk-icon"))
    assert kinds == ["reference", "satellite", "satellite", "station",
                     "target", "target", "target", "target"]
    driver.save_screenshot(str(artefacts / "loaded.png"))


def test_dragging_a_marker_changes_the_overlay(server, driver, artefacts):
    _open(driver, server)
    before, n = _overlay_hash(driver), _map_count(driver)
    station = driver.find_element(By.CSS_SELECTOR, ".mk-station")
    lon0 = driver.execute_script("return window.planner.state.doc.station.lon_deg")
    (ActionChains(driver).click_and_hold(station).move_by_offset(30, 20).move_by_offset(50, 30)
     .release().perform())
    _wait(driver, lambda d: _settled(d, n), what="the map after the drag")
    lon1 = driver.execute_script("return window.planner.state.doc.station.lon_deg")
    assert lon1 > lon0 + 1.0  # 80 px east at this zoom is several degrees
    assert _overlay_hash(driver) != before
    # The release ends the drag; it is not a click asking for an ellipse.
    assert driver.find_element(By.ID, "ellipse-panel").get_attribute("data-count") == "0"
    assert _console_errors(driver) == []
    driver.save_screenshot(str(artefacts / "dragged.png"))


def _length(m):
    return f"{m / 1000:.3f} km" if abs(m) >= 10000 else f"{m:.1f} m"


def test_click_draws_the_ellipse_the_python_api_gives(server, driver, artefacts):
    _open(driver, server)
    # A point in the Bay of Biscay, clicked where the map shows it.
    x, y = driver.execute_script(
        "const m = window.planner.map, p = m.latLngToContainerPoint([45.5, -6.0]),"
        " s = m.getSize(); return [p.x - s.x / 2, p.y - s.y / 2];")
    ActionChains(driver).move_to_element_with_offset(
        driver.find_element(By.ID, "map"), int(x), int(y)).click().perform()
    panel = driver.find_element(By.ID, "ellipse-panel")
    _wait(driver, lambda d: int(panel.get_attribute("data-count")) >= 1, what="the ellipse")
    lon, lat = float(panel.get_attribute("data-lon")), float(panel.get_attribute("data-lat"))
    assert abs(lon + 6.0) < 0.5 and abs(lat - 45.5) < 0.5

    scn = qv.load_scenario(SCENARIO)
    e = scn.error_ellipse((lon, lat))
    sigma_major, sigma_minor = e.sigma_major, e.sigma_minor
    budget = qv.error_budget(scn.configuration, lon=[lon], lat=[lat], **scn.common_kwargs())
    want = {"gdop_m": _length(math.sqrt(budget.total[0])),
            "sigma_major_m": _length(sigma_major), "sigma_minor_m": _length(sigma_minor),
            "semi_major_m": _length(e.semi_major), "semi_minor_m": _length(e.semi_minor),
            "azimuth_deg": f"{e.azimuth:.1f}°", "cep50_m": _length(e.cep50),
            "r95_m": _length(e.r95)}
    got = {k: panel.find_element(By.CSS_SELECTOR, f'tr[data-key="{k}"] td.value').text
           for k in want}
    assert got == want
    shares = {s: panel.find_element(By.CSS_SELECTOR, f'.bar[data-key="{s}"] .pct').text
              for s in budget.sources}
    assert shares == {s: f"{budget.share[s][0] * 100:.1f} %" for s in budget.sources}
    assert "semi-major axis (95 %)" in panel.text

    # Drawn: the magnified contour, its magnification stated in the panel and the legend.
    drawn = panel.find_element(By.CSS_SELECTOR, 'tr[data-key="drawn"] td.value').text
    assert drawn == "to scale" or drawn.startswith("magnified ×")
    assert driver.find_elements(By.CSS_SELECTOR, "path.error-ellipse")
    assert drawn in driver.find_element(By.CSS_SELECTOR, ".legend").text
    assert _console_errors(driver) == []
    driver.save_screenshot(str(artefacts / "ellipse.png"))


def test_a_bad_value_shows_a_message_and_the_page_keeps_working(server, driver, artefacts):
    _open(driver, server)
    key = "errors.sigma_time_ns"
    first, n = _overlay_hash(driver), _map_count(driver)

    # Refused by the server: the 422 names the key, beside the field.
    _type(driver, key, "-20")
    _wait(driver, lambda d: "greater than or equal to 0" in _field_error(d, key),
          what="the server's message")
    assert key in _field_error(driver, key)
    _wait(driver, lambda d: not d.execute_script("return window.planner.state.inflight"))
    assert _map_count(driver) == n  # the last good map stays
    driver.save_screenshot(str(artefacts / "bad-value.png"))

    # Not a number: caught on the page, nothing sent.
    _type(driver, key, "fifty")
    _wait(driver, lambda d: "not a number" in _field_error(d, key), what="the page's message")

    # A good value clears the message and brings a new map.
    _type(driver, key, "20")
    _wait(driver, lambda d: _settled(d, n) and _field_error(d, key) == "",
          what="the map after the fix")
    assert _overlay_hash(driver) != first
    assert driver.execute_script("return window.planner.state.doc.errors.sigma_time_ns") == 20
    # The 422 is a failed request the console reports; nothing else may be.
    errors = [e for e in _console_errors(driver) if "422" not in e["message"]]
    assert errors == []


@pytest.mark.parametrize("path, body, headers, status", [
    ("/api/map", b"{", {"content-type": "application/json"}, 422),
    ("/api/map", b"[1, 2, 3]", {"content-type": "application/json"}, 422),
    ("/api/map", b'{"scenario": {"configuration": NaN}}', {"content-type": "application/json"},
     422),
    ("/api/ellipse", b"\xff\xfe\x00garbage", {"content-type": "application/json"}, 422),
    ("/api/map", b"x" * (2 << 20), {"content-type": "application/json"}, 413),
    ("/api/scenarios/parse", b'{"toml": "configuration = ["}',
     {"content-type": "application/json"}, 422),
    ("/api/download/exe", b"{}", {"content-type": "application/json"}, 422),
    ("/api/map", b"{}", {}, 415),
    ("/api/map", b"{}", {"content-type": "text/plain"}, 415),
])
def test_the_server_stays_up_after_a_malformed_request(server, path, body, headers, status):
    r = httpx.post(server.url + path, content=body, headers={**headers, **server.auth},
                   timeout=30)
    assert r.status_code == status
    assert "Traceback" not in r.text and "File \"" not in r.text
    assert server.alive()
    assert httpx.get(server.url + "/api/scenarios", headers=server.auth,
                     timeout=30).status_code == 200


def test_the_page_works_after_malformed_requests(server, driver):
    httpx.post(server.url + "/api/map", content=b"{nonsense", headers=server.auth, timeout=30)
    _open(driver, server)
    assert server.alive()
    assert driver.find_element(By.CSS_SELECTOR, "img.gdop-overlay").is_displayed()


def test_an_uploaded_scenario_opens_and_shows_nodes_without_value(server, driver, artefacts,
                                                                   tmp_path):
    from quorvane.server import documents
    _open(driver, server)
    upload = driver.find_element(By.ID, "upload")

    bad = tmp_path / "broken.toml"
    bad.write_text('configuration = "2X1D"\n[region]\nlat_min_deg = 1\n')
    upload.send_keys(str(bad))
    _wait(driver, lambda d: "broken.toml" in d.find_element(By.ID, "message").text,
          what="the reader's message")

    # The ground station at height 0 on a grid node: that node has no value.
    doc = documents.builtin_documents()[SCENARIO]
    doc["name"] = "station-on-a-node"
    doc["station"] = {"name": "Orléans", "lon_deg": 2.0, "lat_deg": 48.0, "height_m": 0.0}
    doc["region"] = {"lat_min_deg": 40.0, "lat_max_deg": 56.0, "lon_min_deg": -6.0,
                     "lon_max_deg": 10.0, "step_deg": 0.5}
    good = tmp_path / "mine.toml"
    good.write_text(documents.to_toml(doc), encoding="utf-8")
    n = _map_count(driver)
    upload.send_keys(str(good))
    _wait(driver, lambda d: _settled(d, n), what="the uploaded scenario's map")
    assert driver.find_element(By.ID, "scenario-select").get_attribute("value") == "upload:mine.toml"
    assert driver.find_element(By.ID, "message").text == ""
    n = _map_count(driver)
    inp = driver.find_element(By.ID, "nodes")
    inp.send_keys(Keys.CONTROL, "a")
    inp.send_keys("33")  # step 16 / 32 = 0.5 degrees: a node on the station
    _wait(driver, lambda d: _settled(d, n) and d.find_elements(
        By.CSS_SELECTOR, "img.layer-no-value"), what="the layer of nodes without value")
    assert "no value (singular geometry)" in driver.find_element(By.CSS_SELECTOR, ".legend").text
    assert "Orléans" in driver.find_element(By.CSS_SELECTOR, ".leaflet-tooltip-pane").text
    assert _console_errors(driver) == [] or all(
        "422" in e["message"] for e in _console_errors(driver))
    driver.save_screenshot(str(artefacts / "uploaded.png"))


def _select(driver, name):
    from selenium.webdriver.support.ui import Select
    n = _map_count(driver)
    Select(driver.find_element(By.ID, "scenario-select")).select_by_value(name)
    _wait(driver, lambda d: _settled(d, n) and d.execute_script(
        "return window.planner.state.doc.name") == name, what=f"the map of {name}")


def _satellite_markers(driver):
    """[lat, lon] of each satellite marker as Leaflet holds it."""
    return driver.execute_script(
        "return window.planner.state.satMarkers.map(m => [m.getLatLng().lat, m.getLatLng().lng]);")


@pytest.mark.parametrize("name", documents.served_scenarios())
def test_each_scenario_shows_its_satellites_where_they_are_and_drags_them(server, driver, name):
    _open(driver, server)
    if name != SCENARIO:  # the page opens with SCENARIO
        _select(driver, name)
    scn = qv.load_scenario(name)
    moving = any(s.moving for s in scn.satellites)
    want = []
    for sat in scn.at().satellites:  # a scenario in time: at its first epoch
        lon, lat = sub_point(sat.state)
        want.append((lat, lon))
    # Each marker's centre, in the map's pixels, against the package's geodetic
    # sub-point (a geocentric one is up to 0.19 degree off): within two pixels.
    px = driver.execute_script(
        "const m = window.planner.map, a = m.containerPointToLatLng([0, 0]),"
        " b = m.containerPointToLatLng([2, 2]); return Math.abs(b.lng - a.lng);")
    got = driver.execute_script(
        "const m = window.planner.map, r = m.getContainer().getBoundingClientRect();"
        "return [...document.querySelectorAll('.mk-icon[data-kind=satellite]')].map(e => {"
        " const b = e.getBoundingClientRect();"
        " const ll = m.containerPointToLatLng([b.left + b.width / 2 - r.left,"
        "                                     b.top + b.height / 2 - r.top]);"
        " return [ll.lat, ll.lng]; });")
    assert len(got) == len(want)
    for (lat, lon), (wlat, wlon) in zip(got, want):
        # Across 180 a marker sits at the copy of its longitude within the view.
        dlon = (lon - wlon + 180.0) % 360.0 - 180.0
        assert abs(lat - wlat) < px and abs(dlon) < px, (got, want, px)

    before, n = _overlay_hash(driver), _map_count(driver)
    doc = driver.execute_script("return JSON.stringify(window.planner.state.doc.satellite)")
    placed = _satellite_markers(driver)
    sat = driver.find_elements(By.CSS_SELECTOR, ".mk-satellite")[0]
    ActionChains(driver).click_and_hold(sat).move_by_offset(20, -20).move_by_offset(20, -20) \
        .release().perform()
    if moving:
        # An element-set satellite follows its orbit: a drag moves the view, not the satellite.
        assert driver.execute_script(
            "return JSON.stringify(window.planner.state.doc.satellite)") == doc
        assert _satellite_markers(driver) == placed
        assert not driver.find_elements(By.CSS_SELECTOR, ".leaflet-marker-draggable "
                                                         ".mk-satellite")
    else:
        _wait(driver, lambda d: _settled(d, n), what="the map after moving a satellite")
        assert _overlay_hash(driver) != before
    assert _console_errors(driver) == []


_SPY = """
window.__sent = [];
if (!window.__realFetch) window.__realFetch = window.fetch;
window.fetch = (path, init) => {
  if (init && init.body) window.__sent.push([path, JSON.parse(init.body).time_utc || null]);
  return window.__realFetch(path, init);
};
"""


@pytest.mark.parametrize("name, steps, when, target", [
    ("geo-dtfo-day", 36, "2026-12-23T06:00:00Z", "Lisbon"),
    ("leo-2dfo-pass", 30, "2026-12-23T10:05:00Z", "Warsaw"),
])
def test_the_time_slider_moves_the_satellites_and_changes_the_map(server, driver, artefacts,
                                                                  name, steps, when, target):
    _open(driver, server)
    _select(driver, name)
    scn = qv.load_scenario(name)
    section = driver.find_element(By.ID, "time-section")
    assert section.is_displayed()
    slider = driver.find_element(By.ID, "time-slider")
    assert int(slider.get_attribute("max")) == len(scn.time.utc) - 1
    start = timescale.format_utc(scn.time.utc[0])
    label = driver.find_element(By.ID, "time-label")
    assert label.text.startswith(start.replace("T", " ").replace("Z", " UTC"))
    for got, sat in zip(_satellite_markers(driver), scn.at().satellites):
        lon, lat = sub_point(sat.state)
        assert got == pytest.approx([lat, lon], abs=1e-9)

    # The ellipse at a target, then the slider moved by the keyboard, as a user does.
    driver.execute_script(_SPY)
    panel = driver.find_element(By.ID, "ellipse-panel")
    driver.find_element(By.CSS_SELECTOR, f'.mk-icon[data-name="{target}"]').click()
    _wait(driver, lambda d: panel.get_attribute("data-count") == "1", what="the ellipse")
    cep_before = panel.find_element(By.CSS_SELECTOR, 'tr[data-key="cep50_m"] td.value').text
    driver.save_screenshot(str(artefacts / f"time-{name}-start.png"))
    before, n = _overlay_hash(driver), _map_count(driver)
    slider.send_keys(*[Keys.ARROW_RIGHT] * steps)
    _wait(driver, lambda d: _settled(d, n) and d.execute_script(
        "return window.planner.state.timeUtc") == when, what="the map at the new time")
    _wait(driver, lambda d: _settled(d, n) and int(panel.get_attribute("data-count")) >= 2,
          what="the ellipse at the new time")
    assert label.text.startswith(when.replace("T", " ").replace("Z", " UTC"))
    assert f"epoch {steps + 1} of {len(scn.time.utc)}" in label.text
    assert _overlay_hash(driver) != before
    assert driver.find_element(By.ID, "status").text.splitlines()[0].endswith(f"at {when}")

    # Satellites at their sub-points at that time; the ellipse the frozen scenario's.
    frozen = scn.at(when)
    for got, sat in zip(_satellite_markers(driver), frozen.satellites):
        lon, lat = sub_point(sat.state)
        assert got == pytest.approx([lat, lon], abs=1e-9)
    t = next(p for p in scn.targets if p.name == target)
    e = frozen.error_ellipse(t)
    cep = panel.find_element(By.CSS_SELECTOR, 'tr[data-key="cep50_m"] td.value').text
    assert cep == _length(e.cep50) and cep != cep_before
    # Every map and ellipse request carried an instant; the last ones this one.
    sent = driver.execute_script("return window.__sent")
    assert sent and all(t is not None for _, t in sent)
    assert {p for p, t in sent if t == when} == {"/api/map", "/api/ellipse"}
    assert _console_errors(driver) == []
    driver.save_screenshot(str(artefacts / f"time-{name}-later.png"))


def test_a_download_clicked_is_the_file_of_the_time_shown(server, driver):
    from conftest import DOWNLOADS
    _open(driver, server)
    _select(driver, "geo-dtfo-day")
    n = _map_count(driver)
    slider = driver.find_element(By.ID, "time-slider")
    slider.send_keys(*[Keys.ARROW_RIGHT] * 3)
    _wait(driver, lambda d: _settled(d, n) and d.execute_script(
        "return window.planner.state.timeUtc") == "2026-12-23T00:30:00Z", what="00:30")
    driver.find_element(By.CSS_SELECTOR, '#downloads button[data-format="geojson"]').click()
    path = DOWNLOADS / "geo-dtfo-day-20261223T003000Z.geojson"
    _wait(driver, lambda d: path.exists() and path.stat().st_size > 0, timeout=30,
          what=f"{path.name} in {DOWNLOADS}")
    data = json.loads(path.read_text())
    assert data["title"].endswith("at 2026-12-23T00:30:00Z")
    kinds = [f["properties"]["kind"] for f in data["features"]]
    assert kinds.count("ellipse") == 4 and kinds.count("satellite") == 2 and "isoline" in kinds
    frozen = qv.load_scenario("geo-dtfo-day").at("2026-12-23T00:30:00Z")
    sat = next(f for f in data["features"] if f["properties"]["name"] == "sat2")
    assert sat["geometry"]["coordinates"] == list(sub_point(
        frozen.satellites[1].state))
    assert _console_errors(driver) == []


_BUSY_SPY = """
window.__busy = [];
new MutationObserver(() => {
  const el = document.getElementById("busy");
  if (!el.hidden) window.__busy.push(el.textContent);
}).observe(document.getElementById("busy"), {childList: true, subtree: true, attributes: true});
"""


def test_the_page_shows_what_the_server_is_doing_and_how_long_it_took(server, driver, artefacts):
    _open(driver, server)
    driver.execute_script(_BUSY_SPY)
    n = _map_count(driver)
    inp = driver.find_element(By.ID, "nodes")
    inp.send_keys(Keys.CONTROL, "a")
    inp.send_keys("1500")
    _wait(driver, lambda d: _settled(d, n), what="the 1500-node map")
    seen = driver.execute_script("return window.__busy")
    assert any(t.startswith("computing the map…") and t.endswith(" s") for t in seen), seen
    assert driver.find_element(By.ID, "busy").is_displayed() is False
    status = driver.find_element(By.ID, "status").text
    assert "1500 × 1500 map in " in status and status.endswith(" ms")
    # A download: prepared, then its time stated.
    driver.execute_script("window.__busy = [];")
    driver.find_element(By.CSS_SELECTOR, '#downloads button[data-format="png"]').click()
    _wait(driver, lambda d: "prepared in" in d.find_element(By.ID, "download-status").text,
          timeout=60, what="the picture's download")
    assert any(t.startswith("preparing the map picture (PNG)…")
               for t in driver.execute_script("return window.__busy"))
    text = driver.find_element(By.ID, "download-status").text
    assert text.startswith("geo-2x1d-europe.png: prepared in ") and text.endswith(" s")
    assert _console_errors(driver) == []
    driver.save_screenshot(str(artefacts / "busy-after.png"))


def test_out_of_sight_nodes_keep_their_legend_and_a_point_there_says_so(server, driver,
                                                                       artefacts):
    _open(driver, server)
    _select(driver, "geo-2x1d-wide")
    legend = driver.find_element(By.CSS_SELECTOR, ".legend")
    assert "no line of sight" in legend.text
    assert legend.find_elements(By.CSS_SELECTOR, ".hatch-no-line-of-sight")
    assert "clipped at the 98th percentile" in driver.find_element(
        By.CSS_SELECTOR, ".colour-bar").text
    # Mexico City is beyond the horizon of the GEO pair: clicked there, the panel
    # says why there is no ellipse.
    driver.execute_script("window.planner.map.setView([19.43, -99.13], 3, {animate: false})")
    x, y = driver.execute_script(
        "const m = window.planner.map, p = m.latLngToContainerPoint([19.43, -99.13]),"
        " s = m.getSize(); return [p.x - s.x / 2, p.y - s.y / 2];")
    panel = driver.find_element(By.ID, "ellipse-panel")
    count = int(panel.get_attribute("data-count"))
    ActionChains(driver).move_to_element_with_offset(
        driver.find_element(By.ID, "map"), int(x), int(y)).click().perform()
    _wait(driver, lambda d: int(panel.get_attribute("data-count")) > count, what="the answer")
    drawn = panel.find_element(By.CSS_SELECTOR, 'tr[data-key="drawn"] td.value').text
    assert drawn == "not drawn: out of sight"
    assert "out of sight" in driver.find_element(By.ID, "ellipse-note").text
    assert "pole" not in panel.text
    # The legend of the map's layers stays beside the ellipse's entry.
    assert "no line of sight" in legend.text
    driver.save_screenshot(str(artefacts / "out-of-sight.png"))
    assert _console_errors(driver) == []


def test_map_this_view_zoomed_out_sends_a_region_on_the_globe(server, driver):
    _open(driver, server)
    driver.execute_script("window.planner.map.setView([0, 40], -1, {animate: false})")
    n = _map_count(driver)
    driver.find_element(By.ID, "map-view").click()
    _wait(driver, lambda d: _settled(d, n), what="the map of the whole view")
    r = driver.execute_script("return window.planner.state.doc.region")
    assert -90 <= r["lat_min_deg"] < r["lat_max_deg"] <= 90
    assert (r["lon_min_deg"], r["lon_max_deg"]) == (-180, 180)
    assert driver.find_element(By.ID, "message").text == ""
    # A later edit works too (the region is one the server takes).
    n = _map_count(driver)
    _type(driver, "errors.sigma_time_ns", "30")
    _wait(driver, lambda d: _settled(d, n), what="the map after an edit")
    assert driver.find_element(By.ID, "message").text == ""


def _place_input(driver, key):
    return driver.find_element(By.CSS_SELECTOR, f'#places .field[data-key="{key}"] input')


def _type_place(driver, key, text):
    inp = _place_input(driver, key)
    inp.send_keys(Keys.CONTROL, "a")
    inp.send_keys(text)


def _marker_at(driver, kind, name):
    """[lat, lon] of a marker as Leaflet holds it, found by its kind and name."""
    return driver.execute_script(
        "const e = [...document.querySelectorAll('.mk-icon')].find(e => e.dataset.kind ==="
        " arguments[0] && e.dataset.name === arguments[1]); if (!e) return null;"
        "let ll = null; window.planner.map.eachLayer(l => { if (l.getElement &&"
        " l.getElement() === e) ll = l.getLatLng(); }); return ll && [ll.lat, ll.lng];",
        kind, name)


def test_coordinates_are_typed_and_targets_added_and_removed(server, driver, artefacts):
    _open(driver, server)
    doc = driver.execute_script("return window.planner.state.doc")
    # Every marker has its fields, with the document's values.
    assert float(_place_input(driver, "station.lon_deg").get_attribute("value")) == \
        doc["station"]["lon_deg"]
    assert float(_place_input(driver, "satellite.1.geostationary_lon_deg")
                 .get_attribute("value")) == doc["satellite"][1]["geostationary_lon_deg"]
    assert len(driver.find_elements(By.CSS_SELECTOR, '#places .place[data-kind="target"]')) == \
        len(doc["target"])

    # The station typed to a new place: the document, the marker and the map follow.
    before, n = _overlay_hash(driver), _map_count(driver)
    _type_place(driver, "station.lon_deg", "4.5")
    _type_place(driver, "station.lat_deg", "50.25")
    _wait(driver, lambda d: _settled(d, n) and d.execute_script(
        "return window.planner.state.doc.station.lat_deg") == 50.25, what="the typed station")
    assert _overlay_hash(driver) != before
    lat, lon = _marker_at(driver, "station", doc["station"]["name"])
    assert (round(lat, 6), round(lon, 6)) == (50.25, 4.5)
    # A satellite on the ring typed to another longitude.
    n = _map_count(driver)
    _type_place(driver, "satellite.0.geostationary_lon_deg", "9.5")
    _wait(driver, lambda d: _settled(d, n), what="the map after the satellite")
    assert driver.execute_script(
        "return window.planner.state.doc.satellite[0].geostationary_lon_deg") == 9.5
    # A latitude beyond the pole is caught on the page.
    _type_place(driver, "station.lat_deg", "95")
    err = driver.find_element(By.CSS_SELECTOR,
                              '#places .field[data-key="station.lat_deg"] .field-error').text
    assert "must lie in [-90, 90]" in err
    _type_place(driver, "station.lat_deg", "50.25")

    # A target added at the view's centre, typed to Vienna, then removed.
    count = len(doc["target"])
    driver.find_element(By.ID, "add-target").click()
    name = f"target {count + 1}"
    assert _marker_at(driver, "target", name) is not None
    _type_place(driver, f"target.{count}.lon_deg", "16.37")
    _type_place(driver, f"target.{count}.lat_deg", "48.21")
    lat, lon = _marker_at(driver, "target", name)
    assert (round(lat, 6), round(lon, 6)) == (48.21, 16.37)
    got = driver.execute_script("return window.planner.state.doc.target")[-1]
    assert got == {"name": name, "lon_deg": 16.37, "lat_deg": 48.21}
    driver.save_screenshot(str(artefacts / "places-typed.png"))
    groups = driver.find_elements(By.CSS_SELECTOR, '#places .place[data-kind="target"]')
    groups[-1].find_element(By.CSS_SELECTOR, "button.remove").click()
    assert _marker_at(driver, "target", name) is None
    assert len(driver.execute_script("return window.planner.state.doc.target")) == count
    # Dragging a marker writes its fields.
    station = driver.find_element(By.CSS_SELECTOR, ".mk-station")
    n = _map_count(driver)
    ActionChains(driver).click_and_hold(station).move_by_offset(40, 0).move_by_offset(20, 0) \
        .release().perform()
    _wait(driver, lambda d: _settled(d, n), what="the map after the drag")
    lon = driver.execute_script("return window.planner.state.doc.station.lon_deg")
    assert float(_place_input(driver, "station.lon_deg").get_attribute("value")) == lon != 4.5
    assert _console_errors(driver) == []


def test_the_elevation_mask_is_a_field_and_line_of_sight_can_be_off(server, driver):
    _open(driver, server)
    _select(driver, "geo-2x1d-wide")
    legend = driver.find_element(By.CSS_SELECTOR, ".legend")
    assert "no line of sight" in legend.text
    hidden = driver.execute_script("return window.planner.state.layers.length")
    before, n = _overlay_hash(driver), _map_count(driver)
    inp = driver.find_element(By.ID, "elevation-mask")
    inp.send_keys(Keys.CONTROL, "a")
    inp.send_keys("15")
    _wait(driver, lambda d: _settled(d, n), what="the map with a 15 degree mask")
    assert driver.execute_script(
        "return window.planner.state.doc.visibility") == {"elevation_mask_deg": 15}
    assert _overlay_hash(driver) != before and hidden >= 1
    n = _map_count(driver)
    driver.find_element(By.ID, "line-of-sight").click()
    _wait(driver, lambda d: _settled(d, n), what="the map without the mask")
    assert driver.execute_script("return window.planner.state.doc.visibility") == {"line_of_sight": False}
    assert "no line of sight" not in legend.text
    assert not driver.find_element(By.ID, "elevation-mask").is_enabled()
    assert _console_errors(driver) == []


_SLOW_FIRST_MAP = """
window.__maps = 0;
if (!window.__realFetch) window.__realFetch = window.fetch;
window.fetch = (path, init) => {
  if (path !== "/api/map") return window.__realFetch(path, init);
  window.__maps += 1;
  if (window.__maps > 1) return window.__realFetch(path, init);
  // The first map is slow to come (as a long window read again is): 5 s.
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => resolve(window.__realFetch(path, init)), 5000);
    init.signal.addEventListener("abort", () => {
      clearTimeout(t); reject(new DOMException("aborted", "AbortError")); });
  });
};
"""


def test_an_edit_replaces_a_slow_map_instead_of_waiting_for_it(server, driver):
    _open(driver, server)
    driver.execute_script(_SLOW_FIRST_MAP)
    n = _map_count(driver)
    _type(driver, "errors.sigma_time_ns", "40")
    _wait(driver, lambda d: d.execute_script("return window.__maps") == 1, what="the slow map")
    import time
    time.sleep(1.3)  # past the page's patience
    t0 = time.monotonic()
    _type(driver, "errors.sigma_time_ns", "30")
    _wait(driver, lambda d: _settled(d, n), what="the map of the newer edit")
    assert time.monotonic() - t0 < 4.0  # did not wait for the slow one (5 s)
    assert _map_count(driver) == n + 1  # the slow one was dropped, not drawn
    assert driver.execute_script("return window.planner.state.doc.errors.sigma_time_ns") == 30
    assert driver.find_element(By.ID, "message").text == ""
    driver.execute_script("window.fetch = window.__realFetch")
    assert _console_errors(driver) == []


def test_a_constellations_sensors_and_measurements_are_added_and_removed(server, driver,
                                                                       artefacts):
    _open(driver, server)
    _select(driver, "geo-constellation-europe")
    doc = driver.execute_script("return window.planner.state.doc")
    sensors, measurements = len(doc["sensor"]), len(doc["measurement"])
    assert driver.find_element(By.ID, "measurements-section").is_displayed()
    groups = driver.find_elements(By.CSS_SELECTOR, '#measurements .place')
    assert len(groups) == measurements

    # A ground receiver added at the view's centre, typed to Vienna; a time
    # difference between it and sat1 added, its noise typed: the map follows.
    driver.find_element(By.ID, "add-ground").click()
    k = sensors
    assert driver.execute_script(f"return window.planner.state.doc.sensor[{k}].kind") == "ground"
    _type_place(driver, f"sensor.{k}.lon_deg", "16.37")
    _type_place(driver, f"sensor.{k}.lat_deg", "48.21")
    n = _map_count(driver)
    driver.find_element(By.ID, "add-measurement").click()
    m = measurements
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element(By.CSS_SELECTOR, f'select[aria-label="measurement.{m}.between.1"]')
           ).select_by_value("ground1")
    _type_place_in(driver, "#measurements", f"measurement.{m}.sigma_ns", "20")
    _wait(driver, lambda d: _settled(d, n), what="the map with the new measurement")
    got = driver.execute_script(f"return window.planner.state.doc.measurement[{m}]")
    assert got["kind"] == "tdoa" and got["between"] == ["sat1", "ground1"]
    assert got["sigma_ns"] == 20
    assert driver.find_element(By.ID, "message").text == ""
    assert _marker_at(driver, "station", "ground1") is not None
    assert "ground receiver" in driver.find_element(By.CSS_SELECTOR, ".legend").text
    driver.save_screenshot(str(artefacts / "constellation-added.png"))

    # Switched to a frequency difference: its noise and carrier fields replace the time's.
    Select(driver.find_element(By.CSS_SELECTOR, f'select[aria-label="measurement.{m}.kind"]')
           ).select_by_value("fdoa")
    got = driver.execute_script(f"return window.planner.state.doc.measurement[{m}]")
    assert got["kind"] == "fdoa" and "sigma_ns" not in got and got["carrier_mhz"] > 0
    assert driver.find_elements(By.CSS_SELECTOR,
                                f'#measurements .field[data-key="measurement.{m}.sigma_hz"]')

    # The noise model: shared noise is another map.
    n, before = _map_count(driver), _overlay_hash(driver)
    Select(driver.find_element(By.CSS_SELECTOR, 'select[aria-label="noise.correlation"]')
           ).select_by_value("shared")
    _wait(driver, lambda d: _settled(d, n), what="the map with shared noise")
    assert driver.execute_script("return window.planner.state.doc.noise") == {
        "correlation": "shared"}
    assert _overlay_hash(driver) != before

    # Removed again: the measurement, then the receiver; the map is the scenario's.
    n = _map_count(driver)
    driver.find_elements(By.CSS_SELECTOR, "#measurements .place")[m].find_element(
        By.CSS_SELECTOR, "button.remove").click()
    sensor_groups = [g for g in driver.find_elements(By.CSS_SELECTOR, "#places .place")
                     if "ground1" in g.text]
    sensor_groups[0].find_element(By.CSS_SELECTOR, "button.remove").click()
    _wait(driver, lambda d: _settled(d, n), what="the map after the removals")
    doc2 = driver.execute_script("return window.planner.state.doc")
    assert (len(doc2["sensor"]), len(doc2["measurement"])) == (sensors, measurements)
    assert _marker_at(driver, "station", "ground1") is None
    assert driver.find_element(By.ID, "message").text == ""
    assert _console_errors(driver) == []


def _type_place_in(driver, box, key, text):
    inp = driver.find_element(By.CSS_SELECTOR, f'{box} .field[data-key="{key}"] input')
    inp.send_keys(Keys.CONTROL, "a")
    inp.send_keys(text)


def _four_sat_scenario() -> str:
    """The three-GEO-one-LEO constellation of the Python tests (its module imports that
    suite's conftest, so its text is read, not imported)."""
    import ast
    from conftest import ROOT
    tree = ast.parse((ROOT / "tests" / "python" / "test_constellation_sight.py").read_text())
    return next(ast.literal_eval(n.value) for n in tree.body if isinstance(n, ast.Assign)
                and [ast.unparse(t) for t in n.targets] == ["FOUR_SAT_SCENARIO"])


def test_a_constellations_measurements_used_toggle_over_the_map(server, driver, artefacts,
                                                                 tmp_path):
    _open(driver, server)
    path = tmp_path / "four-sat.toml"
    path.write_text(_four_sat_scenario())
    n = _map_count(driver)
    driver.find_element(By.ID, "upload").send_keys(str(path))
    _wait(driver, lambda d: _settled(d, n), what="the constellation's map")
    row, box = driver.find_element(By.ID, "used-row"), driver.find_element(By.ID, "show-used")
    legend = driver.find_element(By.CSS_SELECTOR, ".legend")
    assert row.is_displayed() and not box.is_selected()
    assert "lost a measurement" in driver.find_element(By.ID, "status").text
    used = "img.layer-measurements-used"
    assert not driver.find_elements(By.CSS_SELECTOR, used)  # not over the map until asked
    assert "measurements used" not in legend.text
    for on in (True, False):
        box.click()
        assert bool(driver.find_elements(By.CSS_SELECTOR, used)) == on
        assert ("measurements used, of 4" in legend.text) == on
        assert len(legend.find_elements(By.CSS_SELECTOR, ".count-swatch")) == (5 if on else 0)
        if on:
            driver.save_screenshot(str(artefacts / "measurements-used.png"))
    box.click()  # ticked, it stays ticked over a new map of the same scenario
    _select(driver, SCENARIO)  # a named configuration has none
    assert not row.is_displayed() and not driver.find_elements(By.CSS_SELECTOR, used)
    assert "measurements used" not in legend.text
    assert _console_errors(driver) == []
