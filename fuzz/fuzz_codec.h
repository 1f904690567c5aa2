// Bytes to export arguments and back. The decoder starts from the export's
// realistic base scenario and lets each byte group perturb one field, so that
// the fuzzer spends its time near meaningful inputs as well as on raw bit
// patterns:
//
//   byte 0        the export (mod 6)
//   byte 1        coincidence flags, applied after the fields (below)
//   then, for each field the export reads, in the harness's field order:
//   tag byte      tag % 16: 0-4 keep the base value; 5 NaN; 6 +inf; 7 -inf;
//                 8 +0; 9 -0; 10 base * 2^((b - 128) / 8), one byte b;
//                 11 base + int16 * the field's unit, two bytes; 12 the raw
//                 double, eight bytes (little-endian); 13 -base; 14 +-2^(4 s)
//                 for a signed byte s (sign from the tag's top bit), one
//                 byte; 15 keep.
//   trailer byte  (after every field) bits 0-3: k > 0 passes the export's
//                 k-th pointer argument (quorvane_test::pointersOf) as NULL;
//                 bit 7: the point list of Covariance_Points_* gets a
//                 negative count.
// Missing bytes keep the base values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "export_harness.h"

namespace quorvane_fuzz {

using quorvane_test::Args;
using quorvane_test::Export;
using quorvane_test::Field;
using quorvane_test::Role;

enum Flag : uint8_t {
  kSat2IsSat1 = 1u << 0,
  kSat3IsSat2 = 1u << 1,
  kSat1AtFirstNode = 1u << 2,    // or at the target, for an ellipse
  kStationAtFirstNode = 1u << 3,  // or at the target
  kRefAtFirstNode = 1u << 4,      // or at the target
  kSat2AtRefStation = 1u << 5,
  kAllAtRest = 1u << 6,
  kSwapBounds = 1u << 7,  // latMin <-> latMax and lonMin <-> lonMax
};

enum Tag : uint8_t {
  kKeep = 0,
  kNaN = 5,
  kPlusInf = 6,
  kMinusInf = 7,
  kZero = 8,
  kMinusZero = 9,
  kScaled = 10,
  kShifted = 11,
  kRaw = 12,
  kNegated = 13,
  kPowerOfSixteen = 14,
};

// The step of a kShifted perturbation, by the field's role.
inline double unitOf(Role role) {
  switch (role) {
    case Role::SatPosition: return 1000.0;  // m
    case Role::SatVelocity: return 1.0;     // m/s
    case Role::Site:
    case Role::TargetPlace:
    case Role::Bound:
    case Role::Step: return 0.01;  // degrees (heights: centimetres)
    case Role::TargetHeight: return 1.0;
    case Role::Sigma: return 1e-3;
    case Role::Carrier:
    case Role::RefCarrier: return 1e6;  // Hz
    case Role::Probability: return 1e-4;
  }
  return 1.0;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool more() const { return p_ < end_; }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  bool bytes(void* out, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) {
      p_ = end_;
      return false;
    }
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

inline void setPosition(SatState& s, const EcefPoint& p) {
  s.x = p.x;
  s.y = p.y;
  s.z = p.z;
}

// The decoded arguments; the flags need the ECEF position of a geodetic
// point, which the caller supplies (the library's own conversion).
template <class ToEcef>
Args decode(const uint8_t* data, size_t size, ToEcef toEcef) {
  Reader in(data, size);
  const Export e = static_cast<Export>(in.byte() % quorvane_test::kExportCount);
  const uint8_t flags = in.byte();
  Args a = quorvane_test::baseArgs(e);

  for (const Field& f : quorvane_test::allFields()) {
    if (!quorvane_test::usesField(e, f)) continue;
    if (!in.more()) break;
    const uint8_t tag = in.byte();
    double& v = *f.at(a);
    switch (tag % 16) {
      case kNaN: v = std::nan(""); break;
      case kPlusInf: v = HUGE_VAL; break;
      case kMinusInf: v = -HUGE_VAL; break;
      case kZero: v = 0.0; break;
      case kMinusZero: v = -0.0; break;
      case kScaled: v = v * std::exp2((static_cast<int>(in.byte()) - 128) / 8.0); break;
      case kShifted: {
        int16_t k = 0;
        in.bytes(&k, sizeof k);
        v = v + k * unitOf(f.role);
        break;
      }
      case kRaw: {
        double raw = v;
        in.bytes(&raw, sizeof raw);
        v = raw;
        break;
      }
      case kNegated: v = -v; break;
      case kPowerOfSixteen: {
        const int s = static_cast<int8_t>(in.byte());
        v = (tag & 0x80u ? -1.0 : 1.0) * std::exp2(4.0 * s);
        break;
      }
      default: break;
    }
  }

  const bool map = quorvane_test::isMap(e);
  if (flags & kSwapBounds) {
    std::swap(a.region.latMin, a.region.latMax);
    std::swap(a.region.lonMin, a.region.lonMax);
  }
  const GeoPoint spot = map ? GeoPoint{a.region.lonMin, a.region.latMin, 0.0}
                            : GeoPoint{a.target.lon, a.target.lat, 0.0};
  if (flags & kSat2IsSat1) a.sat2 = a.sat1;
  if (flags & kSat3IsSat2) a.sat3 = a.sat2;
  if (flags & kSat1AtFirstNode) setPosition(a.sat1, toEcef(spot));
  if (flags & kStationAtFirstNode) a.station = spot;
  if (flags & kRefAtFirstNode) a.refStation = spot;
  if (flags & kSat2AtRefStation) setPosition(a.sat2, toEcef(a.refStation));
  if (flags & kAllAtRest) {
    for (SatState* s : {&a.sat1, &a.sat2, &a.sat3}) s->vx = s->vy = s->vz = 0.0;
  }
  const uint8_t trailer = in.byte();
  const std::vector<int> pointers = quorvane_test::pointersOf(e);
  const size_t k = trailer & 0x0fu;
  if (k > 0 && k <= pointers.size()) a.nullPointer = pointers[k - 1];
  a.negativePointCount = (trailer & 0x80u) != 0;
  return a;
}

// The bytes that decode to exactly these arguments (every field raw).
inline std::vector<uint8_t> encode(const Args& a) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(a.which));
  out.push_back(0);
  Args copy = a;
  for (const Field& f : quorvane_test::allFields()) {
    if (!quorvane_test::usesField(a.which, f)) continue;
    out.push_back(kRaw);
    const double v = *f.at(copy);
    uint8_t raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    out.insert(out.end(), raw, raw + sizeof v);
  }
  uint8_t trailer = a.negativePointCount ? 0x80u : 0u;
  const std::vector<int> pointers = quorvane_test::pointersOf(a.which);
  for (size_t k = 0; k < pointers.size(); ++k) {
    if (pointers[k] == a.nullPointer) trailer = static_cast<uint8_t>(trailer | (k + 1));
  }
  if (trailer != 0) out.push_back(trailer);
  return out;
}

}  // namespace quorvane_fuzz
