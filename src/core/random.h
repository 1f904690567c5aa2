// Counter-based random numbers for Monte Carlo trials: Philox4x64-10 keyed by
// (seed, point), counted by (trial, block), so that any trial's draws are a
// pure function of those four integers, whatever the order, block size,
// thread or process that computes them.
//
// Philox4x64-10 (Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as
// easy as 1, 2, 3", SC 2011): ten rounds on a 256-bit counter under a 128-bit
// key; each round multiplies two of the four words by fixed constants, takes
// the 128-bit products apart and mixes the halves with the other words and
// the key, and the key is bumped by two Weyl constants between rounds.
//
// The stream of one trial is the sequence of 64-bit words of the blocks
// counter = {trial, block, 0, 0} for block = 0, 1, 2, ... under
// key = {seed, point}, four words per block in order.
//
// Uniform deviates: u = ((w >> 12) + 0.5) * 2^-52 for each word w, exact in
// double arithmetic, in [2^-53, 1 - 2^-53]: never 0 or 1. Normal deviates come in pairs from two consecutive
// uniforms u1, u2 by the Box-Muller transform:
//   n1 = sqrt(-2 ln u1) cos(2 pi u2),  n2 = sqrt(-2 ln u1) sin(2 pi u2),
// with 2 pi the double 6.283185307179586, in exactly this order of operations
// (so the bits are those of this build's log, sqrt, cos and sin).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/constants.h"

namespace quorvane {

// Philox4x64 multipliers and Weyl key increments.
constexpr uint64_t PHILOX_M0 = 0xD2E7470EE14C6C93ull;
constexpr uint64_t PHILOX_M1 = 0xCA5A826395121157ull;
constexpr uint64_t PHILOX_W0 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t PHILOX_W1 = 0xBB67AE8584CAA73Bull;
constexpr int PHILOX_ROUNDS = 10;

// The 128-bit product a b as its high and low words.
inline void mulHiLo(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 U128;
  const U128 p = static_cast<U128>(a) * b;
  hi = static_cast<uint64_t>(p >> 64);
  lo = static_cast<uint64_t>(p);
#else
  const uint64_t a0 = a & 0xffffffffull, a1 = a >> 32;
  const uint64_t b0 = b & 0xffffffffull, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffull) + (p10 & 0xffffffffull);
  hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  lo = a * b;
#endif
}

// One Philox4x64-10 block: ctr is replaced by the output.
inline void philox4x64(uint64_t ctr[4], const uint64_t key[2]) {
  uint64_t k0 = key[0], k1 = key[1];
  for (int round = 0; round < PHILOX_ROUNDS; ++round) {
    uint64_t hi0, lo0, hi1, lo1;
    mulHiLo(PHILOX_M0, ctr[0], hi0, lo0);
    mulHiLo(PHILOX_M1, ctr[2], hi1, lo1);
    const uint64_t c0 = hi1 ^ ctr[1] ^ k0;
    const uint64_t c2 = hi0 ^ ctr[3] ^ k1;
    ctr[0] = c0;
    ctr[1] = lo1;
    ctr[2] = c2;
    ctr[3] = lo0;
    k0 += PHILOX_W0;
    k1 += PHILOX_W1;
  }
}

// The draws of one trial: words, uniforms and normals in stream order.
class TrialStream {
 public:
  TrialStream(uint64_t seed, uint64_t point, uint64_t trial)
      : key_{seed, point}, trial_(trial) {}

  uint64_t word() {
    if (used_ == 4) refill();
    return words_[used_++];
  }

  // In (0, 1): the top 52 bits of a word, offset by half a step (53 bits
  // would round the largest up to 1).
  double uniform() { return (static_cast<double>(word() >> 12) + 0.5) * 0x1p-52; }

  // Standard normal deviates, the pair of one Box-Muller transform handed
  // out first cosine, then sine.
  double normal() {
    if (haveSpare_) {
      haveSpare_ = false;
      return spare_;
    }
    const double u1 = uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double t = TWO_PI * u2;
    spare_ = r * std::sin(t);
    haveSpare_ = true;
    return r * std::cos(t);
  }

 private:
  void refill() {
    words_[0] = trial_;
    words_[1] = block_++;
    words_[2] = 0;
    words_[3] = 0;
    philox4x64(words_, key_);
    used_ = 0;
  }

  uint64_t key_[2];
  uint64_t trial_;
  uint64_t block_ = 0;
  uint64_t words_[4] = {0, 0, 0, 0};
  int used_ = 4;
  double spare_ = 0.0;
  bool haveSpare_ = false;
};

}  // namespace quorvane
