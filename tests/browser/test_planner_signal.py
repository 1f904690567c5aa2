"""The planner's Signal panel in headless Chromium: sigmas switched to the
signal's bound, the signal typed until part of the map is too weak to
measure, the output-SNR and sigma maps shown, a target's margin and a
too-weak point read as `quorvane ellipse` prints them."""
from types import SimpleNamespace

import numpy as np
from PIL import Image
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import quorvane as qv
from quorvane import signal as qs
from quorvane.cli import signal_maps
from quorvane.plot import GAPS
from quorvane.server import compute, documents
from conftest import DOWNLOADS
from test_planner import (_console_errors, _field_error, _map_count, _open, _overlay_hash,
                          _select, _settled, _type, _wait)

TOO_WEAK = next(g for g in GAPS if g.key == "too_weak").label


def _doc(driver):
    return driver.execute_script("return window.planner.state.doc")


def _status(driver):
    return driver.find_element(By.ID, "status").text


def _too_weak_line(doc, nodes):
    """What `quorvane map` says of the document's map at the page's grid (without the
    scenario's name), and the map."""
    scn = documents.scenario(doc)
    own = SimpleNamespace(region=scn.region, step=scn.step)
    region, step = compute.grid(own, None, None, nodes)
    m = scn.gdop_map(step=step, region=region)
    lon, lat = np.meshgrid(m.lon, m.lat)
    p = qs.signal_points(scn.constellation_now().description, lon, lat)
    return signal_maps.too_weak_line(scn, p.too_weak, m.hidden).split(": ", 1)[1], m


def _click_at(driver, lon, lat):
    x, y = driver.execute_script(
        "const m = window.planner.map, p = m.latLngToContainerPoint([arguments[1], arguments[0]]),"
        " s = m.getSize(); return [p.x - s.x / 2, p.y - s.y / 2];", lon, lat)
    ActionChains(driver).move_to_element_with_offset(
        driver.find_element(By.ID, "map"), int(x), int(y)).click().perform()


def test_a_signal_set_in_the_page_changes_the_map_and_shows_where_it_is_too_weak(
        server, driver, artefacts):
    _open(driver, server)
    _select(driver, "geo-constellation-europe")
    assert driver.find_element(By.ID, "sigmas-typed").is_selected()
    assert not driver.find_elements(By.CSS_SELECTOR, "#signal-fields .field")
    typed = [(m["sigma_ns"] if m["kind"] == "tdoa" else m["sigma_hz"])
             for m in _doc(driver)["measurement"]]
    before, n = _overlay_hash(driver), _map_count(driver)

    # From the signal: [signal] gets the fields the reader needs, the typed sigmas go.
    driver.find_element(By.ID, "sigmas-signal").click()
    _wait(driver, lambda d: _settled(d, n), what="the map from the signal")
    doc = _doc(driver)
    assert all("sigma_ns" not in m and "sigma_hz" not in m for m in doc["measurement"])
    assert doc["signal"]["carrier_mhz"] == 14250.0  # the frequency differences' carrier
    labels = [e.text for e in driver.find_elements(
        By.CSS_SELECTOR, "#signal-fields .field .label")]
    units = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#signal-fields .field .unit")]
    keys = [e.get_attribute("data-key") for e in driver.find_elements(
        By.CSS_SELECTOR, "#signal-fields .field")]
    assert keys == [f"signal.{k.key}" for k in qv.scenario.signal.SIGNAL_KEYS]
    assert "EIRP" in labels and "dBW" in units and "dB/K" in units and "dB-Hz" in units
    assert not driver.find_elements(By.CSS_SELECTOR,
                                    '#measurements .field[data-key="measurement.0.sigma_ns"]')
    assert _overlay_hash(driver) != before
    assert driver.find_element(By.ID, "message").text == ""

    # A weaker emitter: part of the map is too weak to measure, drawn and named as
    # the command line's pictures do, and the share the package gives said.
    n = _map_count(driver)
    _type(driver, "signal.eirp_dbw", "17")
    _wait(driver, lambda d: _settled(d, n) and d.find_elements(
        By.CSS_SELECTOR, "img.layer-too-weak"), what="the too-weak layer")
    doc = _doc(driver)
    assert doc["signal"]["eirp_dbw"] == 17
    legend = driver.find_element(By.CSS_SELECTOR, ".legend")
    assert TOO_WEAK in legend.text and legend.find_elements(By.CSS_SELECTOR, ".hatch-too-weak")
    line, m = _too_weak_line(doc, 500)
    assert line in _status(driver).splitlines()
    assert 10.0 < float(line.split(" %")[0]) < 90.0
    driver.execute_script("document.getElementById('signal-section').scrollIntoView()")
    driver.save_screenshot(str(artefacts / "signal-panel.png"))
    driver.execute_script("document.getElementById('status').scrollIntoView()")
    driver.save_screenshot(str(artefacts / "signal-too-weak.png"))

    # The output-SNR map, its threshold drawn; then a sigma map.
    n = _map_count(driver)
    Select(driver.find_element(By.ID, "map-product")).select_by_value("output-snr")
    _wait(driver, lambda d: _settled(d, n), what="the output-SNR map")
    bar = driver.find_element(By.CSS_SELECTOR, ".colour-bar").text
    assert "output SNR of the weakest difference (dB)" in bar and "10 dB detection threshold" in bar
    assert "detection threshold (10 dB)" in legend.text
    assert driver.execute_script(
        "return document.querySelectorAll('.leaflet-iso-pane path[stroke=\"#d62728\"]').length") > 0
    assert not driver.find_elements(By.CSS_SELECTOR, "img.layer-too-weak")
    driver.save_screenshot(str(artefacts / "signal-output-snr.png"))
    # Its download is the picture `quorvane map --signal` writes; GDOP's formats wait.
    assert not driver.find_element(By.CSS_SELECTOR,
                                   '#downloads button[data-format="geojson"]').is_enabled()
    driver.find_element(By.CSS_SELECTOR, '#downloads button[data-format="png"]').click()
    path = DOWNLOADS / "geo-constellation-europe-output-snr.png"
    _wait(driver, lambda d: path.exists() and path.stat().st_size > 0, timeout=60,
          what=f"{path.name} in {DOWNLOADS}")
    assert Image.open(path).size[0] > 400
    n = _map_count(driver)
    Select(driver.find_element(By.ID, "map-product")).select_by_value("sigma-1")
    _wait(driver, lambda d: _settled(d, n), what="the sigma map")
    assert "σ of TDOA sat1-sat2 (ns)" in driver.find_element(By.CSS_SELECTOR, ".colour-bar").text
    assert driver.find_elements(By.CSS_SELECTOR, "img.layer-too-weak")

    # A likely unit slip: the reader's warning beside the field, the map computed.
    key = "signal.bandwidth_mhz"
    n = _map_count(driver)
    _type(driver, key, "1000000")
    _wait(driver, lambda d: _settled(d, n) and "did you mean 1 MHz? (hertz typed as megahertz)"
          in _field_error(d, key), what="the reader's warning")
    # A value the reader refuses: its own line, beside the field; then mended.
    _type(driver, key, "-1")
    _wait(driver, lambda d: "[signal] bandwidth_mhz must be > 0, got -1" in _field_error(d, key),
          what="the reader's line")
    n = _map_count(driver)
    _type(driver, key, "1")
    _wait(driver, lambda d: _settled(d, n) and _field_error(d, key) == "", what="the mend")

    # Back to typed sigmas: the ones put aside return, the signal and its maps go.
    n = _map_count(driver)
    driver.find_element(By.ID, "sigmas-typed").click()
    _wait(driver, lambda d: _settled(d, n), what="the map of typed sigmas")
    doc = _doc(driver)
    assert "signal" not in doc
    assert [(m["sigma_ns"] if m["kind"] == "tdoa" else m["sigma_hz"])
            for m in doc["measurement"]] == typed
    assert not driver.find_element(By.ID, "product-row").is_displayed()
    assert "GDOP" in driver.find_element(By.CSS_SELECTOR, ".colour-bar").text
    assert TOO_WEAK not in legend.text
    errors = [e for e in _console_errors(driver) if "422" not in e["message"]]
    assert errors == []


def test_a_targets_margin_and_a_too_weak_point_read_as_the_ellipse_command_prints(
        server, driver, artefacts):
    _open(driver, server)
    _select(driver, "geo-signal-europe")
    assert driver.find_element(By.ID, "sigmas-signal").is_selected()
    scn = qv.load_scenario("geo-signal-europe")
    d = scn.constellation_now().description
    panel = driver.find_element(By.ID, "ellipse-panel")

    # A target: each difference's SNRs, sigma and margin, the command line's lines.
    t = next(p for p in scn.targets if p.name == "Stockholm")
    driver.find_element(By.CSS_SELECTOR, '.mk-icon[data-name="Stockholm"]').click()
    _wait(driver, lambda dr: panel.get_attribute("data-count") == "1", what="the ellipse")
    rows = panel.find_elements(By.CSS_SELECTOR, "#signal-at .difference")
    assert [r.get_attribute("data-line") for r in rows] == qs.target_lines(d, t.lon, t.lat)
    p = qs.signal_points(d, np.array([t.lon]), np.array([t.lat]))
    margins = [float(r.get_attribute("data-margin-db")) for r in rows]
    assert margins == (p.output_snr_db[0] - p.threshold_db).tolist()
    assert "dB above the 10 dB threshold" in rows[0].text
    assert not panel.find_elements(By.ID, "no-bound")
    assert panel.find_element(By.CSS_SELECTOR, 'tr[data-key="cep50_m"] td.value').text != "—"
    assert driver.find_elements(By.CSS_SELECTOR, "path.error-ellipse")
    driver.execute_script("document.getElementById('signal-at').scrollIntoView()")
    driver.save_screenshot(str(artefacts / "signal-target.png"))

    # Far north the signal is too weak: no ellipse, and the line the command prints.
    _click_at(driver, 10.0, 69.0)
    _wait(driver, lambda dr: int(panel.get_attribute("data-count")) >= 2, what="the answer")
    lon, lat = float(panel.get_attribute("data-lon")), float(panel.get_attribute("data-lat"))
    reason = qs.signal_points(d, np.array([lon]), np.array([lat])).reason(0)
    assert reason is not None
    assert panel.find_element(By.ID, "no-bound").text == f"no bound ({reason})"
    assert panel.find_element(By.CSS_SELECTOR, 'tr[data-key="drawn"] td.value').text == \
        "not drawn: signal too weak"
    assert not driver.find_elements(By.CSS_SELECTOR, "path.error-ellipse")
    assert panel.find_elements(By.CSS_SELECTOR, "#signal-at .difference.weak")
    driver.execute_script("document.getElementById('ellipse-section').scrollIntoView()")
    driver.save_screenshot(str(artefacts / "signal-too-weak-point.png"))
    assert _console_errors(driver) == []


def test_a_named_configuration_switched_to_its_signal_drops_its_typed_sigmas(server, driver,
                                                                           artefacts):
    _open(driver, server)
    _select(driver, "geo-dtfo-europe")
    assert driver.find_elements(By.CSS_SELECTOR, '#fields .field[data-key="errors.sigma_time_ns"]')
    errors = _doc(driver)["errors"]
    n = _map_count(driver)
    driver.find_element(By.ID, "sigmas-signal").click()
    _wait(driver, lambda d: _settled(d, n), what="the DTFO map from the signal")
    doc = _doc(driver)
    assert "sigma_time_ns" not in doc["errors"] and "sigma_freq_hz" not in doc["errors"]
    assert doc["errors"]["sigma_sat_pos_m"] > 0  # the satellites' stay typed
    assert not driver.find_elements(By.CSS_SELECTOR,
                                    '#fields .field[data-key="errors.sigma_time_ns"]')
    # Each satellite's own link beside [signal]'s; its own G/T is another map.
    assert driver.find_elements(By.CSS_SELECTOR,
                                '#places .field[data-key="satellite.1.g_over_t_db_k"]')
    before, n = _overlay_hash(driver), _map_count(driver)
    inp = driver.find_element(By.CSS_SELECTOR,
                              '#places .field[data-key="satellite.1.g_over_t_db_k"] input')
    inp.send_keys("-3")
    _wait(driver, lambda d: _settled(d, n), what="the map with sat2's own G/T")
    assert _doc(driver)["satellite"][1]["g_over_t_db_k"] == -3
    assert _overlay_hash(driver) != before
    assert driver.find_element(By.ID, "message").text == ""
    driver.save_screenshot(str(artefacts / "signal-dtfo.png"))
    # Back to typed sigmas: the configuration's own, its carriers kept, no link left.
    n = _map_count(driver)
    driver.find_element(By.ID, "sigmas-typed").click()
    _wait(driver, lambda d: _settled(d, n), what="the DTFO map of typed sigmas")
    doc = _doc(driver)
    assert doc["errors"] == errors
    assert set(doc["signal"]) == {"carrier_freq_mhz", "ref_carrier_freq_mhz"}
    assert all("g_over_t_db_k" not in s for s in doc["satellite"])
    assert driver.find_element(By.ID, "message").text == ""
    assert _console_errors(driver) == []
