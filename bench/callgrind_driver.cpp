// One GDOP map for callgrind: `quorvane_callgrind_driver CONFIG N`, CONFIG
// one of 2X1D, DTFO, 2DFO and Masked_2X1D, Masked_DTFO, Masked_2DFO
// computes an N x N map once. bench/callgrind.sh counts the instructions
// inside the export only and divides by the number of points.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvane.h"
#include "scenarios.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [Masked_]2X1D|DTFO|2DFO N\n", argv[0]);
    return 2;
  }
  const auto n = static_cast<int32_t>(std::atoi(argv[2]));
  int32_t dims[2] = {0, 0};
  double* grid = nullptr;
  if (std::strcmp(argv[1], "2X1D") == 0) {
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
  freeBuff(grid);
  return 0;
}
