// Physical and numerical constants of the library. Each is a stored literal:
// the derived ones agree with their definitions in double arithmetic, but are
// never recomputed, so every build sees the same bits.
#pragma once

namespace quorvane {

// Semi-major axis of the ellipsoid (m); the fractional 0.4 m is part of it.
constexpr double EARTH_A = 6378137.4;
// First eccentricity squared.
constexpr double EARTH_E2 = 0.006694380069977785;
// 1 - EARTH_E2, for the z coordinate of the geodetic conversion.
constexpr double EARTH_ONE_MINUS_E2 = 0.9933056199300222;
// EARTH_A * EARTH_ONE_MINUS_E2 (m), for the surface-constraint row.
constexpr double EARTH_A_ONE_MINUS_E2 = 6335439.72410586;
// 2 / EARTH_A (1/m), for the surface-constraint row.
constexpr double TWO_OVER_EARTH_A = 3.1357116891210273e-7;
// Degree-to-radian factor: 3.1415926535898 / 180 in double arithmetic, which
// is not the double nearest to pi/180.
constexpr double DEG_TO_RAD = 0.017453292519943334;
// pi to 13 decimals; used only as value * PI / 180.0 in the ellipse frame.
constexpr double PI = 3.1415926535898;
// 2 pi as the stored double nearest to it (the true value, unlike PI above).
constexpr double TWO_PI = 6.283185307179586;
// Speed of light (m/s).
constexpr double SPEED_OF_LIGHT = 299792458.0;

// Doubles in every error-ellipse contour: 629 samples of two values.
constexpr int ELLIPSE_CONTOUR_LENGTH = 1258;
// Sample angle increment (rad): t = k * ELLIPSE_ANGLE_STEP for even k.
constexpr double ELLIPSE_ANGLE_STEP = 0.01;

}  // namespace quorvane
