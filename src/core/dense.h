// Small dense linear algebra for measurement sets of any size: row-major
// arrays with their dimensions passed alongside, no allocation. Householder
// QR with column pivoting (rank-revealing) for the Jacobian, its reflections
// applied to a covariance from both sides, and a Cholesky factor that accepts
// exactly noise-free directions that are also exactly uncorrelated.
//
// Each is a template on the number type (core/lanes.h): one point, or several
// points in lanes with every data-dependent choice (the pivot column, the
// reflector's sign, a skipped direction, a failure) made per lane by compare
// and select, with the one-point rule, so each lane holds the one-point bits.
// A failure is a lane of the returned mask that is false; the values of such
// a lane are not to be used.
#pragma once

#include <cmath>

#include "core/lanes.h"

namespace quorvane {

// Inlined into its caller whatever the size: where the caller knows the
// dimensions, every loop then has a fixed length.
#if defined(__GNUC__)
#define QUORVANE_INLINE inline __attribute__((always_inline))
#define QUORVANE_NOINLINE __attribute__((noinline))
#else
#define QUORVANE_INLINE inline
#define QUORVANE_NOINLINE
#endif

// A remaining pivot of at most this fraction of the largest counts as zero:
// the same relative threshold as the 3x3 inverse.
constexpr double DENSE_RANK_RELATIVE = 0x1p-52;

// The column exchanges of a pivoted QR: exchanged[j][c] holds in the lanes
// where step j brought column c (> j) to position j.
template <class Num>
struct ColumnExchanges {
  MaskOf<Num> exchanged[3][3];
};

// Householder QR with column pivoting of the m x k matrix A (m >= k, k <= 3,
// row-major): A Pi = Q [T; 0]. On return the upper triangle of A's first k
// rows holds T, the part below the diagonal the reflectors' vectors (the
// leading 1 implicit), tau their factors and swaps the exchanges that make
// Pi. False in the lanes where A has rank below k (a pivot at most
// DENSE_RANK_RELATIVE times the first, or not finite).
template <class Num>
QUORVANE_INLINE MaskOf<Num> pivotedQr(Num* A, int m, int k, Num* tau, ColumnExchanges<Num>* swaps) {
  using Mask = MaskOf<Num>;
  Mask ok = Num(0.0) == Num(0.0);
  const Mask none = Num(0.0) > Num(0.0);
  for (auto& step : swaps->exchanged) {
    for (Mask& e : step) e = none;
  }
  Num first(0.0);
  for (int j = 0; j < k; ++j) {
    // Bring the column of largest remaining norm to position j; the norms
    // are recomputed, not downdated, since k is at most 3. A norm that is
    // NaN is never the largest.
    Num best(static_cast<double>(j));
    Num bestNorm2(-1.0);
    for (int c = j; c < k; ++c) {
      Num s(0.0);
      for (int r = j; r < m; ++r) s = s + A[r * k + c] * A[r * k + c];
      const Mask larger = s > bestNorm2;
      bestNorm2 = select(larger, s, bestNorm2);
      best = select(larger, Num(static_cast<double>(c)), best);
    }
    for (int c = j + 1; c < k; ++c) {
      const Mask exchange = best == Num(static_cast<double>(c));
      swaps->exchanged[j][c] = exchange;
      if (!anyOf(exchange)) continue;
      for (int r = 0; r < m; ++r) {
        const Num t = A[r * k + j];
        A[r * k + j] = select(exchange, A[r * k + c], t);
        A[r * k + c] = select(exchange, t, A[r * k + c]);
      }
    }
    const Num alpha = vsqrt(bestNorm2);
    // Finite (HUGE_VAL > |x| is false for an infinity and a NaN).
    ok = maskAnd(ok, Num(HUGE_VAL) > vabs(alpha));
    if (j == 0) first = alpha;
    ok = maskAnd(ok, alpha > DENSE_RANK_RELATIVE * first);
    if (!anyOf(ok)) return ok;
    // Reflector that maps column j (rows j..m-1) to -sign(a) alpha e_j.
    const Num a = A[j * k + j];
    const Num beta = select(maskOr(a > Num(0.0), a == Num(0.0)), -alpha, alpha);
    const Num v0 = a - beta;
    for (int r = j + 1; r < m; ++r) A[r * k + j] = A[r * k + j] / v0;
    tau[j] = (beta - a) / beta;
    A[j * k + j] = beta;
    // Apply to the remaining columns: x -= tau v (v . x).
    for (int c = j + 1; c < k; ++c) {
      Num s = A[j * k + c];
      for (int r = j + 1; r < m; ++r) s = s + A[r * k + j] * A[r * k + c];
      s = s * tau[j];
      A[j * k + c] = A[j * k + c] - s;
      for (int r = j + 1; r < m; ++r) A[r * k + c] = A[r * k + c] - s * A[r * k + j];
    }
  }
  return ok;
}

// X = Pi X Pi^T for the k x k X of the pivoted coordinates: the exchanges
// undone, last first, on rows and columns alike.
template <class Num>
QUORVANE_INLINE void unpivot(const ColumnExchanges<Num>& swaps, int k, Num* X) {
  for (int j = k - 1; j >= 0; --j) {
    for (int c = j + 1; c < k; ++c) {
      const MaskOf<Num> exchange = swaps.exchanged[j][c];
      if (!anyOf(exchange)) continue;
      for (int q = 0; q < k; ++q) {
        const Num t = X[j * k + q];
        X[j * k + q] = select(exchange, X[c * k + q], t);
        X[c * k + q] = select(exchange, t, X[c * k + q]);
      }
      for (int q = 0; q < k; ++q) {
        const Num t = X[q * k + j];
        X[q * k + j] = select(exchange, X[q * k + c], t);
        X[q * k + c] = select(exchange, t, X[q * k + c]);
      }
    }
  }
}

// X = Q^T X Q for the m x m symmetric X, with Q from pivotedQr: each
// reflector applied from the left, then from the right.
template <class Num>
QUORVANE_INLINE void reflectBothSides(const Num* A, int m, int k, const Num* tau, Num* X) {
  for (int j = 0; j < k; ++j) {
    const Num t = tau[j];
    // Left: rows j..m-1 of every column.
    for (int c = 0; c < m; ++c) {
      Num s = X[j * m + c];
      for (int r = j + 1; r < m; ++r) s = s + A[r * k + j] * X[r * m + c];
      s = s * t;
      X[j * m + c] = X[j * m + c] - s;
      for (int r = j + 1; r < m; ++r) X[r * m + c] = X[r * m + c] - s * A[r * k + j];
    }
    // Right: columns j..m-1 of every row.
    for (int r = 0; r < m; ++r) {
      Num s = X[r * m + j];
      for (int c = j + 1; c < m; ++c) s = s + X[r * m + c] * A[c * k + j];
      s = s * t;
      X[r * m + j] = X[r * m + j] - s;
      for (int c = j + 1; c < m; ++c) X[r * m + c] = X[r * m + c] - s * A[c * k + j];
    }
  }
}

// In-place lower Cholesky factor of the n x n symmetric block at S (row
// stride ld). A pivot that is exactly zero with the rest of its column
// exactly zero is a direction with no noise and no correlation: its column
// of L is left zero (the rest of it as computed) and the solves below skip
// it. Any other pivot that is not positive (or not finite) is a failure.
template <class Num>
QUORVANE_INLINE MaskOf<Num> choleskyLower(Num* S, int n, int ld) {
  using Mask = MaskOf<Num>;
  const Num zero(0.0);
  Mask ok = zero == zero;
  for (int j = 0; j < n; ++j) {
    Num d = S[j * ld + j];
    for (int p = 0; p < j; ++p) d = d - S[j * ld + p] * S[j * ld + p];
    Mask columnZero = ok;  // all lanes
    for (int r = j + 1; r < n; ++r) {
      Num s = S[r * ld + j];
      for (int p = 0; p < j; ++p) s = s - S[r * ld + p] * S[j * ld + p];
      S[r * ld + j] = s;
      columnZero = maskAnd(columnZero, s == zero);
    }
    const Mask skip = maskAnd(d == zero, columnZero);
    ok = maskAnd(ok, maskOr(skip, maskAnd(d > zero, Num(HUGE_VAL) > d)));
    if (!anyOf(ok)) return ok;
    const Num l = vsqrt(d);
    S[j * ld + j] = select(skip, zero, l);
    for (int r = j + 1; r < n; ++r) S[r * ld + j] = select(skip, S[r * ld + j], S[r * ld + j] / l);
  }
  return ok;
}

// Solves L y = b in place for the factor of choleskyLower (skipped
// directions give y = 0 there).
template <class Num>
QUORVANE_INLINE void forwardSolve(const Num* L, int n, int ld, Num* b, int bStride) {
  const Num zero(0.0);
  for (int i = 0; i < n; ++i) {
    const Num l = L[i * ld + i];
    Num s = b[i * bStride];
    for (int p = 0; p < i; ++p) s = s - L[i * ld + p] * b[p * bStride];
    b[i * bStride] = select(l == zero, zero, s / l);
  }
}

}  // namespace quorvane
