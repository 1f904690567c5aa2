"""A scenario's signal: the [signal] table's emitter and signal terms and each
sensor's link keys, from which the sigmas come at every node (instead of the
sigmas the file would otherwise give).

[signal] (a constellation's)::

    eirp_dbw = 10.0               # the emitter's EIRP
    carrier_mhz = 2200.0          # its carrier, for the path loss
    bandwidth_mhz = 1.0           # noise bandwidth of every difference
    integration_ms = 10.0         # integration time
    threshold_db = 10.0           # detection threshold on 2 B T gamma (default 10)
    rms_bandwidth_mhz = 0.2       # optional: flat spectrum (B / sqrt 12) by default
    rms_duration_ms = 2.0         # optional: rectangular window (T / sqrt 12) by default
    g_over_t_db_k = -2.0          # every satellite's uplink G/T unless its own is given
    fixed_loss_db = 1.0           # optional: atmosphere, polarisation, pointing
    downlink_cn0_db_hz = 75.0     # optional: every satellite's downlink

and in each [[sensor]] the same link keys for that sensor (a ground receiver
gives its own g_over_t_db_k; it has no downlink).
"""
from __future__ import annotations

from dataclasses import dataclass

from .. import signal as qs
from ..configurations import CARRIER_FREQ, SIGMA_FREQ, SIGMA_TIME, Plausible
from .table import Table

__all__ = ["SignalKey", "SIGNAL_KEYS", "LINK_KEYS", "SIGNAL_SIGMAS", "signal_keys",
           "SignalTable", "read_signal", "both_given"]


@dataclass(frozen=True)
class SignalKey:
    """One key of a signal-driven scenario's [signal] table, as the reader
    takes it: its file unit and the scale to the library's, whether it must
    be given (else its default, or None where the physics gives one), whether
    it must be > 0, its plausible range, and a value a new signal starts with.
    A link key is also a sensor's own (a [[sensor]], [[satellite]] or the
    2X1D [station]), overriding [signal]'s."""
    key: str
    name: str                  # in fields and legends: "EIRP"
    unit: str                  # the file's unit, as labels print it
    scale: float               # the file's value times this is the library's (SI)
    example: float             # a plausible first value, for a new signal
    needed: bool = True        # no default: the file must give it
    default: float | None = None  # taken when left out (None: the physics' own, or none)
    positive: bool = False     # must be > 0
    link: bool = False         # a receiving link's key
    plausible: Plausible | None = None
    doc: str = ""


# A dB figure's plausible range is of its magnitude: a linear value typed
# into a dB key lands far outside it.
SIGNAL_KEYS = (
    SignalKey("eirp_dbw", "EIRP", "dBW", 1.0, 20.0,
              plausible=Plausible("dBW", 0.0, 100.0), doc="the emitter's EIRP"),
    SignalKey("carrier_mhz", "carrier", "MHz", 1e6, 1000.0, positive=True,
              plausible=CARRIER_FREQ.plausible, doc="the emitter's carrier, for the path loss"),
    SignalKey("bandwidth_mhz", "bandwidth", "MHz", 1e6, 1.0, positive=True,
              plausible=Plausible("MHz", 1e-4, 1e4, ((1e-6, "hertz typed as megahertz"),
                                                     (1e-3, "kilohertz typed as megahertz"))),
              doc="noise bandwidth B of every difference"),
    SignalKey("integration_ms", "integration time", "ms", 1e-3, 100.0, positive=True,
              plausible=Plausible("ms", 1e-3, 1e6, ((1e-3, "microseconds typed as "
                                                           "milliseconds"),)),
              doc="integration time T"),
    SignalKey("threshold_db", "detection threshold", "dB", 1.0, qs.DEFAULT_THRESHOLD_DB,
              needed=False, default=qs.DEFAULT_THRESHOLD_DB,
              plausible=Plausible("dB", 0.0, 40.0), doc="on the output SNR 2 B T gamma"),
    SignalKey("rms_bandwidth_mhz", "rms bandwidth", "MHz", 1e6, 0.3, needed=False,
              positive=True,
              plausible=Plausible("MHz", 1e-4, 1e4, ((1e-6, "hertz typed as megahertz"),
                                                     (1e-3, "kilohertz typed as megahertz"))),
              doc="the signal's rms bandwidth; B / sqrt(12) (flat) when left out"),
    SignalKey("rms_duration_ms", "rms duration", "ms", 1e-3, 3.0, needed=False, positive=True,
              plausible=Plausible("ms", 1e-3, 1e6, ((1e-3, "microseconds typed as "
                                                           "milliseconds"),)),
              doc="the window's rms duration; T / sqrt(12) (rectangular) when left out"),
    SignalKey("g_over_t_db_k", "G/T", "dB/K", 1.0, 0.0, link=True,
              plausible=Plausible("dB/K", 0.0, 60.0),
              doc="a receiver's G/T: every satellite's unless its own"),
    SignalKey("fixed_loss_db", "fixed losses", "dB", 1.0, 1.0, needed=False, default=0.0,
              link=True, plausible=Plausible("dB", 0.0, 40.0),
              doc="atmosphere, polarisation, pointing"),
    SignalKey("downlink_cn0_db_hz", "downlink C/N0", "dB-Hz", 1.0, 80.0, needed=False,
              link=True, plausible=Plausible("dB-Hz", 0.0, 150.0),
              doc="a satellite's downlink; none when left out"),
)
# A sensor's link keys, in [signal] (for every satellite) and in its own table.
LINK_KEYS = tuple(k.key for k in SIGNAL_KEYS if k.link)
_BY_KEY = {k.key: k for k in SIGNAL_KEYS}
# A named configuration's sigmas that a signal gives at every node instead (the
# satellites' stay typed); a constellation's are its measurements' sigma_ns, sigma_hz.
SIGNAL_SIGMAS = (SIGMA_TIME, SIGMA_FREQ)


def signal_keys(carrier_key: str = "carrier_mhz") -> tuple[SignalKey, ...]:
    """The [signal] keys of a signal: a constellation's carrier is carrier_mhz,
    a named configuration's the configuration's own carrier_freq_mhz."""
    return tuple(SignalKey(carrier_key, k.name, k.unit, k.scale, k.example,
                           positive=True, plausible=k.plausible, doc=k.doc)
                 if k.key == "carrier_mhz" else k for k in SIGNAL_KEYS)


def both_given(t: Table, key: str) -> ValueError:
    """'[[measurement]] 1 sigma_ns: give either the sigmas or a [signal] ...'."""
    return ValueError(f"{t.origin.prefix}{t.at(key)}: give either the sigmas or the signal "
                      f"([signal] eirp_dbw), not both")


def _read(t: Table, k: SignalKey) -> float | None:
    """A key's value in the library's unit, checked as its record says."""
    if not k.needed and not t.has(k.key):
        t.get(k.key, None)
        return None if k.default is None else k.default * k.scale
    x = t.number(k.key, plausible=k.plausible)
    if k.positive and not x > 0.0:
        raise t.fail(f"{k.key} must be > 0, got {x:g}")
    return x * k.scale


class SignalTable:
    """The [signal] table of a signal-driven scenario: the emitter's EIRP and
    carrier, one set of terms for every difference, and the satellites'
    default link."""

    def __init__(self, t: Table, carrier_key: str):
        self.table = t
        v = {k.key: _read(t, k) for k in signal_keys(carrier_key) if not k.link}
        self.eirp_dbw = v["eirp_dbw"]
        self.carrier_hz = v[carrier_key]
        self.terms = qs.Terms(
            bandwidth_hz=v["bandwidth_mhz"], integration_s=v["integration_ms"],
            rms_bandwidth_hz=v["rms_bandwidth_mhz"], rms_duration_s=v["rms_duration_ms"],
            threshold_db=v["threshold_db"])
        self.defaults = {k: t.number(k, plausible=_BY_KEY[k].plausible)
                         for k in LINK_KEYS if t.has(k)}

    def link(self, t: Table, ground: bool) -> qs.Link:
        """A sensor's link from its table's keys, else [signal]'s; a ground
        receiver has its own G/T and no downlink."""
        def value(key: str):
            k = _BY_KEY[key]
            if t.has(key):
                return t.number(key, plausible=k.plausible)
            t.get(key, None)
            if not ground and key in self.defaults:
                return self.defaults[key]
            if k.needed:
                where = "its own G/T" if ground else "its own, or [signal] g_over_t_db_k"
                raise ValueError(f"{t.origin.prefix}{t.where} needs {key} ({where})")
            return k.default
        if ground and t.has("downlink_cn0_db_hz"):
            raise t.fail("downlink_cn0_db_hz: a ground receiver hears the emitter directly "
                         "and has no downlink")
        return qs.Link(value("g_over_t_db_k"), value("fixed_loss_db"),
                       None if ground else value("downlink_cn0_db_hz"))

    def signal(self, links: dict) -> qs.Signal:
        return qs.Signal(self.eirp_dbw, self.carrier_hz, self.terms, links)


def read_signal(top: Table, carrier_key: str = "carrier_mhz") -> SignalTable | None:
    """The [signal] table when it holds a signal (an eirp_dbw), else None; the
    keys it does not read are left for the caller's check."""
    if not top.has("signal"):
        return None
    t = Table(top.get("signal"), "[signal]", top.origin)
    if not t.has("eirp_dbw"):
        return None
    return SignalTable(t, carrier_key)
