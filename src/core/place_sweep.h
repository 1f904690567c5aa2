// The grid sweep and the point list for a model whose value at a point
// depends on the point's longitude and latitude as well as on its ECEF foot
// point (a line-of-sight decision made there): the counts, axes, foot points
// and store of gdopSweep and the checks and foot points of
// covariancePoints, one point at a time, so a point carries the same bits
// on either path.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/covariance_points.h"
#include "core/geodetic.h"
#include "core/grid_sweep.h"
#include "core/vec3.h"
#include "quorvane.h"

namespace quorvane {

// gdopAt(lon, lat, T) gives the grid value at the node (lon, lat) with foot
// point T. NULL with dims {0, 0} as gdopSweep.
template <class GdopAt>
double* placeSweep(const GridRegion& region, double step, int32_t* dims, const GdopAt& gdopAt) {
  const GridLayout layout = gridLayout(region, step);
  std::unique_ptr<double[]> grid(layout.valid() ? allocateGrid(layout.size()) : nullptr);
  if (!grid) {
    dims[0] = 0;
    dims[1] = 0;
    return nullptr;
  }
  if (layout.size() > 0) {
    const std::vector<double> latAxis = gridAxis(region.latMin, step, layout.latCount);
    const std::vector<double> lonAxis = gridAxis(region.lonMin, step, layout.lonCount);
    std::vector<double> cosLon(lonAxis.size()), sinLon(lonAxis.size());
    for (size_t j = 0; j < lonAxis.size(); ++j) {
      const LongitudeTerms terms = longitudeTerms(lonAxis[j]);
      cosLon[j] = terms.cosLon;
      sinLon[j] = terms.sinLon;
    }
    double* out = grid.get();
    for (size_t i = 0; i < latAxis.size(); ++i) {
      const LatitudeTerms lat = latitudeTerms(latAxis[i], 0.0);
      for (size_t j = 0; j < lonAxis.size(); ++j) {
        const Vec3 T = ecefFromTerms(lat, LongitudeTerms{cosLon[j], sinLon[j]});
        out[j] = gdopAt(lonAxis[j], latAxis[i], T);
      }
      out += layout.lonCount;
    }
  }
  dims[0] = layout.latCount;
  dims[1] = layout.lonCount;
  return grid.release();
}

// Checks the arguments in covariancePoints' order, then calls
// atPoint(k, lon, lat, T) for every point k. Returns a QUORVANE_* status.
template <class AtPoint>
int32_t placePoints(bool recordsPresent, const double* lonLat, int64_t count, const void* output,
                    const AtPoint& atPoint) {
  if (!recordsPresent) return QUORVANE_ERROR_NULL_POINTER;
  if (count < 0) return QUORVANE_ERROR_NEGATIVE_COUNT;
  if (count == 0) return QUORVANE_OK;
  if (lonLat == nullptr || output == nullptr) return QUORVANE_ERROR_NULL_POINTER;
  SurfacePoints surface(count);
  const double* in = lonLat;
  for (int64_t k = 0; k < count; ++k, in += 2) atPoint(k, in[0], in[1], surface.at(in[0], in[1]));
  return QUORVANE_OK;
}

}  // namespace quorvane
