// The constellation's AVX2 kernel at listed points, eight in two registers
// (its map rows are in constellation_avx2.cpp). Compiled with -mavx2 (not
// -mfma: no contraction) and called only when the CPU has AVX2 and the
// description runs in lanes.
//
// Only templates instantiated on the lane type are defined here, so no
// function compiled for AVX2 can stand in for a baseline one at link time.
#include "wide/constellation_lanes.h"
#include "wide/kernels.h"
#include "wide/lanes_avx2.h"

namespace quorvane {
namespace wide {
namespace avx2 {

void covariances(const ModelConstellation& model, const Vec3* T, double* P) {
  constellationPointsLanes<V8d>(model, T, P);
}

}  // namespace avx2
}  // namespace wide
}  // namespace quorvane
