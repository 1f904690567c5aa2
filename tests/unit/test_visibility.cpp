// Line of sight: Elevation_Points and Visibility_Points against geometry
// known without the library (the zenith along the ellipsoid normal, the
// horizon plane, a satellite in the equatorial plane), the mask boundary,
// raised points, and the status codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "core/constants.h"
#include "core/geodetic.h"
#include "quorvane.h"

namespace quorvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;
constexpr double kGeoRadius = 42164172.0;  // m, geostationary orbit

EcefPoint ecef(double lon, double lat, double height) {
  const GeoPoint g{lon, lat, height};
  EcefPoint p;
  geodeticToEcef(&g, &p);
  return p;
}

double elevation(const EcefPoint& sensor, double lon, double lat, double height) {
  const double lonLat[2] = {lon, lat};
  double out = -1234.0;
  EXPECT_EQ(QUORVANE_OK, Elevation_Points(&sensor, 1, lonLat, 1, height, &out));
  return out;
}

uint8_t visible(const EcefPoint& sensor, double lon, double lat, double height, double mask) {
  const double lonLat[2] = {lon, lat};
  uint8_t out = 7;
  EXPECT_EQ(QUORVANE_OK, Visibility_Points(&sensor, 1, lonLat, 1, height, mask, &out));
  return out;
}

// A direction at elevation el and azimuth az (degrees) in the local frame
// at (lon, lat), from the textbook East/North/Up vectors, scaled by range.
EcefPoint along(double lon, double lat, double height, double elDeg, double azDeg, double range) {
  const double b = lat * DEG_TO_RAD, l = lon * DEG_TO_RAD;
  const double e[3] = {-std::sin(l), std::cos(l), 0.0};
  const double n[3] = {-std::sin(b) * std::cos(l), -std::sin(b) * std::sin(l), std::cos(b)};
  const double u[3] = {std::cos(b) * std::cos(l), std::cos(b) * std::sin(l), std::sin(b)};
  const double el = elDeg * kPi / 180.0, az = azDeg * kPi / 180.0;
  const double ce = std::cos(el) * std::sin(az), cn = std::cos(el) * std::cos(az),
               cu = std::sin(el);
  const EcefPoint p = ecef(lon, lat, height);
  return {p.x + range * (ce * e[0] + cn * n[0] + cu * u[0]),
          p.y + range * (ce * e[1] + cn * n[1] + cu * u[1]),
          p.z + range * (ce * e[2] + cn * n[2] + cu * u[2])};
}

struct Place {
  std::string name;
  double lon, lat, height;  // degrees, degrees, metres
};

const std::vector<Place> kPlaces = {
    {"Alps", 9.0, 47.0, 0.0},         {"Andes", -70.5, -33.4, 4500.0},
    {"Equator", 0.0, 0.0, 0.0},       {"NearPole", 135.0, 89.5, 0.0},
    {"DateLine", 179.9, -17.7, 120.0}, {"Summit", 86.9, 27.99, 8848.0},
};

class LineOfSight : public ::testing::TestWithParam<Place> {};

// A sensor raised along the ellipsoid normal (geodeticToEcef at a greater
// height) is at the zenith; tolerance in degrees.
TEST_P(LineOfSight, SensorAlongTheGeodeticUpIsAtNinety) {
  const Place& p = GetParam();
  for (double above : {1.0e3, 5.0e5, 3.6e7}) {
    EXPECT_NEAR(90.0, elevation(ecef(p.lon, p.lat, p.height + above), p.lon, p.lat, p.height),
                1e-9)
        << above;
    EXPECT_NEAR(-90.0,
                elevation(ecef(p.lon, p.lat, p.height - above), p.lon, p.lat, p.height), 1e-9)
        << above;
  }
}

// In the plane normal to the geodetic up, at any azimuth, the elevation is
// 0; at a given elevation it is that elevation (degrees, to 1e-9).
TEST_P(LineOfSight, HorizonAndElevationsInTheLocalFrame) {
  const Place& p = GetParam();
  for (double az : {0.0, 90.0, 225.0}) {
    for (double el : {0.0, 5.0, -3.0, 45.0, 89.0}) {
      const EcefPoint s = along(p.lon, p.lat, p.height, el, az, 2.0e6);
      EXPECT_NEAR(el, elevation(s, p.lon, p.lat, p.height), 1e-9) << "az " << az << " el " << el;
    }
  }
}

// The mask boundary: a sensor at 10 degrees is seen with a mask just below
// it and not just above it.
TEST_P(LineOfSight, MaskBoundary) {
  const Place& p = GetParam();
  const EcefPoint s = along(p.lon, p.lat, p.height, 10.0, 123.0, 3.0e7);
  const double el = elevation(s, p.lon, p.lat, p.height);
  EXPECT_EQ(1, visible(s, p.lon, p.lat, p.height, el));
  EXPECT_EQ(0, visible(s, p.lon, p.lat, p.height, std::nextafter(el, 100.0)));
  EXPECT_EQ(1, visible(s, p.lon, p.lat, p.height, 10.0 - 1e-6));
  EXPECT_EQ(0, visible(s, p.lon, p.lat, p.height, 10.0 + 1e-6));
}

INSTANTIATE_TEST_SUITE_P(Places, LineOfSight, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<Place>& row) {
                           return row.param.name;
                         });

// On the equator the geodetic up is radial, and a satellite in the
// equatorial plane dLon away sits at elevation atan2(r cos dLon - (a + h),
// r sin dLon) exactly: beyond the horizon (dLon > acos(a / r), 81.3 deg)
// it is below, and a geostationary satellite seen from the far side of the
// Earth is nearly at the nadir.
TEST(LineOfSightEquator, GeostationaryElevationsAndTheFarSide) {
  for (double dLon : {0.0, 30.0, 60.0, 81.0, 81.5, 100.0, 150.0, 179.0, 180.0}) {
    for (double h : {0.0, 8000.0}) {
      const double d = dLon * DEG_TO_RAD;
      const EcefPoint s{kGeoRadius * std::cos(d), kGeoRadius * std::sin(d), 0.0};
      const double want = std::atan2(kGeoRadius * std::cos(d) - (EARTH_A + h),
                                     kGeoRadius * std::sin(d)) *
                          180.0 / kPi;
      EXPECT_NEAR(want, elevation(s, 0.0, 0.0, h), 1e-9) << dLon << " " << h;
      EXPECT_EQ(want >= 0.0 ? 1 : 0, visible(s, 0.0, 0.0, h, 0.0)) << dLon << " " << h;
    }
  }
  // A satellite over 10 E seen from 170 W, the far side: far below.
  const EcefPoint geo{kGeoRadius * std::cos(10.0 * DEG_TO_RAD),
                      kGeoRadius * std::sin(10.0 * DEG_TO_RAD), 0.0};
  EXPECT_LT(elevation(geo, -170.0, 20.0, 0.0), -60.0);
  EXPECT_EQ(0, visible(geo, -170.0, 20.0, 0.0, 0.0));
}

// Height matters: a sensor 1000 km East in the horizontal plane of a point
// 3 km up is on its horizon, and 0.17 degrees up (atan(3 / 1000)) from the
// point below it on the surface, whose horizontal plane is parallel, 3 km
// lower.
TEST(LineOfSightHeight, TheHorizontalPlaneIsThatOfTheRaisedPoint) {
  const EcefPoint s = along(9.0, 47.0, 3000.0, 0.0, 90.0, 1.0e6);
  EXPECT_NEAR(0.0, elevation(s, 9.0, 47.0, 3000.0), 1e-9);  // degrees
  EXPECT_NEAR(std::atan(3000.0 / 1.0e6) * 180.0 / kPi, elevation(s, 9.0, 47.0, 0.0),
              1e-9);  // degrees
  EXPECT_EQ(0, visible(s, 9.0, 47.0, 3000.0, 0.05));
  EXPECT_EQ(1, visible(s, 9.0, 47.0, 0.0, 0.05));
}

// Several points and sensors: row-major by point, and a point is visible
// exactly when every one of its elevations is >= the mask, bit for bit.
TEST(LineOfSightArrays, VisibilityIsEveryElevationAtOrAboveTheMask) {
  std::vector<EcefPoint> sensors;
  for (double lon : {-20.0, 10.0, 45.0}) {
    sensors.push_back({kGeoRadius * std::cos(lon * DEG_TO_RAD),
                       kGeoRadius * std::sin(lon * DEG_TO_RAD), 1.0e5});
  }
  std::vector<double> lonLat;
  for (double lat = -80.0; lat <= 80.0; lat += 20.0) {
    for (double lon = -170.0; lon <= 170.0; lon += 34.0) {
      lonLat.push_back(lon);
      lonLat.push_back(lat);
    }
  }
  const int32_t n = static_cast<int32_t>(lonLat.size() / 2), m = 3;
  std::vector<double> el(static_cast<size_t>(n * m));
  ASSERT_EQ(QUORVANE_OK, Elevation_Points(sensors.data(), m, lonLat.data(), n, 250.0, el.data()));
  for (double mask : {-5.0, 0.0, 12.5}) {
    std::vector<uint8_t> vis(static_cast<size_t>(n), 9);
    ASSERT_EQ(QUORVANE_OK,
              Visibility_Points(sensors.data(), m, lonLat.data(), n, 250.0, mask, vis.data()));
    int seen = 0;
    for (int32_t k = 0; k < n; ++k) {
      bool all = true;
      for (int32_t j = 0; j < m; ++j) all = all && el[k * m + j] >= mask;
      EXPECT_EQ(all ? 1 : 0, vis[k]) << "point " << k << " mask " << mask;
      seen += vis[k];
      EXPECT_BIT_EQ(elevation(sensors[1], lonLat[2 * k], lonLat[2 * k + 1], 250.0),
                    el[k * m + 1]);
    }
    EXPECT_GT(seen, 0);
    EXPECT_LT(seen, n);
  }
}

// A sensor at the point, or any NaN, is not visible; no sensors at all
// leaves every point visible.
TEST(LineOfSightDegenerate, CoincidentNaNAndNoSensors) {
  const EcefPoint here = ecef(9.0, 47.0, 300.0);
  EXPECT_TRUE(std::isnan(elevation(here, 9.0, 47.0, 300.0)));
  EXPECT_EQ(0, visible(here, 9.0, 47.0, 300.0, -90.0));
  const EcefPoint up = ecef(9.0, 47.0, 1.0e6);
  EXPECT_EQ(0, visible(up, 9.0, 47.0, 0.0, kNaN));
  EXPECT_TRUE(std::isnan(elevation(up, kNaN, 47.0, 0.0)));
  EXPECT_TRUE(std::isnan(elevation(EcefPoint{kNaN, 0.0, 0.0}, 9.0, 47.0, 0.0)));
  EXPECT_TRUE(std::isnan(elevation(EcefPoint{std::numeric_limits<double>::infinity(), 0.0, 0.0},
                                   9.0, 47.0, 0.0)));

  const double lonLat[4] = {9.0, 47.0, 10.0, 48.0};
  uint8_t vis[2] = {7, 7};
  ASSERT_EQ(QUORVANE_OK, Visibility_Points(nullptr, 0, lonLat, 2, 0.0, 30.0, vis));
  EXPECT_EQ(1, vis[0]);
  EXPECT_EQ(1, vis[1]);
}

// ------------------------------------------------------------------ status codes

struct StatusCase {
  std::string name;
  bool sensorsNull, lonLatNull, outNull;
  int32_t sensorCount, pointCount;
  int32_t want;
};

class LineOfSightStatus : public ::testing::TestWithParam<StatusCase> {};

// Both exports with the same arguments; on an error, or where nothing is
// due, the outputs keep their sentinels.
TEST_P(LineOfSightStatus, ReturnsTheDocumentedCodeAndWritesNothingOnError) {
  const StatusCase& c = GetParam();
  const EcefPoint sensors[2] = {ecef(9.0, 47.0, 3.6e7), ecef(12.0, 0.0, 3.6e7)};
  const double lonLat[4] = {9.0, 47.0, 10.0, 46.0};
  double el[4] = {-7.0, -7.0, -7.0, -7.0};
  uint8_t vis[2] = {7, 7};
  const EcefPoint* s = c.sensorsNull ? nullptr : sensors;
  const double* ll = c.lonLatNull ? nullptr : lonLat;
  EXPECT_EQ(c.want, Elevation_Points(s, c.sensorCount, ll, c.pointCount, 0.0,
                                     c.outNull ? nullptr : el));
  EXPECT_EQ(c.want, Visibility_Points(s, c.sensorCount, ll, c.pointCount, 0.0, 0.0,
                                      c.outNull ? nullptr : vis));
  const int64_t elWritten = c.want == QUORVANE_OK ? int64_t{c.sensorCount} * c.pointCount : 0;
  const int64_t visWritten = c.want == QUORVANE_OK ? c.pointCount : 0;
  for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(k >= elWritten, el[k] == -7.0) << k;
  for (int64_t k = 0; k < 2; ++k) EXPECT_EQ(k >= visWritten, vis[k] == 7) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, LineOfSightStatus,
    ::testing::ValuesIn(std::vector<StatusCase>{
        {"Ok", false, false, false, 2, 2, QUORVANE_OK},
        {"NoPointsAllNull", true, true, true, 0, 0, QUORVANE_OK},
        {"NullSensors", true, false, false, 2, 2, QUORVANE_ERROR_NULL_POINTER},
        {"NullLonLat", false, true, false, 2, 2, QUORVANE_ERROR_NULL_POINTER},
        {"NullOutput", false, false, true, 2, 2, QUORVANE_ERROR_NULL_POINTER},
        {"NullSensorsNoPoints", true, true, true, 2, 0, QUORVANE_ERROR_NULL_POINTER},
        {"NegativeSensorCount", false, false, false, -1, 2, QUORVANE_ERROR_NEGATIVE_COUNT},
        {"NegativePointCount", false, false, false, 2, -1, QUORVANE_ERROR_NEGATIVE_COUNT},
        {"MostNegativeCount", false, false, false, 2, INT32_MIN, QUORVANE_ERROR_NEGATIVE_COUNT},
        {"NegativeCountBeforeNull", true, true, true, -3, 2, QUORVANE_ERROR_NEGATIVE_COUNT},
    }),
    [](const ::testing::TestParamInfo<StatusCase>& row) { return row.param.name; });

}  // namespace
}  // namespace quorvane
