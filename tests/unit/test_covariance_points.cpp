// The Covariance_Points_* exports: P at every node of a small map of each
// configuration is the model's P bit for bit, and its GDOP is the map's value
// bit for bit; at an ellipse target it is the P the contour is drawn from;
// the status codes for NULL pointers and bad counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bit_exact.h"
#include "core/ellipse.h"
#include "core/ellipse_parameters.h"
#include "core/geodetic.h"
#include "core/covariance_points.h"
#include "core/grid_sweep.h"
#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "configs/model_dtfo.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace quorvane {
namespace {

using quorvane_test::BitEqualArrays;

const EcefPoint kGeo1{42164000.0, 0.0, 0.0};
const EcefPoint kGeo2{41999555.0, 3674536.0, 0.0};
const SatState kMov1{42164000.0, 0.0, 0.0, 0.5, 2.0, 1.0};
const SatState kMov2{41999555.0, 3674536.0, 0.0, -1.0, 0.5, 2.5};
const SatState kMov3{41837000.0, 5240000.0, 1000000.0, 1.0, -2.0, 0.2};
const GeoPoint kStation{2.0, 48.0, 100.0};
const GeoPoint kReference{10.0, 45.0, 250.0};

// One configuration behind a common face: its map, its points export, its
// ellipse export, and its model's own P and GDOP.
struct Config {
  std::string name;
  std::function<double*(const GridRegion&, double, int32_t*)> map;
  std::function<int32_t(const double*, int64_t, double*)> points;
  // The same list on a named evaluation path.
  std::function<int32_t(wide::Path, const double*, int64_t, double*)> pointsOn;
  std::function<double*(const GeoPoint&, double, int32_t*)> ellipse;
  std::function<void(const Vec3&, double*)> modelP;
  double (*gdop)(const double*);
};

Config config2X1D() {
  const double st = 1e-7, sp = 20.0;
  return {"2X1D",
          [=](const GridRegion& r, double step, int32_t* dims) {
            return GDOP_Matrix_2X1D(&kGeo1, &kGeo2, &kStation, &kReference, &r, step, st, sp,
                                    dims);
          },
          [=](const double* ll, int64_t n, double* out) {
            return Covariance_Points_2X1D(&kGeo1, &kGeo2, &kStation, &kReference, st, sp, ll,
                                          n, out);
          },
          [=](wide::Path path, const double* ll, int64_t n, double* out) {
            return covariancePoints(true, ll, n, out, [&] { return Model2X1D(kGeo1, kGeo2, kStation, kReference, st, sp); },
                                    wide::Points{path});
          },
          [=](const GeoPoint& t, double p, int32_t* count) {
            return Error_Ellipse_2X1D(&kGeo1, &kGeo2, &kStation, &kReference, &t, st, sp, p,
                                      count);
          },
          [=](const Vec3& T, double* P) {
            Model2X1D(kGeo1, kGeo2, kStation, kReference, st, sp).covariance(T, P);
          },
          &Model2X1D::gdop};
}

Config configDTFO() {
  const double st = 1e-6, sf = 0.01, sp = 10.0, sv = 0.01, f = 1e9, fr = 1.1e9;
  return {"DTFO",
          [=](const GridRegion& r, double step, int32_t* dims) {
            return GDOP_Matrix_DTFO(&kMov1, &kMov2, &kReference, &r, step, st, sf, sp, sv, f, fr,
                                    dims);
          },
          [=](const double* ll, int64_t n, double* out) {
            return Covariance_Points_DTFO(&kMov1, &kMov2, &kReference, st, sf, sp, sv, f, fr, ll,
                                          n, out);
          },
          [=](wide::Path path, const double* ll, int64_t n, double* out) {
            return covariancePoints(true, ll, n, out, [&] { return ModelDTFO(kMov1, kMov2, kReference, st, sf, sp, sv, f, fr); },
                                    wide::Points{path});
          },
          [=](const GeoPoint& t, double p, int32_t* count) {
            return Error_Ellipse_DTFO(&kMov1, &kMov2, &kReference, &t, st, sf, sp, sv, f, fr, p,
                                      count);
          },
          [=](const Vec3& T, double* P) {
            ModelDTFO(kMov1, kMov2, kReference, st, sf, sp, sv, f, fr).covariance(T, P);
          },
          &ModelDTFO::gdop};
}

Config config2DFO() {
  const double sf = 0.01, sp = 10.0, sv = 0.01, f = 1e9;
  return {"2DFO",
          [=](const GridRegion& r, double step, int32_t* dims) {
            return GDOP_Matrix_2DFO(&kMov1, &kMov2, &kMov3, &r, step, sf, sp, sv, f, dims);
          },
          [=](const double* ll, int64_t n, double* out) {
            return Covariance_Points_2DFO(&kMov1, &kMov2, &kMov3, sf, sp, sv, f, ll, n, out);
          },
          [=](wide::Path path, const double* ll, int64_t n, double* out) {
            return covariancePoints(true, ll, n, out, [&] { return Model2DFO(kMov1, kMov2, kMov3, sf, sp, sv, f); },
                                    wide::Points{path});
          },
          [=](const GeoPoint& t, double p, int32_t* count) {
            return Error_Ellipse_2DFO(&kMov1, &kMov2, &kMov3, &t, sf, sp, sv, f, p, count);
          },
          [=](const Vec3& T, double* P) {
            Model2DFO(kMov1, kMov2, kMov3, sf, sp, sv, f).covariance(T, P);
          },
          &Model2DFO::gdop};
}

class CovariancePoints : public ::testing::TestWithParam<Config> {};

// Every node of a map whose rows are wider than one AVX2 group (so the wide
// sweep and its tail both take part), in the map's own row-major order, with
// the axes formed by repeated addition as the map forms them.
TEST_P(CovariancePoints, EveryMapNodeHasTheMapsGdopAndTheModelsP) {
  const Config& c = GetParam();
  const GridRegion region{38.0, 52.5, -3.0, 12.0};
  const double step = 1.5;
  int32_t dims[2] = {-1, -1};
  double* grid = c.map(region, step, dims);
  ASSERT_NE(nullptr, grid);
  const std::vector<double> latAxis = gridAxis(region.latMin, step, dims[0]);
  const std::vector<double> lonAxis = gridAxis(region.lonMin, step, dims[1]);
  std::vector<double> lonLat;
  for (double lat : latAxis) {
    for (double lon : lonAxis) {
      lonLat.push_back(lon);
      lonLat.push_back(lat);
    }
  }
  const auto n = static_cast<int64_t>(lonLat.size() / 2);
  ASSERT_EQ(int64_t{dims[0]} * dims[1], n);
  std::vector<double> P(9 * lonLat.size() / 2, -1.0);
  ASSERT_EQ(QUORVANE_OK, c.points(lonLat.data(), n, P.data()));
  for (int64_t k = 0; k < n; ++k) {
    const double* Pk = P.data() + 9 * k;
    double want[9];
    c.modelP(surfaceEcef(lonLat[2 * k], lonLat[2 * k + 1]), want);
    ASSERT_TRUE(BitEqualArrays(want, Pk, 9)) << c.name << " node " << k;
    ASSERT_BIT_EQ(grid[k], c.gdop(Pk)) << c.name << " node " << k;
  }
  freeBuff(grid);
}

// At an ellipse target the contour drawn from the points export's P is the
// export's contour bit for bit, and Ellipse_Parameters reads the same P.
TEST_P(CovariancePoints, AtATargetTheEllipseIsDrawnFromTheSameP) {
  const Config& c = GetParam();
  const GeoPoint target{5.25, 46.125, 1234.0};  // height ignored by both
  const double probability = 0.9;
  double P[9];
  const double lonLat[2] = {target.lon, target.lat};
  ASSERT_EQ(QUORVANE_OK, c.points(lonLat, 1, P));

  int32_t count = -1;
  double* contour = c.ellipse(target, probability, &count);
  ASSERT_NE(nullptr, contour);
  double drawn[ELLIPSE_CONTOUR_LENGTH];
  const EllipseConstruction e = ellipseConstruction(P, target, probability);
  fillContour(e, target, drawn);
  EXPECT_TRUE(BitEqualArrays(contour, drawn, ELLIPSE_CONTOUR_LENGTH)) << c.name;
  freeBuff(contour);

  EllipseParameters out;
  ASSERT_EQ(QUORVANE_OK, Ellipse_Parameters(P, &target, probability, &out));
  EXPECT_BIT_EQ(e.a, out.sigmaMajor);
  EXPECT_BIT_EQ(e.b, out.sigmaMinor);
  EXPECT_BIT_EQ(e.phi, out.phi);
  EXPECT_BIT_EQ(e.kappa, out.kappa);
}

// Each point's P depends on that point alone: computed in a list, alone, or
// repeated, including a pole and the antimeridian, it has the same bits.
TEST_P(CovariancePoints, PointsAreIndependentOfTheirNeighbours) {
  const Config& c = GetParam();
  const std::vector<double> lonLat = {7.5, 45.0, -170.0, -80.0, 7.5, 45.0, 0.0, 0.0, 180.0, 90.0};
  std::vector<double> all(9 * lonLat.size() / 2);
  ASSERT_EQ(QUORVANE_OK, c.points(lonLat.data(), 5, all.data()));
  for (int64_t k = 0; k < 5; ++k) {
    double one[9];
    ASSERT_EQ(QUORVANE_OK, c.points(lonLat.data() + 2 * k, 1, one));
    EXPECT_TRUE(BitEqualArrays(one, all.data() + 9 * k, 9)) << c.name << " point " << k;
  }
  EXPECT_TRUE(BitEqualArrays(all.data(), all.data() + 18, 9));
}

// Non-finite and odd points, in a list whose length leaves a partial group of
// lanes: each P has the one-point model's bits, NaN where the model gives NaN,
// on each evaluation path this CPU runs.
TEST_P(CovariancePoints, OddPointsKeepTheOnePointBits) {
  const Config& c = GetParam();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> lonLat = {nan, 45.0, 7.0, nan, inf, 10.0, 3.0, -inf, 0.0, 90.0,
                                      0.0, -90.0, kReference.lon, kReference.lat, 540.0, 45.0,
                                      -1e300, 1e300, 7.5, 45.0, kStation.lon, kStation.lat,
                                      1e-310, -1e-310, 12.0, 47.0};
  const auto n = static_cast<int64_t>(lonLat.size() / 2);
  for (wide::Path path : wide::kEveryPath) {
    if (!wide::runs(path)) continue;
    std::vector<double> P(static_cast<size_t>(9 * n), -1.0);
    ASSERT_EQ(QUORVANE_OK, c.pointsOn(path, lonLat.data(), n, P.data()));
    for (int64_t k = 0; k < n; ++k) {
      double want[9];
      c.modelP(surfaceEcef(lonLat[2 * k], lonLat[2 * k + 1]), want);
      EXPECT_TRUE(BitEqualArrays(want, P.data() + 9 * k, 9))
          << c.name << " point " << k << " on " << wide::name(path);
    }
  }
}

// Lists whose coordinates repeat, as a grid laid out row by row does: the
// sines and cosines are shared between equal inputs, and only between inputs
// equal bit for bit (0.0 and -0.0, NaNs of different sign), across rows of
// different lengths, one longer than the longitudes remembered per row.
TEST_P(CovariancePoints, RepeatedCoordinatesKeepTheirOwnBits) {
  const Config& c = GetParam();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> rowLons;
  for (int k = 0; k < 70; ++k) rowLons.push_back(-20.0 + 0.5 * k);
  rowLons[3] = 0.0;
  rowLons[4] = -0.0;
  rowLons[5] = nan;
  rowLons[6] = -nan;
  std::vector<double> swapped = rowLons;
  std::swap(swapped[3], swapped[4]);
  std::swap(swapped[5], swapped[6]);
  std::vector<double> lonLat;
  const auto addRow = [&](const std::vector<double>& lons, double lat, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      lonLat.push_back(lons[k % lons.size()] + 37.0 * static_cast<double>(k / lons.size()));
      lonLat.push_back(lat);
    }
  };
  addRow(rowLons, 45.0, rowLons.size());
  addRow(rowLons, 46.0, rowLons.size());
  addRow(swapped, -0.0, swapped.size());
  addRow(swapped, 0.0, swapped.size());
  addRow(rowLons, 0.0, 40);  // the same latitude again: the same row goes on
  addRow(rowLons, 47.0, 5000);
  addRow(rowLons, 48.0, 5000);
  addRow(swapped, 48.5, 9);
  addRow(rowLons, 49.0, rowLons.size());
  const auto n = static_cast<int64_t>(lonLat.size() / 2);
  for (wide::Path path : wide::kEveryPath) {
    if (!wide::runs(path)) continue;
    std::vector<double> P(static_cast<size_t>(9 * n), -1.0);
    ASSERT_EQ(QUORVANE_OK, c.pointsOn(path, lonLat.data(), n, P.data()));
    int wrong = 0;
    for (int64_t k = 0; k < n && wrong < 5; ++k) {
      double want[9];
      c.modelP(surfaceEcef(lonLat[2 * k], lonLat[2 * k + 1]), want);
      if (!BitEqualArrays(want, P.data() + 9 * k, 9)) {
        ++wrong;
        ADD_FAILURE() << c.name << " point " << k << " on " << wide::name(path);
      }
    }
  }
}

// The shared terms themselves: each surface point has surfaceEcef's bits,
// the signs of zero coordinates included (which P need not show).
TEST(SurfacePoints, HaveTheBitsOfSurfaceEcef) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> lons = {0.0, -0.0, nan, -nan, 180.0, -180.0, 1e-310, 7.5};
  const std::vector<double> lats = {0.0, -0.0, 0.0, 45.0, 45.0, -0.0};
  std::vector<double> lonLat;
  // Rows of 20 (past the short-list length in all), every other one with its
  // longitudes negated: the same magnitudes where the previous row had them.
  for (size_t row = 0; row < lats.size(); ++row) {
    for (size_t k = 0; k < 20; ++k) {
      lonLat.push_back(lons[k % lons.size()] * (row % 2 == 1 ? -1.0 : 1.0));
      lonLat.push_back(lats[row]);
    }
  }
  const auto n = static_cast<int64_t>(lonLat.size() / 2);
  SurfacePoints surface(n);
  for (int64_t k = 0; k < n; ++k) {
    const double lon = lonLat[2 * k], lat = lonLat[2 * k + 1];
    const Vec3 got = surface.at(lon, lat), want = surfaceEcef(lon, lat);
    const double g[3] = {got.x, got.y, got.z}, w[3] = {want.x, want.y, want.z};
    EXPECT_EQ(0, std::memcmp(g, w, sizeof g)) << "point " << k << " (" << lon << ", " << lat << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, CovariancePoints,
                         ::testing::Values(config2X1D(), configDTFO(), config2DFO()),
                         [](const ::testing::TestParamInfo<Config>& row) {
                           return row.param.name;
                         });

// A singular geometry (one satellite given twice) gives nine NaNs at every
// point, in lanes as one point at a time.
TEST(CovariancePointsSingular, OneSatelliteTwiceGivesNaN) {
  std::vector<double> lonLat;
  for (int k = 0; k < 11; ++k) {
    lonLat.push_back(-5.0 + k);
    lonLat.push_back(40.0 + 0.5 * k);
  }
  std::vector<double> P(9 * 11, -1.0);
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_2X1D(&kGeo1, &kGeo1, &kStation, &kReference, 1e-7,
                                                20.0, lonLat.data(), 11, P.data()));
  for (double v : P) EXPECT_TRUE(std::isnan(v));
}

// ------------------------------------------------------------------ status codes

// Each call, with one argument spoiled, against the status it must give.
// Nothing may be written on an error: the output keeps its sentinel.
struct StatusCase {
  std::string name;
  std::function<int32_t(const double* lonLat, int64_t count, double* out)> call;
  bool lonLatNull, outNull;
  int64_t count;
  int32_t want;
};

class CovariancePointsStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CovariancePointsStatus, ReturnsTheDocumentedCodeAndWritesNothingOnError) {
  const StatusCase& c = GetParam();
  const double lonLat[4] = {5.0, 46.0, 6.0, 47.0};
  double out[18];
  for (double& v : out) v = -7.0;
  const int32_t got = c.call(c.lonLatNull ? nullptr : lonLat, c.count, c.outNull ? nullptr : out);
  EXPECT_EQ(c.want, got);
  if (got != QUORVANE_OK || c.count == 0) {
    for (double v : out) EXPECT_EQ(-7.0, v);
  } else {
    for (double v : out) EXPECT_NE(-7.0, v);
  }
}

std::vector<StatusCase> statusCases() {
  using F = std::function<int32_t(const double*, int64_t, double*)>;
  const double st = 1e-7, sf = 0.01, sp = 10.0, sv = 0.01, f = 1e9;
  const F ok2X1D = [=](const double* ll, int64_t n, double* o) {
    return Covariance_Points_2X1D(&kGeo1, &kGeo2, &kStation, &kReference, st, sp, ll, n, o);
  };
  const F okDTFO = [=](const double* ll, int64_t n, double* o) {
    return Covariance_Points_DTFO(&kMov1, &kMov2, &kReference, st, sf, sp, sv, f, f, ll, n, o);
  };
  const F ok2DFO = [=](const double* ll, int64_t n, double* o) {
    return Covariance_Points_2DFO(&kMov1, &kMov2, &kMov3, sf, sp, sv, f, ll, n, o);
  };
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  std::vector<StatusCase> cases = {
      {"Ok", ok2X1D, false, false, 2, QUORVANE_OK},
      {"ZeroCountWithNullArrays", ok2X1D, true, true, 0, QUORVANE_OK},
      {"ZeroCount", ok2X1D, false, false, 0, QUORVANE_OK},
      {"NullLonLat", ok2X1D, true, false, 2, QUORVANE_ERROR_NULL_POINTER},
      {"NullOutput", ok2X1D, false, true, 2, QUORVANE_ERROR_NULL_POINTER},
      {"NegativeCount", ok2X1D, false, false, -1, QUORVANE_ERROR_NEGATIVE_COUNT},
      {"MostNegativeCount", ok2X1D, false, false, kMin, QUORVANE_ERROR_NEGATIVE_COUNT},
      {"NegativeCountWithNullArrays", ok2X1D, true, true, -3, QUORVANE_ERROR_NEGATIVE_COUNT},
      {"DTFOOk", okDTFO, false, false, 2, QUORVANE_OK},
      {"DTFONegativeCount", okDTFO, false, false, -1, QUORVANE_ERROR_NEGATIVE_COUNT},
      {"DTFONullOutput", okDTFO, false, true, 1, QUORVANE_ERROR_NULL_POINTER},
      {"DTFONullLonLat", okDTFO, true, false, 1, QUORVANE_ERROR_NULL_POINTER},
      {"2DFOOk", ok2DFO, false, false, 2, QUORVANE_OK},
      {"2DFONegativeCount", ok2DFO, false, false, -1, QUORVANE_ERROR_NEGATIVE_COUNT},
      {"2DFONullLonLat", ok2DFO, true, false, 1, QUORVANE_ERROR_NULL_POINTER},
      {"2DFONullOutput", ok2DFO, false, true, 1, QUORVANE_ERROR_NULL_POINTER},
  };
  // A NULL record is an error whatever the count, even a negative one.
  const struct {
    const char* name;
    F call;
  } nullRecords[] = {
      {"2X1DNullSat1",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_2X1D(nullptr, &kGeo2, &kStation, &kReference, st, sp, ll, n, o);
       }},
      {"2X1DNullSat2",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_2X1D(&kGeo1, nullptr, &kStation, &kReference, st, sp, ll, n, o);
       }},
      {"2X1DNullStation",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_2X1D(&kGeo1, &kGeo2, nullptr, &kReference, st, sp, ll, n, o);
       }},
      {"2X1DNullReference",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_2X1D(&kGeo1, &kGeo2, &kStation, nullptr, st, sp, ll, n, o);
       }},
      {"DTFONullSat1",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_DTFO(nullptr, &kMov2, &kReference, st, sf, sp, sv, f, f, ll, n,
                                       o);
       }},
      {"DTFONullSat2",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_DTFO(&kMov1, nullptr, &kReference, st, sf, sp, sv, f, f, ll, n,
                                       o);
       }},
      {"DTFONullReference",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_DTFO(&kMov1, &kMov2, nullptr, st, sf, sp, sv, f, f, ll, n, o);
       }},
      {"2DFONullSat1",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_2DFO(nullptr, &kMov2, &kMov3, sf, sp, sv, f, ll, n, o);
       }},
      {"2DFONullSat2",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_2DFO(&kMov1, nullptr, &kMov3, sf, sp, sv, f, ll, n, o);
       }},
      {"2DFONullSat3",
       [=](const double* ll, int64_t n, double* o) {
         return Covariance_Points_2DFO(&kMov1, &kMov2, nullptr, sf, sp, sv, f, ll, n, o);
       }},
  };
  for (const auto& r : nullRecords) {
    cases.push_back({std::string(r.name), r.call, false, false, 2, QUORVANE_ERROR_NULL_POINTER});
    cases.push_back({std::string(r.name) + "ZeroCount", r.call, true, true, 0,
                     QUORVANE_ERROR_NULL_POINTER});
    cases.push_back({std::string(r.name) + "NegativeCount", r.call, false, false, -1,
                     QUORVANE_ERROR_NULL_POINTER});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Arguments, CovariancePointsStatus, ::testing::ValuesIn(statusCases()),
                         [](const ::testing::TestParamInfo<StatusCase>& row) {
                           return row.param.name;
                         });

}  // namespace
}  // namespace quorvane
