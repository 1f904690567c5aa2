// The grid rows of a constellation under a line-of-sight part: each node's
// sensors in sight decided first, then every run of neighbouring nodes that
// share one pattern handed whole to that pattern's model, in lanes where the
// model runs in them. A node's value is its pattern's model at its foot
// point, as the one-point path computes it, on any path.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "configs/model_constellation.h"
#include "core/grid_sweep.h"

namespace quorvane {

struct ConstellationSightRows {
  double height;  // the description's, for each node's horizon

  template <class WideRow>
  void operator()(const ModelConstellationInSight& sighted, const WideRow& wideRow,
                  const SweepRow& row, int32_t, double lat, const double* lon) const {
    const auto n = static_cast<size_t>(sighted.sensorCount());
    const auto count = static_cast<size_t>(row.count);
    std::vector<uint8_t> patterns(n * count);
    for (size_t j = 0; j < count; ++j) {
      sighted.sightAt(GeoPoint{lon[j], lat, height}, patterns.data() + n * j);
    }
    size_t j = 0;
    while (j < count) {
      const uint8_t* pattern = patterns.data() + n * j;
      size_t end = j + 1;
      while (end < count && std::memcmp(patterns.data() + n * end, pattern, n) == 0) ++end;
      const ModelConstellation& model = sighted.modelFor(pattern);
      const SweepRow run{row.lat, row.cosLon + j, row.sinLon + j,
                         static_cast<int32_t>(end - j), row.out + j};
      if (!wideRow(model, run)) onePointRow(model, run);
      j = end;
    }
  }
};

}  // namespace quorvane
