// A constellation's measurement noise from its signal: at each point the
// slant ranges give every sensor's SNR by the link budget, and every
// difference's SNRs its cross-ambiguity bound, output SNR and the parts of
// its variance (each end's channel, and the pair's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/signal.h"
#include "quorvane.h"

namespace quorvane {

// d's signal part, or NULL: the first part of kind QUORVANE_PART_SIGNAL
// among at most QUORVANE_PART_MAX_COUNT (a longer list is refused by the
// check of the parts).
inline const ConstellationSignal* constellationSignal(const ConstellationDescription& d) {
  if (d.version != QUORVANE_CONSTELLATION_VERSION_PARTS ||
      d.size != static_cast<int32_t>(sizeof(ConstellationWithParts))) {
    return nullptr;
  }
  const ConstellationPart* p = reinterpret_cast<const ConstellationWithParts*>(&d)->parts;
  for (int count = 0; p != nullptr && count < QUORVANE_PART_MAX_COUNT; p = p->next, ++count) {
    if (p->kind == QUORVANE_PART_SIGNAL) return reinterpret_cast<const ConstellationSignal*>(p);
  }
  return nullptr;
}

// QUORVANE_OK, or the first fault of a signal part of d (d itself checked
// up to its parts): its arrays (QUORVANE_ERROR_NULL_POINTER), its values
// (QUORVANE_ERROR_SIGNAL), then under shared noise two differences on one
// channel with different terms (QUORVANE_ERROR_SHARED_SIGMA).
int32_t checkConstellationSignal(const ConstellationDescription& d,
                                 const ConstellationSignal& signal);

class ConstellationSignalNoise {
 public:
  // d and its signal checked.
  explicit ConstellationSignalNoise(const ConstellationDescription& d);

  // One difference at one point: its channels' SNRs (linear), its bound
  // (output SNR in dB, the sigma in s or Hz, NaN below the threshold), and
  // its variance in parts, as a range (m^2) for a time difference or in
  // Hz^2: each end's channel K / g and the pair's K / (g1 g2), so that the
  // variance is (endA + endB) + pair.
  struct Difference {
    double snrA, snrB;
    double outputSnrDb;
    double sigma;
    double endA, endB, pair;
    bool above;
  };

  // range[s]: the slant range (m) from the emitter to sensor s. Fills
  // out[m] for every measurement m of the description; returns whether
  // every one clears its threshold.
  bool evaluate(const double* range, Difference* out) const;

  size_t measurementCount() const { return meas_.size(); }

 private:
  // The link budget in linear terms: C/N0 = gain / d^2 (Hz) with
  // gain = 10^((EIRP - losses + G/T - k) / 10) (c / (4 pi f))^2, combined
  // with a downlink as 1 / (1 / up + downInverse).
  struct Link {
    double gain;         // Hz m^2
    double downInverse;  // 1 / (C/N0)_down (1/Hz); 0 without a downlink
  };
  struct Meas {
    bool difference;  // a time or frequency difference (an angle takes no bound)
    bool tdoa;
    int a, b;
    SignalTerms terms;
    double varianceScale;  // K as a range (m^2) or in Hz^2
  };
  std::vector<Link> links_;
  std::vector<Meas> meas_;
  mutable std::vector<double> cn0_;  // per sensor, at the point (Hz)
};

}  // namespace quorvane
