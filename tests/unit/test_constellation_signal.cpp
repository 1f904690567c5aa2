// A constellation driven by its signal: the sigma at each node follows the
// slant ranges exactly as the link budget says, the named configurations
// through the signal equal the same sigmas typed in, a too-weak node is NaN
// exactly where a difference misses its threshold, and the map, points and
// ellipse paths agree bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "bit_exact.h"
#include "constellation_fixture.h"
#include "core/geodetic.h"
#include "quorvane.h"

namespace quorvane_test {
namespace {

constexpr double kC = 299792458.0;

// Three satellites at 500 km over central Europe, one ground receiver;
// time and frequency differences, the emitter at 2.2 GHz with 10 dBW.
Constellation leoSet(int32_t noise = QUORVANE_NOISE_INDEPENDENT) {
  Constellation c;
  c.sensors = {satellite(10.0, 45.0, 1200.0, -6900.0, 2100.0, 20.0, 0.02, 6878137.0),
               satellite(14.0, 47.5, -3100.0, 5200.0, 4300.0, 20.0, 0.02, 6878137.0),
               satellite(8.0, 49.0, 6400.0, 1800.0, -2900.0, 20.0, 0.02, 6878137.0),
               ground(11.0, 46.2, 400.0)};
  c.measurements = {tdoa(0, 1, 0.0), tdoa(0, 2, 0.0), fdoa(0, 1, 0.0, 2.2e9),
                    fdoa(0, 2, 0.0, 2.2e9), tdoa(0, 3, 0.0)};
  c.signalTerms = {signalTerms(1e6, 1e-3), signalTerms(1e6, 1e-3), signalTerms(1e6, 1e-3),
                   signalTerms(1e6, 1e-3), signalTerms(1e6, 1e-3, 6.0)};
  c.links = {link(-2.0, 1.5, 75.0), link(-4.0, 2.0), link(1.0, 0.5, 80.0), link(-20.0, 3.0)};
  c.eirp = 10.0;
  c.carrier = 2.2e9;
  c.noise = noise;
  return c;
}

const double kPoints[] = {9.0, 44.0, 12.5, 46.0, 7.0, 50.5, 15.5, 43.0, 10.2, 47.7};
constexpr int kPointCount = 5;

struct Bounds {
  std::vector<double> snrA, snrB, snr, sigma;
};

Bounds signalPoints(const ConstellationDescription& d, const double* lonLat, int count) {
  std::vector<ConstellationSignalBound> out(static_cast<size_t>(count * d.measurementCount));
  EXPECT_EQ(QUORVANE_OK, Signal_Points_Constellation(&d, lonLat, count, out.data()));
  Bounds b;
  for (const ConstellationSignalBound& o : out) {
    b.snrA.push_back(o.snrADb);
    b.snrB.push_back(o.snrBDb);
    b.snr.push_back(o.outputSnrDb);
    b.sigma.push_back(o.sigma);
  }
  return b;
}

// The link budget written out: the slant range from the emitter on the
// surface, 20 log10(4 pi d f / c), EIRP - L - losses + G/T + 228.6, a
// downlink combined in linear terms, SNR = C/N0 - 10 log10 B.
double snrByHand(const Constellation& c, int sensor, double lon, double lat, double bandwidth) {
  const ConstellationSensor& s = c.sensors[static_cast<size_t>(sensor)];
  const GeoPoint g{lon, lat, 0.0};
  EcefPoint X;
  quorvane::geodeticToEcef(&g, &X);
  EcefPoint P{s.x, s.y, s.z};
  if (s.kind == QUORVANE_SENSOR_GROUND) {
    const GeoPoint sg{s.lon, s.lat, s.height};
    quorvane::geodeticToEcef(&sg, &P);
  }
  const double d = std::sqrt((P.x - X.x) * (P.x - X.x) + (P.y - X.y) * (P.y - X.y) +
                             (P.z - X.z) * (P.z - X.z));
  const double pathLoss = 20.0 * std::log10(4.0 * 3.14159265358979323846 * d * c.carrier / kC);
  const ConstellationLink& l = c.links[static_cast<size_t>(sensor)];
  double cn0 = c.eirp - pathLoss - l.fixedLoss + l.gOverT + 228.6;
  if (s.kind == QUORVANE_SENSOR_SATELLITE && std::isfinite(l.downlinkCn0)) {
    cn0 = -10.0 * std::log10(std::pow(10.0, -cn0 / 10.0) + std::pow(10.0, -l.downlinkCn0 / 10.0));
  }
  return cn0 - 10.0 * std::log10(bandwidth);
}

TEST(ConstellationSignal, EveryDifferenceFollowsTheLinkBudgetAtEachPoint) {
  const Constellation c = leoSet();
  const ConstellationWithParts w = c.withParts();
  const ConstellationDescription& d = w.description;
  ASSERT_EQ(QUORVANE_OK, Check_Constellation(&d));
  const Bounds got = signalPoints(d, kPoints, kPointCount);
  double lowest = INFINITY, highest = 0.0;
  for (int k = 0; k < kPointCount; ++k) {
    const double lon = kPoints[2 * k], lat = kPoints[2 * k + 1];
    for (int m = 0; m < d.measurementCount; ++m) {
      SCOPED_TRACE(::testing::Message() << "point " << k << " measurement " << m);
      const ConstellationMeasurement& meas = c.measurements[static_cast<size_t>(m)];
      const ConstellationSignalTerms& t = c.signalTerms[static_cast<size_t>(m)];
      SignalSigmas want;
      const double snrA = snrByHand(c, meas.sensorA, lon, lat, t.bandwidth);
      const double snrB = snrByHand(c, meas.sensorB, lon, lat, t.bandwidth);
      ASSERT_EQ(QUORVANE_OK, Signal_Sigmas(snrA, snrB, t.bandwidth, t.integrationTime,
                                           t.rmsBandwidthFactor, t.rmsDurationFactor,
                                           t.thresholdDb, &want));
      const size_t at = static_cast<size_t>(k * d.measurementCount + m);
      EXPECT_NEAR(snrA, got.snrA[at], 1e-10);
      EXPECT_NEAR(snrB, got.snrB[at], 1e-10);
      // The hand's sums in another order: to 1e-12 dB and 1e-12 relative.
      EXPECT_NEAR(want.outputSnrDb, got.snr[at], 1e-10);
      const double sigma = meas.kind == QUORVANE_MEASUREMENT_TDOA ? want.sigmaTime : want.sigmaFreq;
      EXPECT_NEAR_REL(sigma, got.sigma[at], 1e-11);
      if (meas.kind == QUORVANE_MEASUREMENT_TDOA && meas.sensorB == 1) {
        lowest = std::fmin(lowest, got.sigma[at]);
        highest = std::fmax(highest, got.sigma[at]);
      }
    }
  }
  // At low orbit the slant ranges, and with them the sigma, change across
  // the points (here by a fifth).
  EXPECT_GT(highest / lowest, 1.15);
}

// The map's value at each node is the plain constellation's with each
// difference's bound typed in as sigma = sigma_difference / sqrt(2).
TEST(ConstellationSignal, MapEqualsTheSigmasTypedInNodeByNode) {
  const Constellation c = leoSet();
  const ConstellationWithParts w = c.withParts();
  const ConstellationDescription& d = w.description;
  const GridRegion region{43.0, 49.0, 7.0, 15.0};
  int32_t dims[2];
  double* grid = GDOP_Matrix_Constellation(&d, &region, 2.0, dims);
  ASSERT_NE(nullptr, grid);
  ASSERT_EQ(4, dims[0]);
  ASSERT_EQ(5, dims[1]);
  for (int i = 0; i < dims[0]; ++i) {
    for (int j = 0; j < dims[1]; ++j) {
      const double lonLat[2] = {7.0 + 2.0 * j, 43.0 + 2.0 * i};
      const Bounds b = signalPoints(d, lonLat, 1);
      Constellation typed = c;
      typed.signalTerms.clear();
      for (size_t m = 0; m < typed.measurements.size(); ++m) {
        typed.measurements[m].sigma = b.sigma[m] / std::sqrt(2.0);
      }
      const ConstellationDescription t = typed.description();
      double P[9], Q[9];
      ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&t, lonLat, 1, P));
      ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&d, lonLat, 1, Q));
      const double value = grid[i * dims[1] + j];
      EXPECT_NEAR_REL(std::sqrt((P[0] + P[4]) + P[8]), value, 1e-10) << i << ", " << j;
      // The points path gives the map's bits.
      EXPECT_BIT_EQ(std::sqrt((Q[0] + Q[4]) + Q[8]), value);
    }
  }
  freeBuff(grid);
}

// DTFO expressed through the constellation's signal path equals the named
// export with the same sigmas typed in (one time and one frequency
// difference: one sigma each).
TEST(ConstellationSignal, NamedDtfoThroughTheSignalEqualsItsSigmasTypedIn) {
  const SatState sat1{41523584.96, 7321721.43, 18000.0, 1.2, -2.5, 3.1};
  const SatState sat2{41083692.19, 9484906.13, -9000.0, -0.8, 1.9, -2.2};
  const GeoPoint ref{8.7, 50.1, 110.0};
  const double carrier = 1.02e9, refCarrier = 0.97e9;
  Constellation c;
  c.sensors = {satelliteAt(sat1, 150.0, 0.01), satelliteAt(sat2, 150.0, 0.01)};
  c.references = {{ref.lon, ref.lat, ref.height, refCarrier}};
  c.measurements = {tdoa(0, 1, 0.0, 0), fdoa(0, 1, 0.0, carrier, 0)};
  c.signalTerms = {signalTerms(2e6, 0.05), signalTerms(2e6, 0.05)};
  c.links = {link(-8.0, 1.0, 70.0), link(-6.0, 1.0, 72.0)};
  c.eirp = 17.0;
  c.carrier = carrier;
  const ConstellationWithParts w = c.withParts();
  const ConstellationDescription& d = w.description;
  const double lonLat[6] = {9.0, 47.0, 14.0, 42.0, 3.5, 51.0};
  const Bounds b = signalPoints(d, lonLat, 3);
  for (int k = 0; k < 3; ++k) {
    double P[9], Q[9];
    ASSERT_EQ(QUORVANE_OK,
              Covariance_Points_DTFO(&sat1, &sat2, &ref, b.sigma[2 * k] / std::sqrt(2.0),
                                     b.sigma[2 * k + 1] / std::sqrt(2.0), 150.0, 0.01, carrier,
                                     refCarrier, lonLat + 2 * k, 1, P));
    ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&d, lonLat + 2 * k, 1, Q));
    for (int e = 0; e < 9; e += 4) EXPECT_NEAR_REL(P[e], Q[e], 1e-9) << k << " " << e;
  }
}

// A threshold between the nodes' output SNRs: NaN exactly at the nodes where
// a difference misses it, the other nodes unchanged bit for bit.
TEST(ConstellationSignal, TooWeakNodesAreNaNExactlyWhereADifferenceMissesItsThreshold) {
  Constellation c = leoSet();
  const GridRegion region{43.0, 49.0, 7.0, 15.0};
  int32_t dims[2];
  const ConstellationWithParts w0 = c.withParts();
  const ConstellationDescription& d0 = w0.description;
  double* before = GDOP_Matrix_Constellation(&d0, &region, 1.0, dims);
  ASSERT_NE(nullptr, before);
  const int nodes = dims[0] * dims[1];
  std::vector<double> lonLat;
  for (int i = 0; i < dims[0]; ++i) {
    for (int j = 0; j < dims[1]; ++j) {
      lonLat.push_back(7.0 + j);
      lonLat.push_back(43.0 + i);
    }
  }
  const int m = static_cast<int>(c.measurements.size());
  const Bounds b = signalPoints(d0, lonLat.data(), nodes);
  std::vector<double> first;
  for (int k = 0; k < nodes; ++k) first.push_back(b.snr[static_cast<size_t>(k * m)]);
  std::vector<double> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  c.signalTerms[0].thresholdDb = sorted[sorted.size() / 2];
  int32_t dims2[2];
  const ConstellationWithParts w1 = c.withParts();
  const ConstellationDescription& d1 = w1.description;
  double* after = GDOP_Matrix_Constellation(&d1, &region, 1.0, dims2);
  ASSERT_NE(nullptr, after);
  int weak = 0;
  for (int k = 0; k < nodes; ++k) {
    bool tooWeak = false;
    for (int q = 0; q < m; ++q) {
      tooWeak = tooWeak || b.snr[static_cast<size_t>(k * m + q)] <
                               c.signalTerms[static_cast<size_t>(q)].thresholdDb;
    }
    weak += tooWeak ? 1 : 0;
    if (tooWeak) {
      EXPECT_TRUE(std::isnan(after[k])) << "node " << k;
    } else {
      EXPECT_BIT_EQ(before[k], after[k]);
      EXPECT_TRUE(std::isfinite(after[k])) << "node " << k;
    }
  }
  EXPECT_GT(weak, 0);
  EXPECT_LT(weak, nodes);
  freeBuff(before);
  freeBuff(after);
}

// Shared noise: the receivers' parts of the budget (each end's channel and
// half its pair's term) add up to P; a lone difference is the same under
// either noise model.
TEST(ConstellationSignal, SharedNoiseReceiverPartsAddUpToP) {
  const Constellation c = leoSet(QUORVANE_NOISE_SHARED);
  const ConstellationWithParts w = c.withParts();
  const ConstellationDescription& d = w.description;
  ASSERT_EQ(QUORVANE_OK, Check_Constellation(&d));
  for (int k = 0; k < kPointCount; ++k) {
    double P[9], sum[9] = {0.0};
    ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&d, kPoints + 2 * k, 1, P));
    for (int s = 0; s < d.sensorCount; ++s) {
      for (int32_t kind : {QUORVANE_SOURCE_RECEIVER, QUORVANE_SOURCE_POSITION,
                           QUORVANE_SOURCE_VELOCITY}) {
        double part[9];
        ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&d, kPoints + 2 * k, 1, kind, s, part));
        for (int e = 0; e < 9; ++e) sum[e] += part[e];
      }
    }
    for (int e = 0; e < 9; e += 4) EXPECT_NEAR_REL(P[e], sum[e], 1e-9) << k << " " << e;
  }
  Constellation one = leoSet();
  one.measurements.resize(1);
  one.signalTerms.resize(1);
  one.measurements.push_back(fdoa(0, 1, 0.0, 2.2e9));
  one.signalTerms.push_back(signalTerms(1e6, 1e-3));
  Constellation oneShared = one;
  oneShared.noise = QUORVANE_NOISE_SHARED;
  double P[9], Q[9];
  const ConstellationWithParts wOne = one.withParts(), wShared = oneShared.withParts();
  const ConstellationDescription &dOne = wOne.description, &dShared = wShared.description;
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&dOne, kPoints, 1, P));
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&dShared, kPoints, 1, Q));
  EXPECT_TRUE(BitEqualArrays(P, Q, 9));
}

// Independent noise: the measurements' parts add up to P too.
TEST(ConstellationSignal, IndependentNoiseMeasurementPartsAddUpToP) {
  const Constellation c = leoSet();
  const ConstellationWithParts w = c.withParts();
  const ConstellationDescription& d = w.description;
  double P[9], sum[9] = {0.0}, part[9];
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&d, kPoints, 1, P));
  for (int m = 0; m < d.measurementCount; ++m) {
    ASSERT_EQ(QUORVANE_OK,
              Budget_Points_Constellation(&d, kPoints, 1, QUORVANE_SOURCE_MEASUREMENT, m, part));
    for (int e = 0; e < 9; ++e) sum[e] += part[e];
  }
  for (int s = 0; s < d.sensorCount; ++s) {
    for (int32_t kind : {QUORVANE_SOURCE_POSITION, QUORVANE_SOURCE_VELOCITY}) {
      ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&d, kPoints, 1, kind, s, part));
      for (int e = 0; e < 9; ++e) sum[e] += part[e];
    }
  }
  for (int e = 0; e < 9; e += 4) EXPECT_NEAR_REL(P[e], sum[e], 1e-9) << e;
}

}  // namespace
}  // namespace quorvane_test

namespace quorvane_test {
namespace {

// An angle of arrival beside the signal's differences keeps its own sigma:
// the map equals the set with the differences' bounds typed in.
TEST(ConstellationSignal, AnAngleOfArrivalKeepsItsOwnSigma) {
  Constellation c = leoSet();
  c.measurements.push_back(azimuth(3, 0.5));
  c.signalTerms.push_back(signalTerms(1e6, 1e-3));
  const ConstellationWithParts w = c.withParts();
  const ConstellationDescription& d = w.description;
  ASSERT_EQ(QUORVANE_OK, Check_Constellation(&d));
  const Bounds b = signalPoints(d, kPoints, 1);
  EXPECT_TRUE(std::isnan(b.sigma.back()));  // no bound for an angle
  Constellation typed = c;
  typed.signalTerms.clear();
  for (size_t m = 0; m + 1 < typed.measurements.size(); ++m) {
    typed.measurements[m].sigma = b.sigma[m] / std::sqrt(2.0);
  }
  const ConstellationWithParts t = typed.withParts();
  double P[9], Q[9];
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&t.description, kPoints, 1, P));
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&d, kPoints, 1, Q));
  for (int e = 0; e < 9; e += 4) EXPECT_NEAR_REL(P[e], Q[e], 1e-10) << e;
}

}  // namespace
}  // namespace quorvane_test

namespace quorvane_test {
namespace {

// The solve and the trials take the measurements' typed sigmas: a
// description with a signal part is refused, with nothing written.
TEST(ConstellationSignal, SolveAndTrialsRefuseASignalPart) {
  const Constellation c = leoSet();
  const ConstellationWithParts w = c.withParts();
  double measured[5] = {0.0}, refMeasured[5] = {0.0};
  const GeoPoint start{10.0, 46.0, 0.0};
  SolveResult out;
  std::memset(&out, 0x5a, sizeof out);
  EXPECT_EQ(QUORVANE_ERROR_PART,
            Solve_Constellation(&w.description, measured, refMeasured, &start, 8, 1e-3, &out));
  TrialOptions o{};
  o.size = static_cast<int32_t>(sizeof o);
  o.trials = 4;
  TrialSummary summary;
  EXPECT_EQ(QUORVANE_ERROR_PART,
            Monte_Carlo_Constellation(&w.description, &o, kPoints, 1, &summary, nullptr));
}

}  // namespace
}  // namespace quorvane_test
