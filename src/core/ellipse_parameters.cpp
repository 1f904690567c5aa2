/*
 * Condenses one ellipse construction into reported figures, folding its angle into a compass
 * azimuth and taking the circular radii from its semi-axes alone.
 */
#include "core/ellipse_parameters.h"

#include "core/circular_error.h"

namespace quorvane {

double majorAxisAzimuthDeg(const EllipseConstruction& e) {
  const double radToDeg = 57.29577951308232;  // 180 / pi
  // Angle of the major axis from East toward North (deg), in [-45, 135].
  double fromEast = e.phi * radToDeg;
  // With A < B and phi at -30 degrees, the major axis lies at 60 from East, so the azimuth is 30.
  if (!(e.A >= e.B)) fromEast += 90.0;
  double azimuth = 90.0 - fromEast;
  if (azimuth < 0.0) azimuth += 180.0;
  // A tiny negative azimuth plus 180 can round to exactly 180, which must become 0.
  if (azimuth >= 180.0) azimuth -= 180.0;
  return azimuth + 0.0;  // no negative zero
}

EllipseParameters ellipseParameters(const double* P, const GeoPoint& target, double probability) {
  const EllipseConstruction e = ellipseConstruction(P, target, probability);
  EllipseParameters out{};
  // Tiny negative variances from rounding were already zeroed by the construction.
  out.eastVariance = e.Pl[0];
  out.northVariance = e.Pl[4];
  out.eastNorthCovariance = e.Pl[1];
  out.sigmaMajor = e.a;
  out.sigmaMinor = e.b;
  out.phi = e.phi;
  out.kappa = e.kappa;
  out.azimuthDeg = majorAxisAzimuthDeg(e);
  const CircularError circular(e.a, e.b);
  out.cep50 = circular.radius(0.5);
  out.r95 = circular.radius(0.95);
  return out;
}

}  // namespace quorvane
