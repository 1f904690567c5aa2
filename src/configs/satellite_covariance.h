// A satellite's reported-state error as a full 6 x 6 position-velocity
// covariance in ECEF: the description's part that carries it, its check,
// the factor the trials draw from, the satellite's orbital frame (radial,
// along-track, cross-track) and the split of one covariance term into the
// parts of groups of coordinates that the budget reports.
#pragma once

#include <cstdint>

#include "core/vec3.h"
#include "quorvane.h"

namespace quorvane {

// Coordinates of a state error: position x, y, z (m), velocity (m/s).
constexpr int STATE_SIZE = 6;
constexpr int STATE_ENTRIES = STATE_SIZE * STATE_SIZE;

// The satellite-covariance part of a description, or NULL.
const ConstellationSatelliteCovariance* satelliteCovarianceOf(const ConstellationDescription& d);

// QUORVANE_OK, or QUORVANE_ERROR_PART for a covariance that is not finite,
// not symmetric within rounding or not positive semi-definite to rounding
// (QUORVANE_ERROR_NULL_POINTER for its array NULL with satellites given).
int32_t checkSatelliteCovariance(const ConstellationDescription& d,
                                 const ConstellationSatelliteCovariance& part);

// Whether satellite s of a checked description takes its covariance from
// the part (rather than its sigmaPos and sigmaVel).
bool covarianceGiven(const ConstellationSatelliteCovariance* part, int32_t s);

// The covariance of satellite s (row-major, 36 entries), symmetrised: an
// exactly symmetric one is copied bit for bit.
void givenCovariance(const ConstellationSatelliteCovariance& part, int32_t s, double* S);

// A factor F (row-major) with F F^T = S for a symmetric positive
// semi-definite S, from its eigen-decomposition (a direction without error
// gets a zero column; rounding's small negative eigenvalues count as zero).
void stateFactor(const double* S, double* F);

// The satellite's orbital frame from its ECEF position and Earth-fixed
// velocity: radial R = S / |S|, cross-track N along S x V_i with V_i the
// inertial velocity V + w x S (w the Earth's rotation), along-track
// T = N x R. axes[0..2] = R, T, N. Without an orbital plane (V_i along S,
// zero or not finite) N is unit(R x z), or unit(R x x) for R along z.
void orbitalFrame(const Vec3& pos, const Vec3& vel, Vec3* axes);

// Q^T S Q with Q = diag(M, M), M the columns axes[0..2]: a covariance in
// ECEF seen in those axes.
void rotateCovariance(const double* S, const Vec3* axes, double* out);

// a^T S b for two 6-rows of state sensitivities.
double stateTerm(const double* a, const double* S, const double* b);

// The part of a^T S b a group of coordinates makes (mask: one flag per
// coordinate): (a_g . (S b)_g + b_g . (S a)_g) / 2, so the parts of a
// partition add up to a^T S b.
double groupTerm(const double* a, const double* S, const double* b, const bool* mask);

}  // namespace quorvane
