// Circular error of a 2-D Gaussian centred on the target: the probability
// that the error lies within a circle of radius R, and the radius that holds
// a given probability (CEP50, R95).
//
// With principal standard deviations a >= b, in polar coordinates and after
// the substitution tan theta = (b / a) tan psi, which takes away the narrow
// 1 / (a b) peak of a long thin ellipse,
//   P(R) = 1 - (1 / 2 pi) * integral over one turn of exp(-R^2 / (2 h(psi))),
//   h(psi) = a^2 cos^2 psi + b^2 sin^2 psi.
// The integrand is smooth, periodic and even, so the midpoint rule on a
// quarter turn converges faster than any power of the node count, for b = 0
// too, where the formula is Craig's form of erf(R / (a sqrt 2)).
#pragma once

namespace quorvane {

// Quarter-turn midpoint nodes. 256 keep the quadrature error below 1e-16 in
// P for every axis ratio, b = 0 included, and every radius R >= 0.3 a (the
// radii of probability 0.05 and above; 0.5 needs R >= 0.67 a).
constexpr int CIRCULAR_ERROR_NODES = 256;

// The integrand's exponent factors for one pair of standard deviations,
// formed once and shared by every radius and probability asked of it.
class CircularError {
 public:
  // Standard deviations (m) in either order. NaN, negative or both zero
  // make every result NaN.
  CircularError(double sigma1, double sigma2);

  // Probability that the error lies within radius (m) of the centre: 0 at 0,
  // 1 at infinity, NaN for a negative or NaN radius.
  double probability(double radius) const;

  // The radius (m) holding the given probability, in (0, 1), to about 1e-15
  // relative; NaN outside (0, 1). Infinite when a standard deviation is.
  double radius(double probability) const;

 private:
  // mean over the nodes of exp(-s w_k) and its derivative in s, with s the
  // squared radius in units of the major standard deviation.
  void meanExp(double s, double* value, double* slope) const;

  double major_;  // a (m)
  double meanW_;  // mean of w_k
  bool valid_;
  double w_[CIRCULAR_ERROR_NODES];  // 1 / (2 h(psi_k)) in units of a^2
};

// One-shot forms of the two queries.
double circularProbability(double sigma1, double sigma2, double radius);
double circularErrorRadius(double sigma1, double sigma2, double probability);

}  // namespace quorvane
