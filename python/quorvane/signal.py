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

from . import _native, checks

__all__ = ["SignalSigmas", "signal_sigmas", "FLAT_RMS_FACTOR", "DEFAULT_THRESHOLD_DB",
           "BOLTZMANN_DBW", "below_threshold_reason"]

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
