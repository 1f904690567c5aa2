// DTFO: one time difference and one frequency difference through two moving
// satellites, with a reference emitter on its own carrier measured the same
// way, so that satellite position and velocity errors enter only through the
// difference of their effects on the emitter and on the reference.
//
// Both differences are taken sat2 minus sat1: the range (time) through sat2
// minus that through sat1, and the frequency f (1 - V.E / c) received through
// sat2 minus that through sat1.
#pragma once

#include "core/measurement.h"
#include "core/vec3.h"
#include "quorvane.h"

namespace quorvane {

class ModelDTFO {
 public:
  ModelDTFO(const SatState& sat1, const SatState& sat2, const GeoPoint& refStation,
            double sigmaTime, double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
            double carrierFreq, double refCarrierFreq);

  void covariance(const Vec3& T, double* P) const;

  // sqrt of the trace, as gdopOf (measurement.h) sums it.
  static double gdop(const double* P) { return gdopOf(P); }

  // The same, on any number type (lanes.h): the grid sweep evaluates several
  // points at once with it.
  template <class Num>
  void covarianceAt(const Vec3Of<Num>& T, Num* P) const;

  // The grid value by the shortcut of measurement.h; false when a lane
  // needs the general path (covarianceAt, then gdopOf) to keep its bits.
  template <class Num>
  bool gdopShortcutAt(const Vec3Of<Num>& T, Num* gdop) const;

  // All of P by the same shortcut; false when a lane needs covarianceAt.
  template <class Num>
  bool covarianceShortcutAt(const Vec3Of<Num>& T, Num* P) const;

  // What a point contributes: the Jacobian H and the nonzero rows of the
  // sensitivities, rows 0 and 1 of A1 and A2 and row 1 of C1 and C2.
  template <class Num>
  struct Geometry {
    Num H[9];
    Vec3Of<Num> a10, a11, a20, a21, c1, c2;
  };
  template <class Num>
  Geometry<Num> geometryAt(const Vec3Of<Num>& T) const;
  // R's upper-left block {R00, R01, R10, R11} by the shortcut of
  // measurement.h, and the lanes where every skipped product is finite.
  template <class Num>
  MaskOf<Num> noiseBlockAt(const Geometry<Num>& g, Num* block) const;
  // Rm = diag(2 rangeVar, 2 freqVar, 0), formed element by element.
  template <class Num>
  void measurementNoise(Num* Rm) const;

  Vec3 pos1, pos2, vel1, vel2;  // S1, S2, V1, V2
  Vec3 refEcef;                 // P0
  double refRange1, refRange2;  // rho1, rho2 (m)
  Vec3 refLos1, refLos2;        // U1, U2
  Vec3 refGrad1, refGrad2;      // K1, K2: frequency gradients at the reference (Hz/m)
  double rangeVar;              // (sigmaTime * c)^2 (m^2)
  double freqVar;               // sigmaFreq^2 (Hz^2)
  double satPosVar, satVelVar;  // (m^2), (m^2/s^2)
  double carrierFreq, refCarrierFreq;
  double carrierOverC, refCarrierOverC;  // carrier / c (Hz s/m)
};

template <class Num>
ModelDTFO::Geometry<Num> ModelDTFO::geometryAt(const Vec3Of<Num>& T) const {
  using V = Vec3Of<Num>;
  const V u1 = splat<Num>(refLos1), u2 = splat<Num>(refLos2);

  const V d1 = splat<Num>(pos1) - T;
  const V d2 = splat<Num>(pos2) - T;
  const Num r1 = norm(d1);
  const Num r2 = norm(d2);
  const V e1 = unitFromNorm(d1, r1);
  const V e2 = unitFromNorm(d2, r2);
  const V g1 = frequencyGradient(carrierFreq, r1, crossLineVelocity(splat<Num>(vel1), e1));
  const V g2 = frequencyGradient(carrierFreq, r2, crossLineVelocity(splat<Num>(vel2), e2));

  Geometry<Num> g;
  setRow(g.H, 0, e1 - e2);
  setRow(g.H, 1, g2 - g1);
  setSurfaceRow(T, g.H + 6);
  // Sensitivities of (r2 - r1, f2 - f1) at the emitter minus the same at the
  // reference, to each satellite's position (A) and velocity (C).
  g.a10 = u1 - e1;
  g.a11 = g1 - splat<Num>(refGrad1);
  g.a20 = e2 - u2;
  g.a21 = splat<Num>(refGrad2) - g2;
  g.c1 = scaled(carrierOverC, e1) - scaled(refCarrierOverC, u1);
  g.c2 = scaled(refCarrierOverC, u2) - scaled(carrierOverC, e2);
  return g;
}

template <class Num>
void ModelDTFO::covarianceAt(const Vec3Of<Num>& T, Num* P) const {
  Geometry<Num> g = geometryAt<Num>(T);

  Num Qp[9], Qv[9];
  setDiagonal(Qp, satPosVar, satPosVar, satPosVar);
  setDiagonal(Qv, satVelVar, satVelVar, satVelVar);

  Num A1[9], A2[9], C1[9], C2[9];
  setDiagonal(A1, 0.0, 0.0, 0.0);
  setDiagonal(A2, 0.0, 0.0, 0.0);
  setDiagonal(C1, 0.0, 0.0, 0.0);
  setDiagonal(C2, 0.0, 0.0, 0.0);
  setRow(A1, 0, g.a10);
  setRow(A1, 1, g.a11);
  setRow(A2, 0, g.a20);
  setRow(A2, 1, g.a21);
  setRow(C1, 1, g.c1);
  setRow(C2, 1, g.c2);

  Num Rm[9];
  measurementNoise(Rm);

  Num R[9];
  setDiagonal(R, 0.0, 0.0, 0.0);
  addCongruence(A1, Qp, R);
  addCongruence(A2, Qp, R);
  addCongruence(C1, Qv, R);
  addCongruence(C2, Qv, R);
  for (int k = 0; k < 9; ++k) R[k] = R[k] + Rm[k];

  positionCovariance(g.H, R, P);
}

template <class Num>
void ModelDTFO::measurementNoise(Num* Rm) const {
  Num Rtime[9], Rfreq[9];
  setDiagonal(Rtime, rangeVar, 0.0, 0.0);
  setDiagonal(Rfreq, 0.0, freqVar, 0.0);
  for (int k = 0; k < 9; ++k) Rm[k] = Rtime[k] * 2.0 + Rfreq[k] * 2.0;
}

template <class Num>
MaskOf<Num> ModelDTFO::noiseBlockAt(const Geometry<Num>& g, Num* block) const {
  const Num qp(satPosVar), qv(satVelVar);
  const auto pa10 = scaled(qp, g.a10), pa11 = scaled(qp, g.a11);
  const auto pa20 = scaled(qp, g.a20), pa21 = scaled(qp, g.a21);
  const auto vc1 = scaled(qv, g.c1), vc2 = scaled(qv, g.c2);
  double Rm[9];
  measurementNoise(Rm);
  // R's block: A1, A2, C1, C2 in this order; C1 and C2 touch R11 only.
  block[0] = (congruenceEntry(g.a10, pa10) + congruenceEntry(g.a20, pa20)) + Rm[0];
  block[1] = (congruenceEntry(g.a10, pa11) + congruenceEntry(g.a20, pa21)) + Rm[1];
  block[2] = (congruenceEntry(g.a11, pa10) + congruenceEntry(g.a21, pa20)) + Rm[3];
  block[3] = (((congruenceEntry(g.a11, pa11) + congruenceEntry(g.a21, pa21)) +
               congruenceEntry(g.c1, vc1)) +
              congruenceEntry(g.c2, vc2)) +
             Rm[4];
  return finiteLanes(pa10, pa11, pa20, pa21, vc1, vc2);
}

template <class Num>
bool ModelDTFO::gdopShortcutAt(const Vec3Of<Num>& T, Num* gdop) const {
  Geometry<Num> g = geometryAt<Num>(T);
  Num block[4];
  const MaskOf<Num> finite = noiseBlockAt(g, block);
  Num P[9];
  const MaskOf<Num> exact = maskAnd(finite, positionVariances(g.H, block, P));
  P[4] = P[1];
  P[8] = P[2];
  *gdop = gdopOf(P);
  return allOf(exact);
}

template <class Num>
bool ModelDTFO::covarianceShortcutAt(const Vec3Of<Num>& T, Num* P) const {
  Geometry<Num> g = geometryAt<Num>(T);
  Num block[4];
  const MaskOf<Num> finite = noiseBlockAt(g, block);
  return allOf(maskAnd(finite, positionCovarianceFromBlock(g.H, block, P)));
}

}  // namespace quorvane
