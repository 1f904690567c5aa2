// The error-ellipse construction and the 2X1D ellipse: the local frame, the
// orientation and semi-axes, the probability scale, and the contour itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "core/constants.h"
#include "core/ellipse.h"
#include "core/geodetic.h"
#include "configs/model_2x1d.h"
#include "quorvane.h"

namespace quorvane {
namespace {

using quorvane_test::BitEqualArrays;

// ------------------------------------------------------------------ construction

// A symmetric P from its six distinct entries.
std::vector<double> sym(double xx, double yy, double zz, double xy, double xz, double yz) {
  // The nine entries are row-major, so yy sits at index 4, zz at 8 and yz at 5, which is where the
  // tests below read them back.
  return {xx, xy, xz, xy, yy, yz, xz, yz, zz};
}

struct OriginCase {
  // Becomes the suffix of the gtest case name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  std::string name;
  std::vector<double> P;
};

class EllipseAtOrigin : public ::testing::TestWithParam<OriginCase> {};

// At lon 0, lat 0 East is ECEF y and North is ECEF z, and the frame's
// entries are exact zeros and ones, so the block is copied without rounding.
TEST_P(EllipseAtOrigin, LocalBlockIsTheYZBlockOfP) {
  const std::vector<double>& P = GetParam().P;
  const EllipseConstruction e = ellipseConstruction(P.data(), GeoPoint{0.0, 0.0, 0.0}, 0.5);
  // Pl is row-major in East, North, Up order: index 0 is the East variance, 4 the North variance
  // and 1 their covariance.
  EXPECT_BIT_EQ(P[4], e.Pl[0]);
  EXPECT_BIT_EQ(P[8], e.Pl[4]);
  EXPECT_BIT_EQ(P[5], e.Pl[1]);
  EXPECT_BIT_EQ(std::sqrt(P[4]), e.sx);
  EXPECT_BIT_EQ(std::sqrt(P[8]), e.sy);
  EXPECT_BIT_EQ(P[5], e.C);
}

INSTANTIATE_TEST_SUITE_P(
    Covariances, EllipseAtOrigin,
    ::testing::ValuesIn(std::vector<OriginCase>{
        {"Diagonal", sym(4.0, 9.0, 16.0, 0.0, 0.0, 0.0)},
        {"Correlated", sym(1.5e4, 7.25e5, 3.1e3, -2.2e3, 1.7e2, 4.4e4)},
        {"Realistic", sym(2.7e5, 1.9e5, 8.8e4, 2.1e5, -1.4e5, -1.2e5)},
    }),
    [](const ::testing::TestParamInfo<OriginCase>& row) { return row.param.name; });

struct UncorrelatedCase {
  std::string name;
  double east, north;  // variances (m^2)
};

class EllipseUncorrelated : public ::testing::TestWithParam<UncorrelatedCase> {};

TEST_P(EllipseUncorrelated, AxesAreTheStandardDeviations) {
  const UncorrelatedCase& c = GetParam();
  constexpr double kRel = 1e-14;
  // At the origin x is Up, so 123, 5 and -7 must not reach the horizontal block. They are nonzero
  // so that a leak would change the axes.
  const std::vector<double> P = sym(123.0, c.east, c.north, 5.0, -7.0, 0.0);
  const EllipseConstruction e = ellipseConstruction(P.data(), GeoPoint{0.0, 0.0, 0.0}, 0.5);
  EXPECT_EQ(0.0, e.phi);
  EXPECT_NEAR_REL(std::sqrt(std::fmax(c.east, c.north)), e.a, kRel);
  EXPECT_NEAR_REL(std::sqrt(std::fmin(c.east, c.north)), e.b, kRel);
  // With phi = 0 the axis along phi is East, whichever is larger.
  EXPECT_NEAR_REL(std::sqrt(c.east), e.alongPhi, kRel);
  // For NorthLarger a is 6000 and b is 20, yet alongPhi is 20 and acrossPhi is 6000: a and b are
  // sorted by size, the phi pair by direction.
  EXPECT_NEAR_REL(std::sqrt(c.north), e.acrossPhi, kRel);
}

INSTANTIATE_TEST_SUITE_P(
    Variances, EllipseUncorrelated,
    ::testing::ValuesIn(std::vector<UncorrelatedCase>{
        {"EastLarger", 2.5e5, 900.0},
        {"NorthLarger", 400.0, 3.6e7},
        {"Tiny", 1e-6, 4e-6},
    }),
    [](const ::testing::TestParamInfo<UncorrelatedCase>& row) { return row.param.name; });

TEST(Ellipse, EqualVariancesWithCorrelationGiveQuarterTurn) {
  constexpr double kRel = 1e-14;
  // With equal variances tan(2 phi) = 2C / (A - B) divides by zero, so 2 phi is atan(infinity) =
  // pi/2 and phi is pi/4. It is computed instead of typed as a literal because the comparison
  // below is bit for bit.
  const double quarter = std::atan(std::numeric_limits<double>::infinity()) * 0.5;
  for (double c : {300.0, -300.0}) {
    const std::vector<double> P = sym(1.0, 1000.0, 1000.0, 0.0, 0.0, c);
    const EllipseConstruction e = ellipseConstruction(P.data(), GeoPoint{0.0, 0.0, 0.0}, 0.5);
    EXPECT_BIT_EQ(c > 0 ? quarter : -quarter, e.phi) << "C " << c;
    // The eigenvalues of [[1000, c], [c, 1000]] are 1000 + |c| and 1000 - |c|, here 1300 and 700.
    // The sign of c only turns the major axis to the other diagonal.
    EXPECT_NEAR_REL(1000.0 + std::fabs(c), e.a * e.a, kRel);
    EXPECT_NEAR_REL(1000.0 - std::fabs(c), e.b * e.b, kRel);
  }
}

// ------------------------------------------------------------------ 2X1D

const EcefPoint kSat1{41523584.96, 7321721.43, 35000.0};
const EcefPoint kSat2{41083692.19, 9484906.13, -21000.0};
// Longitude and latitude in degrees, in that order, then height in metres.
const GeoPoint kStation{8.25, 50.1, 110.0};
const GeoPoint kRef{11.6, 48.15, 520.0};
constexpr double kSigmaTime = 1.0e-7;   // s
constexpr double kSigmaSatPos = 150.0;  // m

// Some tests index entries 0 and 1 directly, and the parameterised suite names its cases by index,
// so a new order changes what those tests cover.
const std::vector<GeoPoint> kTargets = {
    {9.0, 47.0, 0.0}, {12.3, 45.2, 0.0}, {5.5, 49.75, 0.0}, {-3.25, 40.5, 0.0}};

struct Contour {
  std::vector<double> values;
  // No valid length, so a call that leaves the count unwritten is noticed.
  int32_t count = -1;
  bool null = false;
};

// Calls the export, copies its buffer and frees it at once, so a test may leave through a failed
// ASSERT without leaking. On a null result values stays empty, which is why tests check null or
// count before indexing.
Contour ellipse2x1d(const GeoPoint& target, double probability, double sigmaTime = kSigmaTime,
                    double sigmaSatPos = kSigmaSatPos, const GeoPoint& ref = kRef) {
  Contour c;
  double* p = Error_Ellipse_2X1D(&kSat1, &kSat2, &kStation, &ref, &target, sigmaTime,
                                 sigmaSatPos, probability, &c.count);
  c.null = (p == nullptr);
  if (p != nullptr) {
    // The copy takes the fixed contour length, not the reported count, so that a wrong count shows
    // up as a failed comparison and not as a bad read.
    c.values.assign(p, p + ELLIPSE_CONTOUR_LENGTH);
    freeBuff(p);
  }
  return c;
}

Vec3 surface(const GeoPoint& g) {
  // The height is dropped, so the covariance is taken on the ellipsoid whatever height the target
  // carries.
  const GeoPoint s{g.lon, g.lat, 0.0};
  Vec3 T;
  geodeticToEcef(&s, &T);
  return T;
}

// Rebuilds the construction from the model with the same inputs as ellipse2x1d, because the export
// returns only contour samples and the tests also need the axes, phi and the block itself.
EllipseConstruction params2x1d(const GeoPoint& target, double probability,
                         double sigmaTime = kSigmaTime, double sigmaSatPos = kSigmaSatPos,
                         const GeoPoint& ref = kRef) {
  const Model2X1D model(kSat1, kSat2, kStation, ref, sigmaTime, sigmaSatPos);
  double P[9];
  model.covariance(surface(target), P);
  return ellipseConstruction(P, target, probability);
}

TEST(Ellipse2X1D, ProbabilityZeroCollapsesOntoTheTarget) {
  const GeoPoint t = kTargets[0];
  const Contour c = ellipse2x1d(t, 0.0);
  ASSERT_FALSE(c.null);
  ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, c.count);
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
    // The scale sqrt(-2 ln(1 - 0)) is 0, so each offset vanishes and adding it to the target must
    // leave its bits unchanged. Samples are interleaved as longitude, latitude.
    EXPECT_BIT_EQ(t.lon, c.values[k]) << k;
    EXPECT_BIT_EQ(t.lat, c.values[k + 1]) << k;
  }
}

TEST(Ellipse2X1D, ProbabilityOneIsInfiniteAndAboveOneIsNaN) {
  const Contour one = ellipse2x1d(kTargets[0], 1.0);
  ASSERT_FALSE(one.null);
  EXPECT_EQ(ELLIPSE_CONTOUR_LENGTH, one.count);
  ASSERT_EQ(static_cast<size_t>(ELLIPSE_CONTOUR_LENGTH), one.values.size());
  int infinite = 0;
  for (double v : one.values) {
    EXPECT_FALSE(std::isfinite(v)) << v;
    infinite += std::isinf(v) ? 1 : 0;
  }
  // At probability 1 the logarithm is of 0 and the scale is infinite. Infinity times a zero
  // offset, or infinity minus infinity, is NaN, so the loop accepts NaN while this line still
  // requires mostly infinities. Above 1 the logarithm's argument is negative (1 - 1.5 = -0.5),
  // which makes everything NaN.
  EXPECT_GT(infinite, ELLIPSE_CONTOUR_LENGTH / 2);

  const Contour above = ellipse2x1d(kTargets[0], 1.5);
  ASSERT_FALSE(above.null);
  EXPECT_EQ(ELLIPSE_CONTOUR_LENGTH, above.count);
  for (double v : above.values) EXPECT_TRUE(std::isnan(v)) << v;
}

TEST(Ellipse2X1D, TargetHeightChangesNothing) {
  const GeoPoint t = kTargets[1];
  const Contour base = ellipse2x1d(t, 0.95);
  for (double h : {1500.0, -300.0, 8.8e6}) {
    const Contour raised = ellipse2x1d(GeoPoint{t.lon, t.lat, h}, 0.95);
    ASSERT_EQ(base.count, raised.count);
    EXPECT_TRUE(BitEqualArrays(base.values.data(), raised.values.data(), base.values.size()))
        << "height " << h;
  }
}

class Ellipse2X1DTarget : public ::testing::TestWithParam<GeoPoint> {};

// The ellipse evaluates the very model of the map: the map's value at a
// node is the model's value at the same latitude and longitude, bit for bit.
TEST_P(Ellipse2X1DTarget, CovarianceIsTheMapsAtTheSameNode) {
  const GeoPoint t = GetParam();
  const Model2X1D model(kSat1, kSat2, kStation, kRef, kSigmaTime, kSigmaSatPos);
  double P[9];
  model.covariance(surface(t), P);

  // Equal minimum and maximum on both axes give a grid of one node, whatever the step.
  const GridRegion node{t.lat, t.lat, t.lon, t.lon};
  int32_t dims[2];
  double* g = GDOP_Matrix_2X1D(&kSat1, &kSat2, &kStation, &kRef, &node, 0.5, kSigmaTime,
                               kSigmaSatPos, dims);
  ASSERT_NE(nullptr, g);
  ASSERT_EQ(1, dims[0]);
  ASSERT_EQ(1, dims[1]);
  const double value = g[0];
  freeBuff(g);
  EXPECT_BIT_EQ(Model2X1D::gdop(P), value);

  // No variance along Up, so the horizontal axes carry the whole trace; the
  // semi-axis formulas lose about a^2/b^2 ulps (seen: 1e-13).
  constexpr double kRel = 1e-10;
  const EllipseConstruction e = ellipseConstruction(P, t, 0.95);
  EXPECT_NEAR_REL(value * value, e.a * e.a + e.b * e.b, kRel);
}

TEST_P(Ellipse2X1DTarget, SigmaScalingScalesTheAxesAndKeepsTheOrientation) {
  const GeoPoint t = GetParam();
  constexpr double kRel = 1e-12;     // a, b (seen: 7e-14)
  constexpr double kAbsPhi = 1e-12;  // rad
  const EllipseConstruction base = params2x1d(t, 0.95);
  for (double k : {2.0, 0.01, 37.5}) {
    // Both sigmas must grow by the same k. P then scales by k^2 and the axes by k, while k^2
    // cancels in 2C / (A - B) and phi stays. Scaling one sigma alone would change the mix of
    // errors and could turn the ellipse.
    const EllipseConstruction s = params2x1d(t, 0.95, k * kSigmaTime, k * kSigmaSatPos);
    EXPECT_NEAR_REL(k * base.a, s.a, kRel) << "k " << k;
    EXPECT_NEAR_REL(k * base.b, s.b, kRel) << "k " << k;
    EXPECT_NEAR(base.phi, s.phi, kAbsPhi) << "k " << k;
  }
}

// Back from degrees to metres with the local radii, every contour point
// lies at Mahalanobis distance sqrt(-2 ln(1 - p)) from the target.
TEST_P(Ellipse2X1DTarget, ContourLiesAtTheProbabilityMahalanobisDistance) {
  const GeoPoint t = GetParam();
  constexpr double kProbability = 0.5;
  constexpr double kRel = 1e-9;
  // For p = 0.5 this is sqrt(2 ln 2), about 1.1774.
  const double want = std::sqrt(-2.0 * std::log(1.0 - kProbability));
  const Contour c = ellipse2x1d(t, kProbability);
  ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, c.count);
  const EllipseConstruction e = params2x1d(t, kProbability);

  const double beta = t.lat * PI / 180.0;
  // Both radii of curvature share this root: the prime vertical one divides by w, the meridian one
  // by w^3. East also needs cos(beta), since a parallel shrinks toward the pole.
  const double w = std::sqrt(1.0 - EARTH_E2 * std::sin(beta) * std::sin(beta));
  const double primeVertical = EARTH_A / w;
  const double meridian = EARTH_A_ONE_MINUS_E2 / (w * w * w);
  const double det = e.A * e.B - e.C * e.C;
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
    const double east = (c.values[k] - t.lon) * PI / 180.0 * primeVertical * std::cos(beta);
    const double north = (c.values[k + 1] - t.lat) * PI / 180.0 * meridian;
    // The quadratic form with the inverse block [[B, -C], [-C, A]] / det. It uses neither phi nor
    // the semi-axes, so it checks the contour independently of them.
    const double d2 = (e.B * east * east - 2.0 * e.C * east * north + e.A * north * north) / det;
    EXPECT_NEAR_REL(want, std::sqrt(d2), kRel) << "sample " << k / 2;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Ellipse2X1DTarget, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<GeoPoint>& row) {
                           return "Target" + std::to_string(row.index);
                         });

// A zero block is round, so phi is 0; a = sqrt(0 / 2) = 0 but b = sqrt(0 / 0)
// is NaN, and so is every sample.
TEST(Ellipse2X1D, ZeroCovarianceAtTheReferenceStationIsNaN) {
  // The height is zero because surface() drops the target's height; otherwise target and reference
  // would be different points. With no timing error, the satellite position error left at 150 m
  // must cancel completely here.
  const GeoPoint ref{9.0, 47.0, 0.0};
  const EllipseConstruction e = params2x1d(ref, 0.5, 0.0, kSigmaSatPos, ref);
  for (double v : e.Pl) EXPECT_EQ(0.0, v);
  EXPECT_BIT_EQ(0.0, e.phi);
  EXPECT_BIT_EQ(0.0, e.a);
  EXPECT_TRUE(std::isnan(e.b));

  const Contour c = ellipse2x1d(ref, 0.5, 0.0, kSigmaSatPos, ref);
  ASSERT_FALSE(c.null);
  EXPECT_EQ(ELLIPSE_CONTOUR_LENGTH, c.count);
  // An undefined ellipse still yields a full-length buffer: it is reported through NaN samples,
  // not through a null pointer or a short count.
  EXPECT_EQ(static_cast<size_t>(ELLIPSE_CONTOUR_LENGTH), c.values.size());
  for (double v : c.values) EXPECT_TRUE(std::isnan(v)) << v;
}

}  // namespace
}  // namespace quorvane
