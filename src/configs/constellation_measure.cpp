/*
 * Turns a constellation description into sensor states, reference positions and a list of kept
 * measurements, then evaluates those measurements for the solver and for simulated trials. The
 * constructor does the unit conversions and numbers the shared noise channels; the methods after
 * it only read what it stored. Predictions, gradients and the covariance R all take the sensor
 * states as an argument, so the same object serves the described states and a trial's drawn ones.
 * ConstellationProblem joins these pieces at each solver point: it subtracts prediction from
 * measurement, then whitens residuals and gradients through a Cholesky factor of R.
 */
#include "configs/constellation_measure.h"

#include "configs/satellite_covariance.h"

#include <cmath>

#include "core/constants.h"
#include "core/geodetic.h"
#include "core/measurement.h"
#include "core/surface_solver.h"

namespace quorvane {

// Sensors and references are stored in full even when inSight drops measurements, so the indices
// a, b and ref stay those of the description and every state array holds one entry per sensor.
ConstellationMeasure::ConstellationMeasure(const ConstellationDescription& d,
                                           const uint8_t* inSight) {
  const auto sensorCount = static_cast<size_t>(d.sensorCount);
  const ConstellationSatelliteCovariance* covariances = satelliteCovarianceOf(d);
  sensors_.resize(sensorCount);
  described_.resize(sensorCount);
  for (size_t s = 0; s < sensorCount; ++s) {
    const ConstellationSensor& in = d.sensors[s];
    const bool satellite = in.kind == QUORVANE_SENSOR_SATELLITE;
    Sensor& out = sensors_[s];
    out.satellite = satellite;
    // A ground receiver gets zero sigmas because its position is taken as exact; linearise and
    // drawStates skip it as well.
    out.sigmaPos = satellite ? in.sigmaPos : 0.0;
    out.sigmaVel = satellite ? in.sigmaVel : 0.0;
    out.full = satellite && covarianceGiven(covariances, static_cast<int32_t>(s));
    // The factor is computed once here since every trial draws through it. Without a full
    // covariance both arrays keep the zeros that resize gave them and are not read.
    if (out.full) {
      givenCovariance(*covariances, static_cast<int32_t>(s), out.cov);
      stateFactor(out.cov, out.factor);
    }
    if (satellite) {
      described_[s] = {{in.x, in.y, in.z}, {in.vx, in.vy, in.vz}};
    } else {
      const GeoPoint g{in.lon, in.lat, in.height};
      Vec3 p;
      geodeticToEcef(&g, &p);
      described_[s] = {p, {0.0, 0.0, 0.0}};
    }
  }
  refs_.resize(static_cast<size_t>(d.referenceCount));
  for (size_t r = 0; r < refs_.size(); ++r) {
    const GeoPoint g{d.references[r].lon, d.references[r].lat, d.references[r].height};
    geodeticToEcef(&g, &refs_[r]);
  }
  // Shared channels: a sensor's arrival time, or its frequency on one carrier.
  struct Channel {
    int sensor;
    bool tdoa;
    double carrier;
  };
  std::vector<Channel> channels;
  // Returns the index of an equal channel or appends a new one, so channels are numbered in order
  // of first use. Shared time differences (0,1) and (0,2) give sensors 0, 1 and 2 the channels 0,
  // 1 and 2, and the second difference holds channels 0 and 2. The carrier is ignored for arrival
  // times and compared exactly for frequencies.
  auto channelOf = [&](int sensor, bool tdoa, double carrier) {
    for (size_t c = 0; c < channels.size(); ++c) {
      const Channel& o = channels[c];
      if (o.sensor == sensor && o.tdoa == tdoa && (tdoa || o.carrier == carrier)) {
        return static_cast<int>(c);
      }
    }
    channels.push_back({sensor, tdoa, carrier});
    return static_cast<int>(channels.size() - 1);
  };
  const bool shared = d.noise == QUORVANE_NOISE_SHARED;
  for (int32_t k = 0; k < d.measurementCount; ++k) {
    const ConstellationMeasurement& m = d.measurements[k];
    // Skipping before channelOf runs keeps a dropped measurement from creating a channel, which
    // would otherwise use up a noise draw.
    if (inSight != nullptr && !(inSight[m.sensorA] && inSight[m.sensorB])) continue;
    Meas out;
    out.tdoa = m.kind == QUORVANE_MEASUREMENT_TDOA;
    out.a = m.sensorA;
    out.b = m.sensorB;
    out.ref = m.reference;
    // A timing sigma becomes a range sigma: 10 ns is about 3 m.
    out.sigma = out.tdoa ? m.sigma * SPEED_OF_LIGHT : m.sigma;
    // Hertz of Doppler per m/s of line-of-sight speed: a 300 MHz carrier gives about 1.
    out.kappa = out.tdoa ? 0.0 : m.carrier / SPEED_OF_LIGHT;
    // A negative reference means none, so it has to be tested before it is used as an index.
    out.refKappa =
        out.tdoa || m.reference < 0 ? 0.0 : d.references[m.reference].carrier / SPEED_OF_LIGHT;
    out.channelA = shared ? channelOf(m.sensorA, out.tdoa, m.carrier) : -1;
    out.channelB = shared ? channelOf(m.sensorB, out.tdoa, m.carrier) : -1;
    meas_.push_back(out);
  }
  channels_ = static_cast<int>(channels.size());
}

// z follows the order of the kept measurements, not that of the description when some were
// dropped. Frequency entries are already in Hz and stay as they are. A second call on the same
// array would scale the times again.
void ConstellationMeasure::fromInterfaceUnits(double* z) const {
  for (size_t i = 0; i < meas_.size(); ++i) {
    if (meas_[i].tdoa) z[i] = z[i] * SPEED_OF_LIGHT;
  }
}

// For a time difference this is the plain range, at ground and satellite alike. For a frequency it
// is the Doppler shift, zero at a ground receiver. The unit vector points from emitter to
// satellite, so a satellite receding at 1000 m/s with kappa 1 gives -1000 Hz.
double ConstellationMeasure::through(const State& s, bool satellite, bool tdoa, double kappa,
                                     const Vec3& X) const {
  const Vec3 dv = s.pos - X;
  if (tdoa) return norm(dv);
  if (!satellite) return 0.0;
  // f (1 - V.E / c) less f: the carrier cancels in every difference.
  return -(kappa * dot(s.vel, unit(dv)));
}

void ConstellationMeasure::values(const State* states, const Vec3& X, double* z) const {
  for (size_t i = 0; i < meas_.size(); ++i) {
    const Meas& m = meas_[i];
    const auto a = static_cast<size_t>(m.a), b = static_cast<size_t>(m.b);
    z[i] = through(states[b], sensors_[b].satellite, m.tdoa, m.kappa, X) -
           through(states[a], sensors_[a].satellite, m.tdoa, m.kappa, X);
  }
}

void ConstellationMeasure::referenceValues(const State* states, double* z) const {
  for (size_t i = 0; i < meas_.size(); ++i) {
    const Meas& m = meas_[i];
    // The zero lets the calibration subtract and add reference values without a branch: an
    // uncalibrated measurement passes through unchanged.
    if (m.ref < 0) {
      z[i] = 0.0;
      continue;
    }
    const Vec3& p = refs_[static_cast<size_t>(m.ref)];
    const auto a = static_cast<size_t>(m.a), b = static_cast<size_t>(m.b);
    z[i] = through(states[b], sensors_[b].satellite, m.tdoa, m.refKappa, p) -
           through(states[a], sensors_[a].satellite, m.tdoa, m.refKappa, p);
  }
}

// The first loop fills the gradients and, for each end of each measurement, its sensitivity to the
// satellite's state. The second loop sums R over pairs of ends, so it needs all the rows of the
// first.
void ConstellationMeasure::linearise(const State* states, const Vec3& X, double* grad,
                                     double* R) const {
  const size_t n = meas_.size();
  const Vec3 zero{0.0, 0.0, 0.0};
  // Per measurement and end: the sensitivities to that satellite's position
  // and velocity (end i with -1, end j with +1), kept in R's lower triangle
  // pass below.
  for (size_t i = 0; i < n * n; ++i) R[i] = 0.0;
  struct EndRows {
    Vec3 pos, vel;
  };
  std::vector<EndRows> rows(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const Meas& m = meas_[i];
    const int ends[2] = {m.a, m.b};
    Vec3 g[2];
    for (int p = 0; p < 2; ++p) {
      const auto s = static_cast<size_t>(ends[p]);
      const State& st = states[s];
      const Vec3 dv = st.pos - X;
      const double r = norm(dv);
      const Vec3 e = unitFromNorm(dv, r);
      Vec3 u = zero, K = zero;
      // Without a reference u and K stay zero and the satellite's error counts in full. With a
      // reference close to the emitter u approaches e, and most of a position error cancels.
      if (m.ref >= 0) {
        const Vec3 dr = st.pos - refs_[static_cast<size_t>(m.ref)];
        const double rr = norm(dr);
        u = unitFromNorm(dr, rr);
        if (!m.tdoa) K = frequencyGradient(m.refKappa * SPEED_OF_LIGHT, rr, crossLineVelocity(st.vel, u));
      }
      Vec3 posRow = zero, velRow = zero;
      if (m.tdoa) {
        // The range shrinks as the emitter moves towards the sensor, hence minus e. This holds for
        // ground receivers too; only the state rows below depend on the sensor being a satellite.
        g[p] = scaled(-1.0, e);
        if (sensors_[s].satellite) posRow = e - u;
      } else if (sensors_[s].satellite) {
        const Vec3 G = frequencyGradient(m.kappa * SPEED_OF_LIGHT, r, crossLineVelocity(st.vel, e));
        g[p] = G;
        // G is the gradient for a move of the emitter, and moving the satellite has the opposite
        // effect. The emitter's part is therefore -G, and taking away the reference's part -K
        // leaves K - G.
        posRow = K - G;
        velRow = scaled(m.refKappa, u) - scaled(m.kappa, e);
      } else {
        g[p] = zero;
      }
      // The sign of the end is folded into the stored rows, so the sensor terms of R below are
      // plain products without a sign of their own.
      const double side = p == 0 ? -1.0 : 1.0;
      rows[2 * i + static_cast<size_t>(p)] = {scaled(side, posRow), scaled(side, velRow)};
    }
    const Vec3 gi = g[1] - g[0];
    grad[3 * i] = gi.x;
    grad[3 * i + 1] = gi.y;
    grad[3 * i + 2] = gi.z;
  }
  for (size_t i = 0; i < n; ++i) {
    const Meas& mi = meas_[i];
    const int endsI[2] = {mi.a, mi.b};
    const int chI[2] = {mi.channelA, mi.channelB};
    for (size_t j = 0; j <= i; ++j) {
      const Meas& mj = meas_[j];
      const int endsJ[2] = {mj.a, mj.b};
      const int chJ[2] = {mj.channelA, mj.channelB};
      double c = 0.0;
      // Independent noise has two ends of sigma each and touches only the diagonal: sigma 3 m
      // gives 18 m^2.
      if (i == j && mi.channelA < 0) c = 2.0 * (mi.sigma * mi.sigma);
      // Under shared noise the diagonal reaches the same 2 sigma^2 through its two matching ends.
      // Differences (0,1) and (0,2) meet on the same side at sensor 0 and get +sigma^2; (0,1) and
      // (1,2) meet on opposite sides at sensor 1 and get -sigma^2.
      for (int p = 0; p < 2; ++p) {
        for (int q = 0; q < 2; ++q) {
          // Receiver noise of one shared channel: + on the same side.
          if (chI[p] >= 0 && chI[p] == chJ[q]) c += (p == q ? 1.0 : -1.0) * (mi.sigma * mi.sigma);
          // State errors link two measurements only through a common sensor, and do so even when
          // the receiver noise is independent.
          if (endsI[p] != endsJ[q]) continue;
          const Sensor& sensor = sensors_[static_cast<size_t>(endsI[p])];
          if (!sensor.satellite) continue;
          const EndRows& ra = rows[2 * i + static_cast<size_t>(p)];
          const EndRows& rb = rows[2 * j + static_cast<size_t>(q)];
          if (sensor.full) {
            const double a[6] = {ra.pos.x, ra.pos.y, ra.pos.z, ra.vel.x, ra.vel.y, ra.vel.z};
            const double b[6] = {rb.pos.x, rb.pos.y, rb.pos.z, rb.vel.x, rb.vel.y, rb.vel.z};
            c += stateTerm(a, sensor.cov, b);
            continue;
          }
          c += (sensor.sigmaPos * sensor.sigmaPos) * dot(ra.pos, rb.pos);
          // The velocity rows of a time difference are zero, so the test leaves out only zero
          // products.
          if (!mi.tdoa && !mj.tdoa) c += (sensor.sigmaVel * sensor.sigmaVel) * dot(ra.vel, rb.vel);
        }
      }
      R[i * n + j] = c;
      R[j * n + i] = c;
    }
  }
}

void ConstellationMeasure::drawNoise(TrialStream& stream, double* noise) const {
  const size_t n = meas_.size();
  if (channels_ == 0) {
    for (size_t i = 0; i < n; ++i) {
      // Two separate statements fix which end draws first; inside one expression C++ would leave
      // the order open and the results could differ between builds.
      const double ea = stream.normal();
      const double eb = stream.normal();
      noise[i] = meas_[i].sigma * eb - meas_[i].sigma * ea;
    }
    return;
  }
  // One draw per channel, in order of first use; a channel's sigma is that
  // of every difference using it (the description's check).
  std::vector<double> channel(static_cast<size_t>(channels_), 0.0);
  std::vector<bool> drawn(static_cast<size_t>(channels_), false);
  for (size_t i = 0; i < n; ++i) {
    for (int c : {meas_[i].channelA, meas_[i].channelB}) {
      const auto k = static_cast<size_t>(c);
      if (drawn[k]) continue;
      channel[k] = meas_[i].sigma * stream.normal();
      drawn[k] = true;
    }
  }
  // Differences around a closed loop stay consistent: with (0,1), (1,2) and (0,2) the third noise
  // equals the sum of the first two, which is what makes R singular.
  for (size_t i = 0; i < n; ++i) {
    noise[i] = channel[static_cast<size_t>(meas_[i].channelB)] -
               channel[static_cast<size_t>(meas_[i].channelA)];
  }
}

// Ground receivers take no draws. A satellite out of sight still takes its six, because sensors_
// is not filtered.
void ConstellationMeasure::drawStates(TrialStream& stream, State* states) const {
  for (size_t s = 0; s < sensors_.size(); ++s) {
    states[s] = described_[s];
    if (!sensors_[s].satellite) continue;
    if (sensors_[s].full) {
      double z[6], e[6];
      for (double& v : z) v = stream.normal();
      // The error is F z with whole rows summed, so the factor need not be triangular.
      for (int i = 0; i < 6; ++i) {
        double t = 0.0;
        for (int j = 0; j < 6; ++j) t += sensors_[s].factor[i * 6 + j] * z[j];
        e[i] = t;
      }
      states[s].pos = {states[s].pos.x + e[0], states[s].pos.y + e[1], states[s].pos.z + e[2]};
      states[s].vel = {states[s].vel.x + e[3], states[s].vel.y + e[4], states[s].vel.z + e[5]};
      continue;
    }
    const double sp = sensors_[s].sigmaPos, sv = sensors_[s].sigmaVel;
    // One statement per component keeps the draw order fixed, and a zero sigma still advances the
    // stream.
    states[s].pos.x = states[s].pos.x + sp * stream.normal();
    states[s].pos.y = states[s].pos.y + sp * stream.normal();
    states[s].pos.z = states[s].pos.z + sp * stream.normal();
    states[s].vel.x = states[s].vel.x + sv * stream.normal();
    states[s].vel.y = states[s].vel.y + sv * stream.normal();
    states[s].vel.z = states[s].vel.z + sv * stream.normal();
  }
}

// The measure is held by reference and must outlive the problem too. The scratch vectors are sized
// once here and overwritten by each residuals call, so one problem must not be evaluated from two
// threads at once.
ConstellationProblem::ConstellationProblem(const ConstellationMeasure& measure,
                                           const ConstellationMeasure::State* states,
                                           const double* calibrated, double sigmaHeight,
                                           double measuredHeight)
    : measure_(measure),
      states_(states),
      calibrated_(calibrated),
      n_(measure.count()),
      sigmaHeight_(sigmaHeight),
      measuredHeight_(measuredHeight),
      predicted_(measure.count()),
      R_(measure.count() * measure.count()),
      scale_(measure.count()) {}

// r needs rows() entries and J three times as many. J holds the gradient of the prediction, not of
// r, so a Gauss-Newton step solves J dX = r. On false the contents of r and J are not to be used.
bool ConstellationProblem::residuals(const Vec3& X, double* r, double* J) const {
  const size_t n = n_;
  measure_.values(states_, X, predicted_.data());
  measure_.linearise(states_, X, J, R_.data());
  double* R = R_.data();
  // A non-finite value anywhere fails the point: dropping its row as a
  // noise-free direction would hide it.
  bool finite = true;
  for (size_t i = 0; i < n; ++i) {
    r[i] = calibrated_[i] - predicted_[i];
    finite = finite && std::isfinite(r[i]) && std::isfinite(J[3 * i]) &&
             std::isfinite(J[3 * i + 1]) && std::isfinite(J[3 * i + 2]);
    for (size_t j = 0; j <= i; ++j) finite = finite && std::isfinite(R[i * n + j]);
    // Scaling each row by its own standard deviation lets metres and hertz share one relative
    // pivot test. A variance of 18 m^2 gives a scale of about 0.236. A zero variance gives scale
    // 0, so its pivot is 0 and the row is dropped below.
    scale_[i] = R[i * n + i] > 0.0 ? 1.0 / std::sqrt(R[i * n + i]) : 0.0;
  }
  if (!finite) return false;
  for (size_t i = 0; i < n; ++i) {
    r[i] = r[i] * scale_[i];
    for (int c = 0; c < 3; ++c) J[3 * i + static_cast<size_t>(c)] *= scale_[i];
    for (size_t j = 0; j <= i; ++j) R[i * n + j] = (R[i * n + j] * scale_[i]) * scale_[j];
  }
  // Lower Cholesky factor of the scaled R in place, and the forward solves
  // of the residuals and the gradients through it as each row completes.
  for (size_t j = 0; j < n; ++j) {
    double d = R[j * n + j];
    for (size_t p = 0; p < j; ++p) d -= R[j * n + p] * R[j * n + p];
    // The pivot is the part of row j's unit variance that earlier rows do not explain. For shared
    // noise alone on (0,1), (1,2), (0,2), the third pivot is 1 - 0.25 - 0.75 = 0, so that row is
    // dropped. Which row goes depends on the measurement order.
    const bool noisy = d > WHITEN_PIVOT_RELATIVE;
    const double l = noisy ? std::sqrt(d) : 0.0;
    R[j * n + j] = l;
    for (size_t i = j + 1; i < n; ++i) {
      double s = R[i * n + j];
      for (size_t p = 0; p < j; ++p) s -= R[i * n + p] * R[j * n + p];
      // A dropped direction leaves a zero column, so later rows take nothing from it and nothing
      // is divided by zero.
      R[i * n + j] = noisy ? s / l : 0.0;
    }
    // Row j of L^-1 applied: y_j = (b_j - sum_p L_jp y_p) / L_jj.
    if (!noisy) {
      r[j] = 0.0;
      for (int c = 0; c < 3; ++c) J[3 * j + static_cast<size_t>(c)] = 0.0;
      continue;
    }
    // Solving in place works because entries before j are already whitened and row j of the factor
    // is complete by now.
    double s = r[j];
    for (size_t p = 0; p < j; ++p) s -= R[j * n + p] * r[p];
    r[j] = s / l;
    for (int c = 0; c < 3; ++c) {
      double t = J[3 * j + static_cast<size_t>(c)];
      for (size_t p = 0; p < j; ++p) t -= R[j * n + p] * J[3 * p + static_cast<size_t>(c)];
      J[3 * j + static_cast<size_t>(c)] = t / l;
    }
  }
  // The height error is independent of the differences, so its row is added after the whitening
  // and only divided by its sigma: 5 m off with sigma 10 m gives 0.5.
  if (sigmaHeight_ > 0.0) {
    const LocalFrame f = localFrameAt(X);
    const double w = 1.0 / sigmaHeight_;
    r[n] = (measuredHeight_ - f.height) * w;
    J[3 * n] = f.axis[2].x * w;
    J[3 * n + 1] = f.axis[2].y * w;
    J[3 * n + 2] = f.axis[2].z * w;
  }
  const size_t rows = static_cast<size_t>(this->rows());
  // Checked again because the whitening and the height row come after the first check and can
  // themselves overflow.
  for (size_t i = 0; i < rows; ++i) {
    finite = finite && std::isfinite(r[i]) && std::isfinite(J[3 * i]) &&
             std::isfinite(J[3 * i + 1]) && std::isfinite(J[3 * i + 2]);
  }
  return finite;
}

}  // namespace quorvane
