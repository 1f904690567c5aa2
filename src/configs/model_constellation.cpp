#include "configs/model_constellation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "configs/satellite_covariance.h"
#include "core/constants.h"
#include "core/estimator.h"
#include "core/geodetic.h"
#include "core/measurement.h"
#include "core/visibility.h"

namespace quorvane {

namespace {

// Finite, not negative, and small enough that its variance and the products
// the model forms from it stay far from overflow.
bool validSigma(double s) { return s >= 0.0 && s <= QUORVANE_CONSTELLATION_MAX_SIGMA; }

Vec3 sum(const Vec3& a, const Vec3& b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }

Vec3 crossProduct(const Vec3& a, const Vec3& b) {
  return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool isAngle(int32_t kind) {
  return kind == QUORVANE_MEASUREMENT_AZIMUTH || kind == QUORVANE_MEASUREMENT_ELEVATION;
}

// The receiving channel of one end of a measurement under shared noise: the
// sensor's arrival time, or its received frequency on one carrier.
struct Channel {
  int sensor;
  bool tdoa;
  double carrier;
  bool operator==(const Channel& o) const {
    return sensor == o.sensor && tdoa == o.tdoa && (tdoa || carrier == o.carrier);
  }
};

Channel channelOf(const ConstellationMeasurement& m, int sensor) {
  const bool tdoa = m.kind == QUORVANE_MEASUREMENT_TDOA;
  return {sensor, tdoa, tdoa ? 0.0 : m.carrier};
}

// Differences of one kind, carrier and reference around a closed loop sum to
// zero identically (signal, satellite errors and, where the channels are
// shared, noise): such a set is tracked as a forest of sensors per group.
// Noise-free frequency differences without a reference that acts are each
// carrier / c times a difference of range rates, whatever their carrier:
// they form one group of any carrier (anyCarrier), in which every ground
// receiver (range rate 0) is one node.
struct LoopGroup {
  bool tdoa;
  bool anyCarrier;
  double carrier;
  int ref;
  std::vector<int> parent;

  int find(int s) {
    while (parent[static_cast<size_t>(s)] != s) {
      parent[static_cast<size_t>(s)] = parent[static_cast<size_t>(parent[static_cast<size_t>(s)])];
      s = parent[static_cast<size_t>(s)];
    }
    return s;
  }
};

// Each part known, of its size, once, within its ranges; a bounded list.
int32_t checkParts(const ConstellationDescription& d) {
  if (d.version != QUORVANE_CONSTELLATION_VERSION_PARTS) return QUORVANE_OK;
  bool sight = false, signal = false, covariance = false;
  int count = 0;
  for (const ConstellationPart* p = reinterpret_cast<const ConstellationWithParts*>(&d)->parts;
       p != nullptr; p = p->next) {
    if (++count > QUORVANE_PART_MAX_COUNT) return QUORVANE_ERROR_PART;
    if (p->kind == QUORVANE_PART_SATELLITE_COVARIANCE) {
      if (covariance ||
          p->size != static_cast<int32_t>(sizeof(ConstellationSatelliteCovariance))) {
        return QUORVANE_ERROR_PART;
      }
      covariance = true;
      const int32_t status = checkSatelliteCovariance(
          d, *reinterpret_cast<const ConstellationSatelliteCovariance*>(p));
      if (status != QUORVANE_OK) return status;
      continue;
    }
    if (p->kind == QUORVANE_PART_SIGNAL) {
      if (signal || p->size != static_cast<int32_t>(sizeof(ConstellationSignal))) {
        return QUORVANE_ERROR_PART;
      }
      signal = true;
      const int32_t status =
          checkConstellationSignal(d, *reinterpret_cast<const ConstellationSignal*>(p));
      if (status != QUORVANE_OK) return status;
      continue;
    }
    if (p->kind != QUORVANE_PART_SIGHT || sight ||
        p->size != static_cast<int32_t>(sizeof(ConstellationSight))) {
      return QUORVANE_ERROR_PART;
    }
    sight = true;
    const auto* s = reinterpret_cast<const ConstellationSight*>(p);
    if (!(s->elevationMaskDeg >= -90.0 && s->elevationMaskDeg <= 90.0) ||
        (s->ground != QUORVANE_SIGHT_GROUND_MASKED && s->ground != QUORVANE_SIGHT_GROUND_ALWAYS)) {
      return QUORVANE_ERROR_PART;
    }
  }
  return QUORVANE_OK;
}

}  // namespace

int32_t checkConstellation(const ConstellationDescription* d) {
  if (d == nullptr) return QUORVANE_ERROR_NULL_POINTER;
  const bool plain = d->size == static_cast<int32_t>(sizeof(ConstellationDescription)) &&
                     d->version == QUORVANE_CONSTELLATION_VERSION;
  const bool withParts = d->size == static_cast<int32_t>(sizeof(ConstellationWithParts)) &&
                         d->version == QUORVANE_CONSTELLATION_VERSION_PARTS;
  if (!plain && !withParts) return QUORVANE_ERROR_VERSION;
  const ConstellationSignal* signal = constellationSignal(*d);
  if (d->sensorCount < 0 || d->measurementCount < 0 || d->referenceCount < 0) {
    return QUORVANE_ERROR_NEGATIVE_COUNT;
  }
  if (d->measurementCount == 0) return QUORVANE_ERROR_NO_MEASUREMENTS;
  if (d->sensorCount > QUORVANE_CONSTELLATION_MAX_COUNT ||
      d->measurementCount > QUORVANE_CONSTELLATION_MAX_COUNT ||
      d->referenceCount > QUORVANE_CONSTELLATION_MAX_COUNT) {
    return QUORVANE_ERROR_TOO_MANY;
  }
  if ((d->sensorCount > 0 && d->sensors == nullptr) || d->measurements == nullptr ||
      (d->referenceCount > 0 && d->references == nullptr)) {
    return QUORVANE_ERROR_NULL_POINTER;
  }
  if (d->noise != QUORVANE_NOISE_INDEPENDENT && d->noise != QUORVANE_NOISE_SHARED) {
    return QUORVANE_ERROR_KIND;
  }
  if (!validSigma(d->sigmaHeight)) return QUORVANE_ERROR_SIGMA;
  for (int32_t s = 0; s < d->sensorCount; ++s) {
    const ConstellationSensor& sensor = d->sensors[s];
    if (sensor.kind == QUORVANE_SENSOR_SATELLITE) {
      if (!validSigma(sensor.sigmaPos) || !validSigma(sensor.sigmaVel)) {
        return QUORVANE_ERROR_SIGMA;
      }
    } else if (sensor.kind != QUORVANE_SENSOR_GROUND) {
      return QUORVANE_ERROR_KIND;
    }
  }
  for (int32_t k = 0; k < d->measurementCount; ++k) {
    const ConstellationMeasurement& m = d->measurements[k];
    if (isAngle(m.kind)) {
      // An angle of arrival: at one sensor, without a reference; a kind of
      // descriptions with parts only.
      if (!withParts) return QUORVANE_ERROR_KIND;
      if (m.sensorA < 0 || m.sensorA >= d->sensorCount || m.sensorB != -1) {
        return QUORVANE_ERROR_SENSOR_INDEX;
      }
      if (m.reference != -1) return QUORVANE_ERROR_REFERENCE_INDEX;
      if (!validSigma(m.sigma)) return QUORVANE_ERROR_SIGMA;
      continue;
    }
    if (m.kind != QUORVANE_MEASUREMENT_TDOA && m.kind != QUORVANE_MEASUREMENT_FDOA) {
      return QUORVANE_ERROR_KIND;
    }
    if (m.sensorA < 0 || m.sensorA >= d->sensorCount || m.sensorB < 0 ||
        m.sensorB >= d->sensorCount || m.sensorA == m.sensorB) {
      return QUORVANE_ERROR_SENSOR_INDEX;
    }
    if (m.reference < -1 || m.reference >= d->referenceCount) {
      return QUORVANE_ERROR_REFERENCE_INDEX;
    }
    if (m.kind == QUORVANE_MEASUREMENT_FDOA &&
        d->sensors[m.sensorA].kind == QUORVANE_SENSOR_GROUND &&
        d->sensors[m.sensorB].kind == QUORVANE_SENSOR_GROUND) {
      return QUORVANE_ERROR_FIXED_FDOA;
    }
    if (signal == nullptr && !validSigma(m.sigma)) return QUORVANE_ERROR_SIGMA;
  }
  if (d->noise == QUORVANE_NOISE_SHARED && signal == nullptr) {
    // One channel, one measurement, one sigma (a signal part checks its terms).
    for (int32_t k = 0; k < d->measurementCount; ++k) {
      const ConstellationMeasurement& m = d->measurements[k];
      if (isAngle(m.kind)) continue;  // an angle shares no channel
      for (int32_t l = 0; l < k; ++l) {
        const ConstellationMeasurement& o = d->measurements[l];
        if (o.sigma == m.sigma || isAngle(o.kind)) continue;
        for (int end : {m.sensorA, m.sensorB}) {
          const Channel c = channelOf(m, end);
          if (c == channelOf(o, o.sensorA) || c == channelOf(o, o.sensorB)) {
            return QUORVANE_ERROR_SHARED_SIGMA;
          }
        }
      }
    }
  }
  return checkParts(*d);
}

const ConstellationPart* partsOf(const ConstellationDescription& d) {
  if (d.version != QUORVANE_CONSTELLATION_VERSION_PARTS) return nullptr;
  return reinterpret_cast<const ConstellationWithParts*>(&d)->parts;
}

bool hasAngles(const ConstellationDescription& d) {
  for (int32_t k = 0; k < d.measurementCount; ++k) {
    if (isAngle(d.measurements[k].kind)) return true;
  }
  return false;
}

const ConstellationSight* sightOf(const ConstellationDescription& d) {
  for (const ConstellationPart* p = partsOf(d); p != nullptr; p = p->next) {
    if (p->kind == QUORVANE_PART_SIGHT) return reinterpret_cast<const ConstellationSight*>(p);
  }
  return nullptr;
}

int32_t checkBudgetSource(const ConstellationDescription& d, int32_t kind, int32_t index) {
  switch (kind) {
    case QUORVANE_SOURCE_MEASUREMENT:
      // Shared channels make the noise of one difference no part of its own.
      return index >= 0 && index < d.measurementCount && d.noise == QUORVANE_NOISE_INDEPENDENT
                 ? QUORVANE_OK
                 : QUORVANE_ERROR_SOURCE;
    case QUORVANE_SOURCE_RECEIVER:
    case QUORVANE_SOURCE_POSITION:
    case QUORVANE_SOURCE_VELOCITY:
    case QUORVANE_SOURCE_RADIAL:
    case QUORVANE_SOURCE_ALONG_TRACK:
    case QUORVANE_SOURCE_CROSS_TRACK:
      return index >= 0 && index < d.sensorCount ? QUORVANE_OK : QUORVANE_ERROR_SOURCE;
    case QUORVANE_SOURCE_HEIGHT:
      return index == 0 ? QUORVANE_OK : QUORVANE_ERROR_SOURCE;
    default:
      return QUORVANE_ERROR_SOURCE;
  }
}

ModelConstellation::ModelConstellation(const ConstellationDescription& d, const uint8_t* inSight)
    : height_(d.height),
      heightVar_(square(d.sigmaHeight)),
      heightMeasured_(d.sigmaHeight > 0.0),
      noiseShared_(d.noise == QUORVANE_NOISE_SHARED) {
  const auto sensorCount = static_cast<size_t>(d.sensorCount);
  const ConstellationSatelliteCovariance* covariances = satelliteCovarianceOf(d);
  sensors_.resize(sensorCount);
  for (size_t s = 0; s < sensorCount; ++s) {
    const ConstellationSensor& in = d.sensors[s];
    Sensor& out = sensors_[s];
    out.satellite = in.kind == QUORVANE_SENSOR_SATELLITE;
    out.full = false;
    if (out.satellite) {
      out.pos = {in.x, in.y, in.z};
      out.vel = {in.vx, in.vy, in.vz};
      out.posVar = square(in.sigmaPos);
      out.velVar = square(in.sigmaVel);
      out.full = covarianceGiven(covariances, static_cast<int32_t>(s));
      orbitalFrame(out.pos, out.vel, out.orbital);
      if (out.full) {
        givenCovariance(*covariances, static_cast<int32_t>(s), out.cov);
        rotateCovariance(out.cov, out.orbital, out.orbitalCov);
      } else {
        // Isotropic: the same in any axes.
        for (int e = 0; e < STATE_ENTRIES; ++e) out.orbitalCov[e] = 0.0;
        for (int c = 0; c < 3; ++c) {
          out.orbitalCov[c * STATE_SIZE + c] = out.posVar;
          out.orbitalCov[(c + 3) * STATE_SIZE + c + 3] = out.velVar;
        }
      }
      // The geocentric frame of its angles of arrival.
      out.up = unit(out.pos);
      out.east = unit(Vec3{-out.up.y, out.up.x, 0.0});
      out.north = crossProduct(out.up, out.east);
    } else {
      const GeoPoint g{in.lon, in.lat, in.height};
      geodeticToEcef(&g, &out.pos);
      out.vel = {0.0, 0.0, 0.0};
      out.posVar = 0.0;
      out.velVar = 0.0;
      const double l = in.lon * DEG_TO_RAD, b = in.lat * DEG_TO_RAD;
      const double sinL = std::sin(l), cosL = std::cos(l);
      const double sinB = std::sin(b), cosB = std::cos(b);
      out.east = {-sinL, cosL, 0.0};
      out.north = {-sinB * cosL, -sinB * sinL, cosB};
      out.up = {cosB * cosL, cosB * sinL, sinB};
    }
  }

  // Every satellite as each reference sees it.
  const auto refCount = static_cast<size_t>(d.referenceCount);
  refViews_.resize(refCount * sensorCount);
  for (size_t r = 0; r < refCount; ++r) {
    const ConstellationReference& ref = d.references[r];
    const GeoPoint g{ref.lon, ref.lat, ref.height};
    Vec3 p;
    geodeticToEcef(&g, &p);
    for (size_t s = 0; s < sensorCount; ++s) {
      const Sensor& sensor = sensors_[s];
      RefView& view = refViews_[r * sensorCount + s];
      const Vec3 dv = sensor.pos - p;
      const double range = norm(dv);
      view.los = unitFromNorm(dv, range);
      view.freqGrad =
          frequencyGradient(ref.carrier, range, crossLineVelocity(sensor.vel, view.los));
    }
  }

  // The measurements kept, and the noise of each end (sigma as a range or a
  // frequency; from the signal at each point when there is one).
  const ConstellationSignal* signal = constellationSignal(d);
  std::vector<LoopGroup> groups;
  std::vector<const ConstellationMeasurement*> kept;
  // Built by constructors and indexing only: the out-of-line members of
  // std::vector<double> and <int> would be exported from the library.
  std::vector<double> endSigma(static_cast<size_t>(d.measurementCount));
  int firstGround = -1;
  for (size_t s = sensorCount; s-- > 0;) {
    if (!sensors_[s].satellite) firstGround = static_cast<int>(s);
  }
  for (int32_t k = 0; k < d.measurementCount; ++k) {
    const ConstellationMeasurement& m = d.measurements[k];
    const bool angle = isAngle(m.kind);
    if (inSight != nullptr && !(inSight[m.sensorA] && (angle || inSight[m.sensorB]))) continue;
    const bool tdoa = m.kind == QUORVANE_MEASUREMENT_TDOA;
    const bool noiseShared = d.noise == QUORVANE_NOISE_SHARED;
    // A signal gives every difference noise (its sigma is not read).
    const bool noiseFree = (signal == nullptr || angle) && m.sigma == 0.0;
    if (angle) {
      // A noise-free angle repeated at one sensor is the same row again.
      bool repeated = false;
      for (const Meas& o : meas_) {
        repeated = repeated || (m.sigma == 0.0 && o.kind == m.kind && o.a == m.sensorA &&
                                o.endVar == 0.0);
      }
      if (repeated) continue;
    } else if (noiseShared || noiseFree) {
      // A reference acts only through the satellites' errors: between two
      // sensors without error it changes nothing, and the difference joins
      // the loops of every reference.
      auto withoutError = [&](int s) {
        const Sensor& e = sensors_[static_cast<size_t>(s)];
        if (e.full) {
          for (double c : e.cov) {
            if (c != 0.0) return false;
          }
          return true;
        }
        return e.posVar == 0.0 && e.velVar == 0.0;
      };
      // So does a frequency reference on carrier 0, whose own difference is
      // identically zero.
      const bool refActs = m.reference >= 0 &&
                           !(withoutError(m.sensorA) && withoutError(m.sensorB)) &&
                           (tdoa || d.references[m.reference].carrier != 0.0);
      const int ref = refActs ? m.reference : -1;
      const bool anyCarrier = !tdoa && ref < 0 && noiseFree;
      LoopGroup* group = nullptr;
      for (LoopGroup& g : groups) {
        if (g.tdoa == tdoa && g.ref == ref && g.anyCarrier == anyCarrier &&
            (tdoa || anyCarrier || g.carrier == m.carrier)) {
          group = &g;
        }
      }
      if (group == nullptr) {
        groups.push_back({tdoa, anyCarrier, tdoa ? 0.0 : m.carrier, ref, {}});
        group = &groups.back();
        group->parent = std::vector<int>(sensorCount);
        for (size_t s = 0; s < sensorCount; ++s) group->parent[s] = static_cast<int>(s);
      }
      // In a noise-free frequency difference every ground receiver hears the
      // carrier itself: they are one node.
      auto node = [&](int s) {
        if (tdoa || !noiseFree || sensors_[static_cast<size_t>(s)].satellite) return s;
        return firstGround;
      };
      const int ra = group->find(node(m.sensorA)), rb = group->find(node(m.sensorB));
      if (ra == rb) continue;  // closes a loop: no noise, no information of its own
      group->parent[static_cast<size_t>(ra)] = rb;
    }
    kept.push_back(&m);
    Meas out;
    out.kind = m.kind;
    out.tdoa = tdoa;
    out.angle = angle;
    out.a = m.sensorA;
    out.b = angle ? -1 : m.sensorB;
    out.ref = angle ? -1 : m.reference;
    out.carrier = (tdoa || angle) ? 0.0 : m.carrier;
    out.carrierOverC = out.carrier / SPEED_OF_LIGHT;
    out.refCarrierOverC =
        (tdoa || m.reference < 0) ? 0.0 : d.references[m.reference].carrier / SPEED_OF_LIGHT;
    out.input = k;
    // The noise of one end: a range (m), a frequency (Hz) or an angle (rad);
    // a difference's from the signal at each point when there is one.
    const double sigma = signal == nullptr || angle ? m.sigma : 0.0;
    const double endSigmaOf =
        tdoa ? sigma * SPEED_OF_LIGHT : (angle ? sigma * DEG_TO_RAD : sigma);
    out.endVar = square(endSigmaOf);
    meas_.push_back(out);
    endSigma[meas_.size() - 1] = endSigmaOf;
  }

  const size_t n = meas_.size();
  noise_ = std::vector<double>(n * n, 0.0);
  if (signal != nullptr) {
    signal_.reset(new ConstellationSignalNoise(d));
    differences_.resize(static_cast<size_t>(d.measurementCount));
    for (size_t i = 0; i < n && noiseShared_; ++i) {
      if (meas_[i].angle) continue;  // an angle shares no channel
      for (size_t j = 0; j < i; ++j) {
        if (meas_[j].angle) continue;
        const int endsI[2] = {kept[i]->sensorA, kept[i]->sensorB};
        const int endsJ[2] = {kept[j]->sensorA, kept[j]->sensorB};
        for (int p = 0; p < 2; ++p) {
          for (int q = 0; q < 2; ++q) {
            if (channelOf(*kept[i], endsI[p]) == channelOf(*kept[j], endsJ[q])) {
              channelPairs_.push_back({i, j, p, p == q ? 1.0 : -1.0});
            }
          }
        }
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    // An angle is one measurement, a difference two (from the signal, when
    // there is one, at each point).
    noise_[i * n + i] = meas_[i].angle ? square(endSigma[i]) : square(endSigma[i]) * 2.0;
    if (d.noise != QUORVANE_NOISE_SHARED || meas_[i].angle) continue;
    for (size_t j = 0; j < i; ++j) {
      if (meas_[j].angle) continue;
      // Ends on one channel: +sigma^2 for the same side of both differences,
      // -sigma^2 for opposite sides.
      double c = 0.0;
      const int endsI[2] = {kept[i]->sensorA, kept[i]->sensorB};
      const int endsJ[2] = {kept[j]->sensorA, kept[j]->sensorB};
      for (int p = 0; p < 2; ++p) {
        for (int q = 0; q < 2; ++q) {
          if (channelOf(*kept[i], endsI[p]) == channelOf(*kept[j], endsJ[q])) {
            c += (p == q ? 1.0 : -1.0) * square(endSigma[i]);
          }
        }
      }
      noise_[i * n + j] = c;
      noise_[j * n + i] = c;
    }
  }

  for (Sensor& sensor : sensors_) sensor.moving = false;
  for (const Meas& m : meas_) {
    if (m.kind != QUORVANE_MEASUREMENT_FDOA) continue;
    sensors_[static_cast<size_t>(m.a)].moving = sensors_[static_cast<size_t>(m.a)].satellite;
    sensors_[static_cast<size_t>(m.b)].moving = sensors_[static_cast<size_t>(m.b)].satellite;
  }

  // The direction of a gradient is fixed by the measurement's kind and the
  // sensors that move it: a time difference by its two sensors, a frequency
  // difference by its satellites with a velocity (a ground receiver or a
  // satellite at rest adds nothing; the carrier, the reference and the sign
  // only scale it), an angle by its kind and sensor. Fewer than two such
  // directions is rank one everywhere,
  // decided here because rounding turns the proportional rows into a
  // determinant or pivot a few ulps off zero.
  {
    struct Direction {
      int32_t kind;
      int lo, hi;  // sensors, -1 for none
    };
    std::vector<Direction> directions;
    for (const Meas& m : meas_) {
      Direction dir{m.kind, m.a, m.b};
      if (m.kind == QUORVANE_MEASUREMENT_FDOA) {
        auto moves = [&](int s) {
          const Sensor& e = sensors_[static_cast<size_t>(s)];
          return e.satellite && (e.vel.x != 0.0 || e.vel.y != 0.0 || e.vel.z != 0.0);
        };
        if (m.carrier == 0.0) continue;
        if (!moves(dir.lo)) dir.lo = -1;
        if (!moves(dir.hi)) dir.hi = -1;
        if (dir.lo < 0 && dir.hi < 0) continue;  // a zero gradient
      }
      if (dir.lo > dir.hi) std::swap(dir.lo, dir.hi);
      bool seen = false;
      for (const Direction& o : directions) {
        seen = seen || (o.kind == dir.kind && o.lo == dir.lo && o.hi == dir.hi);
      }
      if (!seen) directions.push_back(dir);
    }
    rankOne_ = directions.size() < 2;
  }

  // The pairs of measurement ends (i >= j) on one satellite: the terms of R
  // that its position and velocity errors make.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      const int endsI[2] = {meas_[i].a, meas_[i].b};
      const int endsJ[2] = {meas_[j].a, meas_[j].b};
      for (size_t p = 0; p < 2; ++p) {
        if (endsI[p] < 0) continue;  // an angle's one sensor
        const Sensor& sensor = sensors_[static_cast<size_t>(endsI[p])];
        if (!sensor.satellite) continue;
        for (size_t q = 0; q < 2; ++q) {
          if (endsJ[q] != endsI[p]) continue;
          sharedEnds_.push_back({i, j, 2 * i + p, 2 * j + q, endsI[p], sensor.posVar,
                                 sensor.velVar,
                                 meas_[i].kind == QUORVANE_MEASUREMENT_FDOA &&
                                     meas_[j].kind == QUORVANE_MEASUREMENT_FDOA,
                                 sensor.full});
        }
      }
    }
  }

  const size_t rows = n + (heightMeasured_ ? 1 : 0);
  bool plain = !signal_ && !rankOne_ && sensorCount <= kLaneSensors && rows <= kLaneRows;
  for (const Meas& m : meas_) plain = plain && !m.angle;
  for (const Sensor& sensor : sensors_) plain = plain && !sensor.full;
  runsInLanes_ = plain;

  // Per sensor: line of sight (3), range, cross-line velocity (3); per
  // measurement end: position and velocity rows (6); gradients (3 per
  // measurement); J, R, a budget's R_s and the estimator's own.
  work_ = std::vector<double>(sensorCount * 8 + n * 2 * 6 + n * 3 + rows * 3 + rows * rows +
                                  rows * rows + estimatorWorkSize(rows, 3),
                              0.0);
}

void ModelConstellation::sourceNoise(const Source& source, const double* endRows, size_t rows,
                                     double* Rs) const {
  const size_t n = meas_.size();
  for (size_t e = 0; e < rows * rows; ++e) Rs[e] = 0.0;
  switch (source.kind) {
    case QUORVANE_SOURCE_MEASUREMENT:
      // A difference a closed loop left out makes no part.
      for (size_t i = 0; i < n; ++i) {
        if (meas_[i].input != source.index) continue;
        if (signal_) {
          const ConstellationSignalNoise::Difference& d =
              differences_[static_cast<size_t>(meas_[i].input)];
          Rs[i * rows + i] = (d.endA + d.endB) + d.pair;
        } else {
          Rs[i * rows + i] = noise_[i * n + i];
        }
      }
      break;
    case QUORVANE_SOURCE_RECEIVER:
      if (signal_) {
        // Each end's channel, and half the pair's own term; under shared
        // noise the ends on one channel correlated.
        for (size_t i = 0; i < n; ++i) {
          const ConstellationSignalNoise::Difference& d =
              differences_[static_cast<size_t>(meas_[i].input)];
          if (meas_[i].a == source.index) Rs[i * rows + i] += d.endA + d.pair * 0.5;
          if (meas_[i].b == source.index) Rs[i * rows + i] += d.endB + d.pair * 0.5;
        }
        for (const ChannelPair& c : channelPairs_) {
          const Meas& m = meas_[c.i];
          if ((c.p == 0 ? m.a : m.b) != source.index) continue;
          const ConstellationSignalNoise::Difference& d = differences_[static_cast<size_t>(m.input)];
          Rs[c.i * rows + c.j] += c.sign * (c.p == 0 ? d.endA : d.endB);
        }
        break;
      }
      // The sensor's ends: sigma^2 each, and under shared noise the ends on
      // one channel correlated (+ on the same side, - on opposite sides).
      for (size_t i = 0; i < n; ++i) {
        if (meas_[i].angle) {
          // An angle's own noise, correlated with nothing.
          if (meas_[i].a == source.index) Rs[i * rows + i] = noise_[i * n + i];
          continue;
        }
        for (size_t j = 0; j <= i; ++j) {
          if (!noiseShared_ && i != j) continue;
          if (meas_[j].angle) continue;
          const int endsI[2] = {meas_[i].a, meas_[i].b};
          const int endsJ[2] = {meas_[j].a, meas_[j].b};
          const bool channel = meas_[i].tdoa == meas_[j].tdoa &&
                               (meas_[i].tdoa || meas_[i].carrier == meas_[j].carrier);
          if (!channel) continue;
          double c = 0.0;
          for (int p = 0; p < 2; ++p) {
            for (int q = 0; q < 2; ++q) {
              if (endsI[p] != source.index || endsJ[q] != source.index) continue;
              if (i == j && p != q) continue;
              c += (p == q ? 1.0 : -1.0) * meas_[i].endVar;
            }
          }
          Rs[i * rows + j] = c;
        }
      }
      break;
    case QUORVANE_SOURCE_POSITION:
    case QUORVANE_SOURCE_VELOCITY:
    case QUORVANE_SOURCE_RADIAL:
    case QUORVANE_SOURCE_ALONG_TRACK:
    case QUORVANE_SOURCE_CROSS_TRACK:
      for (const SharedEnd& e : sharedEnds_) {
        if (e.sensor != source.index) continue;
        const double* a = endRows + 6 * e.endI;
        const double* b = endRows + 6 * e.endJ;
        double& r = Rs[e.i * rows + e.j];
        if (e.full || (source.kind != QUORVANE_SOURCE_POSITION &&
                       source.kind != QUORVANE_SOURCE_VELOCITY)) {
          r = r + satelliteSourceTerm(e, source.kind, a, b);
        } else if (source.kind == QUORVANE_SOURCE_POSITION) {
          r = r + e.posVar * ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]);
        } else if (e.velocity) {
          r = r + e.velVar * ((a[3] * b[3] + a[4] * b[4]) + a[5] * b[5]);
        }
      }
      break;
    default:  // QUORVANE_SOURCE_HEIGHT
      if (heightMeasured_) Rs[n * rows + n] = heightVar_;
      break;
  }
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < i; ++j) Rs[j * rows + i] = Rs[i * rows + j];
  }
}

double ModelConstellation::satelliteSourceTerm(const SharedEnd& e, int32_t kind, const double* a,
                                               const double* b) const {
  const Sensor& sensor = sensors_[static_cast<size_t>(e.sensor)];
  bool mask[STATE_SIZE] = {};
  if (kind == QUORVANE_SOURCE_POSITION || kind == QUORVANE_SOURCE_VELOCITY) {
    const int first = kind == QUORVANE_SOURCE_POSITION ? 0 : 3;
    for (int c = first; c < first + 3; ++c) mask[c] = true;
    return groupTerm(a, sensor.cov, b, mask);
  }
  // The rows in the satellite's orbital axes, position and velocity alike.
  const int axis = kind - QUORVANE_SOURCE_RADIAL;
  double ao[STATE_SIZE], bo[STATE_SIZE];
  for (int blk = 0; blk < 2; ++blk) {
    const Vec3 ra{a[3 * blk], a[3 * blk + 1], a[3 * blk + 2]};
    const Vec3 rb{b[3 * blk], b[3 * blk + 1], b[3 * blk + 2]};
    for (int c = 0; c < 3; ++c) {
      ao[3 * blk + c] = dot(ra, sensor.orbital[c]);
      bo[3 * blk + c] = dot(rb, sensor.orbital[c]);
    }
  }
  mask[axis] = true;
  mask[axis + 3] = true;
  return groupTerm(ao, sensor.orbitalCov, bo, mask);
}

void ModelConstellation::covariance(const Vec3& T, double* P) const { evaluate(T, nullptr, P); }

void ModelConstellation::budget(const Vec3& T, int32_t kind, int32_t index, double* P) const {
  const Source source{kind, index};
  evaluate(T, &source, P);
}

void ModelConstellation::signalAt(const Vec3& T, ConstellationSignalBound* bounds) const {
  const Scratch w = scratch();
  viewSensors<double>(frameAt<double>(T).emitter, w);
  signal_->evaluate(w.distance, differences_.data());
  for (size_t m = 0; m < differences_.size(); ++m) {
    const ConstellationSignalNoise::Difference& d = differences_[m];
    bounds[m] = {10.0 * std::log10(d.snrA), 10.0 * std::log10(d.snrB), d.outputSnrDb, d.sigma};
  }
}

double ModelConstellation::gdop(const double* P) { return std::sqrt((P[0] + P[4]) + P[8]); }

ModelConstellation::Scratch ModelConstellation::scratch() const {
  const size_t sensorCount = sensors_.size();
  const size_t n = meas_.size();
  const size_t rows = n + (heightMeasured_ ? 1 : 0);
  Scratch w;
  w.los = work_.data();
  w.range = w.los + 3 * sensorCount;
  w.cross = w.range + sensorCount;
  w.distance = w.cross + 3 * sensorCount;
  w.endRows = w.distance + sensorCount;
  w.grad = w.endRows + 12 * n;
  w.J = w.grad + 3 * n;
  w.R = w.J + 3 * rows;
  w.Rs = w.R + rows * rows;
  w.solver = w.Rs + rows * rows;
  return w;
}

void ModelConstellation::angleRows(const Meas& m, const Vec3& X, double* grad,
                                   double* rows) const {
  // The direction d = X - S in the sensor's frame, and the angle's gradient
  // with respect to the emitter (rad/m); with respect to the sensor it is
  // the negative.
  const Sensor& sensor = sensors_[static_cast<size_t>(m.a)];
  const Vec3 d = X - sensor.pos;
  const double dE = dot(d, sensor.east), dN = dot(d, sensor.north), dU = dot(d, sensor.up);
  const double rho2 = dE * dE + dN * dN;
  Vec3 g;
  if (m.kind == QUORVANE_MEASUREMENT_AZIMUTH) {
    g = scaled(1.0 / rho2, scaled(dN, sensor.east) - scaled(dE, sensor.north));
  } else {
    const double rho = std::sqrt(rho2);
    const Vec3 horizontal = sum(scaled(dE, sensor.east), scaled(dN, sensor.north));
    g = scaled(1.0 / (rho2 + dU * dU), scaled(rho, sensor.up) - scaled(dU / rho, horizontal));
  }
  grad[0] = g.x;
  grad[1] = g.y;
  grad[2] = g.z;
  for (int e = 0; e < 12; ++e) rows[e] = 0.0;
  if (sensor.satellite) {
    rows[0] = -g.x;
    rows[1] = -g.y;
    rows[2] = -g.z;
  }
}

void ModelConstellation::signalNoise(size_t rows, double* R) const {
  const size_t n = meas_.size();
  for (size_t i = 0; i < n; ++i) {
    const ConstellationSignalNoise::Difference& d =
        differences_[static_cast<size_t>(meas_[i].input)];
    for (size_t j = 0; j < i; ++j) R[i * rows + j] = 0.0;
    // An angle keeps its own sigma.
    R[i * rows + i] = meas_[i].angle ? noise_[i * n + i] : (d.endA + d.endB) + d.pair;
  }
  for (const ChannelPair& c : channelPairs_) {
    const ConstellationSignalNoise::Difference& d =
        differences_[static_cast<size_t>(meas_[c.i].input)];
    R[c.i * rows + c.j] += c.sign * (c.p == 0 ? d.endA : d.endB);
  }
}

bool ModelConstellation::measurementNoise(const Scratch& w, size_t rows) const {
  // The receivers' noise, then every satellite's errors.
  const size_t n = meas_.size();
  double* R = w.R;
  if (signal_) {
    // Too weak where a difference this point uses misses its threshold.
    signal_->evaluate(w.distance, differences_.data());
    for (const Meas& m : meas_) {
      if (!differences_[static_cast<size_t>(m.input)].above) return false;
    }
    signalNoise(rows, R);
  } else {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j <= i; ++j) R[i * rows + j] = noise_[i * n + j];
    }
  }
  satelliteNoise<double>(w, rows);
  return true;
}

double ModelConstellation::fullStateTerm(const SharedEnd& e, const double* a,
                                         const double* b) const {
  return stateTerm(a, sensors_[static_cast<size_t>(e.sensor)].cov, b);
}

void ModelConstellation::evaluate(const Vec3& T, const Source* source, double* P) const {
  const size_t n = meas_.size();
  const size_t rows = n + (heightMeasured_ ? 1 : 0);
  const int k = heightMeasured_ ? 3 : 2;
  if (rankOne_) {
    mat3FillNaN(P);
    return;
  }
  const Scratch w = scratch();
  const FrameOf<double> f = frameAt<double>(T);
  viewSensors<double>(f.emitter, w);
  measurementRows<double>(f.emitter, w);
  if (!measurementNoise(w, rows)) {
    mat3FillNaN(P);
    return;
  }
  tangentRows<double>(f, w, k);
  if (source != nullptr) sourceNoise(*source, w.endRows, rows, w.Rs);

  double Pk[9];
  if (!estimatorCovariance(w.J, w.R, source != nullptr ? w.Rs : nullptr, static_cast<int>(rows),
                           k, w.solver, Pk)) {
    mat3FillNaN(P);
    return;
  }
  const double B[9] = {f.basis[0].x, f.basis[1].x, f.basis[2].x, f.basis[0].y, f.basis[1].y,
                       f.basis[2].y, f.basis[0].z, f.basis[1].z, f.basis[2].z};
  covarianceFromBasis<double>(B, Pk, k, P);
}

ModelConstellationInSight::ModelConstellationInSight(const ConstellationDescription& d,
                                                     const ConstellationSight& sight)
    : description_(d),
      sensors_(static_cast<size_t>(d.sensorCount)),
      ground_(static_cast<size_t>(d.sensorCount)),
      mask_(sight.elevationMaskDeg),
      inSight_(static_cast<size_t>(d.sensorCount)) {
  for (size_t s = 0; s < sensors_.size(); ++s) {
    const ConstellationSensor& in = d.sensors[s];
    if (in.kind == QUORVANE_SENSOR_SATELLITE) {
      sensors_[s] = {in.x, in.y, in.z};
    } else {
      const GeoPoint g{in.lon, in.lat, in.height};
      Vec3 p;
      geodeticToEcef(&g, &p);
      sensors_[s] = {p.x, p.y, p.z};
      ground_[s] = sight.ground == QUORVANE_SIGHT_GROUND_ALWAYS;
    }
  }
}

void ModelConstellationInSight::decide(const GeoPoint& place) const {
  // The mask's rule of Visibility_Points, one frame for all sensors.
  const HorizonFrame frame = horizonFrame(place);
  for (size_t s = 0; s < ground_.size(); ++s) {
    inSight_[s] = ground_[s] || mask_.clears(frame, sensors_[s]);
  }
}

const ModelConstellation& ModelConstellationInSight::model() const {
  const size_t n = inSight_.size();
  for (const Pattern& p : patterns_) {
    if (n == 0 || std::memcmp(p.inSight.data(), inSight_.data(), n) == 0) return *p.model;
  }
  // A bounded number of patterns kept (a model holds about 3 m^2 doubles for
  // m measurements: at most 64 models, and about 64 MB in all): past it,
  // one is rebuilt in turn.
  const auto m = static_cast<size_t>(description_.measurementCount);
  const size_t budget = size_t{8} << 20;  // doubles
  const size_t most = std::max<size_t>(1, std::min<size_t>(64, budget / (3 * m * m + 1)));
  Pattern fresh{inSight_, std::make_unique<ModelConstellation>(description_, inSight_.data())};
  if (patterns_.size() < most) {
    patterns_.push_back(std::move(fresh));
    return *patterns_.back().model;
  }
  Pattern& slot = patterns_[replace_];
  replace_ = (replace_ + 1) % most;
  slot = std::move(fresh);
  return *slot.model;
}

void ModelConstellationInSight::sightAt(const GeoPoint& place, uint8_t* inSight) const {
  decide(place);
  if (!inSight_.empty()) std::memcpy(inSight, inSight_.data(), inSight_.size());
}

const ModelConstellation& ModelConstellationInSight::modelFor(const uint8_t* inSight) const {
  if (!inSight_.empty()) std::memcpy(inSight_.data(), inSight, inSight_.size());
  return model();
}

void ModelConstellationInSight::covariance(const GeoPoint& place, const Vec3& T, double* P) const {
  decide(place);
  model().covariance(T, P);
}

void ModelConstellationInSight::budget(const GeoPoint& place, const Vec3& T, int32_t kind,
                                       int32_t index, double* P) const {
  decide(place);
  model().budget(T, kind, index, P);
}

int32_t ModelConstellationInSight::used(const GeoPoint& place) const {
  decide(place);
  int32_t count = 0;
  for (int32_t k = 0; k < description_.measurementCount; ++k) {
    const ConstellationMeasurement& m = description_.measurements[k];
    count += inSight_[static_cast<size_t>(m.sensorA)] &&
             (isAngle(m.kind) || inSight_[static_cast<size_t>(m.sensorB)]);
  }
  return count;
}

}  // namespace quorvane
