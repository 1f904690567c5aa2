// The GDOP maps and the point lists on each evaluation path this CPU runs,
// side by side in one run: the sweep and the point loop the exports use,
// handed each path in turn (as the exactness tests do), so the paths are
// compared on the same models and inputs. Registered as
// GDOP_Matrix_<CONFIG>/<N>/<path> and Covariance_Points_<CONFIG>/<N>/<path>;
// bench/numpy_peer.py puts them in columns beside the export (the widest
// path) and the NumPy peer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "configs/model_dtfo.h"
#include "core/covariance_points.h"
#include "core/grid_sweep.h"
#include "quorvane.h"
#include "scenarios.h"
#include "wide/wide.h"

namespace {

using namespace quorvane_bench;
namespace qv = quorvane;

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

template <class Model>
void sweepOn(benchmark::State& state, const Model& model, qv::wide::Path path, int32_t n) {
  double step;
  const GridRegion region = squareRegion(n, &step);
  int32_t dims[2];
  for (auto _ : state) {
    double* grid = qv::gdopSweep(model, region, step, dims, qv::wide::Rows{path});
    benchmark::DoNotOptimize(grid);
    freeBuff(grid);
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(n) * double(n) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Model>
void pointsOn(benchmark::State& state, const Model& model, qv::wide::Path path, int32_t n) {
  const std::vector<double> lonLat = regionPoints(n);
  const auto count = static_cast<int64_t>(lonLat.size() / 2);
  std::vector<double> P(9 * lonLat.size() / 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::covariancePoints(true, lonLat.data(), count, P.data(),
                                                  [&] { return model; },
                                                  qv::wide::Points{path}));
    benchmark::ClobberMemory();
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(count) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Model>
void registerPaths(const std::string& config, const Model& model) {
  for (qv::wide::Path path : qv::wide::kEveryPath) {
    if (!qv::wide::runs(path)) continue;
    for (int32_t n : {100, 1000}) {
      const std::string name =
          "GDOP_Matrix_" + config + "/" + std::to_string(n) + "/" + qv::wide::name(path);
      benchmark::RegisterBenchmark(name.c_str(),
                                   [model, path, n](benchmark::State& state) {
                                     sweepOn(state, model, path, n);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", fastest);
    }
    const std::string points = "Covariance_Points_" + config + "/1000/" + qv::wide::name(path);
    benchmark::RegisterBenchmark(points.c_str(),
                                 [model, path](benchmark::State& state) {
                                   pointsOn(state, model, path, 1000);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", fastest);
  }
}

// Registered before main runs, after the static BENCHMARKs of the exports.
const bool kRegistered = [] {
  registerPaths("2X1D", qv::Model2X1D(SAT1_POS, SAT2_POS, STATION, REF_STATION, SIGMA_TIME,
                                      SIGMA_SAT_POS));
  registerPaths("DTFO", qv::ModelDTFO(SAT1, SAT2, REF_STATION, SIGMA_TIME, SIGMA_FREQ,
                                      SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER, REF_CARRIER));
  registerPaths("2DFO", qv::Model2DFO(SAT1, SAT2, SAT3, SIGMA_FREQ, SIGMA_SAT_POS,
                                      SIGMA_SAT_VEL, CARRIER));
  return true;
}();

}  // namespace
