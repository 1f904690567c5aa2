// The measurement values, their linearisation and the solver: values,
// gradients and R against the independent physics of the test fixture;
// Solve_Constellation from noise-free measurements back to the truth within
// 1e-6 m for every kind of constellation; its statuses where the geometry
// fails.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "configs/constellation_measure.h"
#include "constellation_fixture.h"
#include "core/constants.h"
#include "core/geodetic.h"
#include "quorvane.h"

namespace {

using quorvane_test::Constellation;
using quorvane_test::fdoa;
using quorvane_test::ground;
using quorvane_test::LVec;
using quorvane_test::Real;
using quorvane_test::satellite;
using quorvane_test::tdoa;
using quorvane_test::threeGeoCalibrated;
using quorvane_test::threeGeoMeasuredHeight;

// Two satellites and a ground receiver, two time differences, a reference
// (the two-time-difference configuration's set).
Constellation twoTimeDifferences() {
  Constellation c;
  c.sensors = {satellite(10.0, 0.04, 0.0, 0.0, 0.0, 200.0, 0.0),
               satellite(13.0, -0.03, 0.0, 0.0, 0.0, 300.0, 0.0), ground(8.25, 50.1, 110.0)};
  c.references = {{11.6, 48.15, 520.0, 1.1e9}};
  c.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0)};
  return c;
}

// One time and one frequency difference through two moving satellites.
Constellation timeAndFrequency() {
  Constellation c;
  c.sensors = {satellite(10.0, 0.04, 0.6, -1.1, 2.7, 200.0, 5e-3),
               satellite(13.0, -0.03, -0.9, 0.5, -3.2, 300.0, 4e-3)};
  c.references = {{8.7, 50.1, 110.0, 0.97e9}};
  c.measurements = {tdoa(0, 1, 5e-8, 0), fdoa(0, 1, 2e-3, 1.02e9, 0)};
  return c;
}

// Two frequency differences through three satellites, no reference.
Constellation twoFrequencyDifferences() {
  Constellation c = threeGeoCalibrated();
  c.references.clear();
  c.measurements = {fdoa(0, 1, 2e-3, 1.02e9), fdoa(0, 2, 2e-3, 1.02e9)};
  return c;
}

// Shared noise with a closed loop of frequency differences.
Constellation sharedLoop() {
  Constellation c = threeGeoCalibrated();
  c.noise = QUORVANE_NOISE_SHARED;
  c.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(2, 0, 5e-8, 0), fdoa(0, 1, 2e-3, 1.02e9, 0),
                    fdoa(0, 2, 2e-3, 1.02e9, 0), fdoa(1, 2, 2e-3, 1.02e9)};
  return c;
}

Constellation withGround() {
  Constellation c;
  c.sensors = {satellite(10.0, 0.04, 0.6, -1.1, 2.7, 200.0, 5e-3),
               satellite(13.0, -0.03, -0.9, 0.5, -3.2, 300.0, 4e-3), ground(8.25, 50.1, 110.0)};
  c.references = {{11.6, 48.15, 520.0, 1.1e9}};
  c.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0), fdoa(0, 1, 2e-3, 1.02e9, 0),
                    fdoa(2, 1, 2e-3, 1.02e9)};
  return c;
}

struct Case {
  std::string name;
  Constellation c;
  double lon, lat;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"ThreeSatellites", threeGeoCalibrated(), 10.0, 45.0},
      {"TwoTimeDifferences", twoTimeDifferences(), 9.0, 47.0},
      {"TimeAndFrequency", timeAndFrequency(), 12.0, 44.0},
      {"TwoFrequencyDifferences", twoFrequencyDifferences(), 8.0, 40.0},
      {"SharedNoiseClosedLoop", sharedLoop(), 12.0, 42.0},
      {"GroundReceiver", withGround(), 9.0, 47.0},
      {"MeasuredHeight", threeGeoMeasuredHeight(), 7.0, 46.0},
  };
  return all;
}

// The measurements through the fixture's physics on the emitter's signal
// alone, and on each reference's (emitter at the reference, its carrier).
struct Measured {
  std::vector<double> emitter, reference;  // seconds or Hz
};

Measured physicalMeasurements(const Constellation& c, double lon, double lat) {
  Constellation bare = c;
  for (ConstellationMeasurement& m : bare.measurements) m.reference = -1;
  const quorvane_test::Physics phys(bare);
  const std::vector<Real> z = phys.measure(phys.state(quorvane_test::geodeticL(lon, lat, c.height)));
  Measured out;
  for (size_t i = 0; i < c.measurements.size(); ++i) {
    const ConstellationMeasurement& m = c.measurements[i];
    const bool t = m.kind == QUORVANE_MEASUREMENT_TDOA;
    out.emitter.push_back(static_cast<double>(t ? z[i] / Real(quorvane::SPEED_OF_LIGHT) : z[i]));
    double ref = 0.0;
    if (m.reference >= 0) {
      const ConstellationReference& r = c.references[static_cast<size_t>(m.reference)];
      Constellation one = bare;
      one.measurements = {m};
      one.measurements[0].reference = -1;
      one.measurements[0].carrier = r.carrier;
      const quorvane_test::Physics p1(one);
      const Real v = p1.measure(p1.state(quorvane_test::geodeticL(r.lon, r.lat, r.height)))[0];
      ref = static_cast<double>(t ? v / Real(quorvane::SPEED_OF_LIGHT) : v);
    }
    out.reference.push_back(ref);
  }
  return out;
}

class MeasureAgainstPhysics : public ::testing::TestWithParam<Case> {};

// Values: the same equations in double against long double, 1e-9 relative
// to the largest (ranges of 4e7 m lose about 1e-8 m in the difference).
// Gradients and R: the fixture's central differences, 1e-6 relative to
// the largest entry (their truncation and rounding).
TEST_P(MeasureAgainstPhysics, ValuesGradientsAndNoise) {
  const Case& pc = GetParam();
  const ConstellationDescription d = pc.c.description();
  ASSERT_EQ(QUORVANE_OK, Check_Constellation(&d));
  const quorvane::ConstellationMeasure measure(d);
  const size_t n = measure.count();
  const GeoPoint g{pc.lon, pc.lat, pc.c.height};
  quorvane::Vec3 X;
  quorvane::geodeticToEcef(&g, &X);

  const Measured want = physicalMeasurements(pc.c, pc.lon, pc.lat);
  std::vector<double> z(n), grad(3 * n), R(n * n);
  measure.values(measure.described().data(), X, z.data());
  std::vector<double> zi = want.emitter;
  measure.fromInterfaceUnits(zi.data());
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(z[i], zi[i], 1e-9 * std::fabs(zi[i]) + 1e-9) << i;

  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(pc.c, pc.lon, pc.lat);
  measure.linearise(measure.described().data(), X, grad.data(), R.data());
  for (size_t i = 0; i < n; ++i) {
    // Rows in each measurement's own units: TDOA in metres per metre.
    Real rowMax = 0.0L;
    for (int c = 0; c < 3; ++c) rowMax = std::fmax(rowMax, std::fabs(lin.H[i][static_cast<size_t>(c)]));
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(grad[3 * i + static_cast<size_t>(c)], double(lin.H[i][static_cast<size_t>(c)]),
                  1e-6 * double(rowMax))
          << "row " << i;
    }
    for (size_t j = 0; j < n; ++j) {
      const double scale = std::sqrt(double(lin.R[i][i] * lin.R[j][j]));
      EXPECT_NEAR(R[i * n + j], double(lin.R[i][j]), 1e-6 * scale) << i << ", " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Solve, MeasureAgainstPhysics, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

class SolveNoiseFree : public ::testing::TestWithParam<Case> {};

double distanceTo(const SolveResult& r, const Case& pc) {
  const GeoPoint g{pc.lon, pc.lat, pc.c.height};
  EcefPoint X;
  quorvane::geodeticToEcef(&g, &X);
  return std::sqrt((r.x - X.x) * (r.x - X.x) + (r.y - X.y) * (r.y - X.y) + (r.z - X.z) * (r.z - X.z));
}

// From the exact measurements and a start 0.3 degrees away the solve ends
// at the truth: within 1e-6 m (the measurements' own rounding in double is
// about 1e-8 m of range).
TEST_P(SolveNoiseFree, ConvergesToTheTruth) {
  const Case& pc = GetParam();
  const ConstellationDescription d = pc.c.description();
  const Measured z = physicalMeasurements(pc.c, pc.lon, pc.lat);
  const GeoPoint start{pc.lon + 0.3, pc.lat - 0.2, pc.c.height};
  SolveResult r;
  ASSERT_EQ(QUORVANE_OK, Solve_Constellation(&d, z.emitter.data(), z.reference.data(), &start, 50,
                                             1e-7, &r));
  EXPECT_EQ(QUORVANE_SOLVE_CONVERGED, r.status);
  EXPECT_LT(distanceTo(r, pc), 1e-6);
  EXPECT_GT(r.iterations, 1);
  EXPECT_LT(r.iterations, 20);
  EXPECT_LT(r.cost, 1e-6);
  EXPECT_NEAR(r.height, pc.c.height, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Solve, SolveNoiseFree, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

TEST(SolveStatus, IterationLimitAndDivergence) {
  const Case& pc = cases()[0];
  const ConstellationDescription d = pc.c.description();
  const Measured z = physicalMeasurements(pc.c, pc.lon, pc.lat);
  const GeoPoint start{pc.lon + 0.3, pc.lat - 0.2, 0.0};
  SolveResult r;
  ASSERT_EQ(QUORVANE_OK, Solve_Constellation(&d, z.emitter.data(), z.reference.data(), &start, 1,
                                             1e-7, &r));
  EXPECT_EQ(QUORVANE_SOLVE_ITERATION_LIMIT, r.status);
  EXPECT_EQ(1, r.iterations);
  ASSERT_EQ(QUORVANE_OK, Solve_Constellation(&d, z.emitter.data(), z.reference.data(), &start, 0,
                                             1e-7, &r));
  EXPECT_EQ(QUORVANE_SOLVE_ITERATION_LIMIT, r.status);
  EXPECT_EQ(0, r.iterations);
  EXPECT_NEAR(r.lon, start.lon, 1e-9);
  std::vector<double> bad = z.emitter;
  bad[1] = std::nan("");
  ASSERT_EQ(QUORVANE_OK,
            Solve_Constellation(&d, bad.data(), z.reference.data(), &start, 50, 1e-7, &r));
  EXPECT_EQ(QUORVANE_SOLVE_DIVERGED, r.status);
  // A set of rank one (one pair, two kinds on it but a satellite at rest):
  // no step direction across the line.
  Constellation one = twoTimeDifferences();
  one.measurements = {tdoa(0, 1, 5e-8, 0)};
  const ConstellationDescription d1 = one.description();
  ASSERT_EQ(QUORVANE_OK, Solve_Constellation(&d1, z.emitter.data(), z.reference.data(), &start,
                                             50, 1e-7, &r));
  EXPECT_NE(QUORVANE_SOLVE_CONVERGED, r.status);
}

// Measurements 300 km of range off with the height all but free: the
// least-squares point lies far above the Earth, and the iteration says so.
TEST(SolveStatus, LeftTheEarth) {
  Case pc = cases()[6];
  Measured z = physicalMeasurements(pc.c, pc.lon, pc.lat);
  z.emitter[0] += 1e-3;
  pc.c.sigmaHeight = 1e9;
  const ConstellationDescription d = pc.c.description();
  const GeoPoint start{pc.lon, pc.lat, 1500.0};
  SolveResult r;
  ASSERT_EQ(QUORVANE_OK, Solve_Constellation(&d, z.emitter.data(), z.reference.data(), &start, 50,
                                             1e-7, &r));
  EXPECT_EQ(QUORVANE_SOLVE_LEFT_EARTH, r.status) << r.height << " " << r.iterations;
}

}  // namespace
