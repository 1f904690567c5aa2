"""The planner's measurement editor with angles of arrival: a difference
switched to an azimuth at a ground receiver and back, the map following,
the document the scenario's tables."""
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from test_planner import (_console_errors, _map_count, _open, _select, _settled, _type_place,
                          _type_place_in, _wait)


def test_an_angle_of_arrival_is_edited_in_the_page(server, driver, artefacts):
    _open(driver, server)
    _select(driver, "geo-constellation-europe")
    doc = driver.execute_script("return window.planner.state.doc")
    k, m = len(doc["sensor"]), len(doc["measurement"])
    driver.find_element(By.ID, "add-ground").click()
    _type_place(driver, f"sensor.{k}.lon_deg", "16.37")
    _type_place(driver, f"sensor.{k}.lat_deg", "48.21")
    driver.find_element(By.ID, "add-measurement").click()
    n = _map_count(driver)
    Select(driver.find_element(By.CSS_SELECTOR, f'select[aria-label="measurement.{m}.kind"]')
           ).select_by_value("azimuth")
    Select(driver.find_element(By.CSS_SELECTOR, f'select[aria-label="measurement.{m}.sensor"]')
           ).select_by_value("ground1")
    _type_place_in(driver, "#measurements", f"measurement.{m}.sigma_deg", "0.5")
    _wait(driver, lambda d: _settled(d, n), what="the map with the azimuth")
    got = driver.execute_script(f"return window.planner.state.doc.measurement[{m}]")
    assert got == {"kind": "azimuth", "sensor": "ground1", "sigma_deg": 0.5}
    assert driver.find_element(By.ID, "message").text == ""
    assert "azimuth at ground1" in driver.find_element(By.ID, "measurements").text
    driver.save_screenshot(str(artefacts / "constellation-azimuth.png"))

    # Back to a time difference: between two sensors again, the angle's keys gone.
    Select(driver.find_element(By.CSS_SELECTOR, f'select[aria-label="measurement.{m}.kind"]')
           ).select_by_value("tdoa")
    got = driver.execute_script(f"return window.planner.state.doc.measurement[{m}]")
    assert got["kind"] == "tdoa" and got["between"][0] == "ground1"
    assert "sensor" not in got and "sigma_deg" not in got and got["sigma_ns"] > 0
    assert _console_errors(driver) == []
