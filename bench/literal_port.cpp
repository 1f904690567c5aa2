// The plain GDOP maps of literal_port.h: every step at every node, in the
// order and groupings the models are defined with. Built with the library's
// flags (-ffp-contract=off, no fast-math), and nothing else.
#include "literal_port.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <new>

namespace quorvane_bench {
namespace literal {
namespace {

// The Earth model: each a stored literal, as the library defines them.
constexpr double EARTH_A = 6378137.4;
constexpr double EARTH_E2 = 0.006694380069977785;
constexpr double EARTH_ONE_MINUS_E2 = 0.9933056199300222;
// This value and TWO_OVER_EARTH_A both follow from EARTH_A but are stored on their own, so a
// change to EARTH_A or EARTH_E2 has to be carried into them by hand.
constexpr double EARTH_A_ONE_MINUS_E2 = 6335439.72410586;
constexpr double TWO_OVER_EARTH_A = 3.1357116891210273e-7;
constexpr double DEG_TO_RAD = 0.017453292519943334;
constexpr double SPEED_OF_LIGHT = 299792458.0;

struct Vec {
  double x, y, z;
};

Vec operator-(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec scale(double f, const Vec& v) { return {f * v.x, f * v.y, f * v.z}; }
// Squares summed from the third component to the first.
double norm(const Vec& v) { return std::sqrt((v.z * v.z + v.y * v.y) + v.x * v.x); }
// The reciprocal of the norm multiplied into each component.
Vec unit(const Vec& v) {
  // One division and three multiplications; dividing each component instead could change the last
  // bits. A zero vector gives r = infinity and then NaN in every component, because 0 times
  // infinity is NaN.
  const double r = 1.0 / norm(v);
  return {v.x * r, v.y * r, v.z * r};
}
// Adds x and y first and z last, whereas norm starts from z. Floating-point addition is not
// associative, so regrouping either one can change the last bits of a map.
double dot(const Vec& a, const Vec& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

// Takes degrees, longitude first, and metres. At longitude 0, latitude 0, height 0 the sine is 0,
// W is 1 and N is EARTH_A, so the result is (6378137.4, 0, 0).
Vec geodeticToEcef(double lonDeg, double latDeg, double height) {
  const double B = DEG_TO_RAD * latDeg;
  const double L = DEG_TO_RAD * lonDeg;
  const double s = std::sin(B);
  // The subtracted term is at most about 0.0067, so the root is taken of a positive number at
  // every latitude.
  const double W = std::sqrt(1.0 - (s * EARTH_E2) * s);
  const double N = EARTH_A / W;
  return {(std::cos(L) * (N + height)) * std::cos(B), (std::sin(L) * (N + height)) * std::cos(B),
          (N * EARTH_ONE_MINUS_E2 + height) * s};
}

Vec geodeticToEcef(const GeoPoint& p) { return geodeticToEcef(p.lon, p.lat, p.height); }

// --- The 3x3 kit: (i, j) at 3i + j. -----------------------------------------

double square(double x) { return x * x; }

// C must not overlap A or B: its elements are written while the inputs are still being read.
void mat3Mul(const double* A, const double* B, double* C) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum = sum + A[3 * i + k] * B[3 * k + j];
      C[3 * i + j] = sum;
    }
  }
}

// Gives A B^T by walking along row j of B, so no transpose is formed. C must not overlap the
// inputs here either.
void mat3MulTransB(const double* A, const double* B, double* C) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum = sum + A[3 * i + k] * B[3 * j + k];
      C[3 * i + j] = sum;
    }
  }
}

void swapRows(double* M, int a, int b) {
  for (int j = 0; j < 3; ++j) {
    const double t = M[3 * a + j];
    M[3 * a + j] = M[3 * b + j];
    M[3 * b + j] = t;
  }
}

void swapColumns(double* M, int a, int b) {
  for (int i = 0; i < 3; ++i) {
    const double t = M[3 * i + a];
    M[3 * i + a] = M[3 * i + b];
    M[3 * i + b] = t;
  }
}

// Gauss-Jordan in place with full pivoting; a remaining pivot of magnitude at
// most 2^-53 stops it part-way, M left as the earlier steps made it.
void mat3Invert(double* M) {
  // The row and column exchanged at each step are remembered, because the exchanges have to be
  // undone once the elimination is finished.
  int pivotRow[3] = {0, 0, 0};
  int pivotCol[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // The comparison below is strict and starts from 0, so the first of equal magnitudes wins and
    // a NaN entry is never picked. If every remaining entry is 0 or NaN, largest stays 0 and the
    // next test stops the inversion.
    double largest = 0.0;
    for (int i = k; i < 3; ++i) {
      for (int j = k; j < 3; ++j) {
        if (std::fabs(M[3 * i + j]) > largest) {
          largest = std::fabs(M[3 * i + j]);
          pivotRow[k] = i;
          pivotCol[k] = j;
        }
      }
    }
    if (largest + 1.0 == 1.0) return;
    if (pivotRow[k] != k) swapRows(M, k, pivotRow[k]);
    if (pivotCol[k] != k) swapColumns(M, k, pivotCol[k]);
    const int kk = 3 * k + k;
    // The pivot becomes its reciprocal first, since the row scaling and the column update below
    // both multiply by it.
    M[kk] = 1.0 / M[kk];
    for (int j = 0; j < 3; ++j) {
      if (j != k) M[3 * k + j] = M[3 * k + j] * M[kk];
    }
    // Uses row k already scaled but column k with its old values. That is why column k is skipped
    // here and rewritten only in the loop after this one.
    for (int i = 0; i < 3; ++i) {
      if (i == k) continue;
      for (int j = 0; j < 3; ++j) {
        if (j != k) M[3 * i + j] = M[3 * i + j] - M[3 * k + j] * M[3 * i + k];
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (i != k) M[3 * i + k] = -(M[3 * i + k] * M[kk]);
    }
  }
  // Undoes the exchanges in reverse order with the roles swapped, because a column exchange in a
  // matrix is a row exchange in its inverse. For diag(2, 4, 5), the 5 is moved to the front, the
  // elimination leaves diag(0.2, 0.25, 0.5), and this loop turns it into diag(0.5, 0.25, 0.2).
  for (int k = 2; k >= 0; --k) {
    if (pivotCol[k] != k) swapRows(M, k, pivotCol[k]);
    if (pivotRow[k] != k) swapColumns(M, k, pivotRow[k]);
  }
}

// --- Model helpers. ----------------------------------------------------------

void zero(double* M) {
  for (int e = 0; e < 9; ++e) M[e] = 0.0;
}

void diagonal(double* M, double d0, double d1, double d2) {
  zero(M);
  M[0] = d0;
  M[4] = d1;
  M[8] = d2;
}

void setRow(double* M, int row, const Vec& v) {
  M[3 * row] = v.x;
  M[3 * row + 1] = v.y;
  M[3 * row + 2] = v.z;
}

void surfaceRow(const Vec& T, double* M) {
  // The gradient of the ellipsoid's equation, scaled by its semi-major axis, so the row points
  // along the surface normal. For T = (6378137.4, 0, 0) it is about (2, 0, 0). Only the third row
  // is written; callers fill the first two with setRow.
  M[6] = T.x * TWO_OVER_EARTH_A;
  M[7] = T.y * TWO_OVER_EARTH_A;
  M[8] = (T.z * 2.0) / EARTH_A_ONE_MINUS_E2;
}

// acc = acc + X (Q X^T).
void addCongruence(const double* X, const double* Q, double* acc) {
  // Two scratch matrices are needed because neither product may write over its inputs. The
  // accumulator is added to last, so the order of the calls fixes the rounding of the sum.
  double W[9], Z[9];
  mat3MulTransB(Q, X, W);
  mat3Mul(X, W, Z);
  for (int e = 0; e < 9; ++e) acc[e] = acc[e] + Z[e];
}

void add(const double* A, double* acc) {
  for (int e = 0; e < 9; ++e) acc[e] = acc[e] + A[e];
}

// P = H^-1 (R H^-T), H inverted in place.
void positionCovariance(double* H, const double* R, double* P) {
  // From here on H holds its own inverse, which is what both products below need. A caller can no
  // longer read the Jacobian from it afterwards.
  mat3Invert(H);
  double W[9];
  mat3MulTransB(R, H, W);
  mat3Mul(H, W, P);
}

// The cross-line velocity V - (V.E) E.
Vec crossLine(const Vec& V, const Vec& E) {
  // E must have unit length, otherwise the part along the line is not fully removed. With V = (0,
  // 3, 4) and E = (0, 0, 1), along is 4 and the result is (0, 3, 0).
  const double along = dot(V, E);
  return V - scale(along, E);
}

// --- The grid frame. ---------------------------------------------------------

int32_t count(double lo, double hi, double step) {
  // The cast below drops the fraction. squareRegion with n = 4 has step 22.5 and span 78.75, so c
  // is 4.5 and the count is 4; the half step keeps rounding from losing a node.
  const double c = (hi - lo) / step + 1.0;
  // Written as a negated range test so that NaN, as from 0 / 0 with a zero step, is caught too.
  // Casting such a value would be undefined; INT32_MIN makes sweep throw instead.
  if (!(c > -2147483649.0 && c < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(c);
}

// Counts, grid, sizes, axes by repeated addition, then pointAt(T) at every
// node, row by row, each node converted from its own latitude and longitude.
template <class PointAt>
double* sweep(const GridRegion& region, double step, int32_t* dims, const PointAt& pointAt) {
  const int32_t latCount = count(region.latMin, region.latMax, step);
  const int32_t lonCount = count(region.lonMin, region.lonMax, step);
  if (latCount < 0 || lonCount < 0) throw std::bad_alloc();
  // The product is taken in 64 bits because two int32_t counts can overflow 32. A count of 0 is
  // allowed and gives an empty grid.
  double* grid = new double[size_t(int64_t{latCount} * int64_t{lonCount})]();
  dims[0] = latCount;
  dims[1] = lonCount;
  double* latAxis = new double[size_t(latCount)]();
  double* lonAxis = new double[size_t(lonCount)]();
  // Adding step each time is not the same as latMin + i * step in the last bits, and the axis
  // values feed the sines and cosines. regionPoints steps its coordinates the same way.
  for (int32_t i = 0; i < latCount; ++i) latAxis[i] = i == 0 ? region.latMin : latAxis[i - 1] + step;
  for (int32_t j = 0; j < lonCount; ++j) lonAxis[j] = j == 0 ? region.lonMin : lonAxis[j - 1] + step;
  for (int32_t i = 0; i < latCount; ++i) {
    for (int32_t j = 0; j < lonCount; ++j) {
      // Height 0 puts every node on the ellipsoid, which is the surface that surfaceRow
      // constrains.
      const Vec T = geodeticToEcef(lonAxis[j], latAxis[i], 0.0);
      grid[int64_t{i} * lonCount + j] = pointAt(T);
    }
  }
  delete[] latAxis;
  delete[] lonAxis;
  return grid;
}

Vec ecef(const EcefPoint& p) { return {p.x, p.y, p.z}; }
Vec position(const SatState& s) { return {s.x, s.y, s.z}; }
Vec velocity(const SatState& s) { return {s.vx, s.vy, s.vz}; }

}  // namespace

double* gdopMatrix2X1D(const EcefPoint* sat1, const EcefPoint* sat2, const GeoPoint* station,
                       const GeoPoint* refStation, const GridRegion* region, double step,
                       double sigmaTime, double sigmaSatPos, int32_t* dims) {
  const Vec S1 = ecef(*sat1), S2 = ecef(*sat2);
  const Vec P1 = geodeticToEcef(*station);
  const Vec P2 = geodeticToEcef(*refStation);
  const Vec U1 = unit(S1 - P2), U2 = unit(S2 - P2);
  // Turns a time error into a range error in metres: 1e-8 s becomes 2.99792458 m.
  const double sigmaR = sigmaTime * SPEED_OF_LIGHT;
  const double sigmaS2 = square(sigmaSatPos);
  return sweep(*region, step, dims, [&](const Vec& T) {
    const Vec E1 = unit(S1 - T), E2 = unit(S2 - T), E3 = unit(P1 - T);
    double H[9];
    setRow(H, 0, E1 - E2);
    setRow(H, 1, E1 - E3);
    surfaceRow(T, H);
    double Q[9];
    diagonal(Q, sigmaS2, sigmaS2, sigmaS2);
    double A1[9], A2[9];
    zero(A1);
    zero(A2);
    // Satellite 1 takes part in both differences, so its position error fills both rows and
    // correlates them. Satellite 2 enters the first difference only, so A2 has a single row.
    setRow(A1, 0, E1 - U1);
    setRow(A1, 1, E1 - U1);
    setRow(A2, 0, U2 - E2);
    const double sigmaR2 = sigmaR * sigmaR;
    double Rt[9];
    // The third variance is 0 because the surface row is a constraint, not a measurement. The
    // doubling below takes 8.98755 m^2, from a sigma of 2.99792458 m, to 17.9751 m^2.
    diagonal(Rt, sigmaR2, sigmaR2, 0.0);
    for (double& r : Rt) r = r * 2.0;
    double R[9];
    zero(R);
    addCongruence(A1, Q, R);
    addCongruence(A2, Q, R);
    add(Rt, R);
    double P[9];
    positionCovariance(H, R, P);
    // The trace of P is the sum of the variances along x, y and z, so the value is a length in
    // metres.
    return std::sqrt((P[4] + P[0]) + P[8]);
  });
}

double* gdopMatrixDTFO(const SatState* sat1, const SatState* sat2, const GeoPoint* refStation,
                       const GridRegion* region, double step, double sigmaTime,
                       double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
                       double carrierFreq, double refCarrierFreq, int32_t* dims) {
  const double c = SPEED_OF_LIGHT;
  const Vec P0 = geodeticToEcef(*refStation);
  const Vec S1 = position(*sat1), S2 = position(*sat2);
  const Vec V1 = velocity(*sat1), V2 = velocity(*sat2);
  const double rho1 = norm(S1 - P0), rho2 = norm(S2 - P0);
  const Vec U1 = unit(S1 - P0), U2 = unit(S2 - P0);
  const double sigmaR = sigmaTime * c;
  const double sigmaR2 = sigmaR * sigmaR;
  const double sigmaF2 = square(sigmaFreq);
  const double sigmaP2 = square(sigmaSatPos);
  const double sigmaV2 = square(sigmaSatVel);
  const double kappaT = carrierFreq / c;
  const double kappaR = refCarrierFreq / c;
  return sweep(*region, step, dims, [&](const Vec& T) {
    const Vec D1 = S1 - T, D2 = S2 - T;
    const double r1 = norm(D1), r2 = norm(D2);
    const Vec E1 = unit(D1), E2 = unit(D2);
    const Vec W1 = crossLine(V1, E1), W2 = crossLine(V2, E2);
    // The change of the Doppler shift with position, in Hz per metre: only the velocity across the
    // line of sight contributes, and its effect falls with the range r1.
    const Vec G1 = scale(carrierFreq / (r1 * c), W1);
    const Vec G2 = scale(carrierFreq / (r2 * c), W2);
    // Y1 to K2 do not depend on T, yet they are formed at every node. Moving them out of the
    // lambda would make the baseline cheaper and change the ratio measured against it.
    const Vec Y1 = crossLine(V1, U1), Y2 = crossLine(V2, U2);
    const Vec K1 = scale(refCarrierFreq / (rho1 * c), Y1);
    const Vec K2 = scale(refCarrierFreq / (rho2 * c), Y2);
    double H[9];
    setRow(H, 0, E1 - E2);
    setRow(H, 1, G2 - G1);
    surfaceRow(T, H);
    double Qp[9], Qv[9];
    diagonal(Qp, sigmaP2, sigmaP2, sigmaP2);
    diagonal(Qv, sigmaV2, sigmaV2, sigmaV2);
    double A1[9], A2[9], C1[9], C2[9];
    zero(A1);
    zero(A2);
    zero(C1);
    zero(C2);
    // Both rows are differences sat2 minus sat1 (r2 - r1 and f2 - f1), in H
    // and in the sensitivities alike.
    setRow(A1, 0, U1 - E1);
    setRow(A1, 1, G1 - K1);
    setRow(A2, 0, E2 - U2);
    setRow(A2, 1, K2 - G2);
    // Only the second row is set, since a velocity error affects the frequency difference and not
    // the time difference. The zero calls above supply the empty first rows.
    setRow(C1, 1, scale(kappaT, E1) - scale(kappaR, U1));
    setRow(C2, 1, scale(kappaR, U2) - scale(kappaT, E2));
    double Rtime[9], Rfreq[9], Rm[9];
    // The rows have different units, m^2 for the first and Hz^2 for the second, so the two noises
    // sit in separate matrices until they are summed. A sigmaFreq of 0.5 gives 2 * 0.25 = 0.5
    // Hz^2.
    diagonal(Rtime, sigmaR2, 0.0, 0.0);
    diagonal(Rfreq, 0.0, sigmaF2, 0.0);
    for (double& r : Rtime) r = r * 2.0;
    for (double& r : Rfreq) r = r * 2.0;
    for (int e = 0; e < 9; ++e) Rm[e] = Rtime[e] + Rfreq[e];
    double R[9];
    zero(R);
    addCongruence(A1, Qp, R);
    addCongruence(A2, Qp, R);
    addCongruence(C1, Qv, R);
    addCongruence(C2, Qv, R);
    add(Rm, R);
    double P[9];
    positionCovariance(H, R, P);
    return std::sqrt((P[0] + P[4]) + P[8]);
  });
}

double* gdopMatrix2DFO(const SatState* sat1, const SatState* sat2, const SatState* sat3,
                       const GridRegion* region, double step, double sigmaFreq,
                       double sigmaSatPos, double sigmaSatVel, double carrierFreq,
                       int32_t* dims) {
  const double c = SPEED_OF_LIGHT;
  // The factor 2 is already applied here, so Rf in the lambda is used as it is, unlike the time
  // and frequency noise of gdopMatrixDTFO.
  const double sigmaF2 = square(sigmaFreq) * 2.0;
  const double sigmaP2 = square(sigmaSatPos);
  const double sigmaV2 = square(sigmaSatVel);
  const double kappa1 = carrierFreq / c;
  const double kappa2 = (carrierFreq * -1.0) / c;
  // The lambda captures these by reference, which holds because sweep has finished with it before
  // this function returns.
  const Vec S[3] = {position(*sat1), position(*sat2), position(*sat3)};
  const Vec V[3] = {velocity(*sat1), velocity(*sat2), velocity(*sat3)};
  return sweep(*region, step, dims, [&](const Vec& T) {
    Vec E[3], W[3], G[3];
    double r[3];
    for (int k = 0; k < 3; ++k) {
      const Vec D = S[k] - T;
      r[k] = norm(D);
      E[k] = unit(D);
    }
    for (int k = 0; k < 3; ++k) {
      W[k] = crossLine(V[k], E[k]);
      G[k] = scale(carrierFreq / (r[k] * c), W[k]);
    }
    double H[9];
    // Both differences are taken against the first satellite, so its errors appear in both rows of
    // B1 and C1, while the second fills only row 0 and the third only row 1.
    setRow(H, 0, G[1] - G[0]);
    setRow(H, 1, G[2] - G[0]);
    surfaceRow(T, H);
    double Qp[9], Qv[9];
    diagonal(Qp, sigmaP2, sigmaP2, sigmaP2);
    diagonal(Qv, sigmaV2, sigmaV2, sigmaV2);
    double B1[9], B2[9], B3[9], C1[9], C2[9], C3[9];
    for (double* M : {B1, B2, B3, C1, C2, C3}) zero(M);
    const Vec b1 = scale(carrierFreq / (r[0] * c), W[0]);
    setRow(B1, 0, b1);
    setRow(B1, 1, b1);
    setRow(B2, 0, scale((carrierFreq * -1.0) / (r[1] * c), W[1]));
    setRow(B3, 1, scale((carrierFreq * -1.0) / (r[2] * c), W[2]));
    setRow(C1, 0, scale(kappa1, E[0]));
    setRow(C1, 1, scale(kappa1, E[0]));
    setRow(C2, 0, scale(kappa2, E[1]));
    setRow(C3, 1, scale(kappa2, E[2]));
    double Rf[9];
    diagonal(Rf, sigmaF2, sigmaF2, 0.0);
    double R[9];
    zero(R);
    addCongruence(B1, Qp, R);
    addCongruence(B2, Qp, R);
    addCongruence(B3, Qp, R);
    addCongruence(C1, Qv, R);
    addCongruence(C2, Qv, R);
    addCongruence(C3, Qv, R);
    add(Rf, R);
    double P[9];
    positionCovariance(H, R, P);
    return std::sqrt((P[0] + P[4]) + P[8]);
  });
}

}  // namespace literal
}  // namespace quorvane_bench
