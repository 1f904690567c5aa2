/*
 * Computes position covariances for a geometry of two satellites, a station and a reference
 * station, and offers them through three C entry points: a GDOP grid, an error ellipse contour and
 * covariances at listed points. Each entry point builds a Model2X1D from its arguments, and the
 * constructor does the work that does not depend on the evaluated point. The sweep, contour and
 * point routines then take the model, or a callable that makes it.
 */
#include <cmath>

#include "ellipse.h"
#include "firewall.h"
#include "geodetic.h"
#include "grid_sweep.h"
#include "mat3.h"
#include "measurement.h"
#include "model_2x1d.h"
#include "constants.h"
#include "covariance_points.h"
#include "quorvane.h"

namespace quorvane {

Model2X1D::Model2X1D(const EcefPoint& s1, const EcefPoint& s2, const GeoPoint& station,
                     const GeoPoint& refStation, double sigmaTime, double sigmaSatPos)
    : sat1(s1), sat2(s2) {
  geodeticToEcef(&station, &stationEcef);
  geodeticToEcef(&refStation, &refStationEcef);
  // Both stations must be in ECEF by now. The model subtracts these unit vectors from those seen
  // at the evaluated point, so the effect of satellite position errors cancels at the reference
  // station itself.
  refLos1 = unit(sat1 - refStationEcef);
  refLos2 = unit(sat2 - refStationEcef);
  // A time sigma becomes a range sigma in metres: 1e-8 s gives about 3 m.
  sigmaRange = sigmaTime * SPEED_OF_LIGHT;
  satPosVar = square(sigmaSatPos);
}

void Model2X1D::covariance(const Vec3& T, double* P) const { covarianceAt<double>(T, P); }

double Model2X1D::gdop(const double* P) { return gdopOf(P); }

}  // namespace quorvane

using quorvane::exportCall;
using quorvane::Model2X1D;

extern "C" QUORVANE_API double* GDOP_Matrix_2X1D(const EcefPoint* sat1, const EcefPoint* sat2,
                                                 const GeoPoint* station,
                                                 const GeoPoint* refStation,
                                                 const GridRegion* region, double step,
                                                 double sigmaTime, double sigmaSatPos,
                                                 int32_t* dims) {
  return exportCall(dims, 2, [&] {
    // The pointers are dereferenced only when exportCall runs this callable.
    const Model2X1D model(*sat1, *sat2, *station, *refStation, sigmaTime, sigmaSatPos);
    return quorvane::gdopSweep(model, *region, step, dims);
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_2X1D(const EcefPoint* sat1, const EcefPoint* sat2,
                                                   const GeoPoint* station,
                                                   const GeoPoint* refStation,
                                                   const GeoPoint* target, double sigmaTime,
                                                   double sigmaSatPos, double probability,
                                                   int32_t* count) {
  return exportCall(count, 1, [&] {
    const Model2X1D model(*sat1, *sat2, *station, *refStation, sigmaTime, sigmaSatPos);
    // target is handed on as a pointer, unlike the records dereferenced above.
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
    // Worked out before the builder below, which dereferences all four pointers and so needs this
    // to be true.
    const bool records = sat1 && sat2 && station && refStation;
    return quorvane::covariancePoints(records, lonLat, count, covariances, [&] {
      return Model2X1D(*sat1, *sat2, *station, *refStation, sigmaTime, sigmaSatPos);
    });
  });
}
