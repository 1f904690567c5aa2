// The run-time choice of the wide path. Compiled for the baseline instruction
// set, like the rest of the library; it calls a set's kernels only once the
// CPU is known to run them.
#include "wide/kernels.h"
#include "wide/wide.h"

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
bool always() { return true; }

struct Entry {
  Path path;
  const char* name;
  bool (*cpuRuns)();
};

// The paths this build carries, widest first; the one-point path closes it.
constexpr Entry kPaths[] = {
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
  return e != nullptr ? e->name : "not built";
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

}  // namespace wide
}  // namespace quorvane
