// The estimate's covariance from measurement rows and their noise: the
// two-row adjugate, and the QR, Schur-complement and back-substitution form
// for any other number of rows.
#include "core/estimator.h"

#include <cmath>

#include "core/dense.h"

namespace quorvane {

namespace {

// Each row scaled to unit noise (or unit length where it has none), so that
// the rank decision and the reflections see comparable rows. False where a
// scaled value is not finite.
bool scaleRows(double* J, double* R, double* Rs, int m, int k, double* scale) {
  for (int i = 0; i < m; ++i) {
    double len2 = 0.0;
    for (int c = 0; c < k; ++c) len2 += J[i * k + c] * J[i * k + c];
    const double var = R[i * m + i];
    scale[i] = var > 0.0 ? 1.0 / std::sqrt(var) : (len2 > 0.0 ? 1.0 / std::sqrt(len2) : 1.0);
  }
  bool finite = true;
  for (int i = 0; i < m; ++i) {
    for (int c = 0; c < k; ++c) {
      double& v = J[i * k + c];
      v *= scale[i];
      finite = finite && std::isfinite(v);
    }
    for (int j = 0; j < m; ++j) {
      double& v = R[i * m + j];
      v = (v * scale[i]) * scale[j];
      finite = finite && std::isfinite(v);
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
// [I, -G] (Q^T R_s Q) [I, -G]^T of the gain's residual part G. False where
// R22 is not positive definite.
bool schurComplement(double* R, const double* Rs, int m, int k, double* Gt, double* S) {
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
    return true;
  }
  double* R22 = R + k * m + k;
  if (!choleskyLower(R22, residual, m)) return false;
  for (int c = 0; c < k; ++c) forwardSolve(R22, residual, m, R + k * m + c, m);
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) {
      double y = 0.0;
      for (int r = 0; r < residual; ++r) y += R[(k + r) * m + a] * R[(k + r) * m + b];
      S[a * k + b] -= y;
    }
  }
  if (Rs == nullptr) return true;
  // The estimate is T^-1 (z1 - G z2) with G^T = R22^-1 R21 = L^-T Y.
  for (int c = 0; c < k; ++c) {
    for (int i = residual - 1; i >= 0; --i) {
      const double l = R22[i * m + i];
      if (l == 0.0) {
        Gt[i * k + c] = 0.0;
        continue;
      }
      double s = R[(k + i) * m + c];
      for (int q = i + 1; q < residual; ++q) s -= R22[q * m + i] * Gt[q * k + c];
      Gt[i * k + c] = s / l;
    }
  }
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) {
      double s = Rs[a * m + b];
      for (int r = 0; r < residual; ++r) {
        s -= Gt[r * k + a] * Rs[(k + r) * m + b] + Rs[a * m + k + r] * Gt[r * k + b];
        for (int q = 0; q < residual; ++q) {
          s += Gt[r * k + a] * Rs[(k + r) * m + k + q] * Gt[q * k + b];
        }
      }
      S[a * k + b] = s;
    }
  }
  return true;
}

// Pk = Pi Z S Z^T Pi^T with Z = T^-1 (upper triangular, by back
// substitution) from the first k rows of the factored J.
void backSubstitute(const double* T, const double* S, const int* perm, int k, double* Pk) {
  double Z[9] = {0.0};
  for (int c = 0; c < k; ++c) {
    for (int r = c; r >= 0; --r) {
      double s = r == c ? 1.0 : 0.0;
      for (int q = r + 1; q <= c; ++q) s -= T[r * k + q] * Z[q * k + c];
      Z[r * k + c] = s / T[r * k + r];
    }
  }
  double W[9], Pz[9];
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) {
      double s = 0.0;
      for (int q = 0; q < k; ++q) s += S[a * k + q] * Z[b * k + q];
      W[a * k + b] = s;
    }
  }
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) {
      double s = 0.0;
      for (int q = 0; q < k; ++q) s += Z[a * k + q] * W[q * k + b];
      Pz[a * k + b] = s;
    }
  }
  // Undo the column exchanges.
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b < k; ++b) Pk[perm[a] * k + perm[b]] = Pz[a * k + b];
  }
}

}  // namespace

bool estimatorCovariance(double* J, double* R, double* sourceNoise, int m, int k,
                         double* work, double* Pk) {
  if (m == 2 && k == 2) {
    return twoRowCovariance<double>(J, sourceNoise != nullptr ? sourceNoise : R, Pk);
  }
  double* scale = work;   // m
  double* Gt = work + m;  // (m - k) x k: R22^-1 R21
  if (!scaleRows(J, R, sourceNoise, m, k, scale) || m < k) return false;
  double tau[3];
  int perm[3];
  if (!pivotedQr(J, m, k, tau, perm)) return false;
  reflectBothSides(J, m, k, tau, R);
  if (sourceNoise != nullptr) reflectBothSides(J, m, k, tau, sourceNoise);
  double S[9];
  if (!schurComplement(R, sourceNoise, m, k, Gt, S)) return false;
  backSubstitute(J, S, perm, k, Pk);
  return true;
}

}  // namespace quorvane
