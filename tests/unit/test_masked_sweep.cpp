// The line-of-sight mask inside the sweep: its decisions are those of the
// arctangent rule (Visibility_Points) for every node and sensor, at the edge
// of the mask too, on every evaluation path; the masked maps keep every
// visible value of the plain maps bit for bit and are NaN elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "configs/model_2x1d.h"
#include "core/constants.h"
#include "core/geodetic.h"
#include "core/masked_sweep.h"
#include "core/visibility.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace quorvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;

struct Released {
  void operator()(double* p) const { freeBuff(p); }
};
using Buffer = std::unique_ptr<double[], Released>;

// The rule itself: the arctangent's elevation against the mask.
bool byArctangent(const HorizonFrame& f, const EcefPoint& s, double mask) {
  return elevationDeg(f, s) >= mask;
}

// A sensor at elevation el and azimuth az (degrees) from the frame's point,
// at range metres.
EcefPoint toward(const HorizonFrame& f, double elDeg, double azDeg, double range) {
  const double el = elDeg * kPi / 180.0, az = azDeg * kPi / 180.0;
  const double ce = std::cos(el) * std::sin(az), cn = std::cos(el) * std::cos(az),
               cu = std::sin(el);
  double p[3];
  for (int i = 0; i < 3; ++i) {
    p[i] = range * ((ce * f.east[i] + cn * f.north[i]) + cu * f.up[i]);
  }
  return {f.at.x + p[0], f.at.y + p[1], f.at.z + p[2]};
}

const double kMasks[] = {-90.0, -45.0, -5.0, -1e-300, -0.0, 0.0, 1e-300, 0.25, 5.0,
                         45.0,  89.9,  90.0, kNaN,    kInf, -kInf, 100.0, -100.0};

// Lines of sight drawn about each mask's cone, from far off it to within
// an ulp of it, at every range from a metre to beyond the Moon.
TEST(ElevationMaskRule, EveryDecisionIsTheArctangents) {
  std::mt19937_64 gen(0x5eed3a5c);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int64_t decided = 0, total = 0;
  for (double mask : kMasks) {
    const ElevationMask rule(mask);
    for (int n = 0; n < 4000; ++n) {
      const GeoPoint g{360.0 * unit(gen) - 180.0, 180.0 * unit(gen) - 90.0,
                       n % 4 == 0 ? 2.0e4 * unit(gen) : 0.0};
      const HorizonFrame f = horizonFrame(g);
      const double aim = std::isfinite(mask) && std::fabs(mask) <= 90.0 ? mask : 0.0;
      const double offsets[] = {0.0, 1e-15, -1e-15, 1e-12, -1e-12, 1e-9, -1e-9, 1e-3, -2.0,
                                30.0 * unit(gen) - 15.0};
      const double el = aim + offsets[n % 10];
      const double range = std::pow(10.0, 8.6 * unit(gen));
      const EcefPoint s = toward(f, el, 360.0 * unit(gen), range);
      const bool want = byArctangent(f, s, mask);
      ASSERT_EQ(want, rule.clears(f, s))
          << "mask " << mask << " el " << el << " range " << range << " elevation "
          << elevationDeg(f, s);
      // The mask at the sensor's own elevation, and one ulp either side.
      const double at = elevationDeg(f, s);
      for (double m : {at, std::nextafter(at, kInf), std::nextafter(at, -kInf)}) {
        ASSERT_EQ(byArctangent(f, s, m), ElevationMask(m).clears(f, s)) << "mask " << m;
      }
      ++total;
    }
    decided += total;
  }
  EXPECT_GT(decided, 0);
  // Degenerate lines of sight: the sensor at the point, non-finite sensors.
  const HorizonFrame f = horizonFrame(GeoPoint{9.0, 47.0, 300.0});
  for (double mask : kMasks) {
    const ElevationMask rule(mask);
    for (const EcefPoint& s : {f.at, EcefPoint{kNaN, 0.0, 0.0}, EcefPoint{kInf, 1.0, 2.0},
                               EcefPoint{-kInf, kInf, 0.0}, EcefPoint{1e308, 1e308, 1e308},
                               EcefPoint{f.at.x, f.at.y, f.at.z + 1e-300}}) {
      EXPECT_EQ(byArctangent(f, s, mask), rule.clears(f, s)) << "mask " << mask;
    }
  }
}

// A grid swept on one path, with and without the mask.
struct MaskedCase {
  GridRegion region;
  double step;
  EcefPoint sat1, sat2;
  double mask;
};

std::vector<double> axis(double first, double step, int32_t n) {
  std::vector<double> a;
  double v = first;
  for (int32_t k = 0; k < n; ++k, v = v + step) a.push_back(v);
  return a;
}

// Visibility_Points over the grid's nodes (height 0), row-major.
std::vector<uint8_t> pointByPoint(const MaskedCase& c, int32_t rows, int32_t cols) {
  const std::vector<double> lat = axis(c.region.latMin, c.step, rows);
  const std::vector<double> lon = axis(c.region.lonMin, c.step, cols);
  std::vector<double> lonLat;
  for (double b : lat) {
    for (double l : lon) {
      lonLat.push_back(l);
      lonLat.push_back(b);
    }
  }
  const EcefPoint sensors[2] = {c.sat1, c.sat2};
  std::vector<uint8_t> vis(lonLat.size() / 2, 9);
  EXPECT_EQ(QUORVANE_OK, Visibility_Points(sensors, 2, lonLat.data(),
                                           static_cast<int32_t>(vis.size()), 0.0, c.mask,
                                           vis.data()));
  return vis;
}

void expectMaskedMap(wide::Path path, const MaskedCase& c, int* hiddenNodes, int* seenNodes) {
  const GeoPoint station{2.0, 48.0, 100.0}, reference{10.0, 45.0, 0.0};
  const Model2X1D model(c.sat1, c.sat2, station, reference, 1e-6, 10.0);
  int32_t dims[2] = {-1, -1}, maskedDims[2] = {-1, -1};
  const Buffer plain(gdopSweep(model, c.region, c.step, dims, wide::Rows{path}));
  ASSERT_TRUE(plain != nullptr);
  const int64_t n = int64_t{dims[0]} * dims[1];
  std::vector<uint8_t> vis(static_cast<size_t>(n), 9);
  const EcefPoint sensors[2] = {c.sat1, c.sat2};
  const Buffer masked(gdopSweepMasked(model, c.region, c.step, maskedDims, wide::Rows{path},
                                      SweepMask{sensors, 2, c.mask, vis.data()},
                                      wide::HorizonCodes{path}));
  ASSERT_TRUE(masked != nullptr);
  ASSERT_EQ(dims[0], maskedDims[0]);
  ASSERT_EQ(dims[1], maskedDims[1]);
  const std::vector<uint8_t> want = pointByPoint(c, dims[0], dims[1]);
  for (int64_t k = 0; k < n; ++k) {
    const size_t u = static_cast<size_t>(k);
    ASSERT_EQ(want[u], vis[u]) << "node " << k << " mask " << c.mask;
    if (vis[u] != 0) {
      ASSERT_TRUE(quorvane_test::sameBits(plain[u], masked[u])) << "node " << k;
      ++*seenNodes;
    } else {
      ASSERT_TRUE(std::isnan(masked[u])) << "node " << k;
      ++*hiddenNodes;
    }
  }
}

class MaskedSweep : public ::testing::TestWithParam<wide::Path> {
 protected:
  void SetUp() override {
    if (!wide::runs(GetParam())) GTEST_SKIP() << wide::name(GetParam()) << " does not run here";
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, MaskedSweep, ::testing::ValuesIn(wide::kEveryPath),
                         [](const ::testing::TestParamInfo<wide::Path>& p) {
                           return std::string(p.param == wide::Path::OnePoint
                                                  ? "OnePoint"
                                                  : wide::name(p.param));
                         });

// Geostationary and low satellites over regions that their horizons cross,
// every column count from 1 to 40 (whole lane groups, remainders, runs of
// visible nodes of every length), masks from below the horizon to the zenith.
TEST_P(MaskedSweep, NodesAndValuesAreThePointByPointOnes) {
  std::mt19937_64 gen(0x3a5cd0e5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int hidden = 0, seen = 0;
  for (int n = 0; n < 120; ++n) {
    SCOPED_TRACE("geometry " + std::to_string(n));
    const double radius = n % 3 == 0 ? 6.378e6 + 5.0e5 + 1.5e6 * unit(gen) : 42164000.0;
    auto sat = [&] {
      const double lon = (360.0 * unit(gen) - 180.0) * kPi / 180.0;
      const double lat = (n % 3 == 0 ? 140.0 * unit(gen) - 70.0 : 2.0 * unit(gen) - 1.0) *
                         kPi / 180.0;
      return EcefPoint{radius * std::cos(lat) * std::cos(lon),
                       radius * std::cos(lat) * std::sin(lon), radius * std::sin(lat)};
    };
    MaskedCase c{};
    c.sat1 = sat();
    c.sat2 = sat();
    const int32_t cols = 1 + static_cast<int32_t>(n % 40);
    const int32_t rows = 1 + static_cast<int32_t>(unit(gen) * 8);
    c.step = n % 2 == 0 ? 180.0 / cols * (0.5 + unit(gen)) : 0.5 + 5.0 * unit(gen);
    c.region.latMin = -80.0 + 60.0 * unit(gen);
    c.region.latMax = c.region.latMin + (rows - 0.5) * c.step;
    c.region.lonMin = 360.0 * unit(gen) - 180.0;
    c.region.lonMax = c.region.lonMin + (cols - 0.5) * c.step;
    const double masks[] = {0.0, -3.0, 10.0, 40.0 * unit(gen) - 10.0, 89.0, -89.0};
    c.mask = masks[n % 6];
    expectMaskedMap(GetParam(), c, &hidden, &seen);
  }
  EXPECT_GT(hidden, 1000);
  EXPECT_GT(seen, 1000);
}

// The mask at exactly a node's elevation of a satellite (as Visibility_Points
// computes it), and an ulp either side: the node at the edge goes the
// arctangent's way.
TEST_P(MaskedSweep, NodesAtTheEdgeOfTheMask) {
  MaskedCase c{};
  c.region = {30.0, 60.0, -40.0, 40.0};
  c.step = 0.75;
  c.sat1 = {42164000.0 * std::cos(1.0), 42164000.0 * std::sin(1.0), 0.0};
  c.sat2 = {6.9e6, 0.0, 1.0e6};
  int hidden = 0, seen = 0;
  std::vector<double> lat = axis(c.region.latMin, c.step, 41);
  std::vector<double> lon = axis(c.region.lonMin, c.step, 107);
  for (size_t pick : {size_t{3}, size_t{40}, size_t{77}}) {
    const double at[2] = {lon[pick], lat[pick % 41]};
    double el[2];
    const EcefPoint sensors[2] = {c.sat1, c.sat2};
    ASSERT_EQ(QUORVANE_OK, Elevation_Points(sensors, 2, at, 1, 0.0, el));
    for (double e : {el[0], el[1]}) {
      for (double m : {e, std::nextafter(e, kInf), std::nextafter(e, -kInf)}) {
        c.mask = m;
        expectMaskedMap(GetParam(), c, &hidden, &seen);
      }
    }
  }
  EXPECT_GT(hidden, 0);
  EXPECT_GT(seen, 0);
}

// Masks no screen can decide (NaN, infinite, beyond +-90) and satellites
// that are not finite: the arctangent everywhere, the same decisions.
TEST_P(MaskedSweep, UndecidableMasksAndSatellites) {
  int hidden = 0, seen = 0;
  MaskedCase c{};
  c.region = {-60.0, 60.0, -170.0, 170.0};
  c.step = 13.0;
  c.sat1 = {42164000.0, 0.0, 0.0};
  c.sat2 = {41999555.0, 3674536.0, 0.0};
  for (double m : {kNaN, kInf, -kInf, 90.5, -90.5, -90.0}) {
    c.mask = m;
    expectMaskedMap(GetParam(), c, &hidden, &seen);
  }
  c.mask = 0.0;
  c.sat2 = {kNaN, 0.0, 0.0};
  expectMaskedMap(GetParam(), c, &hidden, &seen);
  EXPECT_GT(hidden, 0);
  EXPECT_GT(seen, 0);
}

// The three exports: the plain export's value where Visibility_Points sees
// every satellite, NaN elsewhere; a visible array of the wrong size refused.
TEST(MaskedExports, EachConfigurationAgainstThePlainExportAndVisibilityPoints) {
  const SatState m1 = {42164000.0, 0.0, 0.0, 0.5, 2.0, 1.0};
  const SatState m2 = {41999555.0, 3674536.0, 0.0, -1.0, 0.5, 2.5};
  const SatState m3 = {7.0e6, 1.0e6, 1.0e6, 1.0, -2.0, 0.2};
  const EcefPoint e1 = {m1.x, m1.y, m1.z}, e2 = {m2.x, m2.y, m2.z}, e3 = {m3.x, m3.y, m3.z};
  const GeoPoint station{2.0, 48.0, 100.0}, reference{10.0, 45.0, 0.0};
  const GridRegion region{-70.0, 70.0, -150.0, 150.0};
  const double step = 4.0, mask = 5.0;
  const int32_t rows = 36, cols = 76;
  const int64_t n = int64_t{rows} * cols;
  struct Case {
    const char* name;
    std::vector<EcefPoint> sensors;
    double* (*plain)(int32_t*);
    double* (*masked)(double, uint8_t*, int64_t, int32_t*);
  };
  static const SatState s1 = m1, s2 = m2, s3 = m3;
  static const GeoPoint st = station, ref = reference;
  static const GridRegion reg = region;
  static const EcefPoint g1 = e1, g2 = e2;
  const Case cases[] = {
      {"2X1D", {e1, e2},
       [](int32_t* d) { return GDOP_Matrix_2X1D(&g1, &g2, &st, &ref, &reg, 4.0, 1e-6, 10.0, d); },
       [](double m, uint8_t* v, int64_t k, int32_t* d) {
         return GDOP_Matrix_Masked_2X1D(&g1, &g2, &st, &ref, &reg, 4.0, 1e-6, 10.0, m, v, k, d);
       }},
      {"DTFO", {e1, e2},
       [](int32_t* d) {
         return GDOP_Matrix_DTFO(&s1, &s2, &ref, &reg, 4.0, 1e-6, 0.01, 10.0, 0.01, 1e9, 1.1e9, d);
       },
       [](double m, uint8_t* v, int64_t k, int32_t* d) {
         return GDOP_Matrix_Masked_DTFO(&s1, &s2, &ref, &reg, 4.0, 1e-6, 0.01, 10.0, 0.01, 1e9,
                                        1.1e9, m, v, k, d);
       }},
      {"2DFO", {e1, e2, e3},
       [](int32_t* d) {
         return GDOP_Matrix_2DFO(&s1, &s2, &s3, &reg, 4.0, 0.01, 10.0, 0.01, 1e9, d);
       },
       [](double m, uint8_t* v, int64_t k, int32_t* d) {
         return GDOP_Matrix_Masked_2DFO(&s1, &s2, &s3, &reg, 4.0, 0.01, 10.0, 0.01, 1e9, m, v, k,
                                        d);
       }},
  };
  std::vector<double> lonLat;
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      lonLat.push_back(axis(region.lonMin, step, cols)[size_t(j)]);
      lonLat.push_back(axis(region.latMin, step, rows)[size_t(i)]);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t dims[2], maskedDims[2] = {-1, -1};
    const Buffer plain(c.plain(dims));
    ASSERT_EQ(rows, dims[0]);
    ASSERT_EQ(cols, dims[1]);
    std::vector<uint8_t> want(static_cast<size_t>(n)), got(static_cast<size_t>(n), 9);
    ASSERT_EQ(QUORVANE_OK, Visibility_Points(c.sensors.data(),
                                             static_cast<int32_t>(c.sensors.size()),
                                             lonLat.data(), static_cast<int32_t>(n), 0.0, mask,
                                             want.data()));
    const Buffer masked(c.masked(mask, got.data(), n, maskedDims));
    ASSERT_TRUE(masked != nullptr);
    EXPECT_EQ(rows, maskedDims[0]);
    EXPECT_EQ(cols, maskedDims[1]);
    int hidden = 0;
    for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
      ASSERT_EQ(want[k], got[k]) << "node " << k;
      if (want[k]) {
        ASSERT_TRUE(quorvane_test::sameBits(plain[k], masked[k])) << "node " << k;
      } else {
        ASSERT_TRUE(std::isnan(masked[k])) << "node " << k;
        ++hidden;
      }
    }
    EXPECT_GT(hidden, 0);
    // Without the visible array the same grid.
    const Buffer again(c.masked(mask, nullptr, 0, maskedDims));
    EXPECT_TRUE(quorvane_test::BitEqualArrays(masked.get(), again.get(), static_cast<size_t>(n)));
    // A visible array of another size: refused, nothing written.
    std::vector<uint8_t> untouched(static_cast<size_t>(n), 7);
    for (int64_t wrong : {n - 1, n + 1, int64_t{0}, int64_t{-1}}) {
      maskedDims[0] = maskedDims[1] = -1;
      EXPECT_EQ(nullptr, c.masked(mask, untouched.data(), wrong, maskedDims));
      EXPECT_EQ(0, maskedDims[0]);
      EXPECT_EQ(0, maskedDims[1]);
    }
    for (uint8_t b : untouched) ASSERT_EQ(7, b);
  }
}

}  // namespace
}  // namespace quorvane
