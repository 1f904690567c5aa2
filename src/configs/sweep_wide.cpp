// Dispatch of the wide grid rows: the AVX2 rows where the build has them and
// the CPU runs them, the one-point loop otherwise. Compiled for the baseline
// instruction set, like the rest of the library.
#include <atomic>

#include "grid_sweep.h"
#include "model_2dfo.h"
#include "model_2x1d.h"
#include "model_dtfo.h"

namespace quorvane {

#if defined(QUORVANE_HAVE_AVX2_SWEEP)
namespace avx2 {
void sweepRow(const Model2X1D& model, const SweepRow& row);
void sweepRow(const ModelDTFO& model, const SweepRow& row);
void sweepRow(const Model2DFO& model, const SweepRow& row);
void covariances(const Model2X1D& model, const Vec3* T, double* P);
void covariances(const ModelDTFO& model, const Vec3* T, double* P);
void covariances(const Model2DFO& model, const Vec3* T, double* P);
}  // namespace avx2
#endif

namespace {

std::atomic<bool> wideEnabled{true};

bool cpuRunsWideSweep() {
#if defined(QUORVANE_HAVE_AVX2_SWEEP)
  __builtin_cpu_init();
  // The check includes the operating system's support for the AVX state.
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

template <class Model>
bool dispatchRow(const Model& model, const SweepRow& row) {
#if defined(QUORVANE_HAVE_AVX2_SWEEP)
  if (!wideSweepUsable()) return false;
  avx2::sweepRow(model, row);
  return true;
#else
  (void)model;
  (void)row;
  return false;
#endif
}

template <class Model>
bool dispatchPoints(const Model& model, const Vec3* T, double* P) {
#if defined(QUORVANE_HAVE_AVX2_SWEEP)
  if (!wideSweepUsable()) return false;
  avx2::covariances(model, T, P);
  return true;
#else
  (void)model;
  (void)T;
  (void)P;
  return false;
#endif
}

}  // namespace

bool wideSweepUsable() {
  static const bool cpu = cpuRunsWideSweep();
  return cpu && wideEnabled.load(std::memory_order_relaxed);
}

void setWideSweepEnabled(bool enabled) { wideEnabled.store(enabled, std::memory_order_relaxed); }

bool sweepRowWide(const Model2X1D& model, const SweepRow& row) { return dispatchRow(model, row); }
bool sweepRowWide(const ModelDTFO& model, const SweepRow& row) { return dispatchRow(model, row); }
bool sweepRowWide(const Model2DFO& model, const SweepRow& row) { return dispatchRow(model, row); }

bool covariancesWide(const Model2X1D& model, const Vec3* T, double* P) {
  return dispatchPoints(model, T, P);
}
bool covariancesWide(const ModelDTFO& model, const Vec3* T, double* P) {
  return dispatchPoints(model, T, P);
}
bool covariancesWide(const Model2DFO& model, const Vec3* T, double* P) {
  return dispatchPoints(model, T, P);
}

}  // namespace quorvane
