"""The tables of a named configuration's arguments: [[satellite]], [station],
[reference], [errors] and [signal], as its Configuration names them."""
from __future__ import annotations

import dataclasses
from typing import Any

from .. import configurations, geodesy
from .. import constellation as qc
from ..as_constellation import constellation_of
from ..configurations import REFERENCE, STATION, Configuration
from .common import read_place
from .constellation import named_faults
from .satellite_errors import read_errors
from .satellites import Satellite, read_satellite
from .signal import LINK_KEYS, SIGNAL_SIGMAS, SignalTable, both_given
from .table import Table

__all__ = ["read_named"]


def read_named(top: Table, record: Configuration, has_time: bool) -> tuple[dict[str, Any], Any]:
    """The Scenario fields of the configuration's arguments: satellites, station,
    reference, errors, signal (library units); and the check of the whole,
    which the tables' own checks leave nothing to."""
    out: dict[str, Any] = {"errors": {}, "signal": {}}
    # Driven by its signal ([signal] eirp_dbw): the measurements' sigmas come
    # from it at every node, through the configuration's constellation.
    raw = top.data.get("signal")
    signal: SignalTable | None = None
    for table, key in (("errors", "errors"), ("signal", "signal")):
        numbers = [n for n in record.numbers if n.scenario_table == table]
        if numbers or (table == "signal" and isinstance(raw, dict) and "eirp_dbw" in raw):
            t = Table(top.get(table), f"[{table}]", top.origin)
            if table == "signal" and t.has("eirp_dbw"):
                signal = SignalTable(t, "carrier_freq_mhz")
            # The file's value of each number, in its unit, times its scale: the library's.
            values = {}
            for n in numbers:
                if isinstance(raw, dict) and "eirp_dbw" in raw and n in SIGNAL_SIGMAS:
                    if t.has(n.scenario_key):
                        raise both_given(t, n.scenario_key)
                    values[n.keyword] = 0.0  # the signal's bound at each node
                else:
                    values[n.keyword] = _in_file_units(t, n) * n.scenario_scale
            out[key] = values
            t.done(LINK_KEYS if table == "signal" and signal is not None else ())
    n_sats = len(record.satellites)
    if n_sats:
        sats = top.get("satellite")
        if not isinstance(sats, list) or len(sats) != n_sats:
            raise ValueError(f"{top.origin.prefix}{record.tag} needs {n_sats} [[satellite]] "
                             f"tables, got {len(sats) if isinstance(sats, list) else 0}")
        links: dict = {}
        out["satellites"] = [_satellite(s, f"satellite {i + 1}", top, has_time, signal, links)
                             for i, s in enumerate(sats)]
        _check_satellites(record, out["satellites"], top.origin.prefix)
    else:
        links = {}
    for role in (STATION, REFERENCE):
        if record.record(role) is not None:
            t = Table(top.get(role), f"[{role}]", top.origin)
            link = signal.link(t, True) if signal is not None and role == STATION else None
            out[role] = read_place(t)
            if link is not None:
                links[out[role].name] = link
    noise = Table(top.get("noise", {}), "[noise]", top.origin)
    correlation = noise.get("correlation", qc.INDEPENDENT)
    noise.done()
    if correlation not in (qc.INDEPENDENT, qc.SHARED):
        raise noise.fail(f"correlation must be \"independent\" or \"shared\", got "
                         f"{correlation!r}")
    covariances = any(sat.errors is not None for sat in out.get("satellites", []))
    if correlation == qc.SHARED or signal is not None or covariances:
        return _as_constellation(record, out, top.origin.prefix, correlation, signal, links)
    return out, lambda s: None


def _as_constellation(record: Configuration, out: dict[str, Any], prefix: str,
                      correlation: str, signal: SignalTable | None, links: dict):
    """A named configuration under shared noise or driven by its signal: its
    constellation, computed through the constellation model (the exports read
    every difference as independent, with the sigmas typed)."""
    values = {**out["errors"], **out["signal"]}
    names = {}
    for r, sat in zip(record.satellites, out.get("satellites", [])):
        # A moving satellite's state comes at the scenario's first epoch.
        values[r.keyword] = sat.state if sat.state is not None else (0.0,) * 6
        names[r.keyword] = sat.name
    for role, keyword in ((STATION, "station"), (REFERENCE, "ref_station")):
        place = out.get(role)
        if place is not None:
            values[keyword] = place.point
            names[keyword] = place.name
    if len(set(names.values())) != len(names):
        why = ("[signal] eirp_dbw" if signal is not None else
               "[noise] correlation = \"shared\"" if correlation == qc.SHARED else
               "a satellite's own error")
        raise ValueError(f"{prefix}{why} computes {record.tag} as a "
                         f"constellation, whose sensors and reference need distinct names; "
                         f"got {', '.join(names.values())}")
    c = constellation_of(record.tag, values, correlation, names)
    reading = f"{record.tag} under {correlation} noise"
    sats = out.get("satellites", [])
    if any(sat.errors is not None for sat in sats):
        # A satellite's own error (RTN sigmas, a covariance) in place of the [errors] sigmas:
        # the constellation's satellite sensors are the record's satellites, in order.
        sensors = list(c.sensors)
        for k, sat in enumerate(sats):
            if sat.errors is not None:
                sensors[k] = dataclasses.replace(sensors[k], covariance=sat.errors.covariance,
                                                 covariance_rtn=sat.errors.covariance_rtn)
        c = dataclasses.replace(c, sensors=tuple(sensors))
        reading += " with satellite covariances"
    if signal is not None:
        c = dataclasses.replace(c, signal=signal.signal(links))
        reading += ", driven by its signal"
    fields = {"constellation": c, "satellites": out.get("satellites", []),
              "configuration": configurations.CONSTELLATION,
              "reading": f"{reading}, computed as a constellation"}
    return fields, lambda s: setattr(s, "constellation",
                                     named_faults(s.constellation_now(), prefix))


def _satellite(data: Any, where: str, top: Table, has_time: bool,
               signal: SignalTable | None = None, links: dict | None = None) -> Satellite:
    t = Table(data, where, top.origin)
    link = signal.link(t, False) if signal is not None else None
    sat = read_satellite(t, has_time)
    sat.errors = read_errors(t, sigmas=False)
    t.done()
    if link is not None:
        links[sat.name] = link
    return sat


def _in_file_units(t: Table, n: configurations.NumberArgument) -> float:
    """A standard deviation (>= 0) or a carrier (> 0) as the file gives it."""
    v = t.number(n.scenario_key, plausible=n.plausible)
    if n.kind == configurations.SIGMA and v < 0.0:
        raise t.fail(f"{n.scenario_key} must be >= 0, got {v:g}")
    if n.kind == configurations.CARRIER and v <= 0.0:
        raise t.fail(f"{n.scenario_key} must be > 0, got {v:g}")
    return v


def _check_satellites(record: Configuration, satellites: list[Satellite], prefix: str) -> None:
    """Every satellite above the ground; some motion where frequencies are measured."""
    for i, sat in enumerate(satellites):
        if sat.moving:
            continue  # an orbit's own checks: perigee, decay
        x, y, z = sat.state[:3]
        if geodesy.inside_ellipsoid(x, y, z):
            raise ValueError(f"{prefix}satellite {i + 1} ({sat.name}) lies inside the Earth "
                             f"(position {x / 1e3:.0f}, {y / 1e3:.0f}, {z / 1e3:.0f} km ECEF)")
    moving = any(k.kind == configurations.STATE for k in record.satellites)
    if moving and configurations.SIGMA_FREQ in record.numbers and all(
            not sat.moving and all(v == 0.0 for v in sat.state[3:6]) for sat in satellites):
        raise ValueError(f"{prefix}{record.tag} measures frequency differences, but no "
                         "[[satellite]] moves (velocity_m_s missing or zero on every one): "
                         "every frequency difference would be zero; give each satellite its "
                         "Earth-fixed velocity_m_s")
