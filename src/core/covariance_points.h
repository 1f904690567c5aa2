// P at a caller's list of surface points, shared by every Covariance_Points_*
// export. Each point goes through surfaceEcef's arithmetic and the model's
// covariance (one point at a time, or WIDE_POINTS in lanes with the same
// arithmetic), as the grid points and the ellipse targets do, so P carries the
// same bits as the map and the ellipse form there.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/geodetic.h"
#include "core/vec3.h"
#include "quorvane.h"

namespace quorvane {

// The number of points a wide evaluation takes at once.
constexpr int WIDE_POINTS = 8;

// A model may offer covarianceShortcutAt (see measurement.h): P with the
// error budget's structural zeros skipped, and false where that could differ
// from the general model in any bit.
template <class Model, class = void>
struct HasCovarianceShortcut : std::false_type {};
template <class Model>
struct HasCovarianceShortcut<
    Model, std::void_t<decltype(std::declval<const Model&>().template covarianceShortcutAt<double>(
               std::declval<const Vec3&>(), std::declval<double*>()))>> : std::true_type {};

// P at one point: the shortcut where it is exact, else the model's covariance.
template <class Model>
void covarianceAtPoint(const Model& model, const Vec3& T, double* P) {
  if constexpr (HasCovarianceShortcut<Model>::value) {
    if (model.template covarianceShortcutAt<double>(T, P)) return;
  }
  model.covariance(T, P);
}

// The ECEF surface points of a list of (lon, lat) pairs, each with exactly
// the arithmetic and bits of surfaceEcef. The sines and cosines are shared
// where the inputs repeat bit for bit: a latitude equal to the previous
// point's reuses its terms, and along a run of equal latitudes (a row of a
// grid laid out row by row) the k-th longitude reuses the terms of the k-th
// longitude of the previous run when the two are equal. Such a list then
// costs no trigonometry per point after its first row.
class SurfacePoints {
 public:
  // The longitudes of one run remembered; count is the list's length (no
  // memory for a short list, none either if it cannot be had).
  explicit SurfacePoints(int64_t count) {
    if (count > kShortList) {
      runMemory_.reset(new (std::nothrow) Slot[kRunMemory]);
    }
  }

  Vec3 at(double lonDeg, double latDeg) {
    const uint64_t latBits = bitsOf(latDeg), lonBits = bitsOf(lonDeg);
    if (!haveLat_ || latBits != latBits_) {
      latBits_ = latBits;
      latTerms_ = latitudeTerms(latDeg, 0.0);
      haveLat_ = true;
      position_ = 0;
    }
    LongitudeTerms lon;
    Slot* slot = runMemory_ && position_ < kRunMemory ? &runMemory_[position_] : nullptr;
    if (slot != nullptr && position_ < filled_ && slot->lonBits == lonBits) {
      lon = slot->terms;
    } else {
      lon = longitudeTerms(lonDeg);
      if (slot != nullptr) {
        *slot = {lonBits, lon};
        if (position_ == filled_) ++filled_;
      }
    }
    ++position_;
    return ecefFromTerms(latTerms_, lon);
  }

 private:
  static constexpr int64_t kShortList = 64;  // points; shorter lists share only the latitude
  static constexpr int64_t kRunMemory = 4096;  // longitudes per run (96 KB)

  struct Slot {
    uint64_t lonBits;
    LongitudeTerms terms;
  };

  // Bits, not ==: -0.0 == 0.0 but their sines differ, and NaN != NaN.
  static uint64_t bitsOf(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  }

  std::unique_ptr<Slot[]> runMemory_;
  int64_t filled_ = 0;    // slots [0, filled_) hold a longitude
  int64_t position_ = 0;  // the point's place in the current run
  bool haveLat_ = false;
  uint64_t latBits_ = 0;
  LatitudeTerms latTerms_{};
};

// Checks the arguments in the documented order, then builds the model with
// makeModel (called only once every pointer is known good) and writes nine
// doubles per (lon, lat) pair. widePoints(model, T, P) computes WIDE_POINTS
// points at once and returns true, or returns false and leaves them to the
// one-point model. Returns a QUORVANE_* status.
template <class MakeModel, class WidePoints>
int32_t covariancePoints(bool recordsPresent, const double* lonLat, int64_t count,
                         double* covariances, MakeModel&& makeModel,
                         const WidePoints& widePoints) {
  if (!recordsPresent) return QUORVANE_ERROR_NULL_POINTER;
  if (count < 0) return QUORVANE_ERROR_NEGATIVE_COUNT;
  if (count == 0) return QUORVANE_OK;
  if (lonLat == nullptr || covariances == nullptr) return QUORVANE_ERROR_NULL_POINTER;
  const auto model = makeModel();
  // WIDE_POINTS points at a time, the last one repeated in spare lanes. Pointer
  // steps, not 9 * k: no index arithmetic to overflow.
  SurfacePoints surface(count);
  Vec3 T[WIDE_POINTS];
  double P[9 * WIDE_POINTS];
  const double* in = lonLat;
  double* out = covariances;
  for (int64_t done = 0; done < count;) {
    const int n = count - done < WIDE_POINTS ? static_cast<int>(count - done) : WIDE_POINTS;
    for (int l = 0; l < n; ++l) T[l] = surface.at(in[2 * l], in[2 * l + 1]);
    for (int l = n; l < WIDE_POINTS; ++l) T[l] = T[n - 1];
    // A whole group goes straight into the caller's array; a partial one
    // through P, so that nothing is written past the end.
    double* const dest = n == WIDE_POINTS ? out : P;
    if (widePoints(model, T, dest)) {
      if (dest == P) {
        for (int e = 0; e < 9 * n; ++e) out[e] = P[e];
      }
    } else {
      for (int l = 0; l < n; ++l) covarianceAtPoint(model, T[l], out + 9 * l);
    }
    in += 2 * n;
    out += 9 * n;
    done += n;
  }
  return QUORVANE_OK;
}

}  // namespace quorvane
