// Elevation_Points and Visibility_Points: line of sight from points to sensors.
#include "core/visibility.h"
#include "exports/firewall.h"
#include "quorvane.h"

// The buffer needs pointCount x sensorCount doubles, grouped by point: with 2 points and 3 sensors
// it holds 6, and sensor 2 of point 1 is at 1 * 3 + 2 = 5.
extern "C" QUORVANE_API int32_t Elevation_Points(const EcefPoint* sensors, int32_t sensorCount,
                                                 const double* lonLat, int32_t pointCount,
                                                 double height, double* elevationDeg) {
  return quorvane::statusCall([&] {
    return quorvane::elevationPoints(sensors, sensorCount, lonLat, pointCount, height,
                                     elevationDeg);
  });
}

// Writes one byte per point, not per sensor. With sensorCount 0 no sensor can fail the mask, so
// each point gets 1.
extern "C" QUORVANE_API int32_t Visibility_Points(const EcefPoint* sensors, int32_t sensorCount,
                                                  const double* lonLat, int32_t pointCount,
                                                  double height, double elevationMaskDeg,
                                                  uint8_t* visible) {
  return quorvane::statusCall([&] {
    return quorvane::visibilityPoints(sensors, sensorCount, lonLat, pointCount, height,
                                      elevationMaskDeg, visible);
  });
}
