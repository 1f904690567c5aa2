// 2X1D: two time differences, sat1 against sat2 and sat1 against a ground
// station, with a reference station whose lines of sight to the satellites
// absorb part of the satellites' position errors.
#pragma once

#include "quorvane.h"
#include "vec3.h"

namespace quorvane {

class Model2X1D {
 public:
  Model2X1D(const EcefPoint& sat1, const EcefPoint& sat2, const GeoPoint& station,
            const GeoPoint& refStation, double sigmaTime, double sigmaSatPos);

  // P (ECEF, m^2, row-major) at the ECEF point T; nine NaNs where the
  // Jacobian is singular.
  void covariance(const Vec3& T, double* P) const;

  // sqrt of the trace, summed P11, P00, then P22: keep this order.
  static double gdop(const double* P);

  // Per-call values, exposed for tests and callers inside the library.
  Vec3 sat1, sat2;
  Vec3 stationEcef;     // P1
  Vec3 refStationEcef;  // P2
  Vec3 refLos1, refLos2;  // U1, U2: unit lines of sight from the reference station
  double sigmaRange;    // sigmaTime * c (m)
  double satPosVar;     // sigmaSatPos^2 (m^2)
};

}  // namespace quorvane
