// The constellation's AVX2 map rows: eight points per step in two registers
// (its listed points are in constellation_points_avx2.cpp, so the two compile
// side by side). Compiled with -mavx2 (not -mfma: no contraction) and called
// only when the CPU has AVX2 and the description runs in lanes.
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

}  // namespace avx2
}  // namespace wide
}  // namespace quorvane
