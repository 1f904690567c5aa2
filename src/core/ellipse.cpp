#include "core/ellipse.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>

#include "core/constants.h"
#include "core/mat3.h"

namespace quorvane {

namespace {

// The sample angles t = k * ELLIPSE_ANGLE_STEP are the same for every
// ellipse: their sines and cosines are formed once, by the same functions, so
// the contour keeps its bits and a call costs no trigonometry per sample.
struct SampleAngles {
  double sinT[ELLIPSE_CONTOUR_LENGTH / 2];
  double cosT[ELLIPSE_CONTOUR_LENGTH / 2];
  SampleAngles() {
    for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
      const double t = static_cast<double>(k) * ELLIPSE_ANGLE_STEP;  // a product, not a sum
      sinT[k / 2] = std::sin(t);
      cosT[k / 2] = std::cos(t);
    }
  }
};

const SampleAngles& sampleAngles() {
  static const SampleAngles angles;  // initialised once, thread-safe
  return angles;
}

void fillNaN(double* contour) {
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; ++k) {
    contour[k] = std::numeric_limits<double>::quiet_NaN();
  }
}

// The contour of an ellipse that the scales at the target cannot draw (near
// a pole, where the parallel's radius vanishes): each sample is the point at its
// East/North offset in the target's tangent plane, taken down the ellipsoid
// normal to its longitude and latitude. Longitudes come out within 180
// degrees of the target's, latitudes within +-90. An ellipse around the
// point where the axis meets the tangent plane encloses the pole: no ring
// of longitudes and latitudes can draw it, and the contour is NaN.
void fillNearAxis(const EllipseConstruction& e, const GeoPoint& target, double sinB,
                  double cosB, double primeVertical, double parallelRadius, double* contour) {
  // The axis meets the plane this far North of the target (m): infinite on
  // the equator, where the plane runs parallel to the axis.
  const double northToAxis = parallelRadius / sinB;
  const double alongAxis = (northToAxis * e.sinPhi) / (e.kappa * e.alongPhi);
  const double acrossAxis = (northToAxis * e.cosPhi) / (e.kappa * e.acrossPhi);
  if (alongAxis * alongAxis + acrossAxis * acrossAxis <= 1.0) {
    fillNaN(contour);
    return;
  }
  // Coordinates in the target's meridian plane: x from the axis toward the
  // target, y East, z along the axis (m).
  const double zTarget = (primeVertical * EARTH_ONE_MINUS_E2) * sinB;
  const SampleAngles& angles = sampleAngles();
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
    const double u = e.alongPhi * angles.cosT[k / 2];
    const double v = e.acrossPhi * angles.sinT[k / 2];
    const double east = e.kappa * (u * e.cosPhi - v * e.sinPhi);
    const double north = e.kappa * (u * e.sinPhi + v * e.cosPhi);
    const double x = parallelRadius - north * sinB;
    const double z = zTarget + north * cosB;
    contour[k] = target.lon + (std::atan2(east, x) * 180.0) / PI;
    contour[k + 1] = (geodeticLatitude(std::hypot(x, east), z) * 180.0) / PI;
  }
}

// Whether every sample of a ring lies within +-90 of latitude and within 180
// degrees of the target's longitude.
bool linearRingInRange(const GeoPoint& target, const double* contour) {
  for (int k = 0; k < ELLIPSE_CONTOUR_LENGTH; k += 2) {
    if (!(std::fabs(contour[k] - target.lon) < 180.0) || !(std::fabs(contour[k + 1]) <= 90.0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

EllipseConstruction ellipseConstruction(const double* P, const GeoPoint& target,
                                        double probability) {
  EllipseConstruction e{};
  // The frame uses value * PI / 180.0, not DEG_TO_RAD: the two can differ in
  // the last bit of the angle.
  const double lambda = (target.lon * PI) / 180.0;
  const double beta = (target.lat * PI) / 180.0;
  const double sinL = std::sin(lambda), cosL = std::cos(lambda);
  const double sinB = std::sin(beta), cosB = std::cos(beta);
  const double M[9] = {-sinL,          cosL,           0.0,
                       (-sinB) * cosL, (-sinB) * sinL, cosB,
                       cosB * cosL,    cosB * sinL,    sinB};
  for (int k = 0; k < 9; ++k) e.M[k] = M[k];

  double W[9];
  mat3MulTransB(P, e.M, W);
  mat3Mul(e.M, W, e.Pl);
  // A horizontal variance that rounds below zero, by no more than the
  // rotation's rounding of the trace, is a direction without error (a
  // rank-one block): zero, where its square root would make everything NaN.
  // A larger negative value is no covariance and stays as it is.
  const double rounding = 64.0 * DBL_EPSILON * std::fabs((P[0] + P[4]) + P[8]);
  for (int k : {0, 4}) {
    if (e.Pl[k] < 0.0 && -e.Pl[k] <= rounding) e.Pl[k] = 0.0;
  }

  e.sx = std::sqrt(e.Pl[0]);
  e.sy = std::sqrt(e.Pl[4]);
  e.C = e.Pl[1];
  // std::pow, not sx * sx (used for A and B below): keep it. A C runtime's
  // pow need not round x^2 as the product does, and phi carries its bits.
  // A round block (A = B, C = 0) has every orientation: 0 rather than
  // atan(0 / 0), which would make the whole contour NaN.
  const double twoC = e.C * 2.0;
  const double spread = std::pow(e.sx, 2.0) - std::pow(e.sy, 2.0);
  e.phi = (twoC == 0.0 && spread == 0.0) ? 0.0 : std::atan(twoC / spread) * 0.5;
  e.q = std::log(1.0 - probability);

  e.A = e.sx * e.sx;
  e.B = e.sy * e.sy;
  // Both eigenvalues without cancellation: the larger as a sum of positive
  // terms, the smaller as the determinant over the larger one's double
  // (trace - D would cancel for a thin ellipse). G rounds to either side of
  // 0 for a rank-one block, where b is 0. A zero block leaves b = 0 / 0.
  e.G = ((e.B * e.A) - e.C * e.C) * 2.0;
  e.D = std::sqrt((e.A - e.B) * (e.A - e.B) + (e.C * e.C) * 4.0);
  e.a = std::sqrt(((e.A + e.B) + e.D) / 2.0);
  const double twiceDet = (e.G > 0.0 || std::isnan(e.G)) ? e.G : 0.0;  // NaN stays NaN
  e.b = std::sqrt(twiceDet / ((e.B + e.A) + e.D));

  e.cosPhi = std::cos(e.phi);
  e.sinPhi = std::sin(e.phi);
  e.kappa = std::sqrt(-2.0 * e.q);
  const bool majorAlongPhi = e.A >= e.B;
  e.alongPhi = majorAlongPhi ? e.a : e.b;
  e.acrossPhi = majorAlongPhi ? e.b : e.a;
  return e;
}

void fillContour(const EllipseConstruction& e, const GeoPoint& target, double* contour) {
  // A latitude beyond +-90 names no place: no contour either.
  if (std::fabs(target.lat) > 90.0) {
    fillNaN(contour);
    return;
  }
  // Local radii of curvature at the target latitude turn metres East and
  // North into degrees of longitude and latitude.
  const double beta = (target.lat * PI) / 180.0;
  const double sinB = std::sin(beta);
  const double cosB = std::cos(beta);
  const double w = std::sqrt(1.0 - EARTH_E2 * (sinB * sinB));
  const double primeVertical = EARTH_A / w;
  const double meridian = EARTH_A_ONE_MINUS_E2 / ((w * w) * w);
  const double parallelRadius = primeVertical * cosB;

  // Every input in a local and the output through a restrict pointer: the
  // stores cannot alias the parameters, so the compiler vectorises the loop
  // (two samples per divide), each lane with the scalar operations and bits.
  const SampleAngles& angles = sampleAngles();
  const double* __restrict sinTs = angles.sinT;
  const double* __restrict cosTs = angles.cosT;
  double* __restrict out = contour;
  const double alongPhi = e.alongPhi, acrossPhi = e.acrossPhi, kappa = e.kappa;
  const double cosPhi = e.cosPhi, sinPhi = e.sinPhi;
  const double lon = target.lon, lat = target.lat;
  for (int s = 0; s < ELLIPSE_CONTOUR_LENGTH / 2; ++s) {
    const double sinT = sinTs[s];
    const double cosT = cosTs[s];
    const double u = alongPhi * cosT;   // along the phi axis (m)
    const double v = acrossPhi * sinT;  // across it (m)
    const double east = kappa * (u * cosPhi - v * sinPhi);
    const double north = kappa * (u * sinPhi + v * cosPhi);
    out[2 * s] = lon + ((east / parallelRadius) * 180.0) / PI;
    out[2 * s + 1] = lat + ((north / meridian) * 180.0) / PI;
  }
  // The scales at the target hold while the ring stays on the globe; where a
  // sample passes a pole or goes half way round (near a pole, where the
  // parallel's radius vanishes) the ring is drawn through the tangent plane.
  // Every contour the scales draw in range keeps its values.
  if (std::isfinite(e.kappa * e.a) && !linearRingInRange(target, contour)) {
    fillNearAxis(e, target, sinB, cosB, primeVertical, parallelRadius, contour);
  }
}

double* makeEllipseContour(const double* P, const GeoPoint* target, double probability,
                           int32_t* count) {
  const EllipseConstruction params = ellipseConstruction(P, *target, probability);
  std::unique_ptr<double[]> contour(new double[ELLIPSE_CONTOUR_LENGTH]);
  fillContour(params, *target, contour.get());
  *count = ELLIPSE_CONTOUR_LENGTH;
  return contour.release();
}

}  // namespace quorvane
