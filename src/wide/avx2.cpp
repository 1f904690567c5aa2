// The AVX2 kernels: eight points per step in two registers. Compiled with
// -mavx2 (not -mfma: no contraction) and called only when the CPU has AVX2.
//
// Only templates instantiated on the lane type are defined here, so no
// function compiled for AVX2 can stand in for a baseline one at link time.
#include "wide/kernels.h"
#include "wide/lanes_avx2.h"
#include "wide/sweep_lanes.h"

namespace quorvane {
namespace wide {
namespace avx2 {

// Rows of 2X1D in groups of twelve (three registers): the third chain hides
// more of the square roots', divisions' and pivot steps' latency than the
// spills it costs, 10 % faster than eight points in the same run. DTFO and
// 2DFO, with their frequency terms live, gain nothing from it and keep eight.
void sweepRow(const Model2X1D& model, const SweepRow& row) { sweepRowLanes<V12d>(model, row); }
void sweepRow(const ModelDTFO& model, const SweepRow& row) { sweepRowLanes<V8d>(model, row); }
void sweepRow(const Model2DFO& model, const SweepRow& row) { sweepRowLanes<V8d>(model, row); }

void covariances(const Model2X1D& model, const Vec3* T, double* P) {
  covariancesLanes<V8d>(model, T, P);
}
void covariances(const ModelDTFO& model, const Vec3* T, double* P) {
  covariancesLanes<V8d>(model, T, P);
}
void covariances(const Model2DFO& model, const Vec3* T, double* P) {
  covariancesLanes<V8d>(model, T, P);
}

void horizonCodesRow(const GridHorizon& g, const HorizonRow& row, double* codes,
                     uint8_t* groups) {
  horizonCodesLanes<V8d>(g, row, codes, groups);
}

}  // namespace avx2
}  // namespace wide
}  // namespace quorvane
