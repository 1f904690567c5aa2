/*
 * Turns the two satellite states, the reference station and the sigmas into the constants that the
 * DTFO point evaluations read. The constructor works out all terms at the reference once;
 * covariance then runs the header's template on plain doubles, and each point recomputes only its
 * own geometry.
 */
#include "configs/model_dtfo.h"

#include "core/constants.h"
#include "core/geodetic.h"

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
  // Comes first because the ranges, lines of sight and gradients below all derive from refEcef.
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
  // Timing error becomes range error: 1e-8 s gives about 3 m, so rangeVar is about 9 m^2. This is
  // one measurement's variance; measurementNoise doubles it for the difference.
  const double sigmaRange = sigmaTime * SPEED_OF_LIGHT;
  rangeVar = sigmaRange * sigmaRange;
  freqVar = square(sigmaFreq);
  satPosVar = square(sigmaSatPos);
  satVelVar = square(sigmaSatVel);
  carrierOverC = carrierFreq / SPEED_OF_LIGHT;
  refCarrierOverC = refCarrierFreq / SPEED_OF_LIGHT;
}

void ModelDTFO::covariance(const Vec3& T, double* P) const { covarianceAt<double>(T, P); }


}  // namespace quorvane
