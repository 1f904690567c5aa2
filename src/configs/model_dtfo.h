// DTFO: one time difference and one frequency difference through two moving
// satellites, with a reference emitter on its own carrier measured the same
// way, so that satellite position and velocity errors enter only through the
// difference of their effects on the emitter and on the reference.
//
// Both differences are taken sat2 minus sat1: the range (time) through sat2
// minus that through sat1, and the frequency f (1 - V.E / c) received through
// sat2 minus that through sat1.
#pragma once

#include "grid_sweep.h"
#include "measurement.h"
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

  // The same, on any number type (lanes.h): the grid sweep evaluates several
  // points at once with it.
  template <class Num>
  void covarianceAt(const Vec3Of<Num>& T, Num* P) const;
  template <class Num>
  static Num gdopOf(const Num* P) {
    return vsqrt((P[0] + P[4]) + P[8]);
  }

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

// Computes a whole grid row four points at a time where the CPU allows
// (false otherwise); the values are those of covariance and gdop.
bool sweepRowWide(const ModelDTFO& model, const SweepRow& row);

template <class Num>
void ModelDTFO::covarianceAt(const Vec3Of<Num>& T, Num* P) const {
  using V = Vec3Of<Num>;
  const V s1 = splat<Num>(pos1), s2 = splat<Num>(pos2);
  const V v1 = splat<Num>(vel1), v2 = splat<Num>(vel2);
  const V u1 = splat<Num>(refLos1), u2 = splat<Num>(refLos2);
  const V k1 = splat<Num>(refGrad1), k2 = splat<Num>(refGrad2);

  const V d1 = s1 - T;
  const V d2 = s2 - T;
  const Num r1 = norm(d1);
  const Num r2 = norm(d2);
  const V e1 = unitFromNorm(d1, r1);
  const V e2 = unitFromNorm(d2, r2);
  const V g1 = frequencyGradient(carrierFreq, r1, crossLineVelocity(v1, e1));
  const V g2 = frequencyGradient(carrierFreq, r2, crossLineVelocity(v2, e2));

  Num H[9];
  setRow(H, 0, e1 - e2);
  setRow(H, 1, g2 - g1);
  setSurfaceRow(T, H + 6);

  Num Qp[9], Qv[9];
  setDiagonal(Qp, satPosVar, satPosVar, satPosVar);
  setDiagonal(Qv, satVelVar, satVelVar, satVelVar);

  // Sensitivities of (r2 - r1, f2 - f1) at the emitter minus the same at the
  // reference, to each satellite's position (A) and velocity (C).
  Num A1[9], A2[9], C1[9], C2[9];
  setDiagonal(A1, 0.0, 0.0, 0.0);
  setDiagonal(A2, 0.0, 0.0, 0.0);
  setDiagonal(C1, 0.0, 0.0, 0.0);
  setDiagonal(C2, 0.0, 0.0, 0.0);
  setRow(A1, 0, u1 - e1);
  setRow(A1, 1, g1 - k1);
  setRow(A2, 0, e2 - u2);
  setRow(A2, 1, k2 - g2);
  setRow(C1, 1, scaled(kappaT, e1) - scaled(kappaR, u1));
  setRow(C2, 1, scaled(kappaR, u2) - scaled(kappaT, e2));

  Num Rtime[9], Rfreq[9], Rm[9];
  setDiagonal(Rtime, rangeVar, 0.0, 0.0);
  setDiagonal(Rfreq, 0.0, freqVar, 0.0);
  for (int k = 0; k < 9; ++k) Rm[k] = Rtime[k] * 2.0 + Rfreq[k] * 2.0;

  Num R[9];
  setDiagonal(R, 0.0, 0.0, 0.0);
  addCongruence(A1, Qp, R);
  addCongruence(A2, Qp, R);
  addCongruence(C1, Qv, R);
  addCongruence(C2, Qv, R);
  for (int k = 0; k < 9; ++k) R[k] = R[k] + Rm[k];

  positionCovariance(H, R, P);
}

}  // namespace quorvane
