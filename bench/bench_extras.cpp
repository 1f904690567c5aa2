// The status-returning exports: P at a list of points (time_per_point per
// point, beside the maps' per-node figure) and Ellipse_Parameters per call,
// most of which is the two circular-error root-finds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvane.h"
#include "scenarios.h"

namespace {

using namespace quorvane_bench;

template <class Call>
void runPoints(benchmark::State& state, Call call) {
  const std::vector<double> lonLat = regionPoints(static_cast<int32_t>(state.range(0)));
  const auto count = static_cast<int64_t>(lonLat.size() / 2);
  std::vector<double> P(9 * lonLat.size() / 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(lonLat.data(), count, P.data()));
    benchmark::ClobberMemory();
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(count) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Covariance_Points_2X1D(benchmark::State& state) {
  runPoints(state, [](const double* ll, int64_t n, double* P) {
    return ::Covariance_Points_2X1D(&SAT1_POS, &SAT2_POS, &STATION, &REF_STATION, SIGMA_TIME,
                                    SIGMA_SAT_POS, ll, n, P);
  });
}

void Covariance_Points_DTFO(benchmark::State& state) {
  runPoints(state, [](const double* ll, int64_t n, double* P) {
    return ::Covariance_Points_DTFO(&SAT1, &SAT2, &REF_STATION, SIGMA_TIME, SIGMA_FREQ,
                                    SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER, REF_CARRIER, ll, n, P);
  });
}

void Covariance_Points_2DFO(benchmark::State& state) {
  runPoints(state, [](const double* ll, int64_t n, double* P) {
    return ::Covariance_Points_2DFO(&SAT1, &SAT2, &SAT3, SIGMA_FREQ, SIGMA_SAT_POS, SIGMA_SAT_VEL,
                                    CARRIER, ll, n, P);
  });
}

// Per call, on P at the benchmark target, for an elongated and a round
// ellipse (the round one takes the most Newton steps).
void Ellipse_Parameters(benchmark::State& state) {
  double P[9];
  const double lonLat[2] = {TARGET.lon, TARGET.lat};
  ::Covariance_Points_DTFO(&SAT1, &SAT2, &REF_STATION, SIGMA_TIME, SIGMA_FREQ, SIGMA_SAT_POS,
                           SIGMA_SAT_VEL, CARRIER, REF_CARRIER, lonLat, 1, P);
  if (state.range(0) == 1) {
    // The identity: a round horizontal block at any target.
    const double round[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::copy(round, round + 9, P);
  }
  EllipseParameters out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::Ellipse_Parameters(P, &TARGET, PROBABILITY, &out));
    benchmark::ClobberMemory();
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(Covariance_Points_2X1D)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(Covariance_Points_DTFO)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(Covariance_Points_2DFO)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(Ellipse_Parameters)
    ->ArgName("round")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
