// How the wide sweep moves a lane type in and out of memory. Each lane type
// (lanes_avx2.h, and any wider set added beside it) specialises LaneTraits
// with its number of points and its unaligned load and store.
#pragma once

namespace quorvane {

template <class Lanes>
struct LaneTraits;

}  // namespace quorvane
