/*
 * Runs Monte Carlo location trials at one point at a time and summarises their errors beside the
 * theoretical covariance bound. For each point it settles which sensors are in sight, computes the
 * error-free differences once, then for each trial draws the errors, solves for the emitter and
 * records the miss on the local axes. The model, the measure and the work vectors are members
 * rebuilt only when the sight pattern changes. They are changed by const methods, so an object
 * must not serve two points at the same time.
 */
#include "configs/constellation_trials.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/constants.h"
#include "core/geodetic.h"
#include "core/random.h"
#include "core/surface_solver.h"
#include "core/visibility.h"

namespace quorvane {

int32_t checkTrialOptions(const TrialOptions* o) {
  if (o == nullptr) return QUORVANE_ERROR_NULL_POINTER;
  // The size is compared before any later field is read, so a caller built with another layout is
  // refused early.
  if (o->size != static_cast<int32_t>(sizeof(TrialOptions))) return QUORVANE_ERROR_VERSION;
  if (o->trials < 0 || o->maxIterations < 0) return QUORVANE_ERROR_NEGATIVE_COUNT;
  if (o->start != QUORVANE_START_PRIOR && o->start != QUORVANE_START_FIXED) {
    return QUORVANE_ERROR_KIND;
  }
  // Both conditions are written so that NaN fails them. A priorSigma of zero is allowed and starts
  // the solver at the truth.
  if (!(std::isfinite(o->priorSigma) && o->priorSigma >= 0.0) || !(o->ambiguitySigmas > 0.0)) {
    return QUORVANE_ERROR_SIGMA;
  }
  return QUORVANE_OK;
}

ConstellationTrials::ConstellationTrials(const ConstellationDescription& d,
                                         const TrialOptions& options)
    : description_(d),
      sight_(sightOf(d)),
      options_(options),
      height_(d.height),
      sigmaHeight_(d.sigmaHeight),
      records_(static_cast<size_t>(options.trials)) {
  // The full set is built first because the sensor positions below are read from measure_.
  use(nullptr);
  if (sight_ != nullptr) {
    // Sized and indexed only: the out-of-line members of std::vector over the
    // header's types would be exported from the library.
    const auto n = static_cast<size_t>(d.sensorCount);
    sensorPositions_ = std::vector<EcefPoint>(n);
    for (size_t s = 0; s < n; ++s) sensorPositions_[s] = measure_->described()[s].pos;
    inSight_ = std::vector<uint8_t>(n, 0);
    pattern_ = std::vector<uint8_t>(n, 2);  // no pattern yet: 2 is never a flag
  }
}

// Replaces the model, the measure and every buffer sized by the measurement count; reported_ still
// covers all sensors. The reference values of the described states do not depend on the emitter,
// so they are computed once here. References to the old *measure_ end with this call.
void ConstellationTrials::use(const uint8_t* inSight) const {
  model_ = std::make_unique<ModelConstellation>(description_, inSight);
  measure_ = std::make_unique<ConstellationMeasure>(description_, inSight);
  const size_t n = measure_->count();
  reported_ = std::vector<ConstellationMeasure::State>(measure_->sensorCount());
  truthValues_ = std::vector<double>(n);
  truthRef_ = std::vector<double>(n);
  reportedRef_ = std::vector<double>(n);
  noise_ = std::vector<double>(n);
  calibrated_ = std::vector<double>(n);
  measure_->referenceValues(measure_->described().data(), truthRef_.data());
}

void ConstellationTrials::point(double lon, double lat, int64_t index, TrialSummary& out,
                                double* solutions) const {
  if (sight_ != nullptr) {
    const GeoPoint place{lon, lat, height_};
    sensorsInSight(place, sensorPositions_.data(), description_.sensorCount,
                   sight_->elevationMaskDeg, inSight_.data());
    for (int32_t s = 0; s < description_.sensorCount; ++s) {
      // Under this setting a ground receiver counts as in sight whatever the elevation mask
      // decided.
      if (sight_->ground == QUORVANE_SIGHT_GROUND_ALWAYS &&
          description_.sensors[s].kind == QUORVANE_SENSOR_GROUND) {
        inSight_[static_cast<size_t>(s)] = 1;
      }
    }
    // Neighbouring points often share a pattern, and comparing it with the last one saves a
    // rebuild. The empty test keeps memcmp from being handed a null pointer when there are no
    // sensors.
    if (!inSight_.empty() && std::memcmp(pattern_.data(), inSight_.data(), inSight_.size()) != 0) {
      use(inSight_.data());
      std::memcpy(pattern_.data(), inSight_.data(), inSight_.size());
    }
  }
  // Bound only now, since use() above may have replaced the object.
  const ConstellationMeasure& measure = *measure_;
  // The bound on the local axes at the point.
  double P[9];
  model_->covariance(surfaceEcef(lon, lat), P);
  const double l = DEG_TO_RAD * lon, b = DEG_TO_RAD * lat;
  const Vec3 east{-std::sin(l), std::cos(l), 0.0};
  const Vec3 north{-std::sin(b) * std::cos(l), -std::sin(b) * std::sin(l), std::cos(b)};
  const Vec3 up{std::cos(b) * std::cos(l), std::cos(b) * std::sin(l), std::sin(b)};
  // Computes u^T P v, which gives the variance along an axis when u and v are equal and the
  // covariance of two axes when they differ.
  auto quadratic = [&](const Vec3& u, const Vec3& v) {
    const Vec3 Pv{(P[0] * v.x + P[1] * v.y) + P[2] * v.z, (P[3] * v.x + P[4] * v.y) + P[5] * v.z,
                  (P[6] * v.x + P[7] * v.y) + P[8] * v.z};
    return dot(u, Pv);
  };
  const double bound[3] = {quadratic(east, east), quadratic(north, north), quadratic(east, north)};

  const GeoPoint truthGeo{lon, lat, height_};
  Vec3 truth;
  geodeticToEcef(&truthGeo, &truth);
  measure.values(measure.described().data(), truth, truthValues_.data());
  // With a height sigma the height enters as a measured row of the problem; without one the solver
  // is told to hold it. Exactly one of the two applies.
  const bool held = !(sigmaHeight_ > 0.0);
  Vec3 fixedStart{0.0, 0.0, 0.0};
  if (options_.start == QUORVANE_START_FIXED) {
    const GeoPoint g{options_.startLon, options_.startLat, height_};
    geodeticToEcef(&g, &fixedStart);
  }
  const size_t n = measure.count();
  const auto trials = static_cast<size_t>(options_.trials);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t t = 0; t < trials; ++t) {
    // The stream is made afresh from seed, point index and trial number, so a trial's draws do not
    // depend on which points ran before it.
    TrialStream stream(options_.seed, static_cast<uint64_t>(index), t);
    measure.drawNoise(stream, noise_.data());
    measure.drawStates(stream, reported_.data());
    // The height and prior draws are taken even when their sigma is zero or the start is fixed, so
    // changing those options does not shift the other draws.
    const double measuredHeight = height_ + sigmaHeight_ * stream.normal();
    const double priorEast = stream.normal(), priorNorth = stream.normal();
    measure.referenceValues(reported_.data(), reportedRef_.data());
    for (size_t i = 0; i < n; ++i) {
      // The reference is measured with the true states and predicted with the reported ones. For
      // example, truth 500, noise 2, true reference 300 and reported reference 304 give 506; the
      // shift of 4 stands in for the one the same state errors cause on the emitter.
      calibrated_[i] = ((truthValues_[i] + noise_[i]) - truthRef_[i]) + reportedRef_[i];
    }
    Vec3 start = fixedStart;
    if (options_.start == QUORVANE_START_PRIOR) {
      // The start is moved along the tangent plane at the truth, with priorSigma applied to each
      // horizontal axis separately.
      const double de = options_.priorSigma * priorEast, dn = options_.priorSigma * priorNorth;
      start = Vec3{(truth.x + de * east.x) + dn * north.x, (truth.y + de * east.y) + dn * north.y,
                   (truth.z + de * east.z) + dn * north.z};
    }
    const ConstellationProblem problem(measure, reported_.data(), calibrated_.data(),
                                       sigmaHeight_, measuredHeight);
    const SolveOutcome s = solveSurface(problem, start, held, height_, options_.maxIterations,
                                        options_.tolerance);
    const Vec3 e = s.X - truth;
    TrialRecord& r = records_[t];
    // The miss is recorded for every outcome together with its status; the caller's solutions get
    // NaN unless the solver converged.
    r = {dot(e, east), dot(e, north), dot(e, up), s.status, s.iterations};
    if (solutions != nullptr) {
      const bool ok = s.status == QUORVANE_SOLVE_CONVERGED;
      solutions[3 * t] = ok ? r.east : nan;
      solutions[3 * t + 1] = ok ? r.north : nan;
      solutions[3 * t + 2] = ok ? r.up : nan;
    }
  }
  // bound is passed as east variance, north variance and their covariance, in that order.
  summariseTrials(records_.data(), options_.trials, bound, options_.ambiguitySigmas, work_, out);
}

}  // namespace quorvane
