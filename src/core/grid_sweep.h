// The GDOP grid sweep shared by every GDOP_Matrix_* export. It knows nothing
// of configurations: a Model supplies
//   void covariance(const Vec3& T, double* P) const;   // P at an ECEF point
//   static double gdop(const double* P);               // sqrt of its trace
// and the sweep does counts, axes, allocation, the loop and the store. The
// caller may hand it a row kernel that computes whole rows several points at
// a time with the same arithmetic, and so the same bits (wide/wide.h).
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/geodetic.h"
#include "quorvane.h"
#include "core/vec3.h"

namespace quorvane {

// trunc((hi - lo) / step + 1.0) as a 32-bit count; INT32_MIN when the quotient
// is NaN, infinite or out of range (the plain conversion would be undefined).
int32_t gridCount(double lo, double hi, double step);

// count values first, first + step, ... by repeated addition.
std::vector<double> gridAxis(double first, double step, int32_t count);

// The grid's shape and axes, or a shape with a negative count.
struct GridLayout {
  int32_t latCount;
  int32_t lonCount;
  bool valid() const { return latCount >= 0 && lonCount >= 0; }
  int64_t size() const { return int64_t{latCount} * int64_t{lonCount}; }
};

GridLayout gridLayout(const GridRegion& region, double step);

// An uninitialised array of n doubles (release with delete[]); NULL when n
// cannot be represented as a byte count or the memory is not there.
double* allocateGrid(int64_t n);

// One grid row handed to a wide (several points at once) sweep: the row's
// latitude terms and every column's longitude terms.
struct SweepRow {
  LatitudeTerms lat;
  const double* cosLon;
  const double* sinLon;
  int32_t count;
  double* out;
};

// A model may offer gdopShortcutAt (see measurement.h): the grid value with
// the error budget's structural zeros skipped, and false where that could
// differ from the general model in any bit.
template <class Model, class = void>
struct HasGdopShortcut : std::false_type {};
template <class Model>
struct HasGdopShortcut<Model, std::void_t<decltype(std::declval<const Model&>()
                                                       .template gdopShortcutAt<double>(
                                                           std::declval<const Vec3&>(),
                                                           std::declval<double*>()))>>
    : std::true_type {};

// The grid value at one point: the shortcut where it is exact, else the
// model's covariance and gdop.
template <class Model>
double gdopAtPoint(const Model& model, const Vec3& T, double* P) {
  if constexpr (HasGdopShortcut<Model>::value) {
    double gdop;
    if (model.template gdopShortcutAt<double>(T, &gdop)) return gdop;
  }
  model.covariance(T, P);
  return Model::gdop(P);
}

// A row of the sweep, one point at a time from column `first` on.
template <class Model>
void onePointRow(const Model& model, const SweepRow& row) {
  double P[9];
  for (int32_t j = 0; j < row.count; ++j) {
    const Vec3 T = ecefFromTerms(row.lat, LongitudeTerms{row.cosLon[j], row.sinLon[j]});
    row.out[j] = gdopAtPoint(model, T, P);
  }
}

// The sweep without a mask: every row whole.
struct EveryNode {
  template <class Model, class WideRow>
  void operator()(const Model& model, const WideRow& wideRow, const SweepRow& row, int32_t,
                  double, const double*) const {
    if (!wideRow(model, row)) onePointRow(model, row);
  }
};

// Runs the sweep; NULL with dims {0, 0} when a count is negative or the grid
// cannot be allocated. A failed axis allocation propagates as std::bad_alloc
// (the export firewall turns it into NULL with zero dims). wideRow(model, row)
// computes a row and returns true, or returns false and leaves the row to the
// one-point loop. visit(model, wideRow, row, i, lat, lonAxis) fills row i
// (EveryNode, or a line-of-sight mask); prepare(lonAxis, cosLon, sinLon,
// count) runs once the axes are known and before the first row.
template <class Model, class WideRow, class Visit, class Prepare>
double* gdopSweepRows(const Model& model, const GridRegion& region, double step, int32_t* dims,
                      const WideRow& wideRow, Visit&& visit, Prepare&& prepare) {
  const GridLayout layout = gridLayout(region, step);
  // Every element is written below, so the buffer is not zero-filled first.
  std::unique_ptr<double[]> grid(layout.valid() ? allocateGrid(layout.size()) : nullptr);
  if (!grid) {
    dims[0] = 0;
    dims[1] = 0;
    return nullptr;
  }
  if (layout.size() == 0) {
    // No node to visit: the other count may still be vast, so build no axis.
    dims[0] = layout.latCount;
    dims[1] = layout.lonCount;
    return grid.release();
  }
  const std::vector<double> latAxis = gridAxis(region.latMin, step, layout.latCount);
  const std::vector<double> lonAxis = gridAxis(region.lonMin, step, layout.lonCount);

  std::vector<double> cosLon(lonAxis.size()), sinLon(lonAxis.size());
  for (size_t j = 0; j < lonAxis.size(); ++j) {
    const LongitudeTerms terms = longitudeTerms(lonAxis[j]);
    cosLon[j] = terms.cosLon;
    sinLon[j] = terms.sinLon;
  }
  prepare(lonAxis.data(), cosLon.data(), sinLon.data(), layout.lonCount);

  double* out = grid.get();
  for (int32_t i = 0; i < layout.latCount; ++i) {
    const double lat = latAxis[static_cast<size_t>(i)];
    const SweepRow row{latitudeTerms(lat, 0.0), cosLon.data(), sinLon.data(), layout.lonCount,
                       out};
    visit(model, wideRow, row, i, lat, lonAxis.data());
    out += layout.lonCount;
  }
  dims[0] = layout.latCount;
  dims[1] = layout.lonCount;
  return grid.release();
}

template <class Model, class WideRow>
double* gdopSweep(const Model& model, const GridRegion& region, double step, int32_t* dims,
                  const WideRow& wideRow) {
  return gdopSweepRows(model, region, step, dims, wideRow, EveryNode{},
                       [](const double*, const double*, const double*, int32_t) {});
}

// The sweep one point at a time.
template <class Model>
double* gdopSweep(const Model& model, const GridRegion& region, double step, int32_t* dims) {
  return gdopSweep(model, region, step, dims, [](const Model&, const SweepRow&) { return false; });
}

}  // namespace quorvane
