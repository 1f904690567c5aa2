// The exports of the DTFO configuration: each unpacks its arguments into
// the model and hands it to the grid sweep, the ellipse construction or the
// point list.
#include "configs/model_dtfo.h"
#include "core/covariance_points.h"
#include "core/ellipse.h"
#include "core/grid_sweep.h"
#include "core/masked_sweep.h"
#include "exports/firewall.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace wide = quorvane::wide;
using quorvane::ModelDTFO;

// Offers a model of two satellites and one reference station through four C functions, which
// differ in what is asked of it: GDOP over a region, the same under an elevation mask, an ellipse
// contour at a target, or covariances at listed points. The null flag for the records is worked
// out first, then a lambda builds the model and passes it on with the caller's output pointers.
// The grid and ellipse functions return a double pointer by way of exportCall, the covariance
// function a status by way of statusCall.
extern "C" QUORVANE_API double* GDOP_Matrix_DTFO(const SatState* sat1, const SatState* sat2,
                                                 const GeoPoint* refStation,
                                                 const GridRegion* region, double step,
                                                 double sigmaTime, double sigmaFreq,
                                                 double sigmaSatPos, double sigmaSatVel,
                                                 double carrierFreq, double refCarrierFreq,
                                                 int32_t* dims) {
  const bool records = sat1 && sat2 && refStation && region;
  return quorvane::exportCall(records, dims, 2, [&] {
    // Six doubles in a row go to the constructor, four sigmas and then the two carrier
    // frequencies. The compiler cannot notice two of them exchanged, so any change of order has to
    // be made in all four exports.
    const ModelDTFO model(*sat1, *sat2, *refStation, sigmaTime, sigmaFreq, sigmaSatPos,
                          sigmaSatVel, carrierFreq, refCarrierFreq);
    return quorvane::gdopSweep(model, *region, step, dims, wide::Rows{wide::widest()});
  });
}

extern "C" QUORVANE_API double* GDOP_Matrix_Masked_DTFO(
    const SatState* sat1, const SatState* sat2, const GeoPoint* refStation,
    const GridRegion* region, double step, double sigmaTime, double sigmaFreq,
    double sigmaSatPos, double sigmaSatVel, double carrierFreq, double refCarrierFreq,
    double elevationMaskDeg, uint8_t* visible, int64_t visibleCount, int32_t* dims) {
  const bool records = sat1 && sat2 && refStation && region;
  return quorvane::exportCall(records, dims, 2, [&] {
    const ModelDTFO model(*sat1, *sat2, *refStation, sigmaTime, sigmaFreq, sigmaSatPos,
                          sigmaSatVel, carrierFreq, refCarrierFreq);
    // refStation belongs to the model but not to this list, so the mask applies to the two
    // satellites only. Their positions are copied out of the SatState records because the mask
    // works on EcefPoint.
    const EcefPoint sensors[2] = {{sat1->x, sat1->y, sat1->z}, {sat2->x, sat2->y, sat2->z}};
    // widest() is asked twice, once for the GDOP rows and once for the horizon verdicts, since
    // each is a separate kernel argument. visibleCount travels outside the braces that hold the
    // visible pointer.
    return quorvane::maskedGdopMatrix(model, *region, step,
                                      {sensors, 2, elevationMaskDeg, visible}, visibleCount,
                                      dims, wide::Rows{wide::widest()},
                                      wide::HorizonCodes{wide::widest()});
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_DTFO(const SatState* sat1, const SatState* sat2,
                                                   const GeoPoint* refStation,
                                                   const GeoPoint* target, double sigmaTime,
                                                   double sigmaFreq, double sigmaSatPos,
                                                   double sigmaSatVel, double carrierFreq,
                                                   double refCarrierFreq, double probability,
                                                   int32_t* count) {
  // Here probability and count are left out of the flag, which speaks only for the pointers to
  // input records.
  const bool records = sat1 && sat2 && refStation && target;
  return quorvane::exportCall(records, count, 1, [&] {
    const ModelDTFO model(*sat1, *sat2, *refStation, sigmaTime, sigmaFreq, sigmaSatPos,
                          sigmaSatVel, carrierFreq, refCarrierFreq);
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
    const bool records = sat1 && sat2 && refStation;
    // The flag goes in as an argument instead of guarding the call, so covariancePoints runs even
    // when a record is null and its result becomes the status. For that reason the dereferences
    // sit in the inner lambda, which must not be called when records is false.
    return quorvane::covariancePoints(records, lonLat, count, covariances, [&] {
      return ModelDTFO(*sat1, *sat2, *refStation, sigmaTime, sigmaFreq, sigmaSatPos,
                       sigmaSatVel, carrierFreq, refCarrierFreq);
    }, wide::Points{wide::widest()});
  });
}
