// The 3x3 matrix kit. A matrix is nine numbers row by row, (i, j) at 3i + j.
// Products take their factors first and the destination last; the
// destination must be a third matrix, distinct from both factors.
#pragma once

#include <cmath>
#include <utility>

#include "core/lanes.h"

namespace quorvane {

// Every operation is a template on its number type (lanes.h): double for one
// matrix, a lane type for several at once.

template <class Num>
inline Num square(Num x) {
  return x * x;
}

// C = A * B, each element accumulated from 0.0 in the order k = 0, 1, 2.
template <class Num>
inline void mat3Mul(const Num* A, const Num* B, Num* C) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Num sum = 0.0;
      for (int k = 0; k < 3; ++k) sum = sum + A[3 * i + k] * B[3 * k + j];
      C[3 * i + j] = sum;
    }
  }
}

// C = A * B^T, each element accumulated from 0.0 in the order k = 0, 1, 2.
template <class Num>
inline void mat3MulTransB(const Num* A, const Num* B, Num* C) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Num sum = 0.0;
      for (int k = 0; k < 3; ++k) sum = sum + A[3 * i + k] * B[3 * j + k];
      C[3 * i + j] = sum;
    }
  }
}

// Every loop of the inverse runs a fixed 3 (or fewer) times; fully unrolled,
// the matrix stays in registers, which matters with lanes.
#if defined(__GNUC__)
#define QUORVANE_UNROLL _Pragma("GCC unroll 3")
#else
#define QUORVANE_UNROLL
#endif

// The singularity threshold relative to the matrix's own scale: a remaining
// pivot of at most 2^-52 times the largest input magnitude counts as zero.
constexpr double MAT3_SINGULAR_RELATIVE = 0x1p-52;

// Exchanges rows (or columns) a and b where m holds: a blend, so each lane
// makes its own exchange and no branch depends on the data.
template <class Num, class Mask>
inline void exchangeWhere(const Mask& m, Num* M, int a, int b, int stride, int along) {
  for (int t = 0; t < 3; ++t) {
    Num& x = M[a * stride + t * along];
    Num& y = M[b * stride + t * along];
    const Num xa = x;
    x = select(m, y, xa);
    y = select(m, xa, y);
  }
}

template <class Num, class Mask>
inline void exchangeRowsWhere(const Mask& m, Num* M, int a, int b) {
  if (anyOf(m)) exchangeWhere(m, M, a, b, 3, 1);
}

template <class Num, class Mask>
inline void exchangeColumnsWhere(const Mask& m, Num* M, int a, int b) {
  if (anyOf(m)) exchangeWhere(m, M, a, b, 1, 3);
}

// In-place inverse by Gauss-Jordan elimination with full pivoting. Returns
// false when the matrix is singular (relative to its largest entry; an
// all-zero matrix, or one with an infinite entry, counts as singular); M is
// then left part-way reduced and must not be used.
//
// With a lane type the result is the mask of the lanes that inverted; the
// lanes found singular go on with meaningless values until every lane is.
// The pivot of a lane is the one the scalar scan picks: strictly greater
// magnitude, the first in row-major order among equals, never a NaN.
template <class Num>
inline MaskOf<Num> mat3Invert(Num* M) {
  Num scale = 0.0;
  QUORVANE_UNROLL
  for (int e = 0; e < 9; ++e) {
    scale = greaterOr(vabs(M[e]), scale);  // NaN entries never compare greater
  }
  const Num threshold = Num(MAT3_SINGULAR_RELATIVE) * scale;

  // Pivot positions as small whole numbers, one per lane.
  Num pivotRow[3] = {0.0, 1.0, 2.0};
  Num pivotCol[3] = {0.0, 1.0, 2.0};
  MaskOf<Num> regular = Num(1.0) > Num(0.0);
  QUORVANE_UNROLL
  for (int k = 0; k < 3; ++k) {
    // Row-major scan; the first of equal magnitudes wins, NaN never does.
    Num largest = 0.0;
    QUORVANE_UNROLL
    for (int i = k; i < 3; ++i) {
      QUORVANE_UNROLL
      for (int j = k; j < 3; ++j) {
        const Num m = vabs(M[3 * i + j]);
        const MaskOf<Num> greater = m > largest;
        largest = greaterOr(m, largest);
        pivotRow[k] = select(greater, Num(double(i)), pivotRow[k]);
        pivotCol[k] = select(greater, Num(double(j)), pivotCol[k]);
      }
    }
    regular = maskAnd(regular, largest > threshold);
    if (!anyOf(regular)) return regular;

    QUORVANE_UNROLL
    for (int r = k + 1; r < 3; ++r) exchangeRowsWhere(pivotRow[k] == Num(double(r)), M, k, r);
    QUORVANE_UNROLL
    for (int c = k + 1; c < 3; ++c) exchangeColumnsWhere(pivotCol[k] == Num(double(c)), M, k, c);
    const int kk = 3 * k + k;
    M[kk] = Num(1.0) / M[kk];
    QUORVANE_UNROLL
    for (int j = 0; j < 3; ++j) {
      if (j != k) M[3 * k + j] = M[3 * k + j] * M[kk];
    }
    QUORVANE_UNROLL
    for (int i = 0; i < 3; ++i) {
      if (i == k) continue;
      QUORVANE_UNROLL
      for (int j = 0; j < 3; ++j) {
        if (j != k) M[3 * i + j] = M[3 * i + j] - M[3 * k + j] * M[3 * i + k];
      }
    }
    QUORVANE_UNROLL
    for (int i = 0; i < 3; ++i) {
      if (i != k) M[3 * i + k] = -(M[3 * i + k] * M[kk]);
    }
  }
  // A column exchange is undone by a row exchange and a row exchange by a
  // column exchange, in reverse step order.
  QUORVANE_UNROLL
  for (int k = 2; k >= 0; --k) {
    QUORVANE_UNROLL
    for (int r = k + 1; r < 3; ++r) exchangeRowsWhere(pivotCol[k] == Num(double(r)), M, k, r);
    QUORVANE_UNROLL
    for (int c = k + 1; c < 3; ++c) exchangeColumnsWhere(pivotRow[k] == Num(double(c)), M, k, c);
  }
  return regular;
}

// Fill with NaN: the covariance of a geometry whose Jacobian is singular.
template <class Num>
inline void mat3FillNaN(Num* M) {
  for (int e = 0; e < 9; ++e) M[e] = Num(std::nan(""));
}

}  // namespace quorvane
