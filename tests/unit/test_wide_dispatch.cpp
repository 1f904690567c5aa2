// The run-time choice of the wide path: the exports take the widest path the
// CPU runs, every model's kernels are actually taken there, and a model that
// declares itself one-point only goes through the one-point loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "bit_exact.h"
#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "configs/model_dtfo.h"
#include "core/covariance_points.h"
#include "core/geodetic.h"
#include "core/grid_sweep.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace quorvane {
namespace {

using quorvane_test::BitEqualArrays;

// What the CPU offers, asked independently of the dispatch table (the
// compiler's CPU probe checks the operating system's register state too).
bool cpuOffers(wide::Path path) {
  __builtin_cpu_init();
  switch (path) {
    case wide::Path::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    case wide::Path::Avx2:
      return __builtin_cpu_supports("avx2");
    default:
      return true;
  }
}

bool built(wide::Path path) {
  switch (path) {
#if defined(QUORVANE_WIDE_AVX512)
    case wide::Path::Avx512:
      return true;
#endif
#if defined(QUORVANE_WIDE_AVX2)
    case wide::Path::Avx2:
      return true;
#endif
    case wide::Path::OnePoint:
      return true;
    default:
      return false;
  }
}

TEST(WidePath, ExportsTakeTheWidestPathTheCpuRuns) {
  wide::Path want = wide::Path::OnePoint;
  for (wide::Path path : wide::kEveryPath) {
    const bool runs = built(path) && cpuOffers(path);
    EXPECT_EQ(runs, wide::runs(path)) << wide::name(path);
    if (runs && want == wide::Path::OnePoint) want = path;
  }
  EXPECT_EQ(want, wide::widest()) << "widest: " << wide::name(wide::widest());
  std::printf("the exports take the %s path here\n", wide::name(wide::widest()));
}

const SatState kS1{42164e3, 0.0, 0.0, 0.0, 3.07, 1.0};
const SatState kS2{35000e3, 23000e3, 1000e3, -1.5, 2.2, -0.4};
const SatState kS3{30000e3, -29000e3, 3000e3, 2.1, 1.9, 0.3};
const GeoPoint kStation{10.0, 50.0, 0.0};
const GeoPoint kRef{-5.0, 40.0, 120.0};

// One model's row and point kernels on a path, and its one-point values.
struct WideCase {
  std::string name;
  std::function<bool(wide::Path, const SweepRow&)> row;
  std::function<bool(wide::Path, const Vec3*, double*)> points;
  std::function<double(const Vec3&)> gdopAt;
  std::function<void(const Vec3&, double*)> covarianceAt;
};

void PrintTo(const WideCase& c, std::ostream* os) { *os << c.name; }

template <class Model>
WideCase wideCase(const std::string& name, const Model& model) {
  return {name,
          [model](wide::Path p, const SweepRow& r) { return wide::sweepRow(p, model, r); },
          [model](wide::Path p, const Vec3* T, double* P) {
            return wide::covariances(p, model, T, P);
          },
          [model](const Vec3& T) {
            double P[9];
            model.covariance(T, P);
            return Model::gdop(P);
          },
          [model](const Vec3& T, double* P) { model.covariance(T, P); }};
}

std::vector<WideCase> wideCases() {
  const EcefPoint p1{kS1.x, kS1.y, kS1.z}, p2{kS2.x, kS2.y, kS2.z};
  return {wideCase("2X1D", Model2X1D(p1, p2, kStation, kRef, 1e-8, 30.0)),
          wideCase("DTFO", ModelDTFO(kS1, kS2, kRef, 1e-8, 0.5, 30.0, 0.01, 1.5e9, 1.6e9)),
          wideCase("2DFO", Model2DFO(kS1, kS2, kS3, 0.5, 30.0, 0.01, 1.5e9))};
}

class WideKernels : public ::testing::TestWithParam<std::tuple<WideCase, wide::Path>> {};

// On each wide path the CPU runs, each model's kernels run there (true, the
// row written with the one-point values); the one-point path never claims a
// row. With ExportsTakeTheWidestPathTheCpuRuns this states the path each
// model's exports take: the widest that runs.
TEST_P(WideKernels, AreTakenWhereTheCpuRunsThem) {
  const WideCase& c = std::get<0>(GetParam());
  const wide::Path path = std::get<1>(GetParam());
  const LatitudeTerms lat = latitudeTerms(45.0, 0.0);
  std::vector<double> cosLon, sinLon, want;
  for (int j = 0; j < 19; ++j) {  // whole groups of 8 or 16 and a partial one
    const LongitudeTerms lon = longitudeTerms(-10.0 + 2.5 * j);
    cosLon.push_back(lon.cosLon);
    sinLon.push_back(lon.sinLon);
    want.push_back(c.gdopAt(ecefFromTerms(lat, lon)));
  }
  std::vector<double> out(want.size(), -1.0);
  const SweepRow row{lat, cosLon.data(), sinLon.data(), static_cast<int32_t>(out.size()),
                     out.data()};
  EXPECT_FALSE(c.row(wide::Path::OnePoint, row));

  Vec3 T[WIDE_POINTS];
  double wantP[9 * WIDE_POINTS], P[9 * WIDE_POINTS];
  for (int l = 0; l < WIDE_POINTS; ++l) {
    T[l] = surfaceEcef(3.0 * l, 40.0 + l);
    c.covarianceAt(T[l], wantP + 9 * l);
  }
  EXPECT_FALSE(c.points(wide::Path::OnePoint, T, P));

  if (!wide::runs(path)) GTEST_SKIP() << wide::name(path) << " does not run here";
  ASSERT_TRUE(c.row(path, row)) << c.name << ": " << wide::name(path) << " row not taken";
  EXPECT_TRUE(BitEqualArrays(want.data(), out.data(), want.size())) << c.name;
  ASSERT_TRUE(c.points(path, T, P)) << c.name << ": " << wide::name(path) << " points not taken";
  EXPECT_TRUE(BitEqualArrays(wantP, P, 9 * WIDE_POINTS)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Models, WideKernels,
                         ::testing::Combine(::testing::ValuesIn(wideCases()),
                                            ::testing::Values(wide::Path::Avx512,
                                                              wide::Path::Avx2)),
                         [](const ::testing::TestParamInfo<WideKernels::ParamType>& p) {
                           return std::get<0>(p.param).name + "_" +
                                  wide::name(std::get<1>(p.param));
                         });

// A model without lane arithmetic that says so: the wide rows and points
// leave it to the one-point loop on every path, and the map is its own.
struct OnePointModel {
  static constexpr bool onePointOnly = true;
  void covariance(const Vec3& T, double* P) const {
    for (int k = 0; k < 9; ++k) P[k] = 0.0;
    P[0] = T.x;
    P[4] = T.y;
    P[8] = T.z;
  }
  static double gdop(const double* P) { return P[0] - P[4]; }
};

TEST(WidePath, OnePointOnlyModelTakesTheOnePointLoop) {
  static_assert(wide::IsOnePointOnly<OnePointModel>::value, "the marker is read");
  static_assert(!wide::IsOnePointOnly<Model2X1D>::value, "wide models are not one-point");
  const GridRegion region{40.0, 41.0, 0.0, 9.0};
  int32_t dims[2], wideDims[2];
  std::unique_ptr<double[]> one(gdopSweep(OnePointModel{}, region, 1.0, dims));
  std::unique_ptr<double[]> widest(
      gdopSweep(OnePointModel{}, region, 1.0, wideDims, wide::Rows{wide::widest()}));
  ASSERT_NE(nullptr, widest);
  ASSERT_EQ(dims[0] * dims[1], wideDims[0] * wideDims[1]);
  EXPECT_TRUE(BitEqualArrays(one.get(), widest.get(), static_cast<size_t>(dims[0] * dims[1])));

  const double lonLat[4] = {1.0, 2.0, 3.0, 4.0};
  double P[18];
  ASSERT_EQ(QUORVANE_OK, covariancePoints(true, lonLat, 2, P, [] { return OnePointModel{}; },
                                          wide::Points{wide::widest()}));
  double want[9];
  OnePointModel{}.covariance(surfaceEcef(3.0, 4.0), want);
  EXPECT_TRUE(BitEqualArrays(want, P + 9, 9));
}

}  // namespace
}  // namespace quorvane
