// The constellation exports: the description is checked first (a status, or
// NULL with zero counts), then the model is built once per call; under a
// line-of-sight part, the model that decides at each point.
#include "configs/constellation_sight_rows.h"
#include "configs/model_constellation.h"
#include "core/covariance_points.h"
#include "core/ellipse.h"
#include "core/grid_sweep.h"
#include "core/place_sweep.h"
#include "exports/firewall.h"
#include "quorvane.h"
#include "wide/wide.h"

namespace wide = quorvane::wide;
using quorvane::checkConstellation;
using quorvane::ModelConstellation;
using quorvane::ModelConstellationInSight;
using quorvane::sightOf;

namespace {

// The height is the description's, since the lonLat pairs carry none. The line-of-sight model
// takes a point twice: as this geodetic place, and as the Earth-fixed vector T.
GeoPoint placeAt(const ConstellationDescription& d, double lon, double lat) {
  return GeoPoint{lon, lat, d.height};
}

}  // namespace

extern "C" QUORVANE_API int32_t Check_Constellation(const ConstellationDescription* description) {
  return quorvane::statusCall([&] { return checkConstellation(description); });
}

// Each point takes one lonLat pair and nine doubles of covariances, so point 2 reads lonLat[4] and
// lonLat[5] and fills covariances[18] to [26]. The caller sizes both arrays. The status is settled
// before anything here dereferences description.
extern "C" QUORVANE_API int32_t Covariance_Points_Constellation(
    const ConstellationDescription* description, const double* lonLat, int64_t count,
    double* covariances) {
  return quorvane::statusCall([&] {
    const int32_t status = checkConstellation(description);
    if (status != QUORVANE_OK) return status;
    // A null sight means the description has no line-of-sight part. With one, the measurements in
    // use can change from point to point, so the points go singly through this model instead of
    // the wide kernels.
    if (const ConstellationSight* sight = sightOf(*description)) {
      const ModelConstellationInSight model(*description, *sight);
      return quorvane::placePoints(
          true, lonLat, count, covariances,
          [&](int64_t k, double lon, double lat, const quorvane::Vec3& T) {
            model.covariance(placeAt(*description, lon, lat), T, covariances + 9 * k);
          });
    }
    // The model is handed over as a factory, so covariancePoints decides when to build it.
    // widest() is fixed for the life of the process and comes down to the one-point path where the
    // CPU runs nothing wider.
    return quorvane::covariancePoints(true, lonLat, count, covariances,
                                      [&] { return ModelConstellation(*description); },
                                      wide::Points{wide::widest()});
  });
}

namespace {

// The budget of one source through the points loop: the model's
// covariance is the source's part.
struct BudgetModel {
  // Keeps the points loop on covariance(), one point at a time: the wide covariances() overloads
  // take the models themselves, and none takes this wrapper.
  static constexpr bool onePointOnly = true;
  // Held by value, so the wrapper stays valid after the factory lambda that builds it returns.
  ModelConstellation model;
  int32_t kind, index;
  // Has the shape of ModelConstellation::covariance, so the same loop and nine-double layout serve
  // a budget; kind and index ride along in the struct.
  void covariance(const quorvane::Vec3& T, double* P) const { model.budget(T, kind, index, P); }
};

}  // namespace

extern "C" QUORVANE_API int32_t Budget_Points_Constellation(
    const ConstellationDescription* description, const double* lonLat, int64_t count,
    int32_t sourceKind, int32_t sourceIndex, double* covariances) {
  return quorvane::statusCall([&] {
    int32_t status = checkConstellation(description);
    if (status != QUORVANE_OK) return status;
    // Runs second because the source is judged against the description, which must itself have
    // passed first.
    status = quorvane::checkBudgetSource(*description, sourceKind, sourceIndex);
    if (status != QUORVANE_OK) return status;
    if (const ConstellationSight* sight = sightOf(*description)) {
      const ModelConstellationInSight model(*description, *sight);
      return quorvane::placePoints(
          true, lonLat, count, covariances,
          [&](int64_t k, double lon, double lat, const quorvane::Vec3& T) {
            model.budget(placeAt(*description, lon, lat), T, sourceKind, sourceIndex,
                         covariances + 9 * k);
          });
    }
    return quorvane::covariancePoints(
        true, lonLat, count, covariances,
        [&] { return BudgetModel{ModelConstellation(*description), sourceKind, sourceIndex}; },
        wide::Points{wide::widest()});
  });
}

// A refused description or a NULL region gives NULL with both dims zeroed and no reason;
// Check_Constellation returns the status for the same description. A non-NULL grid belongs to the
// caller, who releases it with freeBuff.
extern "C" QUORVANE_API double* GDOP_Matrix_Constellation(
    const ConstellationDescription* description, const GridRegion* region, double step,
    int32_t* dims) {
  // The body dereferences region and description without testing them again, so both conditions
  // have to be settled here.
  const bool arguments = region && checkConstellation(description) == QUORVANE_OK;
  return quorvane::exportCall(arguments, dims, 2, [&] {
    if (const ConstellationSight* sight = sightOf(*description)) {
      const ModelConstellationInSight model(*description, *sight);
      // The last argument is a callback over rows of values. It is empty because this export
      // returns the grid alone.
      return quorvane::gdopSweepRows(
          model, *region, step, dims, wide::Rows{wide::widest()},
          quorvane::ConstellationSightRows{description->height},
          [](const double*, const double*, const double*, int32_t) {});
    }
    const ModelConstellation model(*description);
    return quorvane::gdopSweep(model, *region, step, dims, wide::Rows{wide::widest()});
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_Constellation(
    const ConstellationDescription* description, const GeoPoint* target, double probability,
    int32_t* count) {
  // Only the presence of target is tested here; its coordinates and the probability go on to the
  // contour code as given.
  const bool arguments = target && checkConstellation(description) == QUORVANE_OK;
  return quorvane::exportCall(arguments, count, 1, [&] {
    if (const ConstellationSight* sight = sightOf(*description)) {
      const ModelConstellationInSight model(*description, *sight);
      double P[9];
      // The covariance is taken at the target's longitude and latitude but at the description's
      // height; target->height plays no part in it.
      model.covariance(placeAt(*description, target->lon, target->lat),
                       quorvane::surfaceEcef(target->lon, target->lat), P);
      return quorvane::makeEllipseContour(P, target, probability, count);
    }
    const ModelConstellation model(*description);
    return quorvane::modelEllipseContour(model, target, probability, count);
  });
}

// Writes one integer per point, not nine values as the covariance exports do.
extern "C" QUORVANE_API int32_t Measurements_Used_Constellation(
    const ConstellationDescription* description, const double* lonLat, int64_t count,
    int32_t* used) {
  return quorvane::statusCall([&] {
    const int32_t status = checkConstellation(description);
    if (status != QUORVANE_OK) return status;
    const ConstellationSight* sight = sightOf(*description);
    if (sight == nullptr) {
      // Without a line-of-sight part the answer is the same everywhere, so no model is built. The
      // constant still goes through placePoints, which keeps the handling of count and pointers
      // the same on both branches.
      return quorvane::placePoints(true, lonLat, count, used,
                                   [&](int64_t k, double, double, const quorvane::Vec3&) {
                                     used[k] = description->measurementCount;
                                   });
    }
    const ModelConstellationInSight model(*description, *sight);
    return quorvane::placePoints(
        true, lonLat, count, used, [&](int64_t k, double lon, double lat, const quorvane::Vec3&) {
          // Which measurements count depends on the geodetic place alone here, so the vector T
          // goes unused.
          used[k] = model.used(placeAt(*description, lon, lat));
        });
  });
}
