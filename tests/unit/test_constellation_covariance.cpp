// Satellites whose reported-state error is a full position-velocity
// covariance: an isotropic one gives the sigmas' P (to rounding) and their
// trials (bit for bit); a pure along-track error and a correlated one against
// the independently linearised physics; a geostationary pair whose
// along-track error turns the ellipse as the physics turns it; the budget's
// split by orbital axis; the trials drawing from the covariance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "constellation_fixture.h"
#include "core/constants.h"
#include "quorvane.h"

namespace quorvane {
namespace {

using quorvane_test::Constellation;
using quorvane_test::fdoa;
using quorvane_test::ground;
using quorvane_test::satellite;
using quorvane_test::tdoa;

using Real = long double;
struct RVec {
  Real x, y, z;
};

RVec crossL(const RVec& a, const RVec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

RVec unitL(const RVec& a) {
  const Real n = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
  return {a.x / n, a.y / n, a.z / n};
}

// Radial, along-track and cross-track of a satellite from its Earth-fixed
// state, the along-track following the inertial motion.
void orbitalAxes(const ConstellationSensor& s, RVec axes[3]) {
  const Real w = 7.2921150e-5L;
  const RVec r{s.x, s.y, s.z};
  const RVec v{s.vx - w * s.y, s.vy + w * s.x, s.vz};
  axes[0] = unitL(r);
  axes[2] = unitL(crossL(r, v));
  axes[1] = crossL(axes[2], axes[0]);
}

// The ECEF covariance of a diagonal one in the satellite's orbital axes:
// position variances (m^2) and velocity variances (m^2/s^2) per axis.
std::vector<double> fromOrbitalAxes(const ConstellationSensor& s, const Real pos[3],
                                    const Real vel[3]) {
  RVec axes[3];
  orbitalAxes(s, axes);
  auto comp = [](const RVec& a, int i) { return i == 0 ? a.x : (i == 1 ? a.y : a.z); };
  std::vector<double> S(36, 0.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Real p = 0.0L, q = 0.0L;
      for (int k = 0; k < 3; ++k) {
        p += comp(axes[k], i) * pos[k] * comp(axes[k], j);
        q += comp(axes[k], i) * vel[k] * comp(axes[k], j);
      }
      S[6 * i + j] = static_cast<double>(p);
      S[6 * (i + 3) + j + 3] = static_cast<double>(q);
    }
  }
  return S;
}

std::vector<double> isotropic(double sigmaPos, double sigmaVel) {
  std::vector<double> S(36, 0.0);
  for (int c = 0; c < 3; ++c) {
    S[6 * c + c] = sigmaPos * sigmaPos;
    S[6 * (c + 3) + c + 3] = sigmaVel * sigmaVel;
  }
  return S;
}

// Every sensor's covariance (ground receivers' zeros, not read).
void setCovariances(Constellation& c, const std::vector<std::vector<double>>& perSensor) {
  c.covariances.clear();
  for (const std::vector<double>& S : perSensor) {
    c.covariances.insert(c.covariances.end(), S.begin(), S.end());
  }
}

Constellation threeGeo(int32_t noise = QUORVANE_NOISE_INDEPENDENT) {
  Constellation c;
  c.sensors = {satellite(10.0, 0.04, 0.6, -1.1, 2.7, 200.0, 5e-3),
               satellite(13.0, -0.03, -0.9, 0.5, -3.2, 300.0, 4e-3),
               satellite(5.5, 0.02, 1.4, 0.3, 0.8, 250.0, 6e-3), ground(8.25, 50.1, 110.0)};
  c.references = {{8.7, 50.1, 110.0, 0.97e9}};
  c.noise = noise;
  c.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0), fdoa(0, 1, 2e-3, 1.02e9, 0),
                    fdoa(0, 2, 2e-3, 1.02e9, 0), tdoa(3, 1, 5e-8)};
  return c;
}

// The sigmas' own description as a covariance part: diag(sigmaPos^2 I,
// sigmaVel^2 I) for every satellite.
Constellation asIsotropic(Constellation c) {
  std::vector<std::vector<double>> per;
  for (const ConstellationSensor& s : c.sensors) per.push_back(isotropic(s.sigmaPos, s.sigmaVel));
  setCovariances(c, per);
  return c;
}

bool allSameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!quorvane_test::sameBits(a[i], b[i])) return false;
  }
  return true;
}

double maxRelative(const double* P, const double* Q, int n) {
  double d = 0.0, m = 0.0;
  for (int e = 0; e < n; ++e) {
    d = std::fmax(d, std::fabs(P[e] - Q[e]));
    m = std::fmax(m, std::fabs(Q[e]));
  }
  return d / m;
}

void pointsP(const Constellation& c, const std::vector<double>& lonLat, std::vector<double>& P) {
  const ConstellationWithParts w = c.withParts();
  P.assign(lonLat.size() / 2 * 9, 0.0);
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&w.description, lonLat.data(),
                                                         static_cast<int64_t>(lonLat.size() / 2),
                                                         P.data()));
}

const std::vector<double> kPoints = {10.0, 45.0, -5.0, 30.0, 20.0, 55.0, 8.0, 50.5};

// Measured: below 2e-15 over these points. Independent and shared noise.
TEST(ConstellationCovariance, IsotropicIsTheSigmasToRounding) {
  for (int32_t noise : {QUORVANE_NOISE_INDEPENDENT, QUORVANE_NOISE_SHARED}) {
    const Constellation plain = threeGeo(noise);
    std::vector<double> P, Q;
    pointsP(plain, kPoints, P);
    pointsP(asIsotropic(plain), kPoints, Q);
    EXPECT_LT(maxRelative(Q.data(), P.data(), static_cast<int>(P.size())), 1e-13) << noise;
    // The budget's position and velocity parts too.
    for (int32_t kind : {QUORVANE_SOURCE_POSITION, QUORVANE_SOURCE_VELOCITY}) {
      std::vector<double> a(9), b(9);
      const ConstellationWithParts wp = plain.withParts();
      const Constellation iso = asIsotropic(plain);
      const ConstellationWithParts wi = iso.withParts();
      ASSERT_EQ(QUORVANE_OK,
                Budget_Points_Constellation(&wp.description, kPoints.data(), 1, kind, 1, a.data()));
      ASSERT_EQ(QUORVANE_OK,
                Budget_Points_Constellation(&wi.description, kPoints.data(), 1, kind, 1, b.data()));
      EXPECT_LT(maxRelative(b.data(), a.data(), 9), 1e-12) << kind;
    }
  }
}

// A satellite without a covariance flag keeps its sigmas: bit for bit the
// description without the part.
TEST(ConstellationCovariance, SatellitesNotGivenKeepTheirSigmas) {
  const Constellation plain = threeGeo();
  Constellation some = plain;
  std::vector<std::vector<double>> per(4, std::vector<double>(36, 0.0));
  per[1] = isotropic(1e4, 1.0);  // not given: never read
  setCovariances(some, per);
  some.covarianceGiven = {0, 0, 0, 0};
  std::vector<double> P, Q;
  pointsP(plain, kPoints, P);
  pointsP(some, kPoints, Q);
  EXPECT_TRUE(allSameBits(P, Q));
}

struct PhysicsCase {
  std::string name;
  Constellation c;
  double lon, lat;
};

void PrintTo(const PhysicsCase& c, std::ostream* os) { *os << c.name; }

// Satellite 1 with only an along-track position error of 2 km: the physics
// moves it along its track (the finite differences of every coordinate
// times the covariance, J S J^T).
Constellation alongTrackOnly() {
  Constellation c = threeGeo();
  const Real pos[3] = {0.0L, 2000.0L * 2000.0L, 0.0L}, vel[3] = {0.0L, 0.0L, 0.0L};
  std::vector<std::vector<double>> per(4, std::vector<double>(36, 0.0));
  per[1] = fromOrbitalAxes(c.sensors[1], pos, vel);
  setCovariances(c, per);
  c.covarianceGiven = {0, 1, 0, 0};
  return c;
}

// Every satellite a correlated position-velocity covariance G G^T.
Constellation correlated(int32_t noise) {
  Constellation c = threeGeo(noise);
  std::vector<std::vector<double>> per(4, std::vector<double>(36, 0.0));
  for (int s = 0; s < 3; ++s) {
    double G[36];
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        const double scale = (i < 3 ? 150.0 : 4e-3) * (j == i ? 1.0 : 0.4);
        G[6 * i + j] = scale * std::sin(1.7 * (i + 1) + 0.9 * (j + 1) + s);
      }
    }
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        double t = 0.0;
        for (int k = 0; k < 6; ++k) t += G[6 * i + k] * G[6 * j + k];
        per[static_cast<size_t>(s)][static_cast<size_t>(6 * i + j)] = t;
      }
    }
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < i; ++j) per[static_cast<size_t>(s)][static_cast<size_t>(6 * j + i)] = per[static_cast<size_t>(s)][static_cast<size_t>(6 * i + j)];
    }
  }
  setCovariances(c, per);
  return c;
}

class ConstellationCovariancePhysics : public ::testing::TestWithParam<PhysicsCase> {};

TEST_P(ConstellationCovariancePhysics, MatchesTheLinearisedEquations) {
  const PhysicsCase& pc = GetParam();
  std::vector<double> P;
  pointsP(pc.c, {pc.lon, pc.lat}, P);
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(pc.c, pc.lon, pc.lat);
  EXPECT_LT(quorvane_test::relativeDistance(P.data(), lin.P), 1e-6);
  // And the covariance matters here: the sigmas alone give another P.
  std::vector<double> Q;
  Constellation plain = pc.c;
  plain.covariances.clear();
  pointsP(plain, {pc.lon, pc.lat}, Q);
  EXPECT_GT(maxRelative(Q.data(), P.data(), 9), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstellationCovariancePhysics,
    ::testing::ValuesIn(std::vector<PhysicsCase>{
        {"AlongTrackOnly", alongTrackOnly(), 10.0, 45.0},
        {"AlongTrackOnlyFarFromReference", alongTrackOnly(), -5.0, 30.0},
        {"CorrelatedIndependentNoise", correlated(QUORVANE_NOISE_INDEPENDENT), 12.0, 42.0},
        {"CorrelatedSharedNoise", correlated(QUORVANE_NOISE_SHARED), 7.0, 46.0},
    }),
    [](const ::testing::TestParamInfo<PhysicsCase>& row) { return row.param.name; });

// The horizontal major axis's bearing (degrees from East, in [0, 180)) of an
// ECEF P at (lon, lat).
double majorAxisBearing(const double* P, double lonDeg, double latDeg) {
  const double l = lonDeg * DEG_TO_RAD, b = latDeg * DEG_TO_RAD;
  const double e[3] = {-std::sin(l), std::cos(l), 0.0};
  const double n[3] = {-std::sin(b) * std::cos(l), -std::sin(b) * std::sin(l), std::cos(b)};
  auto quad = [&](const double* u, const double* v) {
    double t = 0.0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) t += u[i] * P[3 * i + j] * v[j];
    }
    return t;
  };
  const double ee = quad(e, e), nn = quad(n, n), en = quad(e, n);
  double a = 0.5 * std::atan2(2.0 * en, ee - nn) / DEG_TO_RAD;
  if (a < 0.0) a += 180.0;
  return a;
}

double bearingGap(double a, double b) {
  const double d = std::fabs(a - b);
  return std::fmin(d, 180.0 - d);
}

// The contour's farthest point from the target, as a bearing from East on
// the local plane (degrees, [0, 180)).
double contourBearing(const double* contour, int32_t count, double lon, double lat) {
  const double k = std::cos(lat * DEG_TO_RAD);
  double best = -1.0, bearing = 0.0;
  for (int32_t i = 0; i + 1 < count; i += 2) {
    const double dx = (contour[i] - lon) * k, dy = contour[i + 1] - lat;
    const double d = dx * dx + dy * dy;
    if (d > best) {
      best = d;
      bearing = std::atan2(dy, dx) / DEG_TO_RAD;
    }
  }
  if (bearing < 0.0) bearing += 180.0;
  if (bearing >= 180.0) bearing -= 180.0;
  return bearing;
}

// Two geostationary satellites (TDOA and FDOA with a reference): an
// along-track error ten times the radial and cross-track ones turns the
// ellipse away from the isotropic one's, by the angle the linearised
// physics gives; the ellipse's contour shows the same turn.
TEST(ConstellationCovariance, GeostationaryAlongTrackTurnsTheEllipse) {
  Constellation c;
  c.sensors = {satellite(10.0, 0.05, 0.2, -0.4, 1.9, 200.0, 0.0),
               satellite(13.0, -0.04, -0.3, 0.1, -2.4, 200.0, 0.0)};
  c.references = {{12.0, 48.0, 0.0, 1.0e9}};
  c.measurements = {tdoa(0, 1, 1e-9, 0), fdoa(0, 1, 1e-4, 1.0e9, 0)};
  const double lon = 17.0, lat = 38.0;
  Constellation along = c;
  const Real pos[3] = {200.0L * 200.0L, 2000.0L * 2000.0L, 200.0L * 200.0L};
  const Real vel[3] = {0.0L, 0.0L, 0.0L};
  setCovariances(along, {fromOrbitalAxes(c.sensors[0], pos, vel),
                         fromOrbitalAxes(c.sensors[1], pos, vel)});
  std::vector<double> Piso, Palong;
  pointsP(c, {lon, lat}, Piso);
  pointsP(along, {lon, lat}, Palong);
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(along, lon, lat);
  double Pphys[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) Pphys[3 * i + j] = static_cast<double>(lin.P[i][j]);
  }
  const double iso = majorAxisBearing(Piso.data(), lon, lat);
  const double turned = majorAxisBearing(Palong.data(), lon, lat);
  const double physics = majorAxisBearing(Pphys, lon, lat);
  EXPECT_GT(bearingGap(iso, turned), 5.0) << iso << " " << turned;
  EXPECT_LT(bearingGap(turned, physics), 0.01) << turned << " " << physics;

  const ConstellationWithParts w = along.withParts();
  const GeoPoint target{lon, lat, 0.0};
  int32_t count = 0;
  double* contour = Error_Ellipse_Constellation(&w.description, &target, 0.5, &count);
  ASSERT_NE(nullptr, contour);
  // The contour samples every 0.01 rad: its farthest point within a degree.
  EXPECT_LT(bearingGap(contourBearing(contour, count, lon, lat), physics), 1.0);
  freeBuff(contour);
}

// The orbital axes split a satellite's part: radial + along + cross =
// position + velocity, for a full covariance and for sigmas; a pure
// along-track error is all along-track.
TEST(ConstellationCovariance, BudgetSplitsByOrbitalAxis) {
  const double lonLat[2] = {10.0, 45.0};
  for (const Constellation& c : {threeGeo(), correlated(QUORVANE_NOISE_INDEPENDENT),
                                 alongTrackOnly()}) {
    const ConstellationWithParts w = c.withParts();
    for (int32_t s = 0; s < 3; ++s) {
      double pos[9], vel[9], axis[3][9];
      ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&w.description, lonLat, 1,
                                                         QUORVANE_SOURCE_POSITION, s, pos));
      ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&w.description, lonLat, 1,
                                                         QUORVANE_SOURCE_VELOCITY, s, vel));
      for (int a = 0; a < 3; ++a) {
        ASSERT_EQ(QUORVANE_OK,
                  Budget_Points_Constellation(&w.description, lonLat, 1,
                                              QUORVANE_SOURCE_RADIAL + a, s, axis[a]));
      }
      double whole[9], split[9];
      for (int e = 0; e < 9; ++e) {
        whole[e] = pos[e] + vel[e];
        split[e] = (axis[0][e] + axis[1][e]) + axis[2][e];
      }
      EXPECT_LT(maxRelative(split, whole, 9), 1e-9) << s;
    }
  }
  const Constellation c = alongTrackOnly();
  const ConstellationWithParts w = c.withParts();
  double along[9], radial[9], cross[9], pos[9];
  ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&w.description, lonLat, 1,
                                                     QUORVANE_SOURCE_POSITION, 1, pos));
  ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&w.description, lonLat, 1,
                                                     QUORVANE_SOURCE_ALONG_TRACK, 1, along));
  ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&w.description, lonLat, 1,
                                                     QUORVANE_SOURCE_RADIAL, 1, radial));
  ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&w.description, lonLat, 1,
                                                     QUORVANE_SOURCE_CROSS_TRACK, 1, cross));
  EXPECT_LT(maxRelative(along, pos, 9), 1e-9);
  const double scale = (pos[0] + pos[4]) + pos[8];
  EXPECT_LT(std::fabs((radial[0] + radial[4]) + radial[8]), 1e-9 * scale);
  EXPECT_LT(std::fabs((cross[0] + cross[4]) + cross[8]), 1e-9 * scale);
  // Every source of the description still adds up to P.
  double P[9], sum[9] = {0.0}, part[9];
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&w.description, lonLat, 1, P));
  for (int32_t k = 0; k < 5; ++k) {
    ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&w.description, lonLat, 1,
                                                       QUORVANE_SOURCE_MEASUREMENT, k, part));
    for (int e = 0; e < 9; ++e) sum[e] += part[e];
  }
  for (int32_t s = 0; s < 4; ++s) {
    for (int32_t kind : {QUORVANE_SOURCE_POSITION, QUORVANE_SOURCE_VELOCITY}) {
      ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&w.description, lonLat, 1, kind, s, part));
      for (int e = 0; e < 9; ++e) sum[e] += part[e];
    }
  }
  EXPECT_LT(maxRelative(sum, P, 9), 1e-12);
}

TrialOptions trials(int32_t count) {
  TrialOptions o{};
  o.size = static_cast<int32_t>(sizeof(TrialOptions));
  o.trials = count;
  o.seed = 11;
  o.start = QUORVANE_START_PRIOR;
  o.maxIterations = 30;
  o.priorSigma = 500.0;
  o.ambiguitySigmas = 10.0;
  o.tolerance = 1e-4;
  return o;
}

// The isotropic covariance's factor is diag(sigma): the same draws, the
// same trials bit for bit (the bound to rounding).
TEST(ConstellationCovariance, IsotropicTrialsAreTheSigmas) {
  const Constellation plain = threeGeo();
  const Constellation iso = asIsotropic(plain);
  const ConstellationWithParts wp = plain.withParts(), wi = iso.withParts();
  const TrialOptions o = trials(40);
  TrialSummary a[2], b[2];
  std::vector<double> sa(3 * 40 * 2), sb(3 * 40 * 2);
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&wp.description, &o, kPoints.data(), 2, a,
                                                   sa.data()));
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&wi.description, &o, kPoints.data(), 2, b,
                                                   sb.data()));
  EXPECT_TRUE(allSameBits(sa, sb));
}

// Trials drawn from an along-track covariance scatter as its bound says:
// the validity ratio near 1 (2000 trials: its standard error about 2 %),
// where the sigmas' draws (no along-track error) would scatter far less.
TEST(ConstellationCovariance, TrialsDrawFromTheCovariance) {
  Constellation c = alongTrackOnly();
  c.sensors[1].sigmaPos = 0.0;  // not read: the covariance is used
  c.sensors[1].sigmaVel = 0.0;
  const ConstellationWithParts w = c.withParts();
  const TrialOptions o = trials(2000);
  // Far from the reference, where its calibration leaves most of the error.
  const double lonLat[2] = {30.0, 30.0};
  TrialSummary s{};
  ASSERT_EQ(QUORVANE_OK, Monte_Carlo_Constellation(&w.description, &o, lonLat, 1, &s, nullptr));
  EXPECT_GT(s.kept, 1900);
  EXPECT_NEAR(s.ratio, 1.0, 0.08);
  double P[9];
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&w.description, lonLat, 1, P));
  Constellation plain = c;
  plain.covariances.clear();
  double Q[9];
  const ConstellationWithParts wq = plain.withParts();
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&wq.description, lonLat, 1, Q));
  EXPECT_GT((P[0] + P[4]) + P[8], 1.5 * ((Q[0] + Q[4]) + Q[8]));
}

}  // namespace
}  // namespace quorvane
