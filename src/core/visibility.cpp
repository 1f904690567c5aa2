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

ElevationMask::Tolerances ElevationMask::tolerances(double sensorScale, double pointScale) {
  // |u|, h and their errors are within span; the two evaluations of a
  // component differ by some 30 ulps of it at most, of w by some 1500.
  const double span = sensorScale + 2.0 * pointScale;
  const double u = 256.0 * std::numeric_limits<double>::epsilon() * span;
  const double w = 4e-12 * (span * span);
  return {u, -u, w, -w};
}

ElevationMask::Screen<double> ElevationMask::screenRange(const Bounds<double>& b,
                                                         const Tolerances& t) const {
  if (mode_ == Mode::Horizon) return {b.uLo > t.u, t.negU > b.uHi};
  // The least w where u keeps one sign, and the greatest w anywhere.
  const double uMax2 = std::fmax(b.uLo * b.uLo, b.uHi * b.uHi);
  const bool wideAbove = b.uLo > 0.0 && (b.uLo * b.uLo) * cos2_ - b.h2Hi * sin2_ > t.w;
  const bool wideBelow = b.uHi < 0.0 && (b.uHi * b.uHi) * cos2_ - b.h2Hi * sin2_ > t.w;
  const bool narrow = t.negW > uMax2 * cos2_ - b.h2Lo * sin2_;
  if (mode_ == Mode::Above) return {wideAbove, narrow || wideBelow};
  return {narrow || b.uLo > t.u, wideBelow};
}

bool ElevationMask::clears(const HorizonFrame& from, const EcefPoint& sensor) const {
  const LineOfSight v = lineOfSight(from, sensor);
  if (screens() && v.defined) {
    const Screen<double> s = screen(v.up, v.east * v.east + v.north * v.north,
                                    tolerances(scaleOf(sensor), scaleOf(from.at)));
    if (s.clear || s.hidden) return s.clear;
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
      east2_(new double[size_t(count_) * size_t(padded_) + 1]),
      ranges_(new Range[size_t(count_) * size_t(padded_ / kHorizonPad) + 1]) {
  for (size_t k = 0; k < size_t(count_); ++k) {
    const EcefPoint& s = sensors_[k] = sensors[k];
    nonFinite_ = nonFinite_ || !(std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z));
    for (int32_t j = 0; j < padded_; ++j) {
      const int32_t c = j < columns ? j : columns - 1;
      const double e = s.y * cosLon[c] - s.x * sinLon[c];
      along_[k * size_t(padded_) + size_t(j)] = s.x * cosLon[c] + s.y * sinLon[c];
      east2_[k * size_t(padded_) + size_t(j)] = e * e;
    }
    for (int32_t g0 = 0; g0 < padded_; g0 += kHorizonPad) {
      const double* a = along(int32_t(k)) + g0;
      const double* e2 = east2(int32_t(k)) + g0;
      Range r{a[0], a[0], e2[0], e2[0]};
      for (int32_t j = 1; j < kHorizonPad; ++j) {
        r.alongMin = std::fmin(r.alongMin, a[j]);
        r.alongMax = std::fmax(r.alongMax, a[j]);
        r.east2Min = std::fmin(r.east2Min, e2[j]);
        r.east2Max = std::fmax(r.east2Max, e2[j]);
      }
      ranges_[k * size_t(padded_ / kHorizonPad) + size_t(g0 / kHorizonPad)] = r;
    }
  }
}

uint8_t GridHorizon::groupVerdict(const HorizonRow& row, int32_t group) const {
  // u and n are linear in a column's along term, so their ranges over the
  // group are those at its least and greatest along terms; h^2 is bounded
  // by the squares' extremes. Each bound is formed as the columns' own
  // values are, within a few ulps of them: inside the screens' margins.
  if (!mask_.screens()) return kGroupMixed;
  const ElevationMask& m = mask_;
  bool clear = true;
  for (size_t k = 0; k < size_t(count_); ++k) {
    const Range& r = ranges_[k * size_t(padded_ / kHorizonPad) + size_t(group)];
    const ElevationMask::Tolerances& t = row.tolerances[k];
    const double uA = row.cosLat * r.alongMin + row.upOffset[k];
    const double uB = row.cosLat * r.alongMax + row.upOffset[k];
    const double nA = row.northOffset[k] - row.sinLat * r.alongMin;
    const double nB = row.northOffset[k] - row.sinLat * r.alongMax;
    const double uLo = std::fmin(uA, uB), uHi = std::fmax(uA, uB);
    const double n2Max = std::fmax(nA * nA, nB * nB);
    const double n2Min = (nA > 0.0) == (nB > 0.0) ? std::fmin(nA * nA, nB * nB) : 0.0;
    const double h2Max = n2Max + r.east2Max, h2Min = n2Min + r.east2Min;
    const ElevationMask::Bounds<double> b{uLo, uHi, h2Min, h2Max};
    const ElevationMask::Screen<double> s = m.screenRange(b, t);
    if (s.hidden) return kGroupHidden;
    clear = clear && s.clear;
  }
  return clear ? kGroupClear : kGroupMixed;
}

HorizonRow GridHorizon::newRow() const {
  HorizonRow r;
  r.cosLat = r.sinLat = 0.0;
  r.upOffset.reset(new double[size_t(count_) + 1]);
  r.northOffset.reset(new double[size_t(count_) + 1]);
  r.tolerances.reset(new ElevationMask::Tolerances[size_t(count_) + 1]);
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
    r.tolerances[k] = ElevationMask::tolerances(scaleOf(s), pointScale);
  }
}

void GridHorizon::resolve(double latDeg, const double* lonDeg, int32_t columns,
                          const double* codes, uint8_t* visible) const {
  for (int32_t j = 0; j < columns; ++j) {
    bool clear = codes[j] == kNodeClear;
    if (codes[j] == kNodeUndecided) {
      const HorizonFrame f = horizonFrame(GeoPoint{lonDeg[j], latDeg, 0.0});
      clear = true;
      for (size_t k = 0; k < size_t(count_) && clear; ++k) {
        clear = elevationDeg(f, sensors_[k]) >= mask_.maskDeg();
      }
    }
    visible[j] = clear ? 1 : 0;
  }
}

void horizonCodesRow(const GridHorizon& g, const HorizonRow& row, double* codes,
                     uint8_t* groups) {
  if (!g.mask().screens() || g.anyNonFinite()) {
    for (int32_t j = 0; j < g.paddedColumns(); ++j) codes[j] = kNodeUndecided;
    for (int32_t k = 0; k < g.paddedColumns() / kHorizonPad; ++k) groups[k] = kGroupMixed;
    return;
  }
  horizonRowCodes<double>(g, row, codes, groups, [](const double* p) { return *p; },
                          [](double* p, double v) { *p = v; }, 1);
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

void sensorsInSight(const GeoPoint& from, const EcefPoint* sensors, int32_t sensorCount,
                    double maskDeg, uint8_t* inSight) {
  const HorizonFrame s = horizonFrame(from);
  const ElevationMask mask(maskDeg);
  for (int32_t j = 0; j < sensorCount; ++j) inSight[j] = mask.clears(s, sensors[j]) ? 1 : 0;
}

}  // namespace quorvane
