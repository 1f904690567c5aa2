// Bad input to every computing export, as a host's users may type it: NaN
// and infinities in every argument and record field, degenerate steps and
// regions, targets at poles, stations and satellites, probabilities outside
// [0, 1), satellites at rest, coincident or at the Earth's centre. No call
// may crash, throw or touch memory it does not own (the sanitizer builds run
// this table); NULL with zero counts comes exactly where the header says
// (negative counts, a grid too large for memory); everywhere else the buffer
// is full, its shape is the documented one, and its values are finite where
// the geometry is regular and NaN where it degenerates. Each call is made
// twice and must give the same bits: a value read from uninitialised memory
// would not repeat.
//
// The rows are generated from one base scenario per export: every field the
// export reads set to NaN, +inf and -inf, then the named special cases.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "constellation_records.h"
#include "export_harness.h"
#include "core/geodetic.h"
#include "quorvane.h"

#if defined(__linux__) && !defined(QUORVANE_UNDER_SANITIZER)
// Switches on the parts of AddressSpaceCap that read /proc and call setrlimit. Where it is not
// defined the class still exists but does nothing, so a test that uses it needs no condition of
// its own.
#define QUORVANE_CAP_ADDRESS_SPACE 1
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace quorvane_test {
namespace {

// A NaN compares unequal to everything, itself included, so the tests below look for it with
// std::isnan or by comparing bits, not with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The verdict a row carries. NoCrashDocumentedShapeAndValues branches on it: the two NULL verdicts
// are settled first and return early, the others are judged by counting the finite, NaN and
// infinite values of the buffer. A new enumerator needs a text in expectName and a case in that
// switch.
enum class Expect {
  Null,                // NULL, every count 0
  NullNoCounts,        // NULL, no count written (the count pointer was NULL)
  Empty,               // non-NULL, a zero count
  AllFinite,           // full buffer, every value finite
  NaNAtFirstNodeOnly,  // full buffer, NaN at the first node, finite elsewhere
  AllNaN,              // full buffer, every value NaN
  // Looser than AllNaN, for inputs that overflow: a term that becomes infinite can stay so in one
  // value and turn into NaN in another, through inf - inf or inf / inf. What matters is that no
  // value looks like an ordinary result.
  NoneFinite,          // full buffer, every value NaN or infinite
  SameAsBase,          // bit for bit the result of the base scenario
};

// The switch has no default, so a compiler that warns about unhandled enumerators points out a
// verdict without a text. The return after it serves a value outside the enum.
const char* expectName(Expect x) {
  switch (x) {
    case Expect::Null: return "NULL with zero counts";
    case Expect::NullNoCounts: return "NULL with nothing written";
    case Expect::Empty: return "an empty grid";
    case Expect::AllFinite: return "all finite";
    case Expect::NaNAtFirstNodeOnly: return "NaN at the first node only";
    case Expect::AllNaN: return "all NaN";
    case Expect::NoneFinite: return "all NaN or infinite";
    case Expect::SameAsBase: return "the base result";
  }
  return "?";
}

// One call and its verdict. The name becomes the end of a gtest name, so it may hold letters,
// digits and underscores only, and it must be unique among the rows of the same export.
struct Row {
  std::string name;
  Args args;
  Expect expect;
  // The default lets makeRows leave this out for the rows it generates from pointers and fields;
  // only the named cases pass it on explicitly.
  bool tooLargeForMemory = false;  // a valid shape whose allocation must fail
};

// gtest finds this by argument-dependent lookup, so it has to stay in Row's namespace. Without it
// a failing parameter would be printed as raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
  *os << exportName(r.args.which) << "/" << r.name << " (" << expectName(r.expect) << ")";
}

// What a NaN or an infinity in a field must give.
Expect nonFiniteExpect(Role role, double v) {
  // Most roles give the same verdict for NaN and for the infinities; the step, the sigmas and the
  // reference carrier are told apart by isnan(v). For example a sigma of NaN must give NaN
  // everywhere, while a sigma of +inf may also leave infinite values.
  switch (role) {
    case Role::SatPosition:
    case Role::SatVelocity:
    case Role::Site:
    case Role::TargetPlace:
    case Role::Carrier:
    case Role::Probability:
      return Expect::AllNaN;
    // The ellipse must not use the target's height at all. Even a NaN there has to leave every bit
    // of the contour as in the base scenario.
    case Role::TargetHeight:
      return Expect::SameAsBase;
    // With one infinite bound the span is infinite, and with a NaN bound it is NaN. No number of
    // rows or columns follows from either, so there is no shape to allocate.
    case Role::Bound:
      return Expect::Null;
    case Role::Step:
      // An infinite step divides any finite span to 0: one row, one column.
      return std::isnan(v) ? Expect::Null : Expect::AllFinite;
    case Role::Sigma:
    case Role::RefCarrier:
      return std::isnan(v) ? Expect::AllNaN : Expect::NoneFinite;
  }
  // Reached only by a value that is none of the roles above; it keeps every path returning a
  // verdict.
  return Expect::AllNaN;
}

using Applies = bool (*)(Export);
using Mutate = void (*)(Args&);

// A named case. applies picks the exports that get it, and mutate edits a copy of that export's
// base arguments. Both are plain function pointers, so the lambdas in the table cannot capture
// anything.
struct Special {
  const char* name;
  Applies applies;
  Mutate mutate;
  Expect expect;
  bool tooLargeForMemory;
};

// This and the predicates after it fill the applies column of kSpecials. Two cases may share a
// name as long as their predicates exclude each other, because the export's name is put in front
// of the row's.
bool anyExport(Export) { return true; }
bool maps(Export e) { return isMap(e); }
bool ellipses(Export e) { return !isMap(e); }
bool of2X1D(Export e) { return configOf(e) == Config::C2X1D; }
bool ofDTFO(Export e) { return configOf(e) == Config::DTFO; }
bool of2DFO(Export e) { return configOf(e) == Config::C2DFO; }
bool map2X1D(Export e) { return e == Export::Map2X1D; }
// True for the 2X1D and DTFO configurations alike: every configuration but 2DFO has a reference
// station to move.
bool withRefStation(Export e) { return configOf(e) != Config::C2DFO; }
bool ellipseWithRefStation(Export e) { return ellipses(e) && withRefStation(e); }
bool ellipse2X1D(Export e) { return e == Export::Ellipse2X1D; }
bool ellipseDTFO(Export e) { return e == Export::EllipseDTFO; }

// Moves the satellite and leaves its velocity as it was, so a case built on this changes the
// geometry without also putting the satellite at rest.
void setPosition(SatState& s, const EcefPoint& p) {
  s.x = p.x;
  s.y = p.y;
  s.z = p.z;
}

// Takes the point's height into account, where surfaceEcef is given a longitude and a latitude
// only. ref_station_at_satellite needs that: the satellite has to land on the station itself, not
// on the surface below it.
EcefPoint ecefOf(const GeoPoint& g) {
  EcefPoint p;
  quorvane::geodeticToEcef(&g, &p);
  return p;
}

// Puts the upper bound the given number of steps below the lower one, using the step held in the
// arguments at that moment. The cases rely on where the count changes sign: 1.5 steps back gives a
// count of 0 and an empty grid, 2 steps back gives -1 and NULL.
void reverseLatBy(Args& a, double steps) { a.region.latMax = a.region.latMin - steps * a.step; }
void reverseLonBy(Args& a, double steps) { a.region.lonMax = a.region.lonMin - steps * a.step; }

// clang-format off
const Special kSpecials[] = {
    // --- the base scenario itself
    {"base", anyExport, [](Args&) {}, Expect::AllFinite, false},

    // --- steps
    {"step_zero", maps, [](Args& a) { a.step = 0.0; }, Expect::Null, false},
    {"step_minus_zero", maps, [](Args& a) { a.step = -0.0; }, Expect::Null, false},
    {"step_negative_over_ascending_region", maps, [](Args& a) { a.step = -a.step; },
     Expect::Null, false},
    {"step_negative_over_descending_region", maps,
     [](Args& a) {
       // Swapping the bounds and negating the step together leaves the quotient span / step
       // positive: (min - max) / -step equals (max - min) / step. The grid then runs from the high
       // corner to the low one and is as valid as the base.
       std::swap(a.region.latMin, a.region.latMax);
       std::swap(a.region.lonMin, a.region.lonMax);
       a.step = -a.step;
     },
     Expect::AllFinite, false},
    {"step_tiny", maps, [](Args& a) { a.step = 1e-300; }, Expect::Null, false},
    {"step_denormal", maps, [](Args& a) { a.step = 4.9e-324; }, Expect::Null, false},
    {"step_tiny_in_tiny_region", maps,
     [](Args& a) {
       // Four steps of 2.5e-9 degrees fit in the span of 1e-8. Near 47 neighbouring doubles lie
       // about 7e-15 apart, so the nodes are still distinct numbers, unlike with the steps of the
       // two cases before, which ask for an impossible count.
       a.region = {47.0, 47.0 + 1e-8, 9.0, 9.0 + 1e-8};
       a.step = 2.5e-9;
     },
     Expect::AllFinite, false},
    {"step_huge", maps, [](Args& a) { a.step = 1e300; }, Expect::AllFinite, false},
    {"step_largest_double", maps, [](Args& a) { a.step = DBL_MAX; }, Expect::AllFinite, false},

    // --- regions
    {"region_single_point", maps,
     [](Args& a) {
       // A span of zero is not an empty grid: the count is the number of steps plus one, here one
       // row and one column.
       a.region.latMax = a.region.latMin;
       a.region.lonMax = a.region.lonMin;
     },
     Expect::AllFinite, false},
    {"region_single_row", maps, [](Args& a) { a.region.latMax = a.region.latMin; },
     Expect::AllFinite, false},
    {"region_lat_reversed_by_1_5_steps", maps, [](Args& a) { reverseLatBy(a, 1.5); },
     Expect::Empty, false},
    {"region_lon_reversed_by_1_5_steps", maps, [](Args& a) { reverseLonBy(a, 1.5); },
     Expect::Empty, false},
    {"region_lat_reversed_by_2_steps", maps, [](Args& a) { reverseLatBy(a, 2.0); },
     Expect::Null, false},
    {"region_lon_reversed_by_2_steps", maps, [](Args& a) { reverseLonBy(a, 2.0); },
     Expect::Null, false},
    {"region_lat_reversed_far", maps, [](Args& a) { reverseLatBy(a, 1000.0); }, Expect::Null,
     false},
    // Both counts -1: their product is positive, yet nothing may be allocated.
    {"region_both_reversed_by_2_steps", maps,
     [](Args& a) {
       reverseLatBy(a, 2.0);
       reverseLonBy(a, 2.0);
     },
     Expect::Null, false},
    // A negative latitude count beside two billion columns: NULL without
    // attempting the 16 GB grid.
    {"region_lat_reversed_lon_two_billion", maps,
     [](Args& a) {
       reverseLatBy(a, 2.0);
       a.region.lonMax = a.region.lonMin + 2.0e9 * a.step;
     },
     Expect::Null, false},
    {"region_lat_minus_inf_to_inf", maps,
     [](Args& a) {
       // Here the bounds themselves are infinite, and inf - (-inf) is inf.
       a.region.latMin = -kInf;
       a.region.latMax = kInf;
     },
     Expect::Null, false},
    {"region_span_overflows", maps,
     [](Args& a) {
       // Both bounds are finite, but their difference, 2e308, is beyond the largest double of
       // about 1.8e308 and becomes infinite. A check of the bounds alone would let this pass.
       a.region.latMin = -1e308;
       a.region.latMax = 1e308;
     },
     Expect::Null, false},
    {"region_count_beyond_int32", maps,
     [](Args& a) { a.region.latMax = a.region.latMin + 1e10 * a.step; }, Expect::Null, false},
    {"region_huge_equal_bounds", maps, [](Args& a) { a.region = {1e300, 1e300, 1e300, 1e300}; },
     Expect::AllFinite, false},
    {"region_across_antimeridian", maps,
     [](Args& a) {
       // Longitudes may run on past 180 degrees: 170 to 190 ascends and describes 20 degrees
       // across the antimeridian.
       a.region.lonMin = 170.0;
       a.region.lonMax = 190.0;
     },
     Expect::AllFinite, false},
    // 170..-170 is not "across the antimeridian" but a reversed region.
    {"region_antimeridian_written_reversed", maps,
     [](Args& a) {
       // The span is -170 - 170 = -340 degrees, many steps below zero, so the count is negative
       // and the answer is NULL.
       a.region.lonMin = 170.0;
       a.region.lonMax = -170.0;
     },
     Expect::Null, false},
    {"region_across_north_pole", maps,
     [](Args& a) {
       // Rows past 90 degrees must still give finite values. The ellipse is held to another rule:
       // target_past_the_pole expects NaN.
       a.region.latMin = 84.0;
       a.region.latMax = 96.0;
     },
     Expect::AllFinite, false},
    {"region_across_south_pole", maps,
     [](Args& a) {
       a.region.latMin = -96.0;
       a.region.latMax = -84.0;
     },
     Expect::AllFinite, false},
    {"region_north_pole_only", maps,
     [](Args& a) {
       // One row whose columns all stand for practically the same place. The longitudes of the
       // base region are kept, so the values have to be finite whatever longitude is named at the
       // pole.
       a.region.latMin = 90.0;
       a.region.latMax = 90.0;
     },
     Expect::AllFinite, false},
    {"region_whole_globe", maps,
     [](Args& a) {
       // With 30 degree steps this is 180 / 30 + 1 = 7 rows by 360 / 30 + 1 = 13 columns. It takes
       // in both poles, the far side of the Earth from every satellite, and the antimeridian
       // twice, as -180 and as 180.
       a.region = {-90.0, 90.0, -180.0, 180.0};
       a.step = 30.0;
     },
     Expect::AllFinite, false},
    // 1,000,001 x 1,000,001 values, 8 TB: NULL at once.
    {"grid_too_large_for_memory", maps,
     [](Args& a) {
       a.region = {0.0, 100.0, 0.0, 100.0};
       a.step = 1e-4;
     },
     Expect::Null, true},

    // --- degenerate points on the grid
    {"satellite_on_first_node", maps,
     [](Args& a) { setPosition(a.sat1, quorvane::surfaceEcef(a.region.lonMin, a.region.latMin)); },
     Expect::NaNAtFirstNodeOnly, false},
    {"station_on_first_node", map2X1D,
     [](Args& a) { a.station = {a.region.lonMin, a.region.latMin, 0.0}; }, Expect::NaNAtFirstNodeOnly,
     false},
    {"ref_station_at_satellite", withRefStation,
     [](Args& a) { setPosition(a.sat1, ecefOf(a.refStation)); }, Expect::AllNaN, false},

    // --- targets
    // An ellipse centred on a pole encloses it: no ring of longitudes and
    // latitudes draws it. A latitude past the pole names no place.
    {"target_at_north_pole", ellipses, [](Args& a) { a.target.lat = 90.0; }, Expect::AllNaN,
     false},
    {"target_at_south_pole", ellipses, [](Args& a) { a.target.lat = -90.0; }, Expect::AllNaN,
     false},
    {"target_past_the_pole", ellipses, [](Args& a) { a.target.lat = 100.0; }, Expect::AllNaN,
     false},
    {"target_longitude_plus_360", ellipses, [](Args& a) { a.target.lon += 360.0; },
     Expect::AllFinite, false},
    {"target_at_satellite", ellipses,
     [](Args& a) { setPosition(a.sat1, quorvane::surfaceEcef(a.target.lon, a.target.lat)); },
     Expect::AllNaN, false},
    {"target_at_station", ellipse2X1D,
     [](Args& a) {
       // Height zero puts the station on the surface, where the ellipse's centre is whatever
       // height the target names. The distance between them is then zero and the line of sight has
       // no direction.
       a.station = {a.target.lon, a.target.lat, 0.0};
     },
     Expect::AllNaN, false},
    {"target_at_ref_station", ellipseWithRefStation,
     [](Args& a) { a.refStation = {a.target.lon, a.target.lat, 0.0}; }, Expect::AllFinite,
     false},
    // The satellites' errors cancel there and no measurement noise is left:
    // a zero covariance, whose orientation is undefined.
    {"target_at_ref_station_no_noise", ellipse2X1D,
     [](Args& a) {
       a.refStation = {a.target.lon, a.target.lat, 0.0};
       a.sigmaTime = 0.0;
     },
     Expect::AllNaN, false},
    {"target_at_ref_station_no_noise", ellipseDTFO,
     [](Args& a) {
       // All sources of noise in the measurements have to go for this case, so the frequency sigma
       // is cleared beside the time sigma. With either one left the covariance would not be zero.
       a.refStation = {a.target.lon, a.target.lat, 0.0};
       a.sigmaTime = 0.0;
       a.sigmaFreq = 0.0;
       // Doppler shifts scale with the carrier. At two different carriers the same satellite error
       // would shift the target's and the reference's frequencies by different amounts, and the
       // two would not cancel.
       a.refCarrierFreq = a.carrierFreq;
     },
     Expect::AllNaN, false},

    // --- probabilities
    {"probability_0", ellipses, [](Args& a) { a.probability = 0.0; }, Expect::AllFinite, false},
    {"probability_minus_0", ellipses, [](Args& a) { a.probability = -0.0; }, Expect::AllFinite,
     false},
    {"probability_just_below_1", ellipses,
     [](Args& a) { a.probability = std::nextafter(1.0, 0.0); }, Expect::AllFinite, false},
    {"probability_1", ellipses, [](Args& a) { a.probability = 1.0; }, Expect::NoneFinite, false},
    {"probability_1_5", ellipses, [](Args& a) { a.probability = 1.5; }, Expect::AllNaN, false},
    {"probability_negative", ellipses, [](Args& a) { a.probability = -0.5; }, Expect::AllNaN,
     false},

    // --- noise
    {"all_sigmas_zero", maps,
     [](Args& a) { a.sigmaTime = a.sigmaFreq = a.sigmaSatPos = a.sigmaSatVel = 0.0; },
     Expect::AllFinite, false},
    {"all_sigmas_zero", ellipses,
     [](Args& a) { a.sigmaTime = a.sigmaFreq = a.sigmaSatPos = a.sigmaSatVel = 0.0; },
     Expect::AllNaN, false},

    // --- satellites
    {"satellites_coincident", anyExport, [](Args& a) { a.sat2 = a.sat1; }, Expect::AllNaN, false},
    {"sat1_at_earth_centre", anyExport, [](Args& a) { setPosition(a.sat1, {0.0, 0.0, 0.0}); },
     Expect::AllFinite, false},
    {"sat1_sat2_at_earth_centre", withRefStation,
     [](Args& a) {
       // Unlike the case before, which moves one satellite to the centre and stays finite, both
       // now share one point. Their ranges to any place are equal, so the time difference says
       // nothing about the position.
       setPosition(a.sat1, {0.0, 0.0, 0.0});
       setPosition(a.sat2, {0.0, 0.0, 0.0});
     },
     Expect::AllNaN, false},
    {"sat2_equals_sat3", of2DFO, [](Args& a) { a.sat3 = a.sat2; }, Expect::AllNaN, false},
    {"satellites_at_rest", ofDTFO,
     [](Args& a) {
       // The range rate is the velocity along the line of sight. With both velocities zero it is
       // zero from every place, so the frequency measurement does not change with the emitter's
       // position and cannot fix it. One satellite still moving is enough, as sat1_at_rest
       // expects.
       a.sat1.vx = a.sat1.vy = a.sat1.vz = 0.0;
       a.sat2.vx = a.sat2.vy = a.sat2.vz = 0.0;
     },
     Expect::AllNaN, false},
    {"satellites_at_rest", of2DFO,
     [](Args& a) {
       // Both measurements of this configuration are frequency differences, so all three
       // satellites have to stop before nothing depends on the position.
       a.sat1.vx = a.sat1.vy = a.sat1.vz = 0.0;
       a.sat2.vx = a.sat2.vy = a.sat2.vz = 0.0;
       a.sat3.vx = a.sat3.vy = a.sat3.vz = 0.0;
     },
     Expect::AllNaN, false},
    {"sat1_at_rest", ofDTFO, [](Args& a) { a.sat1.vx = a.sat1.vy = a.sat1.vz = 0.0; },
     Expect::AllFinite, false},
    {"sat1_at_rest", of2DFO, [](Args& a) { a.sat1.vx = a.sat1.vy = a.sat1.vz = 0.0; },
     Expect::AllFinite, false},
    // 2X1D reads no velocities.
    {"velocities_NaN_ignored", of2X1D,
     [](Args& a) {
       // NaN is the strictest filler for a field that should not be read: if it entered the
       // arithmetic anywhere, the result could hardly match the base bit for bit.
       a.sat1.vx = a.sat1.vy = a.sat1.vz = kNaN;
       a.sat2.vx = a.sat2.vy = a.sat2.vz = kNaN;
     },
     Expect::SameAsBase, false},

    // --- carriers
    {"carrier_zero", [](Export e) { return !of2X1D(e); }, [](Args& a) { a.carrierFreq = 0.0; },
     Expect::AllNaN, false},
    {"carrier_negative", [](Export e) { return !of2X1D(e); },
     [](Args& a) { a.carrierFreq = -a.carrierFreq; }, Expect::AllFinite, false},
    {"ref_carrier_zero", ofDTFO, [](Args& a) { a.refCarrierFreq = 0.0; }, Expect::AllFinite,
     false},
};
// clang-format on

std::vector<Row> makeRows() {
  // For each export the rows come in three groups: each pointer NULL in turn, each field it reads
  // perturbed, then the named cases that apply to it. Every row starts from a fresh copy of the
  // base, so no two perturbations add up.
  std::vector<Row> rows;
  // The values have spelled-out names because these go into gtest names, where a sign such as + or
  // - is not allowed.
  const struct {
    double value;
    const char* name;
  } nonFinite[] = {{kNaN, "NaN"}, {kInf, "plus_inf"}, {-kInf, "minus_inf"}};

  // The cast needs the enumerators of Export to run from 0 to kExportCount - 1 without gaps.
  for (int k = 0; k < kExportCount; ++k) {
    const Export e = static_cast<Export>(k);
    const Args base = baseArgs(e);
    // Each pointer argument NULL in turn (ctypes passes None by mistake).
    for (int p : pointersOf(e)) {
      // One pointer at a time, so that a failure names the argument that was not checked.
      Args a = base;
      a.nullPointer = p;
      // If the count pointer is the one that is NULL there is nowhere to write a zero. That row
      // expects the harness's counts to keep their sentinel, all other pointers expect zero
      // counts.
      rows.push_back({std::string("null_") + pointerName(p), a,
                      p == Counts ? Expect::NullNoCounts : Expect::Null});
    }
    for (const Field& f : allFields()) {
      // Fields the export does not read get no rows, since a NaN there would have no effect to
      // expect. The coverage test further down skips the same fields.
      if (!usesField(e, f)) continue;
      for (const auto& v : nonFinite) {
        Args a = base;
        *f.at(a) = v.value;
        rows.push_back({std::string(f.name) + "_" + v.name, a, nonFiniteExpect(f.role, v.value)});
      }
      // A sigma enters as its square, which gives three more cases. The sign drops out, and
      // exactly so, since (-s)(-s) has the bits of s times s. 1e200 squared would be 1e400 and
      // becomes infinite; 1e-200 squared would be 1e-400, below the smallest double, and becomes
      // 0.
      if (f.role == Role::Sigma) {
        Args a = base;
        *f.at(a) = -*f.at(a);
        rows.push_back({std::string(f.name) + "_negative", a, Expect::SameAsBase});
        a = base;
        *f.at(a) = 1e200;  // its square overflows
        rows.push_back({std::string(f.name) + "_huge", a, Expect::NoneFinite});
        a = base;
        *f.at(a) = 1e-200;  // its square underflows: this source vanishes
        rows.push_back({std::string(f.name) + "_tiny", a, Expect::AllFinite});
      }
    }
    for (const Special& s : kSpecials) {
      if (!s.applies(e)) continue;
      Args a = base;
      // The mutation may read the base's own values, such as the step or the target, so it has to
      // run on the filled copy, not on empty arguments.
      s.mutate(a);
      rows.push_back({s.name, a, s.expect, s.tooLargeForMemory});
    }
  }
  return rows;
}

// Built on first use and kept, so that the test suites and the coverage test all work on the same
// rows and the table is generated once.
const std::vector<Row>& allRows() {
  static const std::vector<Row> rows = makeRows();
  return rows;
}

// The shape the documented count formula gives, {-1, -1} when either count
// is negative.
void expectedShape(const Args& a, int64_t* shape) {
  // Latitude first: shape[0] is the number of rows and shape[1] the number of columns, in the
  // order of the export's dims.
  shape[0] = expectedCount(a.region.latMin, a.region.latMax, a.step);
  shape[1] = expectedCount(a.region.lonMin, a.region.lonMax, a.step);
}

class BadInput : public ::testing::TestWithParam<Row> {};

// Makes the call once, settles the rows that expect NULL and returns, then checks the shape, sorts
// the values into finite, NaN and infinite, and holds these totals against the verdict. The order
// matters: shape and values may be read only after the buffer is known to be there.
TEST_P(BadInput, NoCrashDocumentedShapeAndValues) {
  const Row& row = GetParam();
  const Export e = row.args.which;
  const bool map = isMap(e);
  const Outcome got = call(row.args);

  if (row.expect == Expect::NullNoCounts) {
    EXPECT_TRUE(got.null) << "a buffer without a count pointer";
    // A count that still holds the sentinel was not written by the export. For an ellipse the
    // second one is expected to stay untouched in any case.
    EXPECT_EQ(got.counts[0], kCountSentinel);
    EXPECT_EQ(got.counts[1], kCountSentinel);
    return;
  }

  // Every count is written, whatever the outcome.
  ASSERT_NE(got.counts[0], kCountSentinel) << "count not written";
  // An ellipse has a single count, so the second is looked at for maps only.
  if (map) {
    ASSERT_NE(got.counts[1], kCountSentinel) << "dims[1] not written";
  }

  // For an ellipse the shape stays {-1, -1} and shapeValid is false. The checks below that use
  // them are therefore tied to map.
  int64_t shape[2] = {-1, -1};
  if (map) expectedShape(row.args, shape);
  // Zero counts as valid here: a grid without rows or columns is a buffer of length 0, not a NULL.
  const bool shapeValid = shape[0] >= 0 && shape[1] >= 0;

  if (row.expect == Expect::Null) {
    EXPECT_TRUE(got.null) << "a buffer where NULL was due";
    EXPECT_EQ(got.counts[0], 0);
    if (map) {
      EXPECT_EQ(got.counts[1], 0);
    }
    // NULL only for a NULL argument, a negative count, or a shape that
    // memory cannot hold.
    EXPECT_TRUE(row.args.nullPointer != None || (map && (!shapeValid || row.tooLargeForMemory)))
        << "NULL for a valid shape {" << shape[0] << ", " << shape[1] << "}";
    return;
  }

  // Has to be an ASSERT, since everything below reads the counts and values of a buffer that
  // exists.
  ASSERT_FALSE(got.null) << "NULL where a buffer was due; counts " << got.counts[0] << ", "
                         << got.counts[1];
  if (map) {
    // A buffer for a shape with a negative count stops here, before its counts are compared.
    ASSERT_TRUE(shapeValid);
    EXPECT_EQ(got.counts[0], shape[0]);
    EXPECT_EQ(got.counts[1], shape[1]);
  } else {
    EXPECT_EQ(got.counts[0], QUORVANE_ELLIPSE_CONTOUR_LENGTH);
  }
  const int64_t length = bufferLength(e, got.counts);
  ASSERT_EQ(static_cast<int64_t>(got.values.size()), length);

  // Each value falls into exactly one of the three classes, so the totals add up to n and a
  // verdict can be stated as one total equal to n or to zero.
  size_t finite = 0, nan = 0, inf = 0;
  for (double v : got.values) {
    if (std::isnan(v)) {
      ++nan;
    } else if (std::isinf(v)) {
      ++inf;
    } else {
      ++finite;
    }
    // A map value is a square root: NaN, +inf or not negative.
    if (map) {
      // Written as "not below zero" because every comparison with a NaN is false: a NaN passes
      // here and is judged by the verdict instead. EXPECT_GE(v, 0.0) would reject it.
      EXPECT_FALSE(v < 0.0) << "negative map value " << v;
    }
  }
  const size_t n = got.values.size();
  // Goes into the failure messages, so that a failing row shows at once whether all values or just
  // a few are wrong.
  const std::string counted = std::to_string(finite) + " finite, " + std::to_string(nan) +
                              " NaN, " + std::to_string(inf) + " infinite of " +
                              std::to_string(n);
  switch (row.expect) {
    case Expect::Empty:
      EXPECT_EQ(length, 0);
      // One zero count is enough. The other may be anything, as in a region with its latitudes
      // reversed by 1.5 steps and its longitudes left as they were.
      EXPECT_TRUE(got.counts[0] == 0 || got.counts[1] == 0);
      break;
    case Expect::AllFinite:
      // With an empty buffer the next check would compare 0 with 0 and pass, so the length is
      // checked first, here and in the cases below.
      EXPECT_GT(n, 0u);
      EXPECT_EQ(finite, n) << counted;
      break;
    case Expect::NaNAtFirstNodeOnly:
      // The verdict speaks of the first node and of the others, so there have to be others.
      ASSERT_GT(n, 1u);
      EXPECT_TRUE(std::isnan(got.values[0])) << got.values[0];
      EXPECT_EQ(nan, 1u) << counted;
      // Follows from neither check above: a node next to the satellite could be infinite without
      // being counted as NaN.
      EXPECT_EQ(finite, n - 1) << counted;
      break;
    case Expect::AllNaN:
      EXPECT_GT(n, 0u);
      EXPECT_EQ(nan, n) << counted;
      break;
    case Expect::NoneFinite:
      EXPECT_GT(n, 0u);
      EXPECT_EQ(finite, 0u) << counted;
      break;
    case Expect::SameAsBase:
      // The base scenario is computed anew for the comparison. Whether that result is itself sound
      // is the business of the row called base.
      EXPECT_TRUE(sameOutcome(got, call(baseArgs(e)))) << "differs from the base scenario";
      break;
    // Both have returned above. They are listed so that the switch names every verdict.
    case Expect::Null:
    case Expect::NullNoCounts:
      break;
  }

  // The same call again: the same bits.
  EXPECT_TRUE(sameOutcome(got, call(row.args))) << "a second identical call differs";
}

// gtest stops on two equal names in a suite, and kSpecials uses some names twice, such as
// all_sigmas_zero for maps and for ellipses. The export's name in front keeps these apart.
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(exportName(info.param.args.which)) + "_" + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(AllExports, BadInput, ::testing::ValuesIn(allRows()), rowName);

// The masked maps over every map row of the table: the plain map's shape and
// NULLs, its values where the satellites are in sight, NaN elsewhere.
class BadInputMasked : public ::testing::TestWithParam<Row> {};

// The plain map is computed once and held against the masked map for each mask. The rows with NULL
// or empty results take part too, as the masked export has to follow the plain one there as well.
TEST_P(BadInputMasked, PlainValuesWhereSeenNaNElsewhere) {
  const Row& row = GetParam();
  if (row.tooLargeForMemory) GTEST_SKIP() << "the plain map's row checks the allocation";
  const Outcome plain = call(row.args);
  // Among the masks are one that reaches below the horizon and two that are no angles. An
  // elevation is never >= NaN and never >= +inf.
  for (double mask : {0.0, 5.0, -30.0, kNaN, kInf}) {
    // Returns NULL when the two maps agree and otherwise a text that says what differs, which goes
    // into the failure message.
    const char* what = maskedMapDiffers(row.args, mask, plain, 1 << 16);
    EXPECT_EQ(nullptr, what) << (what ? what : "") << " (mask " << mask << ")";
  }
}

// Taken from the same table, so a new special case for maps is run against the masked exports
// without being listed again.
std::vector<Row> mapRows() {
  std::vector<Row> rows;
  for (const Row& r : allRows()) {
    if (isMap(r.args.which)) rows.push_back(r);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(MaskedMaps, BadInputMasked, ::testing::ValuesIn(mapRows()), rowName);

// The table covers every field of every export.
TEST(BadInputTable, EveryFieldOfEveryExportIsPerturbed) {
  for (int k = 0; k < kExportCount; ++k) {
    const Export e = static_cast<Export>(k);
    for (const Field& f : allFields()) {
      if (!usesField(e, f)) continue;
      size_t hits = 0;
      for (const Row& r : allRows()) {
        // rfind with position 0 can match at the start only, which makes this a test for the
        // prefix. The underscore is part of it, so that one field's name being the beginning of a
        // longer word does not count as a hit.
        if (r.args.which == e && r.name.rfind(std::string(f.name) + "_", 0) == 0) ++hits;
      }
      // Three are due to NaN, +inf and -inf. A sigma has six, with its negative, huge and tiny
      // rows, and a named case may add to the number, hence "at least".
      EXPECT_GE(hits, 3u) << exportName(e) << " " << f.name;
    }
  }
}

// Caps the process's address space a little above what it uses now, so that
// an unexpected multi-gigabyte allocation fails at once instead of filling
// the machine's memory. Linux only, and not under the sanitizers, which
// reserve terabytes of shadow memory up front and must be able to map more.
class AddressSpaceCap {
 public:
  // Reads the present size of the address space, adds the headroom and sets that as the soft limit
  // until the object is destroyed. If any step fails the limit is left alone and the test runs
  // without a cap.
  explicit AddressSpaceCap(uint64_t headroomBytes) {
#ifdef QUORVANE_CAP_ADDRESS_SPACE
    unsigned long pages = 0;
    // The first number in statm is the total program size in pages. With pages of 4096 bytes,
    // 50,000 of them are 204.8 MB, and the cap comes to that plus the headroom. A limit below the
    // present size would make even small allocations fail.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      // Zero marks a size that could not be read, and the condition below then sets no cap.
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages != 0 && getrlimit(RLIMIT_AS, &saved_) == 0) {
      // Starts from the saved limits so that the hard limit stays the same. Only the soft one is
      // lowered, which an unprivileged process may raise again, and the destructor needs exactly
      // that.
      rlimit capped = saved_;
      capped.rlim_cur = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + headroomBytes;
      // A limit that is already tighter than the cap is kept: this may lower what the process is
      // allowed, not raise it.
      if (saved_.rlim_cur == RLIM_INFINITY || capped.rlim_cur < saved_.rlim_cur) {
        // Remembers that the limit was really changed, so that the destructor does not write back
        // a limit that was never replaced.
        active_ = setrlimit(RLIMIT_AS, &capped) == 0;
      }
    }
#else
    (void)headroomBytes;
#endif
  }
  // Restores the old limit at the end of the scope, also when the call inside throws, so that
  // later tests in the same process are not run under this cap.
  ~AddressSpaceCap() {
#ifdef QUORVANE_CAP_ADDRESS_SPACE
    if (active_) setrlimit(RLIMIT_AS, &saved_);
#endif
  }
  // A copy would hold the same saved limit, and the first of the two to be destroyed would lift
  // the cap while the other is still in use.
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

#ifdef QUORVANE_CAP_ADDRESS_SPACE
 private:
  // Filled by getrlimit and read back by the destructor only if active_ is set. Both members exist
  // only where the cap does, so other builds have no unused fields.
  rlimit saved_{};
  bool active_ = false;
#endif
};

// Regression: an empty grid (no rows) with a vast number of columns used to
// build the longitude axis and its trigonometry in full, 16 GB and half a
// minute for 2^31 - 1 columns, and then returned NULL when that working
// storage could not be had. An empty grid needs no axis at all: it is a
// non-NULL buffer with the counts {0, lonCount}, at once.
TEST(BadInputRegression, EmptyGridWithAVastOtherAxisIsEmptyNotNull) {
  for (const Export e : {Export::Map2X1D, Export::MapDTFO, Export::Map2DFO}) {
    for (const bool rowsEmpty : {true, false}) {
      Args a = baseArgs(e);
      a.step = 1e-6;
      // The extra half step keeps the count clear of rounding. 2147483646.5 steps are cut to
      // 2147483646, and the first node makes it 2147483647, which is INT32_MAX. With a whole
      // number of steps a rounding error in the bound could lose a column or push the count out of
      // range.
      const double vast = 2147483646.5 * a.step;  // 2^31 - 1 nodes
      if (rowsEmpty) {
        // 1.5 steps back gives a count of 0. Two steps would give -1, and with it NULL, which is
        // another case.
        a.region.latMax = a.region.latMin - 1.5 * a.step;
        a.region.lonMax = a.region.lonMin + vast;
      } else {
        a.region.latMax = a.region.latMin + vast;
        a.region.lonMax = a.region.lonMin - 1.5 * a.step;
      }
      // Declared outside the block so that the result outlives the cap: the checks and their
      // messages then run with the normal limit.
      Outcome got;
      {
        // 1 GiB is ample for the call as it should be, while an axis of 2^31 - 1 doubles takes
        // about 16 GB and fails at once.
        const AddressSpaceCap cap(uint64_t{1} << 30);
        got = call(a);
      }
      SCOPED_TRACE(std::string(exportName(e)) + (rowsEmpty ? " no rows" : " no columns"));
      EXPECT_FALSE(got.null);
      // The vast count has to be reported as it is, not as zero, although the grid holds no
      // values.
      EXPECT_EQ(got.counts[0], rowsEmpty ? 0 : INT32_MAX);
      EXPECT_EQ(got.counts[1], rowsEmpty ? INT32_MAX : 0);
    }
  }
}


// Compares bits because == would call two equal NaNs different and would take 0.0 and -0.0 for the
// same. The lengths are compared first, so the loop may index both.
bool BitEqualArraysSight(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size()) return false;
  for (size_t k = 0; k < x.size(); ++k) {
    if (!sameDoubleBits(x[k], y[k])) return false;
  }
  return true;
}

// ------------------------------------------------------------------ line of sight
// Elevation_Points and Visibility_Points join the table with their own
// fields: every one NaN, +inf and -inf, and the named special cases. Each
// row states which elevations may be NaN (a sensor's column, a point's row,
// or all); every other one is finite and in [-90, 90], every flag 0 or 1,
// flags 1 only where every elevation clears the mask, and a second call
// gives the same bits.

struct SightArgs {
  EcefPoint sensors[3];
  // Longitude and latitude in turn: point k has its longitude at 2k and its latitude at 2k + 1.
  double lonLat[8];  // four points
  double height;
  double mask;
};

// Three sensors and four points, all regular. Each row below changes one thing in a fresh copy, so
// any NaN it produces comes from that change.
SightArgs baseSight() {
  SightArgs a{};
  const SatState s[3] = {geostationary(10.0, 35000.0, 0.0, 0.0, 0.0),
                         geostationary(13.0, -21000.0, 0.0, 0.0, 0.0), lowOrbit(9.8, 43.8)};
  for (int j = 0; j < 3; ++j) a.sensors[j] = positionOf(s[j]);
  // Read in pairs: point 0 is at longitude 9, latitude 47, then (-60, -10), (170, 20) and (12,
  // 44). The spread gives elevations well below the horizon as well as above it.
  const double ll[8] = {9.0, 47.0, -60.0, -10.0, 170.0, 20.0, 12.0, 44.0};
  for (int k = 0; k < 8; ++k) a.lonLat[k] = ll[k];
  a.height = 250.0;
  a.mask = 5.0;
  return a;
}

// Names the cells of the table of 4 points by 3 sensors that turn into NaN: Sensor0 a column,
// Point0 a row. Every cell outside them has to stay in range, which shows that one bad input does
// not spill into its neighbours.
enum class SightNaN { None, Sensor0, Point0, All };

struct SightRow {
  std::string name;
  SightArgs args;
  SightNaN nan;
};

void PrintTo(const SightRow& r, std::ostream* os) { *os << "LineOfSight/" << r.name; }

// Seven fields with three values each make 21 rows, and nine named cases follow.
std::vector<SightRow> sightRows() {
  std::vector<SightRow> rows;
  const struct {
    double value;
    const char* name;
  } nonFinite[] = {{kNaN, "NaN"}, {kInf, "plus_inf"}, {-kInf, "minus_inf"}};
  // at returns the address of the field inside the arguments it is given, so the same entry serves
  // every copy. The mask is marked None because it must affect the flags and leave the elevations
  // alone.
  const struct {
    const char* name;
    double* (*at)(SightArgs&);
    SightNaN nan;
  } fields[] = {
      {"sensor0_x", [](SightArgs& a) { return &a.sensors[0].x; }, SightNaN::Sensor0},
      {"sensor0_y", [](SightArgs& a) { return &a.sensors[0].y; }, SightNaN::Sensor0},
      {"sensor0_z", [](SightArgs& a) { return &a.sensors[0].z; }, SightNaN::Sensor0},
      {"point0_lon", [](SightArgs& a) { return &a.lonLat[0]; }, SightNaN::Point0},
      {"point0_lat", [](SightArgs& a) { return &a.lonLat[1]; }, SightNaN::Point0},
      {"height", [](SightArgs& a) { return &a.height; }, SightNaN::All},
      {"mask", [](SightArgs& a) { return &a.mask; }, SightNaN::None},
  };
  for (const auto& f : fields) {
    for (const auto& v : nonFinite) {
      SightArgs a = baseSight();
      *f.at(a) = v.value;
      rows.push_back({std::string(f.name) + "_" + v.name, a, f.nan});
    }
  }
  SightArgs a = baseSight();
  rows.push_back({"base", a, SightNaN::None});
  // The sensor is given the point's height as well. At any other height it would be straight above
  // or below the point and would have a proper elevation.
  a.sensors[0] = ecefOf(GeoPoint{a.lonLat[0], a.lonLat[1], a.height});
  rows.push_back({"sensor_at_point0", a, SightNaN::None});  // NaN there only: checked below
  a = baseSight();
  // Two sensors in one place are no fault here: each elevation depends on a single sensor, so both
  // columns are simply regular.
  a.sensors[1] = a.sensors[0];
  rows.push_back({"sensors_coincident", a, SightNaN::None});
  a = baseSight();
  // Seen from the surface the Earth's centre lies almost straight down, a regular direction with
  // an elevation close to -90 degrees.
  a.sensors[0] = {0.0, 0.0, 0.0};
  rows.push_back({"sensor_at_earth_centre", a, SightNaN::None});
  a = baseSight();
  a.lonLat[1] = 90.0;
  rows.push_back({"point_at_north_pole", a, SightNaN::None});
  a = baseSight();
  // A latitude past the pole still has to give elevations in range, in contrast to the ellipse,
  // where such a target gives NaN.
  a.lonLat[1] = 135.0;
  rows.push_back({"point_past_the_pole", a, SightNaN::None});
  a = baseSight();
  // Finite, though far beyond one turn, so it has to be told apart from the infinite longitudes
  // above, which give NaN.
  a.lonLat[0] = 1e300;
  rows.push_back({"point_lon_huge", a, SightNaN::None});
  a = baseSight();
  a.height = -7.0e6;  // below the Earth's centre along the normal
  rows.push_back({"height_below_the_centre", a, SightNaN::None});
  a = baseSight();
  // The upper end of the range of elevations: only a sensor exactly at the zenith could clear it.
  a.mask = 90.0;
  rows.push_back({"mask_90", a, SightNaN::None});
  return rows;
}

class BadInputLineOfSight : public ::testing::TestWithParam<SightRow> {};

TEST_P(BadInputLineOfSight, NoCrashValuesInRangeAndFlagsConsistent) {
  const SightRow& row = GetParam();
  const SightArgs& a = row.args;
  // Fills the outputs with values that no correct result can have, -1234 for an elevation and 7
  // for a flag, so that a slot left unwritten fails the checks below. An ASSERT leaves only the
  // function it stands in and needs it to return void, as this lambda does.
  auto run = [&](std::vector<double>& el, std::vector<uint8_t>& vis) {
    el.assign(12, -1234.0);
    vis.assign(4, 7);
    ASSERT_EQ(QUORVANE_OK, Elevation_Points(a.sensors, 3, a.lonLat, 4, a.height, el.data()));
    ASSERT_EQ(QUORVANE_OK,
              Visibility_Points(a.sensors, 3, a.lonLat, 4, a.height, a.mask, vis.data()));
  };
  std::vector<double> el, el2;
  std::vector<uint8_t> vis, vis2;
  run(el, vis);
  for (int k = 0; k < 4; ++k) {
    bool all = true;
    for (int j = 0; j < 3; ++j) {
      const double v = el[3 * k + j];
      // Where a row allows a NaN the check below demands one. The last line covers
      // sensor_at_point0, in which a single cell of the table degenerates.
      const bool mayBeNaN = row.nan == SightNaN::All || (row.nan == SightNaN::Sensor0 && j == 0) ||
                            (row.nan == SightNaN::Point0 && k == 0) ||
                            (row.name == "sensor_at_point0" && j == 0 && k == 0);
      if (mayBeNaN) {
        EXPECT_TRUE(std::isnan(v)) << "point " << k << " sensor " << j << ": " << v;
      } else {
        EXPECT_TRUE(v >= -90.0 && v <= 90.0) << "point " << k << " sensor " << j << ": " << v;
      }
      // Mirrors the rule for the flags. A NaN on either side makes the comparison false, so an
      // undefined elevation or a NaN mask gives the flag 0, while a mask of -inf is cleared by
      // every elevation that is a number.
      all = all && v >= a.mask;
    }
    EXPECT_EQ(all ? 1 : 0, vis[k]) << "point " << k;
  }
  // The second run starts from fresh buffers with the same filler, so a difference can only come
  // from the calls.
  run(el2, vis2);
  EXPECT_TRUE(BitEqualArraysSight(el, el2)) << "a second identical call differs";
  EXPECT_EQ(vis, vis2);
}

INSTANTIATE_TEST_SUITE_P(LineOfSight, BadInputLineOfSight, ::testing::ValuesIn(sightRows()),
                         [](const ::testing::TestParamInfo<SightRow>& row) {
                           return row.param.name;
                         });

// ---------------------------------------------------------------------------
// Constellation descriptions: every fault a status naming it from
// Check_Constellation, Covariance_Points_Constellation and
// Budget_Points_Constellation (nothing written),
// NULL with zero counts from the map and the ellipse; non-finite record
// fields are not faults and give NaN values, never a crash.
// ---------------------------------------------------------------------------

// Built through the fixture the other constellation tests use; d is the
// description inside a description with parts, which withSight() turns on.
struct ConstellationBase : quorvane_test::Constellation {
  ConstellationWithParts w{};
  // Refers into this object's own w. The exports get &b.d, and once size and version announce
  // parts, the pointer w.parts beside it belongs to what they are given.
  ConstellationDescription& d = w.description;
  ConstellationSight sight{};

  // A copied d would still refer to the source's w, and w.parts would point at the source's sight
  // or covariance. So each test builds its own object.
  ConstellationBase(const ConstellationBase&) = delete;
  ConstellationBase& operator=(const ConstellationBase&) = delete;
  // A line-of-sight part that sees every sensor.
  void withSight() {
    // Size and version have to change together. Either one without the other is a version error,
    // as VersionOfPartsWithThePlainSize and PlainVersionWithTheSizeOfParts check.
    d.size = static_cast<int32_t>(sizeof(ConstellationWithParts));
    d.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
    sight.part = {QUORVANE_PART_SIGHT, static_cast<int32_t>(sizeof(ConstellationSight)), nullptr};
    // No elevation lies below -90 degrees, so this mask hides nothing and the part changes no
    // measurement. That is why the Valid row's checks hold for it too.
    sight.elevationMaskDeg = -90.0;
    sight.ground = QUORVANE_SIGHT_GROUND_ALWAYS;
    // Replaces whatever chain of parts was set before. A description with two parts has to link
    // them through part.next, as SignalBesideSight does.
    w.parts = &sight.part;
  }
  // A satellite-covariance part: every satellite diag(200^2 I, 5e-3^2 I)
  // with a position-velocity correlation of 0.3 on x.
  std::vector<double> covariances = std::vector<double>(4 * 36, 0.0);
  ConstellationSatelliteCovariance covariance{};
  void withCovariance() {
    d.size = static_cast<int32_t>(sizeof(ConstellationWithParts));
    d.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
    // Three of the four sensors are satellites. The block of sensor 3, the ground receiver, stays
    // zero and is not read.
    for (size_t s = 0; s < 3; ++s) {
      double* S = covariances.data() + 36 * s;
      for (int c = 0; c < 3; ++c) {
        // Each matrix is 6 x 6 in row-major order with the position first, so the diagonal element
        // c is at 6c + c = 7c: 0, 7 and 14 for the position, 21, 28 and 35 for the velocity.
        S[7 * c] = 200.0 * 200.0;
        S[7 * (c + 3)] = 5e-3 * 5e-3;
      }
      // Elements (0, 3) and (3, 0), x against its own velocity. The covariance is the correlation
      // times both sigmas, 0.3 x 200 x 5e-3 = 0.3, and it is set on both sides because the matrix
      // has to be symmetric.
      S[3] = S[18] = 0.3 * 200.0 * 5e-3;
    }
    covariance.part = {QUORVANE_PART_SATELLITE_COVARIANCE,
                       static_cast<int32_t>(sizeof(ConstellationSatelliteCovariance)), nullptr};
    // Points into the vector, so the rows can change single elements afterwards but must not
    // resize it.
    covariance.covariances = covariances.data();
    // Without flags the matrices themselves are required: CovarianceNull expects an error in this
    // state, while CovarianceNoneGivenMayBeNull sets all flags to 0 and may leave the matrices
    // out.
    covariance.given = nullptr;
    w.parts = &covariance.part;
  }

  ConstellationBase() {
    using quorvane_test::fdoa;
    using quorvane_test::satelliteAt;
    using quorvane_test::tdoa;
    const SatState s1{41523584.96, 7321721.43, 35000.0, 0.6, -1.1, 2.7};
    const SatState s2{41083692.19, 9484906.13, -21000.0, -0.9, 0.5, -3.2};
    const SatState s3{42000000.0, 3674536.0, 10000.0, 1.4, 0.3, 0.8};
    // Indices 0 to 2 are satellites and 3 is a ground receiver. The rows below rely on this order,
    // for instance when they make sensor 1 a ground receiver too.
    sensors = {satelliteAt(s1, 200.0, 5e-3), satelliteAt(s2, 200.0, 5e-3),
               satelliteAt(s3, 200.0, 5e-3), quorvane_test::ground(8.25, 50.1, 110.0)};
    // Sensor 0 takes part in all three measurements, and the two time differences share its
    // arrival time. The rows about shared noise depend on that.
    measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 3, 5e-8), fdoa(0, 2, 2e-3, 1.02e9, 0)};
    references = {{8.7, 50.1, 110.0, 0.97e9}};
    // Comes last because the description points at the vectors filled above. It is assigned
    // through the reference into w, and later edits of b.sensors or b.measurements are seen by the
    // exports without building it again.
    d = description();
  }
};

// Valid options with few trials to keep the suite fast. The braces set the remaining fields to
// zero, among them the fixed start, which QUORVANE_START_PRIOR leaves aside.
TrialOptions trialOptions() {
  TrialOptions o{};
  o.size = static_cast<int32_t>(sizeof(TrialOptions));
  o.trials = 3;
  o.seed = 5;
  o.start = QUORVANE_START_PRIOR;
  o.maxIterations = 20;
  o.priorSigma = 1000.0;
  o.ambiguitySigmas = 10.0;
  o.tolerance = 1e-3;
  return o;
}

// mutate spoils one thing in a fresh ConstellationBase, and status is what every constellation
// export has to answer. The name has to be usable as a gtest name.
struct DescriptionRow {
  std::string name;
  void (*mutate)(ConstellationBase&);
  int32_t status;
};

void PrintTo(const DescriptionRow& r, std::ostream* os) { *os << r.name; }

// Each row but the valid ones holds a single fault, so the expected status does not depend on the
// order of the checks. The overflow rows sit just past the limit: 1.35e154 squared is about
// 1.82e308, above the largest double, 1.80e308. A time sigma of 4.5e145 s is 1.349e154 m at the
// speed of light, whose square is also about 1.82e308.
const std::vector<DescriptionRow>& descriptionRows() {
  static const std::vector<DescriptionRow> rows = {
      {"Valid", [](ConstellationBase&) {}, QUORVANE_OK},
      {"SizeWrong", [](ConstellationBase& b) { b.d.size -= 8; }, QUORVANE_ERROR_VERSION},
      {"SizeZero", [](ConstellationBase& b) { b.d.size = 0; }, QUORVANE_ERROR_VERSION},
      {"VersionWrong", [](ConstellationBase& b) { b.d.version = 3; }, QUORVANE_ERROR_VERSION},
      {"VersionOfPartsWithThePlainSize",
       [](ConstellationBase& b) { b.d.version = QUORVANE_CONSTELLATION_VERSION_PARTS; },
       QUORVANE_ERROR_VERSION},
      {"PlainVersionWithTheSizeOfParts",
       [](ConstellationBase& b) { b.d.size = static_cast<int32_t>(sizeof(ConstellationWithParts)); },
       QUORVANE_ERROR_VERSION},
      {"WithPartsNone",
       [](ConstellationBase& b) {
         // The larger size and the newer version with an empty chain: announcing parts does not
         // oblige the caller to attach one.
         b.withSight();
         b.w.parts = nullptr;
       },
       QUORVANE_OK},
      {"WithSightPart", [](ConstellationBase& b) { b.withSight(); }, QUORVANE_OK},
      {"PartKindUnknown",
       [](ConstellationBase& b) {
         b.withSight();
         b.sight.part.kind = 9;
       },
       QUORVANE_ERROR_PART},
      {"PartSizeWrong",
       [](ConstellationBase& b) {
         b.withSight();
         b.sight.part.size -= 8;
       },
       QUORVANE_ERROR_PART},
      {"PartTwice",
       [](ConstellationBase& b) {
         b.withSight();
         b.sight.part.next = &b.sight.part;  // a cycle: the same part again
       },
       QUORVANE_ERROR_PART},
      {"SightMaskNaN",
       [](ConstellationBase& b) {
         b.withSight();
         b.sight.elevationMaskDeg = kNaN;
       },
       QUORVANE_ERROR_PART},
      {"SightMaskAboveZenith",
       [](ConstellationBase& b) {
         b.withSight();
         b.sight.elevationMaskDeg = 90.5;
       },
       QUORVANE_ERROR_PART},
      {"WithCovariancePart", [](ConstellationBase& b) { b.withCovariance(); }, QUORVANE_OK},
      {"CovarianceAsymmetryOfRounding",
       [](ConstellationBase& b) {
         b.withCovariance();
         // Changes element (0, 1) of satellite 1 and leaves its mirror (1, 0) at zero. An
         // asymmetry of this size has to be accepted, since a matrix computed in doubles is rarely
         // symmetric to the last bit.
         b.covariances[36 + 1] = 1e-9;  // 2.5e-14 of sqrt(S_00 S_11)
       },
       QUORVANE_OK},
      {"CovarianceOfGroundIsNotRead",
       [](ConstellationBase& b) {
         b.withCovariance();
         b.covariances[3 * 36] = kNaN;
       },
       QUORVANE_OK},
      {"CovarianceNoneGivenMayBeNull",
       [](ConstellationBase& b) {
         b.withCovariance();
         // Static because the description keeps the pointer after this lambda has returned.
         static const int32_t none[4] = {0, 0, 0, 0};
         b.covariance.given = none;
         b.covariance.covariances = nullptr;
       },
       QUORVANE_OK},
      {"CovarianceNull",
       [](ConstellationBase& b) {
         b.withCovariance();
         b.covariance.covariances = nullptr;
       },
       QUORVANE_ERROR_NULL_POINTER},
      {"CovariancePartSizeWrong",
       [](ConstellationBase& b) {
         b.withCovariance();
         b.covariance.part.size -= 8;
       },
       QUORVANE_ERROR_PART},
      {"CovariancePartTwice",
       [](ConstellationBase& b) {
         b.withCovariance();
         b.covariance.part.next = &b.covariance.part;
       },
       QUORVANE_ERROR_PART},
      {"CovarianceGivenFlagUnknown",
       [](ConstellationBase& b) {
         b.withCovariance();
         // Four flags, one per sensor. The 2 belongs to satellite 1 and is neither of the values 0
         // and 1.
         static const int32_t flags[4] = {1, 2, 1, 0};
         b.covariance.given = flags;
       },
       QUORVANE_ERROR_PART},
      {"CovarianceNaN",
       [](ConstellationBase& b) {
         b.withCovariance();
         // Element (3, 2) of satellite 1, since 20 = 3 x 6 + 2. It lies off the diagonal and below
         // it, so a check that reads only the variances or the upper triangle would miss it.
         b.covariances[36 + 20] = kNaN;
       },
       QUORVANE_ERROR_PART},
      {"CovarianceInfinite",
       [](ConstellationBase& b) {
         b.withCovariance();
         b.covariances[7] = kInf;
       },
       QUORVANE_ERROR_PART},
      {"CovarianceAsymmetric",
       [](ConstellationBase& b) {
         b.withCovariance();
         // Element (0, 1) of satellite 2 with its mirror left at zero. 10 / 40000 is 2.5e-4 of the
         // variances, ten orders of magnitude above the rounding that
         // CovarianceAsymmetryOfRounding accepts.
         b.covariances[72 + 1] = 10.0;
       },
       QUORVANE_ERROR_PART},
      {"CovarianceVarianceNegative",
       [](ConstellationBase& b) {
         b.withCovariance();
         // The last element of the last satellite's matrix, which a loop that ends too early would
         // not reach.
         b.covariances[72 + 35] = -1e-12;
       },
       QUORVANE_ERROR_PART},
      {"CovarianceNotSemiDefinite",
       [](ConstellationBase& b) {
         b.withCovariance();
         // Correlation 1.1 between x and y.
         b.covariances[1] = b.covariances[6] = 1.1 * 200.0 * 200.0;
       },
       QUORVANE_ERROR_PART},
      {"CovarianceCorrelatedWithAnErrorFreeCoordinate",
       [](ConstellationBase& b) {
         b.withCovariance();
         // The variance of x is zero but its covariance with y is 1. The minor 0 x 40000 - 1 x 1 =
         // -1 is negative, so this is no covariance matrix, though no element looks wrong alone.
         b.covariances[0] = 0.0;
         b.covariances[1] = b.covariances[6] = 1.0;
       },
       QUORVANE_ERROR_PART},
      {"CovarianceVarianceOverflows",
       [](ConstellationBase& b) {
         b.withCovariance();
         // Finite, and the matrix is still semi-definite: the size of the element alone has to be
         // refused.
         b.covariances[0] = 1e201;
       },
       QUORVANE_ERROR_PART},
      {"AngleInAPlainDescription",
       [](ConstellationBase& b) { b.measurements[2] = quorvane_test::azimuth(3, 0.5); },
       QUORVANE_ERROR_KIND},
      {"SightGroundUnknown",
       [](ConstellationBase& b) {
         b.withSight();
         b.sight.ground = 2;
       },
       QUORVANE_ERROR_PART},
      {"SensorCountNegative", [](ConstellationBase& b) { b.d.sensorCount = -1; },
       QUORVANE_ERROR_NEGATIVE_COUNT},
      {"MeasurementCountNegative", [](ConstellationBase& b) { b.d.measurementCount = -3; },
       QUORVANE_ERROR_NEGATIVE_COUNT},
      {"ReferenceCountNegative", [](ConstellationBase& b) { b.d.referenceCount = INT32_MIN; },
       QUORVANE_ERROR_NEGATIVE_COUNT},
      {"NoMeasurements", [](ConstellationBase& b) { b.d.measurementCount = 0; },
       QUORVANE_ERROR_NO_MEASUREMENTS},
      {"TooManySensors",
       [](ConstellationBase& b) { b.d.sensorCount = QUORVANE_CONSTELLATION_MAX_COUNT + 1; },
       QUORVANE_ERROR_TOO_MANY},
      {"SensorsNull", [](ConstellationBase& b) { b.d.sensors = nullptr; },
       QUORVANE_ERROR_NULL_POINTER},
      {"MeasurementsNull", [](ConstellationBase& b) { b.d.measurements = nullptr; },
       QUORVANE_ERROR_NULL_POINTER},
      {"ReferencesNull", [](ConstellationBase& b) { b.d.references = nullptr; },
       QUORVANE_ERROR_NULL_POINTER},
      {"NoiseModeUnknown", [](ConstellationBase& b) { b.d.noise = 7; }, QUORVANE_ERROR_KIND},
      {"SensorKindUnknown", [](ConstellationBase& b) { b.sensors[1].kind = -1; },
       QUORVANE_ERROR_KIND},
      {"MeasurementKindUnknown", [](ConstellationBase& b) { b.measurements[2].kind = 2; },
       QUORVANE_ERROR_KIND},
      {"SensorIndexPastEnd", [](ConstellationBase& b) { b.measurements[1].sensorB = 4; },
       QUORVANE_ERROR_SENSOR_INDEX},
      {"SensorIndexNegative", [](ConstellationBase& b) { b.measurements[0].sensorA = -1; },
       QUORVANE_ERROR_SENSOR_INDEX},
      {"SensorIndexHuge", [](ConstellationBase& b) { b.measurements[0].sensorA = INT32_MAX; },
       QUORVANE_ERROR_SENSOR_INDEX},
      {"SameSensorTwice", [](ConstellationBase& b) { b.measurements[2].sensorB = 0; },
       QUORVANE_ERROR_SENSOR_INDEX},
      {"SensorIndexPastACountOfZero",
       [](ConstellationBase& b) { b.d.sensorCount = 0; b.d.sensors = nullptr; },
       QUORVANE_ERROR_SENSOR_INDEX},
      {"ReferenceIndexPastEnd", [](ConstellationBase& b) { b.measurements[0].reference = 1; },
       QUORVANE_ERROR_REFERENCE_INDEX},
      {"ReferenceIndexBelowMinusOne", [](ConstellationBase& b) { b.measurements[2].reference = -2; },
       QUORVANE_ERROR_REFERENCE_INDEX},
      {"FrequencyDifferenceBetweenGroundReceivers",
       [](ConstellationBase& b) {
         // With sensor 1 on the ground both receivers of the new measurement stand still. A still
         // emitter causes no Doppler shift at either, so their frequency difference says nothing
         // about its position.
         b.sensors[1].kind = QUORVANE_SENSOR_GROUND;
         b.measurements[2] = {QUORVANE_MEASUREMENT_FDOA, 3, 1, -1, 2e-3, 1e9};
       },
       QUORVANE_ERROR_FIXED_FDOA},
      {"MeasurementSigmaNegative", [](ConstellationBase& b) { b.measurements[1].sigma = -1e-9; },
       QUORVANE_ERROR_SIGMA},
      {"MeasurementSigmaNaN", [](ConstellationBase& b) { b.measurements[2].sigma = kNaN; },
       QUORVANE_ERROR_SIGMA},
      {"MeasurementSigmaInfinite", [](ConstellationBase& b) { b.measurements[0].sigma = kInf; },
       QUORVANE_ERROR_SIGMA},
      {"SatellitePositionSigmaNegative", [](ConstellationBase& b) { b.sensors[2].sigmaPos = -1.0; },
       QUORVANE_ERROR_SIGMA},
      {"SatelliteVelocitySigmaNaN", [](ConstellationBase& b) { b.sensors[0].sigmaVel = kNaN; },
       QUORVANE_ERROR_SIGMA},
      {"HeightSigmaNegative", [](ConstellationBase& b) { b.d.sigmaHeight = -5.0; },
       QUORVANE_ERROR_SIGMA},
      {"HeightSigmaSquareOverflows", [](ConstellationBase& b) { b.d.sigmaHeight = 1.35e154; },
       QUORVANE_ERROR_SIGMA},
      {"SatellitePositionSigmaSquareOverflows",
       [](ConstellationBase& b) { b.sensors[1].sigmaPos = 1.35e154; }, QUORVANE_ERROR_SIGMA},
      {"FrequencySigmaSquareOverflows",
       [](ConstellationBase& b) { b.measurements[2].sigma = 1.34e154; }, QUORVANE_ERROR_SIGMA},
      {"TimeSigmaSquareOverflows", [](ConstellationBase& b) { b.measurements[0].sigma = 4.5e145; },
       QUORVANE_ERROR_SIGMA},
      {"SharedNoiseTwoSigmasOnOneChannel",
       [](ConstellationBase& b) {
         // The other measurement has 5e-8. When the noise is shared, sensor 0's arrival time is
         // one quantity and can have only one sigma. With independent noise the same two values
         // are fine.
         b.d.noise = QUORVANE_NOISE_SHARED;
         b.measurements[1].sigma = 6e-8;  // shares sensor 0's arrival time with measurement 0
       },
       QUORVANE_ERROR_SHARED_SIGMA},
      // Not faults: a ground receiver's unread sigma, a frequency difference
      // between a satellite and a ground receiver, shared noise on separate
      // channels.
      {"GroundSigmaIsNotRead", [](ConstellationBase& b) { b.sensors[3].sigmaPos = -1.0; },
       QUORVANE_OK},
      {"SatelliteToGroundFrequencyDifference",
       [](ConstellationBase& b) { b.measurements[1].kind = QUORVANE_MEASUREMENT_FDOA; },
       QUORVANE_OK},
      {"SharedNoiseFrequencyAndTimeChannelsApart",
       [](ConstellationBase& b) {
         b.d.noise = QUORVANE_NOISE_SHARED;
         b.measurements[2].sigma = 1.0;
       },
       QUORVANE_OK},
  };
  return rows;
}

class ConstellationDescriptionFault : public ::testing::TestWithParam<DescriptionRow> {};

// Runs one description through each constellation export and compares every status with the row's.
// The outputs are filled with markers beforehand, so that on a fault it can be shown that none was
// touched, and on a valid row that each was replaced.
TEST_P(ConstellationDescriptionFault, StatusNamesTheFaultAndNothingIsComputed) {
  const DescriptionRow& row = GetParam();
  // Built anew for each row, since mutate changes it for good.
  ConstellationBase b;
  row.mutate(b);
  EXPECT_EQ(row.status, Check_Constellation(&b.d));

  const double lonLat[4] = {9.0, 47.0, 12.0, 44.0};
  // Nine elements for each of the two points.
  double P[18];
  for (double& v : P) v = -7.0;
  EXPECT_EQ(row.status, Covariance_Points_Constellation(&b.d, lonLat, 2, P));
  double part[18];
  for (double& v : part) v = -7.0;
  EXPECT_EQ(row.status, Budget_Points_Constellation(&b.d, lonLat, 2, QUORVANE_SOURCE_POSITION, 0,
                                                    part));
  // The solve and the trials answer with the same status.
  SolveResult solved;
  // A byte pattern instead of a marker per field, because the result is a struct and a write to
  // any of its fields has to show.
  std::memset(&solved, 0x5a, sizeof solved);
  const SolveResult untouched = solved;
  const double measured[3] = {1e-5, -2e-5, 3.0}, refMeasured[3] = {0.0, 0.0, 0.0};
  const GeoPoint start{9.0, 47.0, 0.0};
  EXPECT_EQ(row.status, Solve_Constellation(&b.d, measured, refMeasured, &start, 20, 1e-6, &solved));
  const TrialOptions options = trialOptions();
  TrialSummary summary[2];
  std::memset(summary, 0x5a, sizeof summary);
  EXPECT_EQ(row.status, Monte_Carlo_Constellation(&b.d, &options, lonLat, 2, summary, nullptr));
  if (row.status != QUORVANE_OK) {
    EXPECT_EQ(0, std::memcmp(&solved, &untouched, sizeof solved));
    // Looks at the bytes through unsigned char, which may alias any object, so fields need not be
    // listed and new ones are covered.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(summary);
    for (size_t k = 0; k < sizeof summary; ++k) ASSERT_EQ(0x5a, bytes[k]);
  }
  int32_t used[2] = {-7, -7};
  EXPECT_EQ(row.status, Measurements_Used_Constellation(&b.d, lonLat, 2, used));
  const GridRegion region{44.0, 46.0, 8.0, 11.0};
  int32_t dims[2] = {-1, -1};
  double* grid = GDOP_Matrix_Constellation(&b.d, &region, 1.0, dims);
  const GeoPoint target{9.0, 47.0, 0.0};
  int32_t count = -1;
  double* contour = Error_Ellipse_Constellation(&b.d, &target, 0.95, &count);
  if (row.status == QUORVANE_OK) {
    // The valid rows either have no line-of-sight part or one that sees everything, so every
    // measurement has to count at both points.
    for (int32_t u : used) EXPECT_EQ(b.d.measurementCount, u);
    for (double v : P) EXPECT_TRUE(std::isfinite(v));
    for (double v : part) EXPECT_TRUE(std::isfinite(v));
    ASSERT_NE(nullptr, grid);
    // Latitudes 44 to 46 and longitudes 8 to 11 in steps of 1 degree, both ends included: 3 rows
    // by 4 columns, hence the 12 values below.
    EXPECT_EQ(3, dims[0]);
    EXPECT_EQ(4, dims[1]);
    for (int k = 0; k < 12; ++k) EXPECT_TRUE(std::isfinite(grid[k])) << k;
    ASSERT_NE(nullptr, contour);
    EXPECT_EQ(QUORVANE_ELLIPSE_CONTOUR_LENGTH, count);
  } else {
    for (double v : P) EXPECT_EQ(-7.0, v);
    for (double v : part) EXPECT_EQ(-7.0, v);
    for (int32_t u : used) EXPECT_EQ(-7, u);
    EXPECT_EQ(nullptr, grid);
    // The counts started at -1, so a zero shows that the export wrote them although it returned no
    // grid.
    EXPECT_EQ(0, dims[0]);
    EXPECT_EQ(0, dims[1]);
    EXPECT_EQ(nullptr, contour);
    EXPECT_EQ(0, count);
  }
  // The exports allocate these buffers and leave them to the caller. On a fault row both pointers
  // are NULL here.
  freeBuff(grid);
  freeBuff(contour);
}

INSTANTIATE_TEST_SUITE_P(Constellation, ConstellationDescriptionFault,
                         ::testing::ValuesIn(descriptionRows()),
                         [](const ::testing::TestParamInfo<DescriptionRow>& row) {
                           return row.param.name;
                         });

// NULL for the description or any other pointer: a status or NULL with zero
// counts (where there is a count to write), never a crash.
TEST(ConstellationNullPointers, EveryPointerArgument) {
  // The same valid description serves all calls, so each failure is due to the one argument that
  // is NULL or negative.
  ConstellationBase b;
  const double lonLat[2] = {9.0, 47.0};
  double P[9];
  const GridRegion region{44.0, 46.0, 8.0, 11.0};
  const GeoPoint target{9.0, 47.0, 0.0};
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Check_Constellation(nullptr));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Covariance_Points_Constellation(nullptr, lonLat, 1, P));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Covariance_Points_Constellation(&b.d, nullptr, 1, P));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Covariance_Points_Constellation(&b.d, lonLat, 1, nullptr));
  // With a count of zero there is nothing to read or write, so the arrays may be NULL. The same
  // holds for the budget and for the measurements used.
  EXPECT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&b.d, nullptr, 0, nullptr));
  EXPECT_EQ(QUORVANE_ERROR_NEGATIVE_COUNT, Covariance_Points_Constellation(&b.d, lonLat, -1, P));
  const int32_t pos = QUORVANE_SOURCE_POSITION;
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Budget_Points_Constellation(nullptr, lonLat, 1, pos, 0, P));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Budget_Points_Constellation(&b.d, nullptr, 1, pos, 0, P));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER,
            Budget_Points_Constellation(&b.d, lonLat, 1, pos, 0, nullptr));
  EXPECT_EQ(QUORVANE_OK, Budget_Points_Constellation(&b.d, nullptr, 0, pos, 0, nullptr));
  int32_t used[1];
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Measurements_Used_Constellation(nullptr, lonLat, 1, used));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Measurements_Used_Constellation(&b.d, nullptr, 1, used));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER,
            Measurements_Used_Constellation(&b.d, lonLat, 1, nullptr));
  EXPECT_EQ(QUORVANE_OK, Measurements_Used_Constellation(&b.d, nullptr, 0, nullptr));
  EXPECT_EQ(QUORVANE_ERROR_NEGATIVE_COUNT, Measurements_Used_Constellation(&b.d, lonLat, -1, used));
  int32_t dims[2] = {-1, -1};
  EXPECT_EQ(nullptr, GDOP_Matrix_Constellation(nullptr, &region, 1.0, dims));
  EXPECT_EQ(0, dims[0]);
  // Set back so that the zeros written by the call before cannot make the next check pass.
  dims[0] = dims[1] = -1;
  EXPECT_EQ(nullptr, GDOP_Matrix_Constellation(&b.d, nullptr, 1.0, dims));
  EXPECT_EQ(0, dims[1]);
  EXPECT_EQ(nullptr, GDOP_Matrix_Constellation(&b.d, &region, 1.0, nullptr));
  int32_t count = -1;
  EXPECT_EQ(nullptr, Error_Ellipse_Constellation(nullptr, &target, 0.5, &count));
  EXPECT_EQ(0, count);
  count = -1;
  EXPECT_EQ(nullptr, Error_Ellipse_Constellation(&b.d, nullptr, 0.5, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, Error_Ellipse_Constellation(&b.d, &target, 0.5, nullptr));
}

// NaN and infinities in the record fields that are not checked (positions,
// velocities, carriers, heights): QUORVANE_OK and NaN or infinite values,
// or finite ones where the field does not reach P; never a crash.
TEST(ConstellationNonFiniteFields, GiveValuesNotCrashes) {
  using Set = void (*)(ConstellationBase&, double);
  // Each entry spoils one field of a different kind of record. They are chosen so that each of
  // them reaches P at every point through at least one measurement, and so the loop can demand
  // that no value is finite.
  const std::vector<std::pair<std::string, Set>> fields = {
      {"sat x", [](ConstellationBase& b, double v) { b.sensors[0].x = v; }},
      {"sat vz", [](ConstellationBase& b, double v) { b.sensors[2].vz = v; }},
      {"ground lat", [](ConstellationBase& b, double v) { b.sensors[3].lat = v; }},
      {"carrier", [](ConstellationBase& b, double v) { b.measurements[2].carrier = v; }},
      {"reference lon", [](ConstellationBase& b, double v) { b.references[0].lon = v; }},
      {"reference carrier", [](ConstellationBase& b, double v) { b.references[0].carrier = v; }},
      {"height", [](ConstellationBase& b, double v) { b.d.height = v; }},
  };
  for (const auto& f : fields) {
    for (double v : {kNaN, kInf, -kInf}) {
      ConstellationBase b;
      f.second(b, v);
      const double lonLat[4] = {9.0, 47.0, 12.0, 44.0};
      double P[18];
      ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&b.d, lonLat, 2, P)) << f.first;
      // Either NaN or an infinity will do; what must not appear is an ordinary number computed
      // from a broken input.
      for (double p : P) EXPECT_FALSE(std::isfinite(p)) << f.first << " = " << v;
      const GridRegion region{44.0, 46.0, 8.0, 11.0};
      int32_t dims[2];
      double* grid = GDOP_Matrix_Constellation(&b.d, &region, 1.0, dims);
      ASSERT_NE(nullptr, grid) << f.first;
      for (int k = 0; k < dims[0] * dims[1]; ++k) EXPECT_FALSE(std::isfinite(grid[k])) << f.first;
      // Freed within the loop, once for each of the seven fields with its three values.
      freeBuff(grid);
    }
  }
}

// ---------------------------------------------------------------------------
// Solve_Constellation and Monte_Carlo_Constellation: every option fault and
// NULL a status with nothing written; non-finite measurements, starts and
// record fields a status of the iteration (never a crash), trials with
// failures counted.
// ---------------------------------------------------------------------------

struct TrialOptionsRow {
  // As DescriptionRow, but for the options of the trials: the description stays valid and one
  // option is changed.
  std::string name;
  void (*mutate)(TrialOptions&);
  int32_t status;
};

void PrintTo(const TrialOptionsRow& r, std::ostream* os) { *os << r.name; }

const std::vector<TrialOptionsRow>& trialOptionsRows() {
  static const std::vector<TrialOptionsRow> rows = {
      {"Valid", [](TrialOptions&) {}, QUORVANE_OK},
      {"SizeWrong", [](TrialOptions& o) { o.size -= 8; }, QUORVANE_ERROR_VERSION},
      {"TrialsNegative", [](TrialOptions& o) { o.trials = -1; }, QUORVANE_ERROR_NEGATIVE_COUNT},
      {"IterationsNegative", [](TrialOptions& o) { o.maxIterations = INT32_MIN; },
       QUORVANE_ERROR_NEGATIVE_COUNT},
      {"StartUnknown", [](TrialOptions& o) { o.start = 2; }, QUORVANE_ERROR_KIND},
      {"PriorNegative", [](TrialOptions& o) { o.priorSigma = -1.0; }, QUORVANE_ERROR_SIGMA},
      {"PriorNaN", [](TrialOptions& o) { o.priorSigma = kNaN; }, QUORVANE_ERROR_SIGMA},
      {"PriorInfinite", [](TrialOptions& o) { o.priorSigma = kInf; }, QUORVANE_ERROR_SIGMA},
      {"AmbiguityZero", [](TrialOptions& o) { o.ambiguitySigmas = 0.0; }, QUORVANE_ERROR_SIGMA},
      {"AmbiguityNaN", [](TrialOptions& o) { o.ambiguitySigmas = kNaN; }, QUORVANE_ERROR_SIGMA},
      // Not faults: no trials, no iterations, a fixed start anywhere, an
      // infinite threshold (nothing ambiguous), a NaN tolerance (never
      // converged).
      {"NoTrials", [](TrialOptions& o) { o.trials = 0; }, QUORVANE_OK},
      {"NoIterations", [](TrialOptions& o) { o.maxIterations = 0; }, QUORVANE_OK},
      {"FixedStartNaN",
       [](TrialOptions& o) {
         o.start = QUORVANE_START_FIXED;
         // The start is not checked beforehand. A solve that begins at NaN fails as a solve, and
         // the trials report it in their failed fraction, not as an error of the call.
         o.startLon = kNaN;
       },
       QUORVANE_OK},
      {"AmbiguityInfinite", [](TrialOptions& o) { o.ambiguitySigmas = kInf; }, QUORVANE_OK},
      {"ToleranceNaN", [](TrialOptions& o) { o.tolerance = kNaN; }, QUORVANE_OK},
  };
  return rows;
}

class TrialOptionsFault : public ::testing::TestWithParam<TrialOptionsRow> {};

TEST_P(TrialOptionsFault, StatusAndWhatIsWritten) {
  const TrialOptionsRow& row = GetParam();
  ConstellationBase b;
  TrialOptions o = trialOptions();
  row.mutate(o);
  const double lonLat[4] = {9.0, 47.0, 12.0, 44.0};
  TrialSummary s[2], again[2];
  std::memset(s, 0x5a, sizeof s);
  // Two points with three trials each make six solves, with three values to a solve. The row
  // NoTrials writes none of them, so both arrays keep the marker and still compare equal.
  std::vector<double> solutions(6 * 3, -7.0), solutionsAgain(6 * 3, -7.0);
  ASSERT_EQ(row.status, Monte_Carlo_Constellation(&b.d, &o, lonLat, 2, s, solutions.data()));
  if (row.status != QUORVANE_OK) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s);
    for (size_t k = 0; k < sizeof s; ++k) ASSERT_EQ(0x5a, bytes[k]);
    for (double v : solutions) EXPECT_EQ(-7.0, v);
    return;
  }
  // Twice the same bits: nothing read uninitialised.
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&b.d, &o, lonLat, 2, again, solutionsAgain.data()));
  // Compares bytes, so that a NaN, which the summary holds when no trial was kept, equals the same
  // NaN of the second run.
  EXPECT_EQ(0, std::memcmp(s, again, sizeof s));
  EXPECT_EQ(0, std::memcmp(solutions.data(), solutionsAgain.data(), solutions.size() * sizeof(double)));
  for (const TrialSummary& t : s) {
    EXPECT_EQ(o.trials, t.trials);
    EXPECT_LE(t.kept, t.trials);
    // Expected in every valid row, even with no trials or with all of them failed: the bound has
    // to come from the geometry at the point, not from the solutions.
    EXPECT_TRUE(std::isfinite(t.boundEastVariance));
    // With the row NoTrials the division below would be 0 / 0.
    if (o.trials > 0) {
      // Every trial is failed, ambiguous or kept, and in one of these only. With three trials of
      // which one failed and two were kept, this is 1/3 + 0 + 2/3. The tolerance allows for the
      // rounding of the fractions.
      EXPECT_NEAR(1.0, t.failedFraction + t.ambiguousFraction + double(t.kept) / t.trials, 1e-12);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MonteCarlo, TrialOptionsFault, ::testing::ValuesIn(trialOptionsRows()),
                         [](const ::testing::TestParamInfo<TrialOptionsRow>& row) {
                           return row.param.name;
                         });

TEST(SolveAndTrialsNullPointers, EveryPointerArgument) {
  ConstellationBase b;
  const double measured[3] = {1e-5, -2e-5, 3.0}, refMeasured[3] = {0.0, 0.0, 0.0};
  const GeoPoint start{9.0, 47.0, 0.0};
  SolveResult r;
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Solve_Constellation(nullptr, measured, refMeasured, &start, 9, 1e-6, &r));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Solve_Constellation(&b.d, nullptr, refMeasured, &start, 9, 1e-6, &r));
  // The base names a reference: its measurements are needed.
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Solve_Constellation(&b.d, measured, nullptr, &start, 9, 1e-6, &r));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Solve_Constellation(&b.d, measured, refMeasured, nullptr, 9, 1e-6, &r));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Solve_Constellation(&b.d, measured, refMeasured, &start, 9, 1e-6, nullptr));
  EXPECT_EQ(QUORVANE_ERROR_NEGATIVE_COUNT, Solve_Constellation(&b.d, measured, refMeasured, &start, -1, 1e-6, &r));
  // Once no measurement names a reference, the reference measurements are not needed and NULL is
  // accepted for them, with the same description that required them above.
  for (ConstellationMeasurement& m : b.measurements) m.reference = -1;
  EXPECT_EQ(QUORVANE_OK, Solve_Constellation(&b.d, measured, nullptr, &start, 9, 1e-6, &r));
  const TrialOptions o = trialOptions();
  const double lonLat[2] = {9.0, 47.0};
  TrialSummary s;
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Monte_Carlo_Constellation(nullptr, &o, lonLat, 1, &s, nullptr));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Monte_Carlo_Constellation(&b.d, nullptr, lonLat, 1, &s, nullptr));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Monte_Carlo_Constellation(&b.d, &o, nullptr, 1, &s, nullptr));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Monte_Carlo_Constellation(&b.d, &o, lonLat, 1, nullptr, nullptr));
  EXPECT_EQ(QUORVANE_ERROR_NEGATIVE_COUNT, Monte_Carlo_Constellation(&b.d, &o, lonLat, -1, &s, nullptr));
  // No points, so neither the list nor the summaries are needed.
  EXPECT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&b.d, &o, nullptr, 0, nullptr, nullptr));
}

// NaN and infinities where nothing checks them: the solve ends with a
// status of its own (diverged for a non-finite residual) and the trials
// count such solves as failed; no crash, no exception.
TEST(SolveAndTrialsNonFinite, StatusesNotCrashes) {
  const double lonLat[2] = {9.0, 47.0};
  for (double v : {kNaN, kInf, -kInf}) {
    ConstellationBase b;
    double measured[3] = {1e-5, -2e-5, 3.0};
    const double refMeasured[3] = {0.0, 0.0, 0.0};
    GeoPoint start{9.0, 47.0, 0.0};
    SolveResult r;
    // One bad measurement out of three makes the first residual non-finite. The call itself still
    // succeeds; the failure shows in the result's own status.
    measured[1] = v;
    ASSERT_EQ(QUORVANE_OK, Solve_Constellation(&b.d, measured, refMeasured, &start, 20, 1e-6, &r));
    EXPECT_EQ(QUORVANE_SOLVE_DIVERGED, r.status);
    // Put back so that the next divergence is due to the start alone.
    measured[1] = -2e-5;
    start.lat = v;
    ASSERT_EQ(QUORVANE_OK, Solve_Constellation(&b.d, measured, refMeasured, &start, 20, 1e-6, &r));
    EXPECT_EQ(QUORVANE_SOLVE_DIVERGED, r.status);
    // start.lat still holds v, so this solve has two non-finite inputs. The trials below take
    // their point from lonLat and meet only the satellite's.
    b.sensors[1].x = v;
    ASSERT_EQ(QUORVANE_OK, Solve_Constellation(&b.d, measured, refMeasured, &start, 20, 1e-6, &r));
    EXPECT_EQ(QUORVANE_SOLVE_DIVERGED, r.status);
    const TrialOptions o = trialOptions();
    TrialSummary s;
    ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&b.d, &o, lonLat, 1, &s, nullptr));
    EXPECT_EQ(1.0, s.failedFraction);
    EXPECT_EQ(0, s.kept);
    // With no trial kept there is nothing to form the ratio from, and it has to be NaN, not a zero
    // that could be read as a result.
    EXPECT_TRUE(std::isnan(s.ratio));
  }
}

// Signal_Sigmas: every term NaN, +inf, -inf, zero and negative, as a status
// (QUORVANE_ERROR_SIGNAL, nothing written) or as values that follow the
// header (an SNR of any finite sign, a threshold of any finite value), and
// a second call gives the same bits.
// ---------------------------------------------------------------------------

struct SignalArgs {
  double v[7];  // snr1Db, snr2Db, bandwidth, integrationTime, kf, kt, thresholdDb
};

struct SignalRow {
  std::string name;
  SignalArgs args;
  int32_t status;
};

void PrintTo(const SignalRow& r, std::ostream* os) { *os << "Signal/" << r.name; }

// Seven arguments with six values each make 42 rows beside the base; the six cases after the loop
// use values that are valid one by one and go out of range only when they are combined or
// converted.
std::vector<SignalRow> signalRows() {
  const SignalArgs base{{-10.0, -10.0, 1e6, 1e-3, QUORVANE_FLAT_RMS_FACTOR,
                         QUORVANE_FLAT_RMS_FACTOR, QUORVANE_DEFAULT_THRESHOLD_DB}};
  const char* names[7] = {"snr1", "snr2", "bandwidth", "integration", "rms_bandwidth",
                          "rms_duration", "threshold"};
  // Zero and negative values are in range for the SNRs (dB) and the
  // threshold, out of range for the rest.
  const bool positiveOnly[7] = {false, false, true, true, true, true, false};
  // Also sorted into valid and faulty by the loop below: -0.0 is not greater than zero, so it is
  // refused wherever 0.0 is.
  const struct {
    double value;
    const char* name;
  } values[] = {{kNaN, "NaN"}, {kInf, "plus_inf"}, {-kInf, "minus_inf"},
                {0.0, "zero"},  {-0.0, "minus_zero"}, {-1.0, "negative"}};
  std::vector<SignalRow> rows{{"base", base, QUORVANE_OK}};
  for (int f = 0; f < 7; ++f) {
    for (const auto& v : values) {
      SignalArgs a = base;
      a.v[f] = v.value;
      // For example a bandwidth of 0 is a fault, while an SNR of -1 dB is an ordinary value and
      // gives QUORVANE_OK.
      const bool fault = !std::isfinite(v.value) || (positiveOnly[f] && !(v.value > 0.0));
      rows.push_back({std::string(names[f]) + "_" + v.name, a,
                      fault ? QUORVANE_ERROR_SIGNAL : QUORVANE_OK});
    }
  }
  SignalArgs a = base;
  a.v[2] = DBL_MAX;
  a.v[3] = DBL_MAX;  // the output SNR overflows: sigmas of 0
  rows.push_back({"time_bandwidth_overflows", a, QUORVANE_OK});
  a = base;
  a.v[2] = 1e-200;
  a.v[3] = 1e-200;  // it underflows: -inf dB, below the threshold
  rows.push_back({"time_bandwidth_underflows", a, QUORVANE_OK});
  a = base;
  // Bandwidth and factor are both positive and pass on their own. Their product, 0.1 x 4.9e-324,
  // rounds to zero, so the product has to be checked as well.
  a.v[2] = 0.1;
  a.v[4] = 4.9e-324;  // f_rms = kf B underflows to 0
  rows.push_back({"rms_bandwidth_width_underflows", a, QUORVANE_ERROR_SIGNAL});
  a = base;
  // The same on the other side: 1e300 x 1e300 is beyond the largest double, although each factor
  // is finite.
  a.v[3] = 1e300;
  a.v[5] = 1e300;  // t_rms = kt T overflows
  rows.push_back({"rms_duration_width_overflows", a, QUORVANE_ERROR_SIGNAL});
  a = base;
  a.v[0] = a.v[1] = 1e300;  // 10^(snr / 10) overflows
  rows.push_back({"snr_huge", a, QUORVANE_OK});
  a = base;
  // 10^(-1e299) underflows to zero. That is no fault of the arguments but a signal below any
  // threshold, so the call succeeds and the sigmas are NaN.
  a.v[0] = -1e300;
  rows.push_back({"snr_vanishing", a, QUORVANE_OK});
  return rows;
}

class BadInputSignal : public ::testing::TestWithParam<SignalRow> {};

TEST_P(BadInputSignal, StatusOrValuesAsDocumented) {
  const SignalRow& row = GetParam();
  const double* v = row.args.v;
  auto run = [&](SignalSigmas* out) {
    // Passes the seven values in the order in which SignalArgs lists them. The output stays a
    // parameter so that the last check can hand in NULL.
    return Signal_Sigmas(v[0], v[1], v[2], v[3], v[4], v[5], v[6], out);
  };
  SignalSigmas out;
  std::memset(&out, 0x5a, sizeof out);
  SignalSigmas untouched;
  // Copies the bytes, not the fields, so that any padding matches as well and memcmp compares like
  // with like.
  std::memcpy(&untouched, &out, sizeof out);
  ASSERT_EQ(row.status, run(&out));
  if (row.status != QUORVANE_OK) {
    EXPECT_EQ(0, std::memcmp(&out, &untouched, sizeof out)) << "written on an error";
    return;
  }
  // An infinite output SNR is allowed, as the rows that overflow or underflow produce one; only
  // NaN is ruled out.
  EXPECT_FALSE(std::isnan(out.outputSnrDb));
  EXPECT_FALSE(std::isnan(out.effectiveSnrDb));
  // A value equal to the threshold counts as above it. +inf passes this comparison and -inf does
  // not, which is how the two extreme rows get their sigmas or their NaN.
  EXPECT_EQ(out.outputSnrDb >= v[6] ? 1 : 0, out.aboveThreshold);
  EXPECT_EQ(0, out.reserved);
  for (double sigma : {out.sigmaTime, out.sigmaFreq}) {
    if (out.aboveThreshold) {
      // Zero is allowed because an infinite output SNR leaves no error at all.
      EXPECT_TRUE(sigma >= 0.0 && std::isfinite(sigma)) << sigma;
    } else {
      EXPECT_TRUE(std::isnan(sigma)) << sigma;
    }
  }
  SignalSigmas again;
  ASSERT_EQ(QUORVANE_OK, run(&again));
  EXPECT_EQ(0, std::memcmp(&out, &again, sizeof out)) << "a second identical call differs";
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, run(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Signal, BadInputSignal, ::testing::ValuesIn(signalRows()),
                         [](const ::testing::TestParamInfo<SignalRow>& row) {
                           return row.param.name;
                         });

// ---------------------------------------------------------------------------
// A constellation driven by its signal: every fault of the signal a status
// from Check_Constellation, the points exports and Signal_Points_Constellation
// (nothing written), NULL with zero counts from the map; the fields that are
// not read (the measurements' sigmas, a ground receiver's downlink) are no
// faults.
// ---------------------------------------------------------------------------

struct SignalBase : ConstellationBase {
  SignalBase() {
    using quorvane_test::link;
    using quorvane_test::signalTerms;
    // The this-> is needed: the using-declaration above brings in a function of the same name,
    // which hides the member inside this constructor. There is one entry for each of the three
    // measurements.
    this->signalTerms = {signalTerms(1e6, 1e-2), signalTerms(1e6, 1e-2),
                         signalTerms(1e6, 1e-2)};
    // One entry for each sensor, in the order of sensors, so the fourth belongs to the ground
    // receiver. The third argument, the downlink, is left out for two of them.
    links = {link(-5.0, 1.0, 80.0), link(-5.0, 1.0), link(-3.0, 2.0, 75.0), link(-25.0, 0.5)};
    eirp = 40.0;
    carrier = 1.02e9;
    // Replaces the plain description that the base constructor stored. d refers into w and sees
    // the new one, so the exports need no other pointer. It comes last because it collects the
    // fields set above.
    w = withParts();
  }
};

struct SignalDescriptionRow {
  std::string name;
  void (*mutate)(SignalBase&);
  int32_t status;
};

void PrintTo(const SignalDescriptionRow& r, std::ostream* os) { *os << r.name; }

// The rows edit b.signal, which is in the chain of parts, or the vectors it points to. The
// description is not built again after mutate.
const std::vector<SignalDescriptionRow>& signalDescriptionRows() {
  static const std::vector<SignalDescriptionRow> rows = {
      {"Valid", [](SignalBase&) {}, QUORVANE_OK},
      {"SignalPartSizeWrong", [](SignalBase& b) { b.signal.part.size -= 8; }, QUORVANE_ERROR_PART},
      {"SignalPartTwice", [](SignalBase& b) { b.signal.part.next = &b.signal.part; },
       QUORVANE_ERROR_PART},
      {"SignalBesideSight",
       [](SignalBase& b) {
         // The sight part is filled in by hand and linked behind the signal. withSight() would
         // make it the only part and drop the signal from the description.
         b.sight.part = {QUORVANE_PART_SIGHT, static_cast<int32_t>(sizeof(ConstellationSight)),
                         nullptr};
         b.sight.elevationMaskDeg = -90.0;
         b.sight.ground = QUORVANE_SIGHT_GROUND_ALWAYS;
         b.signal.part.next = &b.sight.part;
       },
       QUORVANE_OK},
      {"TermsNull", [](SignalBase& b) { b.signal.terms = nullptr; }, QUORVANE_ERROR_NULL_POINTER},
      {"LinksNull", [](SignalBase& b) { b.signal.links = nullptr; }, QUORVANE_ERROR_NULL_POINTER},
      {"EirpNaN", [](SignalBase& b) { b.signal.eirp = kNaN; }, QUORVANE_ERROR_SIGNAL},
      {"EirpInfinite", [](SignalBase& b) { b.signal.eirp = kInf; }, QUORVANE_ERROR_SIGNAL},
      {"CarrierZero", [](SignalBase& b) { b.signal.carrier = 0.0; }, QUORVANE_ERROR_SIGNAL},
      {"CarrierNegative", [](SignalBase& b) { b.signal.carrier = -1e9; }, QUORVANE_ERROR_SIGNAL},
      {"BandwidthZero", [](SignalBase& b) { b.signalTerms[1].bandwidth = 0.0; },
       QUORVANE_ERROR_SIGNAL},
      {"IntegrationNaN", [](SignalBase& b) { b.signalTerms[2].integrationTime = kNaN; },
       QUORVANE_ERROR_SIGNAL},
      {"RmsFactorNegative", [](SignalBase& b) { b.signalTerms[0].rmsBandwidthFactor = -0.3; },
       QUORVANE_ERROR_SIGNAL},
      {"ThresholdInfinite", [](SignalBase& b) { b.signalTerms[0].thresholdDb = -kInf; },
       QUORVANE_ERROR_SIGNAL},
      {"GOverTNaN", [](SignalBase& b) { b.links[1].gOverT = kNaN; }, QUORVANE_ERROR_SIGNAL},
      {"FixedLossInfinite", [](SignalBase& b) { b.links[0].fixedLoss = kInf; },
       QUORVANE_ERROR_SIGNAL},
      {"DownlinkNaN", [](SignalBase& b) { b.links[2].downlinkCn0 = kNaN; }, QUORVANE_ERROR_SIGNAL},
      {"DownlinkMinusInfinity", [](SignalBase& b) { b.links[2].downlinkCn0 = -kInf; },
       QUORVANE_ERROR_SIGNAL},
      // Shared channels with other terms: sensor 0's arrival time in two time
      // differences integrated for different times.
      {"SharedChannelTwoIntegrationTimes",
       [](SignalBase& b) {
         // Integration times of 1e-2 and 2e-2 would give sensor 0's one arrival time two different
         // errors, which a shared channel cannot have.
         b.d.noise = QUORVANE_NOISE_SHARED;
         b.signalTerms[1].integrationTime = 2e-2;
       },
       QUORVANE_ERROR_SHARED_SIGMA},
      // Not faults: the sigmas are not read, nor a ground receiver's
      // downlink; a threshold may differ on a shared channel.
      {"MeasurementSigmaNaNIsNotRead", [](SignalBase& b) { b.measurements[1].sigma = kNaN; },
       QUORVANE_OK},
      {"GroundDownlinkIsNotRead", [](SignalBase& b) { b.links[3].downlinkCn0 = kNaN; },
       QUORVANE_OK},
      {"SharedChannelTwoThresholds",
       [](SignalBase& b) {
         b.d.noise = QUORVANE_NOISE_SHARED;
         b.signalTerms[1].thresholdDb = 3.0;
       },
       QUORVANE_OK},
  };
  return rows;
}

class ConstellationSignalFault : public ::testing::TestWithParam<SignalDescriptionRow> {};

// The counterpart of the test for plain descriptions. A valid signal has to give finite
// covariances, bounds and map values, and a fault has to leave the markers in place and the map
// NULL with zero counts.
TEST_P(ConstellationSignalFault, StatusNamesTheFaultAndNothingIsComputed) {
  const SignalDescriptionRow& row = GetParam();
  SignalBase b;
  row.mutate(b);
  EXPECT_EQ(row.status, Check_Constellation(&b.d));
  const double lonLat[4] = {9.0, 47.0, 12.0, 44.0};
  double P[18];
  // Two points with three measurements each.
  ConstellationSignalBound bounds[6];
  for (double& v : P) v = -7.0;
  for (ConstellationSignalBound& v : bounds) v = {-7.0, -7.0, -7.0, -7.0};
  EXPECT_EQ(row.status, Covariance_Points_Constellation(&b.d, lonLat, 2, P));
  EXPECT_EQ(row.status, Signal_Points_Constellation(&b.d, lonLat, 2, bounds));
  const GridRegion region{44.0, 46.0, 8.0, 11.0};
  int32_t dims[2] = {-1, -1};
  double* grid = GDOP_Matrix_Constellation(&b.d, &region, 1.0, dims);
  if (row.status == QUORVANE_OK) {
    for (double v : P) EXPECT_TRUE(std::isfinite(v));
    for (const ConstellationSignalBound& v : bounds) {
      // Besides being finite, sigma has to be positive: with a real link an error of exactly zero
      // would mean that the noise was lost on the way.
      EXPECT_TRUE(std::isfinite(v.snrADb) && std::isfinite(v.snrBDb) &&
                  std::isfinite(v.outputSnrDb) && std::isfinite(v.sigma) && v.sigma > 0.0);
    }
    ASSERT_NE(nullptr, grid);
    for (int k = 0; k < dims[0] * dims[1]; ++k) EXPECT_TRUE(std::isfinite(grid[k])) << k;
  } else {
    for (double v : P) EXPECT_EQ(-7.0, v);
    for (const ConstellationSignalBound& v : bounds) EXPECT_EQ(-7.0, v.sigma);
    EXPECT_EQ(nullptr, grid);
    EXPECT_EQ(0, dims[0]);
    EXPECT_EQ(0, dims[1]);
  }
  freeBuff(grid);
}

INSTANTIATE_TEST_SUITE_P(Constellation, ConstellationSignalFault,
                         ::testing::ValuesIn(signalDescriptionRows()),
                         [](const ::testing::TestParamInfo<SignalDescriptionRow>& row) {
                           return row.param.name;
                         });

// Signal_Points_Constellation's own statuses, in their order: a description
// without a signal, a negative count, a NULL array; an empty list is fine.
TEST(ConstellationSignalPoints, StatusesInOrder) {
  SignalBase b;
  ConstellationBase plain;
  const double lonLat[2] = {9.0, 47.0};
  ConstellationSignalBound out[3];
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Signal_Points_Constellation(nullptr, lonLat, 1, out));
  // This description is valid in itself, so the status has to say that the signal is absent and
  // not that something is wrong.
  EXPECT_EQ(QUORVANE_ERROR_NO_SIGNAL, Signal_Points_Constellation(&plain.d, lonLat, 1, out));
  EXPECT_EQ(QUORVANE_ERROR_NEGATIVE_COUNT, Signal_Points_Constellation(&b.d, lonLat, -1, out));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Signal_Points_Constellation(&b.d, nullptr, 1, out));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Signal_Points_Constellation(&b.d, lonLat, 1, nullptr));
  // An empty list needs neither points nor room for results, as in the other points exports.
  EXPECT_EQ(QUORVANE_OK, Signal_Points_Constellation(&b.d, nullptr, 0, nullptr));
  // A point at a satellite: no bound there, never a crash.
  const double at[2] = {10.0, 0.0};
  // Puts a receiver at the very point that is asked for, so the range between them is zero and the
  // path loss has no finite value in dB. The call still has to succeed, and only its status is
  // checked.
  b.sensors[0] = quorvane_test::ground(10.0, 0.0, 0.0);
  // Builds the description again from the changed sensors, with the signal part attached as in the
  // constructor.
  b.w = b.withParts();
  EXPECT_EQ(QUORVANE_OK, Signal_Points_Constellation(&b.d, at, 1, out));
}

}  // namespace
}  // namespace quorvane_test
