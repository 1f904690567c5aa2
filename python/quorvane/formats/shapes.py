"""Ellipses and points as the vector writers (KML, GeoJSON) receive them."""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Mapping

import numpy as np

__all__ = ["Ellipse", "Point", "POINT_KINDS", "ELLIPSE_NUMBERS", "ellipse_ring", "lon180"]

# The numbers an ellipse carries, by the names every file uses: the
# probability-scaled semi-axes of the contour, the one-sigma axes, the
# contour's probability, the major axis's azimuth (degrees clockwise from
# North) and the radii of the circles holding the emitter with 0.5 and 0.95.
# The library's further numbers follow: kappa (the scale from the one-sigma
# axes to the contour's) and the East/North variances and covariance (m²).
ELLIPSE_NUMBERS = ("semi_major_m", "semi_minor_m", "sigma_major_m", "sigma_minor_m",
                   "probability", "azimuth_deg", "cep50_m", "r95_m", "kappa",
                   "east_variance_m2", "north_variance_m2", "east_north_covariance_m2")

# Placemark kinds, one KML folder each, in this order.
POINT_KINDS = ("target", "station", "reference", "satellite")

# One turn of the library's contour: samples 0..314 (angles 0 to 6.28 rad);
# sample 315 starts the second turn.
_ONE_TURN = 315


@dataclass(frozen=True)
class Ellipse:
    """An error ellipse: its 629-sample (lon, lat) contour (degrees) and its numbers.

    ``numbers`` maps the names of ``ELLIPSE_NUMBERS`` (a subset is fine) to
    floats; NaN or None where there is no value.
    """
    name: str
    lon: np.ndarray
    lat: np.ndarray
    target_lon: float
    target_lat: float
    numbers: Mapping[str, float] = field(default_factory=dict)
    configuration: str = ""
    # Line of sight: False when a satellite is below the mask at the target
    # (no contour, no numbers); ``note`` is the one line saying why a contour
    # is missing (out of sight, around a pole), None when it is drawn.
    visible: bool = True
    note: str | None = None

    def ring(self) -> np.ndarray | None:
        return ellipse_ring(self.lon, self.lat)

    def properties(self) -> dict:
        p = {"name": self.name}
        if self.configuration:
            p["configuration"] = self.configuration
        p["target_lon_deg"] = lon180(self.target_lon)
        p["target_lat_deg"] = float(self.target_lat)
        p["visible"] = bool(self.visible)
        p["note"] = self.note
        for k in ELLIPSE_NUMBERS:
            if k in self.numbers:
                p[k] = finite_or_none(self.numbers[k])
        return p


@dataclass(frozen=True)
class Point:
    """A named point: ``kind`` is "target", "station", "reference" or "satellite" (its
    geodetic sub-point). ``time_utc`` (ISO 8601 with Z) is the instant of a moving
    satellite's sub-point, None for a place that holds still."""
    name: str
    kind: str
    lon: float
    lat: float
    time_utc: str | None = None

    def __post_init__(self):
        if self.kind not in POINT_KINDS:
            raise ValueError(f"point kind is one of {', '.join(POINT_KINDS)}, got {self.kind!r}")


def lon180(x) -> float:
    """A longitude in [-180, 180]: unchanged there, else moved by a multiple of 360."""
    x = float(x)
    return x if -180.0 <= x <= 180.0 else x - 360.0 * math.floor((x + 180.0) / 360.0)


def finite_or_none(x) -> float | None:
    if x is None:
        return None
    x = float(x)
    return x if math.isfinite(x) else None


def ellipse_ring(lon, lat) -> np.ndarray | None:
    """One closed turn of a contour as an (n, 2) array of (lon, lat), first point repeated;
    None when the contour has no finite position (one around a pole)."""
    lon = np.asarray(lon, dtype=np.float64)
    lat = np.asarray(lat, dtype=np.float64)
    if lon.shape != lat.shape or lon.ndim != 1 or lon.shape[0] < 3:
        raise ValueError("an ellipse contour is two 1-D arrays (lon, lat) of equal length")
    n = min(_ONE_TURN, lon.shape[0])
    ring = np.column_stack([lon[:n], lat[:n]])
    if not np.all(np.isfinite(ring)):
        return None
    return np.vstack([ring, ring[:1]])
