"""Small maps, ellipses and points the format tests share, and the GDAL tools."""
from __future__ import annotations

import shutil
import subprocess

import numpy as np
import pytest

from quorvane.api import grid_axis
from quorvane.formats.shapes import Ellipse, Point


def gdop_like(lat, lon):
    """A smooth bowl with a value-less corner, a spike and an infinite node."""
    L, T = np.meshgrid(lon, lat)
    v = 300.0 + 80.0 * ((L - 2.0) ** 2 + (T - 45.0) ** 2)
    v[:2, :3] = np.nan
    v[v.shape[0] // 2, v.shape[1] // 3] = 9000.0
    return v


def library_axes(lat_min, lat_max, lon_min, lon_max, step):
    from quorvane.api import grid_count
    return (grid_axis(lat_min, step, grid_count(lat_min, lat_max, step)),
            grid_axis(lon_min, step, grid_count(lon_min, lon_max, step)))


# (name, lat, lon, values, step): ascending as the library makes them, and
# descending (negative step), so both orientations reach the files.
def maps():
    lat, lon = library_axes(40.0, 50.0, -5.0, 9.0, 0.25)
    up = ("ascending", lat, lon, gdop_like(lat, lon), 0.25)
    dlat = grid_axis(50.0, -0.25, lat.size)
    dlon = grid_axis(9.0, -0.25, lon.size)
    down = ("descending", dlat, dlon, gdop_like(dlat, dlon), -0.25)
    return [up, down]


def contour(lon0, lat0, a_deg, b_deg, phi=0.3):
    """A contour shaped as the library's: 629 samples at 0.02 rad, nearly two turns."""
    t = np.arange(629) * 0.02
    x, y = a_deg * np.cos(t), b_deg * np.sin(t)
    return (lon0 + x * np.cos(phi) - y * np.sin(phi), lat0 + x * np.sin(phi) + y * np.cos(phi))


ELLIPSE_NUMBERS = {"semi_major_m": 2448.0, "semi_minor_m": 1020.0, "sigma_major_m": 1000.0,
                   "sigma_minor_m": 416.7, "probability": 0.95, "azimuth_deg": 72.8,
                   "cep50_m": 905.1, "r95_m": 2105.9}


def ellipses():
    lon, lat = contour(2.0, 45.0, 0.03, 0.0125)
    far_lon, far_lat = contour(179.99, -30.0, 0.03, 0.0125)  # crosses the antimeridian
    pole = np.full(629, np.nan)
    return [Ellipse("Site A", lon, lat, 2.0, 45.0, ELLIPSE_NUMBERS, "2X1D"),
            Ellipse("Site/A", far_lon, far_lat, 179.99, -30.0, ELLIPSE_NUMBERS, "2X1D"),
            Ellipse("Pole", pole, pole, 0.0, 89.9, dict(ELLIPSE_NUMBERS, cep50_m=np.nan))]


POINTS = [Point("Ground station", "station", 10.0, 50.0), Point("Ref", "reference", -5.0, 40.0),
          Point("SAT-1", "satellite", 0.0, 0.0), Point("SAT-2", "satellite", 33.3, 1.2)]

METADATA = {"configuration": "2X1D", "title": "GEO 2X1D over Europe", "units": "m",
            "scenario": "my.scenario.v2"}


def tool(*args) -> str:
    if shutil.which(args[0]) is None:
        pytest.skip(f"{args[0]} is not installed (gdal-bin)")
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"{' '.join(map(str, args))} failed:\n{r.stderr}"
    return r.stdout


def value_at(path, lon, lat) -> float:
    """The value GDAL reads at a geographic point, as a GIS user would ask."""
    return float(tool("gdallocationinfo", "-valonly", "-wgs84", str(path), repr(float(lon)),
                      repr(float(lat))).strip())
