// Random constellation descriptions for the exactness tests: satellites near
// the geostationary ring and in low orbits, ground receivers, references,
// time and frequency differences of every pairing, independent and shared
// noise, the height held or measured, zero sigmas; and points on the globe
// with degenerate ones among them (a receiver or reference on a point,
// non-finite coordinates).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "constellation_fixture.h"
#include "constellation_records.h"
#include "quorvane.h"

namespace quorvane_test {

class ConstellationDraw {
 public:
  explicit ConstellationDraw(uint64_t seed) : gen_(seed) {}

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen_);
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }

  // A description that passes Check_Constellation with `measurements`
  // differences (2 to 8); around the region lon [lon0, lon0 + 40], lat
  // [lat0, lat0 + 40].
  Constellation description(int measurements, double lon0 = -20.0, double lat0 = 10.0) {
    for (;;) {
      Constellation c = attempt(measurements, lon0, lat0);
      const ConstellationDescription d = c.description();
      if (Check_Constellation(&d) == QUORVANE_OK) return c;
    }
  }

  // A point (lon, lat) in the region, now and then a receiver's or a
  // reference's own place or a non-finite coordinate.
  void point(const Constellation& c, double lon0, double lat0, double* lon, double* lat) {
    *lon = uniform(lon0, lon0 + 40.0);
    *lat = uniform(lat0, lat0 + 40.0);
    const double u = uniform(0.0, 1.0);
    if (u < 0.02) {
      *lon = std::numeric_limits<double>::quiet_NaN();
    } else if (u < 0.03) {
      *lat = std::numeric_limits<double>::infinity();
    } else if (u < 0.06) {
      for (const ConstellationSensor& s : c.sensors) {
        if (s.kind == QUORVANE_SENSOR_GROUND) {
          *lon = s.lon;
          *lat = s.lat;
        }
      }
    } else if (u < 0.08 && !c.references.empty()) {
      *lon = c.references[0].lon;
      *lat = c.references[0].lat;
    }
  }

 private:
  double sigma(double typical) {
    const double u = uniform(0.0, 1.0);
    if (u < 0.08) return 0.0;
    return typical * uniform(0.2, 5.0);
  }

  Constellation attempt(int measurements, double lon0, double lat0) {
    Constellation c;
    const int sensors = 2 + pick(4);
    const bool sharedSigmas = chance(0.5);
    const double timeSigma = sigma(2e-8), freqSigma = sigma(0.5);
    for (int s = 0; s < sensors; ++s) {
      if (s >= 2 && chance(0.3)) {
        c.sensors.push_back(
            ground(uniform(lon0, lon0 + 40.0), uniform(lat0, lat0 + 40.0), uniform(0.0, 500.0)));
        continue;
      }
      const bool low = chance(0.2);
      ConstellationSensor sat =
          satellite(uniform(lon0 - 30.0, lon0 + 70.0), uniform(-5.0, 5.0) + (low ? lat0 + 20 : 0),
                    uniform(-3.0, 3.0), uniform(-3.0, 3.0), uniform(-3.0, 3.0), sigma(100.0),
                    sigma(5e-3), low ? 7.0e6 + uniform(0.0, 1e6) : kGeoRadius + uniform(-1e5, 1e5));
      if (low) {
        sat.vx *= 2000.0;
        sat.vy *= 2000.0;
        sat.vz *= 2000.0;
      }
      if (chance(0.05)) sat.vx = sat.vy = sat.vz = 0.0;
      c.sensors.push_back(sat);
    }
    // Degenerate sensors now and then: two satellites in one place (their
    // difference has no gradient), a position that is not finite.
    if (c.sensors[1].kind == QUORVANE_SENSOR_SATELLITE && chance(0.05)) {
      c.sensors[1] = c.sensors[0];
    }
    if (chance(0.03)) {
      c.sensors[static_cast<size_t>(pick(sensors))].x = std::numeric_limits<double>::quiet_NaN();
    }
    if (chance(0.5)) {
      for (ConstellationSensor& s : c.sensors) s.height = 0.0;  // receivers on the surface
    }
    const int refs = pick(3);
    for (int r = 0; r < refs; ++r) {
      c.references.push_back({uniform(lon0, lon0 + 40.0), uniform(lat0, lat0 + 40.0),
                              uniform(0.0, 300.0), chance(0.1) ? 0.0 : uniform(0.9e9, 2e9)});
    }
    for (int k = 0; k < measurements; ++k) {
      const int a = pick(sensors);
      int b = pick(sensors - 1);
      if (b >= a) ++b;
      const int ref = refs > 0 && chance(0.6) ? pick(refs) : -1;
      if (chance(0.5)) {
        c.measurements.push_back(tdoa(a, b, sharedSigmas ? timeSigma : sigma(2e-8), ref));
      } else {
        c.measurements.push_back(
            fdoa(a, b, sharedSigmas ? freqSigma : sigma(0.5), chance(0.8) ? 1.5e9 : 1.2e9, ref));
      }
    }
    c.noise = sharedSigmas && chance(0.6) ? QUORVANE_NOISE_SHARED : QUORVANE_NOISE_INDEPENDENT;
    c.height = chance(0.5) ? 0.0 : uniform(-100.0, 9000.0);
    c.sigmaHeight = chance(0.7) ? 0.0 : uniform(0.0, 100.0);
    return c;
  }

  std::mt19937_64 gen_;
};

}  // namespace quorvane_test
