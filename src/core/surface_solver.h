// The emitter's position from measured values: damped Gauss-Newton
// (Levenberg-Marquardt) on the surface of geodetic height h, or in three
// dimensions with the height as one more measurement. The problem gives, at
// any ECEF point, its residuals and their gradients already whitened (scaled
// by the inverse factor of their covariance), so the step minimises the
// weighted sum of squares; the solver knows nothing of what is measured.
//
// Steps are taken in the local East and North (and Up) coordinates at the
// current point. With the height held each step ends on the height surface:
// the stepped point is taken down its ellipsoid normal to height h.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/constants.h"
#include "core/geodetic.h"
#include "core/vec3.h"
#include "quorvane.h"

namespace quorvane {

// Damping of the first step, and its factor down after an accepted step and
// up after a rejected one.
constexpr double SOLVE_DAMPING_START = 1e-3;
constexpr double SOLVE_DAMPING_FACTOR = 10.0;
// Damping beyond which no step can lower the cost any more.
constexpr double SOLVE_DAMPING_LIMIT = 1e16;
// The longest step (m): the linearisation means nothing beyond.
constexpr double SOLVE_STEP_LIMIT = EARTH_A;
// A measured height this far from the given one (m) has left the Earth.
constexpr double SOLVE_LEFT_EARTH_HEIGHT = EARTH_A / 10.0;

struct SolveOutcome {
  Vec3 X;
  double cost;  // the whitened sum of squares at X
  int32_t status;
  int32_t iterations;
};

// East, North, Up at a point and its geodetic longitude, latitude (radians)
// and height (m).
struct LocalFrame {
  Vec3 axis[3];
  double lon, lat, height;
};

inline LocalFrame localFrameAt(const Vec3& X) {
  LocalFrame f;
  const double p = std::hypot(X.x, X.y);
  f.lon = std::atan2(X.y, X.x);
  f.lat = geodeticLatitude(p, X.z);
  const double sl = std::sin(f.lon), cl = std::cos(f.lon);
  const double sb = std::sin(f.lat), cb = std::cos(f.lat);
  f.axis[0] = {-sl, cl, 0.0};
  f.axis[1] = {-sb * cl, -sb * sl, cb};
  f.axis[2] = {cb * cl, cb * sl, sb};
  // Height along the normal: from the axis distance away from the poles,
  // from z near them.
  const double n = EARTH_A / std::sqrt(1.0 - (EARTH_E2 * sb) * sb);
  f.height = std::fabs(cb) > 0.7 ? p / cb - n : X.z / sb - n * EARTH_ONE_MINUS_E2;
  return f;
}

// The point at geodetic height h on the normal through X's foot point.
inline Vec3 onHeightSurface(const Vec3& X, double height) {
  const LocalFrame f = localFrameAt(X);
  const GeoPoint g{f.lon / DEG_TO_RAD, f.lat / DEG_TO_RAD, height};
  Vec3 out;
  geodeticToEcef(&g, &out);
  return out;
}

// Whether the k x k normal matrix (row stride 3) has full rank: every pivot
// of its Cholesky factor above SOLVE_RANK_RELATIVE times the largest
// diagonal element. A rank-deficient one has a line of solutions.
constexpr double SOLVE_RANK_RELATIVE = 1e-12;

inline bool fullRank(const double* A, int k) {
  double L[9], largest = 0.0;
  for (int a = 0; a < k; ++a) largest = std::fmax(largest, A[a * 3 + a]);
  if (!(largest > 0.0) || !std::isfinite(largest)) return false;
  for (int j = 0; j < k; ++j) {
    double d = A[j * 3 + j];
    for (int p = 0; p < j; ++p) d -= L[j * 3 + p] * L[j * 3 + p];
    if (!(d > SOLVE_RANK_RELATIVE * largest)) return false;
    L[j * 3 + j] = std::sqrt(d);
    for (int i = j + 1; i < k; ++i) {
      double t = A[i * 3 + j];
      for (int p = 0; p < j; ++p) t -= L[i * 3 + p] * L[j * 3 + p];
      L[i * 3 + j] = t / L[j * 3 + j];
    }
  }
  return true;
}

// Problem: rows(), and residuals(X, r, J) filling rows() whitened residuals
// (measured less predicted) and their gradients with respect to X (rows x 3,
// ECEF), false where anything is not finite.
template <class Problem>
SolveOutcome solveSurface(const Problem& problem, const Vec3& start, bool heightHeld,
                          double height, int32_t maxIterations, double tolerance) {
  const int k = heightHeld ? 2 : 3;
  const size_t m = static_cast<size_t>(problem.rows());
  std::vector<double> r(m), J(3 * m), r2(m), J2(3 * m);
  SolveOutcome out{heightHeld ? onHeightSurface(start, height) : start, HUGE_VAL,
                   QUORVANE_SOLVE_DIVERGED, 0};
  auto sumSquares = [](const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return s;
  };
  if (!problem.residuals(out.X, r.data(), J.data())) return out;
  double cost = sumSquares(r);
  out.cost = cost;
  double damping = SOLVE_DAMPING_START;
  while (out.iterations < maxIterations) {
    ++out.iterations;
    const LocalFrame f = localFrameAt(out.X);
    // Normal equations in the local coordinates: A = Jk^T Jk, g = Jk^T r.
    double A[9] = {0.0}, g[3] = {0.0};
    for (size_t i = 0; i < m; ++i) {
      double jk[3];
      for (int c = 0; c < k; ++c) jk[c] = dot(Vec3{J[3 * i], J[3 * i + 1], J[3 * i + 2]}, f.axis[c]);
      for (int a = 0; a < k; ++a) {
        g[a] += jk[a] * r[i];
        for (int b = 0; b < k; ++b) A[a * 3 + b] += jk[a] * jk[b];
      }
    }
    if (!fullRank(A, k)) {
      out.status = QUORVANE_SOLVE_DIVERGED;
      return out;
    }
    // Damped steps until one lowers the cost.
    for (;;) {
      double M[9], d[3];
      for (int a = 0; a < k; ++a) {
        for (int b = 0; b < k; ++b) M[a * 3 + b] = A[a * 3 + b];
        M[a * 3 + a] = M[a * 3 + a] * (1.0 + damping);
        d[a] = g[a];
      }
      // Cholesky of the k x k block, then the two triangular solves.
      bool positive = true;
      for (int j = 0; j < k && positive; ++j) {
        double s = M[j * 3 + j];
        for (int p = 0; p < j; ++p) s -= M[j * 3 + p] * M[j * 3 + p];
        if (!(s > 0.0)) {
          positive = false;
          break;
        }
        M[j * 3 + j] = std::sqrt(s);
        for (int i = j + 1; i < k; ++i) {
          double t = M[i * 3 + j];
          for (int p = 0; p < j; ++p) t -= M[i * 3 + p] * M[j * 3 + p];
          M[i * 3 + j] = t / M[j * 3 + j];
        }
      }
      if (positive) {
        for (int i = 0; i < k; ++i) {
          double t = d[i];
          for (int p = 0; p < i; ++p) t -= M[i * 3 + p] * d[p];
          d[i] = t / M[i * 3 + i];
        }
        for (int i = k - 1; i >= 0; --i) {
          double t = d[i];
          for (int p = i + 1; p < k; ++p) t -= M[p * 3 + i] * d[p];
          d[i] = t / M[i * 3 + i];
        }
      }
      Vec3 step{0.0, 0.0, 0.0};
      for (int c = 0; c < k && positive; ++c) {
        step = Vec3{step.x + d[c] * f.axis[c].x, step.y + d[c] * f.axis[c].y,
                    step.z + d[c] * f.axis[c].z};
      }
      const double length = positive ? norm(step) : HUGE_VAL;
      // A step beyond an Earth radius is no linear step: damp it like one
      // that raised the cost (a trust region of that radius).
      if (!positive || !(length <= SOLVE_STEP_LIMIT)) {
        damping *= SOLVE_DAMPING_FACTOR;
        if (damping > SOLVE_DAMPING_LIMIT) {
          out.status = QUORVANE_SOLVE_DIVERGED;
          return out;
        }
        continue;
      }
      Vec3 next{out.X.x + step.x, out.X.y + step.y, out.X.z + step.z};
      if (heightHeld) next = onHeightSurface(next, height);
      const bool finite = problem.residuals(next, r2.data(), J2.data());
      const double nextCost = finite ? sumSquares(r2) : HUGE_VAL;
      if (finite && nextCost <= cost) {
        out.X = next;
        cost = nextCost;
        out.cost = cost;
        r.swap(r2);
        J.swap(J2);
        damping = damping / SOLVE_DAMPING_FACTOR;
        if (!heightHeld && std::fabs(localFrameAt(next).height - height) > SOLVE_LEFT_EARTH_HEIGHT) {
          out.status = QUORVANE_SOLVE_LEFT_EARTH;
          return out;
        }
        if (length <= tolerance) {
          out.status = QUORVANE_SOLVE_CONVERGED;
          return out;
        }
        break;
      }
      // A step too short to matter that still cannot lower the cost: the
      // minimum, to rounding.
      if (length <= tolerance) {
        out.status = QUORVANE_SOLVE_CONVERGED;
        return out;
      }
      damping *= SOLVE_DAMPING_FACTOR;
      if (damping > SOLVE_DAMPING_LIMIT) {
        out.status = QUORVANE_SOLVE_DIVERGED;
        return out;
      }
    }
  }
  out.status = QUORVANE_SOLVE_ITERATION_LIMIT;
  return out;
}

}  // namespace quorvane
