// The numbers of an error ellipse for reporting: the local covariance block,
// the semi-axes and orientation exactly as the contour uses them, the
// major-axis azimuth, and the circular errors CEP50 and R95.
#pragma once

#include "core/ellipse.h"
#include "quorvane.h"

namespace quorvane {

// Direction of the major axis in degrees clockwise from North, in [0, 180):
// along phi when A >= B (the contour's convention), across it otherwise.
// NaN when phi is.
double majorAxisAzimuthDeg(const EllipseConstruction& e);

// Everything from ellipseConstruction (P in ECEF, m^2), plus the azimuth and the
// radii around the target holding the Gaussian error with probability 0.5
// and 0.95. probability reaches kappa only.
EllipseParameters ellipseParameters(const double* P, const GeoPoint& target, double probability);

}  // namespace quorvane
