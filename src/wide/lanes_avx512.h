// The lane types of the AVX-512 path: V8z, eight doubles in one zmm register
// with a k-mask per compare, and V16z, sixteen grid points in two of them.
// Include only from a translation unit compiled with -mavx512f -mavx512dq:
// each operation is the plain IEEE operation in every lane (vdivpd, vsqrtpd;
// no approximate reciprocal, and -ffp-contract=off keeps the FMA units of
// AVX-512F out), so a lane holds exactly the bits of the double arithmetic.
#pragma once

#include <immintrin.h>

#include "core/lanes.h"
#include "wide/lane_traits.h"
#include "wide/lanes_pair.h"

namespace quorvane {

// One bit per lane: the per-lane pivoting of the inversion blends with it
// directly, and anyOf/allOf test it without a move out of the vector unit.
struct V8zMask {
  __mmask8 m;
};

struct V8z {
  __m512d v;
  V8z() = default;
  V8z(__m512d x) : v(x) {}
  V8z(double x) : v(_mm512_set1_pd(x)) {}  // the same value in every lane
};

inline V8z operator+(V8z a, V8z b) { return _mm512_add_pd(a.v, b.v); }
inline V8z operator-(V8z a, V8z b) { return _mm512_sub_pd(a.v, b.v); }
inline V8z operator*(V8z a, V8z b) { return _mm512_mul_pd(a.v, b.v); }
inline V8z operator/(V8z a, V8z b) { return _mm512_div_pd(a.v, b.v); }
// Negation flips the sign bit, as scalar negation does (also of 0 and NaN).
inline V8z operator-(V8z a) { return _mm512_xor_pd(a.v, _mm512_set1_pd(-0.0)); }

// GCC 12's _mm512_sqrt_pd passes an undefined vector as the (unused) masked-off
// source, which its own -Wuninitialized reports once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
inline V8z vsqrt(V8z a) { return _mm512_sqrt_pd(a.v); }
// vmaxpd is exactly a > b ? a : b (b where either is NaN or both are zeros).
inline V8z greaterOr(V8z a, V8z b) { return _mm512_max_pd(a.v, b.v); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
inline V8z vabs(V8z a) { return _mm512_andnot_pd(_mm512_set1_pd(-0.0), a.v); }

// Ordered, quiet compares: false in a lane where either value is NaN, as
// the scalar > and == are.
inline V8zMask operator>(V8z a, V8z b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_GT_OQ)}; }
inline V8zMask operator==(V8z a, V8z b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_EQ_OQ)}; }

inline V8zMask operator&(V8zMask a, V8zMask b) { return {static_cast<__mmask8>(a.m & b.m)}; }
inline V8zMask operator|(V8zMask a, V8zMask b) { return {static_cast<__mmask8>(a.m | b.m)}; }
inline V8zMask maskNot(V8zMask a) { return {static_cast<__mmask8>(~a.m)}; }
inline bool anyOf(V8zMask a) { return a.m != 0; }
inline bool allOf(V8zMask a) { return a.m == 0xff; }

// a where m holds, b elsewhere: the blend takes its second operand at set bits.
inline V8z select(V8zMask m, V8z a, V8z b) { return _mm512_mask_blend_pd(m.m, b.v, a.v); }

// The magnitude of a with the sign bit of b, as std::copysign.
inline V8z vcopysign(V8z a, V8z b) {
  const __m512d signBit = _mm512_set1_pd(-0.0);
  return _mm512_or_pd(_mm512_andnot_pd(signBit, a.v), _mm512_and_pd(signBit, b.v));
}

inline V8z loadLanes(const double* p) { return _mm512_loadu_pd(p); }
inline void storeLanes(double* p, V8z a) { _mm512_storeu_pd(p, a.v); }

template <>
struct LaneTraits<V8z> {
  static constexpr int count = 8;
  static V8z load(const double* p) { return loadLanes(p); }
  static void store(double* p, V8z a) { storeLanes(p, a); }
};

// Sixteen points as two independent registers: one group's chain of square
// roots, divisions and pivot steps overlaps the other's. 32 zmm registers
// hold the two 3x3 matrices of the inversion with room to spare.
using V16z = LanesPair<V8z, V8z>;

}  // namespace quorvane
