// The benchmark scenarios: one realistic geometry per configuration over a
// mid-latitude region, shared by the Google Benchmark binary and the
// callgrind driver. bench/numpy_peer.py holds the same numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvane.h"

namespace quorvane_bench {

// A square region of n x n nodes starting at (-45, -45) degrees; the bound
// sits half a step past the last node, so the count is exactly n.
inline GridRegion squareRegion(int32_t n, double* step) {
  *step = 90.0 / n;
  const double span = (n - 0.5) * *step;
  return {-45.0, -45.0 + span, -45.0, -45.0 + span};
}

// Satellites near the geostationary ring with small residual velocities.
// n x n points of the benchmark region, row by row, as (lon, lat) pairs: the
// grid's nodes, for the point lists.
inline std::vector<double> regionPoints(int32_t n) {
  double step;
  const GridRegion region = squareRegion(n, &step);
  std::vector<double> lonLat;
  lonLat.reserve(2 * static_cast<size_t>(n) * static_cast<size_t>(n));
  double lat = region.latMin;
  for (int32_t i = 0; i < n; ++i, lat += step) {
    double lon = region.lonMin;
    for (int32_t j = 0; j < n; ++j, lon += step) {
      lonLat.push_back(lon);
      lonLat.push_back(lat);
    }
  }
  return lonLat;
}

constexpr SatState SAT1 = {42164e3, 0.0, 0.0, 0.0, 3.07, 1.0};
constexpr SatState SAT2 = {35000e3, 23000e3, 1000e3, -1.5, 2.2, -0.4};
constexpr SatState SAT3 = {30000e3, -29000e3, 3000e3, 2.1, 1.9, 0.3};
constexpr EcefPoint SAT1_POS = {SAT1.x, SAT1.y, SAT1.z};
constexpr EcefPoint SAT2_POS = {SAT2.x, SAT2.y, SAT2.z};
constexpr GeoPoint STATION = {10.0, 50.0, 0.0};
constexpr GeoPoint REF_STATION = {-5.0, 40.0, 120.0};
constexpr GeoPoint TARGET = {3.0, 20.0, 0.0};

constexpr double SIGMA_TIME = 1e-8;      // s
constexpr double SIGMA_FREQ = 0.5;       // Hz
constexpr double SIGMA_SAT_POS = 30.0;   // m
constexpr double SIGMA_SAT_VEL = 0.01;   // m/s
constexpr double CARRIER = 1.5e9;        // Hz
constexpr double REF_CARRIER = 1.6e9;    // Hz
constexpr double PROBABILITY = 0.5;

inline double* map2X1D(int32_t n, int32_t* dims) {
  double step;
  const GridRegion region = squareRegion(n, &step);
  return GDOP_Matrix_2X1D(&SAT1_POS, &SAT2_POS, &STATION, &REF_STATION, &region, step,
                          SIGMA_TIME, SIGMA_SAT_POS, dims);
}

inline double* mapDTFO(int32_t n, int32_t* dims) {
  double step;
  const GridRegion region = squareRegion(n, &step);
  return GDOP_Matrix_DTFO(&SAT1, &SAT2, &REF_STATION, &region, step, SIGMA_TIME, SIGMA_FREQ,
                          SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER, REF_CARRIER, dims);
}

inline double* map2DFO(int32_t n, int32_t* dims) {
  double step;
  const GridRegion region = squareRegion(n, &step);
  return GDOP_Matrix_2DFO(&SAT1, &SAT2, &SAT3, &region, step, SIGMA_FREQ, SIGMA_SAT_POS,
                          SIGMA_SAT_VEL, CARRIER, dims);
}

// The same maps under a line-of-sight mask of -5 degrees, which every node
// of the region clears for every satellite: the mask's whole cost, no node
// skipped.
constexpr double MASK_DEG = -5.0;

inline double* maskedMap2X1D(int32_t n, int32_t* dims) {
  double step;
  const GridRegion region = squareRegion(n, &step);
  return GDOP_Matrix_Masked_2X1D(&SAT1_POS, &SAT2_POS, &STATION, &REF_STATION, &region, step,
                                 SIGMA_TIME, SIGMA_SAT_POS, MASK_DEG, nullptr, 0, dims);
}

inline double* maskedMapDTFO(int32_t n, int32_t* dims) {
  double step;
  const GridRegion region = squareRegion(n, &step);
  return GDOP_Matrix_Masked_DTFO(&SAT1, &SAT2, &REF_STATION, &region, step, SIGMA_TIME,
                                 SIGMA_FREQ, SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER, REF_CARRIER,
                                 MASK_DEG, nullptr, 0, dims);
}

inline double* maskedMap2DFO(int32_t n, int32_t* dims) {
  double step;
  const GridRegion region = squareRegion(n, &step);
  return GDOP_Matrix_Masked_2DFO(&SAT1, &SAT2, &SAT3, &region, step, SIGMA_FREQ, SIGMA_SAT_POS,
                                 SIGMA_SAT_VEL, CARRIER, MASK_DEG, nullptr, 0, dims);
}

}  // namespace quorvane_bench
