// The DTFO model, its map and its ellipse on a geostationary pair with small
// Earth-fixed drift velocities and a reference emitter on land: physical
// properties of the error budget, an independent linearisation of the
// measurement equations that pins the signs of the cross terms, singular
// geometry, and the agreement of ellipse and map.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bit_exact.h"
#include "core/constants.h"
#include "core/ellipse.h"
#include "fd_linearisation.h"
#include "core/geodetic.h"
#include "model_checks.h"
#include "configs/model_dtfo.h"
#include "quorvane.h"

namespace quorvane {
namespace {

using quorvane_test::forEachGridPoint;
using quorvane_test::LVec;
using quorvane_test::Mat;
using quorvane_test::maxRelativeDifference;
using quorvane_test::Meas;
using quorvane_test::Real;
using quorvane_test::Scene;

constexpr double GEO_RADIUS = 42164170.0;  // m

// A geostationary satellite near (lon, lat) with a small residual drift.
SatState geoSat(double lonDeg, double latDeg, double vx, double vy, double vz) {
  const double l = lonDeg * DEG_TO_RAD, b = latDeg * DEG_TO_RAD;
  return {GEO_RADIUS * std::cos(b) * std::cos(l), GEO_RADIUS * std::cos(b) * std::sin(l),
          GEO_RADIUS * std::sin(b), vx, vy, vz};
}

struct Dtfo {
  SatState sat1 = geoSat(10.0, 0.04, 0.6, -1.1, 2.7);
  SatState sat2 = geoSat(13.0, -0.03, -0.9, 0.5, -3.2);
  GeoPoint ref = {8.7, 50.1, 110.0};  // lon, lat, height
  double sigmaTime = 5e-8;            // s
  double sigmaFreq = 2e-3;            // Hz
  double sigmaSatPos = 500.0;         // m
  double sigmaSatVel = 5e-3;          // m/s
  double carrier = 1.02e9;            // Hz
  double refCarrier = 0.97e9;         // Hz

  ModelDTFO model() const {
    return ModelDTFO(sat1, sat2, ref, sigmaTime, sigmaFreq, sigmaSatPos, sigmaSatVel, carrier,
                     refCarrier);
  }

  std::vector<double> map(const GridRegion& region, double step) const {
    int32_t dims[2] = {-7, -7};
    double* grid = GDOP_Matrix_DTFO(&sat1, &sat2, &ref, &region, step, sigmaTime, sigmaFreq,
                                    sigmaSatPos, sigmaSatVel, carrier, refCarrier, dims);
    return quorvane_test::takeGrid(grid, dims);
  }

  Dtfo onlySources(bool time, bool freq, bool pos, bool vel) const {
    Dtfo d = *this;
    if (!time) d.sigmaTime = 0.0;
    if (!freq) d.sigmaFreq = 0.0;
    if (!pos) d.sigmaSatPos = 0.0;
    if (!vel) d.sigmaSatVel = 0.0;
    return d;
  }
};

// Central Europe and the Mediterranean, 4 x 6 points, around the reference.
const GridRegion kRegion = {40.0, 52.0, 0.0, 20.0};
constexpr double kStep = 4.0;

TEST(ModelDtfo, ZeroSigmasGiveZeroEverywhere) {
  const Dtfo silent = Dtfo().onlySources(false, false, false, false);
  const std::vector<double> map = silent.map(kRegion, kStep);
  ASSERT_EQ(24u, map.size());
  for (double v : map) EXPECT_BIT_EQ(0.0, v);
}

// P is linear in the four variances, so the squares of the grid values add.
TEST(ModelDtfo, FourSourcesAddInTheSquares) {
  const Dtfo all;
  const std::vector<double> total = all.map(kRegion, kStep);
  const std::vector<std::vector<double>> parts = {
      all.onlySources(true, false, false, false).map(kRegion, kStep),
      all.onlySources(false, true, false, false).map(kRegion, kStep),
      all.onlySources(false, false, true, false).map(kRegion, kStep),
      all.onlySources(false, false, false, true).map(kRegion, kStep)};
  for (size_t k = 0; k < total.size(); ++k) {
    double sum = 0.0;
    for (const auto& part : parts) {
      EXPECT_GT(part[k], 0.0);
      sum += part[k] * part[k];
    }
    EXPECT_NEAR_REL(total[k] * total[k], sum, 1e-12) << "point " << k;
  }
}

TEST(ModelDtfo, ExchangingTheSatellitesChangesNothing) {
  const Dtfo d;
  Dtfo swapped = d;
  std::swap(swapped.sat1, swapped.sat2);
  EXPECT_LT(maxRelativeDifference(d.map(kRegion, kStep), swapped.map(kRegion, kStep)), 1e-12);
}

// At the reference node the emitter sees the satellites exactly as the
// reference does; with one carrier their errors cancel bit for bit.
TEST(ModelDtfo, SatelliteErrorsCancelAtTheReferenceOnlyWithOneCarrier) {
  Dtfo d = Dtfo().onlySources(false, false, true, true);
  d.ref = {kRegion.lonMin, kRegion.latMin, 0.0};
  d.refCarrier = d.carrier;
  EXPECT_BIT_EQ(0.0, d.map(kRegion, kStep)[0]);

  d.refCarrier = 0.97e9;
  const double twoCarriers = d.map(kRegion, kStep)[0];
  EXPECT_TRUE(std::isfinite(twoCarriers));
  EXPECT_GT(twoCarriers, 0.0);
}

// With frequency noise alone the error is that noise over the frequency
// gradient, which is proportional to the carrier.
TEST(ModelDtfo, DoublingBothCarriersHalvesTheFrequencyNoiseTerm) {
  const Dtfo d = Dtfo().onlySources(false, true, false, false);
  Dtfo doubled = d;
  doubled.carrier *= 2.0;
  doubled.refCarrier *= 2.0;
  const std::vector<double> base = d.map(kRegion, kStep), twice = doubled.map(kRegion, kStep);
  for (size_t k = 0; k < base.size(); ++k) EXPECT_NEAR_REL(base[k] * 0.5, twice[k], 1e-12);
}

TEST(ModelDtfo, ReferenceHeightMatters) {
  const Dtfo d;
  Dtfo raised = d;
  raised.ref.height += 1000.0;
  EXPECT_GT(maxRelativeDifference(d.map(kRegion, kStep), raised.map(kRegion, kStep)), 1e-6);
}

TEST(ModelDtfo, SingularGeometryGivesNaN) {
  struct Case {
    const char* name;
    std::function<void(Dtfo&)> change;
  };
  const std::vector<Case> cases = {
      {"carrierFreq 0", [](Dtfo& d) { d.carrier = 0.0; }},
      {"both satellites at rest",
       [](Dtfo& d) {
         d.sat1.vx = d.sat1.vy = d.sat1.vz = 0.0;
         d.sat2.vx = d.sat2.vy = d.sat2.vz = 0.0;
       }},
  };
  for (const Case& c : cases) {
    Dtfo d;
    c.change(d);
    for (double v : d.map(kRegion, kStep)) EXPECT_TRUE(std::isnan(v)) << c.name << ": " << v;
  }
}

// ---------------------------------------------------------------------------
// Independent linearisation. The measurements are the time difference,
// as a range difference r2 - r1, and the frequency difference f2 - f1 with
// f_k = f (1 - V_k.E_k / c), each taken at the emitter on its carrier minus
// the same quantity for the reference emitter on its own carrier. H is their
// gradient with respect to the emitter (plus the surface normal), and the
// satellites' errors enter through the gradients with respect to each
// satellite's position and velocity; all by central differences.
// ---------------------------------------------------------------------------

struct Linearised {
  Mat P;       // position covariance from the physical equations
  Mat Pwrong;  // the same with the sign of R[0][1] reversed
  double correlation;  // R[0][1] / sqrt(R[0][0] R[1][1])
};

Linearised linearise(const Dtfo& d, const Vec3& target) {
  EcefPoint p0;
  geodeticToEcef(&d.ref, &p0);
  const LVec ref = quorvane_test::lvec(p0);
  const Real f = d.carrier, fRef = d.refCarrier;
  auto measure = [&](const Scene& s) {
    using quorvane_test::frequencyDifference;
    using quorvane_test::rangeRate;
    using quorvane_test::rangeTo;
    const LVec& t = s.emitter;
    Meas m;
    m.v[0] = (rangeTo(s.pos[1], t) - rangeTo(s.pos[0], t)) -
             (rangeTo(s.pos[1], ref) - rangeTo(s.pos[0], ref));
    m.v[1] = frequencyDifference(f, rangeRate(s.pos[0], s.vel[0], t),
                                 rangeRate(s.pos[1], s.vel[1], t)) -
             frequencyDifference(fRef, rangeRate(s.pos[0], s.vel[0], ref),
                                 rangeRate(s.pos[1], s.vel[1], ref));
    return m;
  };
  Scene scene;
  scene.emitter = quorvane_test::lvec(target);
  scene.pos = {quorvane_test::lpos(d.sat1), quorvane_test::lpos(d.sat2)};
  scene.vel = {quorvane_test::lvel(d.sat1), quorvane_test::lvel(d.sat2)};

  // Steps: ranges are ~3.7e7 m, so a 10 m step leaves a truncation error of
  // order (10 / 3.7e7)^2 and a rounding error (long double) far below 1e-10
  // of the gradients. The frequency is linear in the velocities.
  const Real hPos = 10.0L, hVel = 1.0L;
  Mat H, X;
  quorvane_test::sensitivity(measure, scene, [](Scene& s) -> LVec& { return s.emitter; }, hPos,
                             H);
  quorvane_test::setSurfaceNormalRow(scene.emitter, H);

  Mat R = {};
  const Real varPos = Real(d.sigmaSatPos) * d.sigmaSatPos;
  const Real varVel = Real(d.sigmaSatVel) * d.sigmaSatVel;
  for (size_t k = 0; k < 2; ++k) {
    quorvane_test::sensitivity(measure, scene, [k](Scene& s) -> LVec& { return s.pos[k]; }, hPos,
                               X);
    quorvane_test::addCongruence(X, varPos, R);
    quorvane_test::sensitivity(measure, scene, [k](Scene& s) -> LVec& { return s.vel[k]; }, hVel,
                               X);
    quorvane_test::addCongruence(X, varVel, R);
  }
  const Real sigmaRange = Real(d.sigmaTime) * SPEED_OF_LIGHT;
  R[0][0] += 2.0L * sigmaRange * sigmaRange;
  R[1][1] += 2.0L * Real(d.sigmaFreq) * d.sigmaFreq;

  Linearised out;
  out.correlation = static_cast<double>(R[0][1] / std::sqrt(R[0][0] * R[1][1]));
  quorvane_test::positionCovariance(H, R, out.P);
  R[0][1] = -R[0][1];
  R[1][0] = -R[1][0];
  quorvane_test::positionCovariance(H, R, out.Pwrong);
  return out;
}

double traceRoot(const Mat& P) {
  return static_cast<double>(std::sqrt(P[0][0] + P[1][1] + P[2][2]));
}

// Agreement of the model with the linearisation, relative to max |P_ij|.
// Measured: below 3e-11 over Europe. The finite differences contribute
// of order 1e-13; the rest is the model's own rounding. Without an extended long
// double the differences are 2^11 times coarser, hence the looser bound.
const double kLinearisationTolerance = sizeof(long double) > sizeof(double) ? 1e-9 : 1e-6;

struct SignCase {
  std::string name;
  Dtfo scenario;
  GeoPoint target;
  // The distance (same measure) of the model's P from the P that the mixed
  // sign convention gives, row 0 of A1 = E1 - U1 and of A2 = U2 - E2: that
  // reverses R[0][1] and nothing else. The wrong form must lie this far out.
  double wrongSignAtLeast;
};

void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

// Satellite position errors dominate (1 km against 0.3 m of range noise and
// a microhertz of frequency noise), so R[0][1] carries weight.
Dtfo positionErrorsDominate() {
  Dtfo d;
  d.sigmaTime = 1e-9;
  d.sigmaFreq = 1e-6;
  d.sigmaSatPos = 1000.0;
  d.sigmaSatVel = 1e-5;
  return d;
}

// Both satellites drifting the same way: R[0][1] / sqrt(R[0][0] R[1][1]) is
// about -0.94 at (10, 40).
Dtfo commonDrift() {
  Dtfo d = positionErrorsDominate();
  d.sat2.vx = 0.9;
  d.sat2.vy = -0.5;
  d.sat2.vz = 3.2;
  return d;
}

class DtfoLinearisation : public ::testing::TestWithParam<SignCase> {};

TEST_P(DtfoLinearisation, CovarianceMatchesThePhysicalEquations) {
  const SignCase& c = GetParam();
  const Vec3 T = surfaceEcef(c.target.lon, c.target.lat);
  double P[9];
  c.scenario.model().covariance(T, P);
  const Linearised lin = linearise(c.scenario, T);
  EXPECT_LT(quorvane_test::relativeDistance(P, lin.P), kLinearisationTolerance);
  EXPECT_GT(quorvane_test::relativeDistance(P, lin.Pwrong), c.wrongSignAtLeast)
      << "correlation " << lin.correlation << ", sqrt(trace P) " << traceRoot(lin.P)
      << " m, with the sign reversed " << traceRoot(lin.Pwrong) << " m";
}

// What the reversed sign does (sqrt(trace P), then the distance of P):
//   NearReference   95.57 m -> 99.30 m (+3.9 %),    0.14
//   SouthEast       868.1 m -> 870.5 m (+0.27 %),   0.0064
//   CommonDrift     589.8 m -> 1656.7 m (x 2.8),    0.94
//   AllSources      frequency noise dominates R[1][1] and the cross term
//                   hardly matters: 9542.82 m -> 9542.91 m, 2.9e-5, which is
//                   still 3e4 times the tolerance.
INSTANTIATE_TEST_SUITE_P(
    Cases, DtfoLinearisation,
    ::testing::ValuesIn(std::vector<SignCase>{
        {"NearReference", positionErrorsDominate(), {10.0, 50.0, 0.0}, 0.1},
        {"SouthEast", positionErrorsDominate(), {20.0, 40.0, 0.0}, 5e-3},
        {"CommonDrift", commonDrift(), {10.0, 40.0, 0.0}, 0.5},
        {"AllSources", Dtfo(), {20.0, 45.0, 0.0}, 1e-5},
    }),
    [](const ::testing::TestParamInfo<SignCase>& row) { return row.param.name; });

// ---------------------------------------------------------------------------
// Ellipse and map
// ---------------------------------------------------------------------------

TEST(ModelDtfo, EllipseAgreesWithTheMap) {
  const Dtfo d;
  const std::vector<double> map = d.map(kRegion, kStep);
  const ModelDTFO model = d.model();
  forEachGridPoint(kRegion, kStep, [&](size_t k, const GeoPoint& target, const Vec3& T) {
    double P[9];
    model.covariance(T, P);
    const double value = map[k];
    EXPECT_BIT_EQ(value, ModelDTFO::gdop(P));
    // The constraint row leaves no variance along Up, so the horizontal
    // ellipse holds the whole trace.
    const EllipseConstruction e = ellipseConstruction(P, target, 0.9);
    EXPECT_NEAR_REL(value * value, e.a * e.a + e.b * e.b, 1e-11);
  });
}

// The export evaluates the model at the target put on the surface: its
// contour is that of the model's P there, whatever the target's height.
TEST(ModelDtfo, EllipseExportUsesTheSurfacePoint) {
  const Dtfo d;
  for (const GeoPoint& onSurface : {GeoPoint{4.0, 44.0, 0.0}, GeoPoint{17.5, 41.2, 0.0}}) {
    double P[9];
    d.model().covariance(surfaceEcef(onSurface.lon, onSurface.lat), P);
    ASSERT_NO_FATAL_FAILURE(quorvane_test::expectSurfaceContour(
        P, onSurface, {0.0, 3500.0, -120.0}, 0.95,
        [&](const GeoPoint& target, double probability, int32_t* count) {
          return Error_Ellipse_DTFO(&d.sat1, &d.sat2, &d.ref, &target, d.sigmaTime, d.sigmaFreq,
                                    d.sigmaSatPos, d.sigmaSatVel, d.carrier, d.refCarrier,
                                    probability, count);
        }));
  }
}

// A 1-degree map over Europe and North Africa with realistic errors: 50 ns
// of time, 2 mHz of frequency, 500 m and 5 mm/s of ephemeris. The figures
// are printed for the record; the bounds only catch a change of scale.
TEST(ModelDtfo, MapStatistics) {
  const GridRegion europe = {30.0, 65.0, -15.0, 35.0};
  quorvane_test::MapFigures f{};
  ASSERT_NO_FATAL_FAILURE(quorvane_test::realisticMapFigures(
      "DTFO map, lat 30..65, lon -15..35, 1 deg", Dtfo().map(europe, 1.0), 36 * 51, &f));
  EXPECT_GT(f.min, 10.0);
  EXPECT_LT(f.median, 1e6);
}

}  // namespace
}  // namespace quorvane
