#include "core/visibility.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "core/constants.h"
#include "core/geodetic.h"

namespace quorvane {

namespace {

// Radians to degrees: 180 / pi to double precision. An elevation is an
// angle between two directions, not an interface angle converted back.
constexpr double RAD_TO_DEG = 57.29577951308232;

// The geodetic frame at a point: its ECEF position and its East, North and
// Up unit vectors, formed once per point and shared by every sensor.
struct Station {
  EcefPoint at;
  double east[3], north[3], up[3];
};

Station stationAt(const GeoPoint& g) {
  Station s;
  geodeticToEcef(&g, &s.at);
  const double b = DEG_TO_RAD * g.lat, l = DEG_TO_RAD * g.lon;
  const double sinB = std::sin(b), cosB = std::cos(b);
  const double sinL = std::sin(l), cosL = std::cos(l);
  s.east[0] = -sinL;
  s.east[1] = cosL;
  s.east[2] = 0.0;
  s.north[0] = -sinB * cosL;
  s.north[1] = -sinB * sinL;
  s.north[2] = cosB;
  s.up[0] = cosB * cosL;
  s.up[1] = cosB * sinL;
  s.up[2] = sinB;
  return s;
}

double dot3(const double* a, const double* b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// atan2 of the Up component over the horizontal length: accurate at the
// zenith too, where asin of a ratio near 1 loses half its digits.
double elevationFrom(const Station& s, const EcefPoint& sensor) {
  const double d[3] = {sensor.x - s.at.x, sensor.y - s.at.y, sensor.z - s.at.z};
  const bool finite = std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]);
  if (!finite || (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double horizontal = std::hypot(dot3(d, s.east), dot3(d, s.north));
  return std::atan2(dot3(d, s.up), horizontal) * RAD_TO_DEG;
}

// The documented order: a negative count first, then a NULL array the call
// would read or write (an array of zero length may be NULL).
int32_t checkArguments(const EcefPoint* sensors, int32_t sensorCount, const double* lonLat,
                       int32_t pointCount, bool outputNeeded, const void* output) {
  if (sensorCount < 0 || pointCount < 0) return QUORVANE_ERROR_NEGATIVE_COUNT;
  if ((sensorCount > 0 && sensors == nullptr) || (pointCount > 0 && lonLat == nullptr) ||
      (outputNeeded && output == nullptr)) {
    return QUORVANE_ERROR_NULL_POINTER;
  }
  return QUORVANE_OK;
}

}  // namespace

double elevationDeg(const GeoPoint& from, const EcefPoint& sensor) {
  return elevationFrom(stationAt(from), sensor);
}

int32_t elevationPoints(const EcefPoint* sensors, int32_t sensorCount, const double* lonLat,
                        int32_t pointCount, double height, double* elevations) {
  const int32_t status = checkArguments(sensors, sensorCount, lonLat, pointCount,
                                        sensorCount > 0 && pointCount > 0, elevations);
  if (status != QUORVANE_OK) return status;
  double* out = elevations;
  for (int32_t k = 0; k < pointCount; ++k) {
    const Station s = stationAt(GeoPoint{lonLat[2 * std::ptrdiff_t{k}],
                                         lonLat[2 * std::ptrdiff_t{k} + 1], height});
    for (int32_t j = 0; j < sensorCount; ++j) *out++ = elevationFrom(s, sensors[j]);
  }
  return QUORVANE_OK;
}

int32_t visibilityPoints(const EcefPoint* sensors, int32_t sensorCount, const double* lonLat,
                         int32_t pointCount, double height, double maskDeg, uint8_t* visible) {
  const int32_t status =
      checkArguments(sensors, sensorCount, lonLat, pointCount, pointCount > 0, visible);
  if (status != QUORVANE_OK) return status;
  for (int32_t k = 0; k < pointCount; ++k) {
    const Station s = stationAt(GeoPoint{lonLat[2 * std::ptrdiff_t{k}],
                                         lonLat[2 * std::ptrdiff_t{k} + 1], height});
    bool all = true;
    // NaN (a sensor at the point, a non-finite coordinate or mask) fails
    // the comparison: not visible.
    for (int32_t j = 0; j < sensorCount && all; ++j) all = elevationFrom(s, sensors[j]) >= maskDeg;
    visible[k] = all ? 1 : 0;
  }
  return QUORVANE_OK;
}

void sensorsInSight(const GeoPoint& from, const EcefPoint* sensors, int32_t sensorCount,
                    double maskDeg, uint8_t* inSight) {
  const Station s = stationAt(from);
  for (int32_t j = 0; j < sensorCount; ++j) inSight[j] = elevationFrom(s, sensors[j]) >= maskDeg;
}

}  // namespace quorvane
