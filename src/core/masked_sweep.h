// The GDOP sweep under a line-of-sight mask: a node where a sensor is below
// the elevation mask gets NaN and no model evaluation; every other node gets
// the unmasked sweep's value, bit for bit. Each row's visibility comes from
// the grid's row and column terms (GridHorizon), its undecided nodes settled
// exactly, so it is Visibility_Points's at height 0 for every node; the
// visible runs of a row go to the row kernels as rows of their own.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/grid_sweep.h"
#include "core/visibility.h"
#include "quorvane.h"

namespace quorvane {

// The mask of one sweep. visible: NULL, or latCount * lonCount bytes that
// receive 1 (every sensor at or above the mask) or 0 per node.
struct SweepMask {
  const EcefPoint* sensors;
  int32_t sensorCount;
  double maskDeg;
  uint8_t* visible;
};

// codesRow(horizon, row, codes) fills a row's codes (horizonCodesRow, or the
// same in lanes).
template <class Model, class WideRow, class CodesRow>
double* gdopSweepMasked(const Model& model, const GridRegion& region, double step, int32_t* dims,
                        const WideRow& wideRow, const SweepMask& mask,
                        const CodesRow& codesRow) {
  // Arrays, not std::vector (see GridHorizon).
  std::unique_ptr<GridHorizon> horizon;
  std::unique_ptr<double[]> codes;
  std::unique_ptr<uint8_t[]> scratch;
  HorizonRow terms;
  auto prepare = [&](const double*, const double* cosLon, const double* sinLon, int32_t count) {
    horizon.reset(new GridHorizon(mask.sensors, mask.sensorCount, mask.maskDeg, cosLon, sinLon,
                                  count));
    terms = horizon->newRow();
    codes.reset(new double[static_cast<size_t>(horizon->paddedColumns())]);
    if (mask.visible == nullptr) scratch.reset(new uint8_t[static_cast<size_t>(count)]);
  };
  auto visit = [&](const Model& m, const WideRow& wide, const SweepRow& row, int32_t i,
                   double lat, const double* lonAxis) {
    horizon->row(lat, row.lat, &terms);
    codesRow(*horizon, terms, codes.get());
    uint8_t* flags = mask.visible != nullptr
                         ? mask.visible + static_cast<int64_t>(i) * row.count
                         : scratch.get();
    if (horizon->resolve(lat, lonAxis, row.count, codes.get(), flags) == row.count) {
      if (!wide(m, row)) onePointRow(m, row);
      return;
    }
    int32_t j = 0;
    while (j < row.count) {
      if (flags[j] == 0) {
        row.out[j++] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      const int32_t first = j;
      while (j < row.count && flags[j] != 0) ++j;
      const SweepRow run{row.lat, row.cosLon + first, row.sinLon + first, j - first,
                         row.out + first};
      if (!wide(m, run)) onePointRow(m, run);
    }
  };
  return gdopSweepRows(model, region, step, dims, wideRow, visit, prepare);
}

// The masked sweep of an export: visible NULL, or exactly visibleCount =
// latCount * lonCount bytes (any other count gives NULL with dims {0, 0},
// before anything is computed or written).
template <class Model, class WideRow, class CodesRow>
double* maskedGdopMatrix(const Model& model, const GridRegion& region, double step,
                         const SweepMask& mask, int64_t visibleCount, int32_t* dims,
                         const WideRow& wideRow, const CodesRow& codesRow) {
  if (mask.visible != nullptr) {
    const GridLayout layout = gridLayout(region, step);
    if (!layout.valid() || layout.size() != visibleCount) {
      dims[0] = 0;
      dims[1] = 0;
      return nullptr;
    }
  }
  return gdopSweepMasked(model, region, step, dims, wideRow, mask, codesRow);
}

}  // namespace quorvane
