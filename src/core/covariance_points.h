// P at a caller's list of surface points, shared by every Covariance_Points_*
// export. Each point goes through surfaceEcef and Model::covariance, as the
// grid points and the ellipse targets do, so P carries the same bits as the
// map and the ellipse form there.
#pragma once

#include <cstdint>

#include "geodetic.h"
#include "quorvane.h"

namespace quorvane {

// Checks the arguments in the documented order, then builds the model with
// makeModel (called only once every pointer is known good) and writes nine
// doubles per (lon, lat) pair. Returns a QUORVANE_* status.
template <class MakeModel>
int32_t covariancePoints(bool recordsPresent, const double* lonLat, int64_t count,
                         double* covariances, MakeModel&& makeModel) {
  if (!recordsPresent) return QUORVANE_ERROR_NULL_POINTER;
  if (count < 0) return QUORVANE_ERROR_NEGATIVE_COUNT;
  if (count == 0) return QUORVANE_OK;
  if (lonLat == nullptr || covariances == nullptr) return QUORVANE_ERROR_NULL_POINTER;
  const auto model = makeModel();
  // Pointer steps, not 9 * k: no index arithmetic to overflow.
  const double* in = lonLat;
  double* out = covariances;
  for (int64_t k = 0; k < count; ++k) {
    model.covariance(surfaceEcef(in[0], in[1]), out);
    in += 2;
    out += 9;
  }
  return QUORVANE_OK;
}

}  // namespace quorvane
