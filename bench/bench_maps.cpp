// GDOP maps and error ellipses through the exported C interface. The
// time_per_point counter is CPU time per grid point (per call for the
// ellipses) in seconds; the console shows it with an SI prefix, 250n being
// 250 ns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvane.h"
#include "scenarios.h"

namespace {

using MapFn = double* (*)(int32_t, int32_t*);

void runMap(benchmark::State& state, MapFn map) {
  const auto n = static_cast<int32_t>(state.range(0));
  int32_t dims[2];
  for (auto _ : state) {
    double* grid = map(n, dims);
    benchmark::DoNotOptimize(grid);
    freeBuff(grid);
  }
  const double points = double(n) * double(n);
  state.counters["time_per_point"] = benchmark::Counter(
      points * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void perCall(benchmark::State& state) {
  state.counters["time_per_point"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void GDOP_Matrix_2X1D(benchmark::State& state) { runMap(state, quorvane_bench::map2X1D); }
void GDOP_Matrix_DTFO(benchmark::State& state) { runMap(state, quorvane_bench::mapDTFO); }
void GDOP_Matrix_2DFO(benchmark::State& state) { runMap(state, quorvane_bench::map2DFO); }

using namespace quorvane_bench;

void Error_Ellipse_2X1D(benchmark::State& state) {
  int32_t count;
  for (auto _ : state) {
    double* c = ::Error_Ellipse_2X1D(&SAT1_POS, &SAT2_POS, &STATION, &REF_STATION, &TARGET,
                                     SIGMA_TIME, SIGMA_SAT_POS, PROBABILITY, &count);
    benchmark::DoNotOptimize(c);
    freeBuff(c);
  }
  perCall(state);
}

void Error_Ellipse_DTFO(benchmark::State& state) {
  int32_t count;
  for (auto _ : state) {
    double* c = ::Error_Ellipse_DTFO(&SAT1, &SAT2, &REF_STATION, &TARGET, SIGMA_TIME, SIGMA_FREQ,
                                     SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER, REF_CARRIER,
                                     PROBABILITY, &count);
    benchmark::DoNotOptimize(c);
    freeBuff(c);
  }
  perCall(state);
}

void Error_Ellipse_2DFO(benchmark::State& state) {
  int32_t count;
  for (auto _ : state) {
    double* c = ::Error_Ellipse_2DFO(&SAT1, &SAT2, &SAT3, &TARGET, SIGMA_FREQ, SIGMA_SAT_POS,
                                     SIGMA_SAT_VEL, CARRIER, PROBABILITY, &count);
    benchmark::DoNotOptimize(c);
    freeBuff(c);
  }
  perCall(state);
}

// With repetitions, the fastest one too: on a shared machine the other
// processes only ever add time.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

// 4000 x 4000 (128 MB) is past the allocator's largest reuse threshold: every
// call maps fresh memory and pays its first-touch page faults, which the
// grid's huge-page advice (grid_sweep.cpp) cuts down.
BENCHMARK(GDOP_Matrix_2X1D)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_DTFO)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_2DFO)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(Error_Ellipse_2X1D)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(Error_Ellipse_DTFO)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(Error_Ellipse_2DFO)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
