// The 2DFO model, its map and its ellipse on three low-orbit satellites in a
// loose formation over Europe: scaling with the frequency noise and the
// carrier, the roles of the satellites, the surface constraint, singular
// geometry, an independent linearisation of the Doppler equations, and the
// agreement of ellipse and map.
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
#include "core/measurement.h"
#include "configs/model_2dfo.h"
#include "model_checks.h"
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

constexpr double ORBIT_RADIUS = 7378137.0;  // about 1000 km altitude (m)
constexpr double ORBIT_SPEED = 7300.0;      // m/s

// A satellite on a circular orbit: ascending node raan, inclination inc,
// argument of latitude u (degrees).
SatState orbiting(double raanDeg, double incDeg, double uDeg) {
  const double o = raanDeg * DEG_TO_RAD, i = incDeg * DEG_TO_RAD, u = uDeg * DEG_TO_RAD;
  const double n1[3] = {std::cos(o), std::sin(o), 0.0};
  const double n2[3] = {-std::sin(o) * std::cos(i), std::cos(o) * std::cos(i), std::sin(i)};
  double p[3], v[3];
  for (int k = 0; k < 3; ++k) {
    p[k] = ORBIT_RADIUS * (std::cos(u) * n1[k] + std::sin(u) * n2[k]);
    v[k] = ORBIT_SPEED * (-std::sin(u) * n1[k] + std::cos(u) * n2[k]);
  }
  return {p[0], p[1], p[2], v[0], v[1], v[2]};
}

// sat1 over about (10 E, 45 N); sat2 129 km behind it in the same plane,
// sat3 in a neighbouring plane: 129, 127 and 233 km apart.
struct Fdoa2 {
  SatState sat1 = orbiting(-25.3, 60.0, 54.7);
  SatState sat2 = orbiting(-25.3, 60.0, 53.7);
  SatState sat3 = orbiting(-23.0, 60.5, 54.2);
  double sigmaFreq = 0.5;     // Hz
  double sigmaSatPos = 20.0;  // m
  double sigmaSatVel = 0.02;  // m/s
  double carrier = 1.6215e9;  // Hz

  Model2DFO model() const {
    return Model2DFO(sat1, sat2, sat3, sigmaFreq, sigmaSatPos, sigmaSatVel, carrier);
  }

  std::vector<double> map(const GridRegion& region, double step) const {
    int32_t dims[2] = {-7, -7};
    double* grid = GDOP_Matrix_2DFO(&sat1, &sat2, &sat3, &region, step, sigmaFreq, sigmaSatPos,
                                    sigmaSatVel, carrier, dims);
    return quorvane_test::takeGrid(grid, dims);
  }
};

// Under the formation, 6 x 7 points.
const GridRegion kRegion = {40.0, 50.0, 4.0, 16.0};
constexpr double kStep = 2.0;

TEST(Model2dfo, FormationIsLoose) {
  const Fdoa2 s;
  auto apart = [](const SatState& a, const SatState& b) {
    return std::sqrt(square(a.x - b.x) + square(a.y - b.y) + square(a.z - b.z));
  };
  for (double d : {apart(s.sat1, s.sat2), apart(s.sat1, s.sat3), apart(s.sat2, s.sat3)}) {
    EXPECT_GT(d, 50e3);
    EXPECT_LT(d, 300e3);
  }
}

TEST(Model2dfo, ZeroSigmasGiveZeroEverywhere) {
  Fdoa2 s;
  s.sigmaFreq = s.sigmaSatPos = s.sigmaSatVel = 0.0;
  const std::vector<double> map = s.map(kRegion, kStep);
  ASSERT_EQ(42u, map.size());
  for (double v : map) EXPECT_BIT_EQ(0.0, v);
}

// With frequency noise alone the error is that noise over the frequency
// gradients, which are proportional to the carrier.
TEST(Model2dfo, FrequencyNoiseScalesWithSigmaAndInverselyWithTheCarrier) {
  Fdoa2 s;
  s.sigmaSatPos = s.sigmaSatVel = 0.0;
  const std::vector<double> base = s.map(kRegion, kStep);
  Fdoa2 noisier = s;
  noisier.sigmaFreq *= 3.0;
  Fdoa2 higher = s;
  higher.carrier *= 1.7;
  const std::vector<double> threeTimes = noisier.map(kRegion, kStep);
  const std::vector<double> higherCarrier = higher.map(kRegion, kStep);
  for (size_t k = 0; k < base.size(); ++k) {
    EXPECT_NEAR_REL(base[k] * 3.0, threeTimes[k], 1e-12);
    EXPECT_NEAR_REL(base[k] / 1.7, higherCarrier[k], 1e-12);
  }
}

// Ephemeris errors move the received frequencies in proportion to the
// carrier, exactly as the gradients scale: the carrier cancels.
TEST(Model2dfo, WithoutFrequencyNoiseTheCarrierCancels) {
  Fdoa2 s;
  s.sigmaFreq = 0.0;
  Fdoa2 other = s;
  other.carrier = 2.3e9;
  EXPECT_LT(maxRelativeDifference(s.map(kRegion, kStep), other.map(kRegion, kStep)), 1e-12);
}

// sat2 and sat3 play the same part; sat1, common to both differences, does not.
TEST(Model2dfo, OnlyTheCommonSatelliteIsDistinguished) {
  const Fdoa2 s;
  const std::vector<double> base = s.map(kRegion, kStep);
  Fdoa2 swapped = s;
  std::swap(swapped.sat2, swapped.sat3);
  EXPECT_LT(maxRelativeDifference(base, swapped.map(kRegion, kStep)), 1e-12);
  for (int other : {2, 3}) {
    Fdoa2 changed = s;
    std::swap(changed.sat1, other == 2 ? changed.sat2 : changed.sat3);
    EXPECT_GT(maxRelativeDifference(base, changed.map(kRegion, kStep)), 1e-2) << "sat" << other;
  }
}

// The constraint row carries no error: no variance along the surface
// normal, P h^T = 0 relative to |P| |h|.
TEST(Model2dfo, NoVarianceAlongTheSurfaceNormal) {
  const Model2DFO model = Fdoa2().model();
  forEachGridPoint(kRegion, kStep, [&](size_t, const GeoPoint& at, const Vec3& T) {
    double P[9], h[3];
    model.covariance(T, P);
    setSurfaceRow(T, h);
    double sizeP = 0.0;
    for (double p : P) sizeP += p * p;
    const double scale = std::sqrt(sizeP) * std::sqrt(square(h[0]) + square(h[1]) + square(h[2]));
    for (int i = 0; i < 3; ++i) {
      const double Ph = P[3 * i] * h[0] + P[3 * i + 1] * h[1] + P[3 * i + 2] * h[2];
      EXPECT_LT(std::fabs(Ph), 1e-13 * scale) << "lon " << at.lon << " lat " << at.lat;
    }
  });
}

TEST(Model2dfo, SingularGeometryGivesNaN) {
  struct Case {
    const char* name;
    std::function<void(Fdoa2&)> change;
  };
  const std::vector<Case> cases = {
      {"carrierFreq 0", [](Fdoa2& s) { s.carrier = 0.0; }},
      {"all satellites at rest",
       [](Fdoa2& s) {
         for (SatState* sat : {&s.sat1, &s.sat2, &s.sat3}) sat->vx = sat->vy = sat->vz = 0.0;
       }},
  };
  for (const Case& c : cases) {
    Fdoa2 s;
    c.change(s);
    for (double v : s.map(kRegion, kStep)) EXPECT_TRUE(std::isnan(v)) << c.name << ": " << v;
  }
}

// ---------------------------------------------------------------------------
// Independent linearisation of f2 - f1 and f3 - f1, f_k = f (1 - V_k.E_k / c),
// by central differences (see fd_linearisation.h). The noise is modelled as
// the library models it: each difference 2 sigmaFreq^2, the two independent.
// ---------------------------------------------------------------------------

TEST(Model2dfo, CovarianceMatchesThePhysicalEquations) {
  const Fdoa2 s;
  const Real f = s.carrier;
  auto measure = [&](const Scene& sc) {
    using quorvane_test::frequencyDifference;
    using quorvane_test::rangeRate;
    const Real rate1 = rangeRate(sc.pos[0], sc.vel[0], sc.emitter);
    Meas m;
    m.v[0] = frequencyDifference(f, rate1, rangeRate(sc.pos[1], sc.vel[1], sc.emitter));
    m.v[1] = frequencyDifference(f, rate1, rangeRate(sc.pos[2], sc.vel[2], sc.emitter));
    return m;
  };
  // Ranges are 1e6 m and more: a 1 m step leaves a truncation error of order
  // 1e-12; the frequencies are linear in the velocities.
  const Real hPos = 1.0L, hVel = 1.0L;
  // Measured agreement: below 3e-11 relative to max |P_ij|.
  const double tolerance = sizeof(long double) > sizeof(double) ? 1e-9 : 1e-6;
  const Model2DFO model = s.model();
  for (const GeoPoint& at : {GeoPoint{10.0, 45.0, 0.0}, GeoPoint{4.0, 40.0, 0.0},
                             GeoPoint{16.0, 50.0, 0.0}, GeoPoint{7.0, 48.0, 0.0}}) {
    const Vec3 T = surfaceEcef(at.lon, at.lat);
    Scene scene;
    scene.emitter = quorvane_test::lvec(T);
    for (const SatState* sat : {&s.sat1, &s.sat2, &s.sat3}) {
      scene.pos.push_back(quorvane_test::lpos(*sat));
      scene.vel.push_back(quorvane_test::lvel(*sat));
    }
    Mat H, X, R = {};
    quorvane_test::sensitivity(measure, scene, [](Scene& sc) -> LVec& { return sc.emitter; },
                               hPos, H);
    quorvane_test::setSurfaceNormalRow(scene.emitter, H);
    for (size_t k = 0; k < 3; ++k) {
      quorvane_test::sensitivity(measure, scene, [k](Scene& sc) -> LVec& { return sc.pos[k]; },
                                 hPos, X);
      quorvane_test::addCongruence(X, Real(s.sigmaSatPos) * s.sigmaSatPos, R);
      quorvane_test::sensitivity(measure, scene, [k](Scene& sc) -> LVec& { return sc.vel[k]; },
                                 hVel, X);
      quorvane_test::addCongruence(X, Real(s.sigmaSatVel) * s.sigmaSatVel, R);
    }
    R[0][0] += 2.0L * Real(s.sigmaFreq) * s.sigmaFreq;
    R[1][1] += 2.0L * Real(s.sigmaFreq) * s.sigmaFreq;
    Mat expected;
    quorvane_test::positionCovariance(H, R, expected);
    double P[9];
    model.covariance(T, P);
    EXPECT_LT(quorvane_test::relativeDistance(P, expected), tolerance)
        << "lon " << at.lon << " lat " << at.lat;
  }
}

// ---------------------------------------------------------------------------
// Ellipse and map
// ---------------------------------------------------------------------------

TEST(Model2dfo, EllipseAgreesWithTheMap) {
  const Fdoa2 s;
  const std::vector<double> map = s.map(kRegion, kStep);
  const Model2DFO model = s.model();
  forEachGridPoint(kRegion, kStep, [&](size_t k, const GeoPoint& at, const Vec3&) {
    double P[9];
    model.covariance(surfaceEcef(at.lon, at.lat), P);
    EXPECT_BIT_EQ(map[k], Model2DFO::gdop(P));
    // No variance along Up: the horizontal ellipse holds the whole trace.
    const EllipseConstruction e = ellipseConstruction(P, at, 0.5);
    EXPECT_NEAR_REL(map[k] * map[k], e.a * e.a + e.b * e.b, 1e-11);
  });
}

// The export evaluates the model at the target put on the surface: its
// contour is that of the model's P there, whatever the target's height.
TEST(Model2dfo, EllipseExportUsesTheSurfacePoint) {
  const Fdoa2 s;
  for (const GeoPoint& onSurface : {GeoPoint{9.0, 44.0, 0.0}, GeoPoint{13.3, 47.9, 0.0}}) {
    double P[9];
    s.model().covariance(surfaceEcef(onSurface.lon, onSurface.lat), P);
    ASSERT_NO_FATAL_FAILURE(quorvane_test::expectSurfaceContour(
        P, onSurface, {0.0, 2200.0, -40.0}, 0.95,
        [&](const GeoPoint& target, double probability, int32_t* count) {
          return Error_Ellipse_2DFO(&s.sat1, &s.sat2, &s.sat3, &target, s.sigmaFreq,
                                    s.sigmaSatPos, s.sigmaSatVel, s.carrier, probability, count);
        }));
  }
}

// A 1-degree map around the formation's footprint with realistic errors:
// 0.5 Hz of frequency, 20 m and 2 cm/s of ephemeris, an L-band carrier. The
// figures are printed for the record; the bounds only catch a change of scale.
TEST(Model2dfo, MapStatistics) {
  const GridRegion footprint = {35.0, 55.0, -5.0, 25.0};
  quorvane_test::MapFigures f{};
  ASSERT_NO_FATAL_FAILURE(quorvane_test::realisticMapFigures(
      "2DFO map, lat 35..55, lon -5..25, 1 deg", Fdoa2().map(footprint, 1.0), 21 * 31, &f));
  EXPECT_GT(f.min, 1.0);
  EXPECT_LT(f.median, 1e6);
}

}  // namespace
}  // namespace quorvane
