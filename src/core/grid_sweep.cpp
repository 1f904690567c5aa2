#include "core/grid_sweep.h"

#include <climits>
#include <cstddef>
#include <new>

namespace quorvane {

int32_t gridCount(double lo, double hi, double step) {
  const double q = (hi - lo) / step + 1.0;
  // Truncation toward zero fits an int32 exactly for q in (-2^31 - 1, 2^31).
  if (!(q > -2147483649.0 && q < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(q);
}

std::vector<double> gridAxis(double first, double step, int32_t count) {
  std::vector<double> axis(static_cast<size_t>(count > 0 ? count : 0));
  double value = first;
  for (double& v : axis) {
    v = value;
    value = value + step;  // repeated addition, not first + k * step
  }
  return axis;
}

GridLayout gridLayout(const GridRegion& region, double step) {
  return {gridCount(region.latMin, region.latMax, step),
          gridCount(region.lonMin, region.lonMax, step)};
}

double* allocateGrid(int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(double)) {
    return nullptr;
  }
  // The non-throwing form: a grid too large for memory is an expected
  // outcome of user input, not an exceptional one.
  return new (std::nothrow) double[static_cast<size_t>(n)];
}

}  // namespace quorvane
