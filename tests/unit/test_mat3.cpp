// The 3x3 matrix kit: products in their fixed order, and the full-pivot
// inverse with its scale-relative singularity test.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bit_exact.h"
#include "core/mat3.h"

namespace quorvane {
namespace {

using quorvane_test::bitsOf;

// Tests mat3Invert, mat3Mul and mat3MulTransB on row-major arrays of nine doubles. The inverse
// overwrites its argument and reports singular input through its return value, so tests work on
// copies; the products write to a separate output array. Table rows cover the inverse case by
// case, and the tests after them check signed zeros, a round trip through mat3Mul, and the
// bit-level behaviour of the sums.
struct InvertCase {
  std::string name;
  std::vector<double> input;
  bool invertible;
  std::vector<double> inverse;  // expected (for invertible cases)
  double tolerance;             // relative; 0 means exactly equal
};

// GoogleTest finds this overload through the type's namespace and prints the case name when a row
// fails.
void PrintTo(const InvertCase& c, std::ostream* os) { *os << c.name; }

class Mat3InvertTest : public ::testing::TestWithParam<InvertCase> {};

TEST_P(Mat3InvertTest, InvertsOrReportsSingular) {
  const InvertCase& c = GetParam();
  double M[9];
  for (int k = 0; k < 9; ++k) M[k] = c.input[static_cast<size_t>(k)];
  ASSERT_EQ(c.invertible, mat3Invert(M));
  // After a failed inversion the contents of M are not checked, so callers should not rely on
  // them.
  if (!c.invertible) return;
  for (int k = 0; k < 9; ++k) {
    const double want = c.inverse[static_cast<size_t>(k)];
    if (c.tolerance == 0.0) {
      // Compare values (-0 == +0 here); zero signs are checked separately.
      EXPECT_EQ(want, M[k]) << "element " << k;
    } else {
      // The 1e-300 keeps the tolerance above zero where the expected entry is 0; such entries must
      // still be practically zero.
      EXPECT_NEAR(want, M[k], c.tolerance * std::fabs(want) + 1e-300) << "element " << k;
    }
  }
}

// The block [[1, 2], [2, 1]] has determinant -3, so its inverse has 1 / -3 on the diagonal and -2
// / -3 = 2/3 beside it.
const double kThird = 1.0 / 3.0;

// The 1e-17 diagonal has determinant 1e-51 yet must invert, while the matrix of 1000 to 9000 must
// fail even if elimination leaves a small rounding residue as its last pivot. An absolute
// threshold could not serve both. NaN and infinite input must report singular too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mat3InvertTest,
    ::testing::ValuesIn(std::vector<InvertCase>{
        {"Identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, true, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0},
        {"SymmetricPivotOffDiagonal",
         {1, 2, 0, 2, 1, 0, 0, 0, 1},
         true,
         {-kThird, 2 * kThird, 0, 2 * kThird, -kThird, 0, 0, 0, 1},
         1e-15},
        {"PermutationInvertsToTranspose",
         {0, 1, 0, 0, 0, 1, 1, 0, 0},
         true,
         {0, 0, 1, 1, 0, 0, 0, 1, 0},
         0.0},
        {"TinyDiagonalIsInvertible", {1e-17, 0, 0, 0, 1e-17, 0, 0, 0, 1e-17}, true,
         {1e17, 0, 0, 0, 1e17, 0, 0, 0, 1e17}, 1e-15},
        {"SmallDiagonal", {1e-15, 0, 0, 0, 1e-15, 0, 0, 0, 1e-15}, true,
         {1e15, 0, 0, 0, 1e15, 0, 0, 0, 1e15}, 1e-15},
        {"RankTwo", {1, 2, 3, 2, 4, 6, 1, 1, 1}, false, {}, 0.0},
        {"RankTwoAtLargeScale", {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000}, false, {},
         0.0},
        {"AllZero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}, 0.0},
        {"AllNaN", std::vector<double>(9, std::nan("")), false, {}, 0.0},
        {"InfiniteEntry", {HUGE_VAL, 0, 0, 0, 1, 0, 0, 0, 1}, false, {}, 0.0},
    }),
    [](const ::testing::TestParamInfo<InvertCase>& row) { return row.param.name; });

TEST(Mat3Invert, IdentityKeepsItsNegativeZeros) {
  double M[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_TRUE(mat3Invert(M));
  // Step 8 negates zero products: the off-diagonal zeros of the pivot
  // columns come out as -0.0.
  int negativeZeros = 0;
  for (int k = 0; k < 9; ++k) {
    // -0.0 == 0.0 holds, so only signbit tells the two apart.
    if (M[k] == 0.0 && std::signbit(M[k])) ++negativeZeros;
  }
  EXPECT_GT(negativeZeros, 0);
}

TEST(Mat3Invert, InverseTimesMatrixIsIdentityForAGeneralMatrix) {
  // The matrix is not symmetric, so an inverse returned transposed would fail. Its determinant is
  // 263, far from singular, which keeps the residual near rounding level.
  const double A[9] = {4.0, -2.0, 1.0, 3.0, 6.0, -4.0, 2.0, 1.0, 8.0};
  double inv[9];
  for (int k = 0; k < 9; ++k) inv[k] = A[k];
  ASSERT_TRUE(mat3Invert(inv));
  double I[9];
  mat3Mul(A, inv, I);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(i == j ? 1.0 : 0.0, I[3 * i + j], 1e-15);
  }
}

// Gauss-Jordan with the pivot found by the plain row-major scan (the running
// maximum from 0.0, replaced only by a strictly greater magnitude), the
// exchanges made one pair at a time: the rule the inverse must keep.
bool invertByScan(double* M) {
  double scale = 0.0;
  for (int e = 0; e < 9; ++e) scale = std::fabs(M[e]) > scale ? std::fabs(M[e]) : scale;
  const double threshold = MAT3_SINGULAR_RELATIVE * scale;
  int pivotRow[3], pivotCol[3];
  for (int k = 0; k < 3; ++k) {
    double largest = 0.0;
    pivotRow[k] = k;
    pivotCol[k] = k;
    for (int i = k; i < 3; ++i) {
      for (int j = k; j < 3; ++j) {
        if (std::fabs(M[3 * i + j]) > largest) {
          largest = std::fabs(M[3 * i + j]);
          pivotRow[k] = i;
          pivotCol[k] = j;
        }
      }
    }
    if (!(largest > threshold)) return false;
    for (int t = 0; t < 3; ++t) std::swap(M[3 * k + t], M[3 * pivotRow[k] + t]);
    for (int t = 0; t < 3; ++t) std::swap(M[3 * t + k], M[3 * t + pivotCol[k]]);
    const int kk = 3 * k + k;
    M[kk] = 1.0 / M[kk];
    for (int j = 0; j < 3; ++j) {
      if (j != k) M[3 * k + j] = M[3 * k + j] * M[kk];
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i != k && j != k) M[3 * i + j] = M[3 * i + j] - M[3 * k + j] * M[3 * i + k];
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (i != k) M[3 * i + k] = -(M[3 * i + k] * M[kk]);
    }
  }
  for (int k = 2; k >= 0; --k) {
    for (int t = 0; t < 3; ++t) std::swap(M[3 * k + t], M[3 * pivotCol[k] + t]);
    for (int t = 0; t < 3; ++t) std::swap(M[3 * t + k], M[3 * t + pivotRow[k]]);
  }
  return true;
}

TEST(Mat3Invert, PivotsAsTheRowMajorScanDoes) {
  // Entries drawn mostly from a few magnitudes of either sign, with zeros of
  // both signs, NaN, infinities and repeated rows and columns: ties for the
  // pivot at every step, in every position.
  std::mt19937_64 gen(20261231);
  const double few[] = {1.0, -1.0, 2.0, -2.0, 0.5, 0.0, -0.0, 3.0};
  auto entry = [&] {
    const int kind = static_cast<int>(gen() % 32);
    if (kind < 20) return few[gen() % 8];
    if (kind == 20) return std::nan("");
    if (kind == 21) return (gen() % 2) ? HUGE_VAL : -HUGE_VAL;
    return std::uniform_real_distribution<double>(-4.0, 4.0)(gen);
  };
  int inverted = 0;
  for (int trial = 0; trial < 200000; ++trial) {
    double M[9];
    for (double& e : M) e = entry();
    if (gen() % 8 == 0) {
      const int a = static_cast<int>(gen() % 3), b = static_cast<int>(gen() % 3);
      for (int t = 0; t < 3; ++t) M[3 * b + t] = -M[3 * a + t];
    }
    if (gen() % 8 == 0) {
      const int a = static_cast<int>(gen() % 3), b = static_cast<int>(gen() % 3);
      for (int t = 0; t < 3; ++t) M[3 * t + b] = M[3 * t + a];
    }
    double want[9];
    for (int e = 0; e < 9; ++e) want[e] = M[e];
    const bool regular = invertByScan(want);
    ASSERT_EQ(regular, mat3Invert(M)) << "trial " << trial;
    if (!regular) continue;
    ++inverted;
    ASSERT_TRUE(quorvane_test::BitEqualArrays(want, M, 9)) << "trial " << trial;
  }
  EXPECT_GT(inverted, 50000);
}

TEST(Mat3Products, TransposedProductWithIdentity) {
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double A[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  double C[9];
  // Identity as the second factor must return A unchanged; as the first it must return A
  // transposed. Together the two calls show that only the second argument is transposed.
  mat3MulTransB(A, I, C);
  EXPECT_TRUE(quorvane_test::BitEqualArrays(A, C, 9));
  mat3MulTransB(I, A, C);
  const double At[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
  EXPECT_TRUE(quorvane_test::BitEqualArrays(At, C, 9));
}

TEST(Mat3Products, SumsStartFromPositiveZero) {
  // (-0 * 1) summed from +0.0 gives +0.0, not -0.0.
  const double A[9] = {-0.0, 0, 0, 0, 0, 0, 0, 0, 0};
  const double B[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double C[9];
  mat3Mul(A, B, C);
  // Comparing the doubles themselves would accept -0.0, so the bit patterns are compared.
  EXPECT_EQ(bitsOf(0.0), bitsOf(C[0]));
}

TEST(Mat3Products, AccumulateInOrderKZeroOneTwo) {
  // 1e16 + 1 - 1e16 in this order loses the 1; any other order keeps it.
  const double A[9] = {1e16, 1.0, -1e16, 0, 0, 0, 0, 0, 0};
  // The first column is all ones, so C[0] is the plain sum of A's first row. Doubles near 1e16 are
  // 2 apart: 1e16 + 1 rounds back to 1e16, and subtracting 1e16 leaves 0.
  const double B[9] = {1, 0, 0, 1, 0, 0, 1, 0, 0};
  double C[9];
  mat3Mul(A, B, C);
  EXPECT_BIT_EQ(0.0, C[0]);
}

}  // namespace
}  // namespace quorvane
