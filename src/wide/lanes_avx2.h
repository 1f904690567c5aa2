// The lane types of the AVX2 path: V4d, four doubles in one register, V8d,
// eight grid points in two of them, and V12d, twelve in three. Include only
// from a translation unit compiled with -mavx2 (and never -mfma): each
// operation is the plain IEEE operation in every lane, so a lane holds
// exactly the bits that the double arithmetic gives for its point.
#pragma once

#include <immintrin.h>

#include "core/lanes.h"
#include "wide/lane_traits.h"
#include "wide/lanes_pair.h"

namespace quorvane {

struct V4dMask {
  __m256d m;
};

struct V4d {
  __m256d v;
  V4d() = default;
  V4d(__m256d x) : v(x) {}
  V4d(double x) : v(_mm256_set1_pd(x)) {}  // the same value in every lane
};

inline V4d operator+(V4d a, V4d b) { return _mm256_add_pd(a.v, b.v); }
inline V4d operator-(V4d a, V4d b) { return _mm256_sub_pd(a.v, b.v); }
inline V4d operator*(V4d a, V4d b) { return _mm256_mul_pd(a.v, b.v); }
inline V4d operator/(V4d a, V4d b) { return _mm256_div_pd(a.v, b.v); }
// Negation flips the sign bit, as scalar negation does (also of 0 and NaN).
inline V4d operator-(V4d a) { return _mm256_xor_pd(a.v, _mm256_set1_pd(-0.0)); }

inline V4d vsqrt(V4d a) { return _mm256_sqrt_pd(a.v); }
inline V4d vabs(V4d a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v); }

// Ordered, quiet compares: false in a lane where either value is NaN, as
// the scalar > and == are.
inline V4dMask operator>(V4d a, V4d b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ)}; }
inline V4dMask operator==(V4d a, V4d b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }

inline V4dMask operator&(V4dMask a, V4dMask b) { return {_mm256_and_pd(a.m, b.m)}; }
inline V4dMask operator|(V4dMask a, V4dMask b) { return {_mm256_or_pd(a.m, b.m)}; }
inline V4dMask maskNot(V4dMask a) {
  return {_mm256_xor_pd(a.m, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)))};
}
inline bool anyOf(V4dMask a) { return _mm256_movemask_pd(a.m) != 0; }
inline bool allOf(V4dMask a) { return _mm256_movemask_pd(a.m) == 0xf; }

inline V4d select(V4dMask m, V4d a, V4d b) { return _mm256_blendv_pd(b.v, a.v, m.m); }
// vmaxpd is exactly a > b ? a : b (b where either is NaN or both are zeros).
inline V4d greaterOr(V4d a, V4d b) { return _mm256_max_pd(a.v, b.v); }

// The magnitude of a with the sign bit of b, as std::copysign.
inline V4d vcopysign(V4d a, V4d b) {
  const __m256d signBit = _mm256_set1_pd(-0.0);
  return _mm256_or_pd(_mm256_andnot_pd(signBit, a.v), _mm256_and_pd(signBit, b.v));
}

inline V4d loadLanes(const double* p) { return _mm256_loadu_pd(p); }
inline void storeLanes(double* p, V4d a) { _mm256_storeu_pd(p, a.v); }

template <>
struct LaneTraits<V4d> {
  static constexpr int count = 4;
  static V4d load(const double* p) { return loadLanes(p); }
  static void store(double* p, V4d a) { storeLanes(p, a); }
};

// Eight points as two independent registers: the long dependency chain of one
// point (square roots, divisions, the pivot steps) then overlaps with
// another group's.
using V8d = LanesPair<V4d, V4d>;

// Twelve points in three registers.
using V12d = LanesPair<V8d, V4d>;

}  // namespace quorvane
