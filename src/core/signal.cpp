#include "core/signal.h"

#include <cmath>
#include <limits>

#include "core/constants.h"

namespace quorvane {

namespace {

bool finitePositive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

bool validSignalTerms(const SignalTerms& s) {
  // The rms widths themselves too: a factor that takes f_rms or t_rms to 0
  // or infinity would meet an infinite or vanishing output SNR as 0 * inf.
  return finitePositive(s.bandwidth) && finitePositive(s.integrationTime) &&
         finitePositive(s.rmsBandwidthFactor) && finitePositive(s.rmsDurationFactor) &&
         finitePositive(s.rmsBandwidthFactor * s.bandwidth) &&
         finitePositive(s.rmsDurationFactor * s.integrationTime) && std::isfinite(s.thresholdDb);
}

double dbToLinear(double db) { return std::pow(10.0, db / 10.0); }

SignalBound signalBound(double g1, double g2, const SignalTerms& s) {
  SignalBound b;
  // The reciprocal form: an SNR that overflows adds nothing instead of
  // turning the quotient g1 g2 / (1 + g1 + g2) into inf / inf.
  b.effectiveSnr = 1.0 / ((1.0 / g1 + 1.0 / g2) + 1.0 / (g1 * g2));
  b.outputSnr = ((2.0 * s.bandwidth) * s.integrationTime) * b.effectiveSnr;
  b.outputSnrDb = 10.0 * std::log10(b.outputSnr);
  b.above = b.outputSnrDb >= s.thresholdDb;
  if (!b.above) {
    b.sigmaTime = std::numeric_limits<double>::quiet_NaN();
    b.sigmaFreq = std::numeric_limits<double>::quiet_NaN();
    return b;
  }
  const double root = std::sqrt(b.outputSnr);
  b.sigmaTime = 1.0 / ((TWO_PI * (s.rmsBandwidthFactor * s.bandwidth)) * root);
  b.sigmaFreq = 1.0 / ((TWO_PI * (s.rmsDurationFactor * s.integrationTime)) * root);
  return b;
}

double timeVarianceScale(const SignalTerms& s) {
  const double w = TWO_PI * (s.rmsBandwidthFactor * s.bandwidth);
  return 1.0 / ((w * w) * ((2.0 * s.bandwidth) * s.integrationTime));
}

double freqVarianceScale(const SignalTerms& s) {
  const double w = TWO_PI * (s.rmsDurationFactor * s.integrationTime);
  return 1.0 / ((w * w) * ((2.0 * s.bandwidth) * s.integrationTime));
}

double freeSpaceLossDb(double range, double carrier) {
  return 20.0 * std::log10(((FOUR_PI * range) * carrier) / SPEED_OF_LIGHT);
}

double uplinkCn0Db(double eirpDbw, double pathLossDb, double fixedLossDb, double gOverTDbk) {
  return (((eirpDbw - pathLossDb) - fixedLossDb) + gOverTDbk) - BOLTZMANN_DBW;
}

double combinedCn0Db(double upDbHz, double downDbHz) {
  // up - 10 log10(1 + up/down): exactly the uplink when the downlink is +inf.
  return upDbHz - 10.0 * std::log10(1.0 + dbToLinear(upDbHz - downDbHz));
}

double snrDb(double cn0DbHz, double bandwidth) { return cn0DbHz - 10.0 * std::log10(bandwidth); }

}  // namespace quorvane
