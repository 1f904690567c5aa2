// The grid rows of every model, eight points per step in two AVX2 registers.
// Compiled with -mavx2 (not -mfma: no contraction) and called only when the
// CPU has AVX2. The models' own templates do the arithmetic, so every lane
// holds the bits of the one-point evaluation at its node.
//
// Only templates instantiated on the lane type are defined here, so no
// function compiled for AVX2 can stand in for a baseline one at link time.
#include <cstdint>

#include "grid_sweep.h"
#include "lanes_avx2.h"
#include "model_2dfo.h"
#include "model_2x1d.h"
#include "model_dtfo.h"

namespace quorvane {
namespace avx2 {
namespace {

constexpr int32_t LANES = 8;
using Lanes = V8d;

// The shortcut where it keeps every bit, the general model otherwise.
template <class Model>
Lanes gdopAt(const Model& model, const Vec3T<Lanes>& T, Lanes* P) {
  Lanes gdop;
  if (model.gdopShortcutAt(T, &gdop)) return gdop;
  model.covarianceAt(T, P);
  return Model::gdopOf(P);
}

template <class Model>
void sweepRowLanes(const Model& model, const SweepRow& row) {
  const Lanes radius(row.lat.radiusPlusHeight), cosLat(row.lat.cosLat), z(row.lat.z);
  Lanes P[9];
  int32_t j = 0;
  for (; j + LANES <= row.count; j += LANES) {
    const Lanes cosLon = loadLanes8(row.cosLon + j), sinLon = loadLanes8(row.sinLon + j);
    // x = (cos L * (N + h)) * cos B, as the one-point conversion groups it.
    const Vec3T<Lanes> T{(cosLon * radius) * cosLat, (sinLon * radius) * cosLat, z};
    storeLanes8(row.out + j, gdopAt(model, T, P));
  }
  if (j == row.count) return;
  // The last columns, the final one repeated in the spare lanes.
  double c[LANES], s[LANES], g[LANES];
  for (int32_t l = 0; l < LANES; ++l) {
    const int32_t col = j + l < row.count ? j + l : row.count - 1;
    c[l] = row.cosLon[col];
    s[l] = row.sinLon[col];
  }
  const Lanes cosLon = loadLanes8(c), sinLon = loadLanes8(s);
  const Vec3T<Lanes> T{(cosLon * radius) * cosLat, (sinLon * radius) * cosLat, z};
  storeLanes8(g, gdopAt(model, T, P));
  for (int32_t l = 0; j + l < row.count; ++l) row.out[j + l] = g[l];
}

// The general model at LANES arbitrary points; P of point l at P + 9 l.
template <class Model>
void covariancesLanes(const Model& model, const Vec3* T, double* P) {
  static_assert(LANES == WIDE_POINTS, "one wide step takes WIDE_POINTS points");
  double x[LANES], y[LANES], z[LANES], lane[LANES];
  for (int l = 0; l < LANES; ++l) {
    x[l] = T[l].x;
    y[l] = T[l].y;
    z[l] = T[l].z;
  }
  const Vec3T<Lanes> point{loadLanes8(x), loadLanes8(y), loadLanes8(z)};
  Lanes PL[9];
  model.covarianceAt(point, PL);
  for (int e = 0; e < 9; ++e) {
    storeLanes8(lane, PL[e]);
    for (int l = 0; l < LANES; ++l) P[9 * l + e] = lane[l];
  }
}

}  // namespace

void covariances(const Model2X1D& model, const Vec3* T, double* P) {
  covariancesLanes(model, T, P);
}
void covariances(const ModelDTFO& model, const Vec3* T, double* P) {
  covariancesLanes(model, T, P);
}
void covariances(const Model2DFO& model, const Vec3* T, double* P) {
  covariancesLanes(model, T, P);
}

void sweepRow(const Model2X1D& model, const SweepRow& row) { sweepRowLanes(model, row); }
void sweepRow(const ModelDTFO& model, const SweepRow& row) { sweepRowLanes(model, row); }
void sweepRow(const Model2DFO& model, const SweepRow& row) { sweepRowLanes(model, row); }

}  // namespace avx2
}  // namespace quorvane
