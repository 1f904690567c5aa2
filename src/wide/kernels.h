// The kernels of each instruction set: one row sweep and one point group per
// model, defined in that set's translation unit and called only by
// dispatch.cpp once the CPU is known to run the set.
#pragma once

#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "configs/model_constellation.h"
#include "configs/model_dtfo.h"
#include "core/grid_sweep.h"
#include "core/visibility.h"
#include "core/vec3.h"

namespace quorvane {
namespace wide {

#if defined(QUORVANE_WIDE_AVX2)
namespace avx2 {
void sweepRow(const Model2X1D& model, const SweepRow& row);
void sweepRow(const ModelDTFO& model, const SweepRow& row);
void sweepRow(const Model2DFO& model, const SweepRow& row);
void covariances(const Model2X1D& model, const Vec3* T, double* P);
void covariances(const ModelDTFO& model, const Vec3* T, double* P);
void covariances(const Model2DFO& model, const Vec3* T, double* P);
void horizonCodesRow(const GridHorizon& g, const HorizonRow& row, double* codes,
                     uint8_t* groups);
// In the set's constellation translation unit.
void sweepRow(const ModelConstellation& model, const SweepRow& row);
void covariances(const ModelConstellation& model, const Vec3* T, double* P);
}  // namespace avx2
#endif

#if defined(QUORVANE_WIDE_AVX512)
namespace avx512 {
void sweepRow(const Model2X1D& model, const SweepRow& row);
void sweepRow(const ModelDTFO& model, const SweepRow& row);
void sweepRow(const Model2DFO& model, const SweepRow& row);
void covariances(const Model2X1D& model, const Vec3* T, double* P);
void covariances(const ModelDTFO& model, const Vec3* T, double* P);
void covariances(const Model2DFO& model, const Vec3* T, double* P);
void horizonCodesRow(const GridHorizon& g, const HorizonRow& row, double* codes,
                     uint8_t* groups);
// In the set's constellation translation unit.
void sweepRow(const ModelConstellation& model, const SweepRow& row);
void covariances(const ModelConstellation& model, const Vec3* T, double* P);
}  // namespace avx512
#endif

}  // namespace wide
}  // namespace quorvane
