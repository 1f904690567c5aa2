// From the signal to the sigmas: the Cramer-Rao bound of the cross-ambiguity
// estimate of a time and frequency difference (Stein 1981), its detection
// threshold, and the free-space link budget that gives each channel's SNR.
#pragma once

#include <cstdint>

#include "core/constants.h"

namespace quorvane {

// 4 pi, for the free-space path loss.
constexpr double FOUR_PI = 12.566370614359172;
// 1 / sqrt(12): the rms bandwidth of a flat spectrum per unit of its width,
// and the rms duration of a rectangular window per unit of its length.
constexpr double FLAT_RMS_FACTOR = 0.28867513459481287;
// Boltzmann's constant (dBW/K/Hz).
constexpr double BOLTZMANN_DBW = -228.6;

// The bound on one pair of channels.
struct SignalBound {
  double sigmaTime;     // s, the time difference's standard deviation; NaN below the threshold
  double sigmaFreq;     // Hz, the frequency difference's; NaN below the threshold
  double effectiveSnr;  // gamma, linear: 1/gamma = 1/g1 + 1/g2 + 1/(g1 g2)
  double outputSnr;     // 2 B T gamma, linear
  double outputSnrDb;   // 10 log10(2 B T gamma)
  bool above;           // outputSnrDb >= thresholdDb
};

// The terms of one measurement's signal that do not depend on the channels'
// SNRs: noise bandwidth B (Hz), integration time T (s), the rms bandwidth and
// rms duration as fractions of B and T, and the detection threshold on the
// output SNR (dB).
struct SignalTerms {
  double bandwidth;
  double integrationTime;
  double rmsBandwidthFactor;
  double rmsDurationFactor;
  double thresholdDb;
};

// Whether the terms are in range: B, T, both factors and the rms widths they
// give (kf B, kt T) finite and > 0, the threshold finite.
bool validSignalTerms(const SignalTerms& s);

// 10^(db / 10).
double dbToLinear(double db);

// The bound for channel SNRs g1, g2 (linear, in the noise bandwidth B):
//   1/gamma = (1/g1 + 1/g2) + 1/(g1 g2), summed in that order;
//   out = ((2 B) T) gamma, outputSnrDb = 10 log10(out);
//   sigmaTime = 1 / ((2 pi (kf B)) sqrt(out)),
//   sigmaFreq = 1 / ((2 pi (kt T)) sqrt(out)).
SignalBound signalBound(double g1, double g2, const SignalTerms& s);

// The per-channel parts of the time difference's variance (s^2): sigmaTime^2
// = (K / g1 + K / g2) + K / (g1 g2) with K = 1 / ((2 pi f_rms)^2 2 B T). A
// channel's own part K / g follows its SNR; the last term belongs to the pair.
// The frequency difference's parts are the same with t_rms for f_rms.
double timeVarianceScale(const SignalTerms& s);  // K (s^2)
double freqVarianceScale(const SignalTerms& s);  // K (Hz^2)

// Free-space path loss 20 log10(4 pi d f / c) (dB) over d metres at the
// carrier f (Hz).
double freeSpaceLossDb(double range, double carrier);

// Uplink carrier-to-noise density (dB-Hz):
//   ((eirp - pathLoss) - fixedLosses) + gOverT - BOLTZMANN_DBW,
// with the emitter's EIRP (dBW), the losses (dB) and the receiver's G/T
// (dB/K), summed in that order.
double uplinkCn0Db(double eirpDbw, double pathLossDb, double fixedLossDb, double gOverTDbk);

// 1/(C/N0) = 1/up + 1/down (dB-Hz in, dB-Hz out); a downlink of +inf leaves
// the uplink.
double combinedCn0Db(double upDbHz, double downDbHz);

// SNR in the noise bandwidth (dB): C/N0 - 10 log10 B.
double snrDb(double cn0DbHz, double bandwidth);

}  // namespace quorvane
