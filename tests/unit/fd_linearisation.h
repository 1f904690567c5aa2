// An independent linearisation of the physical measurement equations for the
// Doppler models: ranges and received frequencies written out directly, their
// derivatives taken by central differences in long double, and the position
// covariance P = H^-1 R H^-T formed by the adjugate. Nothing here shares code
// with the library's models, so a sign or a term that the models get wrong
// shows as a disagreement.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/constants.h"
#include "quorvane.h"

namespace quorvane_test {

using Real = long double;

struct LVec {
  Real x, y, z;
  Real& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  Real operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

inline LVec lvec(const EcefPoint& p) { return {p.x, p.y, p.z}; }
inline LVec lpos(const SatState& s) { return {s.x, s.y, s.z}; }
inline LVec lvel(const SatState& s) { return {s.vx, s.vy, s.vz}; }
inline LVec operator-(const LVec& a, const LVec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Real ldot(const LVec& a, const LVec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Real lnorm(const LVec& a) { return std::sqrt(ldot(a, a)); }

// Range from a ground point to a satellite.
inline Real rangeTo(const LVec& sat, const LVec& ground) { return lnorm(sat - ground); }

// The rate at which that range changes, V.E with E the unit line of sight
// from the ground point to the satellite.
inline Real rangeRate(const LVec& sat, const LVec& vel, const LVec& ground) {
  const LVec d = sat - ground;
  return ldot(vel, d) / lnorm(d);
}

// f_b - f_a for the frequencies f (1 - rate / c) received through two
// satellites, written as (f / c) (rate_a - rate_b): equal in exact arithmetic,
// without subtracting two values near the carrier.
inline Real frequencyDifference(Real carrier, Real rateA, Real rateB) {
  return carrier / Real(quorvane::SPEED_OF_LIGHT) * (rateA - rateB);
}

// The state that the measurements depend on: the emitter and every
// satellite's position and velocity. Perturbations act on a copy.
struct Scene {
  LVec emitter;
  std::vector<LVec> pos, vel;
};

// Up to two measurements; the third row of every matrix below is the surface
// constraint, which carries no error.
struct Meas {
  Real v[2];
};

using Mat = Real[3][3];

// Rows 0 and 1 of d(measurements)/d(coordinate) for the coordinate that
// select picks out of a scene, by central differences with step h in each
// component; row 2 stays zero.
template <class F, class Select>
void sensitivity(const F& measure, const Scene& base, const Select& select, Real h, Mat& out) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = 0.0L;
  }
  for (int j = 0; j < 3; ++j) {
    Scene plus = base, minus = base;
    select(plus)[j] += h;
    select(minus)[j] -= h;
    const Meas mp = measure(plus), mm = measure(minus);
    for (int i = 0; i < 2; ++i) out[i][j] = (mp.v[i] - mm.v[i]) / (2.0L * h);
  }
}

// Gradient of (x^2 + y^2) / a^2 + z^2 / b^2: the direction of the surface
// normal. Its length is irrelevant: a row without error only fixes the
// direction in which P has no variance.
inline void setSurfaceNormalRow(const LVec& t, Mat& H) {
  const Real a2 = Real(quorvane::EARTH_A) * Real(quorvane::EARTH_A);
  const Real b2 = a2 * (1.0L - Real(quorvane::EARTH_E2));
  H[2][0] = 2.0L * t.x / a2;
  H[2][1] = 2.0L * t.y / a2;
  H[2][2] = 2.0L * t.z / b2;
}

// acc += X diag(q) X^T.
inline void addCongruence(const Mat& X, Real q, Mat& acc) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Real s = 0.0L;
      for (int k = 0; k < 3; ++k) s += X[i][k] * X[j][k];
      acc[i][j] += q * s;
    }
  }
}

// P = H^-1 R H^-T with H^-1 from the adjugate.
inline void positionCovariance(const Mat& H, const Mat& R, Mat& P) {
  Mat inv;
  const Real det = H[0][0] * (H[1][1] * H[2][2] - H[1][2] * H[2][1]) -
                   H[0][1] * (H[1][0] * H[2][2] - H[1][2] * H[2][0]) +
                   H[0][2] * (H[1][0] * H[2][1] - H[1][1] * H[2][0]);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // cofactor of H[j][i]
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      inv[i][j] = (H[r0][c0] * H[r1][c1] - H[r0][c1] * H[r1][c0]) / det;
    }
  }
  Mat W;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Real s = 0.0L;
      for (int k = 0; k < 3; ++k) s += R[i][k] * inv[j][k];
      W[i][j] = s;
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Real s = 0.0L;
      for (int k = 0; k < 3; ++k) s += inv[i][k] * W[k][j];
      P[i][j] = s;
    }
  }
}

// max |P_ij - Q_ij| / max |Q_ij|: distance relative to the matrix's own size.
inline double relativeDistance(const double* P, const Mat& Q) {
  Real diff = 0.0L, size = 0.0L;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      diff = std::fmax(diff, std::fabs(Real(P[3 * i + j]) - Q[i][j]));
      size = std::fmax(size, std::fabs(Q[i][j]));
    }
  }
  return static_cast<double>(diff / size);
}

}  // namespace quorvane_test
