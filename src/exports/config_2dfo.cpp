// The exports of the 2DFO configuration: each unpacks its arguments into
// the model and hands it to the grid sweep, the ellipse construction or the
// point list.
#include "configs/model_2dfo.h"
#include "core/covariance_points.h"
#include "core/ellipse.h"
#include "core/grid_sweep.h"
#include "core/masked_sweep.h"
#include "exports/firewall.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace wide = quorvane::wide;
using quorvane::Model2DFO;

// Puts one three-satellite model behind four C functions: a GDOP grid, a masked GDOP grid, an
// error ellipse and covariances at listed points. Each reduces its record pointers to one null
// flag and leaves the work to a lambda that builds a fresh Model2DFO, so no state is kept here
// between calls. Three lambdas run through exportCall and yield a double pointer; the covariance
// one runs through statusCall and yields an int32_t status. They capture the arguments by
// reference, so they must finish before the export returns.
extern "C" QUORVANE_API double* GDOP_Matrix_2DFO(const SatState* sat1, const SatState* sat2,
                                                 const SatState* sat3, const GridRegion* region,
                                                 double step, double sigmaFreq,
                                                 double sigmaSatPos, double sigmaSatVel,
                                                 double carrierFreq, int32_t* dims) {
  // The lambda dereferences all four pointers, so it may run only when this flag is true; a single
  // null makes it false. dims is not part of the flag and reaches exportCall separately.
  const bool records = sat1 && sat2 && sat3 && region;
  return quorvane::exportCall(records, dims, 2, [&] {
    const Model2DFO model(*sat1, *sat2, *sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq);
    return quorvane::gdopSweep(model, *region, step, dims, wide::Rows{wide::widest()});
  });
}

extern "C" QUORVANE_API double* GDOP_Matrix_Masked_2DFO(
    const SatState* sat1, const SatState* sat2, const SatState* sat3, const GridRegion* region,
    double step, double sigmaFreq, double sigmaSatPos, double sigmaSatVel, double carrierFreq,
    double elevationMaskDeg, uint8_t* visible, int64_t visibleCount, int32_t* dims) {
  const bool records = sat1 && sat2 && sat3 && region;
  return quorvane::exportCall(records, dims, 2, [&] {
    const Model2DFO model(*sat1, *sat2, *sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq);
    // Only x, y and z are taken from each SatState, since an elevation depends on position alone.
    // The array lives in the lambda, long enough for the maskedGdopMatrix call below.
    const EcefPoint sensors[3] = {{sat1->x, sat1->y, sat1->z},
                                  {sat2->x, sat2->y, sat2->z},
                                  {sat3->x, sat3->y, sat3->z}};
    // The 3 must stay equal to the length of sensors.
    return quorvane::maskedGdopMatrix(model, *region, step,
                                      {sensors, 3, elevationMaskDeg, visible}, visibleCount,
                                      dims, wide::Rows{wide::widest()},
                                      wide::HorizonCodes{wide::widest()});
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_2DFO(const SatState* sat1, const SatState* sat2,
                                                   const SatState* sat3, const GeoPoint* target,
                                                   double sigmaFreq, double sigmaSatPos,
                                                   double sigmaSatVel, double carrierFreq,
                                                   double probability, int32_t* count) {
  const bool records = sat1 && sat2 && sat3 && target;
  return quorvane::exportCall(records, count, 1, [&] {
    const Model2DFO model(*sat1, *sat2, *sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq);
    return quorvane::modelEllipseContour(model, target, probability, count);
  });
}

extern "C" QUORVANE_API int32_t Covariance_Points_2DFO(const SatState* sat1, const SatState* sat2,
                                                       const SatState* sat3, double sigmaFreq,
                                                       double sigmaSatPos, double sigmaSatVel,
                                                       double carrierFreq, const double* lonLat,
                                                       int64_t count, double* covariances) {
  return quorvane::statusCall([&] {
    const bool records = sat1 && sat2 && sat3;
    return quorvane::covariancePoints(records, lonLat, count, covariances, [&] {
      // A nested lambda builds the model, so the satellites are dereferenced only when
      // covariancePoints calls it, which requires records to be true.
      return Model2DFO(*sat1, *sat2, *sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq);
    }, wide::Points{wide::widest()});
  });
}
