// The constellation's grid rows and point groups in lanes: each group of
// points evaluated by the model's own templates on the lane type, and where a
// lane meets a case the lanes do not model the whole group recomputed with
// the one-point model, so every value carries the one-point bits. Included
// only by the translation unit of an instruction set.
#pragma once

#include <cstdint>

#include "configs/model_constellation.h"
#include "core/covariance_points.h"
#include "core/grid_sweep.h"
#include "core/measurement.h"
#include "core/vec3.h"
#include "wide/lane_points.h"
#include "wide/lane_traits.h"

namespace quorvane {
namespace wide {

// P of each lane's point (P of lane l at out + 9 l) by the one-point model;
// the points arrive as lanes. Only out-of-line, baseline functions of the
// model are called here.
template <class Lanes>
void constellationOnePoint(const ModelConstellation& model, const Vec3T<Lanes>& T, double* out) {
  using L = LaneTraits<Lanes>;
  constexpr int N = L::count;
  double x[N], y[N], z[N];
  L::store(x, T.x);
  L::store(y, T.y);
  L::store(z, T.z);
  for (int l = 0; l < N; ++l) model.covariance(Vec3{x[l], y[l], z[l]}, out + 9 * l);
}

// The grid values of one group of lanes into out (N of them).
template <class Lanes>
void constellationGdop(const ModelConstellation& model, const Vec3T<Lanes>& T, double* out) {
  using L = LaneTraits<Lanes>;
  constexpr int N = L::count;
  Lanes gdop;
  if (model.gdopAt<Lanes>(T, &gdop)) {
    L::store(out, gdop);
    return;
  }
  double one[9 * N];
  constellationOnePoint<Lanes>(model, T, one);
  for (int l = 0; l < N; ++l) out[l] = ModelConstellation::gdop(one + 9 * l);
}

template <class Lanes>
void constellationRowLanes(const ModelConstellation& model, const SweepRow& row) {
  using L = LaneTraits<Lanes>;
  constexpr int32_t N = L::count;
  const Lanes radius(row.lat.radiusPlusHeight), cosLat(row.lat.cosLat), z(row.lat.z);
  int32_t j = 0;
  for (; j + N <= row.count; j += N) {
    const Lanes cosLon = L::load(row.cosLon + j), sinLon = L::load(row.sinLon + j);
    // x = (cos L * (N + h)) * cos B, as the one-point conversion groups it.
    const Vec3T<Lanes> T{(cosLon * radius) * cosLat, (sinLon * radius) * cosLat, z};
    constellationGdop<Lanes>(model, T, row.out + j);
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
  constellationGdop<Lanes>(model, T, g);
  for (int32_t l = 0; j + l < row.count; ++l) row.out[j + l] = g[l];
}

// P at WIDE_POINTS arbitrary points; P of point l at P + 9 l.
template <class Lanes>
void constellationPointsLanes(const ModelConstellation& model, const Vec3* T, double* P) {
  static_assert(LaneTraits<Lanes>::count == WIDE_POINTS, "one wide step takes WIDE_POINTS points");
  const Vec3T<Lanes> point = pointsInLanes<Lanes>(T);
  Lanes PL[9];
  if (!model.covarianceAt<Lanes>(point, PL)) {
    constellationOnePoint<Lanes>(model, point, P);
    return;
  }
  storeCovariances(PL, P);
}

}  // namespace wide
}  // namespace quorvane
