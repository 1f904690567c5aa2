/*
 * Computes position covariances for two moving satellites and a reference station from time,
 * frequency and satellite state uncertainties, and offers them through C entry points for a GDOP
 * grid, an error ellipse contour and a list of points. The ModelDTFO constructor turns the
 * arguments into variances, scale factors and the reference station's view of both satellites.
 * Each entry point makes a model this way and leaves the evaluation to a shared routine.
 */
#include <cmath>

#include "constants.h"
#include "covariance_points.h"
#include "ellipse.h"
#include "firewall.h"
#include "geodetic.h"
#include "grid_sweep.h"
#include "measurement.h"
#include "model_dtfo.h"
#include "quorvane.h"

namespace quorvane {

namespace {
Vec3 positionOf(const SatState& s) { return {s.x, s.y, s.z}; }
Vec3 velocityOf(const SatState& s) { return {s.vx, s.vy, s.vz}; }
}  // namespace

// The steps in the body build on each other: the station in ECEF, the differences to it, their
// lengths, the unit vectors and then the gradients. Moving one up would make it read members that
// are not yet set.
ModelDTFO::ModelDTFO(const SatState& sat1, const SatState& sat2, const GeoPoint& refStation,
                     double sigmaTime, double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
                     double carrier, double refCarrier)
    : pos1(positionOf(sat1)),
      pos2(positionOf(sat2)),
      vel1(velocityOf(sat1)),
      vel2(velocityOf(sat2)),
      carrierFreq(carrier),
      refCarrierFreq(refCarrier) {
  geodeticToEcef(&refStation, &refEcef);
  const Vec3 d1 = pos1 - refEcef;
  const Vec3 d2 = pos2 - refEcef;
  // Each length is kept because both the unit vector and the frequency gradient below need it,
  // which saves a second square root.
  refRange1 = norm(d1);
  refRange2 = norm(d2);
  refLos1 = unitFromNorm(d1, refRange1);
  refLos2 = unitFromNorm(d2, refRange2);
  // The reference's gradients depend on the arguments only: formed once.
  refGrad1 = frequencyGradient(refCarrierFreq, refRange1, crossLineVelocity(vel1, refLos1));
  // Both reference gradients take refCarrierFreq; carrierFreq enters only through its own member
  // and kappaT.
  refGrad2 = frequencyGradient(refCarrierFreq, refRange2, crossLineVelocity(vel2, refLos2));
  const double sigmaRange = sigmaTime * SPEED_OF_LIGHT;
  // Variance of one time measurement expressed as a range: a sigmaTime of 1e-9 s is about 0.3 m,
  // so this is about 0.09 m^2.
  rangeVar = sigmaRange * sigmaRange;
  freqVar = square(sigmaFreq);
  satPosVar = square(sigmaSatPos);
  satVelVar = square(sigmaSatVel);
  // Frequency shift per unit of line-of-sight speed: a 1 GHz carrier gives about 3.34 Hz per m/s.
  // The two carriers may differ, so each has its own factor.
  kappaT = carrierFreq / SPEED_OF_LIGHT;
  kappaR = refCarrierFreq / SPEED_OF_LIGHT;
}

void ModelDTFO::covariance(const Vec3& T, double* P) const { covarianceAt<double>(T, P); }

double ModelDTFO::gdop(const double* P) { return gdopOf(P); }

}  // namespace quorvane

using quorvane::exportCall;
using quorvane::ModelDTFO;

extern "C" QUORVANE_API double* GDOP_Matrix_DTFO(const SatState* sat1, const SatState* sat2,
                                                 const GeoPoint* refStation,
                                                 const GridRegion* region, double step,
                                                 double sigmaTime, double sigmaFreq,
                                                 double sigmaSatPos, double sigmaSatVel,
                                                 double carrierFreq, double refCarrierFreq,
                                                 int32_t* dims) {
  return exportCall(dims, 2, [&] {
    // The last six arguments are all doubles, so the compiler cannot catch a swapped pair; their
    // order must match the constructor's.
    const ModelDTFO model(*sat1, *sat2, *refStation, sigmaTime, sigmaFreq, sigmaSatPos,
                          sigmaSatVel, carrierFreq, refCarrierFreq);
    return quorvane::gdopSweep(model, *region, step, dims);
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_DTFO(const SatState* sat1, const SatState* sat2,
                                                   const GeoPoint* refStation,
                                                   const GeoPoint* target, double sigmaTime,
                                                   double sigmaFreq, double sigmaSatPos,
                                                   double sigmaSatVel, double carrierFreq,
                                                   double refCarrierFreq, double probability,
                                                   int32_t* count) {
  return exportCall(count, 1, [&] {
    const ModelDTFO model(*sat1, *sat2, *refStation, sigmaTime, sigmaFreq, sigmaSatPos,
                          sigmaSatVel, carrierFreq, refCarrierFreq);
    // probability and count play no part in the model; they matter only to the contour.
    return quorvane::modelEllipseContour(model, target, probability, count);
  });
}

extern "C" QUORVANE_API int32_t Covariance_Points_DTFO(const SatState* sat1, const SatState* sat2,
                                                       const GeoPoint* refStation,
                                                       double sigmaTime, double sigmaFreq,
                                                       double sigmaSatPos, double sigmaSatVel,
                                                       double carrierFreq, double refCarrierFreq,
                                                       const double* lonLat, int64_t count,
                                                       double* covariances) {
  return quorvane::statusCall([&] {
    // Covers just the pointers the builder dereferences; lonLat and covariances are passed on as
    // they are.
    const bool records = sat1 && sat2 && refStation;
    return quorvane::covariancePoints(records, lonLat, count, covariances, [&] {
      return ModelDTFO(*sat1, *sat2, *refStation, sigmaTime, sigmaFreq, sigmaSatPos,
                       sigmaSatVel, carrierFreq, refCarrierFreq);
    });
  });
}
