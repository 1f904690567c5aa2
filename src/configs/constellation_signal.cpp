/*
 * Checks the signal part of a constellation and turns it into measurement noise that depends on
 * the slant ranges. The constructor folds everything that does not vary with range into one gain
 * per sensor and one variance scale per measurement. evaluate then needs only the ranges: it forms
 * each sensor's C/N0, divides by each measurement's bandwidth to get two SNRs, and derives the
 * bound and the variance parts from them. The constructor relies on a description that has passed
 * the check.
 */
#include "configs/constellation_signal.h"

#include <cmath>
#include <limits>

#include "core/constants.h"
#include "core/mat3.h"

namespace quorvane {

namespace {

// The braces fill SignalTerms by position, so the order here must follow its declaration.
SignalTerms termsOf(const ConstellationSignalTerms& t) {
  return {t.bandwidth, t.integrationTime, t.rmsBandwidthFactor, t.rmsDurationFactor,
          t.thresholdDb};
}

// Any other kind is handled as an angle: it uses sensorA alone, and its signal terms are not
// validated.
bool isDifference(int32_t kind) {
  return kind == QUORVANE_MEASUREMENT_TDOA || kind == QUORVANE_MEASUREMENT_FDOA;
}

// Two differences on one channel give it the same terms: those of that
// channel's kind (a threshold may differ).
bool sameChannelTerms(const ConstellationSignal& signal, int32_t m, int32_t o, bool tdoa) {
  const ConstellationSignalTerms& x = signal.terms[m];
  const ConstellationSignalTerms& y = signal.terms[o];
  return x.bandwidth == y.bandwidth && x.integrationTime == y.integrationTime &&
         (tdoa ? x.rmsBandwidthFactor == y.rmsBandwidthFactor
               : x.rmsDurationFactor == y.rmsDurationFactor);
}

}  // namespace

int32_t checkConstellationSignal(const ConstellationDescription& d,
                                 const ConstellationSignal& signal) {
  // Pointers come first since everything after reads through them. A missing links array is
  // accepted only when there are no sensors to index it.
  if (signal.terms == nullptr || (d.sensorCount > 0 && signal.links == nullptr)) {
    return QUORVANE_ERROR_NULL_POINTER;
  }
  // The constructor divides by the carrier, so it must be positive; NaN fails the test as well.
  if (!std::isfinite(signal.eirp) || !(std::isfinite(signal.carrier) && signal.carrier > 0.0)) {
    return QUORVANE_ERROR_SIGNAL;
  }
  for (int32_t m = 0; m < d.measurementCount; ++m) {
    if (isDifference(d.measurements[m].kind) && !validSignalTerms(termsOf(signal.terms[m]))) {
      return QUORVANE_ERROR_SIGNAL;
    }
  }
  for (int32_t s = 0; s < d.sensorCount; ++s) {
    const ConstellationLink& link = signal.links[s];
    const bool downlink = d.sensors[s].kind == QUORVANE_SENSOR_SATELLITE;
    // A downlink C/N0 of plus infinity passes and stands for a downlink that adds no noise. The
    // field is ignored for ground receivers.
    if (!std::isfinite(link.gOverT) || !std::isfinite(link.fixedLoss) ||
        (downlink && (std::isnan(link.downlinkCn0) || link.downlinkCn0 == -INFINITY))) {
      return QUORVANE_ERROR_SIGNAL;
    }
  }
  if (d.noise == QUORVANE_NOISE_SHARED) {
    // One channel (a sensor's arrival time, or its received frequency on one
    // carrier), one set of terms.
    for (int32_t k = 0; k < d.measurementCount; ++k) {
      const ConstellationMeasurement& m = d.measurements[k];
      const bool tdoa = m.kind == QUORVANE_MEASUREMENT_TDOA;
      if (!isDifference(m.kind)) continue;  // an angle shares no channel
      // Each pair is compared once, against earlier measurements only. Times are matched with
      // times, and frequencies only with those on the same carrier.
      for (int32_t l = 0; l < k; ++l) {
        const ConstellationMeasurement& o = d.measurements[l];
        if (o.kind != m.kind || (!tdoa && o.carrier != m.carrier)) continue;
        // The side does not matter: sensor 1 is one channel whether it ends (0,1) or starts (1,2).
        const bool shared = m.sensorA == o.sensorA || m.sensorA == o.sensorB ||
                            m.sensorB == o.sensorA || m.sensorB == o.sensorB;
        if (shared && !sameChannelTerms(signal, k, l, tdoa)) return QUORVANE_ERROR_SHARED_SIGMA;
      }
    }
  }
  return QUORVANE_OK;
}

// The signal part is dereferenced at once, so d must carry one.
ConstellationSignalNoise::ConstellationSignalNoise(const ConstellationDescription& d) {
  const ConstellationSignal& signal = *constellationSignal(d);
  const auto sensorCount = static_cast<size_t>(d.sensorCount);
  // (c / (4 pi f))^2 = (lambda / (4 pi))^2: the free-space loss
  // 20 log10(4 pi d f / c) is d^2 over this.
  const double lambdaOverFourPi = SPEED_OF_LIGHT / (FOUR_PI * signal.carrier);
  // This is the fraction left after one metre of free-space spreading; evaluate divides by the
  // squared range for the rest. At 1 GHz it is about 5.7e-4.
  const double lossAtOneMetre = lambdaOverFourPi * lambdaOverFourPi;
  links_.resize(sensorCount);
  for (size_t s = 0; s < sensorCount; ++s) {
    const ConstellationLink& in = signal.links[s];
    // Subtracting Boltzmann's constant in dB, about -228.6, raises the sum: EIRP 10, losses 2 and
    // G/T 0 give about 236.6 before the path loss.
    const double budgetDb = ((signal.eirp - in.fixedLoss) + in.gOverT) - BOLTZMANN_DBW;
    links_[s].gain = dbToLinear(budgetDb) * lossAtOneMetre;
    // A ground receiver hears the emitter directly: no downlink.
    const bool downlink = d.sensors[s].kind == QUORVANE_SENSOR_SATELLITE;
    links_[s].downInverse = downlink ? 1.0 / dbToLinear(in.downlinkCn0) : 0.0;
  }
  for (int32_t k = 0; k < d.measurementCount; ++k) {
    const ConstellationMeasurement& m = d.measurements[k];
    Meas out;
    out.difference = isDifference(m.kind);
    out.tdoa = m.kind == QUORVANE_MEASUREMENT_TDOA;
    out.a = m.sensorA;
    // An angle has one sensor, so b repeats a and stays a valid index.
    out.b = out.difference ? m.sensorB : m.sensorA;
    out.terms = termsOf(signal.terms[k]);
    // K as a range: (K in s^2) c^2.
    out.varianceScale = !out.difference ? 0.0
                        : out.tdoa     ? timeVarianceScale(out.terms) * square(SPEED_OF_LIGHT)
                                       : freqVarianceScale(out.terms);
    // Angles are stored too, so entry k here and out[k] in evaluate match measurement k of the
    // description.
    meas_.push_back(out);
  }
  cn0_ = std::vector<double>(sensorCount, 0.0);
}

// The ranges must be non-zero, with one per sensor. cn0_ is scratch overwritten on each call, so
// one object must not be evaluated from two threads at once.
bool ConstellationSignalNoise::evaluate(const double* range, Difference* out) const {
  for (size_t s = 0; s < links_.size(); ++s) {
    const Link& l = links_[s];
    const double up = l.gain / (range[s] * range[s]);
    // Noise adds as inverse ratios: 1e5 up and 1e5 down give 5e4. Without a downlink the uplink
    // value is passed on directly, free of the rounding of two inversions.
    cn0_[s] = l.downInverse == 0.0 ? up : 1.0 / (1.0 / up + l.downInverse);
  }
  bool all = true;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t k = 0; k < meas_.size(); ++k) {
    const Meas& m = meas_[k];
    if (!m.difference) {
      // An angle of arrival keeps its own sigma: no bound from the signal.
      out[k] = {nan, nan, nan, nan, 0.0, 0.0, 0.0, true};
      continue;
    }
    // SNR = (C/N0) / B.
    const double gA = cn0_[static_cast<size_t>(m.a)] / m.terms.bandwidth;
    const double gB = cn0_[static_cast<size_t>(m.b)] / m.terms.bandwidth;
    const SignalBound bound = signalBound(gA, gB, m.terms);
    Difference& d = out[k];
    d.snrA = gA;
    d.snrB = gB;
    d.outputSnrDb = bound.outputSnrDb;
    d.sigma = m.tdoa ? bound.sigmaTime : bound.sigmaFreq;
    // With scale 100 and SNRs 10 and 5 the parts are 10, 20 and 2, a variance of 32. They stay
    // separate because an end's part belongs to a channel that other differences may share, while
    // the pair's part does not.
    d.endA = m.varianceScale / gA;
    d.endB = m.varianceScale / gB;
    d.pair = m.varianceScale / (gA * gB);
    d.above = bound.above;
    // The loop goes on after a miss, so every entry of out is filled even when the result is
    // false.
    all = all && bound.above;
  }
  return all;
}

}  // namespace quorvane
