"""The tables of a constellation's description: [[sensor]], [[measurement]],
[[reference]], [noise] and [emitter]."""
from __future__ import annotations

from typing import Any, Callable

from .. import configurations
from .. import constellation as qc
from ..constellation import Constellation, ConstellationError
from .common import read_place
from .satellite_errors import read_errors
from .satellites import Satellite, read_satellite
from .signal import LINK_KEYS, SignalTable, both_given, read_signal
from .table import Table

__all__ = ["read_constellation", "named_faults", "PLAUSIBLE"]

# A constellation field's key in the file, by measurement kind where it differs.
_FILE_KEYS = {"sigma_pos": "sigma_pos_m", "sigma_vel": "sigma_vel_m_s", "lon": "lon_deg",
              "lat": "lat_deg", "height": "height_m", "carrier": "carrier_mhz",
              "sigma_height": "sigma_height_m"}
# The file's numbers take their plausible ranges from the named configurations' numbers.
PLAUSIBLE = {"sigma_ns": configurations.SIGMA_TIME.plausible,
             "sigma_hz": configurations.SIGMA_FREQ.plausible,
             "sigma_pos_m": configurations.SIGMA_SAT_POS.plausible,
             "sigma_vel_m_s": configurations.SIGMA_SAT_VEL.plausible,
             "sigma_height_m": configurations.SIGMA_SAT_POS.plausible,
             "carrier_mhz": configurations.CARRIER_FREQ.plausible,
             # An angle of arrival's: from a fine interferometer to a coarse
             # direction finder; beyond half a turn it is no angle.
             "sigma_deg": configurations.Plausible(
                 "degrees", 1e-4, 30.0, ((1e-3, "millidegrees typed as degrees"),),
                 limit=180.0, why="beyond half a turn: no angle's standard deviation")}


def _tables(top: Table, key: str, needed: bool) -> list:
    v = top.get(key, [])
    if not isinstance(v, list) or (needed and not v):
        raise ValueError(f"{top.origin.prefix}a constellation needs one or more [[{key}]] "
                         f"tables")
    return v


def _name(t: Table) -> str:
    v = t.get("name")
    if not isinstance(v, str) or not v:
        raise t.fail(f"name must be a non-empty string, got {v!r}")
    return v


def _sigma(t: Table, key: str, scale: float, default: Any = 0.0) -> float:
    x = t.number(key, default, plausible=PLAUSIBLE[key])
    if x < 0.0:
        raise t.fail(f"{key} must be >= 0, got {x:g}")
    return x * scale


def _carrier(t: Table, needed: bool = True) -> float | None:
    if not needed and not t.has("carrier_mhz"):
        t.get("carrier_mhz", None)
        return None
    x = t.number("carrier_mhz", plausible=PLAUSIBLE["carrier_mhz"])
    if x <= 0.0:
        raise t.fail(f"carrier_mhz must be > 0, got {x:g}")
    return x * 1e6


def _sensor(t: Table, has_time: bool, signal: SignalTable | None = None,
            links: dict | None = None) -> tuple[qc.Sensor, Satellite | None]:
    """A sensor and, for a satellite, its Satellite (the source of its states);
    a moving sensor's state is empty until the scenario's first epoch. With a
    signal, its link goes into links by name."""
    name = _name(t)
    kind = t.get("kind")
    if signal is not None and kind in (qc.GROUND, qc.SATELLITE):
        links[name] = signal.link(t, kind == qc.GROUND)
    if kind == qc.GROUND:
        p = read_place(t)
        return qc.ground(name, p.lon, p.lat, p.height), None
    if kind != qc.SATELLITE:
        raise t.fail(f"kind must be \"satellite\" or \"ground\", got {kind!r}")
    sat = read_satellite(t, has_time)  # every form a [[satellite]] may take
    errors = read_errors(t, getattr(sat.source, "has_covariance", False))
    t.done()
    sat.name = name
    sat.source_covariance = errors.from_source
    return errors.sensor(name, sat.state or ()), sat


def _angle(t: Table, kind: str) -> qc.Measurement:
    """An angle of arrival at one sensor: sensor and sigma_deg (its own sigma
    beside a signal too)."""
    sensor = t.get("sensor")
    if not isinstance(sensor, str):
        raise t.fail(f"sensor must be a sensor's name, got {sensor!r}")
    m = (qc.azimuth if kind == qc.AZIMUTH else qc.elevation)(
        sensor, _sigma(t, "sigma_deg", 1.0, ...))
    t.done()
    return m


def _measurement(t: Table, signal: bool = False) -> qc.Measurement:
    kind = t.get("kind")
    if kind in qc.ANGLES:
        return _angle(t, kind)
    if kind not in (qc.TDOA, qc.FDOA):
        raise t.fail(f"kind must be \"tdoa\", \"fdoa\", \"azimuth\" or \"elevation\", "
                     f"got {kind!r}")
    between = t.get("between")
    if (not isinstance(between, list) or len(between) != 2
            or not all(isinstance(b, str) for b in between)):
        raise t.fail(f"between must be two sensor names, [\"first\", \"second\"], got "
                     f"{between!r}")
    reference = t.get("reference", None)
    if reference is not None and not isinstance(reference, str):
        raise t.fail(f"reference must be a reference's name, got {reference!r}")
    key = "sigma_ns" if kind == qc.TDOA else "sigma_hz"
    if signal and t.has(key):
        raise both_given(t, key)
    sigma = 0.0 if signal else None  # the signal's bound at each node
    if kind == qc.TDOA:
        m = qc.tdoa(*between, _sigma(t, "sigma_ns", 1e-9, ...) if sigma is None else sigma,
                    reference)
    else:
        m = qc.fdoa(*between, _sigma(t, "sigma_hz", 1.0, ...) if sigma is None else sigma,
                    _carrier(t), reference)
    t.done()
    return m


def _reference(t: Table) -> qc.Reference:
    name = _name(t)
    carrier = _carrier(t, needed=False)
    p = read_place(t)
    return qc.Reference(name, p.lon, p.lat, p.height, carrier)


def read_constellation(top: Table, record: configurations.Configuration,
                       has_time: bool) -> tuple[dict[str, Any], Callable]:
    """The Scenario fields of a description's tables: the constellation (its
    moving satellites without a state yet) and the Satellites of its
    satellite sensors, in order; and the check of the scenario's whole
    description at its first epoch, to run once the Scenario is made."""
    origin = top.origin
    signal = read_signal(top)
    links: dict = {}
    pairs = [_sensor(Table(d, f"[[sensor]] {i + 1}", origin), has_time, signal, links)
             for i, d in enumerate(_tables(top, "sensor", True))]
    measurements = [_measurement(Table(d, f"[[measurement]] {i + 1}", origin),
                                 signal is not None)
                    for i, d in enumerate(_tables(top, "measurement", True))]
    if signal is not None:
        signal.table.done(LINK_KEYS)
    elif top.has("signal"):
        raise ValueError(f"{origin.prefix}[signal] needs eirp_dbw (a constellation's [signal] "
                         f"holds the emitter's signal and the links, from which the sigmas "
                         f"come)")
    references = [_reference(Table(d, f"[[reference]] {i + 1}", origin))
                  for i, d in enumerate(_tables(top, "reference", False))]
    noise = Table(top.get("noise", {}), "[noise]", origin)
    correlation = noise.get("correlation", qc.INDEPENDENT)
    noise.done()
    if correlation not in (qc.INDEPENDENT, qc.SHARED):
        raise noise.fail(f"correlation must be \"independent\" or \"shared\", got "
                         f"{correlation!r}")
    em = Table(top.get("emitter", {}), "[emitter]", origin)
    height = em.number("height_m", 0.0)
    sigma_height = _sigma(em, "sigma_height_m", 1.0)
    em.done()
    fields = {"constellation": Constellation(
                  [s for s, _ in pairs], measurements, references, correlation, height,
                  sigma_height, signal=signal.signal(links) if signal is not None else None),
              "satellites": [sat for _, sat in pairs if sat is not None]}

    def finish(s) -> None:
        s.constellation = named_faults(s.constellation_now(), origin.prefix)
    return fields, finish


def named_faults(c: Constellation, prefix: str) -> Constellation:
    """c, checked: a fault named by table, index and key, in the file's terms."""
    try:
        c.description
    except ConstellationError as e:
        if not e.table:
            raise ValueError(f"{prefix}{e}") from None
        key = e.key
        if key == "sigma":
            kind = c.measurements[e.index - 1].kind
            key = "sigma_ns" if kind == qc.TDOA else "sigma_hz"
        key = _FILE_KEYS.get(key, key)
        raise ValueError(f"{prefix}[[{e.table}]] {e.index} {key}: {e.text}") from None
    return c
