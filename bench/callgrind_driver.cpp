// One GDOP map for callgrind: `quorvane_callgrind_driver CONFIG N`, CONFIG
// one of 2X1D, DTFO, 2DFO, Masked_2X1D, Masked_DTFO, Masked_2DFO and
// Literal_2X1D, Literal_DTFO, Literal_2DFO (the plain maps of literal_port.h)
// computes an N x N map once. bench/callgrind.sh counts the instructions
// inside the export only and divides by the number of points.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "literal_port.h"
#include "quorvane.h"
#include "scenarios.h"

namespace {

using namespace quorvane_bench;

double* literalMap(const char* config, int32_t n, int32_t* dims) {
  double step;
  const GridRegion region = squareRegion(n, &step);
  if (std::strcmp(config, "2X1D") == 0) {
    return literal::gdopMatrix2X1D(&SAT1_POS, &SAT2_POS, &STATION, &REF_STATION, &region, step,
                                   SIGMA_TIME, SIGMA_SAT_POS, dims);
  }
  if (std::strcmp(config, "DTFO") == 0) {
    return literal::gdopMatrixDTFO(&SAT1, &SAT2, &REF_STATION, &region, step, SIGMA_TIME,
                                   SIGMA_FREQ, SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER,
                                   REF_CARRIER, dims);
  }
  if (std::strcmp(config, "2DFO") == 0) {
    return literal::gdopMatrix2DFO(&SAT1, &SAT2, &SAT3, &region, step, SIGMA_FREQ,
                                   SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER, dims);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [Masked_|Literal_]2X1D|DTFO|2DFO N\n", argv[0]);
    return 2;
  }
  const auto n = static_cast<int32_t>(std::atoi(argv[2]));
  int32_t dims[2] = {0, 0};
  double* grid = nullptr;
  bool literalGrid = false;
  if (std::strncmp(argv[1], "Literal_", 8) == 0) {
    grid = literalMap(argv[1] + 8, n, dims);
    literalGrid = true;
    if (grid == nullptr) {
      std::fprintf(stderr, "unknown configuration %s\n", argv[1]);
      return 2;
    }
  } else if (std::strcmp(argv[1], "2X1D") == 0) {
    grid = quorvane_bench::map2X1D(n, dims);
  } else if (std::strcmp(argv[1], "DTFO") == 0) {
    grid = quorvane_bench::mapDTFO(n, dims);
  } else if (std::strcmp(argv[1], "2DFO") == 0) {
    grid = quorvane_bench::map2DFO(n, dims);
  } else if (std::strcmp(argv[1], "Masked_2X1D") == 0) {
    grid = quorvane_bench::maskedMap2X1D(n, dims);
  } else if (std::strcmp(argv[1], "Masked_DTFO") == 0) {
    grid = quorvane_bench::maskedMapDTFO(n, dims);
  } else if (std::strcmp(argv[1], "Masked_2DFO") == 0) {
    grid = quorvane_bench::maskedMap2DFO(n, dims);
  } else {
    std::fprintf(stderr, "unknown configuration %s\n", argv[1]);
    return 2;
  }
  if (grid == nullptr || dims[0] != n || dims[1] != n) return 1;
  // Print one value so that the map is used.
  std::printf("%s %dx%d centre %.17g\n", argv[1], dims[0], dims[1],
              grid[(n / 2) * n + n / 2]);
  if (literalGrid) {
    delete[] grid;
  } else {
    freeBuff(grid);
  }
  return 0;
}
