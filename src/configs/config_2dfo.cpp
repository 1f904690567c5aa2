/*
 * Builds a three-satellite error model and exposes it through three C entry points: a GDOP sweep
 * over a grid region, an error-ellipse contour at one target, and covariances for a list of
 * points. Each entry point wraps its work in a lambda given to exportCall or statusCall, and the
 * model is built inside that work from the caller's satellite records, sigmas and carrier. The
 * model is a local or temporary object, so no state carries over between calls.
 */
#include <cmath>

#include "constants.h"
#include "covariance_points.h"
#include "ellipse.h"
#include "firewall.h"
#include "geodetic.h"
#include "grid_sweep.h"
#include "measurement.h"
#include "model_2dfo.h"
#include "quorvane.h"

namespace quorvane {

// Sigmas come in as standard deviations and are stored as variances. The frequency term is doubled
// because the difference of two independent readings with equal variance has twice that variance:
// a sigmaFreq of 3 gives 9 * 2 = 18. kappa1 and kappa2 are the carrier divided by the speed of
// light with opposite signs, so they sum to zero.
Model2DFO::Model2DFO(const SatState& sat1, const SatState& sat2, const SatState& sat3,
                     double sigmaFreq, double sigmaSatPos, double sigmaSatVel, double carrier)
    : pos{{sat1.x, sat1.y, sat1.z}, {sat2.x, sat2.y, sat2.z}, {sat3.x, sat3.y, sat3.z}},
      vel{{sat1.vx, sat1.vy, sat1.vz}, {sat2.vx, sat2.vy, sat2.vz}, {sat3.vx, sat3.vy, sat3.vz}},
      freqDiffVar(square(sigmaFreq) * 2.0),
      satPosVar(square(sigmaSatPos)),
      satVelVar(square(sigmaSatVel)),
      carrierFreq(carrier),
      kappa1(carrier / SPEED_OF_LIGHT),
      kappa2((carrier * -1.0) / SPEED_OF_LIGHT) {}

void Model2DFO::covariance(const Vec3& T, double* P) const { covarianceAt<double>(T, P); }

double Model2DFO::gdop(const double* P) { return gdopOf(P); }

}  // namespace quorvane

using quorvane::exportCall;
using quorvane::Model2DFO;

extern "C" QUORVANE_API double* GDOP_Matrix_2DFO(const SatState* sat1, const SatState* sat2,
                                                 const SatState* sat3, const GridRegion* region,
                                                 double step, double sigmaFreq,
                                                 double sigmaSatPos, double sigmaSatVel,
                                                 double carrierFreq, int32_t* dims) {
  return exportCall(dims, 2, [&] {
    // The satellite records are dereferenced here, inside the lambda, so this happens only once
    // exportCall runs it.
    const Model2DFO model(*sat1, *sat2, *sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq);
    return quorvane::gdopSweep(model, *region, step, dims);
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_2DFO(const SatState* sat1, const SatState* sat2,
                                                   const SatState* sat3, const GeoPoint* target,
                                                   double sigmaFreq, double sigmaSatPos,
                                                   double sigmaSatVel, double carrierFreq,
                                                   double probability, int32_t* count) {
  return exportCall(count, 1, [&] {
    const Model2DFO model(*sat1, *sat2, *sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq);
    // Unlike the satellites, target is handed on as a pointer and is not dereferenced here.
    return quorvane::modelEllipseContour(model, target, probability, count);
  });
}

extern "C" QUORVANE_API int32_t Covariance_Points_2DFO(const SatState* sat1, const SatState* sat2,
                                                       const SatState* sat3, double sigmaFreq,
                                                       double sigmaSatPos, double sigmaSatVel,
                                                       double carrierFreq, const double* lonLat,
                                                       int64_t count, double* covariances) {
  return quorvane::statusCall([&] {
    // Reduces the three pointers to one flag, false if even one is null, so covariancePoints
    // learns this without touching the records.
    const bool records = sat1 && sat2 && sat3;
    // The inner lambda is a factory: the pointers are dereferenced only when covariancePoints
    // calls it, which must therefore depend on the flag being true.
    return quorvane::covariancePoints(records, lonLat, count, covariances, [&] {
      return Model2DFO(*sat1, *sat2, *sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq);
    });
  });
}
