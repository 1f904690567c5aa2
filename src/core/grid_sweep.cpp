#include "core/grid_sweep.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

namespace {

// A large grid is written once from end to end right after allocation: with
// 4 KiB pages that is one page fault per 512 values. Transparent huge pages
// (where the system grants them on request) take one fault per 2 MiB. Only
// the whole 2 MiB extents inside the buffer are advised: the allocation stays
// the allocator's own, so freeBuff (delete[]) releases it as any other.
#if defined(__linux__) && !defined(QUORVANE_NO_HUGEPAGE)
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

void adviseHugePages(void* p, size_t bytes) {
  if (bytes < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  // Advice only: where it is refused the pages are ordinary ones.
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
#else
void adviseHugePages(void*, size_t) {}
#endif

}  // namespace

double* allocateGrid(int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(double)) {
    return nullptr;
  }
  // The non-throwing form: a grid too large for memory is an expected
  // outcome of user input, not an exceptional one.
  double* grid = new (std::nothrow) double[static_cast<size_t>(n)];
  if (grid != nullptr) adviseHugePages(grid, static_cast<size_t>(n) * sizeof(double));
  return grid;
}

}  // namespace quorvane
