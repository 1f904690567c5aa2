// The line-of-sight mask inside the sweep: each masked map beside the plain
// map of the same region and, for the mask as it was formed before, the
// plain map followed by Visibility_Points at every node. Two regions: the
// benchmark square under a -5 degree mask (every node in sight of every
// satellite: the mask's whole cost, nothing skipped) and the globe from -80
// to 80 degrees of latitude under the default 0 (most of it hidden: those
// nodes are not evaluated). The counter hidden is the share of NaN nodes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <cstdint>
#include <vector>

#include "quorvane.h"
#include "scenarios.h"

namespace {

using namespace quorvane_bench;

double maskOf(bool globe) { return globe ? 0.0 : -5.0; }

struct Region {
  GridRegion region;
  double step;
};

// n x n nodes of the square, or of the globe (n rows over 160 degrees of
// latitude, 2n columns round the equator).
Region regionOf(int32_t n, bool globe) {
  Region r{};
  if (!globe) {
    r.region = squareRegion(n, &r.step);
    return r;
  }
  r.step = 160.0 / n;
  r.region = {-80.0, -80.0 + (n - 0.5) * r.step, -180.0, -180.0 + (2 * n - 0.5) * r.step};
  return r;
}

int64_t nodes(int32_t n, bool globe) { return int64_t{n} * n * (globe ? 2 : 1); }

enum class Kind { Plain, Masked, PlainThenPoints };

double* mapOf(int c, Kind kind, const Region& r, double maskDeg, int32_t* dims) {
  const bool masked = kind == Kind::Masked;
  switch (c) {
    case 0:
      return masked ? GDOP_Matrix_Masked_2X1D(&SAT1_POS, &SAT2_POS, &STATION, &REF_STATION,
                                              &r.region, r.step, SIGMA_TIME, SIGMA_SAT_POS,
                                              maskDeg, nullptr, 0, dims)
                    : GDOP_Matrix_2X1D(&SAT1_POS, &SAT2_POS, &STATION, &REF_STATION, &r.region,
                                       r.step, SIGMA_TIME, SIGMA_SAT_POS, dims);
    case 1:
      return masked ? GDOP_Matrix_Masked_DTFO(&SAT1, &SAT2, &REF_STATION, &r.region, r.step,
                                              SIGMA_TIME, SIGMA_FREQ, SIGMA_SAT_POS,
                                              SIGMA_SAT_VEL, CARRIER, REF_CARRIER, maskDeg,
                                              nullptr, 0, dims)
                    : GDOP_Matrix_DTFO(&SAT1, &SAT2, &REF_STATION, &r.region, r.step, SIGMA_TIME,
                                       SIGMA_FREQ, SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER,
                                       REF_CARRIER, dims);
    default:
      return masked ? GDOP_Matrix_Masked_2DFO(&SAT1, &SAT2, &SAT3, &r.region, r.step, SIGMA_FREQ,
                                              SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER, maskDeg,
                                              nullptr, 0, dims)
                    : GDOP_Matrix_2DFO(&SAT1, &SAT2, &SAT3, &r.region, r.step, SIGMA_FREQ,
                                       SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER, dims);
  }
}

void run(benchmark::State& state, int c, Kind kind, bool globe) {
  const auto n = static_cast<int32_t>(state.range(0));
  const Region r = regionOf(n, globe);
  const int64_t count = nodes(n, globe);
  // The nodes as (lon, lat) pairs and the satellites, for Visibility_Points.
  std::vector<double> lonLat;
  std::vector<uint8_t> vis;
  if (kind == Kind::PlainThenPoints) {
    double lat = r.region.latMin;
    for (int32_t i = 0; i < n; ++i, lat += r.step) {
      double lon = r.region.lonMin;
      for (int64_t j = 0; j < count / n; ++j, lon += r.step) {
        lonLat.push_back(lon);
        lonLat.push_back(lat);
      }
    }
    vis.resize(static_cast<size_t>(count));
  }
  const EcefPoint sats[3] = {SAT1_POS, SAT2_POS, {SAT3.x, SAT3.y, SAT3.z}};
  int32_t dims[2];
  const double mask = maskOf(globe);
  int64_t hidden = 0;
  {
    double* grid = mapOf(c, Kind::Masked, r, mask, dims);
    for (int64_t k = 0; k < count; ++k) hidden += std::isnan(grid[k]) ? 1 : 0;
    freeBuff(grid);
  }
  for (auto _ : state) {
    double* grid = mapOf(c, kind, r, mask, dims);
    if (kind == Kind::PlainThenPoints) {
      Visibility_Points(sats, c == 2 ? 3 : 2, lonLat.data(), static_cast<int32_t>(count), 0.0,
                        mask, vis.data());
      for (int64_t k = 0; k < count; ++k) {
        if (vis[static_cast<size_t>(k)] == 0) grid[k] = std::nan("");
      }
    }
    benchmark::DoNotOptimize(grid);
    freeBuff(grid);
  }
  state.counters["time_per_point"] = benchmark::Counter(
      double(count) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["hidden"] = double(hidden) / double(count);
}

const char* const kNames[] = {"2X1D", "DTFO", "2DFO"};

void registerAll() {
  for (int c = 0; c < 3; ++c) {
    for (bool globe : {false, true}) {
      const std::string where = globe ? "Globe" : "Square";
      const struct {
        Kind kind;
        const char* name;
      } kinds[] = {{Kind::Plain, "Plain"},
                   {Kind::Masked, "Masked"},
                   {Kind::PlainThenPoints, "PlainThenVisibilityPoints"}};
      for (const auto& k : kinds) {
        const std::string name = std::string("Mask_") + kNames[c] + "_" + where + "_" + k.name;
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
          run(s, c, k.kind, globe);
        })->Arg(1000)->Unit(benchmark::kMillisecond);
      }
    }
  }
}

const int kRegistered = (registerAll(), 0);

}  // namespace
