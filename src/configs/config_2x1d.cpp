#include <cmath>

#include "ellipse.h"
#include "firewall.h"
#include "geodetic.h"
#include "grid_sweep.h"
#include "mat3.h"
#include "measurement.h"
#include "model_2x1d.h"
#include "constants.h"
#include "quorvane.h"

namespace quorvane {

Model2X1D::Model2X1D(const EcefPoint& s1, const EcefPoint& s2, const GeoPoint& station,
                     const GeoPoint& refStation, double sigmaTime, double sigmaSatPos)
    : sat1(s1), sat2(s2) {
  geodeticToEcef(&station, &stationEcef);
  geodeticToEcef(&refStation, &refStationEcef);
  refLos1 = unit(sat1 - refStationEcef);
  refLos2 = unit(sat2 - refStationEcef);
  sigmaRange = sigmaTime * SPEED_OF_LIGHT;
  satPosVar = square(sigmaSatPos);
}

void Model2X1D::covariance(const Vec3& T, double* P) const {
  const Vec3 e1 = unit(sat1 - T);
  const Vec3 e2 = unit(sat2 - T);
  const Vec3 e3 = unit(stationEcef - T);

  double H[9];
  setRow(H, 0, e1 - e2);
  setRow(H, 1, e1 - e3);
  setSurfaceRow(T, H + 6);

  double Q[9];
  setDiagonal(Q, satPosVar, satPosVar, satPosVar);
  // Sensitivities to the satellite positions: the range differences at T
  // minus the same differences at the reference station.
  double A1[9], A2[9];
  setDiagonal(A1, 0.0, 0.0, 0.0);
  setDiagonal(A2, 0.0, 0.0, 0.0);
  setRow(A1, 0, e1 - refLos1);
  setRow(A1, 1, e1 - refLos1);
  setRow(A2, 0, refLos2 - e2);

  const double rangeVar = sigmaRange * sigmaRange;
  double Rt[9];
  setDiagonal(Rt, rangeVar, rangeVar, 0.0);
  for (double& r : Rt) r = r * 2.0;  // each difference: two independent measurements

  double R[9];
  setDiagonal(R, 0.0, 0.0, 0.0);
  addCongruence(A1, Q, R);
  addCongruence(A2, Q, R);
  for (int k = 0; k < 9; ++k) R[k] = R[k] + Rt[k];

  positionCovariance(H, R, P);
}

double Model2X1D::gdop(const double* P) { return std::sqrt((P[4] + P[0]) + P[8]); }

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
    double P[9];
    model.covariance(quorvane::surfaceEcef(target->lon, target->lat), P);
    return quorvane::makeEllipseContour(P, target, probability, count);
  });
}
