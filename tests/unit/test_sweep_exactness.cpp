// Every value of a GDOP map equals, bit for bit, the single-point model at
// that grid node (the node put on the surface with the axes built by
// repeated addition). Whatever shortcuts the sweep takes (trigonometry
// cached per row and column, several points per step), not one bit may move:
// for ordinary geometries and for degenerate ones (satellites on or next to
// a node, stations on nodes, singular Jacobians, zero, NaN and infinite
// inputs). The error-ellipse exports evaluate the same single-point model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bit_exact.h"
#include "core/constants.h"
#include "core/ellipse.h"
#include "core/geodetic.h"
#include "core/grid_sweep.h"
#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "core/measurement.h"
#include "configs/model_dtfo.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace quorvane {
namespace wide {
// Test output names the path, not its bytes.
void PrintTo(Path path, std::ostream* os) { *os << name(path); }
}  // namespace wide

namespace {

using quorvane_test::BitEqualArrays;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Released {
  void operator()(double* p) const { freeBuff(p); }
};
using Buffer = std::unique_ptr<double[], Released>;

// A small grid with its axes, as the sweep lays it out.
struct Grid {
  GridRegion region;
  double step;
  std::vector<double> latAxis, lonAxis;

  Vec3 node(size_t i, size_t j) const { return surfaceEcef(lonAxis[j], latAxis[i]); }
};

class Draw {
 public:
  explicit Draw(uint64_t seed) : gen_(seed) {}

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen_);
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }

  // Counts from 1 to 13 columns cover every remainder of a row split into
  // groups of points; the step's sign and size vary too.
  Grid grid() {
    Grid g{};
    const int latCount = 1 + pick(6);
    const int lonCount = 1 + pick(13);
    double step = chance(0.5) ? uniform(0.05, 3.0) : uniform(1e-4, 0.05);
    if (chance(0.15)) step = -step;
    g.step = step;
    g.region.latMin = uniform(-85.0, 80.0);
    g.region.lonMin = uniform(-180.0, 175.0);
    // Half a step past the last node, so the count is exactly the one drawn.
    g.region.latMax = g.region.latMin + (latCount - 0.5) * step;
    g.region.lonMax = g.region.lonMin + (lonCount - 0.5) * step;
    const GridLayout layout = gridLayout(g.region, step);
    g.latAxis = gridAxis(g.region.latMin, step, layout.latCount);
    g.lonAxis = gridAxis(g.region.lonMin, step, layout.lonCount);
    return g;
  }

  double sigma(double typical) {
    switch (pick(17)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return kNaN;
      case 3: return kInf;
      case 4: return -typical;
      case 5: return typical * 1e-150;  // variances underflow
      case 6: return typical * 1e150;   // products of variances overflow
      case 7: return draw154();         // the variance itself is near overflow
      default: return typical * uniform(0.2, 5.0);
    }
  }

  // Near sqrt(DBL_MAX): the variance is finite, twice it is not.
  double draw154() { return uniform(0.9e154, 1.34e154); }

  double carrier() {
    switch (pick(14)) {
      case 0: return 0.0;
      case 1: return kNaN;
      case 2: return kInf;
      case 3: return -uniform(1e8, 3e10);
      default: return uniform(1e8, 3e10);
    }
  }

  GeoPoint station(const Grid& g) {
    switch (pick(8)) {
      case 0:  // on a node: its lines of sight from the node vanish
        return {anyOf(g.lonAxis), anyOf(g.latAxis), 0.0};
      case 1:
        return {g.region.lonMin, g.region.latMin, 0.0};
      default:
        return {g.region.lonMin + uniform(-10.0, 10.0), g.region.latMin + uniform(-10.0, 10.0),
                chance(0.3) ? uniform(-100.0, 3000.0) : 0.0};
    }
  }

  Vec3 position(const Grid& g) {
    const Vec3 node = g.node(static_cast<size_t>(pick(static_cast<int>(g.latAxis.size()))),
                             static_cast<size_t>(pick(static_cast<int>(g.lonAxis.size()))));
    switch (pick(16)) {
      case 0:  // exactly on a node: zero range there
        return node;
      case 1:  // metres or less above a node
        return {node.x + uniform(-1.0, 1.0), node.y + uniform(-1.0, 1.0),
                node.z + uniform(-1e-3, 1e-3)};
      case 2:  // far away
        return {uniform(-1e12, 1e12), uniform(-1e12, 1e12), uniform(-1e12, 1e12)};
      case 3:
        return {kNaN, 1e7, 2e7};
      case 4:
        return {4e7, kInf, 0.0};
      case 5:  // the Earth's centre
        return {0.0, 0.0, 0.0};
      default: {  // low orbit to geostationary, roughly over the region
        const GeoPoint p{g.region.lonMin + uniform(-50.0, 50.0),
                         g.region.latMin + uniform(-50.0, 50.0), uniform(3e5, 3.6e7)};
        Vec3 out;
        geodeticToEcef(&p, &out);
        return out;
      }
    }
  }

  Vec3 velocity() {
    switch (pick(12)) {
      case 0: return {0.0, 0.0, 0.0};
      case 1: return {kNaN, 0.0, 1.0};
      case 2: return {-0.0, 1e-300, 0.0};
      default: return {uniform(-7e3, 7e3), uniform(-7e3, 7e3), uniform(-7e3, 7e3)};
    }
  }

  SatState satellite(const Grid& g) {
    const Vec3 p = position(g);
    const Vec3 v = velocity();
    return {p.x, p.y, p.z, v.x, v.y, v.z};
  }

 private:
  double anyOf(const std::vector<double>& axis) {
    return axis[static_cast<size_t>(pick(static_cast<int>(axis.size())))];
  }

  std::mt19937_64 gen_;
};

// The map as the scalar model gives it, node by node.
template <class Model>
std::vector<double> pointByPoint(const Model& model, const Grid& g) {
  std::vector<double> out;
  double P[9];
  for (size_t i = 0; i < g.latAxis.size(); ++i) {
    for (size_t j = 0; j < g.lonAxis.size(); ++j) {
      model.covariance(g.node(i, j), P);
      out.push_back(Model::gdop(P));
    }
  }
  return out;
}

void expectSameMap(const std::vector<double>& want, const Grid& g, const Buffer& got,
                   const int32_t* dims) {
  ASSERT_EQ(static_cast<int32_t>(g.latAxis.size()), dims[0]);
  ASSERT_EQ(static_cast<int32_t>(g.lonAxis.size()), dims[1]);
  ASSERT_TRUE(got != nullptr);
  EXPECT_TRUE(BitEqualArrays(want.data(), got.get(), want.size()));
}

constexpr int kGeometries = 400;

// The map of a model swept on one evaluation path.
template <class Model>
Buffer sweepOn(wide::Path path, const Model& model, const Grid& g, int32_t* dims) {
  return Buffer(gdopSweep(model, g.region, g.step, dims, wide::Rows{path}));
}

// Each map test runs on every evaluation path: each wide sweep (several points
// at once, AVX-512 and AVX2, skipped where the CPU lacks it) and the one-point
// loop.
class SweepExactness : public ::testing::TestWithParam<wide::Path> {
 protected:
  void SetUp() override {
    if (!wide::runs(GetParam())) GTEST_SKIP() << wide::name(GetParam()) << " does not run here";
  }
};

std::string pathName(wide::Path path) {
  return path == wide::Path::OnePoint ? "OnePoint" : "Wide" + std::string(wide::name(path));
}

INSTANTIATE_TEST_SUITE_P(Sweeps, SweepExactness,
                         ::testing::ValuesIn(wide::kEveryPath),
                         [](const ::testing::TestParamInfo<wide::Path>& p) {
                           return pathName(p.param);
                         });

TEST_P(SweepExactness, Map2X1DEqualsPointByPoint) {
  Draw draw(0x2a1d5eed);
  for (int n = 0; n < kGeometries; ++n) {
    SCOPED_TRACE("geometry " + std::to_string(n));
    const Grid g = draw.grid();
    Vec3 sat1 = draw.position(g);
    Vec3 sat2 = draw.chance(0.05) ? sat1 : draw.position(g);  // coincident: singular
    const GeoPoint station = draw.station(g);
    const GeoPoint refStation = draw.station(g);
    const double sigmaTime = draw.sigma(1e-8);
    const double sigmaSatPos = draw.sigma(50.0);
    const Model2X1D model(sat1, sat2, station, refStation, sigmaTime, sigmaSatPos);
    int32_t dims[2] = {-7, -7};
    const Buffer got = sweepOn(GetParam(), model, g, dims);
    expectSameMap(pointByPoint(model, g), g, got, dims);
  }
}

TEST_P(SweepExactness, MapDTFOEqualsPointByPoint) {
  Draw draw(0xd7f0);
  for (int n = 0; n < kGeometries; ++n) {
    SCOPED_TRACE("geometry " + std::to_string(n));
    const Grid g = draw.grid();
    const SatState sat1 = draw.satellite(g);
    const SatState sat2 = draw.satellite(g);
    const GeoPoint refStation = draw.station(g);
    const double sigmaTime = draw.sigma(1e-8);
    const double sigmaFreq = draw.sigma(1.0);
    const double sigmaSatPos = draw.sigma(50.0);
    const double sigmaSatVel = draw.sigma(0.05);
    const double carrier = draw.carrier();
    const double refCarrier = draw.chance(0.2) ? carrier : draw.carrier();
    const ModelDTFO model(sat1, sat2, refStation, sigmaTime, sigmaFreq, sigmaSatPos, sigmaSatVel,
                          carrier, refCarrier);
    int32_t dims[2] = {-7, -7};
    const Buffer got = sweepOn(GetParam(), model, g, dims);
    expectSameMap(pointByPoint(model, g), g, got, dims);
  }
}

TEST_P(SweepExactness, Map2DFOEqualsPointByPoint) {
  Draw draw(0x2df0);
  for (int n = 0; n < kGeometries; ++n) {
    SCOPED_TRACE("geometry " + std::to_string(n));
    const Grid g = draw.grid();
    const SatState sat1 = draw.satellite(g);
    const SatState sat2 = draw.satellite(g);
    const SatState sat3 = draw.chance(0.05) ? sat2 : draw.satellite(g);
    const double sigmaFreq = draw.sigma(1.0);
    const double sigmaSatPos = draw.sigma(50.0);
    const double sigmaSatVel = draw.sigma(0.05);
    const double carrier = draw.carrier();
    const Model2DFO model(sat1, sat2, sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrier);
    int32_t dims[2] = {-7, -7};
    const Buffer got = sweepOn(GetParam(), model, g, dims);
    expectSameMap(pointByPoint(model, g), g, got, dims);
  }
}

// Realistic maps of a few thousand points, so that long runs of ordinary
// lanes, and the rows' ends, are covered too; once with the error budget as
// given and once all zero, where only the signs of zeros could go astray.
struct Budget {
  double sigmaTime, sigmaFreq, sigmaSatPos, sigmaSatVel;
};

void PrintTo(const Budget& b, std::ostream* os) {
  *os << "sigmas " << b.sigmaTime << " s, " << b.sigmaFreq << " Hz, " << b.sigmaSatPos << " m, "
      << b.sigmaSatVel << " m/s";
}

class LargerMaps : public ::testing::TestWithParam<std::tuple<wide::Path, Budget>> {
 protected:
  void SetUp() override {
    const wide::Path path = std::get<0>(GetParam());
    if (!wide::runs(path)) GTEST_SKIP() << wide::name(path) << " does not run here";
  }
};

INSTANTIATE_TEST_SUITE_P(
    Sweeps, LargerMaps,
    ::testing::Combine(::testing::ValuesIn(wide::kEveryPath),
                       ::testing::Values(Budget{1e-8, 0.5, 30.0, 0.01},
                                         Budget{0.0, 0.0, 0.0, 0.0})),
    [](const ::testing::TestParamInfo<std::tuple<wide::Path, Budget>>& p) {
      return pathName(std::get<0>(p.param)) +
             (std::get<1>(p.param).sigmaTime == 0.0 ? "ZeroBudget" : "Budget");
    });

TEST_P(LargerMaps, EqualPointByPoint) {
  const wide::Path path = std::get<0>(GetParam());
  const Budget b = std::get<1>(GetParam());
  Grid g{};
  g.step = 0.37;
  g.region = {-30.0, 30.0, -40.0, 45.0};
  const GridLayout layout = gridLayout(g.region, g.step);
  g.latAxis = gridAxis(g.region.latMin, g.step, layout.latCount);
  g.lonAxis = gridAxis(g.region.lonMin, g.step, layout.lonCount);
  const SatState s1{42164e3, 0.0, 0.0, 0.0, 3.07, 1.0};
  const SatState s2{35000e3, 23000e3, 1000e3, -1.5, 2.2, -0.4};
  const SatState s3{30000e3, -29000e3, 3000e3, 2.1, 1.9, 0.3};
  const EcefPoint p1{s1.x, s1.y, s1.z}, p2{s2.x, s2.y, s2.z};
  const GeoPoint station{10.0, 50.0, 0.0};
  const GeoPoint ref{-5.0, 40.0, 120.0};
  int32_t dims[2];
  {
    const Model2X1D model(p1, p2, station, ref, b.sigmaTime, b.sigmaSatPos);
    const Buffer got = sweepOn(path, model, g, dims);
    expectSameMap(pointByPoint(model, g), g, got, dims);
  }
  {
    const ModelDTFO model(s1, s2, ref, b.sigmaTime, b.sigmaFreq, b.sigmaSatPos, b.sigmaSatVel,
                          1.5e9, 1.6e9);
    const Buffer got = sweepOn(path, model, g, dims);
    expectSameMap(pointByPoint(model, g), g, got, dims);
  }
  {
    const Model2DFO model(s1, s2, s3, b.sigmaFreq, b.sigmaSatPos, b.sigmaSatVel, 1.5e9);
    const Buffer got = sweepOn(path, model, g, dims);
    expectSameMap(pointByPoint(model, g), g, got, dims);
  }
}

// The sweep's shortcut (products with structural zeros skipped) on its own,
// at arbitrary points in space rather than grid nodes: wherever it reports
// its value as exact, the value is the general model's, bit for bit.
Vec3 anyPoint(Draw& draw, const Grid& g) {
  switch (draw.pick(8)) {
    case 0: return {0.0, 0.0, 0.0};
    case 1: return {draw.uniform(-1e300, 1e300), draw.uniform(-1e10, 1e10), 1e300};
    case 2: return {draw.uniform(-1e-300, 1e-300), 0.0, draw.uniform(-1e-300, 1e-300)};
    case 3: return draw.position(g);  // also on a satellite, or next to it
    default: return g.node(0, static_cast<size_t>(draw.pick(static_cast<int>(g.lonAxis.size()))));
  }
}

template <class Model>
void expectShortcutExact(const Model& model, const Vec3& T, int* taken) {
  double want[9], got;
  model.covariance(T, want);
  if (!model.template gdopShortcutAt<double>(T, &got)) return;
  ++*taken;
  EXPECT_BIT_EQ(Model::gdop(want), got) << "at " << T.x << ", " << T.y << ", " << T.z;
}

// Each model drawn over random geometries and handed to check(model, T, &taken)
// for its own count of points where the shortcut claimed its value.
template <class Check>
void overRandomModels(uint64_t seed, Check&& check) {
  Draw draw(seed);
  int taken[3] = {0, 0, 0};
  for (int n = 0; n < 3000; ++n) {
    const Grid g = draw.grid();
    const Vec3 T = anyPoint(draw, g);
    const Vec3 sat1 = draw.position(g), sat2 = draw.position(g);
    const Model2X1D m2x1d(sat1, sat2, draw.station(g), draw.station(g), draw.sigma(1e-8),
                          draw.sigma(50.0));
    check(m2x1d, T, &taken[0]);
    const ModelDTFO mdtfo(draw.satellite(g), draw.satellite(g), draw.station(g), draw.sigma(1e-8),
                          draw.sigma(1.0), draw.sigma(50.0), draw.sigma(0.05), draw.carrier(),
                          draw.carrier());
    check(mdtfo, T, &taken[1]);
    const Model2DFO m2dfo(draw.satellite(g), draw.satellite(g), draw.satellite(g),
                          draw.sigma(1.0), draw.sigma(50.0), draw.sigma(0.05), draw.carrier());
    check(m2dfo, T, &taken[2]);
  }
  // Most draws are ordinary, and the shortcut is meant for them.
  for (int t : taken) EXPECT_GT(t, 600);
}

TEST(SweepShortcut, ExactWhereverItClaimsToBe) {
  overRandomModels(0x5c07, [](const auto& model, const Vec3& T, int* taken) {
    expectShortcutExact(model, T, taken);
  });
}

// The same for all of P (the points exports' shortcut): wherever it reports
// its value as exact, every entry is the general model's, bit for bit.
template <class Model>
void expectCovarianceShortcutExact(const Model& model, const Vec3& T, int* taken) {
  double want[9], got[9];
  model.covariance(T, want);
  if (!model.template covarianceShortcutAt<double>(T, got)) return;
  ++*taken;
  EXPECT_TRUE(BitEqualArrays(want, got, 9)) << "at " << T.x << ", " << T.y << ", " << T.z;
}

TEST(SweepShortcut, CovarianceExactWhereverItClaimsToBe) {
  overRandomModels(0xc0f5, [](const auto& model, const Vec3& T, int* taken) {
    expectCovarianceShortcutExact(model, T, taken);
  });
}

// All of P from the block against the full product, on the matrices and
// blocks of the diagonal's test below.
TEST(SweepShortcut, PositionCovarianceFromBlockMatchesTheFullProductWhereExact) {
  const double t = 1e-308;
  const std::vector<std::vector<double>> Hs = {
      {1, 2, 0, 2, 1, 0, 0.3, -0.2, 1},
      {t, 0.9 * t, 0, 0.9 * t, t, 0, 0, 0, t},
      {0, 1, 0, 0, 0, 1, 1, 0, 0},
      {1, 2, 3, 2, 4, 6, 1, 1, 1},
      {-1e-3, -2, 0.5, -2, -1, 0, -0.3, 0.2, -1},
      {0, -1, 0, -1, 0, 0, 0, 0, -1},  // zeros whose signs the products carry
  };
  const std::vector<std::vector<double>> blocks = {
      {1, 0.5, 0.5, 2}, {0, 0, 0, 0},         {kInf, 0, 0, 1},
      {kNaN, 1, 1, 1},  {1e300, 1e300, 1e300, 1e300}, {-0.0, -0.0, -0.0, -0.0}};
  int exact = 0;
  for (const auto& h : Hs) {
    for (const auto& b : blocks) {
      double H1[9], H2[9], R[9] = {b[0], b[1], 0, b[2], b[3], 0, 0, 0, 0}, P[9], got[9];
      for (int k = 0; k < 9; ++k) H1[k] = H2[k] = h[static_cast<size_t>(k)];
      positionCovariance(H1, R, P);
      if (!positionCovarianceFromBlock(H2, b.data(), got)) continue;
      ++exact;
      EXPECT_TRUE(BitEqualArrays(P, got, 9));
    }
  }
  EXPECT_GT(exact, 20);
}

// The block form of P's diagonal against the full product, for inverses that
// overflow although every pivot passes (a tiny matrix), zero and non-finite
// blocks.
TEST(SweepShortcut, PositionVariancesMatchTheFullProductWhereExact) {
  const double t = 1e-308;
  const std::vector<std::vector<double>> Hs = {
      {1, 2, 0, 2, 1, 0, 0.3, -0.2, 1},
      {t, 0.9 * t, 0, 0.9 * t, t, 0, 0, 0, t},  // regular, with an infinite inverse
      {0, 1, 0, 0, 0, 1, 1, 0, 0},
      {1, 2, 3, 2, 4, 6, 1, 1, 1},  // singular
      {-1e-3, -2, 0.5, -2, -1, 0, -0.3, 0.2, -1},
  };
  const std::vector<std::vector<double>> blocks = {
      {1, 0.5, 0.5, 2}, {0, 0, 0, 0},         {kInf, 0, 0, 1},
      {kNaN, 1, 1, 1},  {1e300, 1e300, 1e300, 1e300}};
  for (const auto& h : Hs) {
    for (const auto& b : blocks) {
      double H1[9], H2[9], R[9] = {b[0], b[1], 0, b[2], b[3], 0, 0, 0, 0}, P[9], diag[3];
      for (int k = 0; k < 9; ++k) H1[k] = H2[k] = h[static_cast<size_t>(k)];
      positionCovariance(H1, R, P);
      if (!positionVariances(H2, b.data(), diag)) continue;
      EXPECT_BIT_EQ(P[0], diag[0]);
      EXPECT_BIT_EQ(P[4], diag[1]);
      EXPECT_BIT_EQ(P[8], diag[2]);
    }
  }
  // The tiny matrix inverts (every pivot passes the relative test) to
  // infinities, where the skipped products would be 0 * inf: not exact.
  double H[9] = {t, 0.9 * t, 0, 0.9 * t, t, 0, 0, 0, t}, diag[3];
  const double b[4] = {1, 0, 0, 1};
  EXPECT_FALSE(positionVariances(H, b, diag));
}

// The contour of each Error_Ellipse_* export is the one built from the
// scalar model's P at the target.
template <class Model>
std::vector<double> contourFromModel(const Model& model, const GeoPoint& target,
                                     double probability) {
  double P[9];
  model.covariance(surfaceEcef(target.lon, target.lat), P);
  int32_t count = 0;
  const Buffer c(makeEllipseContour(P, &target, probability, &count));
  return std::vector<double>(c.get(), c.get() + count);
}

void expectSameContour(const std::vector<double>& want, const Buffer& got, int32_t count) {
  ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, count);
  ASSERT_TRUE(got != nullptr);
  EXPECT_TRUE(BitEqualArrays(want.data(), got.get(), want.size()));
}

TEST(EllipseExactness, EllipsesUseTheScalarModel) {
  Draw draw(0xe111);
  for (int n = 0; n < 150; ++n) {
    SCOPED_TRACE("geometry " + std::to_string(n));
    const Grid g = draw.grid();
    const GeoPoint target{g.lonAxis[0], g.latAxis[0], 0.0};
    const double probability = draw.chance(0.9) ? draw.uniform(0.05, 0.99) : 0.5;
    int32_t count = -1;
    switch (n % 3) {
      case 0: {
        const Vec3 sat1 = draw.position(g), sat2 = draw.position(g);
        const GeoPoint station = draw.station(g), ref = draw.station(g);
        const double st = draw.sigma(1e-8), sp = draw.sigma(50.0);
        const Model2X1D model(sat1, sat2, station, ref, st, sp);
        const Buffer got(
            Error_Ellipse_2X1D(&sat1, &sat2, &station, &ref, &target, st, sp, probability, &count));
        expectSameContour(contourFromModel(model, target, probability), got, count);
        break;
      }
      case 1: {
        const SatState s1 = draw.satellite(g), s2 = draw.satellite(g);
        const GeoPoint ref = draw.station(g);
        const double st = draw.sigma(1e-8), sf = draw.sigma(1.0), sp = draw.sigma(50.0),
                     sv = draw.sigma(0.05), f = draw.carrier(), fr = draw.carrier();
        const ModelDTFO model(s1, s2, ref, st, sf, sp, sv, f, fr);
        const Buffer got(Error_Ellipse_DTFO(&s1, &s2, &ref, &target, st, sf, sp, sv, f, fr,
                                            probability, &count));
        expectSameContour(contourFromModel(model, target, probability), got, count);
        break;
      }
      default: {
        const SatState s1 = draw.satellite(g), s2 = draw.satellite(g), s3 = draw.satellite(g);
        const double sf = draw.sigma(1.0), sp = draw.sigma(50.0), sv = draw.sigma(0.05),
                     f = draw.carrier();
        const Model2DFO model(s1, s2, s3, sf, sp, sv, f);
        const Buffer got(
            Error_Ellipse_2DFO(&s1, &s2, &s3, &target, sf, sp, sv, f, probability, &count));
        expectSameContour(contourFromModel(model, target, probability), got, count);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane
