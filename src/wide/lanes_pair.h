// Two lane types side by side as one number type: more independent chains
// per step (one group's square roots, divisions and pivot steps overlap the
// other's). Each operation is the halves' own, so every lane keeps its bits.
// The operations are hidden friends, so a plain double converts to the pair.
// Include after the halves' lane types.
#pragma once

#include <type_traits>

#include "core/lanes.h"
#include "wide/lane_traits.h"

namespace quorvane {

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
  // Halves of one mask type are combined first: one test, not two.
  friend bool anyOf(LanesPairMask a) {
    if constexpr (std::is_same<MaskOf<Lo>, MaskOf<Hi>>::value) return anyOf(a.lo | a.hi);
    else return anyOf(a.lo) || anyOf(a.hi);
  }
  friend bool allOf(LanesPairMask a) {
    if constexpr (std::is_same<MaskOf<Lo>, MaskOf<Hi>>::value) return allOf(a.lo & a.hi);
    else return allOf(a.lo) && allOf(a.hi);
  }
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
  friend LanesPair vcopysign(LanesPair a, LanesPair b) {
    return {vcopysign(a.lo, b.lo), vcopysign(a.hi, b.hi)};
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

}  // namespace quorvane
