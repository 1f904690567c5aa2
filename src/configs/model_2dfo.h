// 2DFO: two frequency differences through three moving satellites, sat2
// minus sat1 and sat3 minus sat1, with no ground station and no time
// measurement. Each difference carries the variance of two independent
// frequency measurements, and the two differences are taken as independent
// of each other although both contain the frequency through sat1.
#pragma once

#include "quorvane.h"
#include "vec3.h"

namespace quorvane {

class Model2DFO {
 public:
  Model2DFO(const SatState& sat1, const SatState& sat2, const SatState& sat3, double sigmaFreq,
            double sigmaSatPos, double sigmaSatVel, double carrierFreq);

  void covariance(const Vec3& T, double* P) const;

  // sqrt of the trace, summed P00, P11, then P22: keep this order.
  static double gdop(const double* P);

  Vec3 pos[3], vel[3];
  double freqDiffVar;           // 2 sigmaFreq^2 (Hz^2)
  double satPosVar, satVelVar;  // (m^2), (m^2/s^2)
  double carrierFreq;
  double kappa1, kappa2;        // carrierFreq / c and its negative (Hz s/m)
};

}  // namespace quorvane
