// Constellations for the tests: a builder of the C description, geometries
// drawn from a fixed seed, and an independent linearisation of the physical
// range and Doppler equations (long double, central differences, the
// constrained weighted least squares in its information form). Nothing here
// shares code with the library's model.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/constants.h"
#include "constellation_records.h"
#include "fd_linearisation.h"
#include "quorvane.h"

namespace quorvane_test {

constexpr double kGeoRadius = 42164170.0;  // m

// A satellite near the geostationary ring at (lon, lat) with an explicit
// Earth-fixed velocity (m/s).
inline ConstellationSensor satellite(double lonDeg, double latDeg, double vx, double vy,
                                     double vz, double sigmaPos, double sigmaVel,
                                     double radius = kGeoRadius) {
  const double l = lonDeg * quorvane::DEG_TO_RAD, b = latDeg * quorvane::DEG_TO_RAD;
  ConstellationSensor s{};
  s.kind = QUORVANE_SENSOR_SATELLITE;
  s.x = radius * std::cos(b) * std::cos(l);
  s.y = radius * std::cos(b) * std::sin(l);
  s.z = radius * std::sin(b);
  s.vx = vx;
  s.vy = vy;
  s.vz = vz;
  s.sigmaPos = sigmaPos;
  s.sigmaVel = sigmaVel;
  return s;
}

// ---------------------------------------------------------------------------
// The physical equations
// ---------------------------------------------------------------------------

// ECEF of a geodetic point in long double, the angles formed as the library
// forms them (degrees times DEG_TO_RAD).
inline LVec geodeticL(double lonDeg, double latDeg, double height) {
  const Real l = Real(lonDeg) * Real(quorvane::DEG_TO_RAD);
  const Real b = Real(latDeg) * Real(quorvane::DEG_TO_RAD);
  const Real a = quorvane::EARTH_A, e2 = quorvane::EARTH_E2;
  const Real N = a / std::sqrt(1.0L - e2 * std::sin(b) * std::sin(b));
  return {(N + height) * std::cos(b) * std::cos(l), (N + height) * std::cos(b) * std::sin(l),
          (N * (1.0L - e2) + height) * std::sin(b)};
}

// The geodetic up, east and north at (lon, lat).
inline void localFrameL(double lonDeg, double latDeg, LVec& east, LVec& north, LVec& up) {
  const Real l = Real(lonDeg) * Real(quorvane::DEG_TO_RAD);
  const Real b = Real(latDeg) * Real(quorvane::DEG_TO_RAD);
  east = {-std::sin(l), std::cos(l), 0.0L};
  north = {-std::sin(b) * std::cos(l), -std::sin(b) * std::sin(l), std::cos(b)};
  up = {std::cos(b) * std::cos(l), std::cos(b) * std::sin(l), std::sin(b)};
}

// The state the measurements depend on.
struct PhysState {
  LVec emitter;
  std::vector<LVec> pos, vel;  // per sensor (ground receivers: fixed, zero velocity)
};

// Every measurement of the constellation: the range (TDOA) or the
// frequency's Doppler part -carrier rate / c (FDOA; a ground receiver hears
// the carrier, part 0) through sensor j minus through sensor i, at the
// emitter, minus the same at the reference on its own carrier where one is
// named.
class Physics {
 public:
  explicit Physics(const Constellation& c) : c_(c) {
    for (const ConstellationReference& r : c.references) {
      refs_.push_back(geodeticL(r.lon, r.lat, r.height));
    }
  }

  PhysState state(const LVec& emitter) const {
    PhysState s;
    s.emitter = emitter;
    for (const ConstellationSensor& sensor : c_.sensors) {
      if (sensor.kind == QUORVANE_SENSOR_SATELLITE) {
        s.pos.push_back({sensor.x, sensor.y, sensor.z});
        s.vel.push_back({sensor.vx, sensor.vy, sensor.vz});
      } else {
        s.pos.push_back(geodeticL(sensor.lon, sensor.lat, sensor.height));
        s.vel.push_back({0.0L, 0.0L, 0.0L});
      }
    }
    return s;
  }

  std::vector<Real> measure(const PhysState& s) const {
    std::vector<Real> out;
    for (const ConstellationMeasurement& m : c_.measurements) {
      Real v = quantity(s, m, m.sensorB, s.emitter, m.carrier) -
               quantity(s, m, m.sensorA, s.emitter, m.carrier);
      if (m.reference >= 0) {
        const LVec& ref = refs_[static_cast<size_t>(m.reference)];
        const Real fr = c_.references[static_cast<size_t>(m.reference)].carrier;
        v -= quantity(s, m, m.sensorB, ref, fr) - quantity(s, m, m.sensorA, ref, fr);
      }
      out.push_back(v);
    }
    return out;
  }

 private:
  Real quantity(const PhysState& s, const ConstellationMeasurement& m, int sensor,
                const LVec& at, Real carrier) const {
    const auto k = static_cast<size_t>(sensor);
    if (m.kind == QUORVANE_MEASUREMENT_TDOA) return rangeTo(s.pos[k], at);
    if (c_.sensors[k].kind != QUORVANE_SENSOR_SATELLITE) return 0.0L;
    return -carrier / Real(quorvane::SPEED_OF_LIGHT) * rangeRate(s.pos[k], s.vel[k], at);
  }

  const Constellation& c_;
  std::vector<LVec> refs_;
};

using LMatrix = std::vector<std::vector<Real>>;

inline LMatrix zeros(size_t r, size_t c) { return LMatrix(r, std::vector<Real>(c, 0.0L)); }

// Inverse by Gauss-Jordan with partial pivoting.
inline LMatrix inverse(LMatrix A) {
  const size_t n = A.size();
  LMatrix I = zeros(n, n);
  for (size_t i = 0; i < n; ++i) I[i][i] = 1.0L;
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r) {
      if (std::fabs(A[r][c]) > std::fabs(A[p][c])) p = r;
    }
    std::swap(A[c], A[p]);
    std::swap(I[c], I[p]);
    const Real d = A[c][c];
    for (size_t j = 0; j < n; ++j) {
      A[c][j] /= d;
      I[c][j] /= d;
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const Real f = A[r][c];
      for (size_t j = 0; j < n; ++j) {
        A[r][j] -= f * A[c][j];
        I[r][j] -= f * I[c][j];
      }
    }
  }
  return I;
}

// The linearisation at the emitter above (lon, lat): H, R and the
// constrained P.
struct PhysLinearisation {
  LMatrix H;  // m x 3
  LMatrix R;  // m x m
  Mat P;
};

// The noise of the measurements from the description, built from the
// channels' incidence: R = S diag(var) S^T.
inline LMatrix noiseCovariance(const Constellation& c) {
  const size_t m = c.measurements.size();
  LMatrix R = zeros(m, m);
  if (c.noise == QUORVANE_NOISE_INDEPENDENT) {
    for (size_t i = 0; i < m; ++i) {
      const ConstellationMeasurement& d = c.measurements[i];
      const Real s = d.kind == QUORVANE_MEASUREMENT_TDOA
                         ? Real(d.sigma) * Real(quorvane::SPEED_OF_LIGHT)
                         : Real(d.sigma);
      R[i][i] = 2.0L * s * s;
    }
    return R;
  }
  struct Ch {
    int sensor, kind;
    double carrier;
    Real var;
  };
  std::vector<Ch> channels;
  std::vector<std::vector<Real>> S(m);
  auto channel = [&](const ConstellationMeasurement& d, int sensor) {
    const double carrier = d.kind == QUORVANE_MEASUREMENT_FDOA ? d.carrier : 0.0;
    for (size_t k = 0; k < channels.size(); ++k) {
      if (channels[k].sensor == sensor && channels[k].kind == d.kind &&
          channels[k].carrier == carrier) {
        return k;
      }
    }
    const Real s = d.kind == QUORVANE_MEASUREMENT_TDOA
                       ? Real(d.sigma) * Real(quorvane::SPEED_OF_LIGHT)
                       : Real(d.sigma);
    channels.push_back({sensor, d.kind, carrier, s * s});
    return channels.size() - 1;
  };
  std::vector<std::pair<size_t, size_t>> ends(m);
  for (size_t i = 0; i < m; ++i) {
    ends[i] = {channel(c.measurements[i], c.measurements[i].sensorA),
               channel(c.measurements[i], c.measurements[i].sensorB)};
  }
  for (size_t i = 0; i < m; ++i) {
    S[i].assign(channels.size(), 0.0L);
    S[i][ends[i].first] = -1.0L;
    S[i][ends[i].second] = 1.0L;
  }
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < m; ++j) {
      for (size_t k = 0; k < channels.size(); ++k) R[i][j] += S[i][k] * S[j][k] * channels[k].var;
    }
  }
  return R;
}

inline PhysLinearisation linearise(const Constellation& c, double lonDeg, double latDeg) {
  const Physics phys(c);
  const PhysState base = phys.state(geodeticL(lonDeg, latDeg, c.height));
  const size_t m = c.measurements.size();
  // Steps: 1 m and 1 m/s. Ranges of 1e5 m and more leave a truncation
  // error below 1e-10 of the gradients; the frequencies are linear in the
  // velocities.
  const Real h = 1.0L;
  auto jacobian = [&](auto select) {
    LMatrix D = zeros(m, 3);
    for (int j = 0; j < 3; ++j) {
      PhysState plus = base, minus = base;
      select(plus)[j] += h;
      select(minus)[j] -= h;
      const std::vector<Real> mp = phys.measure(plus), mm = phys.measure(minus);
      for (size_t i = 0; i < m; ++i) D[i][static_cast<size_t>(j)] = (mp[i] - mm[i]) / (2.0L * h);
    }
    return D;
  };
  PhysLinearisation out;
  out.H = jacobian([](PhysState& s) -> LVec& { return s.emitter; });
  out.R = noiseCovariance(c);
  for (size_t k = 0; k < c.sensors.size(); ++k) {
    const ConstellationSensor& sensor = c.sensors[k];
    if (sensor.kind != QUORVANE_SENSOR_SATELLITE) continue;
    const LMatrix A = jacobian([k](PhysState& s) -> LVec& { return s.pos[k]; });
    const LMatrix C = jacobian([k](PhysState& s) -> LVec& { return s.vel[k]; });
    const Real qp = Real(sensor.sigmaPos) * sensor.sigmaPos;
    const Real qv = Real(sensor.sigmaVel) * sensor.sigmaVel;
    for (size_t i = 0; i < m; ++i) {
      for (size_t j = 0; j < m; ++j) {
        for (size_t t = 0; t < 3; ++t) out.R[i][j] += qp * A[i][t] * A[j][t] + qv * C[i][t] * C[j][t];
      }
    }
  }
  // Weighted least squares on the height surface: the unknowns are the
  // displacements along east and north (and up, when the height is measured).
  LVec east, north, up;
  localFrameL(lonDeg, latDeg, east, north, up);
  const LVec basis[3] = {east, north, up};
  const size_t k = c.sigmaHeight > 0.0 ? 3 : 2;
  const LMatrix W = inverse(out.R);
  LMatrix J = zeros(m, k);
  for (size_t i = 0; i < m; ++i) {
    for (size_t t = 0; t < k; ++t) {
      J[i][t] = out.H[i][0] * basis[t].x + out.H[i][1] * basis[t].y + out.H[i][2] * basis[t].z;
    }
  }
  LMatrix F = zeros(k, k);
  for (size_t a = 0; a < k; ++a) {
    for (size_t b = 0; b < k; ++b) {
      for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < m; ++j) F[a][b] += J[i][a] * W[i][j] * J[j][b];
      }
    }
  }
  if (k == 3) F[2][2] += 1.0L / (Real(c.sigmaHeight) * c.sigmaHeight);
  const LMatrix Fi = inverse(F);
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      Real s = 0.0L;
      for (size_t p = 0; p < k; ++p) {
        for (size_t q = 0; q < k; ++q) s += basis[p][a] * Fi[p][q] * basis[q][b];
      }
      out.P[a][b] = s;
    }
  }
  return out;
}

}  // namespace quorvane_test
