// Line of sight: the elevation of sensors (satellites, in ECEF) above the
// geodetic horizon of points on or above the ellipsoid, and whether every
// sensor clears an elevation mask.
#pragma once

#include <cstdint>

#include "quorvane.h"

namespace quorvane {

// Elevation (degrees, [-90, 90]) of sensor above the plane normal to the
// geodetic up at `from`: NaN when the two coincide or either is not finite.
double elevationDeg(const GeoPoint& from, const EcefPoint& sensor);

// The two exports' bodies: arguments checked in the documented order, then
// pointCount x sensorCount elevations (row-major by point), or one flag per
// point that is 1 when every sensor is at or above maskDeg. Return a
// QUORVANE_* status; nothing is written on an error.
int32_t elevationPoints(const EcefPoint* sensors, int32_t sensorCount, const double* lonLat,
                        int32_t pointCount, double height, double* elevations);
int32_t visibilityPoints(const EcefPoint* sensors, int32_t sensorCount, const double* lonLat,
                         int32_t pointCount, double height, double maskDeg, uint8_t* visible);

// One flag per sensor at `from`: 1 when its elevation is at or above
// maskDeg, by the decision of visibilityPoints (NaN is not in sight).
void sensorsInSight(const GeoPoint& from, const EcefPoint* sensors, int32_t sensorCount,
                    double maskDeg, uint8_t* inSight);

}  // namespace quorvane
