// Signal_Sigmas: the cross-ambiguity bound on a pair of channels.
#include <cmath>

#include "core/signal.h"
#include "exports/firewall.h"
#include "quorvane.h"

extern "C" QUORVANE_API int32_t Signal_Sigmas(double snr1Db, double snr2Db, double bandwidth,
                                              double integrationTime, double rmsBandwidthFactor,
                                              double rmsDurationFactor, double thresholdDb,
                                              SignalSigmas* out) {
  return quorvane::statusCall([&] {
    if (out == nullptr) return QUORVANE_ERROR_NULL_POINTER;
    const quorvane::SignalTerms terms{bandwidth, integrationTime, rmsBandwidthFactor,
                                      rmsDurationFactor, thresholdDb};
    if (!std::isfinite(snr1Db) || !std::isfinite(snr2Db) || !quorvane::validSignalTerms(terms)) {
      return QUORVANE_ERROR_SIGNAL;
    }
    const quorvane::SignalBound b =
        quorvane::signalBound(quorvane::dbToLinear(snr1Db), quorvane::dbToLinear(snr2Db), terms);
    SignalSigmas result{};
    result.sigmaTime = b.sigmaTime;
    result.sigmaFreq = b.sigmaFreq;
    result.effectiveSnrDb = 10.0 * std::log10(b.effectiveSnr);
    result.outputSnrDb = b.outputSnrDb;
    result.aboveThreshold = b.above ? 1 : 0;
    *out = result;
    return QUORVANE_OK;
  });
}
