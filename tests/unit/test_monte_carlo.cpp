// Monte Carlo trials against the bound: in benign geometry the empirical
// covariance agrees with P within its sampling error; at a node on a
// singular line the trials say the bound does not hold; a pair of time
// differences with a mirror solution shows it from a wide prior and not
// from a tight one; a point's results are the same bits however the points
// are split into calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "constellation_fixture.h"
#include "core/geodetic.h"
#include "core/vec3.h"
#include "quorvane.h"

namespace {

using quorvane_test::Constellation;
using quorvane_test::fdoa;
using quorvane_test::ground;
using quorvane_test::satellite;
using quorvane_test::tdoa;
using quorvane_test::threeGeoCalibrated;

#ifdef QUORVANE_UNDER_SANITIZER
constexpr int kTrials = 400;
#else
constexpr int kTrials = 4000;
#endif

TrialOptions options(int trials, double priorSigma, uint64_t seed = 1) {
  TrialOptions o{};
  o.size = static_cast<int32_t>(sizeof(TrialOptions));
  o.trials = trials;
  o.seed = seed;
  o.firstIndex = 0;
  o.start = QUORVANE_START_PRIOR;
  o.maxIterations = 50;
  o.priorSigma = priorSigma;
  o.ambiguitySigmas = 10.0;
  o.tolerance = 1e-4;
  return o;
}

TrialSummary run(const Constellation& c, const TrialOptions& o, double lon, double lat,
                 std::vector<double>* solutions = nullptr) {
  const ConstellationDescription d = c.description();
  const double lonLat[2] = {lon, lat};
  TrialSummary s;
  if (solutions) solutions->assign(3 * static_cast<size_t>(o.trials), 0.0);
  EXPECT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&d, &o, lonLat, 1, &s,
                                                   solutions ? solutions->data() : nullptr));
  return s;
}

// The statistical test. For N trials of a Gaussian error with covariance P
// the mean squared error's trace has relative standard error
// sqrt(2 sum(l^2)) / sum(l) / sqrt(N) <= sqrt(2 / N) (l the eigenvalues of
// the horizontal block), so |ratio^2 - 1| < 4 sqrt(2 / N) holds with
// probability above 0.9999 when the bound is right; the fixed seed makes the
// outcome repeatable, and a wrong R, gain, calibration or draw fails it.
// Each mean error lies within 4 of its standard errors sqrt(var / N).
// Three variants: calibrated on the reference (receiver noise dominates);
// uncalibrated, where the satellites' position and velocity errors
// dominate; shared noise with a closed loop.
TEST(MonteCarlo, BenignGeometryAgreesWithTheBound) {
  for (const int variant : {0, 1, 2}) {
    Constellation c = threeGeoCalibrated();
    const int32_t noise = variant == 2 ? QUORVANE_NOISE_SHARED : QUORVANE_NOISE_INDEPENDENT;
    c.noise = noise;
    if (variant == 1) {
      for (ConstellationMeasurement& m : c.measurements) m.reference = -1;
      c.references.clear();
    }
    if (noise == QUORVANE_NOISE_SHARED) {
      // One sigma per channel, and a closed loop of time differences.
      c.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0), tdoa(1, 2, 5e-8, 0),
                        fdoa(0, 1, 2e-3, 1.02e9, 0), fdoa(0, 2, 2e-3, 1.02e9, 0)};
    }
    const TrialSummary s = run(c, options(kTrials, 1000.0), 10.0, 45.0);
    const double N = kTrials;
    EXPECT_EQ(kTrials, s.trials);
    EXPECT_EQ(kTrials, s.kept) << "variant " << variant;
    EXPECT_EQ(0.0, s.failedFraction);
    EXPECT_EQ(0.0, s.ambiguousFraction);
    EXPECT_LT(std::fabs(s.ratio * s.ratio - 1.0), 4.0 * std::sqrt(2.0 / N)) << "variant " << variant;
    EXPECT_LT(std::fabs(s.biasEast), 4.0 * std::sqrt(s.eastVariance / N));
    EXPECT_LT(std::fabs(s.biasNorth), 4.0 * std::sqrt(s.northVariance / N));
    // Each axis and the correlation: the variance of a sample variance is
    // 2 var^2 / N, of a covariance (var_e var_n + cov^2) / N.
    EXPECT_LT(std::fabs(s.eastVariance / s.boundEastVariance - 1.0), 4.0 * std::sqrt(2.0 / N));
    EXPECT_LT(std::fabs(s.northVariance / s.boundNorthVariance - 1.0), 4.0 * std::sqrt(2.0 / N));
    const double covSe = std::sqrt((s.boundEastVariance * s.boundNorthVariance +
                                    s.boundEastNorthCovariance * s.boundEastNorthCovariance) / N);
    EXPECT_LT(std::fabs(s.eastNorthCovariance - s.boundEastNorthCovariance), 4.0 * covSe);
    // CEP50 of the Gaussian of P: a sample median of the miss distances has
    // relative standard error 1 / (2 f(m) m sqrt(N)), 0.72 / sqrt(N) for a
    // round error and 1.17 / sqrt(N) for a flat one; within 4 of 1.2 / sqrt(N).
    double P[9];
    const double lonLat[2] = {10.0, 45.0};
    const ConstellationDescription d = c.description();
    ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&d, lonLat, 1, P));
    EllipseParameters e;
    const GeoPoint target{10.0, 45.0, 0.0};
    ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P, &target, 0.5, &e));
    EXPECT_NEAR(s.cep50, e.cep50, 4.0 * 1.2 / std::sqrt(N) * e.cep50);
    EXPECT_LT(s.meanIterations, 10.0);
  }
}

// Two satellites and a ground receiver: two time differences whose
// gradients turn parallel along a line through (15, 68). There the bound
// grows without limit while the estimate's error, held by the equations'
// curvature, does not: the ratio falls far below 1, and iterations that
// meet the singular line fail. A degree away it is 1 within sampling error
// again.
Constellation twoTimeDifferences() {
  Constellation c;
  c.sensors = {satellite(10.0, 0.04, 0.0, 0.0, 0.0, 200.0, 0.0),
               satellite(13.0, -0.03, 0.0, 0.0, 0.0, 300.0, 0.0), ground(8.25, 50.1, 110.0)};
  c.references = {{11.6, 48.15, 520.0, 1.1e9}};
  c.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0)};
  return c;
}

TEST(MonteCarlo, SingularLineBreaksTheBound) {
  const int trials = kTrials / 4;
  const TrialSummary on = run(twoTimeDifferences(), options(trials, 1000.0), 15.0, 68.0);
  EXPECT_LT(on.ratio, 0.5);
  EXPECT_GT(on.failedFraction, 0.05);
  const TrialSummary off = run(twoTimeDifferences(), options(trials, 1000.0), 15.0, 62.0);
  EXPECT_LT(std::fabs(off.ratio * off.ratio - 1.0), 4.0 * std::sqrt(2.0 / trials));
  EXPECT_EQ(0.0, off.failedFraction);
}

// Three satellites on the equator: two time differences cannot tell an
// emitter at latitude 20 from its mirror at -20. From a prior of 3000 km
// many trials converge there, 4400 km away (each at the mirror point, to
// within its own spread); from 1 km none does.
TEST(MonteCarlo, MirrorSolutionFromAWidePriorOnly) {
  Constellation c;
  c.sensors = {satellite(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0),
               satellite(10.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0),
               satellite(25.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)};
  c.measurements = {tdoa(0, 1, 5e-8), tdoa(0, 2, 5e-8)};
  const int trials = kTrials / 4;
  const TrialSummary tight = run(c, options(trials, 1000.0), 10.0, 20.0);
  EXPECT_EQ(0.0, tight.ambiguousFraction);
  EXPECT_EQ(0.0, tight.failedFraction);
  std::vector<double> solutions;
  const TrialSummary wide = run(c, options(trials, 3.0e6), 10.0, 20.0, &solutions);
  EXPECT_GT(wide.ambiguousFraction, 0.1);
  EXPECT_LT(std::fabs(wide.ratio * wide.ratio - 1.0), 4.0 * std::sqrt(2.0 / wide.kept));
  // The mirror's offset on the local axes at the truth.
  const quorvane::Vec3 truth = quorvane::surfaceEcef(10.0, 20.0);
  const quorvane::Vec3 mirror = quorvane::surfaceEcef(10.0, -20.0);
  const double l = 10.0 * quorvane::DEG_TO_RAD, b = 20.0 * quorvane::DEG_TO_RAD;
  using quorvane::operator-;
  const quorvane::Vec3 d = mirror - truth;
  const double east = quorvane::dot(d, quorvane::Vec3{-std::sin(l), std::cos(l), 0.0});
  const double north = quorvane::dot(
      d, quorvane::Vec3{-std::sin(b) * std::cos(l), -std::sin(b) * std::sin(l), std::cos(b)});
  int far = 0;
  for (int t = 0; t < trials; ++t) {
    const double e = solutions[3 * static_cast<size_t>(t)], n = solutions[3 * static_cast<size_t>(t) + 1];
    if (!(std::hypot(e, n) > 1e6)) continue;
    ++far;
    EXPECT_NEAR(e, east, 20.0 * std::sqrt(wide.boundEastVariance));
    EXPECT_NEAR(n, north, 20.0 * std::sqrt(wide.boundNorthVariance));
  }
  EXPECT_EQ(far, static_cast<int>(std::lround(wide.ambiguousFraction * trials)));
}

bool sameBits(const TrialSummary& a, const TrialSummary& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Points keyed by their global index: one call over five points, five calls
// of one point each and two calls of 2 + 3 points give the same bits; a
// different seed different ones; a fixed start is honoured.
TEST(MonteCarlo, SameBitsHoweverThePointsAreSplit) {
  const Constellation c = threeGeoCalibrated();
  const ConstellationDescription d = c.description();
  const double lonLat[10] = {9.0, 44.0, 10.0, 45.0, 11.0, 46.0, 12.0, 47.0, 13.0, 48.0};
  TrialOptions o = options(50, 5000.0, 99);
  std::vector<TrialSummary> whole(5), parts(5), single(5);
  std::vector<double> solWhole(5 * 150), solParts(5 * 150);
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&d, &o, lonLat, 5, whole.data(), solWhole.data()));
  o.firstIndex = 0;
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&d, &o, lonLat, 2, parts.data(), solParts.data()));
  o.firstIndex = 2;
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&d, &o, lonLat + 4, 3, parts.data() + 2,
                                                   solParts.data() + 300));
  for (int k = 0; k < 5; ++k) {
    o.firstIndex = k;
    ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&d, &o, lonLat + 2 * k, 1, &single[k], nullptr));
  }
  for (int k = 0; k < 5; ++k) {
    EXPECT_TRUE(sameBits(whole[k], parts[k])) << k;
    EXPECT_TRUE(sameBits(whole[k], single[k])) << k;
  }
  EXPECT_EQ(0, std::memcmp(solWhole.data(), solParts.data(), solWhole.size() * sizeof(double)));
  // The same point under another index or seed: other draws.
  o.firstIndex = 7;
  TrialSummary moved;
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&d, &o, lonLat, 1, &moved, nullptr));
  EXPECT_NE(whole[0].biasEast, moved.biasEast);
  o.firstIndex = 0;
  o.seed = 100;
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&d, &o, lonLat, 1, &moved, nullptr));
  EXPECT_NE(whole[0].biasEast, moved.biasEast);
  // Every trial from one fixed start converges to the same solution family:
  // the spread is the bound's, whatever the start.
  o.start = QUORVANE_START_FIXED;
  o.startLon = 11.0;
  o.startLat = 46.0;
  TrialSummary fixed;
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&d, &o, lonLat + 2, 1, &fixed, nullptr));
  EXPECT_EQ(0.0, fixed.failedFraction);
  EXPECT_GT(fixed.meanIterations, whole[1].meanIterations - 3.0);
}

// Under a line-of-sight part a point measures only what it sees: a
// satellite far beyond the horizon takes its differences out there, and the
// trials are bit for bit those of the description without them (the same
// draws: every satellite draws its errors whatever it measures), while a
// point that sees it uses them all.
TEST(MonteCarlo, LineOfSightPartKeepsTheMeasurementsInSight) {
  Constellation c = threeGeoCalibrated();
  c.sensors.push_back(satellite(100.0, 0.01, 0.3, -0.2, 1.1, 150.0, 5e-3));
  c.measurements.push_back(tdoa(0, 3, 5e-8));
  c.measurements.push_back(fdoa(3, 1, 2e-3, 1.02e9));
  ConstellationWithParts w{};
  w.description = c.description();
  w.description.size = static_cast<int32_t>(sizeof(ConstellationWithParts));
  w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
  ConstellationSight sight{};
  sight.part = {QUORVANE_PART_SIGHT, static_cast<int32_t>(sizeof(ConstellationSight)), nullptr};
  sight.elevationMaskDeg = 5.0;
  sight.ground = QUORVANE_SIGHT_GROUND_ALWAYS;
  w.parts = &sight.part;
  Constellation without = c;
  without.measurements.resize(4);
  const ConstellationDescription d = without.description();
  const TrialOptions o = options(200, 1000.0, 5);
  // Western Europe cannot see 100 E; the Arabian Sea sees all four.
  const double lonLat[4] = {-5.0, 45.0, 60.0, 15.0};
  TrialSummary parts[2], fewer, all;
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&w.description, &o, lonLat, 2, parts, nullptr));
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&d, &o, lonLat, 1, &fewer, nullptr));
  EXPECT_TRUE(sameBits(parts[0], fewer));
  const ConstellationDescription full = c.description();
  TrialOptions second = o;
  second.firstIndex = 1;
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&full, &second, lonLat + 2, 1, &all, nullptr));
  EXPECT_TRUE(sameBits(parts[1], all));
  EXPECT_FALSE(sameBits(parts[0], parts[1]));
  for (const TrialSummary& t : parts) {
    EXPECT_EQ(0.0, t.failedFraction);
    EXPECT_LT(std::fabs(t.ratio * t.ratio - 1.0), 4.0 * std::sqrt(2.0 / 200));
  }
}

// Zero trials: counts and fractions NaN where nothing was run, no crash.
TEST(MonteCarlo, NoTrialsGiveNaNStatistics) {
  const Constellation c = threeGeoCalibrated();
  const TrialSummary s = run(c, options(0, 1000.0), 10.0, 45.0);
  EXPECT_EQ(0, s.trials);
  EXPECT_EQ(0, s.kept);
  EXPECT_TRUE(std::isnan(s.ratio));
  EXPECT_TRUE(std::isnan(s.failedFraction));
  EXPECT_TRUE(std::isnan(s.cep50));
  EXPECT_TRUE(std::isfinite(s.boundEastVariance));
}

}  // namespace
