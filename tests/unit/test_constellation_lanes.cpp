// The constellation evaluated several points at once in lanes (AVX2, AVX-512)
// equals the one-point model bit for bit, NaN for NaN, on every path this CPU
// runs: random descriptions of two to eight differences, the height held and
// measured, shared noise, zero sigmas, coincident and non-finite sensors;
// singular lanes and non-finite points mixed with good ones in one group; the
// grid sweep with every remainder of a row; and the exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "configs/model_constellation.h"
#include "constellation_draw.h"
#include "core/covariance_points.h"
#include "core/geodetic.h"
#include "core/grid_sweep.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace quorvane {
namespace wide {
void PrintTo(Path path, std::ostream* os);
}  // namespace wide

namespace {

using quorvane_test::ConstellationDraw;
using quorvane_test::sameBits;

constexpr int kDescriptions = 240;

class ConstellationLanes : public ::testing::TestWithParam<wide::Path> {
 protected:
  void SetUp() override {
    if (!wide::runs(GetParam())) GTEST_SKIP() << wide::name(GetParam()) << " does not run here";
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, ConstellationLanes, ::testing::ValuesIn(wide::kEveryPath),
                         [](const ::testing::TestParamInfo<wide::Path>& p) {
                           return p.param == wide::Path::OnePoint
                                      ? std::string("OnePoint")
                                      : "Wide" + std::string(wide::name(p.param));
                         });

// Each value of got equals the one-point model's P at the same point.
void expectOnePoint(const ModelConstellation& model, const Vec3* T, const double* got, int n,
                    const std::string& where) {
  for (int l = 0; l < n; ++l) {
    double want[9];
    model.covariance(T[l], want);
    for (int e = 0; e < 9; ++e) {
      ASSERT_TRUE(sameBits(want[e], got[9 * l + e]))
          << where << ", point " << l << ", entry " << e << ": "
          << quorvane_test::describe(want[e], got[9 * l + e]);
    }
  }
}

TEST_P(ConstellationLanes, PointGroupsEqualTheOnePointModel) {
  ConstellationDraw draw(0xc0457e11);
  int inLanes = 0;
  for (int n = 0; n < kDescriptions; ++n) {
    const int measurements = n % 2 == 0 ? 2 : 3 + n % 6;
    const quorvane_test::Constellation c = draw.description(measurements);
    const ConstellationDescription d = c.description();
    const ModelConstellation model(d);
    for (int group = 0; group < 6; ++group) {
      Vec3 T[WIDE_POINTS];
      for (Vec3& t : T) {
        double lon, lat;
        draw.point(c, -20.0, 10.0, &lon, &lat);
        t = surfaceEcef(lon, lat);
      }
      double P[9 * WIDE_POINTS];
      if (!wide::covariances(GetParam(), model, T, P)) continue;
      ++inLanes;
      expectOnePoint(model, T, P, WIDE_POINTS,
                     "description " + std::to_string(n) + ", group " + std::to_string(group));
      if (HasFatalFailure()) return;
    }
  }
  // Lanes run where the path does (every group of a description in lanes);
  // the one-point path never takes them.
  if (GetParam() == wide::Path::OnePoint) {
    EXPECT_EQ(inLanes, 0);
  } else {
    EXPECT_GT(inLanes, 5 * kDescriptions);
  }
}

// Two time differences whose tangent-plane Jacobian is singular along the
// line under two satellites on one meridian, a group of lanes straddling it
// with its singular and regular lanes; a third satellite for five
// measurements.
TEST_P(ConstellationLanes, SingularAndNonFiniteLanesAmongRegularOnes) {
  using quorvane_test::satellite;
  quorvane_test::Constellation c;
  c.sensors = {satellite(10.0, 0.0, 0.0, 0.0, 0.0, 30.0, 0.0),
               satellite(10.0, 0.0, 1.0, 2.0, 0.5, 30.0, 1e-3, 30e6),
               satellite(40.0, 0.0, 0.5, -1.0, 2.0, 30.0, 1e-3)};
  c.references = {{0.0, 45.0, 0.0, 1.6e9}};
  c.measurements = {quorvane_test::tdoa(0, 1, 1e-8, 0), quorvane_test::tdoa(0, 2, 1e-8, 0)};
  for (int variant = 0; variant < 3; ++variant) {
    if (variant == 1) c.sigmaHeight = 20.0;  // three rows
    if (variant == 2) {
      c.sigmaHeight = 0.0;
      c.measurements.push_back(quorvane_test::fdoa(0, 1, 0.5, 1.5e9, 0));
      c.measurements.push_back(quorvane_test::fdoa(0, 2, 0.5, 1.5e9, 0));
      c.measurements.push_back(quorvane_test::fdoa(1, 2, 0.5, 1.5e9, 0));
    }
    const ConstellationDescription d = c.description();
    const ModelConstellation model(d);
    for (int group = 0; group < 64; ++group) {
      Vec3 T[WIDE_POINTS];
      for (int l = 0; l < WIDE_POINTS; ++l) {
        // Longitudes a few ulps around the satellites' meridian, and the
        // equator under both.
        const double lon = 10.0 + (l - 4) * 1e-15 * (group + 1);
        const double lat = group % 4 == 0 ? 0.0 : (group - 32) * 0.5;
        T[l] = surfaceEcef(lon, lat);
      }
      if (group % 8 == 7) T[group % WIDE_POINTS].x = std::numeric_limits<double>::quiet_NaN();
      if (group % 8 == 3) T[0] = Vec3{0.0, 0.0, 0.0};  // the Earth's centre: no up
      double P[9 * WIDE_POINTS];
      if (!wide::covariances(GetParam(), model, T, P)) {
        for (int l = 0; l < WIDE_POINTS; ++l) model.covariance(T[l], P + 9 * l);
      }
      expectOnePoint(model, T, P, WIDE_POINTS,
                     "variant " + std::to_string(variant) + ", group " + std::to_string(group));
      if (HasFatalFailure()) return;
    }
  }
}

struct Released {
  void operator()(double* p) const { freeBuff(p); }
};

TEST_P(ConstellationLanes, MapsEqualTheOnePointModelAtEveryNode) {
  ConstellationDraw draw(0x5eedc0de);
  for (int n = 0; n < kDescriptions / 2; ++n) {
    const quorvane_test::Constellation c = draw.description(2 + n % 7);
    const ConstellationDescription d = c.description();
    const ModelConstellation model(d);
    // 1 to 37 columns: every remainder of a row in groups of eight and
    // sixteen.
    const int lonCount = 1 + static_cast<int>(draw.uniform(0.0, 37.0));
    const int latCount = 1 + n % 3;
    const double step = draw.chance(0.5) ? draw.uniform(0.1, 2.0) : -draw.uniform(1e-4, 0.1);
    GridRegion region{};
    region.lonMin = draw.uniform(-30.0, 30.0);
    region.latMin = draw.uniform(0.0, 60.0);
    region.lonMax = region.lonMin + (lonCount - 0.5) * step;
    region.latMax = region.latMin + (latCount - 0.5) * step;
    int32_t dims[2] = {-1, -1};
    const std::unique_ptr<double[], Released> got(
        gdopSweep(model, region, step, dims, wide::Rows{GetParam()}));
    ASSERT_TRUE(got);
    ASSERT_EQ(dims[0], latCount);
    ASSERT_EQ(dims[1], lonCount);
    const std::vector<double> lats = gridAxis(region.latMin, step, latCount);
    const std::vector<double> lons = gridAxis(region.lonMin, step, lonCount);
    for (int i = 0; i < latCount; ++i) {
      for (int j = 0; j < lonCount; ++j) {
        double P[9];
        model.covariance(surfaceEcef(lons[static_cast<size_t>(j)], lats[static_cast<size_t>(i)]),
                         P);
        const double want = ModelConstellation::gdop(P);
        const double value = got[static_cast<size_t>(i * lonCount + j)];
        ASSERT_TRUE(sameBits(want, value))
            << "description " << n << ", node " << i << ", " << j << ": "
            << quorvane_test::describe(want, value);
      }
    }
  }
}

// The exports take the widest path: their values are the one-point model's.
TEST(ConstellationLanesExports, PointsAndMapAreTheOnePointModel) {
  ConstellationDraw draw(0xe4904751);
  for (int n = 0; n < 40; ++n) {
    const quorvane_test::Constellation c = draw.description(2 + n % 5);
    const ConstellationDescription d = c.description();
    const ModelConstellation model(d);
    std::vector<double> lonLat;
    std::vector<Vec3> T;
    for (int p = 0; p < 37; ++p) {
      double lon, lat;
      draw.point(c, -20.0, 10.0, &lon, &lat);
      lonLat.push_back(lon);
      lonLat.push_back(lat);
      T.push_back(surfaceEcef(lon, lat));
    }
    std::vector<double> P(9 * T.size());
    ASSERT_EQ(Covariance_Points_Constellation(&d, lonLat.data(), static_cast<int64_t>(T.size()),
                                              P.data()),
              QUORVANE_OK);
    expectOnePoint(model, T.data(), P.data(), static_cast<int>(T.size()),
                   "description " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quorvane
