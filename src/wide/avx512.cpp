// The AVX-512 kernels: sixteen grid points per step in two zmm registers, a
// group of arbitrary points in one. Compiled with -mavx512f -mavx512dq (and
// -ffp-contract=off, as everything: AVX-512F has FMA, and no product may be
// contracted into it) and called only when the CPU and the operating system
// run AVX-512 (dispatch.cpp).
//
// Only templates instantiated on the lane types are defined here, so no
// function compiled for AVX-512 can stand in for a baseline one at link time.
#include "wide/kernels.h"
#include "wide/lanes_avx512.h"
#include "wide/sweep_lanes.h"

namespace quorvane {
namespace wide {
namespace avx512 {

// Rows in groups of sixteen: 6.3 / 8.4 / 8.6 ns per point (2X1D / DTFO /
// 2DFO) against 8.4 / 10.6 / 10.1 with eight points in one register.
using RowLanes = V16z;

void sweepRow(const Model2X1D& model, const SweepRow& row) { sweepRowLanes<RowLanes>(model, row); }
void sweepRow(const ModelDTFO& model, const SweepRow& row) { sweepRowLanes<RowLanes>(model, row); }
void sweepRow(const Model2DFO& model, const SweepRow& row) { sweepRowLanes<RowLanes>(model, row); }

void covariances(const Model2X1D& model, const Vec3* T, double* P) {
  covariancesLanes<V8z>(model, T, P);
}
void covariances(const ModelDTFO& model, const Vec3* T, double* P) {
  covariancesLanes<V8z>(model, T, P);
}
void covariances(const Model2DFO& model, const Vec3* T, double* P) {
  covariancesLanes<V8z>(model, T, P);
}

void horizonCodesRow(const GridHorizon& g, const HorizonRow& row, double* codes,
                     uint8_t* groups) {
  horizonCodesLanes<RowLanes>(g, row, codes, groups);
}

}  // namespace avx512
}  // namespace wide
}  // namespace quorvane
