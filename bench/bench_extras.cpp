// The status-returning exports: P at a list of points (time_per_point per
// point, beside the maps' per-node figure) and Ellipse_Parameters per call,
// most of which is the two circular-error root-finds; those root-finds alone
// (CEP50 and R95) across axis ratios, and both beside the 256-node rule they
// replaced ("before").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "circular_error_256.h"
#include "core/circular_error.h"
#include "core/ellipse.h"
#include "core/ellipse_parameters.h"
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

// P at the benchmark target (elongated: b / a = 8e-7), or the identity (round:
// the most Newton steps for the 256-node rule).
void ellipseCovariance(bool round, double* P) {
  const double lonLat[2] = {TARGET.lon, TARGET.lat};
  ::Covariance_Points_DTFO(&SAT1, &SAT2, &REF_STATION, SIGMA_TIME, SIGMA_FREQ, SIGMA_SAT_POS,
                           SIGMA_SAT_VEL, CARRIER, REF_CARRIER, lonLat, 1, P);
  if (round) {
    const double identity[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::copy(identity, identity + 9, P);
  }
}

void perCall(benchmark::State& state) {
  state.counters["time_per_point"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Per call, through the export.
void Ellipse_Parameters(benchmark::State& state) {
  double P[9];
  ellipseCovariance(state.range(0) == 1, P);
  EllipseParameters out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::Ellipse_Parameters(P, &TARGET, PROBABILITY, &out));
    benchmark::ClobberMemory();
  }
  perCall(state);
}

// The same numbers with the 256-node circular errors: the export's work
// before the node counts were chosen per query.
void Ellipse_Parameters_Before(benchmark::State& state) {
  double P[9];
  ellipseCovariance(state.range(0) == 1, P);
  EllipseParameters out{};
  for (auto _ : state) {
    const quorvane::EllipseConstruction e = quorvane::ellipseConstruction(P, TARGET, PROBABILITY);
    out.eastVariance = e.Pl[0];
    out.northVariance = e.Pl[4];
    out.eastNorthCovariance = e.Pl[1];
    out.sigmaMajor = e.a;
    out.sigmaMinor = e.b;
    out.phi = e.phi;
    out.kappa = e.kappa;
    out.azimuthDeg = quorvane::majorAxisAzimuthDeg(e);
    const quorvane_test::CircularError256 circular(e.a, e.b);
    out.cep50 = circular.radius(0.5);
    out.r95 = circular.radius(0.95);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  perCall(state);
}

// CEP50 and R95 of a = 1 and b = ratio / 1000, per pair; range(0) = 0 for
// the 256-node rule, 1 for the library's (before and after side by side).
void Circular_CEP50_R95(benchmark::State& state) {
  const bool after = state.range(0) == 1;
  const double minor = double(state.range(1)) / 1000.0;
  for (auto _ : state) {
    double cep50, r95;
    if (after) {
      const quorvane::CircularError circular(1.0, minor);
      cep50 = circular.radius(0.5);
      r95 = circular.radius(0.95);
    } else {
      const quorvane_test::CircularError256 circular(1.0, minor);
      cep50 = circular.radius(0.5);
      r95 = circular.radius(0.95);
    }
    benchmark::DoNotOptimize(cep50);
    benchmark::DoNotOptimize(r95);
  }
  perCall(state);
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
BENCHMARK(Ellipse_Parameters_Before)
    ->ArgName("round")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(Circular_CEP50_R95)
    ->ArgNames({"after", "ratio_per_mille"})
    ->ArgsProduct({{0, 1}, {0, 10, 50, 100, 300, 600, 900, 1000}})
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
