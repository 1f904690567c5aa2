// Building blocks that every measurement model shares: the surface
// constraint, the frequency gradient of a moving satellite, the congruence
// sums of the error budget and the position covariance itself. Each is a
// template on the number type (lanes.h), so one point and several points in
// lanes go through the same arithmetic.
#pragma once

#include <type_traits>

#include "core/constants.h"
#include "core/lanes.h"
#include "core/mat3.h"
#include "core/vec3.h"

namespace quorvane {

// The GDOP of a covariance: sqrt((P00 + P11) + P22), the trace summed in this
// order (keep it: the public header promises these bits).
template <class Num>
inline Num gdopOf(const Num* P) {
  return vsqrt((P[0] + P[4]) + P[8]);
}

// Gradient of (x^2 + y^2) / a + z^2 / (a (1 - e^2)) at T: the Jacobian row
// that holds the emitter on the ellipsoid. It carries no error.
template <class V, class Num>
inline void setSurfaceRow(const V& T, Num* row) {
  row[0] = T.x * TWO_OVER_EARTH_A;
  row[1] = T.y * TWO_OVER_EARTH_A;
  row[2] = (T.z * 2.0) / EARTH_A_ONE_MINUS_E2;
}

template <class V, class Num>
inline void setRow(Num* M, int row, const V& v) {
  M[3 * row] = v.x;
  M[3 * row + 1] = v.y;
  M[3 * row + 2] = v.z;
}

// The satellite velocity across the line of sight E: V - (V.E) E.
template <class V, EnableVec3<V> = 0>
inline V crossLineVelocity(const V& vel, const V& E) {
  const auto along = dot(vel, E);
  return vel - V{along * E.x, along * E.y, along * E.z};
}

// Gradient with respect to the emitter of the frequency f (1 - V.E / c)
// received through a satellite at range r: (f / (r c)) W, the factor first.
template <class V, class Num, EnableVec3<V> = 0>
inline V frequencyGradient(double carrier, const Num& range, const V& crossVelocity) {
  const Num factor = Num(carrier) / (range * SPEED_OF_LIGHT);
  return scaled(factor, crossVelocity);
}

// acc = acc + X (Q X^T), the product formed as X * (Q * X^T).
template <class Num>
inline void addCongruence(const Num* X, const Num* Q, Num* acc) {
  Num W[9], Z[9];
  mat3MulTransB(Q, X, W);
  mat3Mul(X, W, Z);
  for (int k = 0; k < 9; ++k) acc[k] = acc[k] + Z[k];
}

template <class Num>
inline void setDiagonal(Num* M, NoDeduce<Num> d0, NoDeduce<Num> d1, NoDeduce<Num> d2) {
  for (int k = 0; k < 9; ++k) M[k] = 0.0;
  M[0] = d0;
  M[4] = d1;
  M[8] = d2;
}

// P = H^-1 (R H^-T); H is overwritten. Nine NaNs when H is singular (in the
// lanes where it is), so a degenerate geometry never shows as a plausible
// finite value.
template <class Num>
inline void positionCovariance(Num* H, const Num* R, Num* P) {
  const MaskOf<Num> regular = mat3Invert(H);
  if (!anyOf(regular)) {
    mat3FillNaN(P);
    return;
  }
  Num W[9];
  mat3MulTransB(R, H, W);
  mat3Mul(H, W, P);
  if (!allOf(regular)) {
    for (int e = 0; e < 9; ++e) P[e] = select(regular, P[e], Num(std::nan("")));
  }
}

// The shortcut of the grid sweep. Q = q I and the sensitivities' zero rows
// make most products of the error budget exact zeros, and R's third row and
// column zero. When every factor that meets one of those zeros is finite,
// the skipped products are zeros and skipping them changes nothing: a sum
// accumulated from +0.0 never becomes -0.0, so adding a zero of either sign
// leaves it as it is, and the sign of a zero term cannot show in such a sum.
// Where a factor is infinite or NaN (0 * inf = NaN) the caller takes the
// general path, so the result is always the general one, bit for bit.

// The lanes in which every value is finite. A sum that overflows counts as
// not finite too, which only sends those lanes down the general path.
template <class Num, class... More, std::enable_if_t<!IsVec3<Num>::value, int> = 0>
inline MaskOf<Num> finiteLanes(const Num& first, const More&... more) {
  const Num s = (first + ... + more);
  return (s - s) == Num(0.0);
}

// The same for every component of the vectors.
template <class V, class... More, EnableVec3<V> = 0>
inline auto finiteLanes(const V& v, const More&... more) {
  return finiteLanes(v.x, v.y, v.z, more.x..., more.y..., more.z...);
}

// One entry of X (Q X^T) for Q = q I: row i of X against q times row j.
template <class V, EnableVec3<V> = 0>
inline auto congruenceEntry(const V& rowI, const V& qRowJ) {
  return dot(rowI, qRowJ);
}

// The diagonal of P = H^-1 (R H^-T) for an R whose third row and column are
// zero, given its upper-left block b = {R00, R01, R10, R11}; H is inverted in
// place. Nine-NaN lanes (singular H) give NaN. Returns the lanes whose values
// are those of positionCovariance: all but those where H^-1 is not finite.
template <class Num>
inline MaskOf<Num> positionVariances(Num* H, const Num* b, Num* diag) {
  const MaskOf<Num> regular = mat3Invert(H);
  // W = R H^-T, rows 0 and 1 (row 2 is zero); then P's diagonal.
  Num W[6];
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) W[3 * i + j] = b[2 * i] * H[3 * j] + b[2 * i + 1] * H[3 * j + 1];
  }
  const Num nan(std::nan(""));
  for (int j = 0; j < 3; ++j) {
    const Num d = (Num(0.0) + H[3 * j] * W[j]) + H[3 * j + 1] * W[3 + j];
    diag[j] = select(regular, d, nan);
  }
  const MaskOf<Num> finite =
      finiteLanes(H[0], H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8]);
  return maskOr(finite, maskNot(regular));
}

// All of P = H^-1 (R H^-T) for the same R, from the same block: each entry
// (0 + H_i0 W_0j) + H_i1 W_1j, the general product without its terms in R's
// zero row (each a zero, which a sum accumulated from +0.0 does not feel).
// W's entries may differ from the general product's in the sign of a zero,
// which only ever meets such a sum through a product. Returns the lanes that
// are exact, as positionVariances does.
template <class Num>
inline MaskOf<Num> positionCovarianceFromBlock(Num* H, const Num* b, Num* P) {
  const MaskOf<Num> regular = mat3Invert(H);
  Num W[6];
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) W[3 * i + j] = b[2 * i] * H[3 * j] + b[2 * i + 1] * H[3 * j + 1];
  }
  const Num nan(std::nan(""));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const Num p = (Num(0.0) + H[3 * i] * W[j]) + H[3 * i + 1] * W[3 + j];
      P[3 * i + j] = select(regular, p, nan);
    }
  }
  const MaskOf<Num> finite =
      finiteLanes(H[0], H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8]);
  return maskOr(finite, maskNot(regular));
}

}  // namespace quorvane
