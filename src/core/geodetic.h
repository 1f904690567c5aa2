// Geodetic (lon, lat, height) to ECEF on the library's ellipsoid.
#pragma once

#include "quorvane.h"
#include "core/vec3.h"

namespace quorvane {

// The latitude- and height-dependent factors of the conversion. A grid sweep
// forms them once per row; the point then costs two products per coordinate,
// with exactly the bits of geodeticToEcef.
struct LatitudeTerms {
  double radiusPlusHeight;  // N + height (m)
  double cosLat;
  double z;                 // (N * (1 - e^2) + height) * sin(lat) (m)
};

// The longitude-dependent factors, formed once per grid column.
struct LongitudeTerms {
  double cosLon;
  double sinLon;
};

LatitudeTerms latitudeTerms(double latDeg, double height);
LongitudeTerms longitudeTerms(double lonDeg);

// x = (cos L * (N + h)) * cos B and y likewise: keep these groupings.
inline Vec3 ecefFromTerms(const LatitudeTerms& lat, const LongitudeTerms& lon) {
  return {(lon.cosLon * lat.radiusPlusHeight) * lat.cosLat,
          (lon.sinLon * lat.radiusPlusHeight) * lat.cosLat, lat.z};
}

void geodeticToEcef(const GeoPoint* in, EcefPoint* out);

// Geodetic latitude (radians, within [-pi/2, pi/2]) of the point at
// axisDistance >= 0 from the Earth's axis and z along it (m): the latitude of
// the ellipsoid normal through it.
double geodeticLatitude(double axisDistance, double z);

// The ECEF position of (lon, lat) on the ellipsoid surface (height 0).
Vec3 surfaceEcef(double lonDeg, double latDeg);

}  // namespace quorvane
