// Small dense linear algebra for measurement sets of any size: row-major
// arrays with their dimensions passed alongside, no allocation. Householder
// QR with column pivoting (rank-revealing) for the Jacobian, its reflections
// applied to a covariance from both sides, and a Cholesky factor that accepts
// exactly noise-free directions that are also exactly uncorrelated.
#pragma once

#include <cmath>

namespace quorvane {

// A remaining pivot of at most this fraction of the largest counts as zero:
// the same relative threshold as the 3x3 inverse.
constexpr double DENSE_RANK_RELATIVE = 0x1p-52;

// Householder QR with column pivoting of the m x k matrix A (m >= k, k <= 3,
// row-major): A Pi = Q [T; 0]. On return the upper triangle of A's first k
// rows holds T, the part below the diagonal the reflectors' vectors (the
// leading 1 implicit), tau their factors and perm[c] the original column of
// column c. Returns false when A has rank below k (a pivot at most
// DENSE_RANK_RELATIVE times the first, or not finite).
inline bool pivotedQr(double* A, int m, int k, double* tau, int* perm) {
  for (int c = 0; c < k; ++c) perm[c] = c;
  double first = 0.0;
  for (int j = 0; j < k; ++j) {
    // Bring the column of largest remaining norm to position j; the norms
    // are recomputed, not downdated, since k is at most 3.
    int best = j;
    double bestNorm2 = -1.0;
    for (int c = j; c < k; ++c) {
      double s = 0.0;
      for (int r = j; r < m; ++r) s += A[r * k + c] * A[r * k + c];
      if (s > bestNorm2) {
        bestNorm2 = s;
        best = c;
      }
    }
    if (best != j) {
      for (int r = 0; r < m; ++r) {
        const double t = A[r * k + j];
        A[r * k + j] = A[r * k + best];
        A[r * k + best] = t;
      }
      const int p = perm[j];
      perm[j] = perm[best];
      perm[best] = p;
    }
    const double alpha = std::sqrt(bestNorm2);
    if (!(alpha == alpha) || alpha == HUGE_VAL) return false;
    if (j == 0) first = alpha;
    if (!(alpha > DENSE_RANK_RELATIVE * first)) return false;
    // Reflector that maps column j (rows j..m-1) to -sign(a) alpha e_j.
    const double a = A[j * k + j];
    const double beta = a >= 0.0 ? -alpha : alpha;
    const double v0 = a - beta;
    for (int r = j + 1; r < m; ++r) A[r * k + j] /= v0;
    tau[j] = (beta - a) / beta;
    A[j * k + j] = beta;
    // Apply to the remaining columns: x -= tau v (v . x).
    for (int c = j + 1; c < k; ++c) {
      double s = A[j * k + c];
      for (int r = j + 1; r < m; ++r) s += A[r * k + j] * A[r * k + c];
      s *= tau[j];
      A[j * k + c] -= s;
      for (int r = j + 1; r < m; ++r) A[r * k + c] -= s * A[r * k + j];
    }
  }
  return true;
}

// X = Q^T X Q for the m x m symmetric X, with Q from pivotedQr: each
// reflector applied from the left, then from the right.
inline void reflectBothSides(const double* A, int m, int k, const double* tau, double* X) {
  for (int j = 0; j < k; ++j) {
    const double t = tau[j];
    // Left: rows j..m-1 of every column.
    for (int c = 0; c < m; ++c) {
      double s = X[j * m + c];
      for (int r = j + 1; r < m; ++r) s += A[r * k + j] * X[r * m + c];
      s *= t;
      X[j * m + c] -= s;
      for (int r = j + 1; r < m; ++r) X[r * m + c] -= s * A[r * k + j];
    }
    // Right: columns j..m-1 of every row.
    for (int r = 0; r < m; ++r) {
      double s = X[r * m + j];
      for (int c = j + 1; c < m; ++c) s += X[r * m + c] * A[c * k + j];
      s *= t;
      X[r * m + j] -= s;
      for (int c = j + 1; c < m; ++c) X[r * m + c] -= s * A[c * k + j];
    }
  }
}

// In-place lower Cholesky factor of the n x n symmetric block at S (row
// stride ld). A pivot that is exactly zero with the rest of its column
// exactly zero is a direction with no noise and no correlation: its column
// of L is left zero and the solves below skip it. Any other pivot that is
// not positive (or not finite) returns false.
inline bool choleskyLower(double* S, int n, int ld) {
  for (int j = 0; j < n; ++j) {
    double d = S[j * ld + j];
    for (int p = 0; p < j; ++p) d -= S[j * ld + p] * S[j * ld + p];
    bool columnZero = true;
    for (int r = j + 1; r < n; ++r) {
      double s = S[r * ld + j];
      for (int p = 0; p < j; ++p) s -= S[r * ld + p] * S[j * ld + p];
      S[r * ld + j] = s;
      columnZero = columnZero && s == 0.0;
    }
    if (d == 0.0 && columnZero) {
      S[j * ld + j] = 0.0;
      continue;
    }
    if (!(d > 0.0) || d == HUGE_VAL) return false;
    const double l = std::sqrt(d);
    S[j * ld + j] = l;
    for (int r = j + 1; r < n; ++r) S[r * ld + j] /= l;
  }
  return true;
}

// Solves L y = b in place for the factor of choleskyLower (skipped
// directions give y = 0 there).
inline void forwardSolve(const double* L, int n, int ld, double* b, int bStride) {
  for (int i = 0; i < n; ++i) {
    const double l = L[i * ld + i];
    if (l == 0.0) {
      b[i * bStride] = 0.0;
      continue;
    }
    double s = b[i * bStride];
    for (int p = 0; p < i; ++p) s -= L[i * ld + p] * b[p * bStride];
    b[i * bStride] = s / l;
  }
}

}  // namespace quorvane
