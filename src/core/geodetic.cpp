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

Vec3 surfaceEcef(double lonDeg, double latDeg) {
  return ecefFromTerms(latitudeTerms(latDeg, 0.0), longitudeTerms(lonDeg));
}

}  // namespace quorvane
