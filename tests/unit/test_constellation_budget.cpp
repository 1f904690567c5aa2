// The constellation's error budget: each source's part of P, K R_s K^T.
// The parts add up to P for overdetermined, shared-noise and measured-height
// sets (where zeroing the other sigmas would not), an exactly determined set
// gives the named configurations' zero-the-others parts, and the export is
// the model with its source checks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "configs/model_constellation.h"
#include "configs/model_dtfo.h"
#include "constellation_fixture.h"
#include "core/geodetic.h"
#include "quorvane.h"

namespace quorvane {
namespace {

using quorvane_test::Constellation;
using quorvane_test::fdoa;
using quorvane_test::ground;
using quorvane_test::satellite;
using quorvane_test::tdoa;
using quorvane_test::threeGeoCalibrated;

// max |P_ij - Q_ij| / max |Q_ij|.
double relDistance(const double* P, const double* Q) {
  double d = 0.0, m = 0.0;
  for (int e = 0; e < 9; ++e) {
    d = std::fmax(d, std::fabs(P[e] - Q[e]));
    m = std::fmax(m, std::fabs(Q[e]));
  }
  return d / m;
}

struct Source {
  int32_t kind, index;
};

// Every source of a set: the measurements (independent noise) or the
// receivers (shared), then each sensor's position and velocity, the height.
std::vector<Source> sources(const Constellation& c) {
  std::vector<Source> out;
  const bool shared = c.noise == QUORVANE_NOISE_SHARED;
  const int n = static_cast<int>(shared ? c.sensors.size() : c.measurements.size());
  for (int k = 0; k < n; ++k) {
    out.push_back({shared ? QUORVANE_SOURCE_RECEIVER : QUORVANE_SOURCE_MEASUREMENT, k});
  }
  for (int s = 0; s < static_cast<int>(c.sensors.size()); ++s) {
    out.push_back({QUORVANE_SOURCE_POSITION, s});
    out.push_back({QUORVANE_SOURCE_VELOCITY, s});
  }
  out.push_back({QUORVANE_SOURCE_HEIGHT, 0});
  return out;
}

Constellation withGround() {
  Constellation c = threeGeoCalibrated();
  c.sensors[2] = ground(8.25, 50.1, 110.0);
  c.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0), fdoa(0, 1, 2e-3, 1.02e9, 0),
                    fdoa(2, 1, 2e-3, 1.02e9)};
  return c;
}

Constellation shared() {
  Constellation c = threeGeoCalibrated();
  c.noise = QUORVANE_NOISE_SHARED;
  // A closed loop of frequency differences: its third is left out.
  c.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(2, 0, 5e-8, 0), fdoa(0, 1, 2e-3, 1.02e9, 0),
                    fdoa(0, 2, 2e-3, 1.02e9, 0), fdoa(1, 2, 2e-3, 1.02e9, 0)};
  return c;
}

Constellation measuredHeight() {
  Constellation c = threeGeoCalibrated();
  c.height = 1500.0;
  c.sigmaHeight = 30.0;
  return c;
}

struct SumCase {
  std::string name;
  Constellation c;
  double lon, lat;
};

void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

class ConstellationBudgetSum : public ::testing::TestWithParam<SumCase> {};

// Measured: below 1e-15 over these sets. The tolerance is the one promised.
TEST_P(ConstellationBudgetSum, PartsAddUpToP) {
  const SumCase& sc = GetParam();
  const ConstellationDescription d = sc.c.description();
  ASSERT_EQ(QUORVANE_OK, checkConstellation(&d));
  const ModelConstellation model(d);
  const Vec3 T = surfaceEcef(sc.lon, sc.lat);
  double P[9], sum[9] = {0.0}, part[9];
  model.covariance(T, P);
  for (const Source& s : sources(sc.c)) {
    ASSERT_EQ(QUORVANE_OK, checkBudgetSource(d, s.kind, s.index));
    model.budget(T, s.kind, s.index, part);
    for (int e = 0; e < 9; ++e) sum[e] += part[e];
    // A part is a covariance: its trace is >= 0 (to rounding).
    EXPECT_GE((part[0] + part[4]) + part[8], -1e-12 * ((P[0] + P[4]) + P[8]));
  }
  EXPECT_LT(relDistance(sum, P), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstellationBudgetSum,
    ::testing::ValuesIn(std::vector<SumCase>{
        {"OverdeterminedThreeSatellites", threeGeoCalibrated(), 10.0, 45.0},
        {"GroundReceiver", withGround(), 9.0, 47.0},
        {"SharedNoiseWithALoop", shared(), 12.0, 42.0},
        {"MeasuredHeight", measuredHeight(), 7.0, 46.0},
    }),
    [](const ::testing::TestParamInfo<SumCase>& row) { return row.param.name; });

// Overdetermined, zeroing the other sigmas is not the budget: its parts do
// not add up to P (here they make 6 % of it: with the others' noise gone,
// each kind's exact differences pin the emitter), which is why the gain form
// exists.
TEST(ConstellationBudget, ZeroingTheOthersIsWrongWhenOverdetermined) {
  Constellation c = threeGeoCalibrated();
  const ConstellationDescription d = c.description();
  const Vec3 T = surfaceEcef(10.0, 45.0);
  double P[9];
  ModelConstellation(d).covariance(T, P);
  double sum = 0.0;
  for (int which = 0; which < 3; ++which) {  // time, frequency, ephemeris
    Constellation alone = c;
    for (size_t k = 0; k < alone.measurements.size(); ++k) {
      const bool time = alone.measurements[k].kind == QUORVANE_MEASUREMENT_TDOA;
      if (!((which == 0 && time) || (which == 1 && !time))) alone.measurements[k].sigma = 0.0;
    }
    for (auto& s : alone.sensors) {
      if (which != 2) s.sigmaPos = s.sigmaVel = 0.0;
    }
    const ConstellationDescription da = alone.description();
    double Pa[9];
    ModelConstellation(da).covariance(T, Pa);
    sum += (Pa[0] + Pa[4]) + Pa[8];
  }
  EXPECT_GT(std::fabs(sum / ((P[0] + P[4]) + P[8]) - 1.0), 0.01);
}

// Exactly determined, P is linear in the variances: the parts are the named
// configuration's P with every other sigma 0. Measured: below 2e-15.
TEST(ConstellationBudget, ExactlyDeterminedIsZeroTheOthers) {
  const SatState s1{42164170.0 * std::cos(0.12), 42164170.0 * std::sin(0.12), 3e4, 0.4, -0.9, 2.6};
  const SatState s2{42164170.0 * std::cos(0.19), 42164170.0 * std::sin(0.19), -2e4, -0.3, 1.1,
                    -3.1};
  const GeoPoint ref{12.5, 41.9, 50.0};
  const double st = 1e-7, sf = 0.01, sp = 100.0, sv = 5e-4, f = 14.25e9, fr = 14.05e9;
  Constellation c;
  c.sensors = {quorvane_test::satelliteAt(s1, sp, sv), quorvane_test::satelliteAt(s2, sp, sv)};
  c.references = {{ref.lon, ref.lat, ref.height, fr}};
  c.measurements = {tdoa(0, 1, st, 0), fdoa(0, 1, sf, f, 0)};
  const ConstellationDescription d = c.description();
  const ModelConstellation model(d);
  const double points[3][2] = {{-9.1, 38.7}, {18.1, 59.3}, {15.3, -4.3}};
  for (const auto& pt : points) {
    const Vec3 T = surfaceEcef(pt[0], pt[1]);
    struct Row {
      const char* name;
      double st, sf, sp, sv;
      std::vector<Source> parts;
    };
    const Row rows[] = {
        {"time", st, 0.0, 0.0, 0.0, {{QUORVANE_SOURCE_MEASUREMENT, 0}}},
        {"frequency", 0.0, sf, 0.0, 0.0, {{QUORVANE_SOURCE_MEASUREMENT, 1}}},
        {"position", 0.0, 0.0, sp, 0.0,
         {{QUORVANE_SOURCE_POSITION, 0}, {QUORVANE_SOURCE_POSITION, 1}}},
        {"velocity", 0.0, 0.0, 0.0, sv,
         {{QUORVANE_SOURCE_VELOCITY, 0}, {QUORVANE_SOURCE_VELOCITY, 1}}},
    };
    for (const Row& r : rows) {
      double want[9], got[9] = {0.0}, part[9];
      ModelDTFO(s1, s2, ref, r.st, r.sf, r.sp, r.sv, f, fr).covariance(T, want);
      for (const Source& s : r.parts) {
        model.budget(T, s.kind, s.index, part);
        for (int e = 0; e < 9; ++e) got[e] += part[e];
      }
      EXPECT_LT(relDistance(got, want), 1e-12) << r.name << " at " << pt[0] << ", " << pt[1];
    }
  }
}

// The export: the model's parts bit for bit, the description's faults
// first, then the source's, then the points'.
TEST(ConstellationBudget, ExportIsTheModelWithItsChecks) {
  Constellation c = threeGeoCalibrated();
  ConstellationDescription d = c.description();
  const double lonLat[4] = {10.0, 45.0, -5.0, 30.0};
  double got[18], want[9];
  ASSERT_EQ(QUORVANE_OK,
            Budget_Points_Constellation(&d, lonLat, 2, QUORVANE_SOURCE_POSITION, 2, got));
  const ModelConstellation model(d);
  for (int k = 0; k < 2; ++k) {
    model.budget(surfaceEcef(lonLat[2 * k], lonLat[2 * k + 1]), QUORVANE_SOURCE_POSITION, 2, want);
    for (int e = 0; e < 9; ++e) EXPECT_EQ(want[e], got[9 * k + e]);
  }
  struct Bad {
    int32_t kind, index, status;
  };
  const Bad bad[] = {{QUORVANE_SOURCE_MEASUREMENT, 4, QUORVANE_ERROR_SOURCE},
                     {QUORVANE_SOURCE_MEASUREMENT, -1, QUORVANE_ERROR_SOURCE},
                     {QUORVANE_SOURCE_POSITION, 3, QUORVANE_ERROR_SOURCE},
                     {QUORVANE_SOURCE_HEIGHT, 1, QUORVANE_ERROR_SOURCE},
                     {QUORVANE_SOURCE_ALONG_TRACK, 3, QUORVANE_ERROR_SOURCE},
                     {QUORVANE_SOURCE_CROSS_TRACK + 1, 0, QUORVANE_ERROR_SOURCE}};
  for (const Bad& b : bad) {
    got[0] = 7.0;
    EXPECT_EQ(b.status, Budget_Points_Constellation(&d, lonLat, 2, b.kind, b.index, got));
    EXPECT_EQ(7.0, got[0]);
  }
  // Every description has the height as a source: held, it makes zeros.
  ASSERT_EQ(0.0, d.sigmaHeight);
  ASSERT_EQ(QUORVANE_OK,
            Budget_Points_Constellation(&d, lonLat, 2, QUORVANE_SOURCE_HEIGHT, 0, got));
  for (int e = 0; e < 18; ++e) EXPECT_EQ(0.0, got[e]) << e;
  EXPECT_EQ(QUORVANE_ERROR_NEGATIVE_COUNT,
            Budget_Points_Constellation(&d, lonLat, -1, QUORVANE_SOURCE_HEIGHT, 0, got));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER,
            Budget_Points_Constellation(&d, nullptr, 2, QUORVANE_SOURCE_HEIGHT, 0, got));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER,
            Budget_Points_Constellation(nullptr, lonLat, 2, QUORVANE_SOURCE_HEIGHT, 0, got));
  // Under shared noise one difference's noise is no part of its own.
  c.noise = QUORVANE_NOISE_SHARED;
  c.measurements[1].sigma = 5e-8;
  c.measurements[3].sigma = 2e-3;
  d = c.description();
  EXPECT_EQ(QUORVANE_ERROR_SOURCE,
            Budget_Points_Constellation(&d, lonLat, 2, QUORVANE_SOURCE_MEASUREMENT, 0, got));
  EXPECT_EQ(QUORVANE_OK,
            Budget_Points_Constellation(&d, lonLat, 2, QUORVANE_SOURCE_RECEIVER, 0, got));
  c.sensors[0].sigmaPos = -1.0;
  d = c.description();
  EXPECT_EQ(QUORVANE_ERROR_SIGMA,
            Budget_Points_Constellation(&d, lonLat, 2, QUORVANE_SOURCE_MEASUREMENT, 9, got));
}

}  // namespace
}  // namespace quorvane
