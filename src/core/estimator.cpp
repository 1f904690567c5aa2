// The estimate's covariance from measurement rows and their noise at one
// point: the templates of estimator.h on double, compiled once, out of line.
#include "core/estimator.h"

namespace quorvane {

bool estimatorCovariance(double* J, double* R, double* sourceNoise, int m, int k,
                         double* work, double* Pk) {
  return estimatorCovarianceOf<double>(J, R, sourceNoise, m, k, work, Pk);
}

}  // namespace quorvane
