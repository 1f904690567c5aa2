// The covariance of the best linear unbiased estimate from any number of
// measurement rows: a model hands over its Jacobian in k coordinates and the
// noise of its rows (and, for an error budget, the noise of one source), and
// this solves, as positionCovariance does for the three-row models.
//
//   Pk = (J^T R^-1 J)^-1,  formed without inverting R: rows scaled to unit
//   noise, J Pi = Q [T; 0] by Householder QR, then with Q^T R Q =
//   [R11 R12; R21 R22]
//     Pk = Pi T^-1 (R11 - R12 R22^-1 R21) T^-T Pi^T,
//   the block-inverse identity ((Q^T R Q)^-1)_11^-1 = R11 - R12 R22^-1 R21.
//
// It needs R positive definite only on the residual space (Q's last m - k
// columns), so rows without noise are allowed; for m = k it is
// T^-1 R11 T^-T = J^-1 R J^-T.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/dense.h"
#include "core/lanes.h"

namespace quorvane {

// Working storage of estimatorCovariance for at most m rows and k columns.
constexpr size_t estimatorWorkSize(size_t m, size_t k) { return m + m * k; }

// Pk (k x k, row-major) from the m x k rows J and their m x m noise R (both
// row-major, both overwritten), k = 2 or 3. With sourceNoise (m x m, also
// overwritten) Pk is instead that source's part K R_s K^T under the same
// gain K, so the parts of sources whose R_s add up to R add up to Pk. work
// holds estimatorWorkSize(m, k) doubles. Returns false, Pk unwritten, where
// the rows are rank-deficient (a pivot lost in rounding), a scaled value is
// not finite, or R is not positive definite on the residual space.
bool estimatorCovariance(double* J, double* R, double* sourceNoise, int m, int k,
                         double* work, double* Pk);

// Two rows in two coordinates: Pk = J^-1 Q J^-T by the adjugate, which no row
// scale disturbs (a source's part: J^-1 R_s J^-T, the same gain and the same
// singular points as P). A determinant lost in the rounding of its two
// products is a singular J. On any number type (core/lanes.h): the lanes
// where J is regular, Pk written there (and, in lanes, in the others too
// unless none is regular).
template <class Num>
MaskOf<Num> twoRowCovariance(const Num* J, const Num* Q, Num* Pk) {
  const Num p0 = J[0] * J[3], p1 = J[1] * J[2];
  const Num det = p0 - p1;
  // |det| above the threshold and finite (HUGE_VAL > |x| is false for an
  // infinity and a NaN).
  const MaskOf<Num> regular = maskAnd(vabs(det) > DENSE_RANK_RELATIVE * (vabs(p0) + vabs(p1)),
                                      Num(HUGE_VAL) > vabs(det));
  if (!anyOf(regular)) return regular;
  // adj(J) Q adj(J)^T, then divided by det twice: the division runs beside
  // the products.
  const Num inv = Num(1.0) / det;
  const Num Ai[4] = {J[3], -J[1], -J[2], J[0]};
  const Num R00 = Q[0], R01 = Q[1], R10 = Q[2], R11 = Q[3];
  const Num W[4] = {R00 * Ai[0] + R01 * Ai[1], R00 * Ai[2] + R01 * Ai[3],
                    R10 * Ai[0] + R11 * Ai[1], R10 * Ai[2] + R11 * Ai[3]};
  Pk[0] = ((Ai[0] * W[0] + Ai[1] * W[2]) * inv) * inv;
  Pk[1] = ((Ai[0] * W[1] + Ai[1] * W[3]) * inv) * inv;
  Pk[2] = ((Ai[2] * W[0] + Ai[3] * W[2]) * inv) * inv;
  Pk[3] = ((Ai[2] * W[1] + Ai[3] * W[3]) * inv) * inv;
  return regular;
}

// P = B Pk B^T: a k x k covariance in the first k columns of the orthonormal
// frame B (3 x 3, row-major, one basis vector per column) carried to the
// frame's axes.
template <class Num>
void covarianceFromBasis(const Num* B, const Num* Pk, int k, Num* P) {
  for (int a = 0; a < 3; ++a) {
    Num BP[3];
    for (int q = 0; q < k; ++q) {
      Num s(0.0);
      for (int t = 0; t < k; ++t) s = s + B[a * 3 + t] * Pk[t * k + q];
      BP[q] = s;
    }
    for (int b = 0; b < 3; ++b) {
      Num s(0.0);
      for (int q = 0; q < k; ++q) s = s + BP[q] * B[b * 3 + q];
      P[a * 3 + b] = s;
    }
  }
}

}  // namespace quorvane
