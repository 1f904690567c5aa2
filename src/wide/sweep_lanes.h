// The wide sweep: a grid row, or a group of arbitrary points, evaluated by
// the models' own templates on a lane type, so every lane holds the bits of
// the one-point evaluation at its point. Included only by the translation
// unit of an instruction set (avx2.cpp), which instantiates these on its lane
// type; nothing here is compiled for the baseline.
#pragma once

#include <cstdint>

#include "core/covariance_points.h"
#include "core/grid_sweep.h"
#include "core/measurement.h"
#include "core/visibility.h"
#include "core/vec3.h"
#include "wide/lane_points.h"
#include "wide/lane_traits.h"

namespace quorvane {
namespace wide {

// The shortcut where it keeps every bit, the general model otherwise.
template <class Lanes, class Model>
Lanes gdopLanes(const Model& model, const Vec3T<Lanes>& T, Lanes* P) {
  Lanes gdop;
  if (model.gdopShortcutAt(T, &gdop)) return gdop;
  model.covarianceAt(T, P);
  return gdopOf(P);
}

// The row walk is spelled out here, as in constellationRowLanes: handed to a
// shared walker as a lambda, 2X1D's twelve-lane kernel (short of registers)
// ran 5-8 % slower on AVX2.
template <class Lanes, class Model>
void sweepRowLanes(const Model& model, const SweepRow& row) {
  using L = LaneTraits<Lanes>;
  constexpr int32_t N = L::count;
  const Lanes radius(row.lat.radiusPlusHeight), cosLat(row.lat.cosLat), z(row.lat.z);
  Lanes P[9];
  int32_t j = 0;
  for (; j + N <= row.count; j += N) {
    const Lanes cosLon = L::load(row.cosLon + j), sinLon = L::load(row.sinLon + j);
    // x = (cos L * (N + h)) * cos B, as the one-point conversion groups it.
    const Vec3T<Lanes> T{(cosLon * radius) * cosLat, (sinLon * radius) * cosLat, z};
    L::store(row.out + j, gdopLanes(model, T, P));
  }
  if (j == row.count) return;
  // The last columns, the final one repeated in the spare lanes.
  double c[N], s[N], g[N];
  for (int32_t l = 0; l < N; ++l) {
    const int32_t col = j + l < row.count ? j + l : row.count - 1;
    c[l] = row.cosLon[col];
    s[l] = row.sinLon[col];
  }
  const Lanes cosLon = L::load(c), sinLon = L::load(s);
  const Vec3T<Lanes> T{(cosLon * radius) * cosLat, (sinLon * radius) * cosLat, z};
  L::store(g, gdopLanes(model, T, P));
  for (int32_t l = 0; j + l < row.count; ++l) row.out[j + l] = g[l];
}

// P at WIDE_POINTS arbitrary points; P of point l at P + 9 l.
template <class Lanes, class Model>
void covariancesLanes(const Model& model, const Vec3* T, double* P) {
  static_assert(LaneTraits<Lanes>::count == WIDE_POINTS, "one wide step takes WIDE_POINTS points");
  const Vec3T<Lanes> point = pointsInLanes<Lanes>(T);
  // The shortcut where it keeps every bit, the general model otherwise.
  Lanes PL[9];
  if (!model.covarianceShortcutAt(point, PL)) model.covarianceAt(point, PL);
  storeCovariances(PL, P);
}

// A masked sweep's verdicts of one row and its groups' summaries, a group
// of lanes at a time over the padded columns.
template <class Lanes>
void horizonCodesLanes(const GridHorizon& g, const HorizonRow& row, double* codes,
                       uint8_t* groups) {
  using L = LaneTraits<Lanes>;
  static_assert(kHorizonPad % L::count == 0, "the padded columns are whole groups");
  horizonRowCodes<Lanes>(g, row, codes, groups, [](const double* p) { return L::load(p); },
                         [](double* p, Lanes v) { L::store(p, v); }, L::count);
}

}  // namespace wide
}  // namespace quorvane
