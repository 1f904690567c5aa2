// Any constellation: sensors (moving satellites with position and velocity
// errors, fixed ground receivers), any list of time and frequency
// differences between them, optional reference emitters, independent or
// shared receiver noise, and the emitter at a geodetic height h, held there
// or measured with a standard deviation.
//
// Signs follow one reading throughout: a difference (i, j) is the quantity
// through sensor j minus that through sensor i; a frequency received through
// a satellite is f (1 - V.E / c), at a ground receiver f. H holds the
// gradients of the differences with respect to the emitter, the
// sensitivities their gradients with respect to each satellite's position
// and velocity (at the emitter, minus the same at the reference where one is
// named). Reversing a difference reverses its row everywhere and leaves P
// unchanged, so the three configurations' own orders reproduce.
//
// P is the covariance of the best linear unbiased estimate, on the tangent
// plane of the height surface when the height is held:
//   P = B_k (J^T R^-1 J)^-1 B_k^T,  J = H B_k,
// with B = [east-like, north-like, up] orthonormal at the point (k = 2 when
// held, 3 when the height is measured; its row of J is (0, 0, 1) with
// variance sigmaHeight^2). The model gives J and R at each point; the
// estimator (core/estimator.h) solves.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "configs/constellation_signal.h"
#include "core/constants.h"
#include "core/estimator.h"
#include "core/lanes.h"
#include "core/measurement.h"
#include "core/vec3.h"
#include "core/visibility.h"
#include "quorvane.h"

namespace quorvane {

// QUORVANE_OK, or the first fault of the description (the order the header
// documents for Check_Constellation).
int32_t checkConstellation(const ConstellationDescription* description);

// The optional parts of a checked description (NULL for version 1 or none).
const ConstellationPart* partsOf(const ConstellationDescription& description);

// Whether a checked description has angles of arrival.
bool hasAngles(const ConstellationDescription& description);

// Its line-of-sight part, or NULL.
const ConstellationSight* sightOf(const ConstellationDescription& description);

// QUORVANE_OK, or QUORVANE_ERROR_SOURCE for an error source (a
// QUORVANE_SOURCE_* kind and its index) the checked description does not
// have.
int32_t checkBudgetSource(const ConstellationDescription& description, int32_t kind,
                          int32_t index);

inline double vcopysign(double magnitude, double sign) { return std::copysign(magnitude, sign); }

class ModelConstellation {
 public:
  // The most sensors and rows (measurements kept, and the height) that an
  // evaluation in lanes takes: its working storage is on the stack.
  static constexpr size_t kLaneSensors = 8;
  static constexpr size_t kLaneRows = kEstimatorFixedRows;

  // The description must have passed checkConstellation. The model holds
  // working storage for its points: one model per thread. With inSight (one
  // flag per sensor) only the measurements whose sensors are all in sight
  // are taken, as if the description listed only those.
  explicit ModelConstellation(const ConstellationDescription& description,
                              const uint8_t* inSight = nullptr);

  // P (ECEF, m^2, row-major) for the emitter at the description's height
  // above the ellipsoid point T (the foot point of the grid node or target).
  void covariance(const Vec3& T, double* P) const;

  // The part of P one error source makes, K R_s K^T with the estimator's
  // gain K (the source must have passed checkBudgetSource): the parts of
  // the sources add up to P, as their R_s add up to R. NaN where P is.
  void budget(const Vec3& T, int32_t kind, int32_t index, double* P) const;

  // With a signal: every measurement's SNRs and bound for the emitter above
  // T, the values P is formed from there.
  void signalAt(const Vec3& T, ConstellationSignalBound* bounds) const;

  // sqrt of the trace, summed P00, P11, then P22.
  static double gdop(const double* P);

  // The measurements kept: a closed loop's redundant differences are left
  // out (shared noise, or differences without noise).
  int keptMeasurements() const { return static_cast<int>(meas_.size()); }

  // Whether covarianceAt evaluates this description: time and frequency
  // differences whose noise and satellite errors are sigmas (no signal, no
  // satellite covariance, no angles), within the sizes above, and not rank
  // one by construction.
  bool runsInLanes() const { return runsInLanes_; }

  // P at several points at once on a lane type (core/lanes.h), for a
  // description that runsInLanes: each lane holds the bits of covariance at
  // its point, NaN where that is NaN (every pivot, sign and failure decided
  // per lane). False, P unwritten, where a point is not finite: the caller
  // then takes covariance at each point of the group.
  template <class Num>
  bool covarianceAt(const Vec3Of<Num>& T, Num* P) const {
    return evaluateAt<Num>(T, P, true);
  }

  // The grid value the same way, gdop of P at each lane's point, with only
  // P's diagonal formed (its entries are those of covarianceAt).
  template <class Num>
  bool gdopAt(const Vec3Of<Num>& T, Num* gdop) const {
    Num P[9];
    if (!evaluateAt<Num>(T, P, false)) return false;
    *gdop = gdopOf(P);
    return true;
  }

 private:
  struct Sensor {
    bool satellite;
    bool moving;            // a satellite in a frequency difference: its velocity counts
    Vec3 pos, vel;          // ECEF position (m), velocity (m/s)
    double posVar, velVar;  // sigmaPos^2 (m^2), sigmaVel^2 (m^2/s^2)
    // A full state covariance (ECEF, 6 x 6) in place of posVar and velVar,
    // and in every satellite's orbital axes (radial, along, cross) the one
    // it has, for the budget's split by axis.
    bool full;
    double cov[36];
    Vec3 orbital[3];
    double orbitalCov[36];
    Vec3 east, north, up;   // the frame of its angles of arrival
  };
  // A satellite seen from a reference: unit line of sight and its frequency
  // gradient on the reference's carrier.
  struct RefView {
    Vec3 los;
    Vec3 freqGrad;
  };
  struct Meas {
    int32_t kind;   // QUORVANE_MEASUREMENT_*
    bool tdoa;
    bool angle;     // an azimuth or elevation at sensor a (b is -1)
    int a, b;       // sensors i and j
    int ref;        // reference or -1
    int input;      // its index among the description's measurements
    double endVar;  // the noise of one end: sigma^2 as a range (m^2) or frequency (Hz^2)
    double carrier;          // Hz
    double carrierOverC;     // carrier / c (Hz s/m)
    double refCarrierOverC;  // the reference's carrier / c (Hz s/m)
  };

  // Two measurement ends on one satellite: R[i][j] gains posVar a.b (and
  // velVar c.d when both are frequency differences).
  struct SharedEnd {
    size_t i, j, endI, endJ;
    int sensor;
    double posVar, velVar;
    bool velocity;
    bool full;  // the sensor's full covariance instead of posVar and velVar
  };

  // An error source of the budget, or none for the whole of R.
  struct Source {
    int32_t kind, index;
  };
  // The emitter above a foot point and the frame B there.
  template <class Num>
  struct FrameOf {
    Vec3Of<Num> emitter;
    Vec3Of<Num> basis[3];  // east-like, north-like, up
  };
  // The working storage of one evaluation.
  template <class Num>
  struct ScratchOf {
    Num* los;      // 3 per sensor: unit line of sight from the emitter
    Num* range;    // 1 / r per sensor
    Num* distance; // r per sensor (m): the link budget takes it
    Num* cross;    // 3 per sensor: velocity across the line of sight
    Num* endRows;  // 12 per measurement: per end, position and velocity rows
    Num* grad;     // 3 per measurement: H
    Num* J;        // rows x k
    Num* R;        // rows x rows
  };
  // One point's, in work_.
  struct Scratch : ScratchOf<double> {
    double* Rs;       // rows x rows: one source's R
    double* solver;   // the estimator's own
  };
  Scratch scratch() const;
  // Steps of one evaluation, in this order; each a template on the number
  // type, so that the lanes and the one-point path share the arithmetic.
  template <class Num>
  FrameOf<Num> frameAt(const Vec3Of<Num>& T) const;
  template <class Num>
  void viewSensors(const Vec3Of<Num>& emitter, const ScratchOf<Num>& w) const;
  template <class Num>
  void measurementRows(const Vec3Of<Num>& emitter, const ScratchOf<Num>& w) const;
  // A satellite's full covariance between two ends' rows, a^T S b.
  double fullStateTerm(const SharedEnd& e, const double* a, const double* b) const;
  // An angle's gradient (3) and its end rows (12: the sensor's position row).
  void angleRows(const Meas& m, const Vec3& emitter, double* grad, double* rows) const;
  // False where a signal is too weak for a bound (the point has no P).
  bool measurementNoise(const Scratch& w, size_t rows) const;
  // The receivers' noise from the signal at the point into R.
  void signalNoise(size_t rows, double* R) const;
  // R's lower triangle holds the receivers' noise: the satellites' errors
  // added, the upper triangle mirrored and the height's row set.
  template <class Num>
  void satelliteNoise(const ScratchOf<Num>& w, size_t rows) const;
  template <class Num>
  void tangentRows(const FrameOf<Num>& f, const ScratchOf<Num>& w, int k) const;
  // covarianceAt's evaluation; without whole, only P's diagonal is written.
  template <class Num>
  bool evaluateAt(const Vec3Of<Num>& T, Num* P, bool whole) const;
  void evaluate(const Vec3& T, const Source* source, double* P) const;
  // R_s of one source into Rs (rows x rows, zeroed first).
  void sourceNoise(const Source& source, const double* endRows, size_t rows, double* Rs) const;
  // One satellite's term of a budget source between two ends' rows.
  double satelliteSourceTerm(const SharedEnd& e, int32_t kind, const double* a,
                             const double* b) const;

  std::vector<Sensor> sensors_;
  std::vector<SharedEnd> sharedEnds_;
  std::vector<Meas> meas_;
  std::vector<RefView> refViews_;  // [ref * sensorCount + sensor]
  std::vector<double> noise_;      // measurement noise, m x m (m^2, Hz^2, m Hz)
  // Driven by a signal: the noise of every measurement at each point, and
  // the ends of two kept measurements (i > j) on one receiving channel,
  // whose covariance is +-(that channel's part of end p of i).
  struct ChannelPair {
    size_t i, j;
    int p;
    double sign;
  };
  std::unique_ptr<ConstellationSignalNoise> signal_;
  std::vector<ChannelPair> channelPairs_;
  mutable std::vector<ConstellationSignalNoise::Difference> differences_;
  double height_;
  double heightVar_;
  bool heightMeasured_;
  bool noiseShared_;
  // Every kept gradient is by construction a multiple of one (or zero): J
  // has rank one at every point, whatever its rounding shows.
  bool rankOne_;
  bool runsInLanes_;
  mutable std::vector<double> work_;
};

// The constellation under a line-of-sight part: at each point the sensors
// in sight decide the measurements used, and P is that of the model of
// those measurements (one model per pattern of sensors in sight, kept for
// the points that share it). One object per thread.
class ModelConstellationInSight {
 public:
  ModelConstellationInSight(const ConstellationDescription& description,
                            const ConstellationSight& sight);

  // place: the point's lon, lat (degrees) and the description's height; T its
  // foot point on the ellipsoid.
  void covariance(const GeoPoint& place, const Vec3& T, double* P) const;
  void budget(const GeoPoint& place, const Vec3& T, int32_t kind, int32_t index,
              double* P) const;
  // The description's measurements whose sensors are all in sight.
  int32_t used(const GeoPoint& place) const;

  // For a sweep that groups the points sharing one pattern: the sensors in
  // sight from place (one byte per sensor, 1 in sight), and the model of the
  // measurements such a pattern keeps (valid until the next call on this object).
  int32_t sensorCount() const { return static_cast<int32_t>(inSight_.size()); }
  void sightAt(const GeoPoint& place, uint8_t* inSight) const;
  const ModelConstellation& modelFor(const uint8_t* inSight) const;

 private:
  void decide(const GeoPoint& place) const;
  const ModelConstellation& model() const;

  struct Pattern {
    std::vector<uint8_t> inSight;
    std::unique_ptr<ModelConstellation> model;
  };
  const ConstellationDescription& description_;
  std::vector<EcefPoint> sensors_;  // ECEF of every sensor
  std::vector<uint8_t> ground_;     // 1 for a ground receiver always in sight
  ElevationMask mask_;
  mutable std::vector<uint8_t> inSight_;  // the last point's decision
  mutable std::vector<Pattern> patterns_;
  mutable size_t replace_ = 0;
};

template <class Num>
QUORVANE_INLINE ModelConstellation::FrameOf<Num> ModelConstellation::frameAt(
    const Vec3Of<Num>& T) const {
  using V = Vec3Of<Num>;
  // The geodetic up at the foot point, and the emitter h above it.
  const V up = unit(V{T.x, T.y, T.z / EARTH_ONE_MINUS_E2});
  FrameOf<Num> f;
  f.emitter = height_ == 0.0 ? T : V{T.x + height_ * up.x, T.y + height_ * up.y,
                                     T.z + height_ * up.z};
  // Two tangent directions completing up to an orthonormal frame, without
  // a square root: the branch-free construction of Duff et al. (2017).
  const Num sign = vcopysign(Num(1.0), up.z);
  const Num fa = Num(-1.0) / (sign + up.z);
  const Num fb = up.x * up.y * fa;
  const V t0{1.0 + sign * up.x * up.x * fa, sign * fb, -sign * up.x};
  const V t1{fb, sign + up.y * up.y * fa, -up.y};
  f.basis[0] = t0;
  f.basis[1] = t1;
  f.basis[2] = up;
  return f;
}

template <class Num>
QUORVANE_INLINE void ModelConstellation::viewSensors(const Vec3Of<Num>& X,
                                                     const ScratchOf<Num>& w) const {
  using V = Vec3Of<Num>;
  for (size_t s = 0; s < sensors_.size(); ++s) {
    const Sensor& sensor = sensors_[s];
    const V dv = splat<Num>(sensor.pos) - X;
    const Num r = norm(dv);
    const Num inv = Num(1.0) / r;
    const V e{dv.x * inv, dv.y * inv, dv.z * inv};
    w.los[3 * s] = e.x;
    w.los[3 * s + 1] = e.y;
    w.los[3 * s + 2] = e.z;
    w.range[s] = inv;  // 1 / r: the frequency gradients take it
    // The link budget's (one point only: the lanes have no signal).
    if constexpr (std::is_same<Num, double>::value) w.distance[s] = r;
    // Read only for a satellite in a frequency difference (moving).
    if (sensor.moving) {
      const V v = crossLineVelocity(splat<Num>(sensor.vel), e);
      w.cross[3 * s] = v.x;
      w.cross[3 * s + 1] = v.y;
      w.cross[3 * s + 2] = v.z;
    }
  }
}

template <class Num>
QUORVANE_INLINE void ModelConstellation::measurementRows(const Vec3Of<Num>& X,
                                                         const ScratchOf<Num>& w) const {
  using V = Vec3Of<Num>;
  const size_t sensorCount = sensors_.size();
  const V zero{Num(0.0), Num(0.0), Num(0.0)};
  auto vecAt = [](const Num* p, size_t s) { return V{p[3 * s], p[3 * s + 1], p[3 * s + 2]}; };
  for (size_t i = 0; i < meas_.size(); ++i) {
    const Meas& m = meas_[i];
    if (m.angle) {
      // Angles take the one-point path only (runsInLanes).
      if constexpr (std::is_same<Num, double>::value) {
        angleRows(m, X, w.grad + 3 * i, w.endRows + 12 * i);
      }
      continue;
    }
    const int ends[2] = {m.a, m.b};
    V g[2];  // per end: d(quantity through that sensor)/d(emitter)
    for (int p = 0; p < 2; ++p) {
      const auto s = static_cast<size_t>(ends[p]);
      const Sensor& sensor = sensors_[s];
      const V e = vecAt(w.los, s);
      const RefView* view =
          m.ref >= 0 ? &refViews_[static_cast<size_t>(m.ref) * sensorCount + s] : nullptr;
      const V u = view ? splat<Num>(view->los) : zero;
      V posRow = zero, velRow = zero;
      if (m.tdoa) {
        g[p] = scaled(-1.0, e);  // d r / d emitter
        if (sensor.satellite) posRow = e - u;  // d r / d satellite, less the reference's
      } else if (sensor.satellite) {
        // f W / (r c): the gradient of f (1 - V.E / c) at the emitter.
        const V G = scaled(m.carrierOverC * w.range[s], vecAt(w.cross, s));
        g[p] = G;
        const V K = view ? splat<Num>(view->freqGrad) : zero;
        posRow = K - G;
        velRow = scaled(m.refCarrierOverC, u) - scaled(m.carrierOverC, e);
      } else {
        g[p] = zero;  // a ground receiver hears the carrier itself
      }
      // End i enters with -1, end j with +1. Only a satellite's rows are
      // read (its errors' terms of R); in lanes a velocity row only between
      // two frequency differences.
      if (!sensor.satellite) continue;
      const double side = p == 0 ? -1.0 : 1.0;
      Num* row = w.endRows + 12 * i + 6 * static_cast<size_t>(p);
      row[0] = side * posRow.x;
      row[1] = side * posRow.y;
      row[2] = side * posRow.z;
      if (std::is_same<Num, double>::value || !m.tdoa) {
        row[3] = side * velRow.x;
        row[4] = side * velRow.y;
        row[5] = side * velRow.z;
      }
    }
    const V gi = g[1] - g[0];
    w.grad[3 * i] = gi.x;
    w.grad[3 * i + 1] = gi.y;
    w.grad[3 * i + 2] = gi.z;
  }
}

template <class Num>
QUORVANE_INLINE void ModelConstellation::satelliteNoise(const ScratchOf<Num>& w,
                                                        size_t rows) const {
  // Every satellite's errors through the rows of the ends that use it (the
  // pairs of ends on one satellite, listed once).
  const size_t n = meas_.size();
  Num* R = w.R;
  for (const SharedEnd& e : sharedEnds_) {
    const Num* a = w.endRows + 6 * e.endI;
    const Num* b = w.endRows + 6 * e.endJ;
    Num& r = R[e.i * rows + e.j];
    if (e.full) {
      // A full covariance takes the one-point path only (runsInLanes).
      if constexpr (std::is_same<Num, double>::value) r = r + fullStateTerm(e, a, b);
      continue;
    }
    r = r + e.posVar * ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]);
    if (e.velocity) r = r + e.velVar * ((a[3] * b[3] + a[4] * b[4]) + a[5] * b[5]);
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < i; ++j) R[j * rows + i] = R[i * rows + j];
  }
  if (heightMeasured_) {
    for (size_t j = 0; j < n; ++j) {
      R[n * rows + j] = Num(0.0);
      R[j * rows + n] = Num(0.0);
    }
    R[n * rows + n] = Num(heightVar_);
  }
}

template <class Num>
QUORVANE_INLINE void ModelConstellation::tangentRows(const FrameOf<Num>& f,
                                                     const ScratchOf<Num>& w, int k) const {
  using V = Vec3Of<Num>;
  // J = H B: the gradients in the tangent (and up) coordinates.
  const size_t n = meas_.size();
  const auto kk = static_cast<size_t>(k);
  for (size_t i = 0; i < n; ++i) {
    const V gi{w.grad[3 * i], w.grad[3 * i + 1], w.grad[3 * i + 2]};
    for (size_t c = 0; c < kk; ++c) w.J[i * kk + c] = dot(gi, f.basis[c]);
  }
  if (heightMeasured_) {
    w.J[n * 3] = Num(0.0);
    w.J[n * 3 + 1] = Num(0.0);
    w.J[n * 3 + 2] = Num(1.0);
  }
}

template <class Num>
bool ModelConstellation::evaluateAt(const Vec3Of<Num>& T, Num* P, bool whole) const {
  const size_t n = meas_.size();
  const size_t rows = n + (heightMeasured_ ? 1 : 0);
  const int k = heightMeasured_ ? 3 : 2;
  // A point that is not finite goes to the one-point path whole.
  const Num huge(HUGE_VAL);
  if (!allOf(maskAnd(maskAnd(huge > vabs(T.x), huge > vabs(T.y)), huge > vabs(T.z)))) {
    return false;
  }
  Num los[3 * kLaneSensors], range[kLaneSensors], distance[kLaneSensors],
      cross[3 * kLaneSensors];
  Num endRows[12 * kLaneRows], grad[3 * kLaneRows], J[3 * kLaneRows], R[kLaneRows * kLaneRows];
  const ScratchOf<Num> w{los, range, distance, cross, endRows, grad, J, R};
  const FrameOf<Num> f = frameAt<Num>(T);
  viewSensors<Num>(f.emitter, w);
  measurementRows<Num>(f.emitter, w);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) R[i * rows + j] = Num(noise_[i * n + j]);
  }
  satelliteNoise<Num>(w, rows);
  tangentRows<Num>(f, w, k);

  Num Pk[9];
  const MaskOf<Num> regular =
      rows == 2 && k == 2 ? twoRowCovariance<Num>(J, R, Pk)
                          : estimatorCovarianceFixed<Num>(J, R, static_cast<int>(rows), k, Pk);
  const Num nan(std::numeric_limits<double>::quiet_NaN());
  const int step = whole ? 1 : 4;  // every entry, or the diagonal's
  if (!anyOf(regular)) {
    for (int e = 0; e < 9; e += step) P[e] = nan;
    return true;
  }
  const Num B[9] = {f.basis[0].x, f.basis[1].x, f.basis[2].x, f.basis[0].y, f.basis[1].y,
                    f.basis[2].y, f.basis[0].z, f.basis[1].z, f.basis[2].z};
  if (whole) {
    covarianceFromBasis<Num>(B, Pk, k, P);
  } else {
    varianceFromBasis<Num>(B, Pk, k, P);
  }
  for (int e = 0; e < 9; e += step) P[e] = select(regular, P[e], nan);
  return true;
}

}  // namespace quorvane
