"""The library's ellipsoid and the conversions on it: geodetic to ECEF, the
point below a satellite, the geostationary ring.

The constants are the C header's ``QUORVANE_EARTH_A`` and
``QUORVANE_EARTH_E2`` bit for bit (a test holds them together), so a point
this module places is where the library computes it.
"""
from __future__ import annotations

import math
from typing import Sequence

__all__ = ["EARTH_A", "EARTH_E2", "INVERSE_FLATTENING", "GEO_RADIUS", "geodetic_to_ecef",
           "sub_point", "inside_ellipsoid", "geostationary", "over_point"]

# Semi-major axis of the library's reference ellipsoid (m): QUORVANE_EARTH_A.
EARTH_A = 6378137.4
# First eccentricity squared of the library's ellipsoid: QUORVANE_EARTH_E2.
EARTH_E2 = 0.006694380069977785
# 1/f with f = 1 - sqrt(1 - e²): 298.25722000003... (WGS 84: 298.257223563).
INVERSE_FLATTENING = 1.0 / (1.0 - math.sqrt(1.0 - EARTH_E2))
# Geostationary orbit radius (m), where the scenarios place satellites on the ring.
GEO_RADIUS = 42164172.0


def geodetic_to_ecef(lon_deg: float, lat_deg: float, height_m: float) -> tuple[float, ...]:
    """ECEF metres of a geodetic point on the library's ellipsoid."""
    lam, phi = math.radians(lon_deg), math.radians(lat_deg)
    n = EARTH_A / math.sqrt(1.0 - EARTH_E2 * math.sin(phi) ** 2)
    return ((n + height_m) * math.cos(phi) * math.cos(lam),
            (n + height_m) * math.cos(phi) * math.sin(lam),
            (n * (1.0 - EARTH_E2) + height_m) * math.sin(phi))


def sub_point(position: Sequence[float]) -> tuple[float, float]:
    """Geodetic (lon, lat) in degrees of the point of the ellipsoid below a
    satellite (along the ellipsoid normal through it; the geocentric latitude
    differs by up to 0.19 degree, some 20 km, at mid-latitudes)."""
    x, y, z = (float(v) for v in position[:3])
    p = math.hypot(x, y)
    lon = math.degrees(math.atan2(y, x))
    if p == 0.0:
        return lon, math.copysign(90.0, z)
    # Fixed-point iteration on the latitude: converges to well under a
    # micro-degree in a few steps at any height above a few km.
    lat = math.atan2(z, p * (1.0 - EARTH_E2))
    for _ in range(8):
        n = EARTH_A / math.sqrt(1.0 - EARTH_E2 * math.sin(lat) ** 2)
        h = p / math.cos(lat) - n
        lat = math.atan2(z, p * (1.0 - EARTH_E2 * n / (n + h)))
    return lon, math.degrees(lat)


def inside_ellipsoid(x: float, y: float, z: float) -> bool:
    """Whether an ECEF point (m) lies inside the ellipsoid or on it:
    (x² + y²) / a² + z² / b² <= 1."""
    b2 = EARTH_A ** 2 * (1.0 - EARTH_E2)
    return (x * x + y * y) / EARTH_A ** 2 + z * z / b2 <= 1.0


def geostationary(lon_deg: float, velocity=(0.0, 0.0, 0.0)) -> tuple[float, ...]:
    """State (x, y, z, vx, vy, vz) of a satellite on the geostationary ring."""
    lam = math.radians(lon_deg)
    return (GEO_RADIUS * math.cos(lam), GEO_RADIUS * math.sin(lam), 0.0, *map(float, velocity))


def over_point(sub_lon_deg: float, sub_lat_deg: float, altitude_km: float, speed_km_s: float,
               heading_deg: float) -> tuple[float, ...]:
    """State of a satellite above a sub-point, moving horizontally on a heading.

    heading_deg is the ground-track direction, clockwise from North; the
    speed is the Earth-fixed speed.
    """
    x, y, z = geodetic_to_ecef(sub_lon_deg, sub_lat_deg, altitude_km * 1e3)
    lam, phi, h = map(math.radians, (sub_lon_deg, sub_lat_deg, heading_deg))
    east = (-math.sin(lam), math.cos(lam), 0.0)
    north = (-math.sin(phi) * math.cos(lam), -math.sin(phi) * math.sin(lam), math.cos(phi))
    v = speed_km_s * 1e3
    vel = [v * (math.sin(h) * e + math.cos(h) * n) for e, n in zip(east, north)]
    return (x, y, z, *vel)
