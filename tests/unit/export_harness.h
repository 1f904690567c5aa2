// One calling convention for the six computing exports, shared by the
// bad-input table, the concurrency test and the fuzz target: an Args record
// that holds every argument any export reads, a table of its double fields,
// realistic base scenarios, and call(), which runs one export, copies the
// result out and releases the buffer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "quorvane.h"

namespace quorvane_test {

enum class Export : int { Map2X1D, Ellipse2X1D, MapDTFO, EllipseDTFO, Map2DFO, Ellipse2DFO };
constexpr int kExportCount = 6;

inline const char* exportName(Export e) {
  switch (e) {
    case Export::Map2X1D: return "Map2X1D";
    case Export::Ellipse2X1D: return "Ellipse2X1D";
    case Export::MapDTFO: return "MapDTFO";
    case Export::EllipseDTFO: return "EllipseDTFO";
    case Export::Map2DFO: return "Map2DFO";
    case Export::Ellipse2DFO: return "Ellipse2DFO";
  }
  return "?";
}

inline bool isMap(Export e) {
  return e == Export::Map2X1D || e == Export::MapDTFO || e == Export::Map2DFO;
}

enum class Config { C2X1D, DTFO, C2DFO };

inline Config configOf(Export e) {
  switch (e) {
    case Export::Map2X1D:
    case Export::Ellipse2X1D: return Config::C2X1D;
    case Export::MapDTFO:
    case Export::EllipseDTFO: return Config::DTFO;
    default: return Config::C2DFO;
  }
}

// Every argument of every export. 2X1D reads only the positions of sat1 and
// sat2; each export ignores what it does not take.
struct Args {
  Export which;
  SatState sat1, sat2, sat3;
  GeoPoint station;     // 2X1D
  GeoPoint refStation;  // 2X1D, DTFO
  GridRegion region;    // maps
  double step;          // maps
  GeoPoint target;      // ellipses
  double sigmaTime, sigmaFreq, sigmaSatPos, sigmaSatVel;
  double carrierFreq, refCarrierFreq;
  double probability;  // ellipses
  // One pointer argument passed as NULL instead (Pointer::None: all given).
  int nullPointer = 0;
  // The fuzzer's point list for Covariance_Points_* takes a negative count.
  bool negativePointCount = false;
};

// The pointer arguments, as nullPointer names them.
enum Pointer : int { None, Sat1, Sat2, Sat3, Station, RefStation, Region, Target, Counts };

inline const char* pointerName(int p) {
  static const char* const names[] = {"none",       "sat1",   "sat2",   "sat3",  "station",
                                      "refStation", "region", "target", "counts"};
  return names[p];
}

// The pointer arguments export e takes.
inline std::vector<int> pointersOf(Export e) {
  const bool map = e == Export::Map2X1D || e == Export::MapDTFO || e == Export::Map2DFO;
  std::vector<int> p = {Sat1, Sat2};
  switch (e) {
    case Export::Map2X1D:
    case Export::Ellipse2X1D: p.push_back(Station); p.push_back(RefStation); break;
    case Export::MapDTFO:
    case Export::EllipseDTFO: p.push_back(RefStation); break;
    default: p.push_back(Sat3); break;
  }
  p.push_back(map ? Region : Target);
  p.push_back(Counts);
  return p;
}

// What a field does in the models, which decides what a non-finite value in
// it must give.
enum class Role {
  SatPosition,
  SatVelocity,
  Site,          // station and reference station lon, lat, height
  TargetPlace,   // target lon, lat
  TargetHeight,  // ignored: the target is put on the surface
  Bound,         // region bounds
  Step,
  Sigma,
  Carrier,
  RefCarrier,
  Probability,
};

struct Field {
  const char* name;
  double* (*at)(Args&);
  Role role;
};

#define QV_FIELD(path, name, role) \
  {name, [](Args& a) -> double* { return &a.path; }, Role::role}

// clang-format off
inline const std::vector<Field>& allFields() {
  static const std::vector<Field> fields = {
      QV_FIELD(sat1.x, "sat1_x", SatPosition), QV_FIELD(sat1.y, "sat1_y", SatPosition),
      QV_FIELD(sat1.z, "sat1_z", SatPosition), QV_FIELD(sat1.vx, "sat1_vx", SatVelocity),
      QV_FIELD(sat1.vy, "sat1_vy", SatVelocity), QV_FIELD(sat1.vz, "sat1_vz", SatVelocity),
      QV_FIELD(sat2.x, "sat2_x", SatPosition), QV_FIELD(sat2.y, "sat2_y", SatPosition),
      QV_FIELD(sat2.z, "sat2_z", SatPosition), QV_FIELD(sat2.vx, "sat2_vx", SatVelocity),
      QV_FIELD(sat2.vy, "sat2_vy", SatVelocity), QV_FIELD(sat2.vz, "sat2_vz", SatVelocity),
      QV_FIELD(sat3.x, "sat3_x", SatPosition), QV_FIELD(sat3.y, "sat3_y", SatPosition),
      QV_FIELD(sat3.z, "sat3_z", SatPosition), QV_FIELD(sat3.vx, "sat3_vx", SatVelocity),
      QV_FIELD(sat3.vy, "sat3_vy", SatVelocity), QV_FIELD(sat3.vz, "sat3_vz", SatVelocity),
      QV_FIELD(station.lon, "station_lon", Site), QV_FIELD(station.lat, "station_lat", Site),
      QV_FIELD(station.height, "station_height", Site),
      QV_FIELD(refStation.lon, "refStation_lon", Site),
      QV_FIELD(refStation.lat, "refStation_lat", Site),
      QV_FIELD(refStation.height, "refStation_height", Site),
      QV_FIELD(region.latMin, "region_latMin", Bound),
      QV_FIELD(region.latMax, "region_latMax", Bound),
      QV_FIELD(region.lonMin, "region_lonMin", Bound),
      QV_FIELD(region.lonMax, "region_lonMax", Bound),
      QV_FIELD(step, "step", Step),
      QV_FIELD(target.lon, "target_lon", TargetPlace),
      QV_FIELD(target.lat, "target_lat", TargetPlace),
      QV_FIELD(target.height, "target_height", TargetHeight),
      QV_FIELD(sigmaTime, "sigmaTime", Sigma), QV_FIELD(sigmaFreq, "sigmaFreq", Sigma),
      QV_FIELD(sigmaSatPos, "sigmaSatPos", Sigma), QV_FIELD(sigmaSatVel, "sigmaSatVel", Sigma),
      QV_FIELD(carrierFreq, "carrierFreq", Carrier),
      QV_FIELD(refCarrierFreq, "refCarrierFreq", RefCarrier),
      QV_FIELD(probability, "probability", Probability),
  };
  return fields;
}
// clang-format on
#undef QV_FIELD

// Whether export e reads the field.
inline bool usesField(Export e, const Field& f) {
  const Config c = configOf(e);
  const bool map = isMap(e);
  const auto starts = [&](const char* prefix) {
    return std::strncmp(f.name, prefix, std::strlen(prefix)) == 0;
  };
  if (starts("sat1_") || starts("sat2_")) return f.role == Role::SatPosition || c != Config::C2X1D;
  if (starts("sat3_")) return c == Config::C2DFO;
  if (starts("station_")) return c == Config::C2X1D;
  if (starts("refStation_")) return c != Config::C2DFO;
  if (f.role == Role::Bound || f.role == Role::Step) return map;
  if (f.role == Role::TargetPlace || f.role == Role::TargetHeight) return !map;
  if (f.role == Role::Probability) return !map;
  const std::string_view n = f.name;
  if (n == "sigmaTime") return c != Config::C2DFO;
  if (n == "sigmaFreq" || n == "sigmaSatVel" || n == "carrierFreq") return c != Config::C2X1D;
  if (n == "sigmaSatPos") return true;
  if (n == "refCarrierFreq") return c == Config::DTFO;
  return false;
}

// ------------------------------------------------------------ scenarios

// A geostationary satellite over lonDeg, zMetres off the equatorial plane,
// drifting slowly (m/s), ECEF.
inline SatState geostationary(double lonDeg, double zMetres, double vx, double vy, double vz) {
  const double r = 42164172.0;
  const double lon = lonDeg * 3.14159265358979323846 / 180.0;
  return {r * std::cos(lon), r * std::sin(lon), zMetres, vx, vy, vz};
}

// A low satellite 1000 km above (lonDeg, latDeg) on a spherical Earth,
// moving north at 7.3 km/s (Earth-fixed).
inline SatState lowOrbit(double lonDeg, double latDeg) {
  const double r = 6378137.0 + 1.0e6;
  const double lon = lonDeg * 3.14159265358979323846 / 180.0;
  const double lat = latDeg * 3.14159265358979323846 / 180.0;
  const double v = 7300.0;
  return {r * std::cos(lat) * std::cos(lon), r * std::cos(lat) * std::sin(lon),
          r * std::sin(lat),                 -v * std::sin(lat) * std::cos(lon),
          -v * std::sin(lat) * std::sin(lon), v * std::cos(lat)};
}

// The base scenario of export e, with a small grid (4 x 5 nodes) or one
// target. Every value of it is finite.
inline Args baseArgs(Export e) {
  Args a{};
  a.which = e;
  a.probability = 0.5;
  a.step = 2.0;
  switch (configOf(e)) {
    case Config::C2X1D:
      a.sat1 = geostationary(10.0, 35000.0, 0.0, 0.0, 0.0);
      a.sat2 = geostationary(13.0, -21000.0, 0.0, 0.0, 0.0);
      a.station = {8.25, 50.1, 110.0};
      a.refStation = {11.6, 48.15, 520.0};
      a.region = {44.0, 50.0, 5.0, 13.0};
      a.target = {9.0, 47.0, 0.0};
      a.sigmaTime = 1.0e-7;
      a.sigmaSatPos = 150.0;
      break;
    case Config::DTFO:
      a.sat1 = geostationary(10.0, 18000.0, 1.2, -2.5, 3.1);
      a.sat2 = geostationary(12.5, -9000.0, -0.8, 1.9, -2.2);
      a.refStation = {11.0, 48.4, 480.0};
      a.region = {44.0, 50.0, 5.0, 13.0};
      a.target = {9.0, 47.0, 0.0};
      a.sigmaTime = 5.0e-8;
      a.sigmaFreq = 0.02;
      a.sigmaSatPos = 100.0;
      a.sigmaSatVel = 0.005;
      a.carrierFreq = 12.5e9;
      a.refCarrierFreq = 11.5e9;
      break;
    case Config::C2DFO:
      a.sat1 = lowOrbit(10.0, 45.0);
      a.sat2 = lowOrbit(9.8, 43.8);
      a.sat3 = lowOrbit(12.4, 44.8);
      a.region = {40.0, 46.0, 5.0, 13.0};
      a.target = {9.0, 42.0, 0.0};
      a.sigmaFreq = 0.5;
      a.sigmaSatPos = 10.0;
      a.sigmaSatVel = 0.01;
      a.carrierFreq = 1.6e9;
      break;
  }
  return a;
}

// ------------------------------------------------------------------ call

// Written into every count before a call: a count still holding it was
// never written.
constexpr int32_t kCountSentinel = 0x5A5A5A5A;

struct Outcome {
  bool null = true;
  int32_t counts[2] = {kCountSentinel, kCountSentinel};  // dims, or {count, unused}
  std::vector<double> values;  // the whole buffer when its length is known
};

inline EcefPoint positionOf(const SatState& s) { return {s.x, s.y, s.z}; }

// The argument p as passed: NULL where a.nullPointer names it.
template <class T>
T* orNull(const Args& a, int p, T* value) {
  return a.nullPointer == p ? nullptr : value;
}

// Raw call: the buffer as returned; counts must hold two int32.
inline double* callRaw(const Args& a, int32_t* countsArg) {
  const SatState* sat1 = orNull(a, Sat1, &a.sat1);
  const SatState* sat2 = orNull(a, Sat2, &a.sat2);
  const SatState* sat3 = orNull(a, Sat3, &a.sat3);
  const GeoPoint* station = orNull(a, Station, &a.station);
  const GeoPoint* refStation = orNull(a, RefStation, &a.refStation);
  const GridRegion* region = orNull(a, Region, &a.region);
  const GeoPoint* target = orNull(a, Target, &a.target);
  int32_t* counts = orNull(a, Counts, countsArg);
  const EcefPoint s1 = positionOf(a.sat1), s2 = positionOf(a.sat2);
  const EcefPoint* p1 = orNull(a, Sat1, &s1);
  const EcefPoint* p2 = orNull(a, Sat2, &s2);
  switch (a.which) {
    case Export::Map2X1D:
      return GDOP_Matrix_2X1D(p1, p2, station, refStation, region, a.step, a.sigmaTime,
                              a.sigmaSatPos, counts);
    case Export::Ellipse2X1D:
      return Error_Ellipse_2X1D(p1, p2, station, refStation, target, a.sigmaTime,
                                a.sigmaSatPos, a.probability, counts);
    case Export::MapDTFO:
      return GDOP_Matrix_DTFO(sat1, sat2, refStation, region, a.step, a.sigmaTime, a.sigmaFreq,
                              a.sigmaSatPos, a.sigmaSatVel, a.carrierFreq, a.refCarrierFreq,
                              counts);
    case Export::EllipseDTFO:
      return Error_Ellipse_DTFO(sat1, sat2, refStation, target, a.sigmaTime, a.sigmaFreq,
                                a.sigmaSatPos, a.sigmaSatVel, a.carrierFreq, a.refCarrierFreq,
                                a.probability, counts);
    case Export::Map2DFO:
      return GDOP_Matrix_2DFO(sat1, sat2, sat3, region, a.step, a.sigmaFreq, a.sigmaSatPos,
                              a.sigmaSatVel, a.carrierFreq, counts);
    case Export::Ellipse2DFO:
      return Error_Ellipse_2DFO(sat1, sat2, sat3, target, a.sigmaFreq, a.sigmaSatPos,
                                a.sigmaSatVel, a.carrierFreq, a.probability, counts);
  }
  return nullptr;
}

// The GDOP_Matrix_Masked_* export of a map's configuration, with a's records
// (one NULL where a.nullPointer names it), raw; counts must hold two int32.
inline double* callMaskedRaw(const Args& a, double mask, uint8_t* visible, int64_t visibleCount,
                             int32_t* countsArg) {
  const SatState* sat1 = orNull(a, Sat1, &a.sat1);
  const SatState* sat2 = orNull(a, Sat2, &a.sat2);
  const SatState* sat3 = orNull(a, Sat3, &a.sat3);
  const GeoPoint* station = orNull(a, Station, &a.station);
  const GeoPoint* refStation = orNull(a, RefStation, &a.refStation);
  const GridRegion* region = orNull(a, Region, &a.region);
  int32_t* counts = orNull(a, Counts, countsArg);
  const EcefPoint s1 = positionOf(a.sat1), s2 = positionOf(a.sat2);
  switch (configOf(a.which)) {
    case Config::C2X1D:
      return GDOP_Matrix_Masked_2X1D(orNull(a, Sat1, &s1), orNull(a, Sat2, &s2), station,
                                     refStation, region, a.step, a.sigmaTime, a.sigmaSatPos,
                                     mask, visible, visibleCount, counts);
    case Config::DTFO:
      return GDOP_Matrix_Masked_DTFO(sat1, sat2, refStation, region, a.step, a.sigmaTime,
                                     a.sigmaFreq, a.sigmaSatPos, a.sigmaSatVel, a.carrierFreq,
                                     a.refCarrierFreq, mask, visible, visibleCount, counts);
    default:
      return GDOP_Matrix_Masked_2DFO(sat1, sat2, sat3, region, a.step, a.sigmaFreq,
                                     a.sigmaSatPos, a.sigmaSatVel, a.carrierFreq, mask, visible,
                                     visibleCount, counts);
  }
}

// The satellites a map's configuration masks with: their positions.
inline std::vector<EcefPoint> maskedSatellites(const Args& a) {
  std::vector<EcefPoint> s = {positionOf(a.sat1), positionOf(a.sat2)};
  if (configOf(a.which) == Config::C2DFO) s.push_back(positionOf(a.sat3));
  return s;
}

// The Covariance_Points_* export of a's configuration at count (lon, lat)
// pairs, with a's records (one NULL where a.nullPointer names a record).
inline int32_t callPoints(const Args& a, const double* lonLat, int64_t count, double* P) {
  const SatState* sat1 = orNull(a, Sat1, &a.sat1);
  const SatState* sat2 = orNull(a, Sat2, &a.sat2);
  const SatState* sat3 = orNull(a, Sat3, &a.sat3);
  const GeoPoint* station = orNull(a, Station, &a.station);
  const GeoPoint* refStation = orNull(a, RefStation, &a.refStation);
  const EcefPoint s1 = positionOf(a.sat1), s2 = positionOf(a.sat2);
  switch (configOf(a.which)) {
    case Config::C2X1D:
      return Covariance_Points_2X1D(orNull(a, Sat1, &s1), orNull(a, Sat2, &s2), station,
                                    refStation, a.sigmaTime, a.sigmaSatPos, lonLat, count, P);
    case Config::DTFO:
      return Covariance_Points_DTFO(sat1, sat2, refStation, a.sigmaTime, a.sigmaFreq,
                                    a.sigmaSatPos, a.sigmaSatVel, a.carrierFreq,
                                    a.refCarrierFreq, lonLat, count, P);
    default:
      return Covariance_Points_2DFO(sat1, sat2, sat3, a.sigmaFreq, a.sigmaSatPos, a.sigmaSatVel,
                                    a.carrierFreq, lonLat, count, P);
  }
}

// Number of doubles the buffer holds according to the counts written, or -1
// when the counts are not a valid shape.
inline int64_t bufferLength(Export e, const int32_t* counts) {
  if (isMap(e)) {
    if (counts[0] < 0 || counts[1] < 0) return -1;
    return int64_t{counts[0]} * int64_t{counts[1]};
  }
  return counts[0] == QUORVANE_ELLIPSE_CONTOUR_LENGTH ? counts[0] : -1;
}

// Runs the export once, copies the result out and releases the buffer.
inline Outcome call(const Args& a) {
  Outcome o;
  double* p = callRaw(a, o.counts);
  o.null = p == nullptr;
  const int64_t n = p != nullptr ? bufferLength(a.which, o.counts) : -1;
  if (n > 0) o.values.assign(p, p + n);
  freeBuff(p);
  return o;
}

inline bool sameDoubleBits(double x, double y) {
  if (std::isnan(x) && std::isnan(y)) return true;
  uint64_t ux, uy;
  std::memcpy(&ux, &x, sizeof ux);
  std::memcpy(&uy, &y, sizeof uy);
  return ux == uy;
}

inline bool sameOutcome(const Outcome& x, const Outcome& y) {
  if (x.null != y.null || x.counts[0] != y.counts[0] || x.counts[1] != y.counts[1]) return false;
  if (x.values.size() != y.values.size()) return false;
  for (size_t k = 0; k < x.values.size(); ++k) {
    if (!sameDoubleBits(x.values[k], y.values[k])) return false;
  }
  return true;
}

// The grid counts recomputed from the documented formula,
// trunc((max - min) / step + 1.0), with a value out of int32 range (or NaN)
// reported as negative.
inline int64_t expectedCount(double lo, double hi, double step) {
  const double q = (hi - lo) / step + 1.0;
  if (!(q > -2147483649.0 && q < 2147483648.0)) return -1;
  return static_cast<int64_t>(std::trunc(q));
}

// The masked map of a's configuration against its plain map (plain =
// call(a)) under mask: NULL and the counts alike; where a grid comes, the
// visibility of every node is Visibility_Points's at height 0 for the
// configuration's satellites, each visible value the plain one bit for bit
// and every other NaN; the same grid without the visible array; a visible
// array of another size refused with zero counts. Grids beyond maxNodes are
// compared by their shape only. Returns what differs, or nullptr.
inline const char* maskedMapDiffers(const Args& a, double mask, const Outcome& plain,
                                    int64_t maxNodes) {
  Outcome got;
  double* p = callMaskedRaw(a, mask, nullptr, 0, got.counts);
  got.null = p == nullptr;
  const int64_t n = p != nullptr ? bufferLength(a.which, got.counts) : -1;
  if (n > 0 && n <= maxNodes) got.values.assign(p, p + n);
  freeBuff(p);
  if (got.null != plain.null || got.counts[0] != plain.counts[0] ||
      got.counts[1] != plain.counts[1]) {
    return "the masked map's NULL or counts differ from the plain map's";
  }
  if (got.null || n <= 0 || n > maxNodes) return nullptr;
  std::vector<uint8_t> vis(static_cast<size_t>(n), 7), want(static_cast<size_t>(n), 9);
  int32_t counts[2] = {kCountSentinel, kCountSentinel};
  p = callMaskedRaw(a, mask, vis.data(), n, counts);
  if (p == nullptr || counts[0] != plain.counts[0] || counts[1] != plain.counts[1]) {
    freeBuff(p);
    return "the masked map with its visible array: NULL or other counts";
  }
  std::vector<double> withFlags(p, p + n);
  freeBuff(p);
  std::vector<double> lonLat;
  double lat = a.region.latMin;
  for (int32_t i = 0; i < counts[0]; ++i, lat = lat + a.step) {
    double lon = a.region.lonMin;
    for (int32_t j = 0; j < counts[1]; ++j, lon = lon + a.step) {
      lonLat.push_back(lon);
      lonLat.push_back(lat);
    }
  }
  const std::vector<EcefPoint> sats = maskedSatellites(a);
  if (Visibility_Points(sats.data(), static_cast<int32_t>(sats.size()), lonLat.data(),
                        static_cast<int32_t>(n), 0.0, mask, want.data()) != QUORVANE_OK) {
    return "Visibility_Points status";
  }
  for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
    if (vis[k] != want[k]) return "a node's visibility differs from Visibility_Points";
    if (!sameDoubleBits(withFlags[k], got.values[k])) return "the visible array changes a value";
    if (want[k] ? !sameDoubleBits(got.values[k], plain.values[k]) : !std::isnan(got.values[k])) {
      return "a masked value is neither the plain one where seen nor NaN where hidden";
    }
  }
  for (int64_t wrong : {n - 1, n + 1}) {
    int32_t c[2] = {kCountSentinel, kCountSentinel};
    std::vector<uint8_t> untouched(static_cast<size_t>(n) + 1, 5);
    p = callMaskedRaw(a, mask, untouched.data(), wrong, c);
    const bool refused = p == nullptr && c[0] == 0 && c[1] == 0;
    freeBuff(p);
    if (!refused) return "a visible array of another size was not refused";
    for (uint8_t b : untouched) {
      if (b != 5) return "a refused call wrote its visible array";
    }
  }
  return nullptr;
}

}  // namespace quorvane_test
