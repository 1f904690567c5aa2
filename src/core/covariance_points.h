// P at a caller's list of surface points, shared by every Covariance_Points_*
// export. Each point goes through surfaceEcef and the model's covariance (one
// point at a time, or WIDE_POINTS in lanes with the same arithmetic), as the grid
// points and the ellipse targets do, so P carries the same bits as the map
// and the ellipse form there.
#pragma once

#include <cstdint>

#include "core/geodetic.h"
#include "core/vec3.h"
#include "quorvane.h"

namespace quorvane {

// The number of points a wide evaluation takes at once.
constexpr int WIDE_POINTS = 8;

// Checks the arguments in the documented order, then builds the model with
// makeModel (called only once every pointer is known good) and writes nine
// doubles per (lon, lat) pair. widePoints(model, T, P) computes WIDE_POINTS
// points at once and returns true, or returns false and leaves them to the
// one-point model. Returns a QUORVANE_* status.
template <class MakeModel, class WidePoints>
int32_t covariancePoints(bool recordsPresent, const double* lonLat, int64_t count,
                         double* covariances, MakeModel&& makeModel,
                         const WidePoints& widePoints) {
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
    if (widePoints(model, T, P)) {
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
