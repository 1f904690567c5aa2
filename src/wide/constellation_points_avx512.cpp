// The constellation's AVX-512 kernel at listed points, a group of eight in
// one zmm register (its map rows are in constellation_avx512.cpp). Compiled
// with -mavx512f -mavx512dq -ffp-contract=off and called only when the CPU
// and the operating system run AVX-512 and the description runs in lanes.
//
// Only templates instantiated on the lane types are defined here, so no
// function compiled for AVX-512 can stand in for a baseline one at link time.
#include "wide/constellation_lanes.h"
#include "wide/kernels.h"
#include "wide/lanes_avx512.h"

namespace quorvane {
namespace wide {
namespace avx512 {

void covariances(const ModelConstellation& model, const Vec3* T, double* P) {
  constellationPointsLanes<V8z>(model, T, P);
}

}  // namespace avx512
}  // namespace wide
}  // namespace quorvane
