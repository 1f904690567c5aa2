// The constellation description as plain C records: a satellite or a ground
// receiver, a time or frequency difference, and the description over vectors
// of them. Shared by the unit tests and the benchmarks; only the public header.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvane.h"

namespace quorvane_test {

inline ConstellationSensor satelliteAt(const SatState& st, double sigmaPos, double sigmaVel) {
  ConstellationSensor s{};
  s.kind = QUORVANE_SENSOR_SATELLITE;
  s.x = st.x;
  s.y = st.y;
  s.z = st.z;
  s.vx = st.vx;
  s.vy = st.vy;
  s.vz = st.vz;
  s.sigmaPos = sigmaPos;
  s.sigmaVel = sigmaVel;
  return s;
}

inline ConstellationSensor ground(double lon, double lat, double height) {
  ConstellationSensor s{};
  s.kind = QUORVANE_SENSOR_GROUND;
  s.lon = lon;
  s.lat = lat;
  s.height = height;
  return s;
}

inline ConstellationMeasurement tdoa(int i, int j, double sigmaTime, int ref = -1) {
  return {QUORVANE_MEASUREMENT_TDOA, i, j, ref, sigmaTime, 0.0};
}

inline ConstellationMeasurement fdoa(int i, int j, double sigmaFreq, double carrier,
                                     int ref = -1) {
  return {QUORVANE_MEASUREMENT_FDOA, i, j, ref, sigmaFreq, carrier};
}

struct Constellation {
  std::vector<ConstellationSensor> sensors;
  std::vector<ConstellationMeasurement> measurements;
  std::vector<ConstellationReference> references;
  int32_t noise = QUORVANE_NOISE_INDEPENDENT;
  double height = 0.0;
  double sigmaHeight = 0.0;

  // Points into the vectors: valid while this object is unchanged.
  ConstellationDescription description() const {
    ConstellationDescription d{};
    d.size = static_cast<int32_t>(sizeof(ConstellationDescription));
    d.version = QUORVANE_CONSTELLATION_VERSION;
    d.sensorCount = static_cast<int32_t>(sensors.size());
    d.measurementCount = static_cast<int32_t>(measurements.size());
    d.referenceCount = static_cast<int32_t>(references.size());
    d.noise = noise;
    d.sensors = sensors.empty() ? nullptr : sensors.data();
    d.measurements = measurements.empty() ? nullptr : measurements.data();
    d.references = references.empty() ? nullptr : references.data();
    d.height = height;
    d.sigmaHeight = sigmaHeight;
    return d;
  }
};

}  // namespace quorvane_test
