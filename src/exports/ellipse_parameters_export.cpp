// Ellipse_Parameters: the configuration-independent numbers of an ellipse.
#include "core/ellipse_parameters.h"
#include "exports/firewall.h"
#include "quorvane.h"

// The result is assigned to *out only after ellipseParameters has returned, so a NULL argument or
// an exception leaves the caller's record as it was. The probability is passed on untested.
extern "C" QUORVANE_API int32_t Ellipse_Parameters(const double* covariance,
                                                   const GeoPoint* target, double probability,
                                                   EllipseParameters* out) {
  return quorvane::statusCall([&] {
    if (covariance == nullptr || target == nullptr || out == nullptr) {
      return QUORVANE_ERROR_NULL_POINTER;
    }
    *out = quorvane::ellipseParameters(covariance, *target, probability);
    return QUORVANE_OK;
  });
}
