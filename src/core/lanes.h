// The number type of the model arithmetic. Every model is written once, as a
// template on its number type: double for one point, or a vector type that
// carries several grid points in lanes (wide/lanes_avx2.h). The vector type
// provides the same IEEE operations, lane by lane, so both give the same bits.
//
// What a number type Num provides, beside + - * / and unary minus:
//   vsqrt(x), vabs(x)                   correctly rounded sqrt, |x|
//   x > y, x == y -> MaskOf<Num>        ordered compares (false with a NaN)
//   select(m, a, b)                     a where m holds, b elsewhere
//   greaterOr(a, b)                     select(a > b, a, b), in one step
//   anyOf(m), allOf(m), maskNot(m),
//   maskAnd(m, n), maskOr(m, n)         on masks
#pragma once

#include <cmath>
#include <utility>

namespace quorvane {

inline double vsqrt(double x) { return std::sqrt(x); }
inline double vabs(double x) { return std::fabs(x); }
inline double select(bool m, double a, double b) { return m ? a : b; }
inline double greaterOr(double a, double b) { return a > b ? a : b; }
inline bool anyOf(bool m) { return m; }
inline bool allOf(bool m) { return m; }
inline bool maskNot(bool m) { return !m; }
inline bool maskAnd(bool a, bool b) { return a && b; }
inline bool maskOr(bool a, bool b) { return a || b; }

// Lane masks combine with & and |; plain bools with && and ||.
template <class Mask>
inline Mask maskAnd(const Mask& a, const Mask& b) {
  return a & b;
}
template <class Mask>
inline Mask maskOr(const Mask& a, const Mask& b) {
  return a | b;
}

// A parameter of this type takes the number type from the other arguments,
// so a plain double (a per-call value) converts to it.
template <class T>
struct Identity {
  using type = T;
};
template <class T>
using NoDeduce = typename Identity<T>::type;

template <class Num>
using MaskOf = decltype(std::declval<Num>() > std::declval<Num>());

}  // namespace quorvane
