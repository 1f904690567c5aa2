// The 3x3 matrix kit. A Mat3 is nine doubles row by row, (i, j) at 3i + j.
// Products take their factors first and the destination last; the
// destination must be a third matrix, distinct from both factors.
#pragma once

#include <cmath>
#include <utility>

namespace quorvane {

using Mat3 = double[9];

inline double square(double x) { return x * x; }

// C = A * B, each element accumulated from 0.0 in the order k = 0, 1, 2.
inline void mat3Mul(const double* A, const double* B, double* C) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += A[3 * i + k] * B[3 * k + j];
      C[3 * i + j] = sum;
    }
  }
}

// C = A * B^T, each element accumulated from 0.0 in the order k = 0, 1, 2.
inline void mat3MulTransB(const double* A, const double* B, double* C) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += A[3 * i + k] * B[3 * j + k];
      C[3 * i + j] = sum;
    }
  }
}

// The singularity threshold relative to the matrix's own scale: a remaining
// pivot of at most 2^-52 times the largest input magnitude counts as zero.
constexpr double MAT3_SINGULAR_RELATIVE = 0x1p-52;

// In-place inverse by Gauss-Jordan elimination with full pivoting. Returns
// false when the matrix is singular (relative to its largest entry; an
// all-zero matrix, or one with an infinite entry, counts as singular); M is
// then left part-way reduced and must not be used.
inline bool mat3Invert(double* M) {
  double scale = 0.0;
  for (int e = 0; e < 9; ++e) {
    const double m = std::fabs(M[e]);
    if (m > scale) scale = m;  // NaN entries never compare greater
  }
  const double threshold = MAT3_SINGULAR_RELATIVE * scale;

  int pivotRow[3] = {0, 0, 0};
  int pivotCol[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // Row-major scan; the first of equal magnitudes wins, NaN never does.
    double largest = 0.0;
    for (int i = k; i < 3; ++i) {
      for (int j = k; j < 3; ++j) {
        const double m = std::fabs(M[3 * i + j]);
        if (m > largest) {
          largest = m;
          pivotRow[k] = i;
          pivotCol[k] = j;
        }
      }
    }
    if (!(largest > threshold)) return false;

    if (pivotRow[k] != k) {
      for (int j = 0; j < 3; ++j) std::swap(M[3 * k + j], M[3 * pivotRow[k] + j]);
    }
    if (pivotCol[k] != k) {
      for (int i = 0; i < 3; ++i) std::swap(M[3 * i + k], M[3 * i + pivotCol[k]]);
    }
    const int kk = 3 * k + k;
    M[kk] = 1.0 / M[kk];
    for (int j = 0; j < 3; ++j) {
      if (j != k) M[3 * k + j] = M[3 * k + j] * M[kk];
    }
    for (int i = 0; i < 3; ++i) {
      if (i == k) continue;
      for (int j = 0; j < 3; ++j) {
        if (j != k) M[3 * i + j] = M[3 * i + j] - M[3 * k + j] * M[3 * i + k];
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (i != k) M[3 * i + k] = -(M[3 * i + k] * M[kk]);
    }
  }
  // A column exchange is undone by a row exchange and a row exchange by a
  // column exchange, in reverse step order.
  for (int k = 2; k >= 0; --k) {
    if (pivotCol[k] != k) {
      for (int j = 0; j < 3; ++j) std::swap(M[3 * k + j], M[3 * pivotCol[k] + j]);
    }
    if (pivotRow[k] != k) {
      for (int i = 0; i < 3; ++i) std::swap(M[3 * i + k], M[3 * i + pivotRow[k]]);
    }
  }
  return true;
}

// Fill with NaN: the covariance of a geometry whose Jacobian is singular.
inline void mat3FillNaN(double* M) {
  for (int e = 0; e < 9; ++e) M[e] = std::nan("");
}

}  // namespace quorvane
