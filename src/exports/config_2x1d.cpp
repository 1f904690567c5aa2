// The exports of the 2X1D configuration: each unpacks its arguments into
// the model and hands it to the grid sweep, the ellipse construction or the
// point list.
#include "configs/model_2x1d.h"
#include "core/covariance_points.h"
#include "core/ellipse.h"
#include "core/grid_sweep.h"
#include "core/masked_sweep.h"
#include "exports/firewall.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace wide = quorvane::wide;
using quorvane::Model2X1D;

// Serves a model of two satellite positions and two ground points to C callers, as a GDOP grid
// with or without an elevation mask, an ellipse contour, or covariances at listed points. The
// satellites arrive as bare EcefPoint, and the only sigmas are for time and satellite position.
// Every call builds its own model from the same six arguments, inside the lambda given to
// exportCall or statusCall, so an exception from the constructor reaches that wrapper before it
// could cross the C boundary.
extern "C" QUORVANE_API double* GDOP_Matrix_2X1D(const EcefPoint* sat1, const EcefPoint* sat2,
                                                 const GeoPoint* station,
                                                 const GeoPoint* refStation,
                                                 const GridRegion* region, double step,
                                                 double sigmaTime, double sigmaSatPos,
                                                 int32_t* dims) {
  const bool records = sat1 && sat2 && station && refStation && region;
  return quorvane::exportCall(records, dims, 2, [&] {
    // sat1 and sat2 share a type, as do station and refStation and the two sigmas, so a swap
    // within a pair still compiles; keep this order the same in all four exports.
    const Model2X1D model(*sat1, *sat2, *station, *refStation, sigmaTime, sigmaSatPos);
    return quorvane::gdopSweep(model, *region, step, dims, wide::Rows{wide::widest()});
  });
}

extern "C" QUORVANE_API double* GDOP_Matrix_Masked_2X1D(
    const EcefPoint* sat1, const EcefPoint* sat2, const GeoPoint* station,
    const GeoPoint* refStation, const GridRegion* region, double step, double sigmaTime,
    double sigmaSatPos, double elevationMaskDeg, uint8_t* visible, int64_t visibleCount,
    int32_t* dims) {
  // Both ground points are checked here although the mask never sees them, because the model
  // dereferences them.
  const bool records = sat1 && sat2 && station && refStation && region;
  return quorvane::exportCall(records, dims, 2, [&] {
    const Model2X1D model(*sat1, *sat2, *station, *refStation, sigmaTime, sigmaSatPos);
    // The satellites only: the ground station is not masked.
    const EcefPoint sensors[2] = {*sat1, *sat2};
    return quorvane::maskedGdopMatrix(model, *region, step,
                                      {sensors, 2, elevationMaskDeg, visible}, visibleCount,
                                      dims, wide::Rows{wide::widest()},
                                      wide::HorizonCodes{wide::widest()});
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_2X1D(const EcefPoint* sat1, const EcefPoint* sat2,
                                                   const GeoPoint* station,
                                                   const GeoPoint* refStation,
                                                   const GeoPoint* target, double sigmaTime,
                                                   double sigmaSatPos, double probability,
                                                   int32_t* count) {
  // target takes the place of region. It is passed on as a pointer rather than dereferenced here,
  // but a null target still makes the flag false.
  const bool records = sat1 && sat2 && station && refStation && target;
  return quorvane::exportCall(records, count, 1, [&] {
    const Model2X1D model(*sat1, *sat2, *station, *refStation, sigmaTime, sigmaSatPos);
    return quorvane::modelEllipseContour(model, target, probability, count);
  });
}

extern "C" QUORVANE_API int32_t Covariance_Points_2X1D(const EcefPoint* sat1,
                                                       const EcefPoint* sat2,
                                                       const GeoPoint* station,
                                                       const GeoPoint* refStation,
                                                       double sigmaTime, double sigmaSatPos,
                                                       const double* lonLat, int64_t count,
                                                       double* covariances) {
  return quorvane::statusCall([&] {
    const bool records = sat1 && sat2 && station && refStation;
    // records covers the four model inputs only; lonLat, count and covariances are handed over as
    // they came, next to the flag. The model does not exist yet at this point: it is made when
    // covariancePoints calls the lambda.
    return quorvane::covariancePoints(records, lonLat, count, covariances, [&] {
      return Model2X1D(*sat1, *sat2, *station, *refStation, sigmaTime, sigmaSatPos);
    }, wide::Points{wide::widest()});
  });
}
