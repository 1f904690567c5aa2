#include "core/monte_carlo.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane {

namespace {

// Squared Mahalanobis distance of (e, n) under [[A, C], [C, B]]; for a
// rank-one or singular block the squared distance over the trace.
double mahalanobis2(double e, double n, const double* b) {
  const double A = b[0], B = b[1], C = b[2];
  const double det = A * B - C * C;
  if (det > 0.0) return ((B * e) * e - (2.0 * C * e) * n + (A * n) * n) / det;
  return (e * e + n * n) / (A + B);
}

}  // namespace

void summariseTrials(const TrialRecord* trials, int32_t count, const double* bound,
                     double ambiguitySigmas, std::vector<double>& work, TrialSummary& out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double k2 = ambiguitySigmas * ambiguitySigmas;
  int32_t failed = 0, ambiguous = 0, kept = 0;
  double iterations = 0.0;
  // Replaced, not resized: the out-of-line members of std::vector<double>
  // would be exported from the library.
  if (work.size() < static_cast<size_t>(count)) work = std::vector<double>(static_cast<size_t>(count));
  double se = 0.0, sn = 0.0, su = 0.0, sq = 0.0;
  for (int32_t t = 0; t < count; ++t) {
    const TrialRecord& r = trials[t];
    iterations += r.iterations;
    if (r.status != QUORVANE_SOLVE_CONVERGED) {
      ++failed;
      continue;
    }
    // A NaN bound classifies nothing as ambiguous.
    if (mahalanobis2(r.east, r.north, bound) > k2) {
      ++ambiguous;
      continue;
    }
    se += r.east;
    sn += r.north;
    su += r.up;
    const double h2 = r.east * r.east + r.north * r.north;
    sq += h2;
    work[static_cast<size_t>(kept)] = std::sqrt(h2);
    ++kept;
  }
  out.trials = count;
  out.kept = kept;
  out.failedFraction = count > 0 ? double(failed) / count : nan;
  out.ambiguousFraction = count > 0 ? double(ambiguous) / count : nan;
  out.meanIterations = count > 0 ? iterations / count : nan;
  out.boundEastVariance = bound[0];
  out.boundNorthVariance = bound[1];
  out.boundEastNorthCovariance = bound[2];
  const double n = kept;
  out.biasEast = kept > 0 ? se / n : nan;
  out.biasNorth = kept > 0 ? sn / n : nan;
  out.biasUp = kept > 0 ? su / n : nan;
  // Second pass about the mean.
  double vee = 0.0, vnn = 0.0, ven = 0.0, vuu = 0.0;
  for (int32_t t = 0; t < count; ++t) {
    const TrialRecord& r = trials[t];
    if (r.status != QUORVANE_SOLVE_CONVERGED || mahalanobis2(r.east, r.north, bound) > k2) continue;
    const double de = r.east - out.biasEast, dn = r.north - out.biasNorth, du = r.up - out.biasUp;
    vee += de * de;
    vnn += dn * dn;
    ven += de * dn;
    vuu += du * du;
  }
  const double dof = n - 1.0;
  out.eastVariance = kept > 1 ? vee / dof : nan;
  out.northVariance = kept > 1 ? vnn / dof : nan;
  out.eastNorthCovariance = kept > 1 ? ven / dof : nan;
  out.upVariance = kept > 1 ? vuu / dof : nan;
  out.ratio = kept > 0 ? std::sqrt((sq / n) / (bound[0] + bound[1])) : nan;
  if (kept == 0) {
    out.cep50 = nan;
    return;
  }
  // The median of the horizontal misses (the mean of the middle two for an
  // even count).
  const auto half = static_cast<size_t>(kept / 2);
  std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(half),
                   work.begin() + kept);
  const double upper = work[half];
  if (kept % 2 == 1) {
    out.cep50 = upper;
  } else {
    const double lower = *std::max_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(half));
    out.cep50 = 0.5 * (lower + upper);
  }
}

}  // namespace quorvane
