/*
 * Turns three satellite states and their error sigmas into the constants that the header's
 * templates read at each point, and evaluates single points in plain doubles.
 */
#include "configs/model_2dfo.h"

#include "core/constants.h"

namespace quorvane {

// Sigmas arrive as standard deviations and are stored squared: a sigmaFreq of 3 Hz gives a
// freqDiffVar of 18.
Model2DFO::Model2DFO(const SatState& sat1, const SatState& sat2, const SatState& sat3,
                     double sigmaFreq, double sigmaSatPos, double sigmaSatVel, double carrier)
    : pos{{sat1.x, sat1.y, sat1.z}, {sat2.x, sat2.y, sat2.z}, {sat3.x, sat3.y, sat3.z}},
      vel{{sat1.vx, sat1.vy, sat1.vz}, {sat2.vx, sat2.vy, sat2.vz}, {sat3.vx, sat3.vy, sat3.vz}},
      freqDiffVar(square(sigmaFreq) * 2.0),
      satPosVar(square(sigmaSatPos)),
      satVelVar(square(sigmaSatVel)),
      carrierFreq(carrier),
      carrierOverC(carrier / SPEED_OF_LIGHT),
      // carrier * -1.0, not -carrier: keep it (a NaN keeps its sign bit).
      minusCarrierOverC((carrier * -1.0) / SPEED_OF_LIGHT) {}

// Takes the general path directly, without trying the shortcut first.
void Model2DFO::covariance(const Vec3& T, double* P) const { covarianceAt<double>(T, P); }


}  // namespace quorvane
