/*
 * quorvane: location accuracy of a stationary ground emitter measured by
 * time-difference and frequency-difference through satellites.
 *
 * The library computes, for three measurement configurations,
 *   - a GDOP map: sqrt(trace P) of the 3x3 ECEF position-error covariance P
 *     over a latitude/longitude grid on the ellipsoid surface, in metres;
 *   - an error ellipse: the horizontal ellipse of P at one target, sampled as
 *     a contour of geographic positions;
 *   - P itself at any list of surface points, and the numbers of an ellipse
 *     (one-sigma semi-axes, azimuth, CEP50, R95) for any P: see "Covariance
 *     at points" and "Status-returning functions" below;
 *   - the sigmas of a time and a frequency difference from the signal: the
 *     cross-ambiguity bound from SNRs, bandwidth and integration time
 *     (Signal_Sigmas);
 *   - the emitter's position solved from measured differences, and Monte Carlo
 *     trials of that solve against P at points (Solve_Constellation,
 *     Monte_Carlo_Constellation);
 *   - the version of the library loaded at run time (Library_Version).
 *
 * Configurations (the tag in each function name):
 *   2X1D  two satellites and one ground station, two time differences,
 *         a reference station absorbing part of the satellite position error;
 *   DTFO  two moving satellites, one time and one frequency difference,
 *         a reference emitter on its own carrier at a known position;
 *   2DFO  three moving satellites, two frequency differences.
 *
 * Conventions
 *   - Angles in degrees, lengths in metres, times in seconds, frequencies in
 *     hertz, velocities in metres per second.
 *   - GeoPoint is LONGITUDE FIRST: {lon, lat, height}.
 *   - GridRegion is LATITUDE PAIR FIRST: {latMin, latMax, lonMin, lonMax}.
 *   - Satellites are given in Earth-centred Earth-fixed (ECEF) coordinates;
 *     velocities in the same Earth-fixed frame.
 *   - Every measured difference carries the variance of two independent
 *     measurements (2 sigma^2). The third equation of every model holds the
 *     emitter on the ellipsoid surface and carries no error.
 *   - The time difference is the range (arrival time) through sat2 minus that
 *     through sat1; the frequency difference is the frequency received through
 *     sat2 (or sat3) minus that received through sat1.
 *
 * Buffer ownership
 *   Every non-NULL pointer returned by a computing function is a fresh array
 *   of doubles owned by the caller. Release it exactly once with freeBuff(),
 *   never with free() or the host's own allocator: the library's allocator is
 *   private to it.
 *
 * Errors
 *   No C++ exception ever leaves the library. A call that could not produce
 *   its result (a region whose counts come out negative, a grid or contour
 *   that cannot be allocated) returns NULL and writes 0 to every count it
 *   would have written. A valid empty grid is a non-NULL buffer with a zero
 *   count, and must still be released with freeBuff().
 *   NULL pointer arguments are safe everywhere: a computing function given a
 *   NULL record (satellite, station, region, target) returns NULL and writes
 *   0 to its counts; given a NULL count pointer it returns NULL and writes
 *   nothing. A status-returning function given a NULL pointer it needs
 *   returns QUORVANE_ERROR_NULL_POINTER and writes nothing.
 *   Arguments are otherwise not validated: degenerate geometry (a point at a
 *   satellite or station, a singular Jacobian) and non-finite inputs show as
 *   NaN or infinity in the values.
 *
 * Threads
 *   The library keeps no state: any number of threads may call any function
 *   at the same time. freeBuff() may be called from any thread.
 */
#ifndef QUORVANE_H
#define QUORVANE_H

#include <stdint.h>

/* Major version: incremented on incompatible interface changes. */
#define QUORVANE_VERSION_MAJOR 1
/* Minor version: incremented on backward-compatible additions. */
#define QUORVANE_VERSION_MINOR 0
/* Patch version: incremented on fixes that change no interface. */
#define QUORVANE_VERSION_PATCH 0
/* The three as one number, MAJOR * 10000 + MINOR * 100 + PATCH. */
#define QUORVANE_VERSION_NUMBER \
  (QUORVANE_VERSION_MAJOR * 10000 + QUORVANE_VERSION_MINOR * 100 + QUORVANE_VERSION_PATCH)

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(QUORVANE_BUILDING)
#    define QUORVANE_API __declspec(dllexport)
#  else
#    define QUORVANE_API __declspec(dllimport)
#  endif
#else
#  define QUORVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A geodetic position on the library's ellipsoid. LONGITUDE FIRST. */
typedef struct GeoPoint {
  double lon;    /* longitude (degrees, east positive) */
  double lat;    /* latitude (degrees, north positive) */
  double height; /* height above the ellipsoid (metres) */
} GeoPoint;

/* An Earth-centred Earth-fixed position (metres): z to the north pole,
 * x to latitude 0 longitude 0, y to latitude 0 longitude 90 east. */
typedef struct EcefPoint {
  double x, y, z;
} EcefPoint;

/* A satellite's ECEF position (metres) and Earth-fixed velocity (m/s). */
typedef struct SatState {
  double x, y, z;
  double vx, vy, vz;
} SatState;

/* Grid bounds (degrees). LATITUDE PAIR FIRST. */
typedef struct GridRegion {
  double latMin, latMax;
  double lonMin, lonMax;
} GridRegion;

/*
 * The ellipsoid of every geodetic conversion in the library. Its semi-major
 * axis carries a fractional 0.4 m; e^2 is the stored double below, not
 * recomputed from a flattening. A host that converts positions itself (to
 * place satellites, or to read a map) uses these to agree with the library.
 */
/* Semi-major axis of the ellipsoid (metres). */
#define QUORVANE_EARTH_A 6378137.4
/* First eccentricity squared of the ellipsoid (dimensionless). */
#define QUORVANE_EARTH_E2 0.006694380069977785

/* Number of doubles in every error-ellipse contour (629 samples x 2). */
#define QUORVANE_ELLIPSE_CONTOUR_LENGTH 1258

/*
 * GDOP grids (all GDOP_Matrix_* functions)
 *
 *   latCount = trunc((latMax - latMin) / step + 1.0), lonCount likewise.
 *   The latitude axis is latMin, latMin + step, ... by repeated addition of
 *   step (lonMin likewise); latMax and lonMax only bound the counts. A negative
 *   step with min > max gives a descending axis. Every grid point is taken on
 *   the ellipsoid surface (height 0).
 *
 *   Result: latCount * lonCount doubles (metres), row-major by latitude: the
 *   value at latitude row i and longitude column j is at i * lonCount + j.
 *   dims[0] receives latCount, dims[1] receives lonCount. Each value is
 *   sqrt((P[0] + P[4]) + P[8]) of the node's covariance P, summed in that
 *   order: the same expression over a Covariance_Points_* result gives the
 *   map's value bit for bit.
 *
 *   Failure: a NULL record or region, a count that comes out negative (a
 *   region reversed by two steps or more; a zero or NaN step; NaN or infinite
 *   bounds), or a grid that cannot be allocated, gives NULL with
 *   dims = {0, 0}; a NULL dims gives NULL with nothing written. A count of zero
 *   (a region reversed by less than two steps) gives an empty, non-NULL grid.
 *   An infinite step divides any finite span to 0, so both counts are 1: a
 *   1 x 1 grid at (latMin, lonMin).
 *   Where the Jacobian is singular or a line of sight has zero length the
 *   value is NaN.
 */

/*
 * Error-ellipse contours (all Error_Ellipse_* functions)
 *
 *   The model is evaluated at the target put on the ellipsoid surface (its
 *   height is ignored). The horizontal block of P in the local East-North-Up
 *   frame at the target gives the semi-axes a >= b and the orientation phi.
 *
 *   Result: 1258 doubles, 629 (lon, lat) pairs in degrees, LONGITUDE FIRST:
 *   absolute geographic positions on the ellipse that holds a 2-D Gaussian
 *   position error with the given probability. Sample j (doubles 2j, 2j + 1)
 *   is at angle t = 0.02 j radians, so the samples run a little less than two
 *   turns (sample j and j + 314 nearly coincide). The ellipse axes are scaled
 *   by sqrt(-2 ln(1 - probability)): probability 0 collapses the contour onto
 *   the target, 0.3935 gives the one-sigma ellipse, 1 an infinite ellipse,
 *   probability > 1 NaN values. *count receives 1258.
 *
 *   The semi-axes are the square roots of the block's eigenvalues, formed
 *   without cancellation: a thin ellipse keeps its length, and a rank-one
 *   block (all the error along one line) has b = 0. A round block (equal
 *   East and North variances, no covariance) has phi = 0.
 *
 *   Longitudes and latitudes: every finite contour has its latitudes within
 *   [-90, 90] and its longitudes within 180 degrees of the target's
 *   longitude as given (continuous around it, not wrapped into
 *   [-180, 180]: a target at lon 179.9 gives a ring across 180, at lon 200 a
 *   ring around 200). The East and North offsets are turned into degrees with
 *   the radii of curvature at the target, as ever, wherever that keeps every
 *   sample within those ranges; where it would not (near a pole, where the
 *   parallel's radius vanishes) each sample is the point at its offset in
 *   the target's tangent plane, taken down the ellipsoid normal.
 *
 *   NaN contour: where no ring of longitudes and latitudes can draw the
 *   ellipse the call still returns a full buffer of 1258 doubles, all NaN:
 *   when the ellipse encloses a pole (any ellipse of non-zero size centred
 *   on one), and when the target's latitude is beyond +-90. The numbers of
 *   the ellipse (Ellipse_Parameters) stay valid there.
 *
 *   Failure: a NULL record or target, or a contour that cannot be allocated,
 *   gives NULL with *count = 0 (a NULL count gives NULL, nothing written).
 *   A singular geometry gives a full buffer of NaN values. A zero covariance
 *   (all standard deviations 0) gives NaN values too: its a is 0 but b is
 *   0 / 0.
 */

/*
 * GDOP_Matrix_2X1D: GDOP map of the two-time-difference configuration.
 *
 *   sat1, sat2   satellite positions, ECEF (metres). Read only.
 *   station      ground station of the second time difference (degrees,
 *                degrees, metres). Read only.
 *   refStation   reference station (degrees, degrees, metres); the satellite
 *                position errors enter through the difference of the lines of
 *                sight from the grid point and from it. Read only.
 *   region       grid bounds (degrees). Read only.
 *   step         grid spacing on both axes (degrees).
 *   sigmaTime    standard deviation of one time measurement (seconds).
 *   sigmaSatPos  standard deviation of each coordinate of each satellite's
 *                position (metres).
 *   dims         receives {latCount, lonCount}.
 *
 *   Returns the grid (metres), owned by the caller: release with freeBuff().
 *   See "GDOP grids" above for layout and failure.
 */
QUORVANE_API double* GDOP_Matrix_2X1D(const EcefPoint* sat1, const EcefPoint* sat2,
                                      const GeoPoint* station, const GeoPoint* refStation,
                                      const GridRegion* region, double step,
                                      double sigmaTime, double sigmaSatPos, int32_t* dims);

/*
 * Error_Ellipse_2X1D: error ellipse of the two-time-difference configuration.
 *
 *   sat1 ... sigmaSatPos as for GDOP_Matrix_2X1D.
 *   target       the point whose ellipse is formed (degrees); only lon and lat
 *                are read. Read only.
 *   probability  probability that the emitter lies inside the ellipse, in
 *                [0, 1).
 *   count        receives the number of doubles in the contour, 1258.
 *
 *   Returns the contour, owned by the caller: release with freeBuff().
 *   See "Error-ellipse contours" above for layout and failure.
 */
QUORVANE_API double* Error_Ellipse_2X1D(const EcefPoint* sat1, const EcefPoint* sat2,
                                        const GeoPoint* station, const GeoPoint* refStation,
                                        const GeoPoint* target, double sigmaTime,
                                        double sigmaSatPos, double probability, int32_t* count);

/*
 * GDOP_Matrix_DTFO: GDOP map of the time-and-frequency-difference
 * configuration with a reference emitter.
 *
 *   sat1, sat2      satellite ECEF positions (metres) and Earth-fixed
 *                   velocities (m/s). Read only.
 *   refStation      position of the reference emitter (degrees, degrees,
 *                   metres); its height is used. Read only.
 *   region          grid bounds (degrees). Read only.
 *   step            grid spacing on both axes (degrees).
 *   sigmaTime       standard deviation of one time measurement (seconds).
 *   sigmaFreq       standard deviation of one received-frequency measurement
 *                   (Hz).
 *   sigmaSatPos     standard deviation of each satellite position coordinate
 *                   (metres).
 *   sigmaSatVel     standard deviation of each satellite velocity component
 *                   (m/s).
 *   carrierFreq     carrier frequency of the emitter being located (Hz).
 *   refCarrierFreq  carrier frequency of the reference emitter (Hz).
 *   dims            receives {latCount, lonCount}.
 *
 *   Model: the time difference is the range through sat2 minus the range
 *   through sat1; the frequency difference is the frequency received through
 *   sat2 minus that through sat1, each received frequency read as
 *   f (1 - V.E / c). The satellites' position and velocity errors enter
 *   through the difference of their effect on the emitter and on the
 *   reference. The two differences are uncorrelated.
 *
 *   Returns the grid (metres), owned by the caller: release with freeBuff().
 *   See "GDOP grids" above for layout and failure. Where the Jacobian is
 *   singular (carrierFreq 0, both satellites at rest) the values are NaN.
 */
QUORVANE_API double* GDOP_Matrix_DTFO(const SatState* sat1, const SatState* sat2,
                                      const GeoPoint* refStation, const GridRegion* region,
                                      double step, double sigmaTime, double sigmaFreq,
                                      double sigmaSatPos, double sigmaSatVel, double carrierFreq,
                                      double refCarrierFreq, int32_t* dims);

/*
 * Error_Ellipse_DTFO: error ellipse of the time-and-frequency-difference
 * configuration.
 *
 *   sat1 ... refCarrierFreq as for GDOP_Matrix_DTFO (without region, step).
 *   target       the point whose ellipse is formed (degrees); only lon and lat
 *                are read. Read only.
 *   probability  probability that the emitter lies inside the ellipse, [0, 1).
 *   count        receives 1258.
 *
 *   Returns the contour, owned by the caller: release with freeBuff().
 *   See "Error-ellipse contours" above.
 */
QUORVANE_API double* Error_Ellipse_DTFO(const SatState* sat1, const SatState* sat2,
                                        const GeoPoint* refStation, const GeoPoint* target,
                                        double sigmaTime, double sigmaFreq, double sigmaSatPos,
                                        double sigmaSatVel, double carrierFreq,
                                        double refCarrierFreq, double probability,
                                        int32_t* count);

/*
 * GDOP_Matrix_2DFO: GDOP map of the two-frequency-difference configuration.
 *
 *   sat1         satellite common to both differences: ECEF position (metres)
 *                and Earth-fixed velocity (m/s). Read only.
 *   sat2, sat3   the other two satellites, likewise. Read only.
 *   region       grid bounds (degrees). Read only.
 *   step         grid spacing on both axes (degrees).
 *   sigmaFreq    standard deviation of one received-frequency measurement (Hz).
 *   sigmaSatPos  standard deviation of each satellite position coordinate
 *                (metres).
 *   sigmaSatVel  standard deviation of each satellite velocity component (m/s).
 *   carrierFreq  the emitter's carrier frequency (Hz).
 *   dims         receives {latCount, lonCount}.
 *
 *   Model: the differences are f2 - f1 and f3 - f1, each received frequency
 *   read as carrierFreq (1 - V.E / c). Each difference carries the variance of
 *   two independent frequency measurements, and the two differences are taken
 *   as independent of each other (no covariance term, although both contain
 *   the frequency through sat1).
 *
 *   Returns the grid (metres), owned by the caller: release with freeBuff().
 *   See "GDOP grids" above for layout and failure. Where the Jacobian is
 *   singular (carrierFreq 0, all satellites at rest, parallel gradient
 *   differences) the values are NaN.
 */
QUORVANE_API double* GDOP_Matrix_2DFO(const SatState* sat1, const SatState* sat2,
                                      const SatState* sat3, const GridRegion* region,
                                      double step, double sigmaFreq, double sigmaSatPos,
                                      double sigmaSatVel, double carrierFreq, int32_t* dims);

/*
 * Error_Ellipse_2DFO: error ellipse of the two-frequency-difference
 * configuration.
 *
 *   sat1 ... carrierFreq as for GDOP_Matrix_2DFO (without region, step).
 *   target       the point whose ellipse is formed (degrees); only lon and lat
 *                are read. Read only.
 *   probability  probability that the emitter lies inside the ellipse, [0, 1).
 *   count        receives 1258.
 *
 *   Returns the contour, owned by the caller: release with freeBuff().
 *   See "Error-ellipse contours" above.
 */
QUORVANE_API double* Error_Ellipse_2DFO(const SatState* sat1, const SatState* sat2,
                                        const SatState* sat3, const GeoPoint* target,
                                        double sigmaFreq, double sigmaSatPos,
                                        double sigmaSatVel, double carrierFreq,
                                        double probability, int32_t* count);

/*
 * freeBuff: release a buffer returned by any function of this library.
 *
 *   p  a pointer returned by a GDOP_Matrix_* or Error_Ellipse_* function, or
 *      NULL (no effect). Each buffer is released exactly once.
 */
QUORVANE_API void freeBuff(double* p);

/*
 * Status-returning functions
 *
 *   The functions below allocate nothing (every output is caller-owned), keep
 *   no state, create no threads and never throw; they return a status:
 *   QUORVANE_OK or a negative QUORVANE_ERROR_* code.
 */

/* Status codes of the functions that return an int32_t status. */
#define QUORVANE_OK 0
/* A required pointer argument was NULL; nothing was written. */
#define QUORVANE_ERROR_NULL_POINTER (-1)
/* count was negative; nothing was written. */
#define QUORVANE_ERROR_NEGATIVE_COUNT (-2)
/* An unexpected internal failure; outputs may be partly written. */
#define QUORVANE_ERROR_INTERNAL (-3)

/*
 * Covariance at points (all Covariance_Points_* functions)
 *
 *   lonLat       count (lon, lat) pairs in degrees, LONGITUDE FIRST:
 *                lonLat[2k] is the longitude and lonLat[2k + 1] the latitude
 *                of point k. Every point is taken on the ellipsoid surface
 *                (height 0), as the grid points and targets are. Read only.
 *   count        number of points, >= 0.
 *   covariances  caller-owned array of 9 * count doubles; receives at
 *                covariances[9k .. 9k + 8] the 3x3 position-error covariance
 *                P at point k (ECEF axes, m^2, row-major).
 *                sqrt((P[0] + P[4]) + P[8]), summed in that order, is bit for
 *                bit the GDOP map's value at that point, and P is the one the
 *                error ellipse is formed from.
 *
 *   Returns QUORVANE_OK; QUORVANE_ERROR_NULL_POINTER when a record pointer
 *   (satellite, station) is NULL, or when count > 0 and lonLat or covariances
 *   is NULL (with count == 0 both may be NULL: nothing is read or written);
 *   QUORVANE_ERROR_NEGATIVE_COUNT when count < 0. The records are checked
 *   first, then count, then the arrays. On an error nothing is written.
 *   Where the Jacobian is singular P is nine NaN values; the status is still
 *   QUORVANE_OK.
 */

/*
 * Covariance_Points_2X1D: P at points, two-time-difference configuration.
 *
 *   sat1 ... sigmaSatPos  as for GDOP_Matrix_2X1D. Read only.
 *   lonLat, count, covariances  see "Covariance at points" above.
 */
QUORVANE_API int32_t Covariance_Points_2X1D(const EcefPoint* sat1, const EcefPoint* sat2,
                                            const GeoPoint* station, const GeoPoint* refStation,
                                            double sigmaTime, double sigmaSatPos,
                                            const double* lonLat, int64_t count,
                                            double* covariances);

/*
 * Covariance_Points_DTFO: P at points, time-and-frequency-difference
 * configuration.
 *
 *   sat1 ... refCarrierFreq  as for GDOP_Matrix_DTFO. Read only.
 *   lonLat, count, covariances  see "Covariance at points" above.
 */
QUORVANE_API int32_t Covariance_Points_DTFO(const SatState* sat1, const SatState* sat2,
                                            const GeoPoint* refStation, double sigmaTime,
                                            double sigmaFreq, double sigmaSatPos,
                                            double sigmaSatVel, double carrierFreq,
                                            double refCarrierFreq, const double* lonLat,
                                            int64_t count, double* covariances);

/*
 * Covariance_Points_2DFO: P at points, two-frequency-difference
 * configuration.
 *
 *   sat1 ... carrierFreq  as for GDOP_Matrix_2DFO. Read only.
 *   lonLat, count, covariances  see "Covariance at points" above.
 */
QUORVANE_API int32_t Covariance_Points_2DFO(const SatState* sat1, const SatState* sat2,
                                            const SatState* sat3, double sigmaFreq,
                                            double sigmaSatPos, double sigmaSatVel,
                                            double carrierFreq, const double* lonLat,
                                            int64_t count, double* covariances);

/* The numbers of one error ellipse, written by Ellipse_Parameters. */
typedef struct EllipseParameters {
  double eastVariance;        /* East variance in the local frame (m^2) */
  double northVariance;       /* North variance (m^2) */
  double eastNorthCovariance; /* East-North covariance (m^2) */
  double sigmaMajor;           /* a, one-sigma semi-major axis (m) */
  double sigmaMinor;           /* b, one-sigma semi-minor axis (m), b <= a */
  double phi;                 /* orientation as the contour uses it (radians, from East
                                 toward North, [-pi/4, pi/4]): the axis along phi is a
                                 when eastVariance >= northVariance, b otherwise */
  double kappa;               /* sqrt(-2 ln(1 - probability)): the contour is the
                                 one-sigma ellipse scaled by kappa */
  double azimuthDeg;          /* direction of the major axis (degrees clockwise from
                                 North, [0, 180)) */
  double cep50;               /* radius (m) of the circle around the target holding
                                 the 2-D Gaussian error with probability 0.5 */
  double r95;                 /* the same with probability 0.95 (m) */
} EllipseParameters;

/*
 * Ellipse_Parameters: the numbers behind an error ellipse, for any P.
 *
 *   covariance   9 doubles: P (ECEF axes, m^2, row-major, symmetric), for
 *                instance from a Covariance_Points_* function. Read only.
 *   target       the point the ellipse is centred on (degrees); only lon and
 *                lat are read. Read only.
 *   probability  probability level of the contour; it affects kappa only
 *                (probability 1 gives infinity, above 1 NaN).
 *   out          receives the numbers (see EllipseParameters).
 *
 *   With P from Covariance_Points_* at target, eastVariance ... kappa are
 *   bit for bit the values the Error_Ellipse_* contour is drawn from.
 *   cep50 and r95 are the roots of the exact circular probability of a 2-D
 *   Gaussian with standard deviations sigmaMajor and sigmaMinor (not the
 *   0.589 (a + b) approximation), to about 1e-15 relative; sigmaMinor 0 gives
 *   the 1-D values 0.6745 a and 1.96 a.
 *
 *   Returns QUORVANE_OK, or QUORVANE_ERROR_NULL_POINTER (nothing written)
 *   when a pointer is NULL. Degenerate P gives NaN in what it reaches: a NaN
 *   P or a singular geometry (nine NaN values) give NaN a, b, phi,
 *   azimuthDeg, cep50 and r95; a zero P gives a = 0, phi = 0 and NaN b,
 *   cep50 and r95. A rank-one horizontal block gives b = 0 (or, where the
 *   rounding of the block leaves a positive determinant, b below 5e-8 a)
 *   and the 1-D cep50 and r95 (0.6745 a, 1.96 a); a horizontal variance
 *   that rounds below zero by no more than 64 DBL_EPSILON |trace P| is such a
 *   block's zero (written as 0 in eastVariance or northVariance), a more
 *   negative one gives NaN. The numbers are valid at the poles too, where
 *   the contour may be NaN.
 */
QUORVANE_API int32_t Ellipse_Parameters(const double* covariance, const GeoPoint* target,
                                        double probability, EllipseParameters* out);

/*
 * Library_Version: the version of the library loaded at run time.
 *
 *   major, minor, patch  receive QUORVANE_VERSION_MAJOR, _MINOR and _PATCH as
 *                        the library was built. A host compares them with
 *                        the macros of the header it was compiled against
 *                        (a different major version is incompatible).
 *
 *   Returns QUORVANE_OK, or QUORVANE_ERROR_NULL_POINTER (nothing written)
 *   when any pointer is NULL.
 */
QUORVANE_API int32_t Library_Version(int32_t* major, int32_t* minor, int32_t* patch);

/*
 * Line of sight (Elevation_Points, Visibility_Points)
 *
 *   Whether the sensors of a measurement (the satellites) are above the
 *   horizon of the points of a map or of an ellipse target. The elevation of
 *   a sensor is the angle between the line of sight from the point to it and
 *   the plane normal to the point's geodetic up (the ellipsoid normal), on
 *   the library's ellipsoid, with the point placed by the same conversion as
 *   every station and grid point. No refraction, no terrain.
 *
 *   sensors      sensorCount sensor positions, ECEF (metres). Read only.
 *   sensorCount  number of sensors, >= 0.
 *   lonLat       pointCount (lon, lat) pairs in degrees, LONGITUDE FIRST:
 *                lonLat[2k] is the longitude, lonLat[2k + 1] the latitude of
 *                point k. Read only.
 *   pointCount   number of points, >= 0.
 *   height       height of every point above the ellipsoid (metres); 0 puts
 *                them on the surface, where the maps and ellipses are formed.
 *
 *   Returns QUORVANE_OK; QUORVANE_ERROR_NEGATIVE_COUNT when sensorCount or
 *   pointCount is negative (checked first); QUORVANE_ERROR_NULL_POINTER when
 *   an array the call reads or writes is NULL (an array of zero length may be
 *   NULL: sensors when sensorCount is 0, lonLat when pointCount is 0, the
 *   output when it holds no value). On an error nothing is written. Nothing
 *   is allocated.
 */

/*
 * Elevation_Points: elevation of every sensor seen from every point.
 *
 *   sensors ... height  see "Line of sight" above.
 *   elevationDeg  caller-owned array of pointCount * sensorCount doubles,
 *                 row-major by point: elevationDeg[k * sensorCount + j] is
 *                 the elevation of sensor j seen from point k (degrees, in
 *                 [-90, 90]; 90 straight up, 0 on the horizon, negative
 *                 below it). NaN where the sensor is at the point itself or
 *                 a coordinate is not finite.
 */
QUORVANE_API int32_t Elevation_Points(const EcefPoint* sensors, int32_t sensorCount,
                                      const double* lonLat, int32_t pointCount, double height,
                                      double* elevationDeg);

/*
 * Visibility_Points: whether every sensor clears an elevation mask.
 *
 *   sensors ... height  see "Line of sight" above.
 *   elevationMaskDeg  lowest elevation at which a sensor counts as seen
 *                 (degrees); 0 is the geometric horizon.
 *   visible       caller-owned array of pointCount bytes: visible[k] is 1
 *                 when every sensor's elevation from point k (as
 *                 Elevation_Points gives it, bit for bit) is >= the mask,
 *                 0 otherwise. A NaN elevation (a sensor at the point) or a
 *                 NaN mask counts as not visible; with sensorCount 0 every
 *                 point is 1.
 */
QUORVANE_API int32_t Visibility_Points(const EcefPoint* sensors, int32_t sensorCount,
                                       const double* lonLat, int32_t pointCount, double height,
                                       double elevationMaskDeg, uint8_t* visible);

/*
 * Masked GDOP maps (GDOP_Matrix_Masked_2X1D, _DTFO, _2DFO)
 *
 *   The configuration's GDOP map under a line-of-sight mask: at a node where
 *   every satellite the configuration uses is at or above the elevation mask
 *   the value is the GDOP_Matrix_* value, bit for bit; elsewhere it is NaN,
 *   and the model is not evaluated there. The visibility of a node is
 *   Visibility_Points's, bit for bit, for the node at height 0 with the
 *   configuration's satellites as the sensors (sat1, sat2 and, for 2DFO,
 *   sat3; their positions only). The 2X1D ground station is not masked.
 *
 *   The arguments of the configuration's GDOP_Matrix_* function, then:
 *   elevationMaskDeg  lowest elevation at which a satellite counts as seen
 *                 (degrees); 0 is the geometric horizon; NaN hides every
 *                 node.
 *   visible       NULL, or a caller-owned array of visibleCount bytes that
 *                 receives, row-major like the grid, 1 where every
 *                 satellite clears the mask and 0 elsewhere.
 *   visibleCount  the number of bytes at visible: exactly latCount *
 *                 lonCount of this region and step (any other count, with
 *                 visible not NULL, gives NULL with dims = {0, 0} and writes
 *                 nothing); not read when visible is NULL.
 *   dims          receives {latCount, lonCount}.
 *
 *   Returns the grid (metres), owned by the caller: release with freeBuff().
 *   Layout and failure as in "GDOP grids" above.
 */
QUORVANE_API double* GDOP_Matrix_Masked_2X1D(const EcefPoint* sat1, const EcefPoint* sat2,
                                             const GeoPoint* station, const GeoPoint* refStation,
                                             const GridRegion* region, double step,
                                             double sigmaTime, double sigmaSatPos,
                                             double elevationMaskDeg, uint8_t* visible,
                                             int64_t visibleCount, int32_t* dims);
QUORVANE_API double* GDOP_Matrix_Masked_DTFO(const SatState* sat1, const SatState* sat2,
                                             const GeoPoint* refStation,
                                             const GridRegion* region, double step,
                                             double sigmaTime, double sigmaFreq,
                                             double sigmaSatPos, double sigmaSatVel,
                                             double carrierFreq, double refCarrierFreq,
                                             double elevationMaskDeg, uint8_t* visible,
                                             int64_t visibleCount, int32_t* dims);
QUORVANE_API double* GDOP_Matrix_Masked_2DFO(const SatState* sat1, const SatState* sat2,
                                             const SatState* sat3, const GridRegion* region,
                                             double step, double sigmaFreq, double sigmaSatPos,
                                             double sigmaSatVel, double carrierFreq,
                                             double elevationMaskDeg, uint8_t* visible,
                                             int64_t visibleCount, int32_t* dims);

/*
 * Any constellation
 *
 *   A constellation is any set of sensors (moving satellites, fixed ground
 *   receivers) and any list of time and frequency differences between them,
 *   optionally calibrated against reference emitters at known positions. The
 *   description below is plain records: arrays of structs of doubles and
 *   int32_t with their counts, read only, never kept after a call.
 *
 *   Measurements. For a measurement with sensorA = i and sensorB = j:
 *     TDOA  the range (arrival time) through sensor j minus that through
 *           sensor i, r_j - r_i, where r is the distance from the emitter to
 *           a satellite, or to a ground receiver (which hears the emitter
 *           directly);
 *     FDOA  the frequency received through j minus that through i, f_j - f_i,
 *           a frequency received through a satellite read as
 *           carrier (1 - V.E / c) (V its Earth-fixed velocity, E the unit line
 *           of sight from the emitter to it; only the uplink is modelled) and
 *           one received at a ground receiver as the carrier itself.
 *   The three configurations are such sets: 2X1D is TDOA(sat1, sat2) and
 *   TDOA(sat1, station) with the reference station; DTFO is TDOA(sat1, sat2)
 *   and FDOA(sat1, sat2) with the reference emitter; 2DFO is FDOA(sat1, sat2)
 *   and FDOA(sat1, sat3). With independent noise and height 0 the
 *   constellation gives their P (to rounding, about 1e-12 relative).
 *
 *   References. A measurement may name a reference emitter: the same
 *   difference is measured on the reference's signal (its own carrier), and
 *   the satellites' position and velocity errors enter only through the
 *   difference of their effect on the emitter and on the reference. The
 *   reference's own measurements carry no noise.
 *
 *   Noise. sigma is the standard deviation of one arrival time (seconds) or
 *   one received frequency (Hz).
 *     QUORVANE_NOISE_INDEPENDENT  each difference has its own two
 *       measurements: variance 2 sigma^2, no correlation between differences.
 *     QUORVANE_NOISE_SHARED  a sensor's arrival time (and its received
 *       frequency on one carrier) is one measurement, shared by every
 *       difference that uses it: two differences against a common sensor have
 *       covariance sigma^2 (so sigma^2 (I + 1 1^T) for a set against one
 *       sensor). The differences sharing a sensor must then give the same
 *       sigma. A closed loop (TDOA(0,1), TDOA(1,2), TDOA(0,2) of one kind,
 *       carrier and reference) carries no information beyond a spanning set;
 *       the redundant differences are left out.
 *   Under either model, noise-free differences (sigma 0) that close such a
 *   loop are left out too; noise-free frequency differences without a
 *   reference (or between sensors without error) are each carrier / c times
 *   a difference of range rates, so for them a loop (two on one pair
 *   included) is one of any carriers, every ground receiver one node. A
 *   frequency reference on carrier 0 measures an identical zero: it acts as
 *   none.
 *   The errors of a satellite's position and velocity (sigmaPos, sigmaVel per
 *   coordinate) correlate every difference that uses that satellite.
 *
 *   Height. The emitter is at geodetic height `height` above the ellipsoid at
 *   each grid point, point or target (their longitude and latitude). With
 *   sigmaHeight = 0 it is held on that surface: P is the constrained bound on
 *   its tangent plane, whose normal is the geodetic up, and has no variance
 *   along the up. With sigmaHeight > 0 the height is one more measurement of
 *   that standard deviation, and P is a full 3-D covariance.
 *
 *   Any number of measurements: P is the best linear unbiased estimate's
 *   covariance, U (U^T H^T R^-1 H U)^-1 U^T with U the tangent plane's basis
 *   (computed in a form that needs no inverse of R, so a noise-free
 *   measurement is allowed). Fewer independent measurements than unknowns
 *   (two with sigmaHeight = 0, three otherwise), or a rank-deficient Jacobian,
 *   give NaN.
 */

/* Version of the constellation records below; ConstellationDescription.version. */
#define QUORVANE_CONSTELLATION_VERSION 1
/* The largest sensorCount, measurementCount and referenceCount accepted. */
#define QUORVANE_CONSTELLATION_MAX_COUNT 1024
/* The largest standard deviation accepted, in each sigma's own unit
 * (seconds, Hz, metres, m/s): its variance and the products formed from it
 * stay far from overflow, where a larger one would turn P into NaN. */
#define QUORVANE_CONSTELLATION_MAX_SIGMA 1e100

/* ConstellationSensor.kind */
#define QUORVANE_SENSOR_SATELLITE 0
#define QUORVANE_SENSOR_GROUND 1
/* ConstellationMeasurement.kind */
#define QUORVANE_MEASUREMENT_TDOA 0
#define QUORVANE_MEASUREMENT_FDOA 1
/* Angles of arrival (descriptions of version QUORVANE_CONSTELLATION_VERSION_PARTS
 * only; see "Angles of arrival"). */
#define QUORVANE_MEASUREMENT_AZIMUTH 2
#define QUORVANE_MEASUREMENT_ELEVATION 3
/* ConstellationDescription.noise */
#define QUORVANE_NOISE_INDEPENDENT 0
#define QUORVANE_NOISE_SHARED 1

/* Status codes of a bad constellation description (also returned by
 * Check_Constellation). */
/* Neither size sizeof(ConstellationDescription) with version
 * QUORVANE_CONSTELLATION_VERSION nor size sizeof(ConstellationWithParts)
 * with version QUORVANE_CONSTELLATION_VERSION_PARTS. */
#define QUORVANE_ERROR_VERSION (-4)
/* measurementCount is 0. */
#define QUORVANE_ERROR_NO_MEASUREMENTS (-5)
/* A count is above QUORVANE_CONSTELLATION_MAX_COUNT. */
#define QUORVANE_ERROR_TOO_MANY (-6)
/* A sensor kind, measurement kind or noise mode that is not one of the
 * values above. */
#define QUORVANE_ERROR_KIND (-7)
/* A measurement's sensorA or sensorB is outside [0, sensorCount), or both
 * name the same sensor. */
#define QUORVANE_ERROR_SENSOR_INDEX (-8)
/* A measurement's reference is neither -1 nor in [0, referenceCount). */
#define QUORVANE_ERROR_REFERENCE_INDEX (-9)
/* A frequency difference between two ground receivers (identically zero). */
#define QUORVANE_ERROR_FIXED_FDOA (-10)
/* A standard deviation (measurement sigma, satellite sigmaPos or sigmaVel,
 * sigmaHeight) that is negative, NaN, or above
 * QUORVANE_CONSTELLATION_MAX_SIGMA (infinity included). */
#define QUORVANE_ERROR_SIGMA (-11)
/* Shared noise: two differences that share a sensor's measurement give it
 * different sigmas. */
#define QUORVANE_ERROR_SHARED_SIGMA (-12)
/* A part of a description with parts that is not valid (see "Optional
 * parts of a description"). */
#define QUORVANE_ERROR_PART (-15)
/* Budget_Points_Constellation: a sourceKind that is none of
 * QUORVANE_SOURCE_*, or a sourceIndex outside what it counts (see there). */
#define QUORVANE_ERROR_SOURCE (-13)

/* Error sources of Budget_Points_Constellation: sourceKind, and what
 * sourceIndex counts. */
/* A measurement's own noise (index into measurements); independent noise
 * only. */
#define QUORVANE_SOURCE_MEASUREMENT 0
/* A sensor's receiving noise (index into sensors): its sigma^2 at every end
 * of a difference it is part of, correlated across them under shared noise. */
#define QUORVANE_SOURCE_RECEIVER 1
/* A satellite's position errors (index into sensors; 0 for a ground
 * receiver). */
#define QUORVANE_SOURCE_POSITION 2
/* A satellite's velocity errors (index into sensors). */
#define QUORVANE_SOURCE_VELOCITY 3
/* The emitter's height uncertainty sigmaHeight (index 0). Every description
 * has it: a held height (sigmaHeight 0) makes a part of nine zeros (NaN
 * where P is). */
#define QUORVANE_SOURCE_HEIGHT 4
/* A satellite's position and velocity errors along one axis of its orbital
 * frame: radial, along-track, cross-track (index into sensors; 0 for a
 * ground receiver; see "Satellite errors as a covariance"). */
#define QUORVANE_SOURCE_RADIAL 5
#define QUORVANE_SOURCE_ALONG_TRACK 6
#define QUORVANE_SOURCE_CROSS_TRACK 7

/* One sensor. The fields of the other kind are not read. */
typedef struct ConstellationSensor {
  int32_t kind;      /* QUORVANE_SENSOR_SATELLITE or QUORVANE_SENSOR_GROUND */
  int32_t reserved;  /* set to 0 */
  /* Satellite: */
  double x, y, z;    /* ECEF position (metres) */
  double vx, vy, vz; /* Earth-fixed velocity (m/s) */
  double sigmaPos;   /* standard deviation of each position coordinate (m), >= 0 */
  double sigmaVel;   /* standard deviation of each velocity component (m/s), >= 0 */
  /* Ground receiver (fixed, without error): */
  double lon, lat;   /* degrees, LONGITUDE FIRST */
  double height;     /* metres above the ellipsoid */
} ConstellationSensor;

/*
 * Angles of arrival. A measurement of kind QUORVANE_MEASUREMENT_AZIMUTH or
 * _ELEVATION is the direction from one sensor (sensorA; sensorB and
 * reference are -1) to the emitter, d = X - S, in the sensor's frame
 * (E, N, U):
 *   ground receiver  the East, North and geodetic Up at its lon and lat
 *                    (angles times DEG_TO_RAD);
 *   satellite        its geocentric frame: U = S / |S| (away from the
 *                    Earth's centre), E = unit(z x U), N = U x E; the frame
 *                    is taken as known (the attitude), so the satellite's
 *                    position error enters through d only, its velocity not
 *                    at all.
 *   With (dE, dN, dU) = (E.d, N.d, U.d) and rho = hypot(dE, dN):
 *     azimuth    az = atan2(dE, dN), clockwise from North,
 *                d az / d X = (dN E - dE N) / rho^2;
 *     elevation  el = atan2(dU, rho),
 *                d el / d X = (rho U - dU (dE E + dN N) / rho) / |d|^2,
 *   in radians per metre; d / d S is the negative. sigma is the standard
 *   deviation of the one angle (degrees, times DEG_TO_RAD), the variance of
 *   a single measurement (not of a difference: sigma^2, not 2 sigma^2),
 *   independent of every other measurement under either noise model. Its
 *   budget part is its MEASUREMENT source (independent noise) and a part
 *   of its sensor's RECEIVER source (either model). An emitter at the
 *   sensor, or straight above or below it (rho = 0), makes the gradient NaN.
 */

/* One measurement: a difference (through sensorB) - (through sensorA), or
 * an angle of arrival at sensorA. */
typedef struct ConstellationMeasurement {
  int32_t kind;      /* QUORVANE_MEASUREMENT_TDOA, _FDOA, _AZIMUTH or _ELEVATION */
  int32_t sensorA;   /* i: index into sensors */
  int32_t sensorB;   /* j: index into sensors, not i; -1 for an angle */
  int32_t reference; /* index into references, or -1 for none (always for an angle) */
  double sigma;      /* one arrival time (s, TDOA), one received frequency
                        (Hz, FDOA) or one angle (degrees), >= 0 */
  double carrier;    /* the emitter's carrier (Hz); read for FDOA only */
} ConstellationMeasurement;

/* A reference emitter at a known position. */
typedef struct ConstellationReference {
  double lon, lat;   /* degrees, LONGITUDE FIRST */
  double height;     /* metres above the ellipsoid */
  double carrier;    /* its carrier (Hz): the frequency differences measured on
                        it are formed with this carrier */
} ConstellationReference;

/* The whole description. */
typedef struct ConstellationDescription {
  int32_t size;             /* sizeof(ConstellationDescription) */
  int32_t version;          /* QUORVANE_CONSTELLATION_VERSION */
  int32_t sensorCount;      /* entries in sensors, >= 0 */
  int32_t measurementCount; /* entries in measurements, >= 1 */
  int32_t referenceCount;   /* entries in references, >= 0 */
  int32_t noise;            /* QUORVANE_NOISE_INDEPENDENT or QUORVANE_NOISE_SHARED */
  const ConstellationSensor* sensors;           /* may be NULL when sensorCount is 0 */
  const ConstellationMeasurement* measurements;
  const ConstellationReference* references;     /* may be NULL when referenceCount is 0 */
  double height;            /* the emitter's height above the ellipsoid (m) */
  double sigmaHeight;       /* its standard deviation (m), >= 0; 0 holds it there */
} ConstellationDescription;

/*
 * Optional parts of a description
 *
 *   A description of version QUORVANE_CONSTELLATION_VERSION_PARTS is a
 *   ConstellationWithParts: the description above (its size
 *   sizeof(ConstellationWithParts), its version
 *   QUORVANE_CONSTELLATION_VERSION_PARTS) followed by a list of optional
 *   parts, each beginning with a ConstellationPart header, passed to every
 *   function below as &withParts.description. Without parts (parts NULL) it
 *   gives exactly what the same description of version 1 gives. Each part
 *   kind appears at most once; an unknown kind, a size other than its
 *   struct's, a second part of one kind, more than QUORVANE_PART_MAX_COUNT
 *   parts or a value out of its range is QUORVANE_ERROR_PART (a signal
 *   part's values: QUORVANE_ERROR_SIGNAL).
 */

/* Version of a description with optional parts (ConstellationWithParts). */
#define QUORVANE_CONSTELLATION_VERSION_PARTS 2
/* The longest list of parts accepted. */
#define QUORVANE_PART_MAX_COUNT 16
/* ConstellationPart.kind */
#define QUORVANE_PART_SIGHT 1

/* The header of every part: its kind, its struct's size, the next part. */
typedef struct ConstellationPart {
  int32_t kind;                        /* QUORVANE_PART_* */
  int32_t size;                        /* sizeof the part's struct */
  const struct ConstellationPart* next; /* the next part, or NULL */
} ConstellationPart;

/* ConstellationSight.ground */
#define QUORVANE_SIGHT_GROUND_MASKED 0 /* ground receivers masked as satellites are */
#define QUORVANE_SIGHT_GROUND_ALWAYS 1 /* ground receivers always in sight */

/*
 * Line of sight per point (QUORVANE_PART_SIGHT). At each grid point, point
 * or target, a sensor is in sight when its elevation above the geodetic
 * horizon of the emitter (the point at the description's height) is at
 * least elevationMaskDeg, by the rule of Visibility_Points (bit for bit the
 * same decision; NaN is not in sight). A measurement is used at the point
 * when every sensor it names is in sight; the point's P is that of the
 * description with only those measurements, in their order, bit for bit
 * (closed loops reduced among them), and NaN where they leave the position
 * rank-deficient (none at all included). The map, the points, the budget
 * and the ellipse all apply it; Measurements_Used_Constellation gives the
 * count of measurements used at each point. Reference emitters are not
 * checked here: they must see the satellites they calibrate.
 */
typedef struct ConstellationSight {
  ConstellationPart part;   /* kind QUORVANE_PART_SIGHT, size sizeof(ConstellationSight) */
  double elevationMaskDeg;  /* degrees, finite, in [-90, 90] */
  int32_t ground;           /* QUORVANE_SIGHT_GROUND_MASKED or _ALWAYS */
  int32_t reserved;         /* set to 0 */
} ConstellationSight;

/* A description with optional parts (version QUORVANE_CONSTELLATION_VERSION_PARTS). */
typedef struct ConstellationWithParts {
  ConstellationDescription description; /* size sizeof(ConstellationWithParts) */
  const ConstellationPart* parts;       /* the first part, or NULL for none */
} ConstellationWithParts;

/*
 * A constellation driven by its signal
 *
 *   Instead of the measurements' sigmas, a description with parts may carry
 *   the signal and each sensor's link as a part (QUORVANE_PART_SIGNAL,
 *   ConstellationSignal below). At every grid node,
 *   point or target the model then computes the slant range d from the
 *   emitter to each sensor, each sensor's SNR by the link budget of "From
 *   the signal to the sigmas" (below; at the emitter's carrier, with its
 *   EIRP), and each difference's bound from the SNRs of its two sensors and
 *   its own bandwidth, integration time, rms factors and threshold. The
 *   budget is formed in linear terms: C/N0 = G / d^2 with
 *   G = 10^((((EIRP - losses) + G/T) - k) / 10) (c / (4 pi f))^2 once per
 *   sensor, a downlink as 1 / (1 / (C/N0) + 1 / (C/N0)_down), the SNR
 *   (C/N0) / B (the same physics as the dB terms, to rounding):
 *     independent noise  the difference's variance is sigma_TDOA^2 (as a
 *                        range, (c sigma_TDOA)^2) or sigma_FDOA^2;
 *     shared noise       each end's part is its channel's K / g (shared by
 *                        every difference on that channel), the pair's
 *                        K / (g1 g2) the difference's own; differences that
 *                        share a channel must then give it the same signal
 *                        terms (QUORVANE_ERROR_SHARED_SIGMA otherwise).
 *   The measurements' sigma fields are not read. The reference's own
 *   measurements still carry no noise.
 *
 *   Too weak to measure: where any difference the point uses (in sight,
 *   under a line-of-sight part; not left out of a closed loop) has an
 *   output SNR below its threshold the node's value is NaN (P is nine NaN
 *   values), as where the geometry is singular. Signal_Points_Constellation gives every
 *   difference's output SNR and bound at any points, so that a host can say
 *   which difference was too weak and by how much.
 *
 *   Budget sources with a signal: QUORVANE_SOURCE_MEASUREMENT is the whole
 *   of a difference's variance; QUORVANE_SOURCE_RECEIVER is each end's
 *   K / g plus half of its pair's K / (g1 g2), so the receivers' parts still
 *   add up to P.
 */

/* ConstellationPart.kind of a ConstellationSignal. */
#define QUORVANE_PART_SIGNAL 2

/* One difference's signal: the terms of Signal_Sigmas but the SNRs. */
typedef struct ConstellationSignalTerms {
  double bandwidth;          /* noise bandwidth B (Hz), finite, > 0 */
  double integrationTime;    /* integration time T (s), finite, > 0 */
  double rmsBandwidthFactor; /* f_rms / B, finite, > 0 (QUORVANE_FLAT_RMS_FACTOR: flat) */
  double rmsDurationFactor;  /* t_rms / T, finite, > 0 (QUORVANE_FLAT_RMS_FACTOR:
                                rectangular) */
  double thresholdDb;        /* detection threshold on the output SNR (dB), finite */
} ConstellationSignalTerms;

/* One sensor's receiving link. */
typedef struct ConstellationLink {
  double gOverT;      /* a satellite's uplink G/T, or a ground receiver's own
                         (dB/K), finite */
  double fixedLoss;   /* fixed losses on the path to it: atmosphere,
                         polarisation, pointing (dB), finite */
  double downlinkCn0; /* a satellite's downlink C/N0 (dB-Hz), not NaN; +inf
                         (INFINITY) for none. Not read for a ground receiver,
                         which hears the emitter directly. */
} ConstellationLink;

/* The emitter's signal and every sensor's link (QUORVANE_PART_SIGNAL). */
typedef struct ConstellationSignal {
  ConstellationPart part; /* kind QUORVANE_PART_SIGNAL, size sizeof(ConstellationSignal) */
  const ConstellationSignalTerms* terms; /* measurementCount entries, one per
                                            measurement */
  const ConstellationLink* links;        /* sensorCount entries, one per sensor;
                                            may be NULL when sensorCount is 0 */
  double eirp;     /* the emitter's EIRP (dBW), finite */
  double carrier;  /* the emitter's carrier for the path loss (Hz), finite, > 0 */
} ConstellationSignal;

/*
 * Satellite errors as a covariance (QUORVANE_PART_SATELLITE_COVARIANCE)
 *
 *   Instead of its sigmaPos and sigmaVel (one standard deviation per
 *   coordinate, the same in every direction), a satellite may carry the
 *   full 6 x 6 covariance of its reported state's error in ECEF, over
 *   (x, y, z, vx, vy, vz): m^2 in the position block, m^2/s across,
 *   m^2/s^2 in the velocity block. Its error then enters every difference
 *   (and angle) that uses the satellite through a^T S b, a and b the two
 *   ends' sensitivities to the satellite's position and velocity, cross
 *   terms included: in the map, the points, the ellipses, the budget and
 *   the trials (which draw the satellite's error as F z, F F^T = S, from the
 *   same six draws per satellite). S = diag(sigmaPos^2 I, sigmaVel^2 I)
 *   gives what the sigmas give to rounding (about 1e-15 relative); the
 *   sigmas of a satellite given a covariance are still checked, not read.
 *
 *   Check: every entry finite, |S_ij - S_ji| at most 1e-12 sqrt(S_ii S_jj)
 *   (S_ij = S_ji exactly where a diagonal entry is 0), no diagonal entry
 *   above QUORVANE_CONSTELLATION_MAX_SIGMA^2, and positive semi-definite to
 *   rounding (the smallest eigenvalue of the correlation matrix at least
 *   -1e-10); else QUORVANE_ERROR_PART. (S + S^T) / 2 is what is used.
 *
 *   Budget: QUORVANE_SOURCE_POSITION and _VELOCITY are the terms of the
 *   position and of the velocity coordinates, each with half the cross
 *   terms between them; QUORVANE_SOURCE_RADIAL, _ALONG_TRACK and
 *   _CROSS_TRACK (with or without this part) split the same error by the
 *   satellite's orbital axes instead: radial R = S / |S|, cross-track N
 *   along S x (V + w x S) (the inertial velocity, w the Earth's rotation
 *   7.2921150e-5 rad/s about z; without an orbital plane, as for a velocity
 *   along the radial or not finite, N = unit(R x z), or unit(R x x) for a
 *   radial along z), along-track T = N x R; each axis's part
 *   takes its position and velocity coordinates and half their cross terms
 *   with the other axes, so the three add up to POSITION + VELOCITY.
 */

/* ConstellationPart.kind of a ConstellationSatelliteCovariance. */
#define QUORVANE_PART_SATELLITE_COVARIANCE 3

/* Every satellite's reported-state covariance. */
typedef struct ConstellationSatelliteCovariance {
  ConstellationPart part;     /* kind QUORVANE_PART_SATELLITE_COVARIANCE, size
                                 sizeof(ConstellationSatelliteCovariance) */
  const double* covariances;  /* 36 per sensor (sensorCount * 36), row-major
                                 6 x 6 in ECEF over (x, y, z, vx, vy, vz), m and
                                 m/s units; a ground receiver's, and those of a
                                 satellite not given, are not read */
  const int32_t* given;       /* sensorCount flags: 1 the satellite takes its
                                 covariance, 0 its sigmaPos and sigmaVel; NULL:
                                 every satellite takes its covariance */
} ConstellationSatelliteCovariance;

/*
 * Check_Constellation: whether a description is valid.
 *
 *   Returns QUORVANE_OK or the first fault found, in this order:
 *   QUORVANE_ERROR_NULL_POINTER (description NULL), QUORVANE_ERROR_VERSION,
 *   QUORVANE_ERROR_NEGATIVE_COUNT (a negative count),
 *   QUORVANE_ERROR_NO_MEASUREMENTS, QUORVANE_ERROR_TOO_MANY,
 *   QUORVANE_ERROR_NULL_POINTER (an array NULL with a positive count;
 *   measurements is always read), then noise (KIND) and sigmaHeight (SIGMA),
 *   then each sensor in order (KIND, SIGMA), then each measurement in order
 *   (KIND, also for an angle in a description of version 1;
 *   SENSOR_INDEX, also for an angle's sensorB other than -1;
 *   REFERENCE_INDEX, also for an angle's reference other than -1;
 *   FIXED_FDOA, SIGMA), then
 *   QUORVANE_ERROR_SHARED_SIGMA, then each part in the order of its list
 *   (QUORVANE_ERROR_PART; for a satellite covariance part, its arrays
 *   QUORVANE_ERROR_NULL_POINTER, its values QUORVANE_ERROR_PART; for a signal part, its arrays
 *   QUORVANE_ERROR_NULL_POINTER, its values QUORVANE_ERROR_SIGNAL, then
 *   QUORVANE_ERROR_SHARED_SIGMA for shared channels with different terms).
 *   With a signal part the measurements' sigmas are not checked (nor
 *   compared under shared noise). The functions below check the same way.
 *   Positions, velocities, carriers and heights are not checked: NaN or
 *   infinite values show as NaN or infinity in the results.
 */
QUORVANE_API int32_t Check_Constellation(const ConstellationDescription* description);

/*
 * Covariance_Points_Constellation: P at points for a constellation.
 *
 *   description  see above. Read only.
 *   lonLat, count, covariances  as in "Covariance at points" above, each
 *                point at the description's height.
 *
 *   Returns QUORVANE_OK, or the description's fault (Check_Constellation),
 *   then QUORVANE_ERROR_NEGATIVE_COUNT for count < 0, then
 *   QUORVANE_ERROR_NULL_POINTER for a NULL array with count > 0. Nothing is
 *   written on an error. Singular geometry gives nine NaN values with
 *   QUORVANE_OK.
 */
QUORVANE_API int32_t Covariance_Points_Constellation(const ConstellationDescription* description,
                                                     const double* lonLat, int64_t count,
                                                     double* covariances);

/*
 * Budget_Points_Constellation: one error source's part of P at points.
 *
 *   description  see above. Read only.
 *   lonLat, count  as in "Covariance at points" above, each point at the
 *                description's height.
 *   sourceKind, sourceIndex  the source: a QUORVANE_SOURCE_* kind and the
 *                measurement or sensor it names (0 for the height).
 *   covariances  caller-owned array of 9 * count doubles: for point k, at
 *                9k, the part of P (ECEF, m^2, row-major) this source makes,
 *                K R_s K^T, with R_s the source's part of the measurement
 *                covariance R and K the gain of the estimate whose
 *                covariance is P (on the tangent plane when the height is
 *                held). With more measurements than unknowns P is not
 *                linear in the variances, so the part of a source is not P
 *                with every other sigma set to 0; these parts add up to P
 *                (to rounding): over the measurements (independent noise) or
 *                the receivers, plus every sensor's position and velocity
 *                and the height. A difference a closed loop leaves out (see
 *                "Noise") makes no part.
 *
 *   Returns QUORVANE_OK, or the description's fault (Check_Constellation),
 *   then QUORVANE_ERROR_SOURCE, then QUORVANE_ERROR_NEGATIVE_COUNT for
 *   count < 0, then QUORVANE_ERROR_NULL_POINTER for a NULL array with
 *   count > 0. Nothing is written on an error. Where P is NaN (singular
 *   geometry) the part is nine NaN values.
 */
QUORVANE_API int32_t Budget_Points_Constellation(const ConstellationDescription* description,
                                                 const double* lonLat, int64_t count,
                                                 int32_t sourceKind, int32_t sourceIndex,
                                                 double* covariances);

/*
 * Measurements_Used_Constellation: how many measurements each point uses.
 *
 *   description  see above. Read only.
 *   lonLat, count  as in "Covariance at points" above, each point at the
 *                description's height.
 *   used         caller-owned array of count int32_t: for point k the number
 *                of the description's measurements whose sensors are all in
 *                sight there (see QUORVANE_PART_SIGHT); measurementCount
 *                without that part. Closed loops may leave some of them out
 *                as redundant; P is NaN where they leave the position
 *                rank-deficient.
 *
 *   Returns as Covariance_Points_Constellation; nothing is written on an
 *   error.
 */
QUORVANE_API int32_t Measurements_Used_Constellation(const ConstellationDescription* description,
                                                     const double* lonLat, int64_t count,
                                                     int32_t* used);

/*
 * GDOP_Matrix_Constellation: GDOP map of a constellation.
 *
 *   description  see above. Read only.
 *   region, step, dims  as for every GDOP_Matrix_* (see "GDOP grids"); the
 *                emitter is at the description's height at every node.
 *
 *   Returns the grid (metres; sqrt of the trace of P), owned by the caller:
 *   release with freeBuff(). A bad description (Check_Constellation tells
 *   which fault) or a NULL pointer gives NULL with dims = {0, 0} (when dims
 *   is not NULL).
 */
QUORVANE_API double* GDOP_Matrix_Constellation(const ConstellationDescription* description,
                                               const GridRegion* region, double step,
                                               int32_t* dims);

/*
 * Error_Ellipse_Constellation: error ellipse of a constellation at a target.
 *
 *   description  see above. Read only.
 *   target, probability, count  as for every Error_Ellipse_* (see
 *                "Error-ellipse contours"); the emitter is at the
 *                description's height above the target's lon and lat, and the
 *                contour lies at the target's lon and lat. Its metres East
 *                and North become degrees through the ellipsoid's radii of
 *                curvature at the surface (height 0), whatever the height:
 *                for an emitter h above it the degrees are (R + h) / R times
 *                those at the height (about 1 + h / 6.4e6).
 *
 *   Returns the contour, owned by the caller: release with freeBuff(). A bad
 *   description or a NULL pointer gives NULL with *count = 0 (when count is
 *   not NULL).
 */
QUORVANE_API double* Error_Ellipse_Constellation(const ConstellationDescription* description,
                                                 const GeoPoint* target, double probability,
                                                 int32_t* count);

/* One difference's bound at one point, written by Signal_Points_Constellation. */
typedef struct ConstellationSignalBound {
  double snrADb;      /* SNR of the channel through sensorA in the measurement's
                         bandwidth (dB) */
  double snrBDb;      /* the same through sensorB (dB) */
  double outputSnrDb; /* 2 B T gamma (dB) */
  double sigma;       /* the difference's bound, sigma_TDOA (s) or sigma_FDOA
                         (Hz); NaN below the measurement's threshold */
} ConstellationSignalBound;

/*
 * Signal_Points_Constellation: every difference's SNRs and bound at points,
 * for a description with a signal.
 *
 *   description  see above, with a signal. Read only.
 *   lonLat, count  as in "Covariance at points" above, each point at the
 *                description's height.
 *   bounds       caller-owned array of count * measurementCount records: at
 *                k * measurementCount + m measurement m at point k. These
 *                are the values the map, points and ellipse form P from at
 *                the same point, bit for bit; a node of the map has no value
 *                where any of its differences has a NaN sigma.
 *
 *   Returns QUORVANE_OK, or the description's fault (Check_Constellation),
 *   then QUORVANE_ERROR_NO_SIGNAL for a description without a signal, then
 *   QUORVANE_ERROR_NEGATIVE_COUNT for count < 0, then
 *   QUORVANE_ERROR_NULL_POINTER for a NULL array with count > 0. Nothing is
 *   written on an error.
 */
QUORVANE_API int32_t Signal_Points_Constellation(const ConstellationDescription* description,
                                                 const double* lonLat, int64_t count,
                                                 ConstellationSignalBound* bounds);

/*
 * Solving and Monte Carlo trials (Solve_Constellation,
 * Monte_Carlo_Constellation)
 *
 *   Every P above is a linearised bound: the covariance of the best unbiased
 *   estimate, if the estimate converges to the right solution and the
 *   geometry is locally linear. These functions compute the estimate itself
 *   and test the bound against it.
 *
 *   The estimate. From measured differences, the satellites' reported states
 *   (the description's sensors) and a starting point, a damped Gauss-Newton
 *   (Levenberg-Marquardt) iteration minimises the sum of squared residuals
 *   weighted by R^-1, with R the description's covariance of the
 *   differences (receiver noise and satellite errors) at the current point.
 *   With sigmaHeight = 0 the emitter stays on the surface of geodetic height
 *   `height`; with sigmaHeight > 0 that height is one more measurement of
 *   that standard deviation and the estimate is three-dimensional. A
 *   measurement naming a reference is calibrated: the same difference
 *   measured on the reference's signal is subtracted and the difference
 *   predicted for the reference from the reported states added, so the
 *   satellites' errors act only through the difference of their effect on
 *   the two. Combinations of the differences that R says carry no noise (a
 *   closed loop under shared noise) carry no weight.
 */

/* SolveResult.status: how the iteration ended. */
/* The last step was shorter than the tolerance. */
#define QUORVANE_SOLVE_CONVERGED 0
/* A residual or gradient was not finite, the geometry was singular there,
 * or no step, however damped, lowered the cost. */
#define QUORVANE_SOLVE_DIVERGED 1
/* maxIterations linearisations without converging. */
#define QUORVANE_SOLVE_ITERATION_LIMIT 2
/* Height measured: an estimate more than a tenth of the Earth's radius
 * from the described height. (Steps are held within an Earth radius by
 * damping, so with the height held the estimate cannot leave.) */
#define QUORVANE_SOLVE_LEFT_EARTH 3

/* The outcome of one solve. */
typedef struct SolveResult {
  double lon, lat;     /* the estimate (degrees), LONGITUDE FIRST */
  double height;       /* its geodetic height (metres) */
  double x, y, z;      /* the estimate in ECEF (metres) */
  double cost;         /* the weighted sum of squared residuals there */
  int32_t status;      /* QUORVANE_SOLVE_* */
  int32_t iterations;  /* linearisations made */
} SolveResult;

/*
 * Solve_Constellation: the emitter's position from measured differences.
 *
 *   description   see "Any constellation"; its sensors are the reported
 *                 states, its height and sigmaHeight the emitter's height
 *                 (held, or measured with that standard deviation). Read only.
 *   measured      measurementCount doubles: each difference as measured,
 *                 TDOA in seconds, FDOA in Hz, signs as in "Any
 *                 constellation". Read only.
 *   referenceMeasured  measurementCount doubles: the same differences
 *                 measured on the named reference's signal (read only for
 *                 the measurements that name one); may be NULL when none
 *                 does.
 *   start         the starting point (degrees); with sigmaHeight = 0 it is
 *                 taken to the description's height, otherwise its own
 *                 height is used. Read only.
 *   maxIterations the most linearisations, >= 0 (0 gives
 *                 QUORVANE_SOLVE_ITERATION_LIMIT at the start).
 *   tolerance     the step length (metres) below which the iteration has
 *                 converged, for instance 1e-6.
 *   result        receives the outcome; on a status other than converged
 *                 it holds the last accepted point.
 *
 *   Returns QUORVANE_OK whatever the iteration's own status, or the
 *   description's fault (Check_Constellation), then QUORVANE_ERROR_KIND for
 *   a description with angles of arrival (not solved here), then
 *   QUORVANE_ERROR_PART for one with a signal part (whose sigmas vary by
 *   point: the solve takes the typed ones), then
 *   QUORVANE_ERROR_NULL_POINTER
 *   (measured, start or result NULL, or referenceMeasured NULL with a
 *   measurement naming a reference), then QUORVANE_ERROR_NEGATIVE_COUNT
 *   (maxIterations < 0). Nothing is written on an error. NaN in measured,
 *   start or the states gives QUORVANE_SOLVE_DIVERGED. A line-of-sight part
 *   is not applied: the solve uses every measurement given.
 */
QUORVANE_API int32_t Solve_Constellation(const ConstellationDescription* description,
                                         const double* measured,
                                         const double* referenceMeasured, const GeoPoint* start,
                                         int32_t maxIterations, double tolerance,
                                         SolveResult* result);

/*
 * Monte Carlo trials
 *
 *   At each point, `trials` independent trials: the emitter at the point
 *   (at the description's height), every difference formed from the
 *   description's satellite states (the truth) plus receiver noise drawn as
 *   the noise mode says (independent: two draws per difference; shared: one
 *   per sensor channel), the references' differences formed the same way
 *   without noise, the reported states drawn as the truth plus errors of
 *   sigmaPos and sigmaVel per coordinate, the measured height drawn with
 *   sigmaHeight; then one solve (as Solve_Constellation) from the start.
 *
 *   Under a line-of-sight part (QUORVANE_PART_SIGHT) each point measures,
 *   and is bounded by, only the measurements whose sensors it sees, as on
 *   the map; the draws are the same (every satellite draws its errors).
 *
 *   Random numbers: Philox4x64-10 under the key {seed, firstIndex + k} for
 *   point k, counter {trial, block, 0, 0}; Box-Muller normals. A point's
 *   results depend only on the seed, its global index, the description and
 *   the options: the same bits however the points are split into calls,
 *   threads or processes.
 *
 *   A trial failed when its solve did not converge; it is ambiguous when it
 *   converged more than ambiguitySigmas bound sigmas from the truth (the
 *   Mahalanobis distance of its horizontal error under the bound's
 *   East-North block): another solution, not the bound's spread. The
 *   statistics are over the trials kept (converged, not ambiguous), on the
 *   local East-North-Up axes at the truth.
 */

/* TrialOptions.start */
/* The truth plus a horizontal error of priorSigma per axis, drawn per trial. */
#define QUORVANE_START_PRIOR 0
/* startLon, startLat for every trial (for instance the map's centre). */
#define QUORVANE_START_FIXED 1

/* How the trials run. */
typedef struct TrialOptions {
  int32_t size;           /* sizeof(TrialOptions) */
  int32_t trials;         /* trials per point, >= 0 */
  uint64_t seed;          /* the generator's seed */
  int64_t firstIndex;     /* global index of the first point (the key of
                             point k is firstIndex + k) */
  int32_t start;          /* QUORVANE_START_PRIOR or QUORVANE_START_FIXED */
  int32_t maxIterations;  /* per solve, >= 0 */
  double priorSigma;      /* prior error per horizontal axis (metres), >= 0 */
  double startLon, startLat; /* fixed start (degrees), LONGITUDE FIRST */
  double ambiguitySigmas; /* k: a kept trial lies within k bound sigmas, > 0 */
  double tolerance;       /* step length of convergence (metres) */
} TrialOptions;

/* The trials at one point. Statistics over no kept trial are NaN. */
typedef struct TrialSummary {
  double eastVariance, northVariance; /* empirical, about the kept trials'
                                         mean (m^2, divided by kept - 1) */
  double eastNorthCovariance;         /* m^2 */
  double upVariance;                  /* m^2 (with the height held only the surface's
                                         curvature: d^2 / 2R for a miss d) */
  double biasEast, biasNorth, biasUp; /* mean error of the kept trials (m) */
  double cep50;          /* median horizontal miss distance of the kept trials (m) */
  double ratio;          /* validity ratio: sqrt(mean horizontal squared error
                            of the kept trials about the truth / (bound East
                            variance + North variance)); 1 where the bound
                            holds, NaN where the bound is NaN */
  double boundEastVariance, boundNorthVariance, boundEastNorthCovariance; /* P's
                            horizontal block at the point (m^2) */
  double failedFraction;    /* trials whose solve did not converge */
  double ambiguousFraction; /* converged trials beyond ambiguitySigmas */
  double meanIterations;    /* linearisations per trial */
  int32_t trials;           /* trials run */
  int32_t kept;             /* trials the statistics are over */
} TrialSummary;

/*
 * Monte_Carlo_Constellation: trials at points.
 *
 *   description  see "Any constellation". Read only.
 *   options      see TrialOptions. Read only.
 *   lonLat, count  points as in "Covariance at points" (each at the
 *                description's height). Read only.
 *   summaries    caller-owned, count records: the trials at point k.
 *   solutions    NULL, or caller-owned 3 * trials * count doubles: the
 *                error (East, North, Up, metres from the truth) of trial t at
 *                point k at 3 (k trials + t), NaN for a failed trial.
 *
 *   Returns QUORVANE_OK, or the description's fault (Check_Constellation),
 *   then QUORVANE_ERROR_KIND for a description with angles of arrival (not
 *   solved here), then QUORVANE_ERROR_PART for one with a signal part (the
 *   trials draw the typed sigmas), then QUORVANE_ERROR_NULL_POINTER (options NULL),
 *   QUORVANE_ERROR_VERSION
 *   (options.size), QUORVANE_ERROR_NEGATIVE_COUNT (trials, maxIterations or
 *   count < 0), QUORVANE_ERROR_KIND (start), QUORVANE_ERROR_SIGMA
 *   (priorSigma negative or not finite, ambiguitySigmas not positive),
 *   QUORVANE_ERROR_NULL_POINTER (lonLat or summaries NULL with count > 0).
 *   Nothing is written on an error. Costs about trials x (a few solves'
 *   linearisations) per point: see the benchmarks.
 */
QUORVANE_API int32_t Monte_Carlo_Constellation(const ConstellationDescription* description,
                                               const TrialOptions* options,
                                               const double* lonLat, int64_t count,
                                               TrialSummary* summaries, double* solutions);

/*
 * From the signal to the sigmas (Signal_Sigmas)
 *
 *   The standard deviations of a time and a frequency difference measured by
 *   cross-ambiguity processing of one signal received in two channels are
 *   bounded below by the Cramer-Rao bound of that estimate (Stein,
 *   "Algorithms for ambiguity function processing", IEEE Trans. ASSP 29(3),
 *   1981). With the channels' input SNRs g1, g2 (linear, in the noise
 *   bandwidth B):
 *
 *     effective SNR    1/gamma = 1/g1 + 1/g2 + 1/(g1 g2)
 *     output SNR       2 B T gamma            (T the integration time)
 *     sigma_TDOA       1 / (2 pi f_rms sqrt(2 B T gamma))   (seconds)
 *     sigma_FDOA       1 / (2 pi t_rms sqrt(2 B T gamma))   (Hz)
 *
 *   f_rms is the signal's rms bandwidth about its centre, t_rms the rms
 *   duration of the integration window about its centre, given here as
 *   fractions of B and T: QUORVANE_FLAT_RMS_FACTOR (1/sqrt(12)) for a flat
 *   spectrum of width B and for a rectangular window of length T. A flat
 *   1 MHz signal at -10 dB in both channels integrated for 1 ms gives
 *   gamma = 1/120, an output SNR of 12.2 dB, 135 ns and 135 Hz.
 *
 *   The bound holds only where the ambiguity surface's peak is detected: at
 *   an output SNR below the detection threshold (thresholdDb, for instance
 *   QUORVANE_DEFAULT_THRESHOLD_DB) there is no such accuracy, and the sigmas
 *   are NaN.
 *
 *   These sigmas are the DIFFERENCE's. In the constellation model a
 *   measurement's sigma is that of one arrival time or one received
 *   frequency: under independent noise a difference's variance is 2 sigma^2,
 *   so the difference's bound sigma_TDOA enters as sigma = sigma_TDOA /
 *   sqrt(2). Under shared noise each channel's part of the variance is its
 *   own term, K / g_i with K = 1 / ((2 pi f_rms)^2 2 B T), shared by every
 *   difference that uses that channel, and K / (g1 g2) belongs to the pair.
 *
 *   A channel's SNR from a link budget, in dB, each term stated:
 *     path loss      L = 20 log10(4 pi d f / c), d the slant range from the
 *                    emitter to the satellite (or to a ground receiver,
 *                    which hears the emitter directly) (m), f the carrier
 *                    (Hz);
 *     uplink C/N0    EIRP - L - fixed losses + G/T - k (dB-Hz), with the
 *                    emitter's EIRP (dBW), the fixed losses (atmosphere,
 *                    polarisation, pointing; dB), the receiver's G/T (dB/K)
 *                    and Boltzmann's constant k = QUORVANE_BOLTZMANN_DBW;
 *     downlink       an optional downlink C/N0 (dB-Hz) combines as
 *                    1/(C/N0) = 1/(C/N0)_up + 1/(C/N0)_down (linear);
 *     SNR            C/N0 - 10 log10 B (dB).
 */

/* 1/sqrt(12): the rms bandwidth of a flat spectrum per unit of its width,
 * and the rms duration of a rectangular window per unit of its length. */
#define QUORVANE_FLAT_RMS_FACTOR 0.28867513459481287
/* A detection threshold on the output SNR 2 B T gamma (dB). */
#define QUORVANE_DEFAULT_THRESHOLD_DB 10.0
/* Boltzmann's constant (dBW/K/Hz). */
#define QUORVANE_BOLTZMANN_DBW (-228.6)

/* A signal term out of its range: an SNR that is not finite; a bandwidth,
 * integration time or rms factor that is not finite and positive, or an rms
 * width (factor times bandwidth or integration time) that overflows or
 * underflows to 0; a threshold that is not finite. */
#define QUORVANE_ERROR_SIGNAL (-14)
/* Signal_Points_Constellation: a description without a signal part. */
#define QUORVANE_ERROR_NO_SIGNAL (-16)

/* The bound on one pair of channels, written by Signal_Sigmas. */
typedef struct SignalSigmas {
  double sigmaTime;       /* sigma_TDOA of the difference (s); NaN below the
                             threshold */
  double sigmaFreq;       /* sigma_FDOA of the difference (Hz); NaN below the
                             threshold */
  double effectiveSnrDb;  /* gamma (dB) */
  double outputSnrDb;     /* 2 B T gamma (dB) */
  int32_t aboveThreshold; /* 1 when outputSnrDb >= thresholdDb, else 0 */
  int32_t reserved;       /* written as 0 */
} SignalSigmas;

/*
 * Signal_Sigmas: the bound on a time and a frequency difference from the
 * signal (see "From the signal to the sigmas" above).
 *
 *   snr1Db, snr2Db      the two channels' input SNRs in the noise bandwidth
 *                       (dB), finite.
 *   bandwidth           noise bandwidth B (Hz), finite and > 0.
 *   integrationTime     integration time T (s), finite and > 0.
 *   rmsBandwidthFactor  f_rms / B, finite and > 0 (QUORVANE_FLAT_RMS_FACTOR
 *                       for a flat spectrum).
 *   rmsDurationFactor   t_rms / T, finite and > 0 (QUORVANE_FLAT_RMS_FACTOR
 *                       for a rectangular window). The products
 *                       rmsBandwidthFactor B and rmsDurationFactor T must be
 *                       finite and > 0 as well.
 *   thresholdDb         detection threshold on the output SNR (dB), finite.
 *   out                 receives the bound.
 *
 *   Arithmetic, in this order: g = 10^(snrDb / 10);
 *   1/gamma = (1/g1 + 1/g2) + 1/(g1 g2); out = ((2 B) T) gamma;
 *   outputSnrDb = 10 log10(out), compared with thresholdDb (>= clears it);
 *   sigmaTime = 1 / ((2 pi (rmsBandwidthFactor B)) sqrt(out)) and
 *   sigmaFreq = 1 / ((2 pi (rmsDurationFactor T)) sqrt(out)). An output SNR
 *   that overflows gives sigmas of 0, one that underflows to 0 an
 *   outputSnrDb of -inf (below any threshold); an SNR whose 10^(snrDb / 10)
 *   overflows beside a 2 B T that underflows (or the reverse) leaves the
 *   output SNR undefined, a NaN outputSnrDb below any threshold.
 *
 *   Returns QUORVANE_OK; QUORVANE_ERROR_NULL_POINTER when out is NULL;
 *   QUORVANE_ERROR_SIGNAL when a term is out of range (checked in argument
 *   order after out). Nothing is written on an error.
 */
QUORVANE_API int32_t Signal_Sigmas(double snr1Db, double snr2Db, double bandwidth,
                                   double integrationTime, double rmsBandwidthFactor,
                                   double rmsDurationFactor, double thresholdDb,
                                   SignalSigmas* out);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_H */
