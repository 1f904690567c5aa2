// The run-time choice of the wide path. Compiled for the baseline instruction
// set, like the rest of the library; it calls a set's kernels only once the
// CPU is known to run them.
#include "wide/kernels.h"
#include "wide/wide.h"

#if defined(QUORVANE_WIDE_AVX512)
#include <cpuid.h>
#endif

namespace quorvane {
namespace wide {
namespace {

#if defined(QUORVANE_WIDE_AVX2)
bool cpuHasAvx2() {
  __builtin_cpu_init();
  // The check includes the operating system's support for the AVX state.
  return __builtin_cpu_supports("avx2");
}
#endif
#if defined(QUORVANE_WIDE_AVX512)
// The register state the operating system saves on a context switch
// (XCR0): SSE and AVX (bits 1, 2), the opmask registers (5), the upper
// halves of zmm0-15 (6) and zmm16-31 (7). A CPU with AVX-512 under an OS
// that does not save this state must not run the path: the registers would
// be lost at the first switch.
constexpr unsigned kZmmState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);

bool osSavesZmmState() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & bit_OSXSAVE) == 0) return false;  // XGETBV itself would fault
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  (void)hi;
  return (lo & kZmmState) == kZmmState;
}

bool cpuHasAvx512() {
  __builtin_cpu_init();
  // The instructions the AVX-512 translation unit is compiled for.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         osSavesZmmState();
}
#endif
bool always() { return true; }

struct Entry {
  Path path;
  const char* name;
  bool (*cpuRuns)();
};

// The paths this build carries, widest first; the one-point path closes it.
constexpr Entry kPaths[] = {
#if defined(QUORVANE_WIDE_AVX512)
    {Path::Avx512, "avx512", cpuHasAvx512},
#endif
#if defined(QUORVANE_WIDE_AVX2)
    {Path::Avx2, "avx2", cpuHasAvx2},
#endif
    {Path::OnePoint, "one-point", always},
};

const Entry* entryOf(Path path) {
  for (const Entry& e : kPaths) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// The CPU probe runs once; the answer is fixed for the life of the process.
unsigned runningPaths() {
  unsigned mask = 0;
  for (const Entry& e : kPaths) {
    if (e.cpuRuns()) mask |= 1u << static_cast<unsigned>(e.path);
  }
  return mask;
}

template <class Model>
bool rowOn(Path path, const Model& model, const SweepRow& row) {
  if (!runs(path)) return false;
  switch (path) {
#if defined(QUORVANE_WIDE_AVX512)
    case Path::Avx512:
      avx512::sweepRow(model, row);
      return true;
#endif
#if defined(QUORVANE_WIDE_AVX2)
    case Path::Avx2:
      avx2::sweepRow(model, row);
      return true;
#endif
    default:
      (void)model;
      (void)row;
      return false;
  }
}

template <class Model>
bool pointsOn(Path path, const Model& model, const Vec3* T, double* P) {
  if (!runs(path)) return false;
  switch (path) {
#if defined(QUORVANE_WIDE_AVX512)
    case Path::Avx512:
      avx512::covariances(model, T, P);
      return true;
#endif
#if defined(QUORVANE_WIDE_AVX2)
    case Path::Avx2:
      avx2::covariances(model, T, P);
      return true;
#endif
    default:
      (void)model;
      (void)T;
      (void)P;
      return false;
  }
}

}  // namespace

bool horizonCodesRow(Path path, const GridHorizon& g, const HorizonRow& row, double* codes,
                     uint8_t* groups) {
  if (!runs(path) || !g.mask().screens() || g.anyNonFinite()) return false;
  switch (path) {
#if defined(QUORVANE_WIDE_AVX512)
    case Path::Avx512:
      avx512::horizonCodesRow(g, row, codes, groups);
      return true;
#endif
#if defined(QUORVANE_WIDE_AVX2)
    case Path::Avx2:
      avx2::horizonCodesRow(g, row, codes, groups);
      return true;
#endif
    default:
      (void)row;
      (void)codes;
      (void)groups;
      return false;
  }
}

bool runs(Path path) {
  static const unsigned mask = runningPaths();
  return (mask >> static_cast<unsigned>(path)) & 1u;
}

Path widest() {
  static const Path path = [] {
    for (const Entry& e : kPaths) {
      if (runs(e.path)) return e.path;
    }
    return Path::OnePoint;
  }();
  return path;
}

const char* name(Path path) {
  const Entry* e = entryOf(path);
  if (e != nullptr) return e->name;
  // A path this build does not carry keeps its name, so that test and
  // benchmark names stay distinct on every build (runs() tells it apart).
  switch (path) {
    case Path::Avx512:
      return "avx512";
    case Path::Avx2:
      return "avx2";
    default:
      return "one-point";
  }
}

bool sweepRow(Path path, const Model2X1D& model, const SweepRow& row) {
  return rowOn(path, model, row);
}
bool sweepRow(Path path, const ModelDTFO& model, const SweepRow& row) {
  return rowOn(path, model, row);
}
bool sweepRow(Path path, const Model2DFO& model, const SweepRow& row) {
  return rowOn(path, model, row);
}

bool covariances(Path path, const Model2X1D& model, const Vec3* T, double* P) {
  return pointsOn(path, model, T, P);
}
bool covariances(Path path, const ModelDTFO& model, const Vec3* T, double* P) {
  return pointsOn(path, model, T, P);
}
bool covariances(Path path, const Model2DFO& model, const Vec3* T, double* P) {
  return pointsOn(path, model, T, P);
}

bool sweepRow(Path path, const ModelConstellation& model, const SweepRow& row) {
  return model.runsInLanes() && rowOn(path, model, row);
}
bool covariances(Path path, const ModelConstellation& model, const Vec3* T, double* P) {
  return model.runsInLanes() && pointsOn(path, model, T, P);
}

}  // namespace wide
}  // namespace quorvane
