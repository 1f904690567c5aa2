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

namespace mat3_detail {

// Where a lane takes its pivot among three rows (or columns) 0, 1, 2: at 1
// where first holds, at 2 where second holds (which overrides), else at 0.
template <class Mask>
struct Choice {
  Mask first, second;
};

// Exchanges a and b in the lanes where m holds.
template <class Num, class Mask>
inline void exchangeWhere(const Mask& m, Num& a, Num& b) {
  const Num t = a;
  a = select(m, b, t);
  b = select(m, t, b);
}

// Entry 0 of each triple exchanged with entry 1 or 2, as c chooses: the
// triples are M[t * along + {0, 1, 2} * step] for t = 0, 1, 2, so (step,
// along) = (3, 1) exchanges rows and (1, 3) columns.
template <class Num, class Mask>
inline void exchangeFirst(const Choice<Mask>& c, Num* M, int step, int along) {
  if (!anyOf(maskOr(c.first, c.second))) return;
  const Mask onlyFirst = maskAnd(c.first, maskNot(c.second));
  QUORVANE_UNROLL
  for (int t = 0; t < 3; ++t) {
    Num& x0 = M[t * along];
    Num& x1 = M[t * along + step];
    Num& x2 = M[t * along + 2 * step];
    const Num a = x0;
    x0 = select(c.second, x2, select(c.first, x1, a));
    x1 = select(onlyFirst, a, x1);
    x2 = select(c.second, a, x2);
  }
}

// Entries 1 and 2 of each triple (as above) exchanged where m holds.
template <class Num, class Mask>
inline void exchangeLast(const Mask& m, Num* M, int step, int along) {
  if (!anyOf(m)) return;
  QUORVANE_UNROLL
  for (int t = 0; t < 3; ++t) exchangeWhere(m, M[t * along + step], M[t * along + 2 * step]);
}

// One Gauss-Jordan step about the pivot (k, k), the exchanges made.
template <class Num>
inline void eliminate(Num* M, int k) {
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

}  // namespace mat3_detail

// In-place inverse by Gauss-Jordan elimination with full pivoting. Returns
// false when the matrix is singular (relative to its largest entry; an
// all-zero matrix, or one with an infinite entry, counts as singular); M is
// then left part-way reduced and must not be used.
//
// With a lane type the result is the mask of the lanes that inverted; the
// lanes found singular go on with meaningless values until every lane is.
// The pivot of a lane is the one a row-major scan picks: strictly greater
// magnitude, the first in row-major order among equals, never a NaN. It is
// found without the scan: the first row whose largest magnitude is the
// largest of all (the rows' maxima, NaN read as zero, compared strictly in
// order), then in that row, once it is exchanged into place, the first column
// that holds it. Both are the scan's choice wherever the matrix is regular,
// and the largest magnitude of step 0 is the matrix's scale.
template <class Num>
inline MaskOf<Num> mat3Invert(Num* M) {
  using Mask = MaskOf<Num>;
  using mat3_detail::Choice;
  const Num zero(0.0);

  // Step 0: the row of the pivot from the rows' maxima.
  Num rowMax[3];
  QUORVANE_UNROLL
  for (int i = 0; i < 3; ++i) {
    Num largest = zero;  // NaN entries never compare greater
    QUORVANE_UNROLL
    for (int j = 0; j < 3; ++j) largest = greaterOr(vabs(M[3 * i + j]), largest);
    rowMax[i] = largest;
  }
  const Num upperMax = greaterOr(rowMax[1], rowMax[0]);
  const Num scale = greaterOr(rowMax[2], upperMax);
  const Num threshold = Num(MAT3_SINGULAR_RELATIVE) * scale;
  Mask regular = scale > threshold;
  if (!anyOf(regular)) return regular;
  const Choice<Mask> row0{rowMax[1] > rowMax[0], rowMax[2] > upperMax};
  mat3_detail::exchangeFirst(row0, M, 3, 1);
  // Its column: the first in the pivot row that holds the largest magnitude.
  const Num a0 = greaterOr(vabs(M[0]), zero);
  const Num a01 = greaterOr(vabs(M[1]), a0);
  const Choice<Mask> col0{vabs(M[1]) > a0, vabs(M[2]) > a01};
  mat3_detail::exchangeFirst(col0, M, 1, 3);
  mat3_detail::eliminate(M, 0);

  // Step 1, on rows and columns 1 and 2.
  const Num row1Max = greaterOr(vabs(M[5]), greaterOr(vabs(M[4]), zero));
  const Num row2Max = greaterOr(vabs(M[8]), greaterOr(vabs(M[7]), zero));
  regular = maskAnd(regular, greaterOr(row2Max, row1Max) > threshold);
  if (!anyOf(regular)) return regular;
  const Mask row1 = row2Max > row1Max;
  mat3_detail::exchangeLast(row1, M, 3, 1);
  const Mask col1 = vabs(M[5]) > greaterOr(vabs(M[4]), zero);
  mat3_detail::exchangeLast(col1, M, 1, 3);
  mat3_detail::eliminate(M, 1);

  // Step 2: the last entry is the pivot.
  regular = maskAnd(regular, greaterOr(vabs(M[8]), zero) > threshold);
  if (!anyOf(regular)) return regular;
  mat3_detail::eliminate(M, 2);

  // A column exchange is undone by a row exchange and a row exchange by a
  // column exchange, in reverse step order.
  mat3_detail::exchangeLast(col1, M, 3, 1);
  mat3_detail::exchangeLast(row1, M, 1, 3);
  mat3_detail::exchangeFirst(col0, M, 3, 1);
  mat3_detail::exchangeFirst(row0, M, 1, 3);
  return regular;
}

// Fill with NaN: the covariance of a geometry whose Jacobian is singular.
template <class Num>
inline void mat3FillNaN(Num* M) {
  for (int e = 0; e < 9; ++e) M[e] = Num(std::nan(""));
}

}  // namespace quorvane
