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
// too, where the formula is Craig's form of erf(R / (a sqrt 2)). The rate is
// set by b / a (the poles of 1 / h sit artanh(b / a) off the real axis) and
// by s = R^2 / a^2: a near-round ellipse needs a handful of nodes, a thin one
// around a hundred at CEP50. Two other forms take the cases the rule serves
// worst: from s >= 100 (b / a)^2 on, a series about the 1-D case (one erf,
// one exp and a dozen terms), and below s = 0.01 short of that, the
// integral across the minor axis (48 nodes).
#pragma once

namespace quorvane {

// The most quarter-turn midpoint nodes the angular rule takes.
constexpr int CIRCULAR_ERROR_MAX_NODES = 1024;

// The quarter-turn node count that keeps the angular rule's relative error
// in the mean of exp(-s w) below 3e-18 for the axis ratio rho = b / a in
// [0, 1] and every s in [sLo, sHi] (s = R^2 / a^2), from a table swept
// densely over 0.01 <= s <= 82 (beyond, the mean is below 3e-18 and P rounds
// to 1). Below s = 0.01, where the rule is not used, it is the most nodes.
int circularErrorNodes(double rho, double sLo, double sHi);

// The axis ratio and scale of one pair of standard deviations, shared by
// every radius and probability asked of it.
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
  double major_;  // a (m)
  double rho_;    // b / a
  bool valid_;
};

// One-shot forms of the two queries.
double circularProbability(double sigma1, double sigma2, double radius);
double circularErrorRadius(double sigma1, double sigma2, double probability);

}  // namespace quorvane
