"""The package's ellipsoid is the C header's, and its conversions place points
where the library sees them."""
from __future__ import annotations

import math
import re

import numpy as np
import pytest

from conftest import ROOT
from quorvane import geodesy, visibility


def _header_constant(name: str) -> float:
    text = (ROOT / "include" / "quorvane.h").read_text()
    m = re.search(rf"#define\s+{name}\s+(\S+)", text)
    assert m, f"{name} not in the header"
    return float(m.group(1))


@pytest.mark.parametrize("ours, header", [(geodesy.EARTH_A, "QUORVANE_EARTH_A"),
                                          (geodesy.EARTH_E2, "QUORVANE_EARTH_E2")])
def test_ellipsoid_is_the_headers_bit_for_bit(ours, header):
    assert ours.hex() == _header_constant(header).hex()


@pytest.mark.parametrize("lon, lat", [(0.0, 0.0), (12.5, 41.9), (-73.9, -40.5), (135.0, 89.5)])
def test_a_point_straight_above_is_at_the_librarys_zenith(lon, lat):
    # The library's elevation is against its own geodetic up: a sensor placed
    # along the normal by this module's conversion is at 90 degrees, to 1e-6.
    above = geodesy.geodetic_to_ecef(lon, lat, 500e3)
    el = visibility.elevations([above], lon, lat)
    assert el[0] == pytest.approx(90.0, abs=1e-6)


@pytest.mark.parametrize("lon, lat, h", [(20.0, 44.0, 1e6), (-60.0, -75.0, 6e5),
                                         (170.0, 5.0, 35786e3)])
def test_sub_point_inverts_the_conversion(lon, lat, h):
    got = geodesy.sub_point(geodesy.geodetic_to_ecef(lon, lat, h))
    assert got == pytest.approx((lon, lat), abs=1e-9)  # degrees: 0.1 mm on the ground


def test_inside_ellipsoid_at_the_poles_and_the_equator():
    b = geodesy.EARTH_A * math.sqrt(1.0 - geodesy.EARTH_E2)
    assert geodesy.inside_ellipsoid(0.0, 0.0, b * (1 - 1e-12))
    assert not geodesy.inside_ellipsoid(0.0, 0.0, b * (1 + 1e-12))
    assert not geodesy.inside_ellipsoid(geodesy.EARTH_A * (1 + 1e-12), 0.0, 0.0)
    assert np.isclose(geodesy.geostationary(0.0)[0], geodesy.GEO_RADIUS)
