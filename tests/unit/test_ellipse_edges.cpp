// The ellipse at its edges: thin and rank-one blocks against an independent
// eigen-decomposition, round blocks, and contours at and near the poles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "core/circular_error.h"
#include "core/constants.h"
#include "core/ellipse.h"
#include "core/geodetic.h"
#include "core/mat3.h"
#include "quorvane.h"

namespace quorvane {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// P whose East-North block at lon 0, lat 0 (East = y, North = z there, with
// exact zeros and ones in the frame) is [[east, c], [c, north]].
std::vector<double> blockAtOrigin(double east, double north, double c) {
  return {5.0, 0.0, 0.0, 0.0, east, c, 0.0, c, north};
}

const GeoPoint kOrigin{0.0, 0.0, 0.0};

// One Jacobi rotation in long double: the eigenvalues of [[A, C], [C, B]]
// and the angle of the first one's axis from East toward North.
struct Eigen {
  long double major, minor, angle;
};

Eigen jacobi(double A, double B, double C) {
  const long double a = A, b = B, c = C;
  const long double t = 0.5L * std::atan2(2.0L * c, a - b);
  const long double cs = std::cos(t), sn = std::sin(t);
  const long double l1 = a * cs * cs + 2.0L * c * sn * cs + b * sn * sn;
  const long double l2 = a * sn * sn - 2.0L * c * sn * cs + b * cs * cs;
  return l1 >= l2 ? Eigen{l1, l2, t} : Eigen{l2, l1, t + 1.5707963267948966192L};
}

struct ThinCase {
  std::string name;
  double ratio;     // b / a
  double turnDeg;   // major axis from East toward North (degrees)
};

class ThinEllipse : public ::testing::TestWithParam<ThinCase> {};

// a = 10 m; the block is the rotated diagonal one, rounded to doubles.
// a is good to a few ulp. b^2 is good to a few ulp of a^2, as well as the
// rounded block itself defines it; it is never NaN and never negative.
TEST_P(ThinEllipse, AxesMatchAnIndependentEigenDecomposition) {
  const ThinCase& c = GetParam();
  const long double a2 = 100.0L, b2 = a2 * c.ratio * c.ratio;
  const long double t = c.turnDeg * 3.14159265358979323846L / 180.0L;
  const long double cs = std::cos(t), sn = std::sin(t);
  const double A = static_cast<double>(a2 * cs * cs + b2 * sn * sn);
  const double B = static_cast<double>(a2 * sn * sn + b2 * cs * cs);
  const double C = static_cast<double>((a2 - b2) * sn * cs);
  const std::vector<double> P = blockAtOrigin(A, B, C);

  const EllipseConstruction e = ellipseConstruction(P.data(), kOrigin, 0.95);
  const Eigen want = jacobi(A, B, C);
  EXPECT_NEAR(static_cast<double>(std::sqrt(want.major)), e.a, 4.0 * kEps * e.a);
  ASSERT_TRUE(e.b >= 0.0) << e.b;
  EXPECT_NEAR(static_cast<double>(want.minor), e.b * e.b, 8.0 * kEps * (e.a * e.a));
  if (c.ratio == 0.0 && c.turnDeg == 0.0) {
    EXPECT_BIT_EQ(0.0, e.b);
  }

  EllipseParameters out;
  ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P.data(), &kOrigin, 0.95, &out));
  const double minor = static_cast<double>(std::sqrt(std::fmax(want.minor, 0.0L)));
  const double major = static_cast<double>(std::sqrt(want.major));
  // CEP50 moves by (b/a)^2 / 4 relative with b: the error in b above is
  // invisible in it.
  EXPECT_NEAR_REL(circularErrorRadius(major, minor, 0.5), out.cep50, 1e-13);
  EXPECT_NEAR_REL(circularErrorRadius(major, minor, 0.95), out.r95, 1e-13);
  if (c.ratio < 1.0) {
    const double wantAzimuth =
        std::fmod(450.0 - static_cast<double>(want.angle * 180.0L / 3.14159265358979323846L),
                  180.0);
    EXPECT_NEAR(wantAzimuth, out.azimuthDeg, 1e-9);  // degrees
  }

  // The contour of a thin or rank-one block is drawn: no NaN.
  int32_t count = 0;
  double* contour = makeEllipseContour(P.data(), &kOrigin, 0.95, &count);
  ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, count);
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; ++k) ASSERT_TRUE(std::isfinite(contour[k])) << k;
  freeBuff(contour);
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, ThinEllipse,
    ::testing::ValuesIn(std::vector<ThinCase>{
        {"Round", 1.0, 0.0},            {"Ratio1e3", 1e-3, 0.0},
        {"Ratio1e7", 1e-7, 0.0},        {"Ratio1e9", 1e-9, 0.0},
        {"RankOne", 0.0, 0.0},          {"Turned45Ratio1e3", 1e-3, 45.0},
        {"Turned45Ratio1e7", 1e-7, 45.0}, {"Turned45Ratio1e9", 1e-9, 45.0},
        {"Turned45RankOne", 0.0, 45.0}, {"Turned30Ratio1e7", 1e-7, 30.0},
        {"Turned120RankOne", 0.0, 120.0},
    }),
    [](const ::testing::TestParamInfo<ThinCase>& row) { return row.param.name; });

// Measured: an East variance of 100 m^2 and nothing else gave a = NaN and
// CEP50 NaN; turned 45 degrees it gave a = 11.3137 and CEP50 7.631.
TEST(ThinEllipseRegression, OneDimensionalBlockGivesTheOneDimensionalNumbers) {
  const std::vector<double> blocks[] = {blockAtOrigin(100.0, 0.0, 0.0),
                                        blockAtOrigin(50.0, 50.0, 50.0)};
  for (const std::vector<double>& P : blocks) {
    EllipseParameters out;
    ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P.data(), &kOrigin, 0.5, &out));
    EXPECT_NEAR(10.0, out.sigmaMajor, 1e-14);
    EXPECT_NEAR(0.0, out.sigmaMinor, 1e-6);  // m: 0, or the rounding of 50 * 50 - 50^2
    EXPECT_NEAR(6.744897501960817, out.cep50, 1e-12);  // m, 0.6745 a
    EXPECT_NEAR(19.59963984540054, out.r95, 1e-12);    // m, 1.96 a
  }
}

// Measured: a = 1234.5 m along East at lon 12.49, lat 41.9, rotated into
// ECEF and back, left a North variance of -1.3e-12 m^2 and made a, b, CEP50
// and R95 NaN. A variance that rounds below zero is a direction without
// error.
TEST(ThinEllipseRegression, RankOneBlockRoundedBelowZeroIsRankOne) {
  const GeoPoint target{12.49, 41.9, 0.0};
  const double l = (target.lon * PI) / 180.0, b = (target.lat * PI) / 180.0;
  const double M[9] = {-std::sin(l),
                       std::cos(l),
                       0.0,
                       -std::sin(b) * std::cos(l),
                       -std::sin(b) * std::sin(l),
                       std::cos(b),
                       std::cos(b) * std::cos(l),
                       std::cos(b) * std::sin(l),
                       std::sin(b)};
  const double a = 1234.5;
  const double local[9] = {a * a, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  // P = M^T local M in ECEF, and back: the round trip's North variance.
  double Mt[9], W[9], P[9], back[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) Mt[3 * i + j] = M[3 * j + i];
  }
  mat3Mul(local, M, W);
  mat3Mul(Mt, W, P);
  mat3MulTransB(P, M, W);
  mat3Mul(M, W, back);
  ASSERT_LT(back[4], 0.0) << "the case needs a North variance rounded below zero";

  EllipseParameters out;
  ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P, &target, 0.5, &out));
  EXPECT_NEAR_REL(a, out.sigmaMajor, 1e-12);
  EXPECT_BIT_EQ(0.0, out.sigmaMinor);
  EXPECT_BIT_EQ(0.0, out.northVariance);
  EXPECT_NEAR(90.0, out.azimuthDeg, 1e-9);                    // degrees: along East
  EXPECT_NEAR_REL(0.6744897501960817 * a, out.cep50, 1e-12);  // m, 1-D
  EXPECT_NEAR_REL(1.959963984540054 * a, out.r95, 1e-12);     // m, 1-D
  int32_t count = 0;
  double* contour = makeEllipseContour(P, &target, 0.5, &count);
  ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, count);
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; ++k) ASSERT_TRUE(std::isfinite(contour[k])) << k;
  freeBuff(contour);
}

// A P that is no covariance keeps its NaN: a North variance far below the
// rounding of the trace.
TEST(ThinEllipseRegression, NegativeVarianceBeyondRoundingStaysNaN) {
  const std::vector<double> P = blockAtOrigin(100.0, -1e-6, 0.0);
  EllipseParameters out;
  ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P.data(), &kOrigin, 0.5, &out));
  EXPECT_TRUE(std::isnan(out.sigmaMajor));
  EXPECT_TRUE(std::isnan(out.cep50));
}

// A round block: atan(0 / 0) used to make phi and with it the whole contour
// NaN. A circle has every orientation; phi is 0.
TEST(RoundEllipse, HasPhiZeroAndACircularContour) {
  for (double c : {0.0, -0.0}) {
    const std::vector<double> P = blockAtOrigin(400.0, 400.0, c);
    const EllipseConstruction e = ellipseConstruction(P.data(), kOrigin, 0.5);
    EXPECT_BIT_EQ(0.0, e.phi);
    EXPECT_BIT_EQ(20.0, e.a);
    EXPECT_BIT_EQ(20.0, e.b);
    int32_t count = 0;
    double* contour = makeEllipseContour(P.data(), &kOrigin, 0.5, &count);
    ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, count);
    const double radius = e.kappa * 20.0;  // m
    for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
      const double east = contour[k] * PI / 180.0 * EARTH_A;
      const double north = contour[k + 1] * PI / 180.0 * EARTH_A_ONE_MINUS_E2;
      EXPECT_NEAR_REL(radius, std::hypot(east, north), 1e-12) << "sample " << k / 2;
    }
    freeBuff(contour);
  }
}

// ------------------------------------------------------------------ poles

// Each sample's East/North offset in the target's tangent plane, recovered
// from its longitude and latitude: the point on the sample's ellipsoid
// normal that lies in the plane, projected on East and North.
void tangentOffsets(const EllipseConstruction& e, const GeoPoint& target, double lon, double lat,
                    double* east, double* north) {
  const GeoPoint t{target.lon, target.lat, 0.0}, s{lon, lat, 0.0};
  EcefPoint T, S;
  geodeticToEcef(&t, &T);
  geodeticToEcef(&s, &S);
  const double B = lat * DEG_TO_RAD, L = lon * DEG_TO_RAD;
  const double us[3] = {std::cos(B) * std::cos(L), std::cos(B) * std::sin(L), std::sin(B)};
  const double* up = e.M + 6;
  const double d[3] = {S.x - T.x, S.y - T.y, S.z - T.z};
  const double h = -(d[0] * up[0] + d[1] * up[1] + d[2] * up[2]) /
                   (us[0] * up[0] + us[1] * up[1] + us[2] * up[2]);
  const double x[3] = {d[0] + h * us[0], d[1] + h * us[1], d[2] + h * us[2]};
  *east = x[0] * e.M[0] + x[1] * e.M[1] + x[2] * e.M[2];
  *north = x[0] * e.M[3] + x[1] * e.M[4] + x[2] * e.M[5];
}

// A 2 km x 500 m ellipse (one sigma), major axis 30 degrees from East,
// given in the local frame and carried to ECEF at the target.
std::vector<double> localBlockAt(const GeoPoint& target, double a, double b, double turnDeg) {
  const double t = turnDeg * 3.14159265358979323846 / 180.0;
  const double A = a * a * std::cos(t) * std::cos(t) + b * b * std::sin(t) * std::sin(t);
  const double Bn = a * a * std::sin(t) * std::sin(t) + b * b * std::cos(t) * std::cos(t);
  const double C = (a * a - b * b) * std::sin(t) * std::cos(t);
  const double local[9] = {A, C, 0.0, C, Bn, 0.0, 0.0, 0.0, 1.0};
  const EllipseConstruction frame = ellipseConstruction(local, target, 0.5);  // only its M
  // P = M^T * local * M
  std::vector<double> P(9, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) P[3 * i + j] += frame.M[3 * k + i] * local[3 * k + l] * frame.M[3 * l + j];
  return P;
}

// The contour drawn with the degrees-per-metre scales at the target.
std::vector<double> scalesRing(const EllipseConstruction& e, const GeoPoint& target) {
  const double beta = (target.lat * PI) / 180.0;
  const double w = std::sqrt(1.0 - EARTH_E2 * (std::sin(beta) * std::sin(beta)));
  const double parallel = (EARTH_A / w) * std::cos(beta);
  const double meridian = EARTH_A_ONE_MINUS_E2 / ((w * w) * w);
  std::vector<double> ring(ELLIPSE_CONTOUR_LENGTH);
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
    const double t = static_cast<double>(k) * ELLIPSE_ANGLE_STEP;
    const double u = e.alongPhi * std::cos(t), v = e.acrossPhi * std::sin(t);
    const double east = e.kappa * (u * e.cosPhi - v * e.sinPhi);
    const double north = e.kappa * (u * e.sinPhi + v * e.cosPhi);
    ring[k] = target.lon + ((east / parallel) * 180.0) / PI;
    ring[k + 1] = target.lat + ((north / meridian) * 180.0) / PI;
  }
  return ring;
}

enum class Ring {
  Scales,   // the scales at the target keep the ring on the globe: kept as ever
  Tangent,  // they would not: drawn through the tangent plane
  None,     // the ellipse encloses the pole: NaN contour
};

struct PoleCase {
  std::string name;
  GeoPoint target;
  double a, b, turnDeg;  // one-sigma axes (m), major axis from East toward North
  Ring ring;
};

class PoleContour : public ::testing::TestWithParam<PoleCase> {};

TEST_P(PoleContour, ValidOrNaNAndTheParametersStayValid) {
  const PoleCase& c = GetParam();
  const std::vector<double> P = localBlockAt(c.target, c.a, c.b, c.turnDeg);
  constexpr double kProbability = 0.95;
  int32_t count = 0;
  double* contour = makeEllipseContour(P.data(), &c.target, kProbability, &count);
  ASSERT_NE(nullptr, contour);
  ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, count);
  const std::vector<double> values(contour, contour + ELLIPSE_CONTOUR_LENGTH);
  freeBuff(contour);

  EllipseParameters out;
  ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P.data(), &c.target, kProbability, &out));
  EXPECT_NEAR_REL(c.a, out.sigmaMajor, 1e-9);
  EXPECT_NEAR(c.b, out.sigmaMinor, 1e-6 * c.a);
  EXPECT_TRUE(std::isfinite(out.azimuthDeg));
  EXPECT_TRUE(out.cep50 > 0.0 && out.r95 > out.cep50);

  if (c.ring == Ring::None) {
    for (double v : values) EXPECT_TRUE(std::isnan(v)) << v;
    return;
  }
  const EllipseConstruction e = ellipseConstruction(P.data(), c.target, kProbability);
  double east, north;
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
    const double lon = values[k], lat = values[k + 1];
    ASSERT_TRUE(std::isfinite(lon) && std::isfinite(lat)) << "sample " << k / 2;
    EXPECT_LE(std::fabs(lat), 90.0) << "sample " << k / 2;
    EXPECT_LT(std::fabs(lon - c.target.lon), 180.0) << "sample " << k / 2;
  }
  if (c.ring == Ring::Scales) {
    const std::vector<double> want = scalesRing(e, c.target);
    for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; ++k) EXPECT_BIT_EQ(want[k], values[k]);
    return;
  }
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
    const double lon = values[k], lat = values[k + 1];
    // Each sample is where its tangent-plane offset says: Mahalanobis
    // distance kappa in the ellipse's axes.
    tangentOffsets(e, c.target, lon, lat, &east, &north);
    const double u = east * e.cosPhi + north * e.sinPhi;
    const double v = -east * e.sinPhi + north * e.cosPhi;
    const double d = std::hypot(u / e.alongPhi, v / e.acrossPhi);
    EXPECT_NEAR_REL(e.kappa, d, 1e-6) << "sample " << k / 2;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, PoleContour,
    ::testing::ValuesIn(std::vector<PoleCase>{
        {"NorthPole", {0.0, 90.0, 0.0}, 2000.0, 500.0, 30.0, Ring::None},
        {"SouthPole", {25.0, -90.0, 0.0}, 2000.0, 500.0, 30.0, Ring::None},
        {"Lat89_9999", {0.0, 89.9999, 0.0}, 2000.0, 500.0, 30.0, Ring::None},
        // 4.9 km at 95 %, 11.1 km from the pole: the scales still draw it
        // on the globe (25 degrees round), and they keep their values.
        {"Lat89_9", {0.0, 89.9, 0.0}, 2000.0, 500.0, 30.0, Ring::Scales},
        {"LatMinus89_9", {-170.0, -89.9, 0.0}, 2000.0, 500.0, 30.0, Ring::Scales},
        {"Lat89_9AlongMeridian", {40.0, 89.9, 0.0}, 2000.0, 500.0, 90.0, Ring::Scales},
        // 49 km at 95 % along the parallel 11.1 km from the pole, 1.2 km
        // wide: the scales would take it 250 degrees round; the plane draws
        // it beside the pole.
        {"Lat89_9LongAlongTheParallel", {40.0, 89.9, 0.0}, 2.0e4, 500.0, 0.0, Ring::Tangent},
        // A long thin ellipse along the parallel, 1.1 km from the pole and
        // 245 m wide at 95 %: its longitudes reach 77 degrees round, yet it
        // encloses nothing.
        {"Lat89_99BesidePole", {10.0, 89.99, 0.0}, 2000.0, 100.0, 0.0, Ring::Tangent},
        // The same across the meridian through the pole: it encloses it.
        {"Lat89_99AcrossPole", {10.0, 89.99, 0.0}, 2000.0, 100.0, 90.0, Ring::None},
        // A 1000 km ellipse at 60 stays on the globe: the scales' values.
        {"Lat60Vast", {-30.0, 60.0, 0.0}, 4.0e5, 2.0e5, 10.0, Ring::Scales},
    }),
    [](const ::testing::TestParamInfo<PoleCase>& row) { return row.param.name; });

// Ordinary ellipses keep the degrees-per-metre scales at the target,
// bit for bit.
TEST(PoleContour, OrdinaryLatitudeUsesTheScalesAtTheTarget) {
  const GeoPoint target{9.0, 47.0, 0.0};
  const std::vector<double> P = localBlockAt(target, 2000.0, 500.0, 30.0);
  const EllipseConstruction e = ellipseConstruction(P.data(), target, 0.95);
  int32_t count = 0;
  double* contour = makeEllipseContour(P.data(), &target, 0.95, &count);
  const std::vector<double> want = scalesRing(e, target);
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; ++k) EXPECT_BIT_EQ(want[k], contour[k]);
  freeBuff(contour);
}

// Measured: Error_Ellipse_2X1D at {0, 90} wrote longitudes of -1.76e11 and
// latitudes above 90, at 89.9999 a ring over lon -2856 ... 2736.
TEST(PoleContourRegression, Error_Ellipse_2X1DAtThePoleIsNaNAndNearItValid) {
  const EcefPoint sat1{41523584.96, 7321721.43, 35000.0};
  const EcefPoint sat2{41083692.19, 9484906.13, -21000.0};
  const GeoPoint station{8.25, 50.1, 110.0}, ref{11.6, 48.15, 520.0};
  for (const GeoPoint target : {GeoPoint{0.0, 90.0, 0.0}, GeoPoint{0.0, 89.9999, 0.0},
                                GeoPoint{0.0, 89.9, 0.0}, GeoPoint{0.0, -90.0, 0.0}}) {
    int32_t count = 0;
    double* p = Error_Ellipse_2X1D(&sat1, &sat2, &station, &ref, &target, 1e-7, 150.0, 0.95,
                                   &count);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, count);
    int nan = 0;
    for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
      if (std::isnan(p[k]) || std::isnan(p[k + 1])) {
        ++nan;
        continue;
      }
      EXPECT_LE(std::fabs(p[k + 1]), 90.0) << target.lat;
      EXPECT_LT(std::fabs(p[k] - target.lon), 180.0) << target.lat;
    }
    EXPECT_TRUE(nan == 0 || nan == ELLIPSE_CONTOUR_LENGTH / 2) << target.lat << ": " << nan;
    if (std::fabs(target.lat) == 90.0) {
      EXPECT_EQ(ELLIPSE_CONTOUR_LENGTH / 2, nan);
    }
    freeBuff(p);
  }
}

TEST(PoleContour, LatitudeBeyondNinetyIsNaN) {
  const std::vector<double> P = blockAtOrigin(400.0, 100.0, 30.0);
  for (double lat : {90.5, -100.0}) {
    const GeoPoint target{0.0, lat, 0.0};
    int32_t count = 0;
    double* contour = makeEllipseContour(P.data(), &target, 0.5, &count);
    ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, count);
    for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; ++k) EXPECT_TRUE(std::isnan(contour[k]));
    freeBuff(contour);
  }
}

}  // namespace
}  // namespace quorvane
