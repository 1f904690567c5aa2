// Geodetic conversion on the library's ellipsoid.
#include <gtest/gtest.h>

#include <cmath>

#include "bit_exact.h"
#include "core/constants.h"
#include "core/geodetic.h"

namespace quorvane {
namespace {

// Checks geodeticToEcef at points whose coordinates can be worked out by hand, bit for bit where
// the arithmetic comes out exact and within a tolerance where rounding shows. The conversion tests
// go through this helper, which takes longitude before latitude, both in degrees, and height in
// metres. The last test needs no conversion: it ties the stored constants to the expressions they
// stand for.
EcefPoint convert(double lon, double lat, double height) {
  const GeoPoint g{lon, lat, height};
  EcefPoint e;
  geodeticToEcef(&g, &e);
  return e;
}

TEST(Geodetic, EquatorPrimeMeridianIsExactlySemiMajorAxis) {
  const EcefPoint e = convert(0.0, 0.0, 0.0);
  EXPECT_BIT_EQ(EARTH_A, e.x);
  EXPECT_BIT_EQ(0.0, e.y);
  EXPECT_BIT_EQ(0.0, e.z);
}

TEST(Geodetic, NorthPoleGivesPolarSemiAxisAndTinyNegativeX) {
  const EcefPoint e = convert(0.0, 90.0, 0.0);
  // sin(DEG_TO_RAD * 90) is exactly 1.0, so W = sqrt(1 - e^2).
  EXPECT_BIT_EQ((EARTH_A / std::sqrt(EARTH_ONE_MINUS_E2)) * EARTH_ONE_MINUS_E2, e.z);
  // DEG_TO_RAD * 90 lies just past pi/2: cos is a tiny negative number.
  EXPECT_LT(e.x, 0.0);
  // The angle overshoots by about 3.5e-15 rad, times 6.4e6 m. The double nearest pi/2 would leave
  // only about 4e-10 m, so this also pins PI.
  EXPECT_NEAR(-2.2e-8, e.x, 0.1e-8);
  // Compared by value: the negative cosine of the latitude times sin 0 can give -0.0.
  EXPECT_EQ(0.0, e.y);
}

TEST(Geodetic, LongitudeNinetyAndOneEightyAreNotExactlyOnTheAxes) {
  const EcefPoint e90 = convert(90.0, 0.0, 0.0);
  EXPECT_BIT_EQ(EARTH_A, e90.y);
  EXPECT_BIT_EQ(0.0, e90.z);
  EXPECT_LT(e90.x, 0.0);
  EXPECT_NEAR(-2.2e-8, e90.x, 0.1e-8);

  const EcefPoint e180 = convert(180.0, 0.0, 0.0);
  // The cosine differs from -1 only by the square of the overshoot, which rounds away; the sine
  // keeps it in first order.
  EXPECT_BIT_EQ(-EARTH_A, e180.x);
  EXPECT_NEAR(-4.5e-8, e180.y, 0.1e-8);
}

TEST(Geodetic, HeightMovesAlongTheEllipsoidNormal) {
  const double lon = 12.5, lat = -33.25, h = 1234.5;
  const EcefPoint base = convert(lon, lat, 0.0);
  const EcefPoint up = convert(lon, lat, h);
  const double b = DEG_TO_RAD * lat, l = DEG_TO_RAD * lon;
  // Tolerance 1e-8 m: rounding of coordinates of about 6.4e6 m.
  EXPECT_NEAR(h * std::cos(b) * std::cos(l), up.x - base.x, 1e-8);
  EXPECT_NEAR(h * std::cos(b) * std::sin(l), up.y - base.y, 1e-8);
  EXPECT_NEAR(h * std::sin(b), up.z - base.z, 1e-8);
}

TEST(Geodetic, SurfaceHelperMatchesTheConversionAtHeightZero) {
  // 123 and 360.5 lie outside the usual ranges, so wrapping or clamping in just one of the two
  // functions would show.
  for (double lat : {-90.0, -45.3, 0.0, 0.01, 37.7, 89.99, 90.0, 123.0}) {
    for (double lon : {-180.0, -0.3, 0.0, 45.0, 179.99, 360.5}) {
      const EcefPoint want = convert(lon, lat, 0.0);
      const Vec3 got = surfaceEcef(lon, lat);
      EXPECT_BIT_EQ(want.x, got.x);
      EXPECT_BIT_EQ(want.y, got.y);
      EXPECT_BIT_EQ(want.z, got.z);
    }
  }
}

TEST(Geodetic, StoredConstantsAgreeWithTheirDefinitions) {
  EXPECT_BIT_EQ(1.0 - EARTH_E2, EARTH_ONE_MINUS_E2);
  EXPECT_BIT_EQ(EARTH_A * EARTH_ONE_MINUS_E2, EARTH_A_ONE_MINUS_E2);
  EXPECT_BIT_EQ(2.0 / EARTH_A, TWO_OVER_EARTH_A);
  EXPECT_BIT_EQ(PI / 180.0, DEG_TO_RAD);
  EXPECT_NE(0.017453292519943295, DEG_TO_RAD);
}

}  // namespace
}  // namespace quorvane
