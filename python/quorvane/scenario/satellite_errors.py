"""The reader of a satellite sensor's ephemeris error, in every form a scenario states it:
sigmas per coordinate (``sigma_pos_m``, ``sigma_vel_m_s``), sigmas per orbital axis
(``sigma_rtn_m``, ``sigma_rtn_m_s``: radial, along-track, cross-track), or a full 6 × 6
position-velocity covariance (``covariance_rtn`` in the orbital axes, ``covariance_ecef``;
m², m²/s, m²/s²), and an orbit source's own covariance (an OEM's) when none is given."""
from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass

import numpy as np

from .. import configurations
from .. import constellation as qc
from .table import Table

__all__ = ["SatelliteErrors", "read_errors", "at_state", "in_orbital_axes", "FORMS"]

# Each form's keys; a sensor takes one form.
FORMS = {"sigmas": ("sigma_pos_m", "sigma_vel_m_s"), "rtn": ("sigma_rtn_m", "sigma_rtn_m_s"),
         "covariance_rtn": ("covariance_rtn",), "covariance_ecef": ("covariance_ecef",)}
_PLAUSIBLE = {"sigma_pos_m": configurations.SIGMA_SAT_POS.plausible,
              "sigma_vel_m_s": configurations.SIGMA_SAT_VEL.plausible,
              "sigma_rtn_m": configurations.SIGMA_SAT_POS.plausible,
              "sigma_rtn_m_s": configurations.SIGMA_SAT_VEL.plausible}


@dataclass(frozen=True)
class SatelliteErrors:
    """One satellite's error: its sigmas (m, m/s per coordinate), or a covariance in its
    orbital axes or in ECEF (6 × 6 tuples), or the orbit source's own (``from_source``)."""
    sigma_pos: float = 0.0
    sigma_vel: float = 0.0
    covariance_rtn: tuple | None = None
    covariance: tuple | None = None
    from_source: bool = False

    def sensor(self, name: str, state) -> qc.Sensor:
        return qc.satellite(name, state, self.sigma_pos, self.sigma_vel,
                            covariance=self.covariance, covariance_rtn=self.covariance_rtn)


def _sigmas(t: Table, key: str) -> tuple[float, float, float]:
    v = t.vector(key, 3)
    for x in v:
        if x < 0.0:
            raise t.fail(f"{key} must be three standard deviations >= 0 (radial, along-track, "
                         f"cross-track), got {list(v)}")
        t.plausible(key, x, _PLAUSIBLE[key])
    return v


def _matrix(t: Table, key: str) -> tuple:
    v = t.get(key)
    rows = v if isinstance(v, (list, tuple)) else None
    if (rows is None or len(rows) != 6
            or not all(isinstance(r, (list, tuple)) and len(r) == 6 for r in rows)
            or not all(isinstance(x, (int, float)) and not isinstance(x, bool)
                       and math.isfinite(x) for r in rows for x in r)):
        raise t.fail(f"{key} must be 6 rows of 6 numbers (m², m²/s, m²/s²: position then "
                     f"velocity), got {v!r}")
    return tuple(tuple(float(x) for x in r) for r in rows)


def read_errors(t: Table, source_has_covariance: bool = False,
                sigmas: bool = True) -> SatelliteErrors | None:
    """The error a satellite's table states; with none stated, the source's own covariance
    when it has one (`source_has_covariance`), else zero sigmas. ``sigmas`` False: a named
    configuration's satellite, whose sigmas are its [errors]: only the RTN and covariance
    forms are read, and None is its answer without them."""
    forms = {k: v for k, v in FORMS.items() if sigmas or k != "sigmas"}
    given = [form for form, keys in forms.items() if any(t.has(k) for k in keys)]
    if len(given) > 1:
        keys = [k for form in given for k in FORMS[form] if t.has(k)]
        raise t.fail(f"states its error twice ({', '.join(keys)}): give sigma_pos_m/"
                     f"sigma_vel_m_s, sigma_rtn_m/sigma_rtn_m_s, covariance_rtn or "
                     f"covariance_ecef")
    form = given[0] if given else None
    if not sigmas and form is None:
        return None
    for keys in forms.values():
        for k in keys:
            t.used.add(k)
    if form == "rtn":
        pos = _sigmas(t, "sigma_rtn_m") if t.has("sigma_rtn_m") else (0.0, 0.0, 0.0)
        vel = _sigmas(t, "sigma_rtn_m_s") if t.has("sigma_rtn_m_s") else (0.0, 0.0, 0.0)
        cov = np.diag([x * x for x in pos + vel])
        return SatelliteErrors(covariance_rtn=tuple(tuple(float(x) for x in r) for r in cov))
    if form == "covariance_rtn":
        return SatelliteErrors(covariance_rtn=_matrix(t, "covariance_rtn"))
    if form == "covariance_ecef":
        return SatelliteErrors(covariance=_matrix(t, "covariance_ecef"))
    if form is None and source_has_covariance:
        return SatelliteErrors(from_source=True)
    sig = []
    for key in FORMS["sigmas"]:
        x = t.number(key, 0.0, plausible=_PLAUSIBLE[key])
        if x < 0.0:
            raise t.fail(f"{key} must be >= 0, got {x:g}")
        sig.append(x)
    return SatelliteErrors(*sig)


def at_state(sensor: qc.Sensor, source, epochs) -> qc.Sensor:
    """A sensor whose error is its orbit source's covariance, with that covariance at the
    (one) epoch of its state, held in its orbital axes so that it moves with the orbit."""
    cov = np.asarray(source.covariances(epochs), dtype=float)[0]
    return dataclasses.replace(sensor, covariance_rtn=in_orbital_axes(sensor.state, cov))


def in_orbital_axes(state, cov: np.ndarray) -> tuple:
    """An ECEF 6 × 6 covariance at a state, in the state's orbital axes (6 × 6 tuples): the
    form a sensor carries it in, one epoch's arithmetic whichever call asks."""
    q = qc.orbital_axes(tuple(state))
    big = np.zeros((6, 6))
    big[:3, :3] = big[3:, 3:] = q
    rtn = big.T @ np.asarray(cov, dtype=float) @ big
    rtn = (rtn + rtn.T) / 2.0
    return tuple(tuple(float(x) for x in r) for r in rtn)
