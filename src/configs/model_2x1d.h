// 2X1D: two time differences, sat1 against sat2 and sat1 against a ground
// station, with a reference station whose lines of sight to the satellites
// absorb part of the satellites' position errors.
#pragma once

#include "core/measurement.h"
#include "core/vec3.h"
#include "quorvane.h"

namespace quorvane {

class Model2X1D {
 public:
  Model2X1D(const EcefPoint& sat1, const EcefPoint& sat2, const GeoPoint& station,
            const GeoPoint& refStation, double sigmaTime, double sigmaSatPos);

  // P (ECEF, m^2, row-major) at the ECEF point T; nine NaNs where the
  // Jacobian is singular.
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
  // sensitivities, A1's rows 0 and 1 (equal) and A2's row 0.
  template <class Num>
  struct Geometry {
    Num H[9];
    Vec3Of<Num> a1, a2;
  };
  template <class Num>
  Geometry<Num> geometryAt(const Vec3Of<Num>& T) const;
  // R's upper-left block {R00, R01, R10, R11} by the shortcut of
  // measurement.h, and the lanes where every skipped product is finite.
  template <class Num>
  MaskOf<Num> noiseBlockAt(const Geometry<Num>& g, Num* block) const;

  // Per-call values, exposed for tests and callers inside the library.
  Vec3 sat1, sat2;
  Vec3 stationEcef;     // P1
  Vec3 refStationEcef;  // P2
  Vec3 refLos1, refLos2;  // U1, U2: unit lines of sight from the reference station
  double sigmaRange;    // sigmaTime * c (m)
  double satPosVar;     // sigmaSatPos^2 (m^2)
};

template <class Num>
Model2X1D::Geometry<Num> Model2X1D::geometryAt(const Vec3Of<Num>& T) const {
  using V = Vec3Of<Num>;
  const V e1 = unit(splat<Num>(sat1) - T);
  const V e2 = unit(splat<Num>(sat2) - T);
  const V e3 = unit(splat<Num>(stationEcef) - T);
  Geometry<Num> g;
  setRow(g.H, 0, e1 - e2);
  setRow(g.H, 1, e1 - e3);
  setSurfaceRow(T, g.H + 6);
  // Sensitivities to the satellite positions: the range differences at T
  // minus the same differences at the reference station.
  g.a1 = e1 - splat<Num>(refLos1);
  g.a2 = splat<Num>(refLos2) - e2;
  return g;
}

template <class Num>
void Model2X1D::covarianceAt(const Vec3Of<Num>& T, Num* P) const {
  Geometry<Num> g = geometryAt<Num>(T);

  Num Q[9];
  setDiagonal(Q, satPosVar, satPosVar, satPosVar);
  Num A1[9], A2[9];
  setDiagonal(A1, 0.0, 0.0, 0.0);
  setDiagonal(A2, 0.0, 0.0, 0.0);
  setRow(A1, 0, g.a1);
  setRow(A1, 1, g.a1);
  setRow(A2, 0, g.a2);

  const double rangeVar = sigmaRange * sigmaRange;
  Num Rt[9];
  setDiagonal(Rt, rangeVar, rangeVar, 0.0);
  for (Num& r : Rt) r = r * 2.0;  // each difference: two independent measurements

  Num R[9];
  setDiagonal(R, 0.0, 0.0, 0.0);
  addCongruence(A1, Q, R);
  addCongruence(A2, Q, R);
  for (int k = 0; k < 9; ++k) R[k] = R[k] + Rt[k];

  positionCovariance(g.H, R, P);
}

template <class Num>
MaskOf<Num> Model2X1D::noiseBlockAt(const Geometry<Num>& g, Num* block) const {
  const auto qa1 = scaled(Num(satPosVar), g.a1);
  const auto qa2 = scaled(Num(satPosVar), g.a2);
  const Num z1 = congruenceEntry(g.a1, qa1);  // every entry of A1's 2x2 block
  const Num z2 = congruenceEntry(g.a2, qa2);  // A2's (0, 0)
  const double rt = (sigmaRange * sigmaRange) * 2.0;
  block[0] = (z1 + z2) + rt;
  block[1] = z1;
  block[2] = z1;
  block[3] = z1 + rt;
  return finiteLanes(qa1, qa2);
}

template <class Num>
bool Model2X1D::gdopShortcutAt(const Vec3Of<Num>& T, Num* gdop) const {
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
bool Model2X1D::covarianceShortcutAt(const Vec3Of<Num>& T, Num* P) const {
  Geometry<Num> g = geometryAt<Num>(T);
  Num block[4];
  const MaskOf<Num> finite = noiseBlockAt(g, block);
  return allOf(maskAnd(finite, positionCovarianceFromBlock(g.H, block, P)));
}

}  // namespace quorvane
