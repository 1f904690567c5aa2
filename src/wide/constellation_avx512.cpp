// The constellation's AVX-512 map rows: sixteen grid points per step in two
// zmm registers (its listed points are in constellation_points_avx512.cpp,
// so the two compile side by side). Compiled with -mavx512f -mavx512dq
// -ffp-contract=off and called only when the CPU and the operating system
// run AVX-512 and the description runs in lanes.
//
// Only templates instantiated on the lane types are defined here, so no
// function compiled for AVX-512 can stand in for a baseline one at link time.
#include "wide/constellation_lanes.h"
#include "wide/kernels.h"
#include "wide/lanes_avx512.h"

namespace quorvane {
namespace wide {
namespace avx512 {

void sweepRow(const ModelConstellation& model, const SweepRow& row) {
  constellationRowLanes<V16z>(model, row);
}

}  // namespace avx512
}  // namespace wide
}  // namespace quorvane
