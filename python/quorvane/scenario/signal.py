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

from .. import signal as qs
from .table import Table

__all__ = ["LINK_KEYS", "SignalTable", "read_signal", "both_given"]

# A sensor's link keys, in [signal] (for every satellite) and in [[sensor]].
LINK_KEYS = ("g_over_t_db_k", "fixed_loss_db", "downlink_cn0_db_hz")


def both_given(t: Table, key: str) -> ValueError:
    """'[[measurement]] 1 sigma_ns: give either the sigmas or a [signal] ...'."""
    return ValueError(f"{t.origin.prefix}{t.at(key)}: give either the sigmas or the signal "
                      f"([signal] eirp_dbw), not both")


def _positive(t: Table, key: str, scale: float, default=...) -> float | None:
    if default is None and not t.has(key):
        t.get(key, None)
        return None
    x = t.number(key, default)
    if not x > 0.0:
        raise t.fail(f"{key} must be > 0, got {x:g}")
    return x * scale


class SignalTable:
    """The [signal] table of a signal-driven scenario: the emitter's EIRP and
    carrier, one set of terms for every difference, and the satellites'
    default link."""

    def __init__(self, t: Table, carrier_key: str):
        self.table = t
        self.eirp_dbw = t.number("eirp_dbw")
        self.carrier_hz = _positive(t, carrier_key, 1e6)
        self.terms = qs.Terms(
            bandwidth_hz=_positive(t, "bandwidth_mhz", 1e6),
            integration_s=_positive(t, "integration_ms", 1e-3),
            rms_bandwidth_hz=_positive(t, "rms_bandwidth_mhz", 1e6, None),
            rms_duration_s=_positive(t, "rms_duration_ms", 1e-3, None),
            threshold_db=t.number("threshold_db", qs.DEFAULT_THRESHOLD_DB))
        self.defaults = {k: t.number(k) for k in LINK_KEYS if t.has(k)}

    def link(self, t: Table, ground: bool) -> qs.Link:
        """A sensor's link from its table's keys, else [signal]'s; a ground
        receiver has its own G/T and no downlink."""
        def value(key: str, default=...):
            if t.has(key):
                return t.number(key)
            t.get(key, None)
            if not ground and key in self.defaults:
                return self.defaults[key]
            if default is ...:
                where = "its own G/T" if ground else "its own, or [signal] g_over_t_db_k"
                raise ValueError(f"{t.origin.prefix}{t.where} needs g_over_t_db_k ({where})")
            return default
        if ground and t.has("downlink_cn0_db_hz"):
            raise t.fail("downlink_cn0_db_hz: a ground receiver hears the emitter directly "
                         "and has no downlink")
        return qs.Link(value("g_over_t_db_k"), value("fixed_loss_db", 0.0),
                       None if ground else value("downlink_cn0_db_hz", None))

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
