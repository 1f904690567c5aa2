#include "core/circular_error.h"

#include <cmath>
#include <limits>

namespace quorvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// pi to double precision: the quadrature nodes, not the library's 13-decimal
// PI of the interface conventions.
constexpr double kPi = 3.141592653589793;
constexpr int kMaxIterations = 100;

// z with erf(z) = p for p in (0, 1), by Newton's method from 0: erf is
// concave on z > 0, so the iterates rise monotonically to the root.
double inverseErf(double p) {
  const double halfSqrtPi = 0.8862269254527580;  // sqrt(pi) / 2
  double z = 0.0;
  for (int i = 0; i < kMaxIterations; ++i) {
    const double step = (p - std::erf(z)) * halfSqrtPi * std::exp(z * z);
    z += step;
    if (!(std::fabs(step) > 1e-16 * z)) break;
  }
  return z;
}

}  // namespace

CircularError::CircularError(double sigma1, double sigma2) {
  const bool usable = sigma1 >= 0.0 && sigma2 >= 0.0 && (sigma1 > 0.0 || sigma2 > 0.0);
  major_ = sigma1 >= sigma2 ? sigma1 : sigma2;
  const double minor = sigma1 >= sigma2 ? sigma2 : sigma1;
  // b / a; 0 when a is infinite and b finite, NaN when both are infinite.
  const double rho = minor / major_;
  valid_ = usable && !std::isnan(rho);
  const double rho2 = rho * rho;
  // sin psi_k by angle addition from 16 coarse and 16 fine angles (all terms
  // positive, so no cancellation: a few ulp), and cos psi_k = sin psi_(M-1-k)
  // since the midpoints are symmetric about pi/4. 64 sin/cos in place of 512.
  constexpr int kSplit = 16;
  static_assert(kSplit * kSplit == CIRCULAR_ERROR_NODES, "nodes split in 16 x 16");
  const double nodeStep = (kPi / 2.0) / CIRCULAR_ERROR_NODES;
  double sinCoarse[kSplit], cosCoarse[kSplit], sinFine[kSplit], cosFine[kSplit];
  for (int i = 0; i < kSplit; ++i) {
    const double coarse = (kSplit * i) * nodeStep;
    const double fine = (i + 0.5) * nodeStep;
    sinCoarse[i] = std::sin(coarse);
    cosCoarse[i] = std::cos(coarse);
    sinFine[i] = std::sin(fine);
    cosFine[i] = std::cos(fine);
  }
  double sinPsi[CIRCULAR_ERROR_NODES];
  for (int k = 0; k < CIRCULAR_ERROR_NODES; ++k) {
    const int i = k / kSplit, j = k % kSplit;
    sinPsi[k] = sinCoarse[i] * cosFine[j] + cosCoarse[i] * sinFine[j];
  }
  for (int k = 0; k < CIRCULAR_ERROR_NODES; ++k) {
    const double c = sinPsi[CIRCULAR_ERROR_NODES - 1 - k];
    const double s = sinPsi[k];
    // Midpoints never reach psi = pi/2, so h > 0 even for b = 0.
    w_[k] = 0.5 / (c * c + rho2 * (s * s));
  }
  double sum = 0.0;
  for (double w : w_) sum += w;
  meanW_ = sum / CIRCULAR_ERROR_NODES;
}

// Neumaier's compensated sum: 256 terms of one size (the round case) would
// otherwise lose a few units in the last place of P.
void CircularError::meanExp(double s, double* value, double* slope) const {
  double sum = 0.0, sumC = 0.0, dsum = 0.0, dsumC = 0.0;
  auto add = [](double& total, double& carry, double x) {
    const double t = total + x;
    carry += std::fabs(total) >= std::fabs(x) ? (total - t) + x : (x - t) + total;
    total = t;
  };
  for (double w : w_) {
    const double e = std::exp(-s * w);
    add(sum, sumC, e);
    add(dsum, dsumC, w * e);
  }
  *value = (sum + sumC) / CIRCULAR_ERROR_NODES;
  *slope = -(dsum + dsumC) / CIRCULAR_ERROR_NODES;
}

double CircularError::probability(double radius) const {
  if (!valid_ || !(radius >= 0.0)) return kNaN;
  const double r = radius / major_;
  double value, slope;
  meanExp(r * r, &value, &slope);
  return 1.0 - value;
}

double CircularError::radius(double probability) const {
  if (!valid_ || !(probability > 0.0 && probability < 1.0)) return kNaN;
  // Solve E(s) = q for the squared normalised radius s, with E the mean of
  // exp(-s w_k): convex and decreasing in s. 1 - probability is exact for
  // probability >= 0.5 (Sterbenz) and loses nothing that matters below.
  const double q = 1.0 - probability;
  // The root lies between the 1-D radius (b = 0: all the error on the major
  // axis is the most concentrated case) and the circular one (b = a).
  // Two lower bounds, the better one to start from: the 1-D radius, and
  // Jensen's E(s) >= exp(-s mean(w)), which is the root itself when the
  // ellipse is round. The quadrature's own root can sit an ulp or so outside
  // either bound, so the bracket is widened a little.
  const double z = inverseErf(probability);
  const double oneDimensional = 2.0 * (z * z);
  const double jensen = -std::log(q) / meanW_;
  double s = oneDimensional > jensen ? oneDimensional : jensen;
  double lo = s * (1.0 - 1e-9);
  double hi = -2.0 * std::log(q) * (1.0 + 1e-9);
  if (!(s < hi)) s = lo = 0.0;
  // Newton's method from the lower end: on a convex decreasing function each
  // tangent stays below the curve, so the iterates rise monotonically to the
  // root, quadratically; bisection of the bracket takes over should rounding
  // ever throw a step outside it.
  for (int i = 0; i < kMaxIterations; ++i) {
    double value, slope;
    meanExp(s, &value, &slope);
    if (value > q) {
      lo = s;
    } else if (value < q) {
      hi = s;
    } else {
      break;
    }
    const double next = s - (value - q) / slope;
    // A step at the rounding level of s is convergence, also when it lands
    // on a bracket end.
    if (std::fabs(next - s) <= 4.0 * std::numeric_limits<double>::epsilon() * s) {
      s = next;
      break;
    }
    s = next > lo && next < hi ? next : 0.5 * (lo + hi);
  }
  return major_ * std::sqrt(s);
}

double circularProbability(double sigma1, double sigma2, double radius) {
  return CircularError(sigma1, sigma2).probability(radius);
}

double circularErrorRadius(double sigma1, double sigma2, double probability) {
  return CircularError(sigma1, sigma2).radius(probability);
}

}  // namespace quorvane
