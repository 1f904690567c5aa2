// The GDOP maps and the point lists on each evaluation path this CPU runs,
// side by side in one run: the sweep and the point loop the exports use,
// handed each path in turn (as the exactness tests do), so the paths are
// compared on the same models and inputs. Registered as
// GDOP_Matrix_<CONFIG>/<N>/<path> and Covariance_Points_<CONFIG>/<N>/<path>;
// bench/numpy_peer.py puts them in columns beside the export (the widest
// path) and the NumPy peer. Beside them GDOP_Matrix_<CONFIG>/<N>/literal,
// the same map written the plain way (literal_port.h), the baseline the
// library's structure and lanes are measured against; it first checks that the
// export's map is its map bit for bit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "configs/model_dtfo.h"
#include "core/covariance_points.h"
#include "core/grid_sweep.h"
#include "quorvane.h"
#include "literal_port.h"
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

// A map function of the scenario: (n, dims) -> a fresh grid.
using MapOf = std::function<double*(int32_t, int32_t*)>;

// The number of nodes whose bits differ between the two maps (NaN equal to
// the same NaN), or -1 when their sizes differ.
int64_t differingNodes(const MapOf& a, const MapOf& b, int32_t n) {
  int32_t da[2], db[2];
  double* ga = a(n, da);
  double* gb = b(n, db);
  int64_t differing = -1;
  if (da[0] == db[0] && da[1] == db[1]) {
    differing = 0;
    for (int64_t k = 0; k < int64_t{da[0]} * da[1]; ++k) {
      differing += std::memcmp(ga + k, gb + k, sizeof(double)) != 0;
    }
  }
  delete[] ga;
  freeBuff(gb);
  return differing;
}

void literalOn(benchmark::State& state, const MapOf& literalMap, const MapOf& exportMap,
               int32_t n) {
  const int64_t differing = differingNodes(literalMap, exportMap, n);
  if (differing != 0) {
    const std::string why = differing < 0 ? "the maps' sizes differ"
                                          : std::to_string(differing) + " nodes differ";
    state.SkipWithError(("literal map is not the export's: " + why).c_str());
    return;
  }
  int32_t dims[2];
  for (auto _ : state) {
    double* grid = literalMap(n, dims);
    benchmark::DoNotOptimize(grid);
    delete[] grid;
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(n) * double(n) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void registerLiteral(const std::string& config, const MapOf& literalMap,
                     const MapOf& exportMap) {
  for (int32_t n : {100, 1000}) {
    const std::string name = "GDOP_Matrix_" + config + "/" + std::to_string(n) + "/literal";
    benchmark::RegisterBenchmark(name.c_str(),
                                 [literalMap, exportMap, n](benchmark::State& state) {
                                   literalOn(state, literalMap, exportMap, n);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", fastest);
  }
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
  registerLiteral(
      "2X1D",
      [](int32_t n, int32_t* dims) {
        double step;
        const GridRegion region = squareRegion(n, &step);
        return literal::gdopMatrix2X1D(&SAT1_POS, &SAT2_POS, &STATION, &REF_STATION, &region,
                                       step, SIGMA_TIME, SIGMA_SAT_POS, dims);
      },
      map2X1D);
  registerLiteral(
      "DTFO",
      [](int32_t n, int32_t* dims) {
        double step;
        const GridRegion region = squareRegion(n, &step);
        return literal::gdopMatrixDTFO(&SAT1, &SAT2, &REF_STATION, &region, step, SIGMA_TIME,
                                       SIGMA_FREQ, SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER,
                                       REF_CARRIER, dims);
      },
      mapDTFO);
  registerLiteral(
      "2DFO",
      [](int32_t n, int32_t* dims) {
        double step;
        const GridRegion region = squareRegion(n, &step);
        return literal::gdopMatrix2DFO(&SAT1, &SAT2, &SAT3, &region, step, SIGMA_FREQ,
                                       SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER, dims);
      },
      map2DFO);
  return true;
}();

}  // namespace
