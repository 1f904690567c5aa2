// The statistics of Monte Carlo trials at one point against the bound there:
// which trials failed or found another solution, and the empirical
// covariance, bias, CEP50 and validity ratio of the rest. Knows nothing of
// what was measured or how a trial was solved.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvane.h"

namespace quorvane {

// One trial's error from the truth on the local East, North, Up axes (m),
// and how its solve ended.
struct TrialRecord {
  double east, north, up;
  int32_t status;
  int32_t iterations;
};

// The bound's horizontal block {East variance, North variance, East-North
// covariance} (m^2) and the ambiguity threshold k (bound sigmas). work is
// resized as needed. Sums run over the trials in their order.
void summariseTrials(const TrialRecord* trials, int32_t count, const double* bound,
                     double ambiguitySigmas, std::vector<double>& work, TrialSummary& out);

}  // namespace quorvane
