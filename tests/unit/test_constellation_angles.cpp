// Angles of arrival in the constellation model: azimuth and elevation at a
// ground direction-finding station or a satellite, against the independent
// linearisation of the physical angles (central differences in long double),
// alone and mixed with time and frequency differences; their version check
// and their budget parts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "configs/model_constellation.h"
#include "constellation_fixture.h"
#include "core/geodetic.h"
#include "quorvane.h"

namespace quorvane {
namespace {

using quorvane_test::azimuth;
using quorvane_test::Constellation;
using quorvane_test::elevation;
using quorvane_test::fdoa;
using quorvane_test::ground;
using quorvane_test::satellite;
using quorvane_test::tdoa;

void modelP(const Constellation& c, double lon, double lat, double* P) {
  const ConstellationWithParts w = c.withParts();
  ASSERT_EQ(QUORVANE_OK, checkConstellation(&w.description));
  ModelConstellation(w.description).covariance(surfaceEcef(lon, lat), P);
}

// Two direction-finding stations 300 km apart: their azimuths (and
// elevations) fix the emitter on the surface.
Constellation twoStations(bool elevations) {
  Constellation c;
  c.sensors = {ground(8.0, 47.0, 400.0), ground(11.5, 46.2, 900.0)};
  c.measurements = {azimuth(0, 0.5), azimuth(1, 0.8)};
  if (elevations) {
    c.measurements.push_back(elevation(0, 0.3));
    c.measurements.push_back(elevation(1, 0.3));
  }
  return c;
}

// Three geostationary satellites, one of them finding directions, and a
// ground station: TDOA, FDOA and angles together.
Constellation mixed(int32_t noise) {
  Constellation c;
  c.sensors = {satellite(10.0, 0.04, 0.6, -1.1, 2.7, 200.0, 5e-3),
               satellite(13.0, -0.03, -0.9, 0.5, -3.2, 300.0, 4e-3),
               satellite(5.5, 0.02, 1.4, 0.3, 0.8, 250.0, 6e-3), ground(12.0, 44.0, 150.0)};
  c.references = {{8.7, 50.1, 110.0, 0.97e9}};
  c.noise = noise;
  c.measurements = {tdoa(0, 1, 5e-8, 0), fdoa(0, 2, 2e-3, 1.02e9, 0), azimuth(1, 0.05),
                    elevation(1, 0.05), azimuth(3, 1.0)};
  return c;
}

struct AngleCase {
  std::string name;
  Constellation c;
  double lon, lat;
};

void PrintTo(const AngleCase& c, std::ostream* os) { *os << c.name; }

class ConstellationAngles : public ::testing::TestWithParam<AngleCase> {};

// Measured: below 1e-10 for these sets (the central differences' rounding);
// the tolerance is the one the model's other physics tests state.
TEST_P(ConstellationAngles, CovarianceMatchesTheLinearisedAngles) {
  const AngleCase& ac = GetParam();
  double P[9];
  modelP(ac.c, ac.lon, ac.lat, P);
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(ac.c, ac.lon, ac.lat);
  EXPECT_LT(quorvane_test::relativeDistance(P, lin.P), 1e-6);
  EXPECT_TRUE(std::isfinite(P[0]) && P[0] > 0.0);
}

Constellation measuredHeight() {
  Constellation c = twoStations(true);
  c.height = 800.0;
  c.sigmaHeight = 50.0;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstellationAngles,
    ::testing::ValuesIn(std::vector<AngleCase>{
        {"TwoStationsAzimuths", twoStations(false), 9.5, 48.5},
        {"TwoStationsAzimuthsAndElevations", twoStations(true), 10.8, 44.9},
        {"TwoStationsMeasuredHeight", measuredHeight(), 9.0, 45.5},
        {"MixedIndependent", mixed(QUORVANE_NOISE_INDEPENDENT), 9.0, 46.0},
        {"MixedShared", mixed(QUORVANE_NOISE_SHARED), 14.0, 41.0},
    }),
    [](const ::testing::TestParamInfo<AngleCase>& row) { return row.param.name; });

// The gradients themselves: two azimuths on the surface are exactly
// determined, P = J^-1 R J^-T, so P along each station's bearing is fixed by
// that azimuth alone: u^T P u for u = d az / d X over its length is
// sigma^2 / |d az / d X|^2, with the gradient from central differences.
TEST(ConstellationAngles, AzimuthGradientMatchesCentralDifferences) {
  const Constellation c = twoStations(false);
  const double lon = 9.5, lat = 48.5;
  double P[9];
  modelP(c, lon, lat, P);
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(c, lon, lat);
  // The information along each gradient row of the independent H.
  for (size_t i = 0; i < 2; ++i) {
    // (H P H^T)_ii = sigma_i^2 for an exactly determined set.
    quorvane_test::Real v = 0.0L;
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        v += lin.H[i][static_cast<size_t>(a)] * P[3 * a + b] * lin.H[i][static_cast<size_t>(b)];
      }
    }
    const quorvane_test::Real s = c.measurements[i].sigma * quorvane_test::Real(DEG_TO_RAD);
    EXPECT_NEAR(1.0, static_cast<double>(v / (s * s)), 1e-7) << i;
  }
}

// The parts of P, with angles among the measurements, add up to P: their
// own noise under independent noise, their sensor's receiver part under
// shared noise.
TEST(ConstellationAngles, BudgetPartsAddUpToP) {
  for (int32_t noise : {QUORVANE_NOISE_INDEPENDENT, QUORVANE_NOISE_SHARED}) {
    const Constellation c = mixed(noise);
    const ConstellationWithParts w = c.withParts();
    const ModelConstellation model(w.description);
    const Vec3 T = surfaceEcef(9.0, 46.0);
    double P[9], sum[9] = {0.0}, part[9];
    model.covariance(T, P);
    std::vector<std::pair<int32_t, int32_t>> sources;
    const bool shared = noise == QUORVANE_NOISE_SHARED;
    const int n = static_cast<int>(shared ? c.sensors.size() : c.measurements.size());
    for (int k = 0; k < n; ++k) {
      sources.push_back({shared ? QUORVANE_SOURCE_RECEIVER : QUORVANE_SOURCE_MEASUREMENT, k});
    }
    for (int s = 0; s < static_cast<int>(c.sensors.size()); ++s) {
      sources.push_back({QUORVANE_SOURCE_POSITION, s});
      sources.push_back({QUORVANE_SOURCE_VELOCITY, s});
    }
    for (const auto& s : sources) {
      ASSERT_EQ(QUORVANE_OK, checkBudgetSource(w.description, s.first, s.second));
      model.budget(T, s.first, s.second, part);
      for (int e = 0; e < 9; ++e) sum[e] += part[e];
    }
    double d = 0.0, m = 0.0;
    for (int e = 0; e < 9; ++e) {
      d = std::fmax(d, std::fabs(sum[e] - P[e]));
      m = std::fmax(m, std::fabs(P[e]));
    }
    EXPECT_LT(d / m, 1e-12) << noise;
  }
}

// An angle is a kind of descriptions with parts: in a plain description it
// is an unknown kind, and it names one sensor and no reference.
TEST(ConstellationAngles, VersionAndIndicesAreChecked) {
  Constellation c = twoStations(false);
  const ConstellationDescription plain = c.description();
  EXPECT_EQ(QUORVANE_ERROR_KIND, Check_Constellation(&plain));
  ConstellationWithParts w = c.withParts();
  EXPECT_EQ(QUORVANE_OK, Check_Constellation(&w.description));
  c.measurements[1].sensorB = 0;
  w = c.withParts();
  EXPECT_EQ(QUORVANE_ERROR_SENSOR_INDEX, Check_Constellation(&w.description));
  c.measurements[1].sensorB = -1;
  c.measurements[1].sensorA = 2;
  w = c.withParts();
  EXPECT_EQ(QUORVANE_ERROR_SENSOR_INDEX, Check_Constellation(&w.description));
  c.measurements[1].sensorA = 1;
  c.references = {{9.0, 47.0, 0.0, 1e9}};
  c.measurements[1].reference = 0;
  w = c.withParts();
  EXPECT_EQ(QUORVANE_ERROR_REFERENCE_INDEX, Check_Constellation(&w.description));
  c.measurements[1].reference = -1;
  c.measurements[1].sigma = -0.1;
  w = c.withParts();
  EXPECT_EQ(QUORVANE_ERROR_SIGMA, Check_Constellation(&w.description));
  // The solve does not take angles: a status, nothing solved.
  c.measurements[1].sigma = 0.8;
  c.references.clear();
  w = c.withParts();
  ASSERT_EQ(QUORVANE_OK, Check_Constellation(&w.description));
  const double measured[2] = {0.1, -0.2};
  const GeoPoint start{9.5, 48.5, 0.0};
  SolveResult result;
  EXPECT_EQ(QUORVANE_ERROR_KIND,
            Solve_Constellation(&w.description, measured, nullptr, &start, 10, 1e-6, &result));
  TrialOptions options{};
  options.size = static_cast<int32_t>(sizeof(TrialOptions));
  const double lonLat[2] = {9.5, 48.5};
  TrialSummary summary;
  EXPECT_EQ(QUORVANE_ERROR_KIND,
            Monte_Carlo_Constellation(&w.description, &options, lonLat, 1, &summary, nullptr));
}

// One azimuth fixes one direction only: rank one on the surface, NaN; a
// noise-free repeat of it adds nothing.
TEST(ConstellationAngles, OneStationsAzimuthAloneIsNaN) {
  Constellation c = twoStations(false);
  c.measurements = {azimuth(0, 0.0), azimuth(0, 0.0)};
  double P[9];
  modelP(c, 9.5, 48.5, P);
  for (double v : P) EXPECT_TRUE(std::isnan(v));
  c.measurements = {azimuth(0, 0.0), azimuth(1, 0.5), azimuth(0, 0.0)};
  const ConstellationWithParts w = c.withParts();
  EXPECT_EQ(2, ModelConstellation(w.description).keptMeasurements());
}

}  // namespace
}  // namespace quorvane
