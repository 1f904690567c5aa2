// The grid sweep: counts, axes, layout and failure, with a stub model whose
// value at a point is known.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "core/geodetic.h"
#include "core/grid_sweep.h"

namespace quorvane {
namespace {

// Follows a grid from its bounds to its filled cells: gridCount turns bounds and step into a
// count, gridAxis produces the coordinates, and gdopSweep evaluates a model over latitude and
// longitude. The sweep tests use a stub model whose result is one ECEF coordinate, so a cell can
// be compared with surfaceEcef at its position. The caller owns the returned array, held here in a
// unique_ptr, and dims receives the latitude count and then the longitude count.
struct CountCase {
  std::string name;
  double lo, hi, step;
  int32_t count;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class GridCountTest : public ::testing::TestWithParam<CountCase> {};

// The rows fit (hi - lo) / step + 1, truncated. Reversed by 1.5 steps that is -0.5, hence 0, where
// rounding down would give -1. A result that is NaN or does not fit becomes INT32_MIN.
TEST_P(GridCountTest, TruncatesTowardZero) {
  const CountCase& c = GetParam();
  EXPECT_EQ(c.count, gridCount(c.lo, c.hi, c.step));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GridCountTest,
    ::testing::ValuesIn(std::vector<CountCase>{
        {"SinglePoint", 5.0, 5.0, 0.25, 1},
        {"TwentyOneRows", 0.0, 0.2, 0.01, 21},
        {"QuotientJustBelow82", 0.0, 8.1, 0.1, 81},
        {"FourRowsForThirds", 0.0, 1.0, 0.3, 4},
        {"ReversedByOneAndAHalfSteps", 1.0, 1.0 - 1.5 * 0.1, 0.1, 0},
        {"ReversedByTwoSteps", 1.0, 0.5, 0.25, -1},
        {"NegativeStepDescending", 1.0, 0.0, -0.25, 5},
        {"ZeroStep", 0.0, 1.0, 0.0, INT32_MIN},
        {"NaNBound", std::nan(""), 1.0, 0.1, INT32_MIN},
        {"InfiniteBound", 0.0, HUGE_VAL, 0.1, INT32_MIN},
        {"TooLargeForInt32", 0.0, 1.0, 1e-10, INT32_MIN},
        {"LargestInt32", 0.0, 2147483646.0, 1.0, 2147483647},
    }),
    [](const ::testing::TestParamInfo<CountCase>& row) { return row.param.name; });

TEST(GridAxis, RepeatedAdditionNotMultiplication) {
  const std::vector<double> axis = gridAxis(0.0, 0.3, 4);
  ASSERT_EQ(4u, axis.size());
  EXPECT_BIT_EQ(0.0, axis[0]);
  EXPECT_BIT_EQ(0.3, axis[1]);
  EXPECT_BIT_EQ(0.3 + 0.3, axis[2]);
  EXPECT_BIT_EQ((0.3 + 0.3) + 0.3, axis[3]);
  EXPECT_LT(axis[3], 0.9);  // the fourth value lies just below 0.9
}

TEST(GridAxis, TwentyOneHundredthsEndAboveTheBound) {
  // Twenty additions of 0.01 accumulate rounding error, and gridAxis is given no upper bound to
  // clamp to.
  const std::vector<double> axis = gridAxis(0.0, 0.01, 21);
  EXPECT_GT(axis.back(), 0.2);
}

TEST(GridAxis, EightyOneTenthsStayBelowTheBound) {
  // Asks for one value more than gridCount allows: 8.1 / 0.1 falls just below 81, so the count
  // stops at 81 although index 81 would still fit.
  std::vector<double> axis = gridAxis(0.0, 0.1, 82);
  EXPECT_LT(axis[81], 8.1);  // yet gridCount gives 81 values
}

// The value at a point is its ECEF x, so layout and axes can be read back.
struct EcefXModel {
  void covariance(const Vec3& T, double* P) const {
    for (int k = 0; k < 9; ++k) P[k] = 0.0;
    // Only P[4] reaches the grid, because gdop reads nothing else; a cell therefore holds the ECEF
    // y of its point.
    P[0] = T.x * T.x;
    P[4] = T.y;
  }
  static double gdop(const double* P) { return P[4]; }
};

TEST(GdopSweep, RowMajorByLatitude) {
  const GridRegion region{10.0, 11.0, 20.0, 22.0};
  // The -7 values show that the sweep writes both entries itself.
  int32_t dims[2] = {-7, -7};
  std::unique_ptr<double[]> grid(gdopSweep(EcefXModel{}, region, 1.0, dims));
  ASSERT_NE(nullptr, grid);
  ASSERT_EQ(2, dims[0]);
  ASSERT_EQ(3, dims[1]);
  // Index 3 is the second latitude and the first longitude.
  EXPECT_BIT_EQ(surfaceEcef(20.0, 11.0).y, grid[3]);
  // A cell's index is row * dims[1] + column, so index 2 is the last longitude of the first
  // latitude.
  EXPECT_BIT_EQ(surfaceEcef(22.0, 10.0).y, grid[2]);
}

TEST(GdopSweep, DescendingAxisForNegativeStep) {
  // Equal longitude bounds give one column even with a negative step, since 0 / -0.5 + 1 is 1.
  const GridRegion region{1.0, 0.0, 5.0, 5.0};
  int32_t dims[2];
  std::unique_ptr<double[]> grid(gdopSweep(EcefXModel{}, region, -0.5, dims));
  ASSERT_EQ(3, dims[0]);
  ASSERT_EQ(1, dims[1]);
  EXPECT_BIT_EQ(surfaceEcef(5.0, 0.5).y, grid[1]);
}

TEST(GdopSweep, EmptyGridIsNonNullWithZeroCount) {
  const GridRegion region{1.0, 1.0 - 1.5 * 0.1, 0.0, 1.0};
  int32_t dims[2] = {-7, -7};
  std::unique_ptr<double[]> grid(gdopSweep(EcefXModel{}, region, 0.1, dims));
  // Zero rows is a valid result, so the pointer must differ from the null that reports failure;
  // the longitude count of 11 is still reported.
  EXPECT_NE(nullptr, grid);
  EXPECT_EQ(0, dims[0]);
  EXPECT_EQ(11, dims[1]);
}

TEST(GdopSweep, NegativeCountGivesNullAndZeroDims) {
  // With -0.1 both counts are -9 and their product is +81, so the sign has to be tested per axis
  // and not on the product.
  for (double step : {0.0, std::nan(""), -0.1}) {
    const GridRegion region{0.0, 1.0, 0.0, 1.0};
    int32_t dims[2] = {-7, -7};
    EXPECT_EQ(nullptr, gdopSweep(EcefXModel{}, region, step, dims)) << step;
    EXPECT_EQ(0, dims[0]);
    EXPECT_EQ(0, dims[1]);
  }
}

TEST(GdopSweep, TooLargeToAllocateGivesNullAndZeroDims) {
  // 10^6 x 10^6 doubles (8 TB), and 2^31-1 squared, whose byte count
  // overflows.
  for (double extent : {999999.0, 2147483646.0}) {
    // Each axis count alone fits an int32_t; only the product is too large. The failure has to
    // come back as null, not as an exception.
    const GridRegion region{0.0, extent, 0.0, extent};
    int32_t dims[2] = {-7, -7};
    EXPECT_EQ(nullptr, gdopSweep(EcefXModel{}, region, 1.0, dims)) << extent;
    EXPECT_EQ(0, dims[0]);
    EXPECT_EQ(0, dims[1]);
  }
}

}  // namespace
}  // namespace quorvane
