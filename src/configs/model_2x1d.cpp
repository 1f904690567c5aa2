/*
 * Prepares the station positions, reference lines of sight and noise terms that stay fixed while
 * points are evaluated, and instantiates the covariance for plain doubles.
 */
#include "configs/model_2x1d.h"

#include "core/constants.h"
#include "core/geodetic.h"

namespace quorvane {

Model2X1D::Model2X1D(const EcefPoint& s1, const EcefPoint& s2, const GeoPoint& station,
                     const GeoPoint& refStation, double sigmaTime, double sigmaSatPos)
    : sat1(s1), sat2(s2) {
  geodeticToEcef(&station, &stationEcef);
  geodeticToEcef(&refStation, &refStationEcef);
  refLos1 = unit(sat1 - refStationEcef);
  refLos2 = unit(sat2 - refStationEcef);
  // Kept as a sigma; squaring and doubling happen at evaluation.
  sigmaRange = sigmaTime * SPEED_OF_LIGHT;
  satPosVar = square(sigmaSatPos);
}

void Model2X1D::covariance(const Vec3& T, double* P) const { covarianceAt<double>(T, P); }


}  // namespace quorvane
