"""From the signal to the sigmas: the cross-ambiguity Cramér-Rao bound on a
time and a frequency difference from the two channels' SNRs, the noise
bandwidth and the integration time, with its detection threshold (the
library's ``Signal_Sigmas``).

The physics, with units (Stein, "Algorithms for ambiguity function
processing", IEEE Trans. ASSP 29(3), 1981; ``docs/signal.md``):

- the channels' input SNRs g1, g2 (linear, in the noise bandwidth B) give the
  effective SNR gamma, 1/gamma = 1/g1 + 1/g2 + 1/(g1 g2);
- the output SNR is 2 B T gamma, T the integration time;
- sigma_TDOA = 1 / (2 pi f_rms sqrt(2 B T gamma)) seconds and
  sigma_FDOA = 1 / (2 pi t_rms sqrt(2 B T gamma)) Hz, f_rms the signal's rms
  bandwidth (B / sqrt(12) for a flat spectrum), t_rms the rms duration of the
  integration window (T / sqrt(12) for a rectangular one);
- below the detection threshold on the output SNR (``DEFAULT_THRESHOLD_DB``
  unless set) there is no such accuracy: the sigmas are NaN and ``reason``
  says why.

These sigmas are the difference's; a measurement's ``sigma`` in the
constellation model is one arrival time's or one frequency's, so under
independent noise the difference's bound enters as sigma_TDOA / sqrt(2).
"""
from __future__ import annotations

import ctypes
import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _native, checks

__all__ = ["SignalSigmas", "signal_sigmas", "FLAT_RMS_FACTOR", "DEFAULT_THRESHOLD_DB",
           "BOLTZMANN_DBW", "below_threshold_reason", "Link", "Terms", "Signal", "c_record",
           "SignalPoints", "signal_points", "target_lines", "SignalLayer", "signal_layers",
           "too_weak_text"]

# 1/sqrt(12): the rms bandwidth of a flat spectrum per unit of its width and
# the rms duration of a rectangular window per unit of its length
# (QUORVANE_FLAT_RMS_FACTOR).
FLAT_RMS_FACTOR = 0.28867513459481287
# The detection threshold on the output SNR 2 B T gamma unless one is given
# (dB; QUORVANE_DEFAULT_THRESHOLD_DB).
DEFAULT_THRESHOLD_DB = 10.0
# Boltzmann's constant (dBW/K/Hz; QUORVANE_BOLTZMANN_DBW).
BOLTZMANN_DBW = -228.6


def below_threshold_reason(output_snr_db: float, threshold_db: float) -> str:
    """The one line that explains a node or target without a bound."""
    return (f"signal below the detection threshold: output SNR {output_snr_db:.1f} dB "
            f"< {threshold_db:g} dB")


@dataclass(frozen=True)
class SignalSigmas:
    """The bound on one pair of channels.

    ``sigma_time_s`` (s) and ``sigma_freq_hz`` (Hz) are the standard
    deviations of the time and frequency DIFFERENCE, NaN when the output SNR
    is below ``threshold_db``; ``effective_snr_db`` is gamma and
    ``output_snr_db`` is 2 B T gamma (dB); ``margin_db`` is the output SNR
    above the threshold (negative below it).
    """
    sigma_time_s: float
    sigma_freq_hz: float
    effective_snr_db: float
    output_snr_db: float
    threshold_db: float
    above_threshold: bool

    @property
    def margin_db(self) -> float:
        return self.output_snr_db - self.threshold_db

    @property
    def reason(self) -> str | None:
        """Why there is no bound (None when there is one)."""
        if self.above_threshold:
            return None
        return below_threshold_reason(self.output_snr_db, self.threshold_db)


def _positive(name: str, value: Any, unit: str) -> float:
    x = checks.finite_number(name, value, unit)
    if not x > 0.0:
        raise ValueError(f"{name} must be a finite number > 0 ({unit}), got {x!r}")
    return x


def _snr_pair(value: Any) -> tuple[float, float]:
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 2:
        raise ValueError(f"snr_db must be the two channels' SNRs (dB), (snr1, snr2), "
                         f"got {value!r}")
    return (checks.finite_number("snr_db[0]", value[0], "dB"),
            checks.finite_number("snr_db[1]", value[1], "dB"))


def signal_sigmas(snr_db, bandwidth_hz, integration_s, *, rms_bandwidth_hz=None,
                  rms_duration_s=None, threshold_db=DEFAULT_THRESHOLD_DB) -> SignalSigmas:
    """The cross-ambiguity bound on a time and a frequency difference.

    Parameters
    ----------
    snr_db : (float, float)
        The two channels' input SNRs in the noise bandwidth (dB).
    bandwidth_hz : float
        Noise bandwidth B (Hz), > 0.
    integration_s : float
        Integration time T (s), > 0.
    rms_bandwidth_hz : float, optional
        The signal's rms bandwidth about its centre (Hz), > 0; a flat
        spectrum of width B, B / sqrt(12), by default.
    rms_duration_s : float, optional
        The integration window's rms duration about its centre (s), > 0; a
        rectangular window of length T, T / sqrt(12), by default.
    threshold_db : float
        Detection threshold on the output SNR 2 B T gamma (dB), 10 by default.

    Returns
    -------
    SignalSigmas
        ``sigma_time_s``, ``sigma_freq_hz`` (NaN below the threshold),
        ``output_snr_db``, ``above_threshold`` and the rest.

    >>> s = signal_sigmas((-10, -10), bandwidth_hz=1e6, integration_s=1e-3)
    >>> round(s.sigma_time_s * 1e9), round(s.sigma_freq_hz)
    (135, 135)
    """
    snr1, snr2 = _snr_pair(snr_db)
    b = _positive("bandwidth_hz", bandwidth_hz, "Hz")
    t = _positive("integration_s", integration_s, "s")
    kf = FLAT_RMS_FACTOR if rms_bandwidth_hz is None else (
        _positive("rms_bandwidth_hz", rms_bandwidth_hz, "Hz") / b)
    kt = FLAT_RMS_FACTOR if rms_duration_s is None else (
        _positive("rms_duration_s", rms_duration_s, "s") / t)
    for name, k in (("rms_bandwidth_hz", kf), ("rms_duration_s", kt)):
        if not (math.isfinite(k) and k > 0.0):
            raise ValueError(f"{name} is out of scale with the bandwidth or integration time")
    threshold = checks.finite_number("threshold_db", threshold_db, "dB")
    out = _native.SignalSigmas()
    status = _native.export("Signal_Sigmas")(snr1, snr2, b, t, kf, kt, threshold,
                                             ctypes.byref(out))
    if status != _native.STATUS_OK:
        raise ValueError(f"Signal_Sigmas refused its arguments: "
                         f"{_native.STATUS_TEXT.get(status, status)}")
    return SignalSigmas(sigma_time_s=out.sigmaTime, sigma_freq_hz=out.sigmaFreq,
                        effective_snr_db=out.effectiveSnrDb, output_snr_db=out.outputSnrDb,
                        threshold_db=threshold, above_threshold=bool(out.aboveThreshold))


# ---------------------------------------------------------------------------
# A constellation driven by its signal
# ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Link:
    """One sensor's receiving link: the uplink G/T of a satellite, or a ground
    receiver's own (dB/K); the fixed losses on the path to it (atmosphere,
    polarisation, pointing; dB); a satellite's downlink C/N0 (dB-Hz; None for
    none, and a ground receiver has none)."""
    g_over_t_db_k: float
    fixed_loss_db: float = 0.0
    downlink_cn0_db_hz: float | None = None


@dataclass(frozen=True)
class Terms:
    """One difference's signal: noise bandwidth (Hz), integration time (s),
    the rms bandwidth (Hz) and rms duration (s) (None: a flat spectrum and a
    rectangular window) and the detection threshold on the output SNR (dB)."""
    bandwidth_hz: float
    integration_s: float
    rms_bandwidth_hz: float | None = None
    rms_duration_s: float | None = None
    threshold_db: float = DEFAULT_THRESHOLD_DB


@dataclass(frozen=True)
class Signal:
    """The emitter's signal and every sensor's link, for a constellation:
    ``eirp_dbw`` (dBW) at ``carrier_hz`` (Hz, for the path loss), ``terms``
    one `Terms` per measurement (or one for all), ``links`` a `Link` per
    sensor name."""
    eirp_dbw: float
    carrier_hz: float
    terms: Any
    links: Any

    def terms_for(self, count: int) -> tuple:
        if isinstance(self.terms, Terms):
            return (self.terms,) * count
        return tuple(self.terms)

    def c_record(self, sensors, measurement_count: int):
        """The checked C record for these sensors and measurements (see c_record)."""
        return c_record(self, sensors, measurement_count)

    def summary(self) -> str:
        """For titles: 'EIRP 10 dBW, B 1 MHz, T 1 ms, threshold 10 dB'."""
        terms = self.terms if isinstance(self.terms, Terms) else (
            self.terms[0] if len(set(self.terms)) == 1 else None)
        parts = [f"EIRP {self.eirp_dbw:g} dBW"]
        if terms is not None:
            parts += [f"B {terms.bandwidth_hz / 1e6:g} MHz", f"T {terms.integration_s * 1e3:g} ms",
                      f"threshold {terms.threshold_db:g} dB"]
        return ", ".join(parts)


def _signal_error(where: str, text: str) -> ValueError:
    from .constellation import ConstellationError
    return ConstellationError("", 0, f"signal {where}" if where else "signal", text)


def c_record(signal: Signal, sensors, measurement_count: int):
    """The checked C record of a signal for sensors (with names and kinds) and
    measurement_count measurements (its arrays held by it)."""
    try:
        eirp = checks.finite_number("eirp_dbw", signal.eirp_dbw, "dBW")
        carrier = _positive("carrier_hz", signal.carrier_hz, "Hz")
    except ValueError as e:
        raise _signal_error("", str(e)) from None
    terms = signal.terms_for(measurement_count)
    if len(terms) != measurement_count:
        raise _signal_error("terms", f"needs one entry per measurement ({measurement_count}), "
                                     f"got {len(terms)}")
    out_terms = (_native.ConstellationSignalTerms * measurement_count)()
    for k, (out, t) in enumerate(zip(out_terms, terms), 1):
        try:
            b = _positive("bandwidth_hz", t.bandwidth_hz, "Hz")
            tt = _positive("integration_s", t.integration_s, "s")
            out.bandwidth, out.integrationTime = b, tt
            out.rmsBandwidthFactor = FLAT_RMS_FACTOR if t.rms_bandwidth_hz is None else (
                _positive("rms_bandwidth_hz", t.rms_bandwidth_hz, "Hz") / b)
            out.rmsDurationFactor = FLAT_RMS_FACTOR if t.rms_duration_s is None else (
                _positive("rms_duration_s", t.rms_duration_s, "s") / tt)
            out.thresholdDb = checks.finite_number("threshold_db", t.threshold_db, "dB")
        except ValueError as e:
            raise _signal_error(f"of measurement {k}", str(e)) from None
    links = signal.links
    names = [s.name for s in sensors]
    if not isinstance(links, dict):
        links = dict(zip(names, links))
    missing = [n for n in names if n not in links]
    if missing:
        raise _signal_error("links", f"has no link for sensor {', '.join(map(repr, missing))}")
    out_links = (_native.ConstellationLink * max(len(sensors), 1))()
    for out, s in zip(out_links, sensors):
        link = links[s.name]
        try:
            out.gOverT = checks.finite_number("g_over_t_db_k", link.g_over_t_db_k, "dB/K")
            out.fixedLoss = checks.finite_number("fixed_loss_db", link.fixed_loss_db, "dB")
            down = link.downlink_cn0_db_hz
            out.downlinkCn0 = math.inf if down is None else checks.finite_number(
                "downlink_cn0_db_hz", down, "dB-Hz")
        except ValueError as e:
            raise _signal_error(f"link of {s.name!r}", str(e)) from None
    record = _native.ConstellationSignal(eirp=eirp, carrier=carrier)
    record.part.kind = _native.PART_SIGNAL
    record.part.size = ctypes.sizeof(_native.ConstellationSignal)
    record.terms = out_terms
    if sensors:
        record.links = out_links
    return record


@dataclass(frozen=True)
class SignalPoints:
    """Every difference's signal at points (arrays of shape ``shape + (m,)``,
    measurement m last): the channels' SNRs ``snr_a_db``, ``snr_b_db`` (dB),
    ``output_snr_db`` (dB) and ``sigma`` (s for a time difference, Hz for a
    frequency difference; NaN below the threshold), with each measurement's
    ``threshold_db`` and ``kinds`` ('tdoa' or 'fdoa')."""
    snr_a_db: np.ndarray
    snr_b_db: np.ndarray
    output_snr_db: np.ndarray
    sigma: np.ndarray
    threshold_db: np.ndarray
    kinds: tuple

    @property
    def margin_db(self) -> np.ndarray:
        """The weakest difference's output SNR above its threshold (dB) at each point."""
        return np.min(self.output_snr_db - self.threshold_db, axis=-1)

    @property
    def too_weak(self) -> np.ndarray:
        """True where any difference is below its threshold."""
        return np.any(self.output_snr_db < self.threshold_db, axis=-1)

    def reason(self, index) -> str | None:
        """The one line for point ``index`` without a bound, None where every
        difference clears its threshold."""
        out, thr = self.output_snr_db[index], self.threshold_db
        below = np.flatnonzero(out < thr)
        if below.size == 0:
            return None
        k = int(below[np.argmin((out - thr)[below])])
        return below_threshold_reason(float(out[k]), float(thr[k]))


def signal_points(description, lon, lat) -> SignalPoints:
    """Every difference's SNRs and bound at points (degrees) for a constellation
    description (the C record of a Constellation with a signal)."""
    pairs, shape = checks.points(lon, lat)
    n = pairs.shape[0]
    m = description.measurementCount
    out = (_native.ConstellationSignalBound * max(n * m, 1))()
    status = _native.export("Signal_Points_Constellation")(
        description, _native.as_double_pointer(pairs), n, out)
    if status != _native.STATUS_OK:
        raise ValueError(f"Signal_Points_Constellation: {_native.STATUS_TEXT.get(status, status)}")
    values = np.frombuffer(out, dtype=np.float64).reshape(-1, 4)[:n * m].reshape(shape + (m, 4))
    c = description.constellation
    thresholds = np.array([description.signal_record.terms[k].thresholdDb for k in range(m)])
    return SignalPoints(values[..., 0].copy(), values[..., 1].copy(), values[..., 2].copy(),
                        values[..., 3].copy(), thresholds,
                        tuple(meas.kind for meas in c.measurements))


@dataclass(frozen=True)
class SignalLayer:
    """One of the maps beside a signal-driven GDOP map: the weakest
    difference's output SNR (``index`` None; dB, its ``threshold_db`` drawn
    when every difference has the same) or the bound on difference ``index``
    (ns or Hz). ``part`` names its files (``NAME-output-snr``, ``NAME-sigma-1``)."""
    part: str
    unit: str
    long_name: str
    label: str
    index: int | None = None
    threshold_db: float | None = None

    def values(self, p: SignalPoints, hidden: np.ndarray) -> np.ndarray:
        """Its values at the points of ``p`` (NaN out of sight; a sigma NaN
        where any difference is too weak, as the map is)."""
        if self.index is None:
            return np.where(hidden, np.nan, np.min(p.output_snr_db, axis=-1))
        scale = 1e9 if p.kinds[self.index] == "tdoa" else 1.0
        return np.where(hidden | p.too_weak, np.nan, p.sigma[..., self.index] * scale)


def signal_layers(description) -> tuple[SignalLayer, ...]:
    """The signal maps of a constellation description with a signal: the
    output SNR's, then each difference's sigma, in the measurements' order."""
    c = description.constellation
    m = description.measurementCount
    thresholds = {description.signal_record.terms[k].thresholdDb for k in range(m)}
    out = [SignalLayer("output-snr", "dB", "the weakest difference's output SNR",
                       "output SNR of the weakest difference (dB)", None,
                       thresholds.pop() if len(thresholds) == 1 else None)]
    for k, meas in enumerate(c.measurements):
        unit = "ns" if meas.kind == "tdoa" else "Hz"
        out.append(SignalLayer(f"sigma-{k + 1}", unit,
                               f"the bound on {c.measurement_name(k)} (one-sigma, the "
                               f"difference's)", f"σ of {c.measurement_name(k)} ({unit})", k))
    return tuple(out)


def too_weak_text(weak: np.ndarray, hidden: np.ndarray) -> str:
    """'6.4 % of the nodes in sight too weak to measure (...): no value there'."""
    seen = max(int(np.count_nonzero(~hidden)), 1)
    return (f"{np.count_nonzero(weak & ~hidden) / seen * 100:.1f} % of the nodes in sight too "
            f"weak to measure (a difference's output SNR below its detection threshold): no "
            f"value there")


def _sigma_text(kind: str, sigma: float) -> str:
    if math.isnan(sigma):
        return "no bound"
    return f"σt {sigma * 1e9:.3g} ns" if kind == "tdoa" else f"σf {sigma:.3g} Hz"


def target_lines(description, lon: float, lat: float) -> list[str]:
    """What a target's signal is, one line per difference: its name, both
    channels' SNRs, the bound on the difference, the output SNR and the
    margin above the threshold (or the reason there is no bound)."""
    c = description.constellation
    p = signal_points(description, np.array([lon]), np.array([lat]))
    lines = []
    for k, meas in enumerate(c.measurements):
        a, b = (c.sensors[i].name for i in c._checked()[k][:2])
        out, thr = float(p.output_snr_db[0, k]), float(p.threshold_db[k])
        line = (f"{c.measurement_name(k)}: SNR {a} {p.snr_a_db[0, k]:.1f} dB, "
                f"{b} {p.snr_b_db[0, k]:.1f} dB; {_sigma_text(meas.kind, p.sigma[0, k])}; "
                f"output SNR {out:.1f} dB")
        if out >= thr:
            line += f", {out - thr:.1f} dB above the {thr:g} dB threshold"
        else:
            line += f" ({below_threshold_reason(out, thr)})"
        lines.append(line)
    return lines
