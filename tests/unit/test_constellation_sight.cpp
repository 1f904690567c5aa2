// A constellation in partial sight: under a line-of-sight part each point
// uses the measurements whose sensors it sees. Checked against the
// description with only those measurements (bit for bit, through the public
// exports), the decision against Elevation_Points, and the map, points,
// budget and ellipse paths against each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "configs/constellation_sight_rows.h"
#include "configs/model_constellation.h"
#include "constellation_fixture.h"
#include "core/constants.h"
#include "core/geodetic.h"
#include "core/grid_sweep.h"
#include "core/vec3.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace quorvane {
namespace {

using quorvane_test::Constellation;
using quorvane_test::fdoa;
using quorvane_test::ground;
using quorvane_test::satellite;
using quorvane_test::sameBits;
using quorvane_test::tdoa;

// A description with a line-of-sight part around a Constellation.
struct InSight {
  Constellation c;
  ConstellationSight sight{};
  ConstellationWithParts w{};

  InSight(const Constellation& constellation, double maskDeg, int32_t groundRule)
      : c(constellation) {
    sight.part = {QUORVANE_PART_SIGHT, static_cast<int32_t>(sizeof(ConstellationSight)), nullptr};
    sight.elevationMaskDeg = maskDeg;
    sight.ground = groundRule;
    w.description = c.description();
    w.description.size = static_cast<int32_t>(sizeof(ConstellationWithParts));
    w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
    w.parts = &sight.part;
  }
  InSight(const InSight&) = delete;
  InSight& operator=(const InSight&) = delete;
  const ConstellationDescription* d() const { return &w.description; }
};

// Three geostationary satellites and one at 1200 km over (10 E, 40 N),
// a ground receiver: TDOA and FDOA through all of them.
Constellation mixedOrbits(int32_t noise) {
  Constellation c;
  const double r = EARTH_A + 1.2e6;
  const double l = 10.0 * DEG_TO_RAD, b = 40.0 * DEG_TO_RAD;
  ConstellationSensor leo{};
  leo.kind = QUORVANE_SENSOR_SATELLITE;
  leo.x = r * std::cos(b) * std::cos(l);
  leo.y = r * std::cos(b) * std::sin(l);
  leo.z = r * std::sin(b);
  // Northward along the meridian, 7.2 km/s.
  leo.vx = -7200.0 * std::sin(b) * std::cos(l);
  leo.vy = -7200.0 * std::sin(b) * std::sin(l);
  leo.vz = 7200.0 * std::cos(b);
  leo.sigmaPos = 30.0;
  leo.sigmaVel = 0.05;
  c.sensors = {satellite(0.0, 0.04, 0.6, -1.1, 2.7, 200.0, 5e-3),
               satellite(20.0, -0.03, -0.9, 0.5, -3.2, 300.0, 4e-3),
               satellite(-15.0, 0.02, 1.4, 0.3, 0.8, 250.0, 6e-3), leo,
               ground(12.0, 45.0, 300.0)};
  c.references = {{8.7, 50.1, 110.0, 0.97e9}};
  c.noise = noise;
  // Shared noise needs one sigma per channel; the TDOA loop 0-1-3 is closed.
  c.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(1, 3, 5e-8, 0), tdoa(0, 3, 5e-8, 0),
                    fdoa(0, 2, 2e-3, 1.02e9, 0), fdoa(2, 3, 2e-3, 1.02e9, 0),
                    tdoa(4, 2, 5e-8)};
  return c;
}

struct SightCase {
  std::string name;
  int32_t noise;
  int32_t groundRule;
  double maskDeg;
  double height, sigmaHeight;
};

void PrintTo(const SightCase& c, std::ostream* os) { *os << c.name; }

class ConstellationSightCases : public ::testing::TestWithParam<SightCase> {};

// The sensors in sight of (lon, lat) by Elevation_Points, and the
// description with only the measurements they all see.
Constellation visiblePart(const Constellation& c, const SightCase& k, double lon, double lat) {
  std::vector<EcefPoint> ecef;
  for (const ConstellationSensor& s : c.sensors) {
    if (s.kind == QUORVANE_SENSOR_SATELLITE) {
      ecef.push_back({s.x, s.y, s.z});
    } else {
      const GeoPoint g{s.lon, s.lat, s.height};
      EcefPoint e;
      geodeticToEcef(&g, &e);
      ecef.push_back(e);
    }
  }
  std::vector<double> elevation(ecef.size());
  const double lonLat[2] = {lon, lat};
  EXPECT_EQ(QUORVANE_OK, Elevation_Points(ecef.data(), static_cast<int32_t>(ecef.size()), lonLat,
                                          1, k.height, elevation.data()));
  std::vector<bool> seen(ecef.size());
  for (size_t s = 0; s < ecef.size(); ++s) {
    seen[s] = elevation[s] >= k.maskDeg || (c.sensors[s].kind == QUORVANE_SENSOR_GROUND &&
                                            k.groundRule == QUORVANE_SIGHT_GROUND_ALWAYS);
  }
  Constellation out = c;
  out.measurements.clear();
  for (const ConstellationMeasurement& m : c.measurements) {
    if (seen[static_cast<size_t>(m.sensorA)] && seen[static_cast<size_t>(m.sensorB)]) {
      out.measurements.push_back(m);
    }
  }
  return out;
}

// Every node of a map over the low orbit's footprint and beyond: the masked
// P is the P of the measurements in sight, bit for bit, on every path; the
// count is theirs; NaN only where they do not fix the position.
TEST_P(ConstellationSightCases, EachPointIsTheDescriptionOfItsMeasurementsInSight) {
  const SightCase& k = GetParam();
  Constellation c = mixedOrbits(k.noise);
  c.height = k.height;
  c.sigmaHeight = k.sigmaHeight;
  const InSight in(c, k.maskDeg, k.groundRule);
  ASSERT_EQ(QUORVANE_OK, Check_Constellation(in.d()));

  const GridRegion region{0.0, 70.0, -40.0, 60.0};
  const double step = 5.0;
  int32_t dims[2];
  double* grid = GDOP_Matrix_Constellation(in.d(), &region, step, dims);
  ASSERT_NE(nullptr, grid);
  int patterns = 0, finiteWithHidden = 0;
  size_t lastCount = 0;
  double lat = region.latMin;
  for (int32_t i = 0; i < dims[0]; ++i, lat += step) {
    double lon = region.lonMin;
    for (int32_t j = 0; j < dims[1]; ++j, lon += step) {
      const double lonLat[2] = {lon, lat};
      double P[9], part[9];
      int32_t used = -1;
      ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(in.d(), lonLat, 1, P));
      ASSERT_EQ(QUORVANE_OK, Measurements_Used_Constellation(in.d(), lonLat, 1, &used));
      ASSERT_EQ(QUORVANE_OK,
                Budget_Points_Constellation(in.d(), lonLat, 1, QUORVANE_SOURCE_POSITION, 3, part));
      EXPECT_BIT_EQ(std::sqrt((P[0] + P[4]) + P[8]), grid[i * dims[1] + j]) << lon << " " << lat;

      const Constellation seen = visiblePart(c, k, lon, lat);
      EXPECT_EQ(static_cast<int32_t>(seen.measurements.size()), used) << lon << " " << lat;
      if (seen.measurements.size() != lastCount) ++patterns;
      lastCount = seen.measurements.size();
      if (seen.measurements.empty()) {
        for (double v : P) EXPECT_TRUE(std::isnan(v));
        continue;
      }
      const ConstellationDescription alone = seen.description();
      double want[9], wantPart[9];
      ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&alone, lonLat, 1, want));
      ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&alone, lonLat, 1,
                                                         QUORVANE_SOURCE_POSITION, 3, wantPart));
      for (int e = 0; e < 9; ++e) {
        EXPECT_BIT_EQ(want[e], P[e]) << lon << " " << lat;
        EXPECT_BIT_EQ(wantPart[e], part[e]) << lon << " " << lat;
      }
      if (seen.measurements.size() < c.measurements.size() && std::isfinite(P[0])) {
        ++finiteWithHidden;
      }
    }
  }
  freeBuff(grid);
  // The map crosses the low orbit's horizon, and nodes that lose it keep a
  // value where the rest fix them.
  EXPECT_GT(patterns, 2);
  EXPECT_GT(finiteWithHidden, 10);

  // The ellipse at a target is the one of its measurements in sight.
  for (const GeoPoint& target : {GeoPoint{10.0, 40.0, 0.0}, GeoPoint{-35.0, 5.0, 0.0}}) {
    const Constellation seen = visiblePart(c, k, target.lon, target.lat);
    ASSERT_FALSE(seen.measurements.empty());
    const ConstellationDescription alone = seen.description();
    int32_t n1 = 0, n2 = 0;
    double* got = Error_Ellipse_Constellation(in.d(), &target, 0.95, &n1);
    double* want = Error_Ellipse_Constellation(&alone, &target, 0.95, &n2);
    ASSERT_TRUE(got != nullptr && want != nullptr);
    ASSERT_EQ(n2, n1);
    for (int e = 0; e < n1; ++e) EXPECT_BIT_EQ(want[e], got[e]) << e;
    freeBuff(got);
    freeBuff(want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstellationSightCases,
    ::testing::ValuesIn(std::vector<SightCase>{
        {"Independent", QUORVANE_NOISE_INDEPENDENT, QUORVANE_SIGHT_GROUND_MASKED, 10.0, 0.0, 0.0},
        {"SharedNoiseLoops", QUORVANE_NOISE_SHARED, QUORVANE_SIGHT_GROUND_MASKED, 10.0, 0.0, 0.0},
        {"GroundAlwaysInSight", QUORVANE_NOISE_INDEPENDENT, QUORVANE_SIGHT_GROUND_ALWAYS, 5.0,
         0.0, 0.0},
        {"MeasuredHeight", QUORVANE_NOISE_SHARED, QUORVANE_SIGHT_GROUND_MASKED, 0.0, 1500.0,
         40.0},
    }),
    [](const ::testing::TestParamInfo<SightCase>& row) { return row.param.name; });

// The map's rows group the nodes that see the same sensors and hand each run to
// that pattern's model: on every path the CPU runs, each node carries the bits
// of the one-point model of its own pattern, runs of one node and runs that
// end mid-group included (a fine grid across the low orbit's horizon).
TEST(ConstellationSight, MapRowsOnEveryPathAreEachNodesOwnPattern) {
  const Constellation c = mixedOrbits(QUORVANE_NOISE_SHARED);
  const InSight in(c, 10.0, QUORVANE_SIGHT_GROUND_MASKED);
  const ModelConstellationInSight sighted(*in.d(), in.sight);
  const GridRegion region{10.0, 60.0, -40.0, 60.0};
  const double step = 0.7;
  for (wide::Path path : wide::kEveryPath) {
    if (!wide::runs(path)) continue;
    int32_t dims[2] = {-1, -1};
    double* grid = gdopSweepRows(sighted, region, step, dims, wide::Rows{path},
                                 ConstellationSightRows{c.height},
                                 [](const double*, const double*, const double*, int32_t) {});
    ASSERT_NE(nullptr, grid);
    const std::vector<double> lats = gridAxis(region.latMin, step, dims[0]);
    const std::vector<double> lons = gridAxis(region.lonMin, step, dims[1]);
    int changes = 0;
    for (int32_t i = 0; i < dims[0]; ++i) {
      int32_t last = -1;
      for (int32_t j = 0; j < dims[1]; ++j) {
        const double lon = lons[static_cast<size_t>(j)], lat = lats[static_cast<size_t>(i)];
        const GeoPoint place{lon, lat, c.height};
        const int32_t used = sighted.used(place);
        changes += last >= 0 && used != last;
        last = used;
        double P[9];
        sighted.covariance(place, surfaceEcef(lon, lat), P);
        const double want = ModelConstellation::gdop(P);
        ASSERT_TRUE(sameBits(want, grid[i * dims[1] + j]))
            << wide::name(path) << " node " << i << ", " << j << ": "
            << quorvane_test::describe(want, grid[i * dims[1] + j]);
      }
    }
    freeBuff(grid);
    EXPECT_GT(changes, 20) << "the rows cross the horizon of the low orbit";
  }
}

// Where every sensor is in sight (a mask at the nadir), and without a part,
// a description with parts gives the plain description's values bit for bit.
TEST(ConstellationSight, EverySensorInSightIsThePlainDescription) {
  const Constellation c = mixedOrbits(QUORVANE_NOISE_INDEPENDENT);
  const ConstellationDescription plain = c.description();
  InSight all(c, -90.0, QUORVANE_SIGHT_GROUND_MASKED);
  InSight none(c, -90.0, QUORVANE_SIGHT_GROUND_MASKED);
  none.w.parts = nullptr;
  const double lonLat[6] = {10.0, 40.0, 12.5, 44.0, -3.0, 20.0};
  for (const ConstellationDescription* d : {all.d(), none.d()}) {
    double want[27], got[27];
    ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&plain, lonLat, 3, want));
    ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(d, lonLat, 3, got));
    for (int e = 0; e < 27; ++e) EXPECT_BIT_EQ(want[e], got[e]) << e;
    ASSERT_EQ(QUORVANE_OK,
              Budget_Points_Constellation(&plain, lonLat, 3, QUORVANE_SOURCE_MEASUREMENT, 4, want));
    ASSERT_EQ(QUORVANE_OK,
              Budget_Points_Constellation(d, lonLat, 3, QUORVANE_SOURCE_MEASUREMENT, 4, got));
    for (int e = 0; e < 27; ++e) EXPECT_BIT_EQ(want[e], got[e]) << e;
    const GridRegion region{38.0, 46.0, 5.0, 15.0};
    int32_t d1[2], d2[2];
    double* g1 = GDOP_Matrix_Constellation(&plain, &region, 2.0, d1);
    double* g2 = GDOP_Matrix_Constellation(d, &region, 2.0, d2);
    ASSERT_TRUE(g1 != nullptr && g2 != nullptr);
    ASSERT_EQ(d1[0] * d1[1], d2[0] * d2[1]);
    for (int e = 0; e < d1[0] * d1[1]; ++e) EXPECT_BIT_EQ(g1[e], g2[e]) << e;
    freeBuff(g1);
    freeBuff(g2);
  }
}

// A hidden measurement makes no part of the budget (its noise is not used),
// and a mask at the zenith leaves nothing: NaN, no measurement used.
TEST(ConstellationSight, HiddenMeasurementsMakeNoPartAndNothingInSightIsNaN) {
  const Constellation c = mixedOrbits(QUORVANE_NOISE_INDEPENDENT);
  const InSight in(c, 10.0, QUORVANE_SIGHT_GROUND_MASKED);
  // Far from the low orbit: measurements 1, 2 and 4 use it.
  const double lonLat[2] = {-35.0, 5.0};
  double P[9], part[9];
  int32_t used = -1;
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(in.d(), lonLat, 1, P));
  ASSERT_TRUE(std::isfinite(P[0]));
  ASSERT_EQ(QUORVANE_OK, Measurements_Used_Constellation(in.d(), lonLat, 1, &used));
  EXPECT_EQ(2, used);
  ASSERT_EQ(QUORVANE_OK,
            Budget_Points_Constellation(in.d(), lonLat, 1, QUORVANE_SOURCE_MEASUREMENT, 1, part));
  for (double v : part) EXPECT_EQ(0.0, v);

  const InSight zenith(c, 90.0, QUORVANE_SIGHT_GROUND_MASKED);
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(zenith.d(), lonLat, 1, P));
  for (double v : P) EXPECT_TRUE(std::isnan(v));
  ASSERT_EQ(QUORVANE_OK, Measurements_Used_Constellation(zenith.d(), lonLat, 1, &used));
  EXPECT_EQ(0, used);
}

}  // namespace
}  // namespace quorvane
