// A constellation's measurements as values: the differences predicted for an
// emitter at any ECEF position from any sensor states (the description's, or
// a trial's reported states), the same differences on the reference
// emitters' signals, their gradients and their covariance R there, and the
// draws of one Monte Carlo trial (receiver noise, satellite errors).
//
// Units inside: time differences as range differences (m), frequency
// differences in Hz. Signs as the constellation model reads them: a
// difference (i, j) is the quantity through j minus that through i; the
// frequency through a satellite is f (1 - V.E / c), at a ground receiver f.
//
// Calibration: a measurement naming a reference is the emitter's difference
// less the same difference measured on the reference's signal, plus that
// difference predicted from the reported states, so the satellites' errors
// enter only through the difference of their effects on the two (the
// sensitivities of the constellation model).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/random.h"
#include "core/vec3.h"
#include "quorvane.h"

namespace quorvane {

class ConstellationMeasure {
 public:
  struct State {
    Vec3 pos, vel;  // ECEF (m), Earth-fixed velocity (m/s)
  };

  // The description must have passed checkConstellation. With inSight (one
  // flag per sensor) only the measurements whose sensors are all in sight
  // are kept, as if the description listed only those.
  explicit ConstellationMeasure(const ConstellationDescription& d,
                                const uint8_t* inSight = nullptr);

  size_t count() const { return meas_.size(); }
  size_t sensorCount() const { return sensors_.size(); }
  // The sensors as described (ground receivers in ECEF).
  const std::vector<State>& described() const { return described_; }

  // TDOA in seconds and FDOA in Hz (the interface's units) to the internal
  // units, in place.
  void fromInterfaceUnits(double* z) const;

  // The differences for an emitter at X seen through the sensor states.
  void values(const State* states, const Vec3& X, double* z) const;
  // The differences measured on each named reference's signal (0 for a
  // measurement without a reference).
  void referenceValues(const State* states, double* z) const;
  // Gradients with respect to the emitter (count x 3, row-major) and the
  // covariance of the calibrated differences (count x count) at X.
  void linearise(const State* states, const Vec3& X, double* grad, double* R) const;

  // One trial's draws, in this order: the receiver noise (per independent
  // difference its two ends, per shared channel one draw, in order of first
  // use), then each satellite's position (x, y, z) and velocity (vx, vy, vz)
  // errors in sensor order, every satellite six draws whatever its sigmas
  // (a full covariance's error is its factor times the six).
  void drawNoise(TrialStream& stream, double* noise) const;
  void drawStates(TrialStream& stream, State* states) const;

 private:
  struct Sensor {
    bool satellite;
    double sigmaPos, sigmaVel;
    // A full state covariance (ECEF) in place of the sigmas, and its factor
    // F F^T = cov the draws go through.
    bool full;
    double cov[36];
    double factor[36];
  };
  struct Meas {
    bool tdoa;
    int a, b, ref;
    double sigma;     // one end: range (m) or Hz
    double kappa;     // carrier / c
    double refKappa;  // reference carrier / c
    int channelA, channelB;  // shared channels of the two ends, or -1
  };
  // The quantity through one sensor, less what every end shares (the
  // carrier of a frequency).
  double through(const State& s, bool satellite, bool tdoa, double kappa, const Vec3& X) const;

  std::vector<Sensor> sensors_;
  std::vector<State> described_;
  std::vector<Meas> meas_;
  std::vector<Vec3> refs_;  // reference positions, ECEF
  int channels_ = 0;        // shared channels (shared noise), else 0
};

// The solver's problem (core/surface_solver.h) for one set of measured
// differences: residuals measured less predicted through the reported
// states, whitened by the inverse Cholesky factor of R at each point (R
// scaled to unit diagonal first); a direction of R without noise, as a
// shared closed loop makes, is dropped (its residual is zero to rounding);
// with sigmaHeight > 0 the height as one more row.
class ConstellationProblem {
 public:
  // calibrated: the measured differences with the references' calibration
  // applied (internal units); states: the reported sensor states. Both must
  // outlive the problem.
  ConstellationProblem(const ConstellationMeasure& measure,
                       const ConstellationMeasure::State* states, const double* calibrated,
                       double sigmaHeight, double measuredHeight);
  int rows() const { return static_cast<int>(n_ + (sigmaHeight_ > 0.0 ? 1 : 0)); }
  bool residuals(const Vec3& X, double* r, double* J) const;

 private:
  const ConstellationMeasure& measure_;
  const ConstellationMeasure::State* states_;
  const double* calibrated_;
  size_t n_;
  double sigmaHeight_, measuredHeight_;
  mutable std::vector<double> predicted_, R_, scale_;
};

// A relative pivot of R below this is a direction without noise.
constexpr double WHITEN_PIVOT_RELATIVE = 1e-12;

}  // namespace quorvane
