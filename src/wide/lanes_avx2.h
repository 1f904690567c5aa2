// The lane types of the AVX2 path: V4d, four doubles in one register, and
// V8d, eight grid points in two of them. Include only from a translation unit
// compiled with -mavx2 (and never -mfma): each operation is the plain IEEE
// operation in every lane, so a lane holds exactly the bits that the double
// arithmetic gives for its point.
#pragma once

#include <immintrin.h>

#include "core/lanes.h"
#include "wide/lane_traits.h"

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

// Eight points as two independent registers: the long dependency chain of one
// point (square roots, divisions, the pivot steps) then overlaps with
// another group's.
struct V8dMask {
  V4dMask lo, hi;
};

struct V8d {
  V4d lo, hi;
  V8d() = default;
  V8d(V4d a, V4d b) : lo(a), hi(b) {}
  V8d(double x) : lo(x), hi(x) {}
};

inline V8d operator+(V8d a, V8d b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline V8d operator-(V8d a, V8d b) { return {a.lo - b.lo, a.hi - b.hi}; }
inline V8d operator*(V8d a, V8d b) { return {a.lo * b.lo, a.hi * b.hi}; }
inline V8d operator/(V8d a, V8d b) { return {a.lo / b.lo, a.hi / b.hi}; }
inline V8d operator-(V8d a) { return {-a.lo, -a.hi}; }
inline V8d vsqrt(V8d a) { return {vsqrt(a.lo), vsqrt(a.hi)}; }
inline V8d vabs(V8d a) { return {vabs(a.lo), vabs(a.hi)}; }
inline V8dMask operator>(V8d a, V8d b) { return {a.lo > b.lo, a.hi > b.hi}; }
inline V8dMask operator==(V8d a, V8d b) { return {a.lo == b.lo, a.hi == b.hi}; }
inline V8dMask operator&(V8dMask a, V8dMask b) { return {a.lo & b.lo, a.hi & b.hi}; }
inline V8dMask operator|(V8dMask a, V8dMask b) { return {a.lo | b.lo, a.hi | b.hi}; }
inline V8dMask maskNot(V8dMask a) { return {maskNot(a.lo), maskNot(a.hi)}; }
inline bool anyOf(V8dMask a) { return anyOf(a.lo | a.hi); }
inline bool allOf(V8dMask a) { return allOf(a.lo & a.hi); }
inline V8d greaterOr(V8d a, V8d b) { return {greaterOr(a.lo, b.lo), greaterOr(a.hi, b.hi)}; }
inline V8d select(V8dMask m, V8d a, V8d b) {
  return {select(m.lo, a.lo, b.lo), select(m.hi, a.hi, b.hi)};
}
inline V8d vcopysign(V8d a, V8d b) { return {vcopysign(a.lo, b.lo), vcopysign(a.hi, b.hi)}; }
inline V8d loadLanes8(const double* p) { return {loadLanes(p), loadLanes(p + 4)}; }
inline void storeLanes8(double* p, V8d a) {
  storeLanes(p, a.lo);
  storeLanes(p + 4, a.hi);
}

template <>
struct LaneTraits<V4d> {
  static constexpr int count = 4;
  static V4d load(const double* p) { return loadLanes(p); }
  static void store(double* p, V4d a) { storeLanes(p, a); }
};

template <>
struct LaneTraits<V8d> {
  static constexpr int count = 8;
  static V8d load(const double* p) { return loadLanes8(p); }
  static void store(double* p, V8d a) { storeLanes8(p, a); }
};

// Two lane types side by side as one: more independent chains per step. The
// operations are hidden friends, so a plain double converts to the pair.
template <class Lo, class Hi>
struct LanesPairMask {
  MaskOf<Lo> lo;
  MaskOf<Hi> hi;
  friend LanesPairMask operator&(LanesPairMask a, LanesPairMask b) {
    return {a.lo & b.lo, a.hi & b.hi};
  }
  friend LanesPairMask operator|(LanesPairMask a, LanesPairMask b) {
    return {a.lo | b.lo, a.hi | b.hi};
  }
  friend LanesPairMask maskNot(LanesPairMask a) { return {maskNot(a.lo), maskNot(a.hi)}; }
  friend bool anyOf(LanesPairMask a) { return anyOf(a.lo) || anyOf(a.hi); }
  friend bool allOf(LanesPairMask a) { return allOf(a.lo) && allOf(a.hi); }
};

template <class Lo, class Hi>
struct LanesPair {
  using Mask = LanesPairMask<Lo, Hi>;
  Lo lo;
  Hi hi;
  LanesPair() = default;
  LanesPair(Lo a, Hi b) : lo(a), hi(b) {}
  LanesPair(double x) : lo(x), hi(x) {}
  friend LanesPair operator+(LanesPair a, LanesPair b) { return {a.lo + b.lo, a.hi + b.hi}; }
  friend LanesPair operator-(LanesPair a, LanesPair b) { return {a.lo - b.lo, a.hi - b.hi}; }
  friend LanesPair operator*(LanesPair a, LanesPair b) { return {a.lo * b.lo, a.hi * b.hi}; }
  friend LanesPair operator/(LanesPair a, LanesPair b) { return {a.lo / b.lo, a.hi / b.hi}; }
  friend LanesPair operator-(LanesPair a) { return {-a.lo, -a.hi}; }
  friend LanesPair vsqrt(LanesPair a) { return {vsqrt(a.lo), vsqrt(a.hi)}; }
  friend LanesPair vabs(LanesPair a) { return {vabs(a.lo), vabs(a.hi)}; }
  friend Mask operator>(LanesPair a, LanesPair b) { return {a.lo > b.lo, a.hi > b.hi}; }
  friend Mask operator==(LanesPair a, LanesPair b) { return {a.lo == b.lo, a.hi == b.hi}; }
  friend LanesPair greaterOr(LanesPair a, LanesPair b) {
    return {greaterOr(a.lo, b.lo), greaterOr(a.hi, b.hi)};
  }
  friend LanesPair select(Mask m, LanesPair a, LanesPair b) {
    return {select(m.lo, a.lo, b.lo), select(m.hi, a.hi, b.hi)};
  }
};

template <class Lo, class Hi>
struct LaneTraits<LanesPair<Lo, Hi>> {
  static constexpr int count = LaneTraits<Lo>::count + LaneTraits<Hi>::count;
  static LanesPair<Lo, Hi> load(const double* p) {
    return {LaneTraits<Lo>::load(p), LaneTraits<Hi>::load(p + LaneTraits<Lo>::count)};
  }
  static void store(double* p, LanesPair<Lo, Hi> a) {
    LaneTraits<Lo>::store(p, a.lo);
    LaneTraits<Hi>::store(p + LaneTraits<Lo>::count, a.hi);
  }
};

// Twelve points in three registers.
using V12d = LanesPair<V8d, V4d>;

}  // namespace quorvane
