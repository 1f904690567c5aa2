"""The result records: a GDOP map, an error ellipse, an error budget.

Names carry one meaning: ``sigma_major``/``sigma_minor`` are the one-sigma
semi-axes of the horizontal error; ``semi_major``/``semi_minor`` are the
contour's, kappa times those, at the ellipse's ``probability``. ``visible``
is where every satellite a result uses is at or above its elevation mask and
``hidden`` its negation, a boolean array over the nodes of a map or a
budget; ``below_mask`` names the satellites out of sight from an ellipse's
target with their elevations.
"""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

__all__ = ["GdopMap", "ErrorEllipse", "ErrorBudget", "CONTOUR_TURN"]

# Samples in one turn of a contour: the 629 samples run a little less than
# two turns, sample j and j + 314 nearly coinciding.
CONTOUR_TURN = 315


@dataclass(frozen=True)
class GdopMap:
    """A GDOP map: ``values[i, j]`` (metres) at ``lat[i]``, ``lon[j]`` (degrees).

    ``lat`` and ``lon`` are the library's axes (first value, then repeated
    addition of ``step``); ``inputs`` holds the arguments of the call. A map
    across the antimeridian has continuous longitudes (170 .. 190); files
    and pictures show them in [-180, 180].

    Line of sight: ``visible[i, j]`` is False where a satellite of the
    configuration is below ``elevation_mask_deg`` seen from the node, and
    ``values`` is NaN there. Both are None when the map was made without a
    mask (its values are then the library's everywhere). A constellation
    keeps at each node the measurements it sees: ``measurements_used`` is
    their count there, and a node is out of sight only where it lost some
    and those left do not fix the position (None for the named
    configurations and without a mask).
    """
    configuration: str
    lat: np.ndarray
    lon: np.ndarray
    values: np.ndarray
    inputs: dict = field(repr=False)
    visible: np.ndarray | None = field(default=None, repr=False)
    elevation_mask_deg: float | None = None
    measurements_used: np.ndarray | None = field(default=None, repr=False)

    @property
    def shape(self) -> tuple[int, int]:
        return self.values.shape

    @property
    def hidden(self) -> np.ndarray:
        """True where a satellite is out of sight (all False without a mask)."""
        if self.visible is None:
            return np.zeros(self.values.shape, dtype=bool)
        return ~self.visible


@dataclass(frozen=True)
class ErrorEllipse:
    """An error-ellipse contour: 629 (lon, lat) samples (degrees) around ``target``.

    The samples run a little less than two turns (sample j and j + 314
    nearly coincide); ``ring()`` gives one closed turn.

    ``semi_major`` and ``semi_minor`` (metres) are the contour's, at
    ``probability``: ``kappa`` times the one-sigma ``sigma_major`` and
    ``sigma_minor``. ``azimuth`` is the major axis's direction (degrees
    clockwise from North, in [0, 180)). These and the fields below are the
    library's numbers (``Ellipse_Parameters`` on the P at the target): the
    local East and North variances and their covariance (m²), the one-sigma
    semi-axes ``sigma_major`` >= ``sigma_minor`` (m), ``phi`` (radians from
    East toward North, the contour's orientation angle), ``kappa`` =
    sqrt(-2 ln(1 - probability)), and ``cep50``/``r95`` (m), the radii of the
    circles around the target that hold the emitter with probability 0.5 and
    0.95.

    Line of sight: ``visible`` is False when a satellite of the
    configuration is below ``elevation_mask_deg`` seen from the target;
    ``below_mask`` then names those satellites (keyword -> elevation in
    degrees), and the contour and every number are NaN: no measurement
    reaches the target. Near a pole the numbers stay valid while the
    contour is NaN when the ellipse encloses the pole (``encloses_pole``).
    A constellation keeps the measurements the target sees:
    ``lost_measurements`` names those it dropped (``below_mask`` their
    satellites), and it is out of sight only where those left do not fix
    the position.
    """
    configuration: str
    lon: np.ndarray
    lat: np.ndarray
    target: tuple[float, float]
    probability: float
    semi_major: float
    semi_minor: float
    azimuth: float
    inputs: dict = field(repr=False)
    east_variance: float
    north_variance: float
    east_north_covariance: float
    sigma_major: float
    sigma_minor: float
    phi: float
    kappa: float
    cep50: float
    r95: float
    visible: bool = True
    below_mask: dict = field(default_factory=dict)
    elevation_mask_deg: float | None = None
    lost_measurements: tuple = ()

    @classmethod
    def of_fields(cls, fields: dict) -> "ErrorEllipse":
        """An ErrorEllipse from a dict of every one of its fields, in their
        order (the dict becomes its own): what __init__ makes, without a
        frozen dataclass's one object.__setattr__ per field, for the
        ellipses made at many targets."""
        e = object.__new__(cls)
        object.__setattr__(e, "__dict__", fields)
        return e

    def ring(self) -> tuple[np.ndarray, np.ndarray]:
        """One turn of the contour, closed (first point repeated), lon and lat."""
        lon = np.append(self.lon[:CONTOUR_TURN], self.lon[0])
        lat = np.append(self.lat[:CONTOUR_TURN], self.lat[0])
        return lon, lat

    @property
    def drawable(self) -> bool:
        """The contour is a curve in lon/lat (NaN where the geometry is degenerate)."""
        return bool(np.all(np.isfinite(self.lon)) and np.all(np.isfinite(self.lat)))

    @property
    def encloses_pole(self) -> bool:
        """The contour is NaN while the ellipse has finite, non-zero axes: the
        ellipse encloses a pole and no ring of longitudes and latitudes draws it."""
        return (self.visible and not self.drawable and np.isfinite(self.sigma_major)
                and self.sigma_major > 0.0)

    @property
    def pole(self) -> str | None:
        """'North Pole' or 'South Pole' when the ellipse encloses one: the
        pole of the target's hemisphere."""
        if not self.encloses_pole:
            return None
        return "North Pole" if self.target[1] >= 0.0 else "South Pole"


@dataclass(frozen=True)
class ErrorBudget:
    """Each error source's part of the position variance trace P (m²).

    P = H⁻¹ R H⁻ᵀ is linear in the variances that make R, so the part of one
    source is P with every other standard deviation set to 0 (a
    constellation's part is K R_s Kᵀ with the estimator's gain, its sources
    named after its measurements and sensors: see ``budget``). ``variance[k]``
    is that part of trace P (m², the square of the GDOP that source alone
    gives) and ``share[k]`` its fraction of ``total`` (the parts add up to
    the total, up to rounding). Over a map the arrays have the map's shape
    and ``lat``/``lon`` are its axes; at points they have the points' shape.
    """
    configuration: str
    total: np.ndarray
    variance: dict
    share: dict
    lat: np.ndarray | None = None
    lon: np.ndarray | None = None
    # Over a map: False where a satellite is below elevation_mask_deg (every
    # part NaN there); None without a mask, and at points.
    visible: np.ndarray | None = field(default=None, repr=False)
    elevation_mask_deg: float | None = None

    @property
    def hidden(self) -> np.ndarray:
        """True where a satellite is out of sight (all False without a mask)."""
        if self.visible is None:
            return np.zeros(np.shape(self.total), dtype=bool)
        return ~self.visible

    @property
    def sources(self) -> tuple[str, ...]:
        return tuple(self.variance)

    def dominant(self) -> np.ndarray:
        """Index into ``sources`` of the largest part at each point (-1 where undefined)."""
        parts = np.stack([self.variance[s] for s in self.sources])
        ok = np.all(np.isfinite(parts), axis=0) & (self.total > 0)
        return np.where(ok, np.argmax(np.where(np.isfinite(parts), parts, -1.0), axis=0), -1)
