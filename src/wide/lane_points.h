// Listed points into lanes and their covariances back out: the gather and
// scatter of the wide *_Points paths, one lane per point.
#pragma once

#include "core/vec3.h"
#include "wide/lane_traits.h"

namespace quorvane {
namespace wide {

// The LaneTraits<Lanes>::count points T[0..N) as one point in lanes.
template <class Lanes>
Vec3T<Lanes> pointsInLanes(const Vec3* T) {
  using L = LaneTraits<Lanes>;
  constexpr int N = L::count;
  double x[N], y[N], z[N];
  for (int l = 0; l < N; ++l) {
    x[l] = T[l].x;
    y[l] = T[l].y;
    z[l] = T[l].z;
  }
  return {L::load(x), L::load(y), L::load(z)};
}

// The 3 x 3 covariances in lanes, PL[9], written point by point: that of
// lane l at P + 9 l.
template <class Lanes>
void storeCovariances(const Lanes* PL, double* P) {
  using L = LaneTraits<Lanes>;
  constexpr int N = L::count;
  double lane[N];
  for (int e = 0; e < 9; ++e) {
    L::store(lane, PL[e]);
    for (int l = 0; l < N; ++l) P[9 * l + e] = lane[l];
  }
}

}  // namespace wide
}  // namespace quorvane
