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


def constellation_of(tag: str, values: Mapping[str, Any], noise: str = qc.INDEPENDENT,
                     names: Mapping[str, str] | None = None) -> qc.Constellation:
    """The constellation equivalent to a named configuration's model arguments (as its
    ``gdop_matrix_*`` takes them, without region and step), under `noise`. ``names`` gives
    the sensors' and the reference's names by keyword (default: the keywords)."""
    config = configurations.configuration(tag)
    if config.tag == configurations.CONSTELLATION:
        raise ValueError("constellation_of takes a named configuration (2X1D, DTFO, 2DFO)")
    n = {"station": "station", "ref_station": "reference", **{r.keyword: r.keyword
                                                             for r in config.satellites}}
    n.update(names or {})
    pos = float(values.get("sigma_sat_pos", 0.0))
    vel = float(values.get("sigma_sat_vel", 0.0))
    sats = [qc.satellite(n[r.keyword], _state(values[r.keyword]), pos, vel)
            for r in config.satellites]
    s1, s2 = n["sat1"], n["sat2"]
    if config.tag == "2X1D":
        lon, lat, h = _place(values["station"])
        rlon, rlat, rh = _place(values["ref_station"])
        t, ref = float(values["sigma_time"]), n["ref_station"]
        return qc.Constellation(
            sats + [qc.ground(n["station"], lon, lat, h)],
            [qc.tdoa(s1, s2, t, ref), qc.tdoa(s1, n["station"], t, ref)],
            [qc.Reference(ref, rlon, rlat, rh)], noise)
    if config.tag == "DTFO":
        rlon, rlat, rh = _place(values["ref_station"])
        ref = n["ref_station"]
        return qc.Constellation(
            sats,
            [qc.tdoa(s1, s2, float(values["sigma_time"]), ref),
             qc.fdoa(s1, s2, float(values["sigma_freq"]), float(values["carrier_freq"]), ref)],
            [qc.Reference(ref, rlon, rlat, rh, float(values["ref_carrier_freq"]))], noise)
    f, carrier = float(values["sigma_freq"]), float(values["carrier_freq"])
    return qc.Constellation(sats, [qc.fdoa(s1, s2, f, carrier),
                                   qc.fdoa(s1, n["sat3"], f, carrier)], (), noise)
