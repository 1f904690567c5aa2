// The solve and Monte Carlo exports: the description checked first, then the
// options and arrays, each a status; the work behind the status firewall.
#include <cstring>
#include <vector>

#include "configs/constellation_signal.h"
#include "configs/constellation_measure.h"
#include "configs/constellation_trials.h"
#include "configs/model_constellation.h"
#include "core/constants.h"
#include "core/geodetic.h"
#include "core/surface_solver.h"
#include "exports/firewall.h"
#include "quorvane.h"

using quorvane::checkConstellation;

// Brings the measurements to internal units, corrects those that have a reference, solves from
// start and converts the answer to degrees. The returned status says whether the solve ran; how
// the solver ended is in result->status, so a caller has to look at both.
extern "C" QUORVANE_API int32_t Solve_Constellation(const ConstellationDescription* description,
                                                    const double* measured,
                                                    const double* referenceMeasured,
                                                    const GeoPoint* start, int32_t maxIterations,
                                                    double tolerance, SolveResult* result) {
  return quorvane::statusCall([&] {
    const int32_t status = checkConstellation(description);
    if (status != QUORVANE_OK) return status;
    if (quorvane::hasAngles(*description)) return QUORVANE_ERROR_KIND;
    // A signal part's sigmas vary by point: the solve weighs, and the trials
    // draw, the measurements' typed sigmas.
    if (quorvane::constellationSignal(*description) != nullptr) return QUORVANE_ERROR_PART;
    bool needsReference = false;
    for (int32_t k = 0; k < description->measurementCount; ++k) {
      // A negative reference index means none. A single measurement with a reference makes the
      // whole referenceMeasured array required, because the copy below reads all n entries.
      needsReference = needsReference || description->measurements[k].reference >= 0;
    }
    if (measured == nullptr || start == nullptr || result == nullptr ||
        (needsReference && referenceMeasured == nullptr)) {
      return QUORVANE_ERROR_NULL_POINTER;
    }
    // Zero iterations are accepted and passed on to the solver.
    if (maxIterations < 0) return QUORVANE_ERROR_NEGATIVE_COUNT;

    const quorvane::ConstellationMeasure measure(*description);
    const size_t n = measure.count();
    // Sized and indexed only (see monte_carlo.cpp on std::vector<double>).
    std::vector<double> z(n), zRef(n, 0.0), predictedRef(n);
    for (size_t i = 0; i < n; ++i) {
      z[i] = measured[i];
      if (needsReference) zRef[i] = referenceMeasured[i];
    }
    // Both arrays are converted in place before they are combined with predictedRef; mixing units
    // in the correction would shift the solution.
    measure.fromInterfaceUnits(z.data());
    measure.fromInterfaceUnits(zRef.data());
    measure.referenceValues(measure.described().data(), predictedRef.data());
    for (size_t i = 0; i < n; ++i) {
      // Replaces the measured reference with the one predicted from the described geometry, so an
      // error common to both measurements cancels. With 120 measured, 100 at the reference and 98
      // predicted, z becomes 118.
      if (description->measurements[i].reference >= 0) z[i] = (z[i] - zRef[i]) + predictedRef[i];
    }
    // Written as a negated comparison so that zero, a negative value and NaN would all hold the
    // height. A held solve starts at the description's height and ignores start->height.
    const bool held = !(description->sigmaHeight > 0.0);
    const GeoPoint startGeo{start->lon, start->lat, held ? description->height : start->height};
    quorvane::Vec3 X0;
    quorvane::geodeticToEcef(&startGeo, &X0);
    // Uses the same described() values as the reference prediction above, so the correction and
    // the solve rest on one geometry.
    const quorvane::ConstellationProblem problem(measure, measure.described().data(), z.data(),
                                                 description->sigmaHeight, description->height);
    const quorvane::SolveOutcome s = quorvane::solveSurface(
        problem, X0, held, description->height, maxIterations, tolerance);
    const quorvane::LocalFrame f = quorvane::localFrameAt(s.X);
    SolveResult out;
    // Clears the whole struct, so a field not assigned below would reach the caller as zero.
    std::memset(&out, 0, sizeof out);
    // The local frame's angles are in radians; dividing by DEG_TO_RAD gives degrees, the unit of
    // the interface.
    out.lon = f.lon / quorvane::DEG_TO_RAD;
    out.lat = f.lat / quorvane::DEG_TO_RAD;
    out.height = f.height;
    out.x = s.X.x;
    out.y = s.X.y;
    out.z = s.X.z;
    out.cost = s.cost;
    out.status = s.status;
    out.iterations = s.iterations;
    *result = out;
    return QUORVANE_OK;
  });
}

// Fills one summary per point. solutions is optional: NULL skips the individual trial results and
// leaves the summaries as the only output.
extern "C" QUORVANE_API int32_t Monte_Carlo_Constellation(
    const ConstellationDescription* description, const TrialOptions* options,
    const double* lonLat, int64_t count, TrialSummary* summaries, double* solutions) {
  return quorvane::statusCall([&] {
    int32_t status = checkConstellation(description);
    if (status != QUORVANE_OK) return status;
    if (quorvane::hasAngles(*description)) return QUORVANE_ERROR_KIND;
    // A signal part's sigmas vary by point: the solve weighs, and the trials
    // draw, the measurements' typed sigmas.
    if (quorvane::constellationSignal(*description) != nullptr) return QUORVANE_ERROR_PART;
    // Has to pass before options is dereferenced for the trials object and the sizes below.
    status = quorvane::checkTrialOptions(options);
    if (status != QUORVANE_OK) return status;
    if (count < 0) return QUORVANE_ERROR_NEGATIVE_COUNT;
    if (count > 0 && (lonLat == nullptr || summaries == nullptr)) return QUORVANE_ERROR_NULL_POINTER;
    if (count == 0) return QUORVANE_OK;
    const quorvane::ConstellationTrials trials(*description, *options);
    // Three doubles per trial: with 1000 trials each point owns 3000, and point 2 starts at
    // solutions + 6000. The cast comes before the product, so a large trial count is not
    // multiplied in 32 bits.
    const auto perPoint = 3 * static_cast<size_t>(options->trials);
    for (int64_t k = 0; k < count; ++k) {
      // Points are numbered from firstIndex, so with 100 there, k = 3 is point 103. A list split
      // over several calls keeps its numbering if each call advances firstIndex by the points
      // already done.
      trials.point(lonLat[2 * k], lonLat[2 * k + 1], options->firstIndex + k, summaries[k],
                   solutions ? solutions + static_cast<size_t>(k) * perPoint : nullptr);
    }
    return QUORVANE_OK;
  });
}
