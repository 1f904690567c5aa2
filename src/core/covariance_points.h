// P at a caller's list of surface points, shared by every Covariance_Points_*
// export. Each point goes through surfaceEcef and the model's covariance (one
// point at a time, or several in lanes with the same arithmetic), as the grid
// points and the ellipse targets do, so P carries the same bits as the map
// and the ellipse form there.
#pragma once

#include <cstdint>

#include "geodetic.h"
#include "grid_sweep.h"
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
  // WIDE_POINTS points at a time, the last one repeated in spare lanes. Pointer
  // steps, not 9 * k: no index arithmetic to overflow.
  Vec3 T[WIDE_POINTS];
  double P[9 * WIDE_POINTS];
  const double* in = lonLat;
  double* out = covariances;
  for (int64_t done = 0; done < count;) {
    const int n = count - done < WIDE_POINTS ? static_cast<int>(count - done) : WIDE_POINTS;
    for (int l = 0; l < WIDE_POINTS; ++l) {
      const double* pair = in + 2 * (l < n ? l : n - 1);
      T[l] = surfaceEcef(pair[0], pair[1]);
    }
    if (covariancesWide(model, T, P)) {
      for (int e = 0; e < 9 * n; ++e) out[e] = P[e];
    } else {
      for (int l = 0; l < n; ++l) model.covariance(T[l], out + 9 * l);
    }
    in += 2 * n;
    out += 9 * n;
    done += n;
  }
  return QUORVANE_OK;
}

}  // namespace quorvane
