// Signal_Sigmas: the cross-ambiguity bound on a pair of channels;
// Signal_Points_Constellation: every difference's bound at points.
#include <cmath>
#include <cstdint>

#include "configs/model_constellation.h"
#include "core/covariance_points.h"
#include "core/signal.h"
#include "exports/firewall.h"
#include "quorvane.h"

// The ratios arrive in decibels and the bound is computed on linear ones. *out is written only on
// success, so after an error status it still holds what the caller had there.
extern "C" QUORVANE_API int32_t Signal_Sigmas(double snr1Db, double snr2Db, double bandwidth,
                                              double integrationTime, double rmsBandwidthFactor,
                                              double rmsDurationFactor, double thresholdDb,
                                              SignalSigmas* out) {
  return quorvane::statusCall([&] {
    if (out == nullptr) return QUORVANE_ERROR_NULL_POINTER;
    const quorvane::SignalTerms terms{bandwidth, integrationTime, rmsBandwidthFactor,
                                      rmsDurationFactor, thresholdDb};
    // The two ratios are tested on their own because terms does not contain them; a NaN or an
    // infinity in either ends the call.
    if (!std::isfinite(snr1Db) || !std::isfinite(snr2Db) || !quorvane::validSignalTerms(terms)) {
      return QUORVANE_ERROR_SIGNAL;
    }
    const quorvane::SignalBound b =
        quorvane::signalBound(quorvane::dbToLinear(snr1Db), quorvane::dbToLinear(snr2Db), terms);
    SignalSigmas result{};
    result.sigmaTime = b.sigmaTime;
    result.sigmaFreq = b.sigmaFreq;
    // Back to decibels as a power ratio: an effective ratio of 100 is reported as 20.
    result.effectiveSnrDb = 10.0 * std::log10(b.effectiveSnr);
    result.outputSnrDb = b.outputSnrDb;
    result.aboveThreshold = b.above ? 1 : 0;
    *out = result;
    return QUORVANE_OK;
  });
}

// bounds needs count times measurementCount entries, grouped by point.
extern "C" QUORVANE_API int32_t Signal_Points_Constellation(
    const ConstellationDescription* description, const double* lonLat, int64_t count,
    ConstellationSignalBound* bounds) {
  return quorvane::statusCall([&] {
    const int32_t status = quorvane::checkConstellation(description);
    if (status != QUORVANE_OK) return status;
    if (quorvane::constellationSignal(*description) == nullptr) return QUORVANE_ERROR_NO_SIGNAL;
    if (count < 0) return QUORVANE_ERROR_NEGATIVE_COUNT;
    // An empty list succeeds even with NULL arrays, so this test has to precede the pointer test.
    if (count == 0) return QUORVANE_OK;
    if (lonLat == nullptr || bounds == nullptr) return QUORVANE_ERROR_NULL_POINTER;
    const quorvane::ModelConstellation model(*description);
    const auto m = static_cast<int64_t>(description->measurementCount);
    quorvane::SurfacePoints surface(count);
    for (int64_t k = 0; k < count; ++k) {
      // With five measurements, point 2 starts at bounds + 10. m is widened to 64 bits beforehand
      // so that k * m is not computed in 32.
      model.signalAt(surface.at(lonLat[2 * k], lonLat[2 * k + 1]), bounds + k * m);
    }
    return QUORVANE_OK;
  });
}
