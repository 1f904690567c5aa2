// Line of sight: the elevation of sensors (satellites, in ECEF) above the
// geodetic horizon of points on or above the ellipsoid, and whether every
// sensor clears an elevation mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/geodetic.h"
#include "core/lanes.h"
#include "quorvane.h"

namespace quorvane {

// The geodetic frame at a point: its ECEF position and its East, North and
// Up unit vectors, formed once per point and shared by every sensor.
struct HorizonFrame {
  EcefPoint at;
  double east[3], north[3], up[3];
};

HorizonFrame horizonFrame(const GeoPoint& g);

// Elevation (degrees) of sensor from the frame's point: NaN when the two
// coincide or a coordinate is not finite.
double elevationDeg(const HorizonFrame& from, const EcefPoint& sensor);

// The rule of a mask for one sensor seen from one point, as Visibility_Points
// decides it: elevationDeg(from, sensor) >= maskDeg, NaN never clearing it.
// Most decisions come from the components of the line of sight alone, with a
// margin far wider than the rounding of either evaluation; only a line of
// sight within about 1e-12 rad of the mask's cone (or a non-finite input)
// takes the arctangent. Constant per mask: build once, use at every point.
class ElevationMask {
 public:
  explicit ElevationMask(double maskDeg);

  double maskDeg() const { return mask_; }
  bool clears(const HorizonFrame& from, const EcefPoint& sensor) const;

  // What a line of sight's components decide, lane by lane: kClear or
  // kHidden for sure, kUndecided where only the arctangent can tell. u is
  // the Up component, h2 the squared horizontal length; both are within
  // tolU (m) of the exactly evaluated ones (and h within tolU of its own).
  static constexpr double kHidden = 0.0, kUndecided = 1.0, kClear = 2.0;
  template <class Num>
  Num code(Num u, Num h2, NoDeduce<Num> tolU) const;

  // A component's tolerance (m) for a line of sight from a point of
  // coordinate magnitude pointScale (|x| + |y| + |z| or a bound of it) to a
  // sensor of sensorScale, for components evaluated in either of the two
  // ways here (from the frame, or from a grid's row and column terms).
  static double tolerance(double sensorScale, double pointScale);

  // Whether code() can decide at all (a finite mask within [-90, 90]).
  bool screens() const { return mode_ != Mode::Exact; }

 private:
  enum class Mode { Horizon, Above, Below, Exact };
  double mask_;
  double cos2_, sin2_;  // cos^2 and sin^2 of the mask
  Mode mode_;
};

// The smaller of two codes: a node's code over its sensors.
template <class Num>
inline Num lesserCode(Num a, Num b) {
  return select(a > b, b, a);
}

// A grid's sensors against one mask, prepared per call: each sensor's terms
// per column (longitude), to which a row adds its latitude's. The columns are
// padded with copies of the last to a whole number of kHorizonPad, so lanes
// of up to that width read whole groups.
constexpr int32_t kHorizonPad = 16;

struct HorizonRow;

class GridHorizon {
 public:
  GridHorizon(const EcefPoint* sensors, int32_t sensorCount, double maskDeg,
              const double* cosLon, const double* sinLon, int32_t columns);

  const ElevationMask& mask() const { return mask_; }
  int32_t sensorCount() const { return count_; }
  int32_t paddedColumns() const { return padded_; }
  // Sensor k's along (S . (cos L, sin L, 0)) and squared East terms per column.
  const double* along(int32_t k) const { return &along_[size_t(k) * size_t(padded_)]; }
  const double* east2(int32_t k) const { return &east2_[size_t(k) * size_t(padded_)]; }
  const EcefPoint& sensor(int32_t k) const { return sensors_[size_t(k)]; }
  bool anyNonFinite() const { return nonFinite_; }

  // The row's terms into *row, made for this grid by newRow().
  HorizonRow newRow() const;
  void row(double latDeg, const LatitudeTerms& lat, HorizonRow* row) const;

  // A row's visibility (1 or 0 per column, Visibility_Points's decisions at
  // height 0) from its codes; the undecided columns evaluated exactly.
  // Returns the number of visible columns.
  int32_t resolve(double latDeg, const double* lonAxis, int32_t columns, const double* codes,
                  uint8_t* visible) const;

 private:
  // Arrays, not std::vector: no instantiation of a std template may leave
  // the library among its exported symbols.
  int32_t count_;
  std::unique_ptr<EcefPoint[]> sensors_;
  ElevationMask mask_;
  int32_t padded_;
  bool nonFinite_;
  std::unique_ptr<double[]> along_, east2_;
};

// The latitude's share of a row's terms, per sensor.
struct HorizonRow {
  double cosLat, sinLat;
  // u = cosLat * along + upOffset[k], n = northOffset[k] - sinLat * along
  std::unique_ptr<double[]> upOffset, northOffset, tolU;
};

// Codes of columns [j, j + lanes) of a row, on a number type of that many
// lanes (double: one); load reads lanes from an array.
template <class Num, class Load>
Num horizonCodes(const GridHorizon& g, const HorizonRow& row, int32_t j, Load load) {
  Num code(ElevationMask::kClear);
  const Num cosLat(row.cosLat), sinLat(row.sinLat);
  for (int32_t k = 0; k < g.sensorCount(); ++k) {
    const Num a = load(g.along(k) + j);
    const Num u = cosLat * a + Num(row.upOffset[size_t(k)]);
    const Num n = Num(row.northOffset[size_t(k)]) - sinLat * a;
    const Num h2 = n * n + load(g.east2(k) + j);
    code = lesserCode(code, g.mask().code(u, h2, row.tolU[size_t(k)]));
  }
  return code;
}

// The codes of a whole row, one point at a time (the path without lanes).
void horizonCodesRow(const GridHorizon& g, const HorizonRow& row, double* codes);

template <class Num>
Num ElevationMask::code(Num u, Num h2, NoDeduce<Num> tolU) const {
  const Num clear(kClear), hidden(kHidden), undecided(kUndecided);
  const Num tol(tolU);
  const auto up = u > tol, down = -u > tol;
  if (mode_ == Mode::Horizon) return select(up, clear, select(down, hidden, undecided));
  // w = u^2 cos^2 M - h^2 sin^2 M has the sign of |elevation| - |M|; its
  // error stays below 2e-12 (u^2 + h^2) + 4e12 tolU^2 (2 |u| tolU <=
  // 1e-12 u^2 + 1e12 tolU^2), a band of some 1e-12 rad about the cone.
  const Num u2 = u * u;
  const Num w = u2 * Num(cos2_) - h2 * Num(sin2_);
  const Num tolW = Num(2e-12) * (u2 + h2) + Num(4e12 * (tolU * tolU));
  const auto wide = w > tolW, narrow = -w > tolW;
  if (mode_ == Mode::Above) {
    // M >= 0: clear above the horizon and outside the cone's narrower side.
    return select(maskAnd(up, wide), clear, select(maskOr(down, narrow), hidden, undecided));
  }
  // M < 0: clear above the horizon, or below it by less than |M|.
  return select(maskOr(up, narrow), clear, select(maskAnd(down, wide), hidden, undecided));
}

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

}  // namespace quorvane
