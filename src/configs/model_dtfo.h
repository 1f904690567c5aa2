// DTFO: one time difference and one frequency difference through two moving
// satellites, with a reference emitter on its own carrier measured the same
// way, so that satellite position and velocity errors enter only through the
// difference of their effects on the emitter and on the reference.
//
// Both differences are taken sat2 minus sat1: the range (time) through sat2
// minus that through sat1, and the frequency f (1 - V.E / c) received through
// sat2 minus that through sat1.
#pragma once

#include "quorvane.h"
#include "vec3.h"

namespace quorvane {

class ModelDTFO {
 public:
  ModelDTFO(const SatState& sat1, const SatState& sat2, const GeoPoint& refStation,
            double sigmaTime, double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
            double carrierFreq, double refCarrierFreq);

  void covariance(const Vec3& T, double* P) const;

  // sqrt of the trace, summed P00, P11, then P22: keep this order.
  static double gdop(const double* P);

  Vec3 pos1, pos2, vel1, vel2;  // S1, S2, V1, V2
  Vec3 refEcef;                 // P0
  double refRange1, refRange2;  // rho1, rho2 (m)
  Vec3 refLos1, refLos2;        // U1, U2
  Vec3 refGrad1, refGrad2;      // K1, K2: frequency gradients at the reference (Hz/m)
  double rangeVar;              // (sigmaTime * c)^2 (m^2)
  double freqVar;               // sigmaFreq^2 (Hz^2)
  double satPosVar, satVelVar;  // (m^2), (m^2/s^2)
  double carrierFreq, refCarrierFreq;
  double kappaT, kappaR;        // carrier / c (Hz s/m)
};

}  // namespace quorvane
