"""The named configurations as constellations: the same sensors and differences, so that a
named scenario can be computed under either noise model.

The named exports treat every difference as carrying two independent measurements (2σ²). In
2X1D the two time differences share satellite 1's arrival time, in 2DFO the two frequency
differences share the frequency received through satellite 1; read physically, the shared
reading correlates them (covariance σ²). Expressed as a constellation with ``independent``
noise, a named configuration gives the export's P to rounding; with ``shared`` noise it gives
the shared reading's.

2X1D is TDOA(sat1, sat2) and TDOA(sat1, station), both calibrated on the reference station;
DTFO is TDOA(sat1, sat2) and FDOA(sat1, sat2), calibrated on the reference emitter on its own
carrier; 2DFO is FDOA(sat1, sat2) and FDOA(sat1, sat3).
"""
from __future__ import annotations

from typing import Any, Mapping

from . import configurations
from . import constellation as qc

__all__ = ["constellation_of"]


def _state(v) -> tuple[float, ...]:
    s = tuple(float(x) for x in v)
    return s if len(s) == 6 else s + (0.0, 0.0, 0.0)


def _place(v) -> tuple[float, float, float]:
    s = tuple(float(x) for x in v)
    return (s[0], s[1], s[2] if len(s) > 2 else 0.0)


def constellation_of(tag: str, values: Mapping[str, Any],
                     noise: str = qc.INDEPENDENT) -> qc.Constellation:
    """The constellation equivalent to a named configuration's model arguments (as its
    ``gdop_matrix_*`` takes them, without region and step), under `noise`."""
    config = configurations.configuration(tag)
    if config.tag == configurations.CONSTELLATION:
        raise ValueError("constellation_of takes a named configuration (2X1D, DTFO, 2DFO)")
    pos = float(values.get("sigma_sat_pos", 0.0))
    vel = float(values.get("sigma_sat_vel", 0.0))
    sats = [qc.satellite(r.keyword, _state(values[r.keyword]), pos, vel)
            for r in config.satellites]
    if config.tag == "2X1D":
        lon, lat, h = _place(values["station"])
        rlon, rlat, rh = _place(values["ref_station"])
        t = float(values["sigma_time"])
        return qc.Constellation(
            sats + [qc.ground("station", lon, lat, h)],
            [qc.tdoa("sat1", "sat2", t, "reference"), qc.tdoa("sat1", "station", t, "reference")],
            [qc.Reference("reference", rlon, rlat, rh)], noise)
    if config.tag == "DTFO":
        rlon, rlat, rh = _place(values["ref_station"])
        return qc.Constellation(
            sats,
            [qc.tdoa("sat1", "sat2", float(values["sigma_time"]), "reference"),
             qc.fdoa("sat1", "sat2", float(values["sigma_freq"]), float(values["carrier_freq"]),
                     "reference")],
            [qc.Reference("reference", rlon, rlat, rh, float(values["ref_carrier_freq"]))], noise)
    f, carrier = float(values["sigma_freq"]), float(values["carrier_freq"])
    return qc.Constellation(sats, [qc.fdoa("sat1", "sat2", f, carrier),
                                   qc.fdoa("sat1", "sat3", f, carrier)], (), noise)
