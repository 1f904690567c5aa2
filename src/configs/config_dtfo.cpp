#include <cmath>

#include "constants.h"
#include "ellipse.h"
#include "firewall.h"
#include "geodetic.h"
#include "grid_sweep.h"
#include "measurement.h"
#include "model_dtfo.h"
#include "quorvane.h"

namespace quorvane {

namespace {
Vec3 positionOf(const SatState& s) { return {s.x, s.y, s.z}; }
Vec3 velocityOf(const SatState& s) { return {s.vx, s.vy, s.vz}; }
}  // namespace

ModelDTFO::ModelDTFO(const SatState& sat1, const SatState& sat2, const GeoPoint& refStation,
                     double sigmaTime, double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
                     double carrier, double refCarrier)
    : pos1(positionOf(sat1)),
      pos2(positionOf(sat2)),
      vel1(velocityOf(sat1)),
      vel2(velocityOf(sat2)),
      carrierFreq(carrier),
      refCarrierFreq(refCarrier) {
  geodeticToEcef(&refStation, &refEcef);
  const Vec3 d1 = pos1 - refEcef;
  const Vec3 d2 = pos2 - refEcef;
  refRange1 = norm(d1);
  refRange2 = norm(d2);
  refLos1 = unitFromNorm(d1, refRange1);
  refLos2 = unitFromNorm(d2, refRange2);
  // The reference's gradients depend on the arguments only: formed once.
  refGrad1 = frequencyGradient(refCarrierFreq, refRange1, crossLineVelocity(vel1, refLos1));
  refGrad2 = frequencyGradient(refCarrierFreq, refRange2, crossLineVelocity(vel2, refLos2));
  const double sigmaRange = sigmaTime * SPEED_OF_LIGHT;
  rangeVar = sigmaRange * sigmaRange;
  freqVar = square(sigmaFreq);
  satPosVar = square(sigmaSatPos);
  satVelVar = square(sigmaSatVel);
  kappaT = carrierFreq / SPEED_OF_LIGHT;
  kappaR = refCarrierFreq / SPEED_OF_LIGHT;
}

void ModelDTFO::covariance(const Vec3& T, double* P) const {
  const Vec3 d1 = pos1 - T;
  const Vec3 d2 = pos2 - T;
  const double r1 = norm(d1);
  const double r2 = norm(d2);
  const Vec3 e1 = unitFromNorm(d1, r1);
  const Vec3 e2 = unitFromNorm(d2, r2);
  const Vec3 g1 = frequencyGradient(carrierFreq, r1, crossLineVelocity(vel1, e1));
  const Vec3 g2 = frequencyGradient(carrierFreq, r2, crossLineVelocity(vel2, e2));

  double H[9];
  setRow(H, 0, e1 - e2);
  setRow(H, 1, g2 - g1);
  setSurfaceRow(T, H + 6);

  double Qp[9], Qv[9];
  setDiagonal(Qp, satPosVar, satPosVar, satPosVar);
  setDiagonal(Qv, satVelVar, satVelVar, satVelVar);

  // Sensitivities of (r2 - r1, f2 - f1) at the emitter minus the same at the
  // reference, to each satellite's position (A) and velocity (C).
  double A1[9], A2[9], C1[9], C2[9];
  setDiagonal(A1, 0.0, 0.0, 0.0);
  setDiagonal(A2, 0.0, 0.0, 0.0);
  setDiagonal(C1, 0.0, 0.0, 0.0);
  setDiagonal(C2, 0.0, 0.0, 0.0);
  setRow(A1, 0, refLos1 - e1);
  setRow(A1, 1, g1 - refGrad1);
  setRow(A2, 0, e2 - refLos2);
  setRow(A2, 1, refGrad2 - g2);
  setRow(C1, 1, scaled(kappaT, e1) - scaled(kappaR, refLos1));
  setRow(C2, 1, scaled(kappaR, refLos2) - scaled(kappaT, e2));

  double Rtime[9], Rfreq[9], Rm[9];
  setDiagonal(Rtime, rangeVar, 0.0, 0.0);
  setDiagonal(Rfreq, 0.0, freqVar, 0.0);
  for (int k = 0; k < 9; ++k) Rm[k] = Rtime[k] * 2.0 + Rfreq[k] * 2.0;

  double R[9];
  setDiagonal(R, 0.0, 0.0, 0.0);
  addCongruence(A1, Qp, R);
  addCongruence(A2, Qp, R);
  addCongruence(C1, Qv, R);
  addCongruence(C2, Qv, R);
  for (int k = 0; k < 9; ++k) R[k] = R[k] + Rm[k];

  positionCovariance(H, R, P);
}

double ModelDTFO::gdop(const double* P) { return std::sqrt((P[0] + P[4]) + P[8]); }

}  // namespace quorvane

using quorvane::exportCall;
using quorvane::ModelDTFO;

extern "C" QUORVANE_API double* GDOP_Matrix_DTFO(const SatState* sat1, const SatState* sat2,
                                                 const GeoPoint* refStation,
                                                 const GridRegion* region, double step,
                                                 double sigmaTime, double sigmaFreq,
                                                 double sigmaSatPos, double sigmaSatVel,
                                                 double carrierFreq, double refCarrierFreq,
                                                 int32_t* dims) {
  return exportCall(dims, 2, [&] {
    const ModelDTFO model(*sat1, *sat2, *refStation, sigmaTime, sigmaFreq, sigmaSatPos,
                          sigmaSatVel, carrierFreq, refCarrierFreq);
    return quorvane::gdopSweep(model, *region, step, dims);
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_DTFO(const SatState* sat1, const SatState* sat2,
                                                   const GeoPoint* refStation,
                                                   const GeoPoint* target, double sigmaTime,
                                                   double sigmaFreq, double sigmaSatPos,
                                                   double sigmaSatVel, double carrierFreq,
                                                   double refCarrierFreq, double probability,
                                                   int32_t* count) {
  return exportCall(count, 1, [&] {
    const ModelDTFO model(*sat1, *sat2, *refStation, sigmaTime, sigmaFreq, sigmaSatPos,
                          sigmaSatVel, carrierFreq, refCarrierFreq);
    double P[9];
    model.covariance(quorvane::surfaceEcef(target->lon, target->lat), P);
    return quorvane::makeEllipseContour(P, target, probability, count);
  });
}
