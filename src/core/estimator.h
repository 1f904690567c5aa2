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

#include <cstddef>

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

// P = B Pk B^T: a k x k covariance in the first k columns of the orthonormal
// frame B (3 x 3, row-major, one basis vector per column) carried to the
// frame's axes.
void covarianceFromBasis(const double* B, const double* Pk, int k, double* P);

}  // namespace quorvane
