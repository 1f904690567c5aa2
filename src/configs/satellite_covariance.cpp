/*
 * Finds, checks and uses full 6 x 6 state covariances of satellites. A description's part is
 * looked up first and checked before givenCovariance reads a matrix from it, since the reader
 * tests neither pointers nor values. The symmetrised matrix can then be factored, turned into the
 * orbital axes, or reduced to scalar terms by a pair of sensitivity rows. The check and the factor
 * share one Jacobi eigenvalue solver. Matrices are row-major, position before velocity.
 */
#include "configs/satellite_covariance.h"

#include <cmath>

namespace quorvane {

namespace {

// The Earth's rotation rate (rad/s) about z: the frame's inertial velocity.
constexpr double EARTH_ROTATION_RATE = 7.2921150e-5;
// Asymmetry allowed, relative to sqrt(S_ii S_jj).
constexpr double SYMMETRY_RELATIVE = 1e-12;
// The smallest eigenvalue of the correlation matrix accepted.
constexpr double EIGEN_FLOOR = -1e-10;

Vec3 crossProduct(const Vec3& a, const Vec3& b) {
  return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Eigenvalues (w) and eigenvectors (columns of V) of a symmetric 6 x 6 A,
// destroyed: cyclic Jacobi rotations until the off-diagonal vanishes.
void symmetricEigen(double* A, double* w, double* V) {
  const int n = STATE_SIZE;
  // V starts as the identity and collects every rotation applied to A, so its columns end as the
  // eigenvectors, in no sorted order.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) V[i * n + j] = i == j ? 1.0 : 0.0;
  }
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0, diag = 0.0;
    for (int i = 0; i < n; ++i) {
      diag += A[i * n + i] * A[i * n + i];
      for (int j = i + 1; j < n; ++j) off += A[i * n + j] * A[i * n + j];
    }
    // Both sums are of squares, so this stops at an off-diagonal norm of 1e-20 of the diagonal's.
    // The negated test also ends the loop for a zero matrix and for NaN; the 64 sweeps bound the
    // rest.
    if (!(off > 1e-40 * diag)) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const double apq = A[p * n + q];
        if (apq == 0.0) continue;
        // Picks the rotation that zeroes A[p][q], taking the smaller tangent (|t| <= 1) for
        // stability. With both diagonal entries 2 and apq = 1, theta = 0, t = 1 and c = s = 0.707,
        // which leaves 1 and 3 on the diagonal.
        const double theta = (A[q * n + q] - A[p * n + p]) / (2.0 * apq);
        const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        // Columns first, then rows: together they form J^T A J, which keeps the eigenvalues. Each
        // pair is read before either entry is overwritten.
        for (int k = 0; k < n; ++k) {
          const double akp = A[k * n + p], akq = A[k * n + q];
          A[k * n + p] = c * akp - s * akq;
          A[k * n + q] = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {
          const double apk = A[p * n + k], aqk = A[q * n + k];
          A[p * n + k] = c * apk - s * aqk;
          A[q * n + k] = s * apk + c * aqk;
        }
        for (int k = 0; k < n; ++k) {
          const double vkp = V[k * n + p], vkq = V[k * n + q];
          V[k * n + p] = c * vkp - s * vkq;
          V[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  for (int i = 0; i < n; ++i) w[i] = A[i * n + i];
}

}  // namespace

const ConstellationSatelliteCovariance* satelliteCovarianceOf(const ConstellationDescription& d) {
  // The version has to be tested before the cast, because it is what tells that the description is
  // the larger struct holding parts.
  if (d.version != QUORVANE_CONSTELLATION_VERSION_PARTS) return nullptr;
  for (const ConstellationPart* p = reinterpret_cast<const ConstellationWithParts*>(&d)->parts;
       p != nullptr; p = p->next) {
    // The first part of this kind wins; a later duplicate is not looked at.
    if (p->kind == QUORVANE_PART_SATELLITE_COVARIANCE) {
      return reinterpret_cast<const ConstellationSatelliteCovariance*>(p);
    }
  }
  return nullptr;
}

bool covarianceGiven(const ConstellationSatelliteCovariance* part, int32_t s) {
  // A null flag array means that every satellite is given; a null part means that none is.
  return part != nullptr && (part->given == nullptr || part->given[s] != 0);
}

void givenCovariance(const ConstellationSatelliteCovariance& part, int32_t s, double* S) {
  const double* in = part.covariances + static_cast<size_t>(s) * STATE_ENTRIES;
  for (int i = 0; i < STATE_SIZE; ++i) {
    for (int j = 0; j < STATE_SIZE; ++j) {
      S[i * STATE_SIZE + j] = (in[i * STATE_SIZE + j] + in[j * STATE_SIZE + i]) * 0.5;
    }
  }
}

int32_t checkSatelliteCovariance(const ConstellationDescription& d,
                                 const ConstellationSatelliteCovariance& part) {
  // A first pass checks the flags alone, so that a null covariance array is an error only when
  // some satellite needs it. Flags of other sensor kinds are not examined.
  bool any = false;
  for (int32_t s = 0; s < d.sensorCount; ++s) {
    if (d.sensors[s].kind != QUORVANE_SENSOR_SATELLITE) continue;
    if (part.given != nullptr && part.given[s] != 0 && part.given[s] != 1) {
      return QUORVANE_ERROR_PART;
    }
    any = any || covarianceGiven(&part, s);
  }
  if (any && part.covariances == nullptr) return QUORVANE_ERROR_NULL_POINTER;
  const double maxVariance = QUORVANE_CONSTELLATION_MAX_SIGMA * QUORVANE_CONSTELLATION_MAX_SIGMA;
  for (int32_t s = 0; s < d.sensorCount; ++s) {
    if (d.sensors[s].kind != QUORVANE_SENSOR_SATELLITE || !covarianceGiven(&part, s)) continue;
    const double* in = part.covariances + static_cast<size_t>(s) * STATE_ENTRIES;
    for (int e = 0; e < STATE_ENTRIES; ++e) {
      if (!std::isfinite(in[e])) return QUORVANE_ERROR_PART;
    }
    double scale[STATE_SIZE];
    for (int i = 0; i < STATE_SIZE; ++i) {
      const double v = in[i * STATE_SIZE + i];
      // Rejects a negative variance before its square root is taken, and bounds each one by the
      // square of the largest sigma.
      if (!(v >= 0.0 && v <= maxVariance)) return QUORVANE_ERROR_PART;
      scale[i] = std::sqrt(v);
    }
    for (int i = 0; i < STATE_SIZE; ++i) {
      for (int j = 0; j < i; ++j) {
        const double gap = std::fabs(in[i * STATE_SIZE + j] - in[j * STATE_SIZE + i]);
        // The tolerance follows the two coordinates' own sizes: variances 100 and 0.01 have scales
        // 10 and 0.1, so the mirrored entries may differ by 1e-12. With a zero scale they must be
        // equal.
        if (!(gap <= SYMMETRY_RELATIVE * (scale[i] * scale[j]))) return QUORVANE_ERROR_PART;
      }
    }
    // Positive semi-definite: the correlation matrix's eigenvalues (a
    // coordinate without variance must have no covariance either).
    double S[STATE_ENTRIES];
    givenCovariance(part, s, S);
    double C[STATE_ENTRIES];
    for (int i = 0; i < STATE_SIZE; ++i) {
      for (int j = 0; j < STATE_SIZE; ++j) {
        const double sij = S[i * STATE_SIZE + j];
        if (scale[i] == 0.0 || scale[j] == 0.0) {
          if (sij != 0.0) return QUORVANE_ERROR_PART;
          C[i * STATE_SIZE + j] = 0.0;
        } else {
          // Scaling to correlations lets one eigenvalue floor serve metres and metres per second
          // alike. For variances 4 and 9, a covariance of 3 gives 0.5 and passes; 7 gives 1.167,
          // whose eigenvalue of -0.167 is rejected.
          C[i * STATE_SIZE + j] = (sij / scale[i]) / scale[j];
        }
      }
    }
    double w[STATE_SIZE], V[STATE_ENTRIES];
    symmetricEigen(C, w, V);
    for (double ev : w) {
      if (!(ev >= EIGEN_FLOOR)) return QUORVANE_ERROR_PART;
    }
  }
  return QUORVANE_OK;
}

void stateFactor(const double* S, double* F) {
  double A[STATE_ENTRIES], w[STATE_SIZE], V[STATE_ENTRIES];
  // The solver destroys its input, so it works on a copy and S stays intact.
  for (int e = 0; e < STATE_ENTRIES; ++e) A[e] = S[e];
  symmetricEigen(A, w, V);
  for (int j = 0; j < STATE_SIZE; ++j) {
    // Scaling eigenvector j by the root of its eigenvalue makes F F^T equal V diag(w) V^T. An
    // eigenvalue of 4 doubles its column; -1e-14 clears it instead of giving NaN.
    const double root = w[j] > 0.0 ? std::sqrt(w[j]) : 0.0;
    for (int i = 0; i < STATE_SIZE; ++i) F[i * STATE_SIZE + j] = V[i * STATE_SIZE + j] * root;
  }
}

namespace {

// a / max |a_i|: the same direction without overflow in its square.
Vec3 scaledDown(const Vec3& a) {
  const double m = std::fmax(std::fabs(a.x), std::fmax(std::fabs(a.y), std::fabs(a.z)));
  // A zero vector is returned as it is, avoiding 0 / 0. Otherwise (3e200, 4e200, 0), whose squares
  // would overflow, becomes (0.75, 1, 0).
  if (!(m > 0.0) || !std::isfinite(m)) return a;
  return Vec3{a.x / m, a.y / m, a.z / m};
}

// True for a finite vector that is not zero, one with a direction to normalise; the length itself
// is not tested.
bool finiteUnit(const Vec3& a) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z) &&
         (a.x != 0.0 || a.y != 0.0 || a.z != 0.0);
}

}  // namespace

void orbitalFrame(const Vec3& pos, const Vec3& vel, Vec3* axes) {
  // Adds w x S to the Earth-fixed velocity: at x = 7e6 m on the equator this raises the y
  // component by about 510 m/s.
  const Vec3 inertial{vel.x - EARTH_ROTATION_RATE * pos.y, vel.y + EARTH_ROTATION_RATE * pos.x,
                      vel.z};
  axes[0] = unit(scaledDown(pos));
  Vec3 normal = crossProduct(axes[0], scaledDown(inertial));
  // Without an orbital plane (no velocity across the radial, or one that
  // is not finite and so unused) any cross-track perpendicular to it will
  // do: the Earth's axis across the radial, or x across a polar radial.
  if (!finiteUnit(normal)) normal = crossProduct(axes[0], Vec3{0.0, 0.0, 1.0});
  if (!finiteUnit(normal)) normal = crossProduct(axes[0], Vec3{1.0, 0.0, 0.0});
  axes[2] = unit(normal);
  // The product of two perpendicular unit vectors already has unit length. For a position along x
  // and inertial velocity along y, N is z and T = z x x = y.
  axes[1] = crossProduct(axes[2], axes[0]);
}

void rotateCovariance(const double* S, const Vec3* axes, double* out) {
  // Q's columns: the axes in the position block, again in the velocity block.
  double Q[STATE_ENTRIES] = {};
  for (int b = 0; b < 2; ++b) {
    for (int c = 0; c < 3; ++c) {
      const Vec3& a = axes[c];
      const int col = 3 * b + c;
      Q[(3 * b) * STATE_SIZE + col] = a.x;
      Q[(3 * b + 1) * STATE_SIZE + col] = a.y;
      Q[(3 * b + 2) * STATE_SIZE + col] = a.z;
    }
  }
  double SQ[STATE_ENTRIES];
  // S Q is finished in a local array before out is written, so out may be the same array as S.
  for (int i = 0; i < STATE_SIZE; ++i) {
    for (int j = 0; j < STATE_SIZE; ++j) {
      double t = 0.0;
      for (int k = 0; k < STATE_SIZE; ++k) t += S[i * STATE_SIZE + k] * Q[k * STATE_SIZE + j];
      SQ[i * STATE_SIZE + j] = t;
    }
  }
  for (int i = 0; i < STATE_SIZE; ++i) {
    for (int j = 0; j < STATE_SIZE; ++j) {
      double t = 0.0;
      for (int k = 0; k < STATE_SIZE; ++k) t += Q[k * STATE_SIZE + i] * SQ[k * STATE_SIZE + j];
      out[i * STATE_SIZE + j] = t;
    }
  }
}

// With a and b equal this is the variance one row picks up from the state error; with two
// different rows it is their covariance.
double stateTerm(const double* a, const double* S, const double* b) {
  double t = 0.0;
  for (int i = 0; i < STATE_SIZE; ++i) {
    double row = 0.0;
    for (int j = 0; j < STATE_SIZE; ++j) row += S[i * STATE_SIZE + j] * b[j];
    t += a[i] * row;
  }
  return t;
}

double groupTerm(const double* a, const double* S, const double* b, const bool* mask) {
  double t = 0.0;
  for (int i = 0; i < STATE_SIZE; ++i) {
    // The mask selects rows only, while the sums below run over all coordinates. A covariance
    // between two groups is therefore shared half and half between them.
    if (!mask[i]) continue;
    double sb = 0.0, sa = 0.0;
    for (int j = 0; j < STATE_SIZE; ++j) {
      sb += S[i * STATE_SIZE + j] * b[j];
      sa += S[i * STATE_SIZE + j] * a[j];
    }
    // Take a = b = (1, 1, 0, 0, 0, 0) with variances 4 and 9 and covariance 1 in the first two
    // coordinates. The first alone gives 5, the second 10, and the sum 15 is a^T S b. For
    // different a and b this additivity needs a symmetric S.
    t += a[i] * sb + b[i] * sa;
  }
  return t * 0.5;
}

}  // namespace quorvane
