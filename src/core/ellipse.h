// The error-ellipse construction shared by every Error_Ellipse_* export: the
// covariance P (ECEF) carried into the East-North-Up frame at the target, the
// horizontal ellipse's semi-axes and orientation, and its sampled contour.
#pragma once

#include <cstdint>

#include "core/geodetic.h"
#include "quorvane.h"

namespace quorvane {

// Every intermediate of the construction, for callers inside the library
// that report them (the public EllipseParameters carries a part of them).
struct EllipseConstruction {
  double M[9];       // rows: East, North, Up unit vectors in ECEF
  double Pl[9];      // M * (P * M^T), local covariance (m^2)
  double sx, sy;     // East and North standard deviations (m)
  double A, B, C;    // horizontal block [[A, C], [C, B]] (m^2)
  double phi;        // orientation of the axis along phi, from East toward North (rad)
  double q;          // ln(1 - probability)
  double G, D;       // twice the block's determinant, its discriminant (m^2)
  double a, b;       // semi-axes, a >= b (m)
  double cosPhi, sinPhi;
  double kappa;      // sqrt(-2 q): scale that gives the probability
  double alongPhi;   // semi-axis along phi: a when A >= B, b otherwise (m)
  double acrossPhi;  // the other semi-axis (m)
};

EllipseConstruction ellipseConstruction(const double* P, const GeoPoint& target,
                                        double probability);

// Writes the 629 (lon, lat) samples in degrees into contour[0..1257]:
// longitudes within 180 degrees of the target's, latitudes within +-90, or
// all NaN where a ring of longitudes and latitudes cannot draw the ellipse
// (it encloses a pole, or the target's latitude is beyond +-90).
void fillContour(const EllipseConstruction& params, const GeoPoint& target, double* contour);

// A fresh contour of ELLIPSE_CONTOUR_LENGTH doubles; *count receives the
// length once the contour is complete. std::bad_alloc propagates.
double* makeEllipseContour(const double* P, const GeoPoint* target, double probability,
                           int32_t* count);

// The contour of a model's covariance at the target put on the surface, as
// every Error_Ellipse_* export forms it.
template <class Model>
double* modelEllipseContour(const Model& model, const GeoPoint* target, double probability,
                            int32_t* count) {
  double P[9];
  model.covariance(surfaceEcef(target->lon, target->lat), P);
  return makeEllipseContour(P, target, probability, count);
}

}  // namespace quorvane
