// Circular error (CEP50, R95) of a 2-D Gaussian and Ellipse_Parameters:
// against an independent quadrature of the density over the disc, a Monte
// Carlo with a fixed seed, the closed forms of the circular and the 1-D
// cases; the azimuth of the major axis; the ellipse numbers as the contour
// uses them; degenerate covariances and NULL pointers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "circular_error_256.h"
#include "core/circular_error.h"
#include "core/ellipse.h"
#include "core/ellipse_parameters.h"
#include "quorvane.h"

namespace quorvane {
namespace {

using Real = long double;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------------ reference

// Gauss-Legendre nodes and weights on [-1, 1], by Newton's method on the
// Legendre polynomial, in long double.
struct GaussLegendre {
  std::vector<Real> x, w;
  explicit GaussLegendre(int n) {
    const Real pi = 3.141592653589793238462643383279502884L;
    for (int i = 0; i < n; ++i) {
      Real z = std::cos(pi * (i + 0.75L) / (n + 0.5L));
      Real dp = 0;
      for (int it = 0; it < 100; ++it) {
        Real p0 = 1, p1 = z;
        for (int k = 2; k <= n; ++k) {
          const Real p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        dp = n * (z * p1 - p0) / (z * z - 1);
        const Real dz = p1 / dp;
        z -= dz;
        if (std::fabs(dz) < 1e-19L) break;
      }
      x.push_back(z);
      w.push_back(2 / ((1 - z * z) * dp * dp));
    }
  }
};

// P(X^2 + Y^2 <= R^2), X ~ N(0, a^2), Y ~ N(0, b^2), a >= b, integrated over
// the disc along x with the inner integral over y in closed form:
//   P = 2 * integral_0^{pi/2} phi_a(R cos u) R sin u erf(R sin u / (b sqrt 2)) du
// (x = R cos u). For small b the erf rises over u ~ b / R, so the panels are
// graded geometrically toward u = 0; each panel takes 24 Gauss-Legendre
// nodes. Independent of the library's angular form.
Real referenceProbability(Real a, Real b, Real R) {
  static const GaussLegendre gl(24);
  const Real halfPi = 1.570796326794896619231321691639751442L;
  const Real invSqrt2Pi = 0.398942280401432677939946059934381868L;
  const Real sqrt2 = 1.414213562373095048801688724209698079L;
  auto f = [&](Real u) {
    const Real x = R * std::cos(u), y = R * std::sin(u);
    const Real density = invSqrt2Pi / a * std::exp(-(x / a) * (x / a) / 2);
    const Real inner = b == 0 ? 1.0L : std::erf(y / (b * sqrt2));
    return 2 * density * y * inner;
  };
  std::vector<Real> edges = {0};
  Real u = std::min(halfPi, (b > 0 ? b / R : 1e-12L) * 1e-3L);
  while (u < halfPi) {
    edges.push_back(u);
    u *= 2;
  }
  edges.push_back(halfPi);
  Real sum = 0;
  for (size_t k = 0; k + 1 < edges.size(); ++k) {
    const Real lo = edges[k], hi = edges[k + 1];
    // Wide panels are split further so that none spans more than 0.1 rad.
    const int parts = static_cast<int>(std::ceil((hi - lo) / 0.1L));
    for (int p = 0; p < parts; ++p) {
      const Real l = lo + (hi - lo) * p / parts, h = lo + (hi - lo) * (p + 1) / parts;
      const Real mid = (l + h) / 2, half = (h - l) / 2;
      for (size_t i = 0; i < gl.x.size(); ++i) sum += gl.w[i] * half * f(mid + half * gl.x[i]);
    }
  }
  return sum;
}

// The radius with referenceProbability = p, by bisection to the last bit.
Real referenceRadius(Real a, Real b, Real p) {
  Real lo = 0, hi = 10 * a;
  for (int i = 0; i < 200 && hi - lo > 1e-19L * hi; ++i) {
    const Real mid = (lo + hi) / 2;
    (referenceProbability(a, b, mid) < p ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

// ------------------------------------------------------------------ CEP against the reference

struct AxisCase {
  std::string name;
  double a, b;  // standard deviations (m)
};

const std::vector<AxisCase> kAxes = {
    {"Circular", 1.0, 1.0},         {"Ratio0p9", 1.0, 0.9},
    {"Ratio0p5", 250.0, 125.0},     {"Ratio0p2", 1.0, 0.2},
    {"Ratio0p1", 3.0e4, 3.0e3},     {"Ratio1em2", 1.0, 1e-2},
    {"Ratio1em3", 1.0, 1e-3},       {"Ratio1em6", 5.0e2, 5.0e-4},
    {"Ratio1em9", 1.0, 1e-9},       {"OneDimensional", 7.0, 0.0},
    {"MinorFirst", 0.3, 1.7},       {"Tiny", 1e-200, 4e-201},
    {"Huge", 1e200, 3e199},
};

class CircularErrorAgainstReference : public ::testing::TestWithParam<AxisCase> {};

// The root within 1e-12 relative of the reference root (what is asked), and
// in fact within 1e-14; the probability within 1e-15 of the reference at
// radii from 0.3 a outward.
TEST_P(CircularErrorAgainstReference, RadiiAndProbabilitiesMatch) {
  const AxisCase& c = GetParam();
  const double major = std::max(c.a, c.b);
  const Real scale = major;  // the reference works in units of a
  const Real ratio = static_cast<Real>(std::min(c.a, c.b)) / scale;
  const CircularError circular(c.a, c.b);
  for (double p : {0.5, 0.95}) {
    const double want = static_cast<double>(referenceRadius(1, ratio, p) * scale);
    const double got = circular.radius(p);
    EXPECT_NEAR_REL(want, got, 1e-14) << "probability " << p;
  }
  for (double r : {0.3, 0.6745, 1.0, 1.5, 2.0, 3.0, 5.0}) {
    const double want = static_cast<double>(referenceProbability(1, ratio, r));
    EXPECT_NEAR(want, circular.probability(r * major), 1e-15) << "radius " << r << " a";
  }
}

INSTANTIATE_TEST_SUITE_P(Axes, CircularErrorAgainstReference, ::testing::ValuesIn(kAxes),
                         [](const ::testing::TestParamInfo<AxisCase>& row) {
                           return row.param.name;
                         });

// ------------------------------------------------------------------ node counts

// A figure for the test report, three significant digits.
std::string figure(double x) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%.3g", x);
  return buffer;
}

// The midpoint rule on the quarter turn in long double, Kahan-summed, so that
// only the quadrature's own error remains.
Real midpointMean(Real rho, Real s, int nodes) {
  const Real quarter = 1.570796326794896619231321691639751442L;
  Real sum = 0, carry = 0;
  for (int k = 0; k < nodes; ++k) {
    const Real psi = (k + 0.5L) * quarter / nodes;
    const Real c = std::cos(psi), sn = std::sin(psi);
    const Real y = std::exp(-s * 0.5L / (c * c + rho * rho * (sn * sn))) - carry;
    const Real t = sum + y;
    carry = (t - sum) - y;
    sum = t;
  }
  return sum / nodes;
}

// The node count chosen for each (b / a, s) keeps the midpoint rule within
// 1e-17 relative of the integral, on a sweep denser than, and offset from,
// the one that set the table: ratios uniform in [0, 1] and geometric toward
// 0, s geometric over the table's range. Four times the nodes is the
// integral here: the error falls at least geometrically with the count.
TEST(CircularErrorNodes, KeepTheQuadratureErrorBelow1em17) {
  std::vector<Real> ratios;
  for (int i = 0; i <= 240; ++i) ratios.push_back(i / 240.0L);
  for (int i = 0; i <= 36; ++i) ratios.push_back(1e-7L * std::pow(10.0L, i / 6.0L + 0.037L));
  int checked = 0;
  Real worst = 0;
  for (Real rho : ratios) {
    for (int j = 0; j <= 90; ++j) {
      const Real s = 0.01L * std::pow(2.0L, (j + 0.31L) * 13.0L / 91.0L);
      const int nodes = circularErrorNodes(static_cast<double>(rho), static_cast<double>(s),
                                           static_cast<double>(s));
      ASSERT_LE(nodes, CIRCULAR_ERROR_MAX_NODES);
      const Real want = midpointMean(rho, s, 4 * nodes);
      const Real error = std::fabs(midpointMean(rho, s, nodes) - want) / want;
      worst = std::max(worst, error);
      EXPECT_LE(error, 1e-17L) << "b/a " << static_cast<double>(rho) << " s "
                               << static_cast<double>(s) << " nodes " << nodes;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20000);
  RecordProperty("worst_relative_error", figure(static_cast<double>(worst)));
}

// A range of s takes the most nodes any s in it needs; below the table it
// is the most there are.
TEST(CircularErrorNodes, RangeTakesItsLargestCount) {
  for (double rho : {0.0, 0.03, 0.2, 0.75, 1.0}) {
    int most = 0;
    for (double s = 0.4; s <= 6.0; s *= 1.01) most = std::max(most, circularErrorNodes(rho, s, s));
    EXPECT_EQ(most, circularErrorNodes(rho, 0.4, 6.0)) << rho;
    EXPECT_EQ(CIRCULAR_ERROR_MAX_NODES, circularErrorNodes(rho, 0.005, 1.0)) << rho;
    EXPECT_EQ(circularErrorNodes(rho, 80.0, 80.0), circularErrorNodes(rho, 1e6, 1e6)) << rho;
  }
}

// Thin ellipses at s >= 100 (b / a)^2 take the series about the 1-D case in
// place of the quadrature, and circles below s = 0.01 short of that the
// integral across the minor axis: both against the independent disc
// quadrature over ratios from 1e-9 to 0.2 and radii from 0.001 a (the
// smaller side of the probability to 1e-15 relative, the other to two units
// in the last place).
TEST(CircularError, ThinEllipsesAndSmallCirclesMatchTheIntegral) {
  int series = 0, small = 0;
  for (int i = 0; i <= 24; ++i) {
    const double ratio = i == 0 ? 0.0 : 0.2 * std::pow(10.0, -(i - 1) * 8.3 / 23.0);
    const CircularError circular(1.0, ratio);
    for (int j = 0; j <= 48; ++j) {
      const double r = 0.001 * std::pow(9000.0, j / 48.0);  // 0.001 a to 9 a
      const bool bySeries = r * r >= 100.0 * ratio * ratio;
      if (!bySeries && r * r >= 0.01) continue;
      ++(bySeries ? series : small);
      const double want = static_cast<double>(referenceProbability(1, ratio, r));
      const double got = circular.probability(r);
      if (want < 0.5) {
        EXPECT_NEAR_REL(want, got, 1e-15) << "b/a " << ratio << " r " << r;
      } else {
        EXPECT_NEAR(want, got, 2.3e-16) << "b/a " << ratio << " r " << r;
      }
    }
  }
  EXPECT_GT(series, 600);
  EXPECT_GT(small, 100);
}

// ------------------------------------------------------------------ radii to 1e-15

struct RatioProbability {
  double ratio, probability;
};

std::vector<RatioProbability> ratioProbabilityTable() {
  std::vector<RatioProbability> rows;
  for (double ratio : {0.0, 1e-9, 1e-6, 1e-3, 0.003, 0.005, 0.01, 0.03, 0.06, 0.1, 0.15, 0.2, 0.3, 0.45, 0.6,
                       0.75, 0.9, 0.97, 0.999, 1.0}) {
    for (double p : {0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999}) {
      rows.push_back({ratio, p});
    }
  }
  return rows;
}

class CircularErrorToTheLastBits : public ::testing::TestWithParam<RatioProbability> {};

// radius() within 1e-15 of the independent disc quadrature's root, and
// probability() at that radius within two units in the last place; for a = b
// and b = 0 the closed forms a sqrt(-2 ln(1 - p)) and erf agree too.
TEST_P(CircularErrorToTheLastBits, RadiusAndProbabilityMatchTheIntegral) {
  const RatioProbability& c = GetParam();
  const double a = 3.5;
  const CircularError circular(a, c.ratio * a);
  const Real want = referenceRadius(1, c.ratio, c.probability);
  const double got = circular.radius(c.probability);
  EXPECT_NEAR_REL(static_cast<double>(want * a), got, 1e-15);
  EXPECT_NEAR(c.probability, circular.probability(static_cast<double>(want * a)), 2.3e-16);
  if (c.ratio == 1.0) {
    const Real closed = std::sqrt(-2 * std::log(1 - static_cast<Real>(c.probability)));
    EXPECT_NEAR_REL(static_cast<double>(closed * a), got, 1e-15);
  }
  if (c.ratio == 0.0) {
    // erf(R / (a sqrt 2)) = p, solved in long double.
    Real lo = 0, hi = 10;
    for (int i = 0; i < 200; ++i) {
      const Real mid = (lo + hi) / 2;
      (std::erf(mid / 1.414213562373095048801688724209698079L) < c.probability ? lo : hi) = mid;
    }
    EXPECT_NEAR_REL(static_cast<double>(lo * a), got, 1e-15);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CircularErrorToTheLastBits,
                         ::testing::ValuesIn(ratioProbabilityTable()),
                         [](const ::testing::TestParamInfo<RatioProbability>& row) {
                           char buffer[64];
                           snprintf(buffer, sizeof buffer, "Ratio%gP%g", row.param.ratio,
                                    row.param.probability);
                           std::string name = buffer;
                           for (char& ch : name) {
                             if (ch == '.' || ch == '-') ch = '_';
                           }
                           return name;
                         });

// ------------------------------------------------------------------ against the 256-node values

// The radii within 2e-15 of the values the 256-node rule gave, over a dense
// sweep of axis ratios, at CEP50, R95 and probabilities from 0.25 up (the
// radii of 0.3 a and beyond, where 256 nodes held the integral); the
// probabilities within three units in the last place at radii from 0.3 a.
TEST(CircularError, MatchesThe256NodeValues) {
  double worstRadius = 0.0, worstProbability = 0.0;
  for (int i = 0; i <= 1024; ++i) {
    const double ratio = i < 1000 ? i / 1000.0 : std::pow(10.0, -(i - 999) / 3.0);
    const double a = 120.0;
    const CircularError now(a, ratio * a);
    const quorvane_test::CircularError256 before(a, ratio * a);
    for (double p : {0.5, 0.95, 0.25, 0.75, 0.99, 0.999999}) {
      const double want = before.radius(p), got = now.radius(p);
      worstRadius = std::max(worstRadius, std::fabs(got - want) / want);
      EXPECT_NEAR_REL(want, got, 2e-15) << "b/a " << ratio << " p " << p;
    }
    for (double r : {0.3, 0.7, 1.3, 2.9, 6.0}) {
      const double want = before.probability(r * a), got = now.probability(r * a);
      worstProbability = std::max(worstProbability, std::fabs(got - want));
      EXPECT_NEAR(want, got, 3.4e-16) << "b/a " << ratio << " r " << r;
    }
  }
  RecordProperty("worst_radius", figure(worstRadius));
  RecordProperty("worst_probability", figure(worstProbability));
}

// ------------------------------------------------------------------ closed forms

// a = b: P(R) = 1 - exp(-R^2 / (2 a^2)), so R = a sqrt(-2 ln(1 - p)).
TEST(CircularError, CircularCaseHasTheClosedForm) {
  for (double a : {1.0, 0.37, 1234.5, 1e-12, 1e12}) {
    EXPECT_NEAR_REL(a * std::sqrt(2.0 * std::log(2.0)), circularErrorRadius(a, a, 0.5), 1e-12);
    EXPECT_NEAR_REL(a * std::sqrt(-2.0 * std::log(1.0 - 0.95)), circularErrorRadius(a, a, 0.95),
                    1e-12);
  }
}

// b = 0: the 1-D Gaussian, R = a * Phi^-1((1 + p) / 2); b -> 0 reaches it
// continuously, with a correction of order (b / a)^2.
TEST(CircularError, OneDimensionalLimit) {
  const double z50 = 0.67448975019608174;  // Phi^-1(0.75)
  const double z95 = 1.9599639845400542;   // Phi^-1(0.975)
  EXPECT_NEAR_REL(z50, circularErrorRadius(1.0, 0.0, 0.5), 1e-14);
  EXPECT_NEAR_REL(z95, circularErrorRadius(1.0, 0.0, 0.95), 1e-14);
  EXPECT_NEAR_REL(4.0 * z95, circularErrorRadius(0.0, 4.0, 0.95), 1e-14);
  for (double b : {1e-3, 1e-5, 1e-8}) {
    const double rel = std::max(2.0 * b * b, 1e-15);
    EXPECT_NEAR_REL(z50, circularErrorRadius(1.0, b, 0.5), rel) << "b " << b;
    EXPECT_NEAR_REL(z95, circularErrorRadius(1.0, b, 0.95), rel) << "b " << b;
  }
  // erf itself for b = 0, from 0.3 a outward.
  for (double r : {0.3, 0.5, 1.0, 2.5}) {
    EXPECT_NEAR(std::erf(r / std::sqrt(2.0)), circularProbability(1.0, 0.0, r), 2e-16);
  }
}

// CEP grows with the minor axis from the 1-D value to the circular one.
TEST(CircularError, RadiusRisesWithTheMinorAxis) {
  double previous = 0.0;
  for (double b = 0.0; b <= 1.0; b += 1.0 / 64) {
    const double r = circularErrorRadius(1.0, b, 0.5);
    EXPECT_GT(r, previous) << "b " << b;
    previous = r;
  }
}

// ------------------------------------------------------------------ Monte Carlo

// The fraction of samples inside the radius. With N = 2^20 samples the
// binomial standard deviation is sqrt(p (1 - p) / N): 4.9e-4 at 0.5, 2.1e-4
// at 0.95; the test allows 4.5 of them.
TEST(CircularError, MonteCarloFractionsMatch) {
  std::mt19937_64 rng(20240607);
  std::normal_distribution<double> normal(0.0, 1.0);
  constexpr int kSamples = 1 << 20;
  for (const AxisCase& c : {AxisCase{"Elongated", 3.0, 1.0}, AxisCase{"Thin", 10.0, 0.05},
                            AxisCase{"Round", 2.0, 1.9}}) {
    const double cep = circularErrorRadius(c.a, c.b, 0.5);
    const double r95 = circularErrorRadius(c.a, c.b, 0.95);
    int inCep = 0, inR95 = 0;
    for (int i = 0; i < kSamples; ++i) {
      const double x = c.a * normal(rng), y = c.b * normal(rng);
      const double d = std::sqrt(x * x + y * y);
      inCep += d <= cep;
      inR95 += d <= r95;
    }
    const double n = kSamples;
    EXPECT_NEAR(0.5, inCep / n, 4.5 * std::sqrt(0.25 / n)) << c.name;
    EXPECT_NEAR(0.95, inR95 / n, 4.5 * std::sqrt(0.95 * 0.05 / n)) << c.name;
  }
}

// ------------------------------------------------------------------ degenerate

TEST(CircularError, DegenerateInputsGiveNaN) {
  for (double p : {0.5, 0.95}) {
    EXPECT_TRUE(std::isnan(circularErrorRadius(kNaN, 1.0, p)));
    EXPECT_TRUE(std::isnan(circularErrorRadius(1.0, kNaN, p)));
    EXPECT_TRUE(std::isnan(circularErrorRadius(0.0, 0.0, p)));
    EXPECT_TRUE(std::isnan(circularErrorRadius(-1.0, 0.5, p)));
    EXPECT_TRUE(std::isnan(circularErrorRadius(kInf, kInf, p)));
    EXPECT_EQ(kInf, circularErrorRadius(kInf, 1.0, p));
  }
  for (double p : {0.0, 1.0, -0.5, 1.5, kNaN}) {
    EXPECT_TRUE(std::isnan(circularErrorRadius(1.0, 0.5, p))) << p;
  }
  EXPECT_EQ(0.0, circularProbability(1.0, 0.5, 0.0));
  EXPECT_EQ(1.0, circularProbability(1.0, 0.5, kInf));
  EXPECT_TRUE(std::isnan(circularProbability(1.0, 0.5, -1.0)));
}

// ------------------------------------------------------------------ Ellipse_Parameters

// A symmetric P whose East-North block at lon 0, lat 0 (East = y,
// North = z there) is [[east, c], [c, north]].
std::vector<double> blockAtOrigin(double east, double north, double c) {
  return {5.0, 0.0, 0.0, 0.0, east, c, 0.0, c, north};
}

const GeoPoint kOrigin{0.0, 0.0, 0.0};
constexpr double kDegToRad = 0.017453292519943295;  // pi / 180

struct AzimuthCase {
  std::string name;
  double east, north, c;
  double azimuth;  // degrees clockwise from North
};

class EllipseAzimuth : public ::testing::TestWithParam<AzimuthCase> {};

TEST_P(EllipseAzimuth, MajorAxisDirection) {
  const AzimuthCase& c = GetParam();
  const std::vector<double> P = blockAtOrigin(c.east, c.north, c.c);
  EllipseParameters out;
  ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P.data(), &kOrigin, 0.5, &out));
  EXPECT_NEAR(c.azimuth, out.azimuthDeg, 1e-12);
  EXPECT_GE(out.azimuthDeg, 0.0);
  EXPECT_LT(out.azimuthDeg, 180.0);
  EXPECT_FALSE(std::signbit(out.azimuthDeg));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, EllipseAzimuth,
    ::testing::ValuesIn(std::vector<AzimuthCase>{
        {"East", 9.0, 4.0, 0.0, 90.0},
        {"North", 4.0, 9.0, 0.0, 0.0},
        {"NorthEastEqualVariances", 4.0, 4.0, 1.0, 45.0},
        {"NorthWestEqualVariances", 4.0, 4.0, -1.0, 135.0},
        // Major axis 30 degrees from East toward North: azimuth 60.
        {"Thirty", 7.0 + 3.0 * 0.5, 7.0 - 3.0 * 0.5, 3.0 * std::sqrt(3.0) / 2.0, 60.0},
        // 120 degrees from East (north-west): azimuth 150; then A < B.
        {"OneTwenty", 7.0 - 3.0 * 0.5, 7.0 + 3.0 * 0.5, -3.0 * std::sqrt(3.0) / 2.0, 150.0},
        // 100 degrees from East: azimuth 170, near the wrap.
        {"Hundred", 7.0 + 3.0 * std::cos(200.0 * kDegToRad),
         7.0 - 3.0 * std::cos(200.0 * kDegToRad), 3.0 * std::sin(200.0 * kDegToRad),
         170.0},
        // -10 degrees from East (south of east): azimuth 100.
        {"MinusTen", 7.0 + 3.0 * std::cos(-20.0 * kDegToRad),
         7.0 - 3.0 * std::cos(-20.0 * kDegToRad), 3.0 * std::sin(-20.0 * kDegToRad),
         100.0},
    }),
    [](const ::testing::TestParamInfo<AzimuthCase>& row) { return row.param.name; });

// The numbers the contour uses, bit for bit, at targets away from the
// origin too, and CEP/R95 from the same semi-axes.
TEST(EllipseParametersExport, SharesTheContoursNumbers) {
  const std::vector<double> P = {2.7e5, 2.1e5, -1.4e5, 2.1e5, 1.9e5, -1.2e5, -1.4e5, -1.2e5, 8.8e4};
  for (const GeoPoint& target : {GeoPoint{0.0, 0.0, 0.0}, GeoPoint{8.5, 47.25, 0.0},
                                 GeoPoint{-120.0, -33.0, 500.0}}) {
    for (double probability : {0.0, 0.3935, 0.95, 1.0}) {
      const EllipseConstruction e = ellipseConstruction(P.data(), target, probability);
      EllipseParameters out;
      ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P.data(), &target, probability, &out));
      EXPECT_BIT_EQ(e.Pl[0], out.eastVariance);
      EXPECT_BIT_EQ(e.Pl[4], out.northVariance);
      EXPECT_BIT_EQ(e.Pl[1], out.eastNorthCovariance);
      EXPECT_BIT_EQ(e.a, out.sigmaMajor);
      EXPECT_BIT_EQ(e.b, out.sigmaMinor);
      EXPECT_BIT_EQ(e.phi, out.phi);
      EXPECT_BIT_EQ(e.kappa, out.kappa);
      EXPECT_BIT_EQ(circularErrorRadius(e.a, e.b, 0.5), out.cep50);
      EXPECT_BIT_EQ(circularErrorRadius(e.a, e.b, 0.95), out.r95);
      // a^2 + b^2 is the horizontal trace; CEP50 lies between the 1-D and
      // the circular values of its semi-axes.
      EXPECT_NEAR_REL(out.eastVariance + out.northVariance,
                      out.sigmaMajor * out.sigmaMajor + out.sigmaMinor * out.sigmaMinor, 1e-12);
      EXPECT_GT(out.cep50, 0.6744897501960817 * out.sigmaMajor);
      EXPECT_LT(out.cep50, 1.1774100225154747 * out.sigmaMajor);
    }
  }
}

// The probability level reaches kappa alone.
TEST(EllipseParametersExport, ProbabilityReachesKappaOnly) {
  const std::vector<double> P = blockAtOrigin(9.0, 4.0, 1.5);
  EllipseParameters lo, hi;
  ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P.data(), &kOrigin, 0.1, &lo));
  ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P.data(), &kOrigin, 0.99, &hi));
  EXPECT_BIT_EQ(lo.cep50, hi.cep50);
  EXPECT_BIT_EQ(lo.r95, hi.r95);
  EXPECT_BIT_EQ(lo.azimuthDeg, hi.azimuthDeg);
  EXPECT_BIT_EQ(lo.sigmaMajor, hi.sigmaMajor);
  EXPECT_BIT_EQ(std::sqrt(-2.0 * std::log(1.0 - 0.99)), hi.kappa);
}

struct DegenerateCase {
  std::string name;
  std::vector<double> P;
  bool axesNaN;  // a, b, phi, azimuth NaN as well as CEP/R95
};

class EllipseParametersDegenerate : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(EllipseParametersDegenerate, GiveNaNWhereTheyReach) {
  const DegenerateCase& c = GetParam();
  EllipseParameters out;
  ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(c.P.data(), &kOrigin, 0.5, &out));
  EXPECT_TRUE(std::isnan(out.cep50));
  EXPECT_TRUE(std::isnan(out.r95));
  if (c.axesNaN) {
    EXPECT_TRUE(std::isnan(out.sigmaMajor));
    EXPECT_TRUE(std::isnan(out.phi));
    EXPECT_TRUE(std::isnan(out.azimuthDeg));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Covariances, EllipseParametersDegenerate,
    ::testing::ValuesIn(std::vector<DegenerateCase>{
        // A zero block is round (phi 0) with a = 0 and b = 0 / 0.
        {"Zero", std::vector<double>(9, 0.0), false},
        {"NaN", std::vector<double>(9, kNaN), true},
        {"OneNaNEntry", {1.0, 0.0, 0.0, 0.0, kNaN, 0.0, 0.0, 0.0, 1.0}, true},
    }),
    [](const ::testing::TestParamInfo<DegenerateCase>& row) { return row.param.name; });

TEST(EllipseParametersExport, NullPointersWriteNothing) {
  const std::vector<double> P = blockAtOrigin(9.0, 4.0, 1.5);
  EllipseParameters out;
  out.cep50 = -7.0;
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Ellipse_Parameters(nullptr, &kOrigin, 0.5, &out));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Ellipse_Parameters(P.data(), nullptr, 0.5, &out));
  EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Ellipse_Parameters(P.data(), &kOrigin, 0.5, nullptr));
  EXPECT_EQ(-7.0, out.cep50);
}

}  // namespace
}  // namespace quorvane
