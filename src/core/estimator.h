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
// not finite, or R is not positive definite on the residual space. The one
// point of estimatorCovarianceOf below.
bool estimatorCovariance(double* J, double* R, double* sourceNoise, int m, int k,
                         double* work, double* Pk);

// Two rows in two coordinates: Pk = J^-1 Q J^-T by the adjugate, which no row
// scale disturbs (a source's part: J^-1 R_s J^-T, the same gain and the same
// singular points as P). A determinant lost in the rounding of its two
// products is a singular J. On any number type (core/lanes.h): the lanes
// where J is regular, Pk written there (and, in lanes, in the others too
// unless none is regular).
template <class Num>
QUORVANE_INLINE MaskOf<Num> twoRowCovariance(const Num* J, const Num* Q, Num* Pk) {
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

// BP = row a of B (its first k entries) times Pk, summed in t's order.
template <class Num>
QUORVANE_INLINE void basisRowTimes(const Num* B, const Num* Pk, int k, int a, Num* BP) {
  for (int q = 0; q < k; ++q) {
    Num s(0.0);
    for (int t = 0; t < k; ++t) s = s + B[a * 3 + t] * Pk[t * k + q];
    BP[q] = s;
  }
}

// P = B Pk B^T: a k x k covariance in the first k columns of the orthonormal
// frame B (3 x 3, row-major, one basis vector per column) carried to the
// frame's axes.
template <class Num>
QUORVANE_INLINE void covarianceFromBasis(const Num* B, const Num* Pk, int k, Num* P) {
  for (int a = 0; a < 3; ++a) {
    Num BP[3];
    basisRowTimes(B, Pk, k, a, BP);
    for (int b = 0; b < 3; ++b) {
      Num s(0.0);
      for (int q = 0; q < k; ++q) s = s + BP[q] * B[b * 3 + q];
      P[a * 3 + b] = s;
    }
  }
}

// P's diagonal alone (P[0], P[4], P[8]), each entry as covarianceFromBasis
// forms it.
template <class Num>
QUORVANE_INLINE void varianceFromBasis(const Num* B, const Num* Pk, int k, Num* P) {
  for (int a = 0; a < 3; ++a) {
    Num BP[3];
    basisRowTimes(B, Pk, k, a, BP);
    Num s(0.0);
    for (int q = 0; q < k; ++q) s = s + BP[q] * B[a * 3 + q];
    P[a * 4] = s;
  }
}

// Each row scaled to unit noise (or unit length where it has none), so that
// the rank decision and the reflections see comparable rows. False in the
// lanes where a scaled value is not finite.
template <class Num>
QUORVANE_INLINE MaskOf<Num> scaleRows(Num* J, Num* R, Num* Rs, int m, int k, Num* scale) {
  const Num zero(0.0), huge(HUGE_VAL);
  for (int i = 0; i < m; ++i) {
    Num len2(0.0);
    for (int c = 0; c < k; ++c) len2 = len2 + J[i * k + c] * J[i * k + c];
    const Num var = R[i * m + i];
    // 1 / sqrt(1) is exactly 1: a row with neither keeps its scale.
    scale[i] = Num(1.0) / vsqrt(select(var > zero, var, select(len2 > zero, len2, Num(1.0))));
  }
  MaskOf<Num> finite = zero == zero;
  for (int i = 0; i < m; ++i) {
    for (int c = 0; c < k; ++c) {
      Num& v = J[i * k + c];
      v = v * scale[i];
      finite = maskAnd(finite, huge > vabs(v));
    }
    for (int j = 0; j < m; ++j) {
      Num& v = R[i * m + j];
      v = (v * scale[i]) * scale[j];
      finite = maskAnd(finite, huge > vabs(v));
    }
  }
  if (Rs != nullptr) {
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < m; ++j) Rs[i * m + j] = (Rs[i * m + j] * scale[i]) * scale[j];
    }
  }
  return finite;
}

// S = R11 - R12 R22^-1 R21 of the reflected R (R22 = L L^T, Y = L^-1 R21
// left in R's lower blocks); with Rs, S is instead the source's part
// [I, -G] (Q^T R_s Q) [I, -G]^T of the gain's residual part G. False in the
// lanes where R22 is not positive definite.
template <class Num>
QUORVANE_INLINE MaskOf<Num> schurComplement(Num* R, const Num* Rs, int m, int k, Num* Gt, Num* S) {
  const Num zero(0.0);
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) S[a * k + b] = R[a * m + b];
  }
  const int residual = m - k;
  if (residual == 0) {
    if (Rs != nullptr) {
      for (int a = 0; a < k; ++a) {
        for (int b = 0; b < k; ++b) S[a * k + b] = Rs[a * m + b];
      }
    }
    return zero == zero;
  }
  Num* R22 = R + k * m + k;
  const MaskOf<Num> ok = choleskyLower(R22, residual, m);
  if (!anyOf(ok)) return ok;
  for (int c = 0; c < k; ++c) forwardSolve(R22, residual, m, R + k * m + c, m);
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) {
      Num y(0.0);
      for (int r = 0; r < residual; ++r) y = y + R[(k + r) * m + a] * R[(k + r) * m + b];
      S[a * k + b] = S[a * k + b] - y;
    }
  }
  if (Rs == nullptr) return ok;
  // The estimate is T^-1 (z1 - G z2) with G^T = R22^-1 R21 = L^-T Y.
  for (int c = 0; c < k; ++c) {
    for (int i = residual - 1; i >= 0; --i) {
      const Num l = R22[i * m + i];
      Num s = R[(k + i) * m + c];
      for (int q = i + 1; q < residual; ++q) s = s - R22[q * m + i] * Gt[q * k + c];
      Gt[i * k + c] = select(l == zero, zero, s / l);
    }
  }
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) {
      Num s = Rs[a * m + b];
      for (int r = 0; r < residual; ++r) {
        s = s - (Gt[r * k + a] * Rs[(k + r) * m + b] + Rs[a * m + k + r] * Gt[r * k + b]);
        for (int q = 0; q < residual; ++q) {
          s = s + Gt[r * k + a] * Rs[(k + r) * m + k + q] * Gt[q * k + b];
        }
      }
      S[a * k + b] = s;
    }
  }
  return ok;
}

// Pk = Pi Z S Z^T Pi^T with Z = T^-1 (upper triangular, by back
// substitution) from the first k rows of the factored J.
template <class Num>
QUORVANE_INLINE void backSubstitute(const Num* T, const Num* S,
                                    const ColumnExchanges<Num>& swaps, int k, Num* Pk) {
  Num Z[9];
  for (Num& z : Z) z = Num(0.0);
  for (int c = 0; c < k; ++c) {
    for (int r = c; r >= 0; --r) {
      Num s(r == c ? 1.0 : 0.0);
      for (int q = r + 1; q <= c; ++q) s = s - T[r * k + q] * Z[q * k + c];
      Z[r * k + c] = s / T[r * k + r];
    }
  }
  Num W[9];
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) {
      Num s(0.0);
      for (int q = 0; q < k; ++q) s = s + S[a * k + q] * Z[b * k + q];
      W[a * k + b] = s;
    }
  }
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) {
      Num s(0.0);
      for (int q = 0; q < k; ++q) s = s + Z[a * k + q] * W[q * k + b];
      Pk[a * k + b] = s;
    }
  }
  // Undo the column exchanges.
  unpivot(swaps, k, Pk);
}

// estimatorCovariance on any number type (core/lanes.h): the lanes where Pk
// is written and valid. work holds estimatorWorkSize(m, k) numbers.
template <class Num>
QUORVANE_INLINE MaskOf<Num> estimatorCovarianceOf(Num* J, Num* R, Num* sourceNoise, int m,
                                                  int k, Num* work, Num* Pk) {
  if (m == 2 && k == 2) {
    return twoRowCovariance<Num>(J, sourceNoise != nullptr ? sourceNoise : R, Pk);
  }
  const Num zero(0.0);
  if (m < k) return zero > zero;
  Num* scale = work;   // m
  Num* Gt = work + m;  // (m - k) x k: R22^-1 R21
  MaskOf<Num> ok = scaleRows(J, R, sourceNoise, m, k, scale);
  if (!anyOf(ok)) return ok;
  Num tau[3];
  ColumnExchanges<Num> swaps;
  ok = maskAnd(ok, pivotedQr(J, m, k, tau, &swaps));
  if (!anyOf(ok)) return ok;
  reflectBothSides(J, m, k, tau, R);
  if (sourceNoise != nullptr) reflectBothSides(J, m, k, tau, sourceNoise);
  Num S[9];
  ok = maskAnd(ok, schurComplement(R, sourceNoise, m, k, Gt, S));
  if (!anyOf(ok)) return ok;
  backSubstitute(J, S, swaps, k, Pk);
  return ok;
}

// The most rows estimatorCovarianceFixed takes.
constexpr int kEstimatorFixedRows = 9;

// P's estimator (no source) with m (2 to kEstimatorFixedRows) and k known to
// the compiler: every loop of a fixed length. Out of line, so that the
// caller's own evaluation stays small.
template <class Num>
QUORVANE_NOINLINE MaskOf<Num> estimatorCovarianceFixed(Num* J, Num* R, int m, int k, Num* Pk) {
  Num work[estimatorWorkSize(kEstimatorFixedRows, 3)];
  switch (m * 4 + k) {
    case 2 * 4 + 2:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 2, 2, work, Pk);
    case 3 * 4 + 2:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 3, 2, work, Pk);
    case 3 * 4 + 3:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 3, 3, work, Pk);
    case 4 * 4 + 2:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 4, 2, work, Pk);
    case 4 * 4 + 3:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 4, 3, work, Pk);
    case 5 * 4 + 2:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 5, 2, work, Pk);
    case 5 * 4 + 3:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 5, 3, work, Pk);
    case 6 * 4 + 2:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 6, 2, work, Pk);
    case 6 * 4 + 3:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 6, 3, work, Pk);
    case 7 * 4 + 2:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 7, 2, work, Pk);
    case 7 * 4 + 3:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 7, 3, work, Pk);
    case 8 * 4 + 2:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 8, 2, work, Pk);
    case 8 * 4 + 3:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 8, 3, work, Pk);
    case 9 * 4 + 2:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 9, 2, work, Pk);
    case 9 * 4 + 3:
      return estimatorCovarianceOf<Num>(J, R, nullptr, 9, 3, work, Pk);
    default:
      return Num(0.0) > Num(0.0);  // fewer rows than coordinates
  }
}

}  // namespace quorvane
