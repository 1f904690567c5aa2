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

  // What a line of sight's components decide, lane by lane: clear or
  // hidden for sure (never both), neither where only the arctangent can
  // tell. u is the Up component, h2 the squared horizontal length, both
  // from components within the tolerances' u (m) of the exactly evaluated
  // ones.
  struct Tolerances {
    double u, negU;  // of u, and its negative
    double w, negW;  // of u^2 cos^2 M - h^2 sin^2 M (m^2), and its negative
  };
  template <class Num>
  struct Screen {
    MaskOf<Num> clear, hidden;
  };
  template <class Num>
  Screen<Num> screen(Num u, Num h2, const Tolerances& t) const;

  // The same for every line of sight whose u and h2 lie within bounds.
  template <class Num>
  struct Bounds {
    Num uLo, uHi, h2Lo, h2Hi;
  };
  Screen<double> screenRange(const Bounds<double>& b, const Tolerances& t) const;

  // The tolerances for a line of sight from a point of coordinate magnitude
  // pointScale (|x| + |y| + |z|, or a bound of it) to a sensor of
  // sensorScale, for components evaluated either way here (from the frame,
  // or from a grid's row and column terms).
  static Tolerances tolerances(double sensorScale, double pointScale);

  // Whether screen() can decide at all (a finite mask within [-90, 90]).
  bool screens() const { return mode_ != Mode::Exact; }

 private:
  enum class Mode { Horizon, Above, Below, Exact };
  double mask_;
  double cos2_, sin2_;  // cos^2 and sin^2 of the mask
  Mode mode_;
};

// A grid node's verdict over its sensors, as a double per lane.
constexpr double kNodeHidden = 0.0, kNodeUndecided = 1.0, kNodeClear = 2.0;

// A grid's sensors against one mask, prepared per call: each sensor's terms
// per column (longitude), to which a row adds its latitude's. The columns are
// padded with copies of the last to a whole number of kHorizonPad, so lanes
// of up to that width read whole groups.
constexpr int32_t kHorizonPad = 64;

struct HorizonRow;

// A group of kHorizonPad columns: all clear, all hidden, or mixed (each
// column's verdict to be read, the undecided ones settled exactly).
constexpr uint8_t kGroupHidden = 0, kGroupMixed = 1, kGroupClear = 2;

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

  // A whole group's verdict (kGroup*) from the ranges of its columns'
  // terms: clear or hidden only where every column is so for sure, as the
  // columns' own screens would find; mixed otherwise.
  uint8_t groupVerdict(const HorizonRow& row, int32_t group) const;

  // The row's terms into *row, made for this grid by newRow().
  HorizonRow newRow() const;
  void row(double latDeg, const LatitudeTerms& lat, HorizonRow* row) const;

  // Columns' visibility (1 or 0 each, Visibility_Points's decisions at
  // height 0) from their verdicts, the undecided ones evaluated exactly.
  void resolve(double latDeg, const double* lonDeg, int32_t columns, const double* codes,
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
  // Per sensor and group: the least and greatest along and squared East terms.
  struct Range {
    double alongMin, alongMax, east2Min, east2Max;
  };
  std::unique_ptr<Range[]> ranges_;
};

// The latitude's share of a row's terms, per sensor.
struct HorizonRow {
  double cosLat, sinLat;
  // u = cosLat * along + upOffset[k], n = northOffset[k] - sinLat * along
  std::unique_ptr<double[]> upOffset, northOffset;
  std::unique_ptr<ElevationMask::Tolerances[]> tolerances;
};

// The verdicts of columns [j, j + lanes) of a row (kNode*), on a number
// type of that many lanes (double: one); load reads lanes from an array.
// *allClear and *allHidden are and-ed with whether every lane is so.
template <class Num, class Load>
Num horizonCodes(const GridHorizon& g, const HorizonRow& row, int32_t j, Load load,
                 MaskOf<Num>* allClear, MaskOf<Num>* allHidden) {
  const Num cosLat(row.cosLat), sinLat(row.sinLat);
  MaskOf<Num> clear = Num(0.0) == Num(0.0), hidden = Num(1.0) == Num(0.0);
  for (int32_t k = 0; k < g.sensorCount(); ++k) {
    const Num a = load(g.along(k) + j);
    const Num u = cosLat * a + Num(row.upOffset[size_t(k)]);
    const Num n = Num(row.northOffset[size_t(k)]) - sinLat * a;
    const Num h2 = n * n + load(g.east2(k) + j);
    const ElevationMask::Screen<Num> s = g.mask().screen(u, h2, row.tolerances[size_t(k)]);
    clear = maskAnd(clear, s.clear);
    hidden = maskOr(hidden, s.hidden);
  }
  *allClear = maskAnd(*allClear, clear);
  *allHidden = maskAnd(*allHidden, hidden);
  return select(hidden, Num(kNodeHidden), select(clear, Num(kNodeClear), Num(kNodeUndecided)));
}

// The verdicts of a row's padded columns, a group of Num lanes at a time,
// and each group's summary.
template <class Num, class Load, class Store>
void horizonRowCodes(const GridHorizon& g, const HorizonRow& row, double* codes,
                     uint8_t* groups, Load load, Store store, int lanes) {
  for (int32_t g0 = 0; g0 < g.paddedColumns(); g0 += kHorizonPad) {
    const uint8_t whole = g.groupVerdict(row, g0 / kHorizonPad);
    if (whole != kGroupMixed) {
      groups[g0 / kHorizonPad] = whole;
      continue;
    }
    MaskOf<Num> clear = Num(0.0) == Num(0.0), hidden = clear;
    for (int32_t j = g0; j < g0 + kHorizonPad; j += lanes) {
      store(codes + j, horizonCodes<Num>(g, row, j, load, &clear, &hidden));
    }
    groups[g0 / kHorizonPad] = allOf(clear) ? kGroupClear : allOf(hidden) ? kGroupHidden
                                                                          : kGroupMixed;
  }
}

// The same one point at a time (the path without lanes), and for a mask
// that cannot screen or a sensor not finite: every group mixed, every
// column undecided.
void horizonCodesRow(const GridHorizon& g, const HorizonRow& row, double* codes,
                     uint8_t* groups);

template <class Num>
ElevationMask::Screen<Num> ElevationMask::screen(Num u, Num h2, const Tolerances& t) const {
  if (mode_ == Mode::Horizon) return {u > Num(t.u), Num(t.negU) > u};
  // w has the sign of |elevation| - |M| (off the horizon); where |w|
  // exceeds its tolerance, |u| exceeds u's a million times over, so the
  // sign of u itself tells above from below.
  const Num w = (u * u) * Num(cos2_) - h2 * Num(sin2_);
  const auto wide = w > Num(t.w), narrow = Num(t.negW) > w;
  const auto below = Num(0.0) > u;
  if (mode_ == Mode::Above) {
    // M > 0: clear above the horizon outside the cone's narrower side.
    return {maskAnd(wide, u > Num(0.0)), maskOr(narrow, maskAnd(wide, below))};
  }
  // M < 0: clear above the horizon, or below it by less than |M|.
  return {maskOr(narrow, u > Num(t.u)), maskAnd(wide, below)};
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

// One flag per sensor at `from`: 1 when its elevation is at or above
// maskDeg, by the decision of visibilityPoints (NaN is not in sight).
void sensorsInSight(const GeoPoint& from, const EcefPoint* sensors, int32_t sensorCount,
                    double maskDeg, uint8_t* inSight);

}  // namespace quorvane
