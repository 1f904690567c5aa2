// The constellation exports: the description is checked first (a status, or
// NULL with zero counts), then the model is built once per call.
#include "configs/model_constellation.h"
#include "core/covariance_points.h"
#include "core/ellipse.h"
#include "core/grid_sweep.h"
#include "exports/firewall.h"
#include "quorvane.h"

using quorvane::checkConstellation;
using quorvane::exportCall;
using quorvane::ModelConstellation;

namespace {

void zeroCounts(int32_t* counts, int length) {
  if (counts == nullptr) return;
  for (int i = 0; i < length; ++i) counts[i] = 0;
}

}  // namespace

extern "C" QUORVANE_API int32_t Check_Constellation(const ConstellationDescription* description) {
  return quorvane::statusCall([&] { return checkConstellation(description); });
}

extern "C" QUORVANE_API int32_t Covariance_Points_Constellation(
    const ConstellationDescription* description, const double* lonLat, int64_t count,
    double* covariances) {
  return quorvane::statusCall([&] {
    const int32_t status = checkConstellation(description);
    if (status != QUORVANE_OK) return status;
    return quorvane::covariancePoints(true, lonLat, count, covariances,
                                      [&] { return ModelConstellation(*description); });
  });
}

extern "C" QUORVANE_API double* GDOP_Matrix_Constellation(
    const ConstellationDescription* description, const GridRegion* region, double step,
    int32_t* dims) {
  return exportCall(dims, 2, [&]() -> double* {
    if (dims == nullptr) return nullptr;
    if (region == nullptr || checkConstellation(description) != QUORVANE_OK) {
      zeroCounts(dims, 2);
      return nullptr;
    }
    const ModelConstellation model(*description);
    return quorvane::gdopSweep(model, *region, step, dims);
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_Constellation(
    const ConstellationDescription* description, const GeoPoint* target, double probability,
    int32_t* count) {
  return exportCall(count, 1, [&]() -> double* {
    if (count == nullptr) return nullptr;
    if (target == nullptr || checkConstellation(description) != QUORVANE_OK) {
      zeroCounts(count, 1);
      return nullptr;
    }
    const ModelConstellation model(*description);
    return quorvane::modelEllipseContour(model, target, probability, count);
  });
}
