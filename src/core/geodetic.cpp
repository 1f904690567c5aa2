#include "core/geodetic.h"

#include <cmath>

#include "core/constants.h"

namespace quorvane {

LatitudeTerms latitudeTerms(double latDeg, double height) {
  const double b = DEG_TO_RAD * latDeg;
  const double s = std::sin(b);
  const double w = std::sqrt(1.0 - (s * EARTH_E2) * s);
  const double n = EARTH_A / w;  // prime-vertical radius of curvature
  return {n + height, std::cos(b), (n * EARTH_ONE_MINUS_E2 + height) * s};
}

LongitudeTerms longitudeTerms(double lonDeg) {
  const double l = DEG_TO_RAD * lonDeg;
  return {std::cos(l), std::sin(l)};
}

void geodeticToEcef(const GeoPoint* in, EcefPoint* out) {
  *out = ecefFromTerms(latitudeTerms(in->lat, in->height), longitudeTerms(in->lon));
}

double geodeticLatitude(double axisDistance, double z) {
  // Exact for a point on the surface; each fixed-point step then shrinks the
  // error of a raised point by about e^2, so a few steps reach the last bit.
  double lat = std::atan2(z, axisDistance * EARTH_ONE_MINUS_E2);
  for (int i = 0; i < 12; ++i) {
    const double s = std::sin(lat);
    const double n = EARTH_A / std::sqrt(1.0 - (s * EARTH_E2) * s);
    const double next = std::atan2(z + (EARTH_E2 * n) * s, axisDistance);
    if (next == lat) break;
    lat = next;
  }
  return lat;
}

Vec3 surfaceEcef(double lonDeg, double latDeg) {
  return ecefFromTerms(latitudeTerms(latDeg, 0.0), longitudeTerms(lonDeg));
}

}  // namespace quorvane
