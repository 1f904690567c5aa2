// 2DFO: two frequency differences through three moving satellites, sat2
// minus sat1 and sat3 minus sat1, with no ground station and no time
// measurement. Each difference carries the variance of two independent
// frequency measurements, and the two differences are taken as independent
// of each other although both contain the frequency through sat1.
#pragma once

#include "core/measurement.h"
#include "core/vec3.h"
#include "quorvane.h"

namespace quorvane {

class Model2DFO {
 public:
  Model2DFO(const SatState& sat1, const SatState& sat2, const SatState& sat3, double sigmaFreq,
            double sigmaSatPos, double sigmaSatVel, double carrierFreq);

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
  // sensitivities: B1's rows (both G1), B2's row 0, B3's row 1, C1's rows
  // (both), C2's row 0 and C3's row 1.
  template <class Num>
  struct Geometry {
    Num H[9];
    Vec3Of<Num> b1, b2, b3, c1, c2, c3;
  };
  template <class Num>
  Geometry<Num> geometryAt(const Vec3Of<Num>& T) const;
  // R's upper-left block {R00, R01, R10, R11} by the shortcut of
  // measurement.h, and the lanes where every skipped product is finite.
  template <class Num>
  MaskOf<Num> noiseBlockAt(const Geometry<Num>& g, Num* block) const;

  Vec3 pos[3], vel[3];
  double freqDiffVar;           // 2 sigmaFreq^2 (Hz^2)
  double satPosVar, satVelVar;  // (m^2), (m^2/s^2)
  double carrierFreq;
  double carrierOverC, minusCarrierOverC;  // carrierFreq / c and its negative (Hz s/m)
};

template <class Num>
Model2DFO::Geometry<Num> Model2DFO::geometryAt(const Vec3Of<Num>& T) const {
  using V = Vec3Of<Num>;
  V e[3], w[3], g[3];
  Num r[3];
  for (int k = 0; k < 3; ++k) {
    const V d = splat<Num>(pos[k]) - T;
    r[k] = norm(d);
    e[k] = unitFromNorm(d, r[k]);
    w[k] = crossLineVelocity(splat<Num>(vel[k]), e[k]);
    g[k] = frequencyGradient(carrierFreq, r[k], w[k]);
  }

  Geometry<Num> out;
  setRow(out.H, 0, g[1] - g[0]);
  setRow(out.H, 1, g[2] - g[0]);
  setSurfaceRow(T, out.H + 6);
  // Sensitivities of (f2 - f1, f3 - f1) to each satellite's position (B) and
  // velocity (C). B1's rows are G1 itself, bit for bit.
  out.b1 = g[0];
  // carrierFreq * -1.0, not -carrierFreq: keep it. For a NaN carrier the
  // product keeps the NaN's sign where negation would flip it.
  out.b2 = frequencyGradient(carrierFreq * -1.0, r[1], w[1]);
  out.b3 = frequencyGradient(carrierFreq * -1.0, r[2], w[2]);
  out.c1 = scaled(carrierOverC, e[0]);
  out.c2 = scaled(minusCarrierOverC, e[1]);
  out.c3 = scaled(minusCarrierOverC, e[2]);
  return out;
}

template <class Num>
void Model2DFO::covarianceAt(const Vec3Of<Num>& T, Num* P) const {
  Geometry<Num> g = geometryAt<Num>(T);

  Num Qp[9], Qv[9];
  setDiagonal(Qp, satPosVar, satPosVar, satPosVar);
  setDiagonal(Qv, satVelVar, satVelVar, satVelVar);

  Num B1[9], B2[9], B3[9], C1[9], C2[9], C3[9];
  for (Num* X : {B1, B2, B3, C1, C2, C3}) setDiagonal(X, 0.0, 0.0, 0.0);
  setRow(B1, 0, g.b1);
  setRow(B1, 1, g.b1);
  setRow(B2, 0, g.b2);
  setRow(B3, 1, g.b3);
  setRow(C1, 0, g.c1);
  setRow(C1, 1, g.c1);
  setRow(C2, 0, g.c2);
  setRow(C3, 1, g.c3);

  Num Rf[9];
  setDiagonal(Rf, freqDiffVar, freqDiffVar, 0.0);

  Num R[9];
  setDiagonal(R, 0.0, 0.0, 0.0);
  addCongruence(B1, Qp, R);
  addCongruence(B2, Qp, R);
  addCongruence(B3, Qp, R);
  addCongruence(C1, Qv, R);
  addCongruence(C2, Qv, R);
  addCongruence(C3, Qv, R);
  for (int k = 0; k < 9; ++k) R[k] = R[k] + Rf[k];

  positionCovariance(g.H, R, P);
}

template <class Num>
MaskOf<Num> Model2DFO::noiseBlockAt(const Geometry<Num>& g, Num* block) const {
  const Num qp(satPosVar), qv(satVelVar);
  const auto pb1 = scaled(qp, g.b1), pb2 = scaled(qp, g.b2), pb3 = scaled(qp, g.b3);
  const auto vc1 = scaled(qv, g.c1), vc2 = scaled(qv, g.c2), vc3 = scaled(qv, g.c3);
  // B1 and C1 fill the whole block with one value each; B2 and C2 touch
  // R00 only, B3 and C3 R11 only. Summed B1, B2, B3, C1, C2, C3, then Rf.
  const Num zb1 = congruenceEntry(g.b1, pb1), zc1 = congruenceEntry(g.c1, vc1);
  const Num off = (zb1 + zc1) + 0.0;
  block[0] =
      (((zb1 + congruenceEntry(g.b2, pb2)) + zc1) + congruenceEntry(g.c2, vc2)) + freqDiffVar;
  block[1] = off;
  block[2] = off;
  block[3] =
      (((zb1 + congruenceEntry(g.b3, pb3)) + zc1) + congruenceEntry(g.c3, vc3)) + freqDiffVar;
  return finiteLanes(pb1, pb2, pb3, vc1, vc2, vc3);
}

template <class Num>
bool Model2DFO::gdopShortcutAt(const Vec3Of<Num>& T, Num* gdop) const {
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
bool Model2DFO::covarianceShortcutAt(const Vec3Of<Num>& T, Num* P) const {
  Geometry<Num> g = geometryAt<Num>(T);
  Num block[4];
  const MaskOf<Num> finite = noiseBlockAt(g, block);
  return allOf(maskAnd(finite, positionCovarianceFromBlock(g.H, block, P)));
}

}  // namespace quorvane
