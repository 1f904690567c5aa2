// 3-vector helpers in the one summation order every model uses.
#pragma once

#include <cmath>

#include "quorvane.h"

namespace quorvane {

using Vec3 = ::EcefPoint;

inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

inline Vec3 scaled(double k, const Vec3& v) { return {k * v.x, k * v.y, k * v.z}; }

// Squares summed from the third component to the first: keep this order.
inline double norm(const Vec3& v) { return std::sqrt((v.z * v.z + v.y * v.y) + v.x * v.x); }

inline double dot(const Vec3& a, const Vec3& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

// The reciprocal of the norm multiplied into each component (not a division
// per component), so a zero vector gives NaN (0 * inf).
inline Vec3 unitFromNorm(const Vec3& v, double length) {
  const double inv = 1.0 / length;
  return {v.x * inv, v.y * inv, v.z * inv};
}

inline Vec3 unit(const Vec3& v) { return unitFromNorm(v, norm(v)); }

}  // namespace quorvane
