#include <cmath>

#include "constants.h"
#include "ellipse.h"
#include "firewall.h"
#include "geodetic.h"
#include "grid_sweep.h"
#include "measurement.h"
#include "model_2dfo.h"
#include "quorvane.h"

namespace quorvane {

Model2DFO::Model2DFO(const SatState& sat1, const SatState& sat2, const SatState& sat3,
                     double sigmaFreq, double sigmaSatPos, double sigmaSatVel, double carrier)
    : pos{{sat1.x, sat1.y, sat1.z}, {sat2.x, sat2.y, sat2.z}, {sat3.x, sat3.y, sat3.z}},
      vel{{sat1.vx, sat1.vy, sat1.vz}, {sat2.vx, sat2.vy, sat2.vz}, {sat3.vx, sat3.vy, sat3.vz}},
      freqDiffVar(square(sigmaFreq) * 2.0),
      satPosVar(square(sigmaSatPos)),
      satVelVar(square(sigmaSatVel)),
      carrierFreq(carrier),
      kappa1(carrier / SPEED_OF_LIGHT),
      kappa2((carrier * -1.0) / SPEED_OF_LIGHT) {}

void Model2DFO::covariance(const Vec3& T, double* P) const {
  Vec3 e[3], w[3], g[3];
  double r[3];
  for (int k = 0; k < 3; ++k) {
    const Vec3 d = pos[k] - T;
    r[k] = norm(d);
    e[k] = unitFromNorm(d, r[k]);
    w[k] = crossLineVelocity(vel[k], e[k]);
    g[k] = frequencyGradient(carrierFreq, r[k], w[k]);
  }

  double H[9];
  setRow(H, 0, g[1] - g[0]);
  setRow(H, 1, g[2] - g[0]);
  setSurfaceRow(T, H + 6);

  double Qp[9], Qv[9];
  setDiagonal(Qp, satPosVar, satPosVar, satPosVar);
  setDiagonal(Qv, satVelVar, satVelVar, satVelVar);

  // Sensitivities of (f2 - f1, f3 - f1) to each satellite's position (B) and
  // velocity (C). B1's rows are G1 itself, bit for bit.
  double B1[9], B2[9], B3[9], C1[9], C2[9], C3[9];
  for (double* X : {B1, B2, B3, C1, C2, C3}) setDiagonal(X, 0.0, 0.0, 0.0);
  setRow(B1, 0, g[0]);
  setRow(B1, 1, g[0]);
  setRow(B2, 0, frequencyGradient(carrierFreq * -1.0, r[1], w[1]));
  setRow(B3, 1, frequencyGradient(carrierFreq * -1.0, r[2], w[2]));
  setRow(C1, 0, scaled(kappa1, e[0]));
  setRow(C1, 1, scaled(kappa1, e[0]));
  setRow(C2, 0, scaled(kappa2, e[1]));
  setRow(C3, 1, scaled(kappa2, e[2]));

  double Rf[9];
  setDiagonal(Rf, freqDiffVar, freqDiffVar, 0.0);

  double R[9];
  setDiagonal(R, 0.0, 0.0, 0.0);
  addCongruence(B1, Qp, R);
  addCongruence(B2, Qp, R);
  addCongruence(B3, Qp, R);
  addCongruence(C1, Qv, R);
  addCongruence(C2, Qv, R);
  addCongruence(C3, Qv, R);
  for (int k = 0; k < 9; ++k) R[k] = R[k] + Rf[k];

  positionCovariance(H, R, P);
}

double Model2DFO::gdop(const double* P) { return std::sqrt((P[0] + P[4]) + P[8]); }

}  // namespace quorvane

using quorvane::exportCall;
using quorvane::Model2DFO;

extern "C" QUORVANE_API double* GDOP_Matrix_2DFO(const SatState* sat1, const SatState* sat2,
                                                 const SatState* sat3, const GridRegion* region,
                                                 double step, double sigmaFreq,
                                                 double sigmaSatPos, double sigmaSatVel,
                                                 double carrierFreq, int32_t* dims) {
  return exportCall(dims, 2, [&] {
    const Model2DFO model(*sat1, *sat2, *sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq);
    return quorvane::gdopSweep(model, *region, step, dims);
  });
}

extern "C" QUORVANE_API double* Error_Ellipse_2DFO(const SatState* sat1, const SatState* sat2,
                                                   const SatState* sat3, const GeoPoint* target,
                                                   double sigmaFreq, double sigmaSatPos,
                                                   double sigmaSatVel, double carrierFreq,
                                                   double probability, int32_t* count) {
  return exportCall(count, 1, [&] {
    const Model2DFO model(*sat1, *sat2, *sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq);
    double P[9];
    model.covariance(quorvane::surfaceEcef(target->lon, target->lat), P);
    return quorvane::makeEllipseContour(P, target, probability, count);
  });
}
