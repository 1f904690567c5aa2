// The GDOP sweep under a line-of-sight mask: a node where a sensor is below
// the elevation mask gets NaN and no model evaluation; every other node gets
// the unmasked sweep's value, bit for bit. Each row's visibility comes from
// the grid's row and column terms (GridHorizon), its undecided nodes settled
// exactly, so it is Visibility_Points's at height 0 for every node; the
// visible runs of a row go to the row kernels as rows of their own.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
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

// codesRow(horizon, row, codes, groups) fills a row's verdicts and its
// groups' summaries (horizonCodesRow, or the same in lanes).
template <class Model, class WideRow, class CodesRow>
double* gdopSweepMasked(const Model& model, const GridRegion& region, double step, int32_t* dims,
                        const WideRow& wideRow, const SweepMask& mask,
                        const CodesRow& codesRow) {
  // Arrays, not std::vector (see GridHorizon).
  std::unique_ptr<GridHorizon> horizon;
  std::unique_ptr<double[]> codes;
  std::unique_ptr<uint8_t[]> groups, scratch;
  HorizonRow terms;
  auto prepare = [&](const double*, const double* cosLon, const double* sinLon, int32_t count) {
    horizon.reset(new GridHorizon(mask.sensors, mask.sensorCount, mask.maskDeg, cosLon, sinLon,
                                  count));
    terms = horizon->newRow();
    codes.reset(new double[static_cast<size_t>(horizon->paddedColumns())]);
    groups.reset(new uint8_t[static_cast<size_t>(horizon->paddedColumns() / kHorizonPad)]);
    scratch.reset(new uint8_t[kHorizonPad]);
  };
  auto visit = [&](const Model& m, const WideRow& wide, const SweepRow& row, int32_t i,
                   double lat, const double* lonAxis) {
    horizon->row(lat, row.lat, &terms);
    codesRow(*horizon, terms, codes.get(), groups.get());
    uint8_t* flags =
        mask.visible != nullptr ? mask.visible + static_cast<int64_t>(i) * row.count : nullptr;
    // Runs of visible columns go to the row kernels whole; a group either
    // side of the horizon is read column by column.
    int32_t runStart = -1;
    auto endRun = [&](int32_t end) {
      if (runStart < 0) return;
      const SweepRow run{row.lat, row.cosLon + runStart, row.sinLon + runStart, end - runStart,
                         row.out + runStart};
      if (!wide(m, run)) onePointRow(m, run);
      runStart = -1;
    };
    for (int32_t g0 = 0; g0 < row.count; g0 += kHorizonPad) {
      const int32_t n = row.count - g0 < kHorizonPad ? row.count - g0 : kHorizonPad;
      const uint8_t group = groups[g0 / kHorizonPad];
      if (group == kGroupClear) {
        if (runStart < 0) runStart = g0;
        if (flags != nullptr) std::memset(flags + g0, 1, static_cast<size_t>(n));
        continue;
      }
      if (group == kGroupHidden) {
        endRun(g0);
        for (int32_t j = g0; j < g0 + n; ++j) row.out[j] = std::numeric_limits<double>::quiet_NaN();
        if (flags != nullptr) std::memset(flags + g0, 0, static_cast<size_t>(n));
        continue;
      }
      uint8_t* seen = flags != nullptr ? flags + g0 : scratch.get();
      horizon->resolve(lat, lonAxis + g0, n, codes.get() + g0, seen);
      for (int32_t j = 0; j < n; ++j) {
        if (seen[j] != 0) {
          if (runStart < 0) runStart = g0 + j;
        } else {
          endRun(g0 + j);
          row.out[g0 + j] = std::numeric_limits<double>::quiet_NaN();
        }
      }
    }
    endRun(row.count);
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
