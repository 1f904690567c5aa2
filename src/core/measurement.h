// Building blocks that every measurement model shares: the surface
// constraint, the frequency gradient of a moving satellite, the congruence
// sums of the error budget and the position covariance itself.
#pragma once

#include "constants.h"
#include "mat3.h"
#include "vec3.h"

namespace quorvane {

// Gradient of (x^2 + y^2) / a + z^2 / (a (1 - e^2)) at T: the Jacobian row
// that holds the emitter on the ellipsoid. It carries no error.
inline void setSurfaceRow(const Vec3& T, double* row) {
  row[0] = T.x * TWO_OVER_EARTH_A;
  row[1] = T.y * TWO_OVER_EARTH_A;
  row[2] = (T.z * 2.0) / EARTH_A_ONE_MINUS_E2;
}

inline void setRow(double* M, int row, const Vec3& v) {
  M[3 * row] = v.x;
  M[3 * row + 1] = v.y;
  M[3 * row + 2] = v.z;
}

// The satellite velocity across the line of sight E: V - (V.E) E.
inline Vec3 crossLineVelocity(const Vec3& V, const Vec3& E) {
  const double along = dot(V, E);
  return V - Vec3{along * E.x, along * E.y, along * E.z};
}

// Gradient with respect to the emitter of the frequency f (1 - V.E / c)
// received through a satellite at range r: (f / (r c)) W, the factor first.
inline Vec3 frequencyGradient(double carrier, double range, const Vec3& crossVelocity) {
  return scaled(carrier / (range * SPEED_OF_LIGHT), crossVelocity);
}

// acc = acc + X (Q X^T), the product formed as X * (Q * X^T).
inline void addCongruence(const double* X, const double* Q, double* acc) {
  double W[9], Z[9];
  mat3MulTransB(Q, X, W);
  mat3Mul(X, W, Z);
  for (int k = 0; k < 9; ++k) acc[k] = acc[k] + Z[k];
}

inline void setDiagonal(double* M, double d0, double d1, double d2) {
  for (int k = 0; k < 9; ++k) M[k] = 0.0;
  M[0] = d0;
  M[4] = d1;
  M[8] = d2;
}

// P = H^-1 (R H^-T); H is overwritten. Nine NaNs when H is singular, so a
// degenerate geometry never shows as a plausible finite value.
inline void positionCovariance(double* H, const double* R, double* P) {
  if (!mat3Invert(H)) {
    mat3FillNaN(P);
    return;
  }
  double W[9];
  mat3MulTransB(R, H, W);
  mat3Mul(H, W, P);
}

}  // namespace quorvane
