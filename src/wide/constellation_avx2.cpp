// The constellation's AVX2 kernels: eight points per step in two registers.
// Compiled with -mavx2 (not -mfma: no contraction) and called only when the
// CPU has AVX2 and the description runs in lanes.
//
// Only templates instantiated on the lane type are defined here, so no
// function compiled for AVX2 can stand in for a baseline one at link time.
#include "wide/constellation_lanes.h"
#include "wide/kernels.h"
#include "wide/lanes_avx2.h"

namespace quorvane {
namespace wide {
namespace avx2 {

void sweepRow(const ModelConstellation& model, const SweepRow& row) {
  constellationRowLanes<V8d>(model, row);
}

void covariances(const ModelConstellation& model, const Vec3* T, double* P) {
  constellationPointsLanes<V8d>(model, T, P);
}

}  // namespace avx2
}  // namespace wide
}  // namespace quorvane
