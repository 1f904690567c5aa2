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

double dot3(const double* a, const double* b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// The line of sight's components in the frame: East, North, Up (m), and
// whether the elevation is defined (every component of the difference
// finite, not all zero).
struct LineOfSight {
  double east, north, up;
  bool defined;
};

LineOfSight lineOfSight(const HorizonFrame& s, const EcefPoint& sensor) {
  const double d[3] = {sensor.x - s.at.x, sensor.y - s.at.y, sensor.z - s.at.z};
  const bool finite = std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]);
  return {dot3(d, s.east), dot3(d, s.north), dot3(d, s.up),
          finite && !(d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0)};
}

// atan2 of the Up component over the horizontal length: accurate at the
// zenith too, where asin of a ratio near 1 loses half its digits.
double elevationOf(const LineOfSight& v) {
  if (!v.defined) return std::numeric_limits<double>::quiet_NaN();
  return std::atan2(v.up, std::hypot(v.east, v.north)) * RAD_TO_DEG;
}

double scaleOf(const EcefPoint& p) { return (std::fabs(p.x) + std::fabs(p.y)) + std::fabs(p.z); }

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

HorizonFrame horizonFrame(const GeoPoint& g) {
  HorizonFrame s;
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

double elevationDeg(const HorizonFrame& from, const EcefPoint& sensor) {
  return elevationOf(lineOfSight(from, sensor));
}

double elevationDeg(const GeoPoint& from, const EcefPoint& sensor) {
  return elevationDeg(horizonFrame(from), sensor);
}

ElevationMask::ElevationMask(double maskDeg) : mask_(maskDeg), cos2_(1.0), sin2_(0.0) {
  if (!(maskDeg >= -90.0 && maskDeg <= 90.0)) {
    mode_ = Mode::Exact;
  } else if (maskDeg == 0.0) {
    mode_ = Mode::Horizon;
  } else {
    // Any rounding of these is far inside the screen's margin.
    const double m = DEG_TO_RAD * maskDeg;
    cos2_ = std::cos(m) * std::cos(m);
    sin2_ = std::sin(m) * std::sin(m);
    mode_ = maskDeg > 0.0 ? Mode::Above : Mode::Below;
  }
}

double ElevationMask::tolerance(double sensorScale, double pointScale) {
  // 256 ulps of the coordinates' scale: the two evaluations differ by some
  // 30 at most.
  return 256.0 * std::numeric_limits<double>::epsilon() * (sensorScale + 2.0 * pointScale);
}

bool ElevationMask::clears(const HorizonFrame& from, const EcefPoint& sensor) const {
  const LineOfSight v = lineOfSight(from, sensor);
  if (screens() && v.defined) {
    const double c = code(v.up, v.east * v.east + v.north * v.north,
                          tolerance(scaleOf(sensor), scaleOf(from.at)));
    if (c != kUndecided) return c == kClear;
  }
  // NaN (a sensor at the point, a non-finite coordinate or mask) fails the
  // comparison: not visible.
  return elevationOf(v) >= mask_;
}

GridHorizon::GridHorizon(const EcefPoint* sensors, int32_t sensorCount, double maskDeg,
                         const double* cosLon, const double* sinLon, int32_t columns)
    : count_(sensorCount > 0 ? sensorCount : 0),
      sensors_(new EcefPoint[size_t(count_) + 1]),
      mask_(maskDeg),
      padded_((columns + kHorizonPad - 1) / kHorizonPad * kHorizonPad),
      nonFinite_(false),
      along_(new double[size_t(count_) * size_t(padded_) + 1]),
      east2_(new double[size_t(count_) * size_t(padded_) + 1]) {
  for (size_t k = 0; k < size_t(count_); ++k) {
    const EcefPoint& s = sensors_[k] = sensors[k];
    nonFinite_ = nonFinite_ || !(std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z));
    for (int32_t j = 0; j < padded_; ++j) {
      const int32_t c = j < columns ? j : columns - 1;
      const double e = s.y * cosLon[c] - s.x * sinLon[c];
      along_[k * size_t(padded_) + size_t(j)] = s.x * cosLon[c] + s.y * sinLon[c];
      east2_[k * size_t(padded_) + size_t(j)] = e * e;
    }
  }
}

HorizonRow GridHorizon::newRow() const {
  HorizonRow r;
  r.cosLat = r.sinLat = 0.0;
  r.upOffset.reset(new double[size_t(count_) + 1]);
  r.northOffset.reset(new double[size_t(count_) + 1]);
  r.tolU.reset(new double[size_t(count_) + 1]);
  return r;
}

void GridHorizon::row(double latDeg, const LatitudeTerms& lat, HorizonRow* out) const {
  HorizonRow& r = *out;
  const double b = DEG_TO_RAD * latDeg;
  r.cosLat = lat.cosLat;
  r.sinLat = std::sin(b);
  // The node's own Up and North components: T . up = r cos^2 B + z sin B,
  // T . north = z cos B - r cos B sin B (T . east = 0).
  const double radial = lat.radiusPlusHeight * r.cosLat;
  const double pointUp = radial * r.cosLat + lat.z * r.sinLat;
  const double pointNorth = lat.z * r.cosLat - radial * r.sinLat;
  const double pointScale = std::fabs(lat.radiusPlusHeight) + std::fabs(lat.z);
  for (size_t k = 0; k < size_t(count_); ++k) {
    const EcefPoint& s = sensors_[k];
    r.upOffset[k] = s.z * r.sinLat - pointUp;
    r.northOffset[k] = s.z * r.cosLat - pointNorth;
    r.tolU[k] = ElevationMask::tolerance(scaleOf(s), pointScale);
  }
}

int32_t GridHorizon::resolve(double latDeg, const double* lonAxis, int32_t columns,
                             const double* codes, uint8_t* visible) const {
  int32_t seen = 0;
  for (int32_t j = 0; j < columns; ++j) {
    bool clear = codes[j] == ElevationMask::kClear;
    if (codes[j] == ElevationMask::kUndecided) {
      const HorizonFrame f = horizonFrame(GeoPoint{lonAxis[j], latDeg, 0.0});
      clear = true;
      for (size_t k = 0; k < size_t(count_); ++k) {
        if (!(elevationDeg(f, sensors_[k]) >= mask_.maskDeg())) {
          clear = false;
          break;
        }
      }
    }
    visible[j] = clear ? 1 : 0;
    seen += clear ? 1 : 0;
  }
  return seen;
}

void horizonCodesRow(const GridHorizon& g, const HorizonRow& row, double* codes) {
  if (!g.mask().screens() || g.anyNonFinite()) {
    for (int32_t j = 0; j < g.paddedColumns(); ++j) codes[j] = ElevationMask::kUndecided;
    return;
  }
  for (int32_t j = 0; j < g.paddedColumns(); ++j) {
    codes[j] = horizonCodes<double>(g, row, j, [](const double* p) { return *p; });
  }
}

int32_t elevationPoints(const EcefPoint* sensors, int32_t sensorCount, const double* lonLat,
                        int32_t pointCount, double height, double* elevations) {
  const int32_t status = checkArguments(sensors, sensorCount, lonLat, pointCount,
                                        sensorCount > 0 && pointCount > 0, elevations);
  if (status != QUORVANE_OK) return status;
  double* out = elevations;
  for (int32_t k = 0; k < pointCount; ++k) {
    const HorizonFrame s = horizonFrame(GeoPoint{lonLat[2 * std::ptrdiff_t{k}],
                                                 lonLat[2 * std::ptrdiff_t{k} + 1], height});
    for (int32_t j = 0; j < sensorCount; ++j) *out++ = elevationDeg(s, sensors[j]);
  }
  return QUORVANE_OK;
}

int32_t visibilityPoints(const EcefPoint* sensors, int32_t sensorCount, const double* lonLat,
                         int32_t pointCount, double height, double maskDeg, uint8_t* visible) {
  const int32_t status =
      checkArguments(sensors, sensorCount, lonLat, pointCount, pointCount > 0, visible);
  if (status != QUORVANE_OK) return status;
  const ElevationMask mask(maskDeg);
  for (int32_t k = 0; k < pointCount; ++k) {
    const HorizonFrame s = horizonFrame(GeoPoint{lonLat[2 * std::ptrdiff_t{k}],
                                                 lonLat[2 * std::ptrdiff_t{k} + 1], height});
    bool all = true;
    for (int32_t j = 0; j < sensorCount && all; ++j) all = mask.clears(s, sensors[j]);
    visible[k] = all ? 1 : 0;
  }
  return QUORVANE_OK;
}

}  // namespace quorvane
