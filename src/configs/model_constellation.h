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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "configs/constellation_signal.h"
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

class ModelConstellation {
 public:
  // One-point only: this model has no evaluation of several points in
  // lanes (no wide kernels); the grid sweep and the points export take the
  // one-point loop for it.
  static constexpr bool onePointOnly = true;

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
  struct PointFrame {
    Vec3 emitter;
    Vec3 basis[3];  // east-like, north-like, up
  };
  // The model's working storage at one point, in work_.
  struct Scratch {
    double* los;      // 3 per sensor: unit line of sight from the emitter
    double* range;    // 1 / r per sensor
    double* distance; // r per sensor (m): the link budget takes it
    double* cross;    // 3 per sensor: velocity across the line of sight
    double* endRows;  // 12 per measurement: per end, position and velocity rows
    double* grad;     // 3 per measurement: H
    double* J;        // rows x k
    double* R;        // rows x rows
    double* Rs;       // rows x rows: one source's R
    double* solver;   // the estimator's own
  };
  Scratch scratch() const;
  PointFrame frameAt(const Vec3& T) const;
  // Steps of one evaluation, in this order.
  void viewSensors(const Vec3& emitter, const Scratch& w) const;
  void measurementRows(const Vec3& emitter, const Scratch& w) const;
  // An angle's gradient (3) and its end rows (12: the sensor's position row).
  void angleRows(const Meas& m, const Vec3& emitter, double* grad, double* rows) const;
  // False where a signal is too weak for a bound (the point has no P).
  bool measurementNoise(const Scratch& w, size_t rows) const;
  // The receivers' noise from the signal at the point into R.
  void signalNoise(size_t rows, double* R) const;
  void tangentRows(const PointFrame& f, const Scratch& w, int k) const;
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

}  // namespace quorvane
