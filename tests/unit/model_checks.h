// Checks shared by the Doppler model tests (DTFO, 2DFO): a map copied out of
// its export, the grid's nodes with the ECEF points the sweep evaluates,
// the ellipse export against the contour of the model's P on the surface,
// and a realistic map's figures, printed for the record.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "bit_exact.h"
#include "core/ellipse.h"
#include "core/geodetic.h"
#include "core/grid_sweep.h"
#include "quorvane.h"

namespace quorvane_test {

// The values of a map export's grid, released; empty (and a failure) when
// the export returned NULL.
inline std::vector<double> takeGrid(double* grid, const int32_t dims[2]) {
  EXPECT_NE(nullptr, grid);
  if (grid == nullptr) return {};
  std::vector<double> out(grid, grid + size_t(dims[0]) * size_t(dims[1]));
  freeBuff(grid);
  return out;
}

inline double maxRelativeDifference(const std::vector<double>& want,
                                    const std::vector<double>& got) {
  double worst = 0.0;
  for (size_t k = 0; k < want.size(); ++k) {
    worst = std::max(worst, std::fabs(got[k] - want[k]) / std::fabs(want[k]));
  }
  return worst;
}

// Every grid point, row-major index first, with the ECEF position the sweep
// uses there.
template <class F>
void forEachGridPoint(const GridRegion& region, double step, const F& visit) {
  const quorvane::GridLayout layout = quorvane::gridLayout(region, step);
  const std::vector<double> lats = quorvane::gridAxis(region.latMin, step, layout.latCount);
  const std::vector<double> lons = quorvane::gridAxis(region.lonMin, step, layout.lonCount);
  for (int32_t i = 0; i < layout.latCount; ++i) {
    for (int32_t j = 0; j < layout.lonCount; ++j) {
      const GeoPoint at = {lons[size_t(j)], lats[size_t(i)], 0.0};
      visit(size_t(i * layout.lonCount + j), at, quorvane::surfaceEcef(at.lon, at.lat));
    }
  }
}

// The ellipse export at onSurface raised or lowered to each height draws, bit
// for bit, the contour of P (the model's covariance at onSurface on the
// surface). callExport(target, probability, &count) runs the export. Call
// through ASSERT_NO_FATAL_FAILURE.
template <class Export>
void expectSurfaceContour(const double* P, const GeoPoint& onSurface,
                          std::initializer_list<double> heights, double probability,
                          const Export& callExport) {
  int32_t wantCount = 0;
  double* want = quorvane::makeEllipseContour(P, &onSurface, probability, &wantCount);
  for (double height : heights) {
    const GeoPoint target = {onSurface.lon, onSurface.lat, height};
    int32_t count = 0;
    double* got = callExport(target, probability, &count);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(quorvane::ELLIPSE_CONTOUR_LENGTH, count);
    EXPECT_TRUE(BitEqualArrays(want, got, quorvane::ELLIPSE_CONTOUR_LENGTH)) << "height " << height;
    freeBuff(got);
  }
  freeBuff(want);
}

struct MapFigures {
  double min, median, max;
};

// A realistic map has count values, all finite and positive; its smallest,
// median and largest values go to out and are printed after label for the
// record. Call through ASSERT_NO_FATAL_FAILURE.
inline void realisticMapFigures(const char* label, std::vector<double> map, size_t count,
                                MapFigures* out) {
  ASSERT_EQ(count, map.size());
  for (double v : map) ASSERT_TRUE(std::isfinite(v) && v > 0.0) << v;
  std::sort(map.begin(), map.end());
  *out = {map.front(), map[map.size() / 2], map.back()};
  std::printf("%s: min %.4g m, median %.4g m, max %.4g m\n", label, out->min, out->median,
              out->max);
}

}  // namespace quorvane_test
