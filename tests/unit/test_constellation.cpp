// The constellation model: the three configurations' P from their
// measurement sets, the physical equations linearised independently (an
// overdetermined set, a ground receiver, shared noise with a closed loop, a
// measured height, the geodetic up at height), a Gauss-Newton Monte Carlo,
// information that only adds, singular sets, and the exports' agreement with
// the model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "configs/model_constellation.h"
#include "constellation_fixture.h"
#include "core/ellipse.h"
#include "core/geodetic.h"
#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "configs/model_dtfo.h"
#include "quorvane.h"

namespace quorvane {
namespace {

using quorvane_test::Constellation;
using quorvane_test::fdoa;
using quorvane_test::ground;
using quorvane_test::Mat;
using quorvane_test::Real;
using quorvane_test::satellite;
using quorvane_test::tdoa;
using quorvane_test::threeGeoCalibrated;
using quorvane_test::threeGeoMeasuredHeight;

#ifdef QUORVANE_UNDER_SANITIZER
constexpr int kRounds = 20;
#else
constexpr int kRounds = 200;
#endif

void modelP(const Constellation& c, double lon, double lat, double* P) {
  const ConstellationDescription d = c.description();
  ASSERT_EQ(QUORVANE_OK, checkConstellation(&d));
  const ModelConstellation model(d);
  model.covariance(surfaceEcef(lon, lat), P);
}

double maxAbs(const double* P) {
  double m = 0.0;
  for (int e = 0; e < 9; ++e) m = std::fmax(m, std::fabs(P[e]));
  return m;
}

// max |P_ij - Q_ij| / max |Q_ij|.
double relDistance(const double* P, const double* Q) {
  double d = 0.0;
  for (int e = 0; e < 9; ++e) d = std::fmax(d, std::fabs(P[e] - Q[e]));
  return d / maxAbs(Q);
}

// ---------------------------------------------------------------------------
// The three configurations as measurement sets
// ---------------------------------------------------------------------------

class Draw {
 public:
  explicit Draw(uint64_t seed) : gen_(seed) {}
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen_);
  }
  double logUniform(double lo, double hi) {
    return std::exp(uniform(std::log(lo), std::log(hi)));
  }
  // A satellite within 60 degrees of lon0 near the geostationary ring,
  // drifting by up to 3 m/s per component.
  SatState sat(double lon0) {
    const double l = (lon0 + uniform(-60.0, 60.0)) * DEG_TO_RAD;
    const double b = uniform(-0.1, 0.1) * DEG_TO_RAD;
    const double r = quorvane_test::kGeoRadius + uniform(-5e4, 5e4);
    return {r * std::cos(b) * std::cos(l), r * std::cos(b) * std::sin(l), r * std::sin(b),
            uniform(-3.0, 3.0), uniform(-3.0, 3.0), uniform(-3.0, 3.0)};
  }
  GeoPoint place(double lon0, double lat0) {
    return {lon0 + uniform(-15.0, 15.0), lat0 + uniform(-15.0, 15.0), uniform(0.0, 2000.0)};
  }

 private:
  std::mt19937_64 gen_;
};

// Rounding alone separates the two forms: the configurations invert the 3x3
// H with its surface row, the constellation reduces J on the tangent plane.
// Measured: below 1e-13 over these draws.
constexpr double kSameModel = 1e-12;

TEST(ConstellationNamedSets, Reproduce2X1D) {
  Draw draw(20);
  for (int round = 0; round < kRounds; ++round) {
    const double lon0 = draw.uniform(-30.0, 30.0), lat0 = draw.uniform(-50.0, 50.0);
    const SatState s1 = draw.sat(lon0), s2 = draw.sat(lon0);
    const GeoPoint station = draw.place(lon0, lat0), ref = draw.place(lon0, lat0);
    const double st = draw.logUniform(1e-9, 1e-6), sp = draw.logUniform(1.0, 1e3);
    const Model2X1D named({s1.x, s1.y, s1.z}, {s2.x, s2.y, s2.z}, station, ref, st, sp);
    Constellation c;
    c.sensors = std::vector<ConstellationSensor>{quorvane_test::satelliteAt(s1, sp, 0.0), quorvane_test::satelliteAt(s2, sp, 0.0),
                 ground(station.lon, station.lat, station.height)};
    c.references = std::vector<ConstellationReference>{{ref.lon, ref.lat, ref.height, 0.0}};
    c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, st, 0), tdoa(0, 2, st, 0)};
    const double lon = lon0 + draw.uniform(-20.0, 20.0), lat = lat0 + draw.uniform(-20.0, 20.0);
    double want[9], got[9];
    named.covariance(surfaceEcef(lon, lat), want);
    modelP(c, lon, lat, got);
    EXPECT_LT(relDistance(got, want), kSameModel) << "round " << round;
  }
}

TEST(ConstellationNamedSets, ReproduceDTFO) {
  Draw draw(21);
  for (int round = 0; round < kRounds; ++round) {
    const double lon0 = draw.uniform(-30.0, 30.0), lat0 = draw.uniform(-50.0, 50.0);
    const SatState s1 = draw.sat(lon0), s2 = draw.sat(lon0);
    const GeoPoint ref = draw.place(lon0, lat0);
    const double st = draw.logUniform(1e-9, 1e-6), sf = draw.logUniform(1e-4, 1e-1);
    const double sp = draw.logUniform(1.0, 1e3), sv = draw.logUniform(1e-4, 1e-1);
    const double f = draw.logUniform(1e8, 3e10), fr = draw.logUniform(1e8, 3e10);
    const ModelDTFO named(s1, s2, ref, st, sf, sp, sv, f, fr);
    Constellation c;
    c.sensors = std::vector<ConstellationSensor>{quorvane_test::satelliteAt(s1, sp, sv), quorvane_test::satelliteAt(s2, sp, sv)};
    c.references = std::vector<ConstellationReference>{{ref.lon, ref.lat, ref.height, fr}};
    c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, st, 0), fdoa(0, 1, sf, f, 0)};
    const double lon = lon0 + draw.uniform(-20.0, 20.0), lat = lat0 + draw.uniform(-20.0, 20.0);
    double want[9], got[9];
    named.covariance(surfaceEcef(lon, lat), want);
    modelP(c, lon, lat, got);
    EXPECT_LT(relDistance(got, want), kSameModel) << "round " << round;
  }
}

TEST(ConstellationNamedSets, Reproduce2DFO) {
  Draw draw(22);
  for (int round = 0; round < kRounds; ++round) {
    const double lon0 = draw.uniform(-30.0, 30.0), lat0 = draw.uniform(-50.0, 50.0);
    const SatState s1 = draw.sat(lon0), s2 = draw.sat(lon0), s3 = draw.sat(lon0);
    const double sf = draw.logUniform(1e-4, 1e-1), sp = draw.logUniform(1.0, 1e3);
    const double sv = draw.logUniform(1e-4, 1e-1), f = draw.logUniform(1e8, 3e10);
    const Model2DFO named(s1, s2, s3, sf, sp, sv, f);
    Constellation c;
    c.sensors = std::vector<ConstellationSensor>{quorvane_test::satelliteAt(s1, sp, sv), quorvane_test::satelliteAt(s2, sp, sv),
                 quorvane_test::satelliteAt(s3, sp, sv)};
    c.measurements = std::vector<ConstellationMeasurement>{fdoa(0, 1, sf, f), fdoa(0, 2, sf, f)};
    const double lon = lon0 + draw.uniform(-20.0, 20.0), lat = lat0 + draw.uniform(-20.0, 20.0);
    double want[9], got[9];
    named.covariance(surfaceEcef(lon, lat), want);
    modelP(c, lon, lat, got);
    EXPECT_LT(relDistance(got, want), kSameModel) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// Against the physical equations
// ---------------------------------------------------------------------------

Constellation withGround() {
  Constellation c;
  c.sensors = std::vector<ConstellationSensor>{satellite(10.0, 0.04, 0.6, -1.1, 2.7, 200.0, 5e-3),
               satellite(13.0, -0.03, -0.9, 0.5, -3.2, 300.0, 4e-3), ground(8.25, 50.1, 110.0)};
  c.references = std::vector<ConstellationReference>{{11.6, 48.15, 520.0, 1.1e9}};
  c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0), fdoa(0, 1, 2e-3, 1.02e9, 0),
                    fdoa(2, 1, 2e-3, 1.02e9)};
  return c;
}

Constellation sharedNoise() {
  Constellation c = threeGeoCalibrated();
  c.noise = QUORVANE_NOISE_SHARED;
  c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 5e-8, 0), tdoa(2, 0, 5e-8, 0), fdoa(0, 1, 2e-3, 1.02e9, 0),
                    fdoa(0, 2, 2e-3, 1.02e9, 0), fdoa(1, 2, 2e-3, 1.02e9)};
  return c;
}

struct PhysicsCase {
  std::string name;
  Constellation c;
  double lon, lat;
};

void PrintTo(const PhysicsCase& c, std::ostream* os) { *os << c.name; }

class ConstellationPhysics : public ::testing::TestWithParam<PhysicsCase> {};

// Measured: below 8e-10 (extended long double): the central differences'
// rounding. The tolerance is the one the model promises.
TEST_P(ConstellationPhysics, CovarianceMatchesTheLinearisedEquations) {
  const PhysicsCase& pc = GetParam();
  double P[9];
  modelP(pc.c, pc.lon, pc.lat, P);
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(pc.c, pc.lon, pc.lat);
  EXPECT_LT(quorvane_test::relativeDistance(P, lin.P), 1e-6);
  EXPECT_TRUE(std::isfinite(P[0]) && P[0] > 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstellationPhysics,
    ::testing::ValuesIn(std::vector<PhysicsCase>{
        {"OverdeterminedThreeSatellites", threeGeoCalibrated(), 10.0, 45.0},
        {"OverdeterminedFarFromReference", threeGeoCalibrated(), -5.0, 30.0},
        {"GroundReceiver", withGround(), 9.0, 47.0},
        {"SharedNoise", sharedNoise(), 12.0, 42.0},
        {"MeasuredHeight", threeGeoMeasuredHeight(), 7.0, 46.0},
    }),
    [](const ::testing::TestParamInfo<PhysicsCase>& row) { return row.param.name; });

// A closed loop under shared noise adds nothing: TDOA(1,2) is TDOA(0,2) -
// TDOA(0,1) exactly, noise included. The set with it gives the set without
// it (the loop's difference is left out, bit for bit), and the physics
// agrees.
TEST(ConstellationSharedNoise, ClosedLoopIsRedundant) {
  Constellation open = sharedNoise();
  open.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0), fdoa(0, 1, 2e-3, 1.02e9, 0)};
  Constellation loop = open;
  loop.measurements.push_back(tdoa(1, 2, 5e-8, 0));
  double Popen[9], Ploop[9];
  modelP(open, 11.0, 44.0, Popen);
  modelP(loop, 11.0, 44.0, Ploop);
  EXPECT_TRUE(quorvane_test::BitEqualArrays(Popen, Ploop, 9));
  const ConstellationDescription d = loop.description();
  EXPECT_EQ(3, ModelConstellation(d).keptMeasurements());
  // With independent noise the loop's difference is a new measurement.
  loop.noise = open.noise = QUORVANE_NOISE_INDEPENDENT;
  modelP(open, 11.0, 44.0, Popen);
  modelP(loop, 11.0, 44.0, Ploop);
  EXPECT_LT(Ploop[0] + Ploop[4] + Ploop[8], Popen[0] + Popen[4] + Popen[8]);
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(loop, 11.0, 44.0);
  EXPECT_LT(quorvane_test::relativeDistance(Ploop, lin.P), 1e-6);
}

// Without satellite errors a reference changes nothing, so a loop whose
// differences name different references is as redundant as any other.
TEST(ConstellationSharedNoise, LoopAcrossReferencesWithoutSatelliteErrors) {
  Constellation open = sharedNoise();
  for (auto& s : open.sensors) s.sigmaPos = s.sigmaVel = 0.0;
  open.references.push_back({12.0, 41.0, 30.0, 1.2e9});
  open.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 1), fdoa(0, 1, 2e-3, 1.02e9, 0)};
  Constellation loop = open;
  loop.measurements.push_back(tdoa(1, 2, 5e-8, 0));
  double Popen[9], Ploop[9];
  modelP(open, 11.0, 44.0, Popen);
  modelP(loop, 11.0, 44.0, Ploop);
  ASSERT_TRUE(std::isfinite(Popen[0]));
  EXPECT_TRUE(quorvane_test::BitEqualArrays(Popen, Ploop, 9));
}

// Two differences against one sensor share its noise: sigma^2 (I + 1 1^T),
// which differs from independent noise.
TEST(ConstellationSharedNoise, SharingChangesTheCovariance) {
  Constellation c = threeGeoCalibrated();
  for (auto& s : c.sensors) s.sigmaPos = s.sigmaVel = 0.0;
  c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 5e-8), tdoa(0, 2, 5e-8), fdoa(0, 1, 2e-3, 1.02e9)};
  double Pi[9], Ps[9];
  modelP(c, 10.0, 45.0, Pi);
  c.noise = QUORVANE_NOISE_SHARED;
  modelP(c, 10.0, 45.0, Ps);
  EXPECT_GT(relDistance(Ps, Pi), 1e-3);
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(c, 10.0, 45.0);
  EXPECT_LT(quorvane_test::relativeDistance(Ps, lin.P), 1e-6);
}

// The constraint at height h is the surface of geodetic height h, whose
// normal is the geodetic up, not the gradient of the ellipsoid function at
// the emitter (which tilts from it by about 4.7e-7 rad per km). Both
// exactly-determined (two measurements) and overdetermined sets.
TEST(ConstellationHeight, ConstraintNormalIsTheGeodeticUp) {
  // Measured: below 4e-10; the wrong normal moves P by 2.6e-5 at 8 km.
  const double tolerance = sizeof(long double) > sizeof(double) ? 1e-8 : 1e-6;
  for (int n : {2, 4}) {
    Constellation c = threeGeoCalibrated();
    c.measurements.resize(static_cast<size_t>(n));
    c.height = 8000.0;
    const double lon = 9.0, lat = 45.0;
    double P[9];
    modelP(c, lon, lat, P);
    const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(c, lon, lat);
    EXPECT_LT(quorvane_test::relativeDistance(P, lin.P), tolerance) << n << " measurements";

    // P has no variance along the geodetic up.
    quorvane_test::LVec east, north, up;
    quorvane_test::localFrameL(lon, lat, east, north, up);
    Real Pu[3];
    for (int i = 0; i < 3; ++i) Pu[i] = P[3 * i] * up.x + P[3 * i + 1] * up.y + P[3 * i + 2] * up.z;
    EXPECT_LT(std::sqrt(Pu[0] * Pu[0] + Pu[1] * Pu[1] + Pu[2] * Pu[2]) / maxAbs(P), 1e-12);

    // The tangent plane of the ellipsoid function's gradient at the emitter
    // gives another P, farther than the tolerance.
    const quorvane_test::LVec X = quorvane_test::geodeticL(lon, lat, c.height);
    const Real a2 = Real(EARTH_A) * EARTH_A, b2 = a2 * (1.0L - Real(EARTH_E2));
    quorvane_test::LVec g{X.x / a2, X.y / a2, X.z / b2};
    const Real gl = quorvane_test::lnorm(g);
    g = {g.x / gl, g.y / gl, g.z / gl};
    Mat H;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) H[i][j] = 0.0L;
    }
    // Exactly determined: P = H^-1 R H^-T with the gradient as third row.
    if (n == 2) {
      Mat R{}, Pg;
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) H[i][j] = lin.H[static_cast<size_t>(i)][static_cast<size_t>(j)];
        for (int j = 0; j < 2; ++j) R[i][j] = lin.R[static_cast<size_t>(i)][static_cast<size_t>(j)];
      }
      H[2][0] = g.x;
      H[2][1] = g.y;
      H[2][2] = g.z;
      quorvane_test::positionCovariance(H, R, Pg);
      EXPECT_GT(quorvane_test::relativeDistance(P, Pg), 10.0 * tolerance);
    }
  }
}

// Two measurements and the surface: the constrained bound exists (the
// information form on the tangent plane is invertible), agrees with the
// physics and is the configurations' H^-1 R H^-T. The form that starts from
// the inverse of the unconstrained information F = H^T R^-1 H (and then
// projects onto the constraint) cannot be evaluated here: F has rank 2.
TEST(ConstellationExactlyDetermined, TwoMeasurementsGiveTheConstrainedBound) {
  Constellation c = threeGeoCalibrated();
  c.measurements = std::vector<ConstellationMeasurement>{fdoa(0, 1, 2e-3, 1.02e9), fdoa(0, 2, 2e-3, 1.02e9)};
  double P[9];
  modelP(c, 10.0, 45.0, P);
  ASSERT_TRUE(std::isfinite(P[0]));
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(c, 10.0, 45.0);
  EXPECT_LT(quorvane_test::relativeDistance(P, lin.P), 1e-6);
  quorvane_test::LMatrix F = quorvane_test::zeros(3, 3);
  const quorvane_test::LMatrix W = quorvane_test::inverse(lin.R);
  for (size_t a = 0; a < 3; ++a) {
    for (size_t b = 0; b < 3; ++b) {
      for (size_t i = 0; i < 2; ++i) {
        for (size_t j = 0; j < 2; ++j) F[a][b] += lin.H[i][a] * W[i][j] * lin.H[j][b];
      }
    }
  }
  const Real det = F[0][0] * (F[1][1] * F[2][2] - F[1][2] * F[2][1]) -
                   F[0][1] * (F[1][0] * F[2][2] - F[1][2] * F[2][0]) +
                   F[0][2] * (F[1][0] * F[2][1] - F[1][1] * F[2][0]);
  Real size = 0.0L;
  for (const auto& row : F) {
    for (Real v : row) size = std::fmax(size, std::fabs(v));
  }
  EXPECT_LT(std::fabs(det) / (size * size * size), 1e-15L);
  // Its horizontal ellipse is a real one: both semi-axes positive.
  const GeoPoint target{10.0, 45.0, 0.0};
  const EllipseConstruction e = ellipseConstruction(P, target, 0.95);
  EXPECT_GT(e.b, 0.0);
  EXPECT_GT(e.a, e.b);
}

// Fewer independent measurements than unknowns, or a Jacobian without
// rank: NaN, never a plausible number.
TEST(ConstellationSingular, RankDeficientSetsGiveNaN) {
  struct Case {
    std::string name;
    Constellation c;
  };
  std::vector<Case> cases;
  {
    Constellation c = threeGeoCalibrated();
    c.measurements.resize(1);
    cases.push_back({"one measurement", c});
  }
  {
    Constellation c = threeGeoCalibrated();
    c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 5e-8), tdoa(0, 2, 5e-8)};
    c.sigmaHeight = 10.0;  // three unknowns, three rows: fine; take one away
    c.measurements.resize(1);
    cases.push_back({"measured height, one difference", c});
  }
  {
    Constellation c = threeGeoCalibrated();
    for (auto& s : c.sensors) s.vx = s.vy = s.vz = 0.0;
    c.measurements = std::vector<ConstellationMeasurement>{fdoa(0, 1, 2e-3, 1.02e9), fdoa(0, 2, 2e-3, 1.02e9),
                      fdoa(1, 2, 2e-3, 1.02e9)};
    cases.push_back({"satellites at rest", c});
  }
  {
    Constellation c = threeGeoCalibrated();
    c.measurements = std::vector<ConstellationMeasurement>{fdoa(0, 1, 2e-3, 0.0), tdoa(0, 1, 5e-8), fdoa(0, 2, 2e-3, 0.0)};
    c.references.clear();
    cases.push_back({"zero carrier, one time difference", c});
  }
  {
    Constellation c = threeGeoCalibrated();
    c.noise = QUORVANE_NOISE_SHARED;
    c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 5e-8), tdoa(1, 0, 5e-8)};
    cases.push_back({"shared noise: a difference and its reverse are one measurement", c});
  }
  for (const Case& k : cases) {
    double P[9];
    modelP(k.c, 10.0, 45.0, P);
    for (double v : P) EXPECT_TRUE(std::isnan(v)) << k.name;
  }
}

// Rank one by construction: every gradient a multiple of one, whatever the
// carriers, references, signs or noise. Rounding leaves such a 2x2
// determinant a few ulps off zero, which must not pass for a geometry: the
// points, the map, the ellipse and every budget part are NaN.
TEST(ConstellationSingular, RankOneSetsGiveNaN) {
  struct Case {
    std::string name;
    Constellation c;
  };
  std::vector<Case> cases;
  auto noiseFree = [](Constellation c) {
    for (auto& s : c.sensors) s.sigmaPos = s.sigmaVel = 0.0;
    for (auto& m : c.measurements) m.sigma = 0.0;
    c.noise = QUORVANE_NOISE_SHARED;
    return c;
  };
  {
    Constellation c = threeGeoCalibrated();
    c.measurements = std::vector<ConstellationMeasurement>{fdoa(0, 1, 0.0, 1.02e9),
                                                           fdoa(1, 0, 0.0, 1.47e9)};
    cases.push_back({"a frequency difference and its reverse on two carriers", noiseFree(c)});
  }
  {
    Constellation c = threeGeoCalibrated();
    c.measurements = std::vector<ConstellationMeasurement>{fdoa(0, 1, 2e-3, 1.02e9, 0),
                                                           fdoa(1, 0, 3e-3, 1.47e9)};
    cases.push_back({"the same pair on two carriers, with noise", c});
  }
  {
    Constellation c = threeGeoCalibrated();
    c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 5e-8), tdoa(0, 1, 4e-8, 0)};
    cases.push_back({"the same difference twice", c});
  }
  {
    Constellation c = threeGeoCalibrated();
    c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 5e-8), tdoa(1, 0, 5e-8)};
    cases.push_back({"a time difference and its reverse", c});
  }
  {
    Constellation c = withGround();
    c.sensors.push_back(ground(14.1, 47.3, 300.0));
    c.measurements = std::vector<ConstellationMeasurement>{fdoa(0, 2, 2e-3, 1.02e9),
                                                           fdoa(3, 0, 2e-3, 1.3e9)};
    cases.push_back({"one satellite's Doppler through two ground receivers", c});
  }
  {
    Constellation c = threeGeoCalibrated();
    for (size_t s : {1u, 2u}) c.sensors[s].vx = c.sensors[s].vy = c.sensors[s].vz = 0.0;
    c.measurements = std::vector<ConstellationMeasurement>{fdoa(0, 1, 2e-3, 1.02e9),
                                                           fdoa(2, 0, 2e-3, 1.3e9, 0)};
    cases.push_back({"one moving satellite against two at rest", c});
  }
  {
    Constellation c = threeGeoCalibrated();
    c.measurements = std::vector<ConstellationMeasurement>{
        fdoa(0, 1, 0.0, 1.02e9), fdoa(1, 0, 0.0, 1.47e9), fdoa(0, 1, 0.0, 2.2e9, 0)};
    cases.push_back({"three carriers on one pair (the reduction)", noiseFree(c)});
  }
  {
    Constellation c = threeGeoCalibrated();
    c.measurements = std::vector<ConstellationMeasurement>{fdoa(0, 1, 2e-3, 1.02e9),
                                                           fdoa(1, 0, 2e-3, 1.47e9)};
    c.sigmaHeight = 20.0;
    cases.push_back({"one pair on two carriers, height measured", c});
  }
  const double lonLat[6] = {10.0, 45.0, -5.0, 30.0, 21.0, -12.0};
  const GridRegion region{40.0, 44.0, 5.0, 11.0};
  for (const Case& k : cases) {
    const ConstellationDescription d = k.c.description();
    ASSERT_EQ(QUORVANE_OK, checkConstellation(&d)) << k.name;
    double P[27];
    ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&d, lonLat, 3, P));
    for (double v : P) EXPECT_TRUE(std::isnan(v)) << k.name;

    int32_t dims[2] = {-1, -1};
    double* grid = GDOP_Matrix_Constellation(&d, &region, 2.0, dims);
    ASSERT_NE(nullptr, grid) << k.name;
    for (int32_t e = 0; e < dims[0] * dims[1]; ++e) EXPECT_TRUE(std::isnan(grid[e])) << k.name;
    freeBuff(grid);

    const GeoPoint target{8.0, 43.0, 0.0};
    int32_t count = -1;
    double* contour = Error_Ellipse_Constellation(&d, &target, 0.95, &count);
    ASSERT_NE(nullptr, contour) << k.name;
    ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, count);
    for (int32_t e = 0; e < count; ++e) EXPECT_TRUE(std::isnan(contour[e])) << k.name;
    freeBuff(contour);

    // Every source the description has; under shared noise the receivers
    // stand for the measurements.
    std::vector<std::pair<int32_t, int32_t>> sources = {{QUORVANE_SOURCE_HEIGHT, 0}};
    for (int32_t s = 0; s < d.sensorCount; ++s) {
      sources.push_back({QUORVANE_SOURCE_RECEIVER, s});
      sources.push_back({QUORVANE_SOURCE_POSITION, s});
      sources.push_back({QUORVANE_SOURCE_VELOCITY, s});
    }
    if (d.noise == QUORVANE_NOISE_INDEPENDENT) {
      for (int32_t m = 0; m < d.measurementCount; ++m) sources.push_back({QUORVANE_SOURCE_MEASUREMENT, m});
    }
    for (const auto& s : sources) {
      double part[27];
      ASSERT_EQ(QUORVANE_OK, Budget_Points_Constellation(&d, lonLat, 3, s.first, s.second, part));
      for (double v : part) EXPECT_TRUE(std::isnan(v)) << k.name << ", source " << s.first << "/" << s.second;
    }
  }
}

// Noise-free measurements: exactly determined with every sigma 0 gives
// P = 0 exactly, as the configurations do; a noise-free difference in an
// overdetermined set removes the variance along its gradient.
TEST(ConstellationNoiseFree, ZeroSigmasAreExact) {
  Constellation c = threeGeoCalibrated();
  for (auto& s : c.sensors) s.sigmaPos = s.sigmaVel = 0.0;
  c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 0.0), fdoa(0, 1, 0.0, 1e9)};
  double P[9];
  modelP(c, 10.0, 45.0, P);
  for (double v : P) EXPECT_EQ(0.0, v);

  c.measurements = std::vector<ConstellationMeasurement>{tdoa(0, 1, 0.0), tdoa(0, 2, 5e-8), fdoa(0, 1, 2e-3, 1e9)};
  modelP(c, 10.0, 45.0, P);
  ASSERT_TRUE(std::isfinite(P[0]));
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(c, 10.0, 45.0);
  Real along = 0.0L, scale = 0.0L;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      along += lin.H[0][static_cast<size_t>(i)] * P[3 * i + j] * lin.H[0][static_cast<size_t>(j)];
    }
    scale += lin.H[0][static_cast<size_t>(i)] * lin.H[0][static_cast<size_t>(i)];
  }
  EXPECT_LT(std::fabs(along) / (scale * maxAbs(P)), 1e-12);
}

// Noise-free frequency differences without a reference are carrier / c
// times differences of range rates: two on one pair (on any carriers) or a
// loop of them across carriers are proportional rows with proportional
// satellite errors, and the redundant ones are left out. Measured: kept,
// their rounding made P NaN at some nodes and nonsense at others (a trace of
// -5.3e269 m^2 beside a NaN budget part).
TEST(ConstellationNoiseFree, ProportionalFrequencyDifferencesAreLeftOut) {
  struct Case {
    const char* name;
    int32_t noise;
    std::vector<ConstellationMeasurement> base, extra;
  };
  const std::vector<Case> cases = {
      {"OnePairTwoCarriers", QUORVANE_NOISE_INDEPENDENT,
       {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 4e-8, 0), fdoa(0, 1, 0.0, 0.7e9)},
       {fdoa(1, 0, 0.0, 1.1e9)}},
      {"LoopAcrossCarriers", QUORVANE_NOISE_INDEPENDENT,
       {tdoa(0, 1, 5e-8, 0), fdoa(0, 1, 0.0, 0.7e9), fdoa(1, 2, 0.0, 1.3e9)},
       {fdoa(0, 2, 0.0, 1.1e9)}},
      {"SharedNoiseOnePair", QUORVANE_NOISE_SHARED,
       {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0), fdoa(2, 0, 0.0, 1.5390625e9)},
       {fdoa(2, 0, 0.0, 0.5e9), fdoa(0, 2, 0.0, 1e9)}},
  };
  for (const Case& k : cases) {
    Constellation c = threeGeoCalibrated();
    c.noise = k.noise;
    c.sigmaHeight = 5e3;
    c.measurements = k.base;
    const ConstellationDescription d0 = c.description();
    const ModelConstellation without(d0);
    for (const ConstellationMeasurement& m : k.extra) c.measurements.push_back(m);
    const ConstellationDescription d1 = c.description();
    ASSERT_EQ(QUORVANE_OK, checkConstellation(&d1)) << k.name;
    const ModelConstellation with(d1);
    EXPECT_EQ(without.keptMeasurements(), with.keptMeasurements()) << k.name;
    for (double lon : {-5.0, 0.5, 10.0, 23.0}) {
      for (double lat : {-40.0, 0.0, 45.0}) {
        const Vec3 T = surfaceEcef(lon, lat);
        double want[9], got[9];
        without.covariance(T, want);
        with.covariance(T, got);
        for (int e = 0; e < 9; ++e) EXPECT_BIT_EQ(want[e], got[e]) << k.name << " " << lon << " " << lat;
      }
    }
  }
  // A ground receiver hears the carrier itself: two noise-free differences
  // of one satellite against two ground receivers are one.
  Constellation g = withGround();
  g.sensors.push_back(ground(12.0, 41.0, 50.0));
  g.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 5e-8, 0), fdoa(2, 1, 0.0, 1.02e9)};
  const ConstellationDescription g0 = g.description();
  g.measurements.push_back(fdoa(1, 3, 0.0, 0.9e9));
  const ConstellationDescription g1 = g.description();
  EXPECT_EQ(ModelConstellation(g0).keptMeasurements(), ModelConstellation(g1).keptMeasurements());
  // A reference on carrier 0 measures an identical zero: no reference.
  Constellation z = threeGeoCalibrated();
  z.references.push_back({9.0, 48.0, 200.0, 0.0});
  z.measurements = {tdoa(0, 1, 5e-8, 0), tdoa(0, 2, 4e-8, 0), fdoa(0, 1, 0.0, 1e9)};
  const ConstellationDescription z0 = z.description();
  z.measurements.push_back(fdoa(0, 1, 0.0, 1e9, 1));
  const ConstellationDescription z1 = z.description();
  EXPECT_EQ(ModelConstellation(z0).keptMeasurements(), ModelConstellation(z1).keptMeasurements());
}

// The largest sigmas accepted keep P finite: one sigma at
// QUORVANE_CONSTELLATION_MAX_SIGMA in each role, on a set that fixes the
// emitter in three dimensions by itself. Measured: sigmas whose squares
// overflowed (near 1.34e154, or 4.5e145 s for a time difference) were
// accepted and made P nine NaN.
TEST(ConstellationLimits, LargestAcceptedSigmasKeepPFinite) {
  const double big = QUORVANE_CONSTELLATION_MAX_SIGMA;
  const std::vector<void (*)(Constellation&, double)> roles = {
      [](Constellation& c, double v) { c.sigmaHeight = v; },
      [](Constellation& c, double v) { c.sensors[1].sigmaPos = v; },
      [](Constellation& c, double v) { c.sensors[2].sigmaVel = v; },
      [](Constellation& c, double v) { c.measurements[0].sigma = v; },
      [](Constellation& c, double v) { c.measurements[2].sigma = v; },
  };
  for (size_t r = 0; r < roles.size(); ++r) {
    Constellation c = threeGeoCalibrated();
    c.sigmaHeight = 10.0;
    roles[r](c, big);
    ConstellationDescription d = c.description();
    ASSERT_EQ(QUORVANE_OK, checkConstellation(&d)) << r;
    double P[9];
    ModelConstellation(d).covariance(surfaceEcef(10.0, 45.0), P);
    for (int e = 0; e < 9; ++e) EXPECT_TRUE(std::isfinite(P[e])) << r << " " << e;
    for (int e : {0, 4, 8}) EXPECT_GT(P[e], 0.0) << r;
    roles[r](c, std::nextafter(big, HUGE_VAL));
    d = c.description();
    EXPECT_EQ(QUORVANE_ERROR_SIGMA, checkConstellation(&d)) << r;
  }
}

// ---------------------------------------------------------------------------
// Information only adds
// ---------------------------------------------------------------------------

TEST(ConstellationInformation, AddingAMeasurementNeverIncreasesTraceP) {
  Draw draw(24);
  int compared = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double lon0 = draw.uniform(-30.0, 30.0), lat0 = draw.uniform(-50.0, 50.0);
    Constellation c;
    for (int s = 0; s < 3; ++s) {
      c.sensors.push_back(quorvane_test::satelliteAt(draw.sat(lon0), draw.logUniform(1.0, 1e3),
                                                     draw.logUniform(1e-4, 1e-1)));
    }
    const GeoPoint g = draw.place(lon0, lat0);
    c.sensors.push_back(ground(g.lon, g.lat, g.height));
    const GeoPoint r = draw.place(lon0, lat0);
    c.references = std::vector<ConstellationReference>{{r.lon, r.lat, r.height, draw.logUniform(1e8, 3e10)}};
    c.noise = round % 2 == 0 ? QUORVANE_NOISE_INDEPENDENT : QUORVANE_NOISE_SHARED;
    c.height = draw.uniform(0.0, 3000.0);
    c.sigmaHeight = round % 3 == 0 ? draw.uniform(1.0, 100.0) : 0.0;
    const double st = draw.logUniform(1e-9, 1e-6), sf = draw.logUniform(1e-4, 1e-1);
    const double f = draw.logUniform(1e8, 3e10);
    auto randomMeasurement = [&]() {
      const int i = static_cast<int>(draw.uniform(0.0, 3.0));
      int j = static_cast<int>(draw.uniform(0.0, 3.0));
      if (j >= i) ++j;  // j in 0..3, not i; sensor 3 is the ground receiver
      const int ref = draw.uniform(0.0, 1.0) < 0.5 ? 0 : -1;
      return draw.uniform(0.0, 1.0) < 0.5 ? tdoa(i, j, st, ref) : fdoa(i, j, sf, f, ref);
    };
    for (int k = 0; k < 3; ++k) c.measurements.push_back(randomMeasurement());
    const double lon = lon0 + draw.uniform(-20.0, 20.0), lat = lat0 + draw.uniform(-20.0, 20.0);
    double before[9], after[9];
    modelP(c, lon, lat, before);
    c.measurements.push_back(randomMeasurement());
    modelP(c, lon, lat, after);
    if (!std::isfinite(before[0])) continue;
    ASSERT_TRUE(std::isfinite(after[0])) << "round " << round;
    ++compared;
    const double tb = (before[0] + before[4]) + before[8];
    const double ta = (after[0] + after[4]) + after[8];
    EXPECT_LE(ta, tb * (1.0 + 1e-9)) << "round " << round;
  }
  EXPECT_GT(compared, kRounds / 2);
}

// ---------------------------------------------------------------------------
// Monte Carlo: a Gauss-Newton solver on simulated measurements
// ---------------------------------------------------------------------------

// Three satellites, two time and two frequency differences, a reference
// emitter: every trial draws the satellites' true positions and velocities
// and the channels' noise, calibrates on the reference, and solves for
// (lon, lat) on the surface by Gauss-Newton weighted with R^-1. The
// sample's mean squared error and its variance along P's major axis match
// P within four standard errors.
TEST(ConstellationMonteCarlo, GaussNewtonScatterMatchesP) {
#ifdef QUORVANE_UNDER_SANITIZER
  const int trials = 400;
#else
  const int trials = 4000;
#endif
  const Constellation c = threeGeoCalibrated();
  const double lon = 9.0, lat = 47.0;
  double P[9];
  modelP(c, lon, lat, P);
  const quorvane_test::PhysLinearisation lin = quorvane_test::linearise(c, lon, lat);
  const quorvane_test::LMatrix W = quorvane_test::inverse(lin.R);
  const size_t m = c.measurements.size();
  const quorvane_test::LVec truth = quorvane_test::geodeticL(lon, lat, 0.0);

  // Major axis of P: power iteration.
  Real v[3] = {1.0L, 0.3L, 0.2L};
  for (int it = 0; it < 200; ++it) {
    Real w[3];
    for (int i = 0; i < 3; ++i) w[i] = P[3 * i] * v[0] + P[3 * i + 1] * v[1] + P[3 * i + 2] * v[2];
    const Real n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    for (int i = 0; i < 3; ++i) v[i] = w[i] / n;
  }
  Real major = 0.0L;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) major += v[i] * P[3 * i + j] * v[j];
  }

  std::mt19937_64 gen(2026);
  std::normal_distribution<double> normal(0.0, 1.0);
  const quorvane_test::Physics phys(c);
  // Channel noise from R's noise part: independent, one draw per difference.
  const quorvane_test::LMatrix Rn = quorvane_test::noiseCovariance(c);

  std::vector<Real> sq, ax;
  for (int t = 0; t < trials; ++t) {
    quorvane_test::PhysState actual = phys.state(truth);
    for (size_t k = 0; k < c.sensors.size(); ++k) {
      for (int j = 0; j < 3; ++j) {
        actual.pos[k][j] += c.sensors[k].sigmaPos * normal(gen);
        actual.vel[k][j] += c.sensors[k].sigmaVel * normal(gen);
      }
    }
    std::vector<Real> z = phys.measure(actual);
    for (size_t i = 0; i < m; ++i) z[i] += std::sqrt(Rn[i][i]) * normal(gen);

    // Solve on the nominal satellites.
    Real est[2] = {lon, lat};
    for (int it = 0; it < 6; ++it) {
      auto model = [&](Real lo, Real la) {
        return phys.measure(phys.state(quorvane_test::geodeticL(double(lo), double(la), 0.0)));
      };
      const std::vector<Real> r0 = model(est[0], est[1]);
      const Real d = 1e-6L;  // degrees, about 0.1 m
      const std::vector<Real> rl = model(est[0] + d, est[1]), rb = model(est[0], est[1] + d);
      quorvane_test::LMatrix J = quorvane_test::zeros(m, 2);
      for (size_t i = 0; i < m; ++i) {
        J[i][0] = (rl[i] - r0[i]) / d;
        J[i][1] = (rb[i] - r0[i]) / d;
      }
      quorvane_test::LMatrix F = quorvane_test::zeros(2, 2);
      Real g[2] = {0.0L, 0.0L};
      for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < m; ++j) {
          for (size_t a = 0; a < 2; ++a) {
            g[a] += J[i][a] * W[i][j] * (z[j] - r0[j]);
            for (size_t b = 0; b < 2; ++b) F[a][b] += J[i][a] * W[i][j] * J[j][b];
          }
        }
      }
      const quorvane_test::LMatrix Fi = quorvane_test::inverse(F);
      est[0] += Fi[0][0] * g[0] + Fi[0][1] * g[1];
      est[1] += Fi[1][0] * g[0] + Fi[1][1] * g[1];
    }
    const quorvane_test::LVec X = quorvane_test::geodeticL(double(est[0]), double(est[1]), 0.0);
    const quorvane_test::LVec e = X - truth;
    sq.push_back(quorvane_test::ldot(e, e));
    const Real along = e.x * v[0] + e.y * v[1] + e.z * v[2];
    ax.push_back(along * along);
  }
  auto meanAndError = [](const std::vector<Real>& x, Real& mean, Real& se) {
    mean = 0.0L;
    for (Real y : x) mean += y;
    mean /= Real(x.size());
    Real var = 0.0L;
    for (Real y : x) var += (y - mean) * (y - mean);
    se = std::sqrt(var / Real(x.size() - 1) / Real(x.size()));
  };
  Real mean, se;
  meanAndError(sq, mean, se);
  const Real trace = Real(P[0]) + P[4] + P[8];
  EXPECT_LT(std::fabs(mean - trace), 4.0L * se)
      << "sample " << double(mean) << " m^2, P " << double(trace) << " m^2, se " << double(se);
  meanAndError(ax, mean, se);
  EXPECT_LT(std::fabs(mean - major), 4.0L * se)
      << "sample " << double(mean) << " m^2, P " << double(major) << " m^2";
  // A scatter that matches must be resolvable: the standard error is a few
  // per cent of the trace.
  EXPECT_LT(se, 0.1L * major);
}

// ---------------------------------------------------------------------------
// The exports
// ---------------------------------------------------------------------------

TEST(ConstellationExports, PointsMapAndEllipseAreTheModel) {
  Constellation c = threeGeoCalibrated();
  c.height = 250.0;
  const ConstellationDescription d = c.description();
  const ModelConstellation model(d);
  const GridRegion region{40.0, 44.0, 5.0, 11.0};
  const double step = 2.0;
  int32_t dims[2] = {-1, -1};
  double* grid = GDOP_Matrix_Constellation(&d, &region, step, dims);
  ASSERT_NE(nullptr, grid);
  ASSERT_EQ(3, dims[0]);
  ASSERT_EQ(4, dims[1]);
  std::vector<double> lonLat;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      lonLat.push_back(5.0 + 2.0 * j);
      lonLat.push_back(40.0 + 2.0 * i);
    }
  }
  std::vector<double> P(9 * 12);
  ASSERT_EQ(QUORVANE_OK, Covariance_Points_Constellation(&d, lonLat.data(), 12, P.data()));
  for (size_t k = 0; k < 12; ++k) {
    double want[9];
    model.covariance(surfaceEcef(lonLat[2 * k], lonLat[2 * k + 1]), want);
    EXPECT_TRUE(quorvane_test::BitEqualArrays(want, P.data() + 9 * k, 9)) << k;
    EXPECT_BIT_EQ(ModelConstellation::gdop(want), grid[k]);
    EXPECT_TRUE(std::isfinite(grid[k]));
  }
  freeBuff(grid);

  const GeoPoint target{8.0, 43.0, 999.0};  // the height is the description's
  int32_t count = -1;
  double* contour = Error_Ellipse_Constellation(&d, &target, 0.95, &count);
  ASSERT_NE(nullptr, contour);
  ASSERT_EQ(ELLIPSE_CONTOUR_LENGTH, count);
  double want[9];
  model.covariance(surfaceEcef(target.lon, target.lat), want);
  int32_t n2 = 0;
  double* drawn = makeEllipseContour(want, &target, 0.95, &n2);
  EXPECT_TRUE(quorvane_test::BitEqualArrays(drawn, contour, ELLIPSE_CONTOUR_LENGTH));
  freeBuff(drawn);
  freeBuff(contour);
}

}  // namespace
}  // namespace quorvane
