// Constellation maps through the exported C interface: each configuration's
// measurement set as a constellation (the same scenario as its own map in
// bench_maps.cpp, to compare per point), a five-measurement set, two of
// them driven by their signal and one under a line-of-sight part beside
// their plain maps; the same maps on each evaluation path this CPU runs
// (GDOP_Matrix_Constellation_<SET>/<N>/<path>, beside bench_paths.cpp's
// named maps on each path). Monte Carlo trials over the same sets: a
// validation node's cost per trial.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "configs/model_constellation.h"
#include "constellation_records.h"
#include "core/grid_sweep.h"
#include "quorvane.h"
#include "scenarios.h"
#include "wide/wide.h"

namespace {

using namespace quorvane_bench;

using quorvane_test::Constellation;
using Set = Constellation;

// Applies the position and velocity sigmas shared by all the scenarios; a set whose peer map takes
// no velocity error has to clear sigmaVel afterwards.
ConstellationSensor satellite(const SatState& s) {
  return quorvane_test::satelliteAt(s, SIGMA_SAT_POS, SIGMA_SAT_VEL);
}

ConstellationSensor groundAt(const GeoPoint& g) {
  return quorvane_test::ground(g.lon, g.lat, g.height);
}

// Sensors 0 and 1 against reference 0, so a set using this needs two sensors and one reference.
// The trailing carrier is 0.0 because this is a time difference.
const ConstellationMeasurement kTdoa01{QUORVANE_MEASUREMENT_TDOA, 0, 1, 0, SIGMA_TIME, 0.0};

Set as2X1D() {
  Set s;
  // The order here fixes the indices that the measurements use: STATION is sensor 2.
  s.sensors = {satellite(SAT1), satellite(SAT2), groundAt(STATION)};
  // satellite() filled in SIGMA_SAT_VEL, but map2X1D passes only a position sigma, so the velocity
  // term is zeroed to keep the two scenarios equal.
  s.sensors[0].sigmaVel = s.sensors[1].sigmaVel = 0.0;
  s.references = {{REF_STATION.lon, REF_STATION.lat, REF_STATION.height, 0.0}};
  s.measurements = {kTdoa01, {QUORVANE_MEASUREMENT_TDOA, 0, 2, 0, SIGMA_TIME, 0.0}};
  return s;
}

Set asDTFO() {
  Set s;
  s.sensors = {satellite(SAT1), satellite(SAT2)};
  // The reference's own carrier goes in the fourth field; the FDOA below carries the target's, as
  // in mapDTFO.
  s.references = {{REF_STATION.lon, REF_STATION.lat, REF_STATION.height, REF_CARRIER}};
  s.measurements = {kTdoa01, {QUORVANE_MEASUREMENT_FDOA, 0, 1, 0, SIGMA_FREQ, CARRIER}};
  return s;
}

Set as2DFO() {
  Set s;
  s.sensors = {satellite(SAT1), satellite(SAT2), satellite(SAT3)};
  // Reference index -1 because this set has no reference list.
  s.measurements = {{QUORVANE_MEASUREMENT_FDOA, 0, 1, -1, SIGMA_FREQ, CARRIER},
                    {QUORVANE_MEASUREMENT_FDOA, 0, 2, -1, SIGMA_FREQ, CARRIER}};
  return s;
}

// Three satellites: two time and three frequency differences against the
// reference emitter.
Set five() {
  // Only the three satellites survive from as2DFO; the measurements are replaced, since those
  // carry no reference.
  Set s = as2DFO();
  s.references = {{REF_STATION.lon, REF_STATION.lat, REF_STATION.height, REF_CARRIER}};
  s.measurements = {kTdoa01,
                    {QUORVANE_MEASUREMENT_TDOA, 0, 2, 0, SIGMA_TIME, 0.0},
                    {QUORVANE_MEASUREMENT_FDOA, 0, 1, 0, SIGMA_FREQ, CARRIER},
                    {QUORVANE_MEASUREMENT_FDOA, 0, 2, 0, SIGMA_FREQ, CARRIER},
                    {QUORVANE_MEASUREMENT_FDOA, 1, 2, 0, SIGMA_FREQ, CARRIER}};
  return s;
}

// The same set driven by its signal (1 MHz, 10 ms, 50 dBW; every node clears
// the threshold): the sweep adds each node's slant ranges, the link budget,
// every difference's bound and R from them.
Set withSignal(Set s) {
  for (size_t m = 0; m < s.measurements.size(); ++m) {
    s.signalTerms.push_back(quorvane_test::signalTerms(1e6, 1e-2));
  }
  for (const ConstellationSensor& sensor : s.sensors) {
    s.links.push_back(sensor.kind == QUORVANE_SENSOR_SATELLITE ? quorvane_test::link(-5.0, 1.0, 80.0)
                                                               : quorvane_test::link(-20.0, 1.0));
  }
  s.eirp = 50.0;
  s.carrier = CARRIER;
  return s;
}
// The same set with every satellite's error a full position-velocity
// covariance (correlated, cross terms included) in place of its sigmas.
Set withCovariance(Set s) {
  s.covariances.assign(36 * s.sensors.size(), 0.0);
  for (size_t k = 0; k < s.sensors.size(); ++k) {
    double* S = s.covariances.data() + 36 * k;
    const double sd[6] = {150.0, 400.0, 150.0, 1e-3, 2e-3, 1e-3};
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) S[6 * i + j] = (i == j ? 1.0 : 0.2) * sd[i] * sd[j];
    }
  }
  return s;
}
Set fiveCovariance() { return withCovariance(five()); }
Set dtfoSignal() { return withSignal(asDTFO()); }
Set fiveSignal() { return withSignal(five()); }

void runConstellation(benchmark::State& state, Set (*make)()) {
  const Set set = make();
  // The plain description, or the one with its signal or covariance part.
  const ConstellationDescription plain = set.description();
  const ConstellationWithParts withParts = set.withParts();
  const ConstellationDescription& d =
      set.signalTerms.empty() && set.covariances.empty() ? plain : withParts.description;
  const auto n = static_cast<int32_t>(state.range(0));
  double step;
  const GridRegion region = squareRegion(n, &step);
  int32_t dims[2];
  for (auto _ : state) {
    double* grid = GDOP_Matrix_Constellation(&d, &region, step, dims);
    benchmark::DoNotOptimize(grid);
    freeBuff(grid);
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(n) * double(n) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same map under a line-of-sight part (5 degrees): the sweep adds each
// node's elevations and the choice of the model for the sensors in sight.
void runInSight(benchmark::State& state, Set (*make)()) {
  const Set set = make();
  ConstellationWithParts w = set.withParts();
  ConstellationSight sight{};
  sight.part = {QUORVANE_PART_SIGHT, static_cast<int32_t>(sizeof sight), w.parts};
  sight.elevationMaskDeg = 5.0;
  sight.ground = QUORVANE_SIGHT_GROUND_MASKED;
  w.parts = &sight.part;
  const auto n = static_cast<int32_t>(state.range(0));
  double step;
  const GridRegion region = squareRegion(n, &step);
  int32_t dims[2];
  for (auto _ : state) {
    double* grid = GDOP_Matrix_Constellation(&w.description, &region, step, dims);
    benchmark::DoNotOptimize(grid);
    freeBuff(grid);
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(n) * double(n) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// P at points, and one error source's part of it (the budget evaluates the
// gain beside P: its cost per point and per source against P's).
void runPoints(benchmark::State& state, bool budget) {
  const Set set = five();
  const ConstellationDescription d = set.description();
  const auto n = static_cast<int64_t>(state.range(0));
  // Two doubles in and a 3 x 3 matrix out per point, for P and for a single source's part alike,
  // so both modes share the buffers.
  std::vector<double> lonLat(static_cast<size_t>(2 * n)), out(static_cast<size_t>(9 * n));
  for (int64_t k = 0; k < n; ++k) {
    // Rows of 1000 points, with longitude from -30 to 49.92.
    lonLat[static_cast<size_t>(2 * k)] = -30.0 + 80.0 * double(k % 1000) / 1000.0;
    // k / 1000 is an integer row number. For n = 100000 the divisor is 101 and the last row, 99,
    // lies near 68.4 degrees; the + 1 keeps the divisor above zero when n < 1000.
    lonLat[static_cast<size_t>(2 * k + 1)] = -10.0 + 80.0 * double(k / 1000) / double(n / 1000 + 1);
  }
  for (auto _ : state) {
    const int32_t status =
        budget ? Budget_Points_Constellation(&d, lonLat.data(), n, QUORVANE_SOURCE_POSITION, 1,
                                             out.data())
               : Covariance_Points_Constellation(&d, lonLat.data(), n, out.data());
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(n) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Monte Carlo trials (each one solve of its drawn measurements) over the
// benchmark region's n x n nodes: the cost per node and trial beside the
// bound map's per node above, and the solves per second of one core.
// The frequency sigmas are those of a validation that means something: at
// the maps' 0.5 Hz and 1 cm/s these slow geostationary satellites give
// bounds of thousands of kilometres, where most solves fail in a step or
// run to the iteration limit, and the cost is that of the failures.
void runTrials(benchmark::State& state, Set (*make)()) {
  Set set = make();
  for (ConstellationMeasurement& m : set.measurements) {
    if (m.kind == QUORVANE_MEASUREMENT_FDOA) m.sigma = 1e-3;
  }
  for (ConstellationSensor& s : set.sensors) s.sigmaVel = std::min(s.sigmaVel, 1e-4);
  const ConstellationDescription d = set.description();
  const auto n = static_cast<int32_t>(state.range(0));
  const int32_t trials = static_cast<int32_t>(state.range(1));
  const std::vector<double> lonLat = regionPoints(n);
  const auto count = static_cast<int64_t>(n) * n;
  std::vector<TrialSummary> out(static_cast<size_t>(count));
  TrialOptions o{};
  o.size = static_cast<int32_t>(sizeof o);
  o.trials = trials;
  o.seed = 1;
  o.start = QUORVANE_START_PRIOR;
  o.maxIterations = 50;
  o.priorSigma = 10000.0;
  o.ambiguitySigmas = 10.0;
  o.tolerance = 1e-3;
  double iterations = 0.0;
  for (auto _ : state) {
    const int32_t status = Monte_Carlo_Constellation(&d, &o, lonLat.data(), count, out.data(),
                                                     nullptr);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  for (const TrialSummary& t : out) iterations += t.meanIterations;
  const double solves = double(count) * trials * double(state.iterations());
  state.counters["time_per_trial"] =
      benchmark::Counter(solves, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["solves_per_second"] = benchmark::Counter(solves, benchmark::Counter::kIsRate);
  state.counters["iterations_per_solve"] = iterations / double(count);
}

// Needs at least one value, because an empty vector would dereference end().
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The map of a set through the sweep on one evaluation path.
void runOnPath(benchmark::State& state, Set (*make)(), quorvane::wide::Path path, int32_t n) {
  const Set set = make();
  const ConstellationDescription d = set.description();
  const quorvane::ModelConstellation model(d);
  double step;
  const GridRegion region = squareRegion(n, &step);
  int32_t dims[2];
  for (auto _ : state) {
    double* grid = quorvane::gdopSweep(model, region, step, dims, quorvane::wide::Rows{path});
    benchmark::DoNotOptimize(grid);
    freeBuff(grid);
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(n) * double(n) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const bool kPathsRegistered = [] {
  const struct {
    const char* name;
    Set (*make)();
  } sets[] = {{"2X1D", as2X1D}, {"DTFO", asDTFO}, {"2DFO", as2DFO}, {"Five", five}};
  for (const auto& set : sets) {
    for (quorvane::wide::Path path : quorvane::wide::kEveryPath) {
      if (!quorvane::wide::runs(path)) continue;
      for (int32_t n : {100, 1000}) {
        const std::string name = std::string("GDOP_Matrix_Constellation_") + set.name + "/" +
                                 std::to_string(n) + "/" + quorvane::wide::name(path);
        Set (*make)() = set.make;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [make, path, n](benchmark::State& state) {
                                       runOnPath(state, make, path, n);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->ComputeStatistics("min", fastest);
      }
    }
  }
  return true;
}();

void GDOP_Matrix_Constellation_2X1D(benchmark::State& s) { runConstellation(s, as2X1D); }
void GDOP_Matrix_Constellation_DTFO(benchmark::State& s) { runConstellation(s, asDTFO); }
void GDOP_Matrix_Constellation_2DFO(benchmark::State& s) { runConstellation(s, as2DFO); }
void GDOP_Matrix_Constellation_Five(benchmark::State& s) { runConstellation(s, five); }
void GDOP_Matrix_Constellation_DTFO_Signal(benchmark::State& s) { runConstellation(s, dtfoSignal); }
void GDOP_Matrix_Constellation_Five_Signal(benchmark::State& s) { runConstellation(s, fiveSignal); }
void GDOP_Matrix_Constellation_Five_InSight(benchmark::State& s) { runInSight(s, five); }
void GDOP_Matrix_Constellation_Five_Covariance(benchmark::State& s) {
  runConstellation(s, fiveCovariance);
}
void Covariance_Points_Constellation_Five(benchmark::State& s) { runPoints(s, false); }
void Budget_Points_Constellation_Five(benchmark::State& s) { runPoints(s, true); }

void Monte_Carlo_Constellation_2X1D(benchmark::State& s) { runTrials(s, as2X1D); }
void Monte_Carlo_Constellation_DTFO(benchmark::State& s) { runTrials(s, asDTFO); }
void Monte_Carlo_Constellation_2DFO(benchmark::State& s) { runTrials(s, as2DFO); }
void Monte_Carlo_Constellation_Five(benchmark::State& s) { runTrials(s, five); }

}  // namespace

BENCHMARK(Monte_Carlo_Constellation_2X1D)->Args({20, 50})->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(Monte_Carlo_Constellation_DTFO)->Args({20, 50})->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(Monte_Carlo_Constellation_2DFO)->Args({20, 50})->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(Monte_Carlo_Constellation_Five)->Args({20, 50})->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_Constellation_2X1D)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_Constellation_DTFO)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_Constellation_2DFO)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_Constellation_Five)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_Constellation_DTFO_Signal)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_Constellation_Five_Signal)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_Constellation_Five_Covariance)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(GDOP_Matrix_Constellation_Five_InSight)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(Covariance_Points_Constellation_Five)->Arg(100000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(Budget_Points_Constellation_Five)->Arg(100000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
