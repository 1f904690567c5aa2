// 3-vector helpers in the one summation order every model uses. They serve
// both the ECEF point of the interface (Vec3, doubles) and Vec3T of a lane
// type (several points at once): one formula for both.
#pragma once

#include <cmath>
#include <type_traits>

#include "core/lanes.h"
#include "quorvane.h"

namespace quorvane {

using Vec3 = ::EcefPoint;

// A 3-vector of a number type (see lanes.h).
template <class Num>
struct Vec3T {
  Num x, y, z;
};

// The vector type for a number type: the plain ECEF point for double.
template <class Num>
struct Vec3Select {
  using type = Vec3T<Num>;
};
template <>
struct Vec3Select<double> {
  using type = Vec3;
};
template <class Num>
using Vec3Of = typename Vec3Select<Num>::type;

template <class V>
struct IsVec3 : std::false_type {};
template <>
struct IsVec3<Vec3> : std::true_type {};
template <class Num>
struct IsVec3<Vec3T<Num>> : std::true_type {};
template <class V>
using EnableVec3 = std::enable_if_t<IsVec3<V>::value, int>;

// A per-call vector in every lane.
template <class Num>
Vec3Of<Num> splat(const Vec3& v) {
  return {Num(v.x), Num(v.y), Num(v.z)};
}

template <class V, EnableVec3<V> = 0>
inline V operator-(const V& a, const V& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}

template <class K, class V, EnableVec3<V> = 0>
inline V scaled(const K& k, const V& v) {
  return {k * v.x, k * v.y, k * v.z};
}

// Squares summed from the third component to the first: keep this order.
template <class V, EnableVec3<V> = 0>
inline auto norm(const V& v) {
  return vsqrt((v.z * v.z + v.y * v.y) + v.x * v.x);
}

template <class V, EnableVec3<V> = 0>
inline auto dot(const V& a, const V& b) {
  return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

// The reciprocal of the norm multiplied into each component (not a division
// per component), so a zero vector gives NaN (0 * inf).
template <class V, class Num, EnableVec3<V> = 0>
inline V unitFromNorm(const V& v, const Num& length) {
  const Num inv = Num(1.0) / length;
  return {v.x * inv, v.y * inv, v.z * inv};
}

template <class V, EnableVec3<V> = 0>
inline V unit(const V& v) {
  return unitFromNorm(v, norm(v));
}

}  // namespace quorvane
