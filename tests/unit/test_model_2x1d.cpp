// The 2X1D map through its export: physical properties of the model and
// the behaviour at degenerate geometry and bad regions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "quorvane.h"

namespace {

// Two geostationary satellites 3 degrees apart, a station and a reference
// station in central Europe.
const EcefPoint kSat1{41523584.96, 7321721.43, 35000.0};
const EcefPoint kSat2{41083692.19, 9484906.13, -21000.0};
const GeoPoint kStation{8.25, 50.1, 110.0};
const GeoPoint kRef{11.6, 48.15, 520.0};
const GridRegion kRegion{44.0, 50.0, 5.0, 13.0};  // 7 x 9 at 1 degree
constexpr double kStep = 1.0;
constexpr double kSigmaTime = 1.0e-7;  // s
constexpr double kSigmaSatPos = 150.0;  // m

struct Grid {
  std::vector<double> values;
  int32_t dims[2] = {-1, -1};
  bool null = false;
};

Grid map2x1d(double sigmaTime, double sigmaSatPos, const GeoPoint& station = kStation,
             const GeoPoint& ref = kRef, const GridRegion& region = kRegion,
             double step = kStep, const EcefPoint& sat2 = kSat2) {
  Grid g;
  double* p = GDOP_Matrix_2X1D(&kSat1, &sat2, &station, &ref, &region, step, sigmaTime,
                               sigmaSatPos, g.dims);
  g.null = (p == nullptr);
  if (p != nullptr) {
    g.values.assign(p, p + static_cast<size_t>(g.dims[0]) * static_cast<size_t>(g.dims[1]));
    freeBuff(p);
  }
  return g;
}

TEST(Map2X1D, ZeroSigmasGiveExactZeros) {
  const Grid g = map2x1d(0.0, 0.0);
  ASSERT_EQ(7, g.dims[0]);
  ASSERT_EQ(9, g.dims[1]);
  for (double v : g.values) EXPECT_BIT_EQ(0.0, v);
}

// P is linear in sigmaRange^2 and sigmaSatPos^2, so each value scales with
// a common factor k on the sigmas. Only rounding separates the two grids.
struct ScalingCase {
  std::string name;
  double sigmaTime, sigmaSatPos;
};

class Map2X1DScaling : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(Map2X1DScaling, ValuesScaleWithTheSigmas) {
  const ScalingCase& c = GetParam();
  constexpr double kRel = 1e-13;
  const Grid base = map2x1d(c.sigmaTime, c.sigmaSatPos);
  for (double k : {3.0, 0.125, 1e3}) {
    const Grid scaled = map2x1d(k * c.sigmaTime, k * c.sigmaSatPos);
    ASSERT_EQ(base.values.size(), scaled.values.size());
    for (size_t i = 0; i < base.values.size(); ++i) {
      ASSERT_GT(base.values[i], 0.0);
      EXPECT_NEAR_REL(k * base.values[i], scaled.values[i], kRel) << "k " << k << " node " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sigmas, Map2X1DScaling,
                         ::testing::ValuesIn(std::vector<ScalingCase>{
                             {"TimeOnly", kSigmaTime, 0.0},
                             {"SatPosOnly", 0.0, kSigmaSatPos},
                             {"Both", kSigmaTime, kSigmaSatPos},
                         }),
                         [](const ::testing::TestParamInfo<ScalingCase>& row) {
                           return row.param.name;
                         });

TEST(Map2X1D, ExactZeroAtTheReferenceNodeWithoutTimingError) {
  // The first node is the reference station bit for bit, so the satellites'
  // errors cancel there exactly.
  const GeoPoint ref{kRegion.lonMin, kRegion.latMin, 0.0};
  const Grid g = map2x1d(0.0, kSigmaSatPos, kStation, ref);
  ASSERT_EQ(63u, g.values.size());
  EXPECT_BIT_EQ(0.0, g.values[0]);
  for (size_t i = 1; i < g.values.size(); ++i) EXPECT_GT(g.values[i], 0.0) << "node " << i;
}

TEST(Map2X1D, StationOnTheFirstNodeGivesNaNThereOnly) {
  const GeoPoint station{kRegion.lonMin, kRegion.latMin, 0.0};
  const Grid g = map2x1d(kSigmaTime, kSigmaSatPos, station);
  ASSERT_EQ(63u, g.values.size());
  EXPECT_TRUE(std::isnan(g.values[0]));
  for (size_t i = 1; i < g.values.size(); ++i) EXPECT_TRUE(std::isfinite(g.values[i])) << i;
}

TEST(Map2X1D, SameSatelliteTwiceIsSingularAndGivesNaN) {
  // Row 0 of the Jacobian vanishes: no finite value may come out.
  const Grid g = map2x1d(kSigmaTime, kSigmaSatPos, kStation, kRef, kRegion, kStep, kSat1);
  ASSERT_EQ(63u, g.values.size());
  for (double v : g.values) EXPECT_TRUE(std::isnan(v)) << v;
}

struct BadRegionCase {
  std::string name;
  GridRegion region;
  double step;
};

class Map2X1DBadRegion : public ::testing::TestWithParam<BadRegionCase> {};

TEST_P(Map2X1DBadRegion, ReturnsNullWithZeroDims) {
  const BadRegionCase& c = GetParam();
  const Grid g = map2x1d(kSigmaTime, kSigmaSatPos, kStation, kRef, c.region, c.step);
  EXPECT_TRUE(g.null);
  EXPECT_EQ(0, g.dims[0]);
  EXPECT_EQ(0, g.dims[1]);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Regions, Map2X1DBadRegion,
    ::testing::ValuesIn(std::vector<BadRegionCase>{
        {"LatitudeReversedByTwoSteps", {46.0, 45.0, 5.0, 7.0}, 0.5},
        {"LongitudeReversedByTwoSteps", {45.0, 46.0, 7.0, 6.0}, 0.5},
        {"BothReversedByTwoSteps", {46.0, 45.0, 7.0, 6.0}, 0.5},
        {"ZeroStep", {45.0, 46.0, 5.0, 7.0}, 0.0},
        {"NaNStep", {45.0, 46.0, 5.0, 7.0}, kNaN},
        {"NaNBound", {kNaN, 46.0, 5.0, 7.0}, 0.5},
        {"InfiniteBound", {45.0, 46.0, 5.0, kInf}, 0.5},
        // 1.8e7 x 3.6e7 doubles, 5 PB: beyond any 64-bit user address space,
        // so every allocator refuses at once. (At 1e-4, 52 TB, Wine reserves
        // the range first and spends 12 GB of page bookkeeping on it.)
        {"TooLargeToAllocate", {-90.0, 90.0, -180.0, 180.0}, 1e-5},
    }),
    [](const ::testing::TestParamInfo<BadRegionCase>& row) { return row.param.name; });

TEST(Map2X1D, TwoCallsGiveDistinctBuffersWithIdenticalContents) {
  int32_t d1[2], d2[2];
  double* a = GDOP_Matrix_2X1D(&kSat1, &kSat2, &kStation, &kRef, &kRegion, kStep, kSigmaTime,
                               kSigmaSatPos, d1);
  double* b = GDOP_Matrix_2X1D(&kSat1, &kSat2, &kStation, &kRef, &kRegion, kStep, kSigmaTime,
                               kSigmaSatPos, d2);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(d1[0], d2[0]);
  EXPECT_EQ(d1[1], d2[1]);
  EXPECT_TRUE(quorvane_test::BitEqualArrays(a, b, static_cast<size_t>(d1[0]) * d1[1]));
  freeBuff(a);
  freeBuff(b);
}

}  // namespace
