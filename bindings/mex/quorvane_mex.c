/* MEX gateway over the quorvane C library, for MATLAB (mex) and Octave (mkoctfile --mex).
 *
 * One entry point, called with the export's name first:
 *
 *   [G, lat, lon] = quorvane('GDOP_Matrix_2X1D', sat1, sat2, station, refStation, region,
 *                            step, sigmaTime, sigmaSatPos)
 *
 * Records are row vectors: an ECEF point [x y z] (m), a satellite state [x y z vx vy vz]
 * (m, m/s), a geodetic point [lon lat height] (degrees, degrees, m; LONGITUDE FIRST), a
 * region [latMin latMax lonMin lonMax] (degrees; LATITUDE PAIR FIRST). Point lists are
 * N x 2 matrices [lon lat]. Maps come back as latCount x lonCount matrices, G(i, j) at
 * lat(i), lon(j); contours as 629 x 2 [lon lat]; covariances as 3 x 3 x N arrays (ECEF,
 * m^2). A constellation is a struct (see bindings/mex/README in docs/bindings.md).
 * Every library buffer is released inside with freeBuff; every failing status raises an
 * error with the identifier quorvane:<status>, a bad argument quorvane:badArgument, and a
 * call that produced nothing quorvane:noResult. */
#include "mex.h"

#include <quorvane.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

/* -- errors ------------------------------------------------------------------------------ */

static void bad(const char* fmt, const char* what) {
  mexErrMsgIdAndTxt("quorvane:badArgument", fmt, what);
}

static void check(int32_t status, const char* call) {
  static const struct {
    int32_t code;
    const char* id;
    const char* text;
  } kStatus[] = {
      {QUORVANE_ERROR_NULL_POINTER, "quorvane:nullPointer", "a required argument is missing"},
      {QUORVANE_ERROR_NEGATIVE_COUNT, "quorvane:negativeCount", "a count is negative"},
      {QUORVANE_ERROR_INTERNAL, "quorvane:internal", "an internal failure"},
      {QUORVANE_ERROR_VERSION, "quorvane:version", "the description's size or version"},
      {QUORVANE_ERROR_NO_MEASUREMENTS, "quorvane:noMeasurements", "no measurement"},
      {QUORVANE_ERROR_TOO_MANY, "quorvane:tooMany", "more entries than the library accepts"},
      {QUORVANE_ERROR_KIND, "quorvane:kind", "an unknown sensor, measurement or noise kind"},
      {QUORVANE_ERROR_SENSOR_INDEX, "quorvane:sensorIndex",
       "a measurement names a sensor that does not exist, or the same sensor twice"},
      {QUORVANE_ERROR_REFERENCE_INDEX, "quorvane:referenceIndex",
       "a measurement names a reference that does not exist"},
      {QUORVANE_ERROR_FIXED_FDOA, "quorvane:fixedFdoa",
       "a frequency difference between two ground receivers"},
      {QUORVANE_ERROR_SIGMA, "quorvane:sigma", "a standard deviation is negative or not finite"},
      {QUORVANE_ERROR_SHARED_SIGMA, "quorvane:sharedSigma",
       "shared noise: differences sharing a sensor give it different sigmas"},
      {QUORVANE_ERROR_SOURCE, "quorvane:source", "an error source the description does not have"},
      {QUORVANE_ERROR_SIGNAL, "quorvane:signal", "a signal term out of its range"},
      {QUORVANE_ERROR_PART, "quorvane:part", "an optional part of the description is malformed"},
  };
  size_t k;
  if (status == QUORVANE_OK) return;
  for (k = 0; k < sizeof kStatus / sizeof kStatus[0]; ++k) {
    if (kStatus[k].code == status) {
      mexErrMsgIdAndTxt(kStatus[k].id, "%s: %s (status %d)", call, kStatus[k].text, (int)status);
    }
  }
  mexErrMsgIdAndTxt("quorvane:status", "%s: status %d", call, (int)status);
}

/* -- inputs ------------------------------------------------------------------------------ */

static const double* vec(const mxArray* a, size_t n, const char* what) {
  if (!mxIsDouble(a) || mxIsComplex(a) || mxIsSparse(a) || mxGetNumberOfElements(a) != n) {
    mexErrMsgIdAndTxt("quorvane:badArgument", "%s must be a real double vector of %d values",
                      what, (int)n);
  }
  return mxGetPr(a);
}

static double num(const mxArray* a, const char* what) { return vec(a, 1, what)[0]; }

static EcefPoint ecef(const mxArray* a, const char* what) {
  const double* v = vec(a, 3, what);
  EcefPoint p;
  p.x = v[0]; p.y = v[1]; p.z = v[2];
  return p;
}

static SatState state(const mxArray* a, const char* what) {
  const double* v = vec(a, 6, what);
  SatState s;
  s.x = v[0]; s.y = v[1]; s.z = v[2]; s.vx = v[3]; s.vy = v[4]; s.vz = v[5];
  return s;
}

static GeoPoint geo(const mxArray* a, const char* what) {
  const double* v = vec(a, 3, what);
  GeoPoint p;
  p.lon = v[0]; p.lat = v[1]; p.height = v[2];
  return p;
}

static GridRegion region(const mxArray* a) {
  const double* v = vec(a, 4, "region");
  GridRegion r;
  r.latMin = v[0]; r.latMax = v[1]; r.lonMin = v[2]; r.lonMax = v[3];
  return r;
}

/* An N x cols double matrix, copied row by row into a C array (freed with mxFree). */
static double* rows(const mxArray* a, size_t cols, size_t* n, const char* what) {
  size_t i, j, m;
  const double* v;
  double* out;
  if (!mxIsDouble(a) || mxIsComplex(a) || mxIsSparse(a) || mxGetNumberOfDimensions(a) != 2 ||
      (mxGetNumberOfElements(a) > 0 && mxGetN(a) != cols)) {
    mexErrMsgIdAndTxt("quorvane:badArgument", "%s must be a real N x %d double matrix", what,
                      (int)cols);
  }
  m = mxGetNumberOfElements(a) ? mxGetM(a) : 0;
  v = mxGetPr(a);
  out = (double*)mxMalloc((m * cols + 1) * sizeof(double));
  for (i = 0; i < m; ++i)
    for (j = 0; j < cols; ++j) out[i * cols + j] = v[i + j * m];
  *n = m;
  return out;
}

static int is_text(const mxArray* a, const char* text) {
  char buf[32];
  if (!mxIsChar(a) || mxGetString(a, buf, sizeof buf) != 0) return 0;
  return strcmp(buf, text) == 0;
}

/* -- outputs ----------------------------------------------------------------------------- */

/* A row-major C grid as a latCount x lonCount matrix, and its axes. */
static void grid_out(double* g, const int32_t dims[2], const GridRegion* r, double step,
                     int nlhs, mxArray* plhs[]) {
  size_t i, j, nr, nc;
  double* o;
  if (g == NULL) mexErrMsgIdAndTxt("quorvane:noResult", "the grid could not be formed "
                                   "(a region without rows, a zero or NaN step, or no memory)");
  nr = (size_t)dims[0];
  nc = (size_t)dims[1];
  plhs[0] = mxCreateDoubleMatrix(nr, nc, mxREAL);
  o = mxGetPr(plhs[0]);
  for (i = 0; i < nr; ++i)
    for (j = 0; j < nc; ++j) o[i + j * nr] = g[i * nc + j];
  freeBuff(g);
  if (nlhs > 1) {
    double x = r->latMin;
    plhs[1] = mxCreateDoubleMatrix(nr, 1, mxREAL);
    o = mxGetPr(plhs[1]);
    for (i = 0; i < nr; ++i, x += step) o[i] = x;
  }
  if (nlhs > 2) {
    double x = r->lonMin;
    plhs[2] = mxCreateDoubleMatrix(1, nc, mxREAL);
    o = mxGetPr(plhs[2]);
    for (j = 0; j < nc; ++j, x += step) o[j] = x;
  }
}

/* A contour of (lon, lat) pairs as a 629 x 2 matrix [lon lat]. */
static mxArray* contour_out(double* c, int32_t count) {
  size_t k, n;
  mxArray* a;
  double* o;
  if (c == NULL) mexErrMsgIdAndTxt("quorvane:noResult", "the contour could not be formed");
  n = (size_t)count / 2;
  a = mxCreateDoubleMatrix(n, 2, mxREAL);
  o = mxGetPr(a);
  for (k = 0; k < n; ++k) {
    o[k] = c[2 * k];
    o[k + n] = c[2 * k + 1];
  }
  freeBuff(c);
  return a;
}

/* 9 * n row-major covariances as a 3 x 3 x n array. */
static mxArray* covariances_out(const double* P, size_t n) {
  mwSize d[3];
  size_t k, r, c;
  mxArray* a;
  double* o;
  d[0] = 3; d[1] = 3; d[2] = n;
  a = mxCreateNumericArray(3, d, mxDOUBLE_CLASS, mxREAL);
  o = mxGetPr(a);
  for (k = 0; k < n; ++k)
    for (r = 0; r < 3; ++r)
      for (c = 0; c < 3; ++c) o[9 * k + r + 3 * c] = P[9 * k + 3 * r + c];
  return a;
}

/* -- the constellation as a struct ------------------------------------------------------- */

typedef struct Constellation {
  ConstellationDescription d;
  ConstellationSight sight;
  ConstellationWithParts withParts;
  const ConstellationDescription* desc; /* d, or withParts' description with the sight part */
  ConstellationSensor* sensors;
  ConstellationMeasurement* measurements;
  ConstellationReference* references;
} Constellation;

static const mxArray* field(const mxArray* s, mwIndex k, const char* name, int required,
                            const char* what) {
  const mxArray* f = mxGetField(s, k, name);
  if (f == NULL && required) {
    mexErrMsgIdAndTxt("quorvane:badArgument", "%s %d has no field '%s'", what, (int)k + 1, name);
  }
  return f;
}

static double field_num(const mxArray* s, mwIndex k, const char* name, double fallback,
                        const char* what) {
  const mxArray* f = field(s, k, name, 0, what);
  if (f == NULL || mxIsEmpty(f)) return fallback;
  return num(f, name);
}

static void constellation_in(const mxArray* c, Constellation* out) {
  const mxArray *s, *m, *r, *noise;
  size_t k, ns, nm, nr;
  if (!mxIsStruct(c) || mxGetNumberOfElements(c) != 1) {
    bad("%s must be a 1 x 1 struct with fields sensors, measurements (and optional references, "
        "noise, height, sigmaHeight)", "the constellation");
  }
  s = mxGetField(c, 0, "sensors");
  m = mxGetField(c, 0, "measurements");
  r = mxGetField(c, 0, "references");
  if (s == NULL || !mxIsStruct(s)) bad("%s must be a struct array", "constellation.sensors");
  if (m == NULL || !mxIsStruct(m)) bad("%s must be a struct array", "constellation.measurements");
  if (r != NULL && !mxIsEmpty(r) && !mxIsStruct(r))
    bad("%s must be a struct array", "constellation.references");
  ns = mxGetNumberOfElements(s);
  nm = mxGetNumberOfElements(m);
  nr = (r == NULL || mxIsEmpty(r)) ? 0 : mxGetNumberOfElements(r);
  memset(out, 0, sizeof *out);
  out->sensors = (ConstellationSensor*)mxCalloc(ns + 1, sizeof(ConstellationSensor));
  out->measurements = (ConstellationMeasurement*)mxCalloc(nm + 1, sizeof(ConstellationMeasurement));
  out->references = (ConstellationReference*)mxCalloc(nr + 1, sizeof(ConstellationReference));
  for (k = 0; k < ns; ++k) {
    ConstellationSensor* e = &out->sensors[k];
    const mxArray* kind = field(s, k, "kind", 1, "sensor");
    if (is_text(kind, "satellite")) {
      const double* p = vec(field(s, k, "position", 1, "sensor"), 3, "sensor position");
      const mxArray* v = field(s, k, "velocity", 0, "sensor");
      e->kind = QUORVANE_SENSOR_SATELLITE;
      e->x = p[0]; e->y = p[1]; e->z = p[2];
      if (v != NULL && !mxIsEmpty(v)) {
        const double* w = vec(v, 3, "sensor velocity");
        e->vx = w[0]; e->vy = w[1]; e->vz = w[2];
      }
      e->sigmaPos = field_num(s, k, "sigmaPos", 0.0, "sensor");
      e->sigmaVel = field_num(s, k, "sigmaVel", 0.0, "sensor");
    } else if (is_text(kind, "ground")) {
      e->kind = QUORVANE_SENSOR_GROUND;
      e->lon = num(field(s, k, "lon", 1, "sensor"), "sensor lon");
      e->lat = num(field(s, k, "lat", 1, "sensor"), "sensor lat");
      e->height = field_num(s, k, "height", 0.0, "sensor");
    } else {
      mexErrMsgIdAndTxt("quorvane:kind", "sensor %d kind must be 'satellite' or 'ground'",
                        (int)k + 1);
    }
  }
  for (k = 0; k < nm; ++k) {
    ConstellationMeasurement* e = &out->measurements[k];
    const mxArray* kind = field(m, k, "kind", 1, "measurement");
    const double* between = vec(field(m, k, "between", 1, "measurement"), 2,
                                "measurement between");
    double ref = field_num(m, k, "reference", 0.0, "measurement");
    if (is_text(kind, "tdoa")) {
      e->kind = QUORVANE_MEASUREMENT_TDOA;
    } else if (is_text(kind, "fdoa")) {
      e->kind = QUORVANE_MEASUREMENT_FDOA;
      e->carrier = num(field(m, k, "carrier", 1, "measurement"), "measurement carrier");
    } else {
      mexErrMsgIdAndTxt("quorvane:kind", "measurement %d kind must be 'tdoa' or 'fdoa'",
                        (int)k + 1);
    }
    /* MATLAB counts from 1; 0 (or no field) is no reference. Out-of-range indices are
     * passed on for the library to name. */
    if (!(between[0] >= -1e9 && between[0] <= 1e9 && between[1] >= -1e9 && between[1] <= 1e9 &&
          ref >= -1e9 && ref <= 1e9)) {
      mexErrMsgIdAndTxt("quorvane:sensorIndex", "measurement %d: indices must be finite",
                        (int)k + 1);
    }
    e->sensorA = (int32_t)between[0] - 1;
    e->sensorB = (int32_t)between[1] - 1;
    e->reference = (int32_t)ref - 1;
    e->sigma = num(field(m, k, "sigma", 1, "measurement"), "measurement sigma");
  }
  for (k = 0; k < nr; ++k) {
    ConstellationReference* e = &out->references[k];
    e->lon = num(field(r, k, "lon", 1, "reference"), "reference lon");
    e->lat = num(field(r, k, "lat", 1, "reference"), "reference lat");
    e->height = field_num(r, k, "height", 0.0, "reference");
    e->carrier = field_num(r, k, "carrier", 0.0, "reference");
  }
  noise = mxGetField(c, 0, "noise");
  out->d.size = (int32_t)sizeof(ConstellationDescription);
  out->d.version = QUORVANE_CONSTELLATION_VERSION;
  out->d.sensorCount = (int32_t)ns;
  out->d.measurementCount = (int32_t)nm;
  out->d.referenceCount = (int32_t)nr;
  if (noise == NULL || is_text(noise, "independent")) {
    out->d.noise = QUORVANE_NOISE_INDEPENDENT;
  } else if (is_text(noise, "shared")) {
    out->d.noise = QUORVANE_NOISE_SHARED;
  } else {
    mexErrMsgIdAndTxt("quorvane:kind", "constellation.noise must be 'independent' or 'shared'");
  }
  out->d.sensors = out->sensors;
  out->d.measurements = out->measurements;
  out->d.references = out->references;
  out->d.height = field_num(c, 0, "height", 0.0, "constellation");
  out->d.sigmaHeight = field_num(c, 0, "sigmaHeight", 0.0, "constellation");
  out->desc = &out->d;
  /* An elevation mask: a line-of-sight part, the measurements each point sees. */
  if (mxGetField(c, 0, "elevationMaskDeg") != NULL &&
      !mxIsEmpty(mxGetField(c, 0, "elevationMaskDeg"))) {
    const mxArray* g = mxGetField(c, 0, "groundAlwaysInSight");
    out->sight.part.kind = QUORVANE_PART_SIGHT;
    out->sight.part.size = (int32_t)sizeof(ConstellationSight);
    out->sight.part.next = NULL;
    out->sight.elevationMaskDeg = num(mxGetField(c, 0, "elevationMaskDeg"), "elevationMaskDeg");
    out->sight.ground = (g != NULL && !mxIsEmpty(g) && mxIsLogicalScalarTrue(g))
                            ? QUORVANE_SIGHT_GROUND_ALWAYS
                            : QUORVANE_SIGHT_GROUND_MASKED;
    out->withParts.description = out->d;
    out->withParts.description.size = (int32_t)sizeof(ConstellationWithParts);
    out->withParts.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
    out->withParts.parts = &out->sight.part;
    out->desc = &out->withParts.description;
  }
}

static int32_t source_kind(const mxArray* a) {
  static const char* kNames[] = {"measurement", "receiver", "position", "velocity", "height"};
  static const int32_t kKinds[] = {QUORVANE_SOURCE_MEASUREMENT, QUORVANE_SOURCE_RECEIVER,
                                   QUORVANE_SOURCE_POSITION, QUORVANE_SOURCE_VELOCITY,
                                   QUORVANE_SOURCE_HEIGHT};
  size_t k;
  for (k = 0; k < 5; ++k)
    if (is_text(a, kNames[k])) return kKinds[k];
  bad("%s must be 'measurement', 'receiver', 'position', 'velocity' or 'height'", "sourceKind");
  return -1;
}

/* -- the entry point --------------------------------------------------------------------- */

static void args(int nrhs, int want, const char* call) {
  if (nrhs != want + 1) {
    mexErrMsgIdAndTxt("quorvane:badArgument", "%s takes %d arguments, got %d", call, want,
                      nrhs - 1);
  }
}

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  char call[48];
  const mxArray** a = prhs + 1;
  int32_t dims[2] = {0, 0}, count = 0;
  if (nrhs < 1 || !mxIsChar(prhs[0]) || mxGetString(prhs[0], call, sizeof call) != 0) {
    mexErrMsgIdAndTxt("quorvane:badArgument",
                      "the first argument is the name of a function, e.g. 'GDOP_Matrix_2X1D'");
  }
  if (strcmp(call, "GDOP_Matrix_2X1D") == 0) {
    EcefPoint s1, s2;
    GeoPoint st, ref;
    GridRegion r;
    args(nrhs, 8, call);
    s1 = ecef(a[0], "sat1"); s2 = ecef(a[1], "sat2");
    st = geo(a[2], "station"); ref = geo(a[3], "refStation"); r = region(a[4]);
    grid_out(GDOP_Matrix_2X1D(&s1, &s2, &st, &ref, &r, num(a[5], "step"), num(a[6], "sigmaTime"),
                              num(a[7], "sigmaSatPos"), dims),
             dims, &r, num(a[5], "step"), nlhs, plhs);
  } else if (strcmp(call, "GDOP_Matrix_DTFO") == 0) {
    SatState s1, s2;
    GeoPoint ref;
    GridRegion r;
    args(nrhs, 11, call);
    s1 = state(a[0], "sat1"); s2 = state(a[1], "sat2");
    ref = geo(a[2], "refStation"); r = region(a[3]);
    grid_out(GDOP_Matrix_DTFO(&s1, &s2, &ref, &r, num(a[4], "step"), num(a[5], "sigmaTime"),
                              num(a[6], "sigmaFreq"), num(a[7], "sigmaSatPos"),
                              num(a[8], "sigmaSatVel"), num(a[9], "carrierFreq"),
                              num(a[10], "refCarrierFreq"), dims),
             dims, &r, num(a[4], "step"), nlhs, plhs);
  } else if (strcmp(call, "GDOP_Matrix_2DFO") == 0) {
    SatState s1, s2, s3;
    GridRegion r;
    args(nrhs, 9, call);
    s1 = state(a[0], "sat1"); s2 = state(a[1], "sat2"); s3 = state(a[2], "sat3");
    r = region(a[3]);
    grid_out(GDOP_Matrix_2DFO(&s1, &s2, &s3, &r, num(a[4], "step"), num(a[5], "sigmaFreq"),
                              num(a[6], "sigmaSatPos"), num(a[7], "sigmaSatVel"),
                              num(a[8], "carrierFreq"), dims),
             dims, &r, num(a[4], "step"), nlhs, plhs);
  } else if (strcmp(call, "Error_Ellipse_2X1D") == 0) {
    EcefPoint s1, s2;
    GeoPoint st, ref, t;
    double* c;
    args(nrhs, 8, call);
    s1 = ecef(a[0], "sat1"); s2 = ecef(a[1], "sat2");
    st = geo(a[2], "station"); ref = geo(a[3], "refStation"); t = geo(a[4], "target");
    c = Error_Ellipse_2X1D(&s1, &s2, &st, &ref, &t, num(a[5], "sigmaTime"),
                           num(a[6], "sigmaSatPos"), num(a[7], "probability"), &count);
    plhs[0] = contour_out(c, count);
  } else if (strcmp(call, "Error_Ellipse_DTFO") == 0) {
    SatState s1, s2;
    GeoPoint ref, t;
    double* c;
    args(nrhs, 11, call);
    s1 = state(a[0], "sat1"); s2 = state(a[1], "sat2");
    ref = geo(a[2], "refStation"); t = geo(a[3], "target");
    c = Error_Ellipse_DTFO(&s1, &s2, &ref, &t, num(a[4], "sigmaTime"), num(a[5], "sigmaFreq"),
                           num(a[6], "sigmaSatPos"), num(a[7], "sigmaSatVel"),
                           num(a[8], "carrierFreq"), num(a[9], "refCarrierFreq"),
                           num(a[10], "probability"), &count);
    plhs[0] = contour_out(c, count);
  } else if (strcmp(call, "Error_Ellipse_2DFO") == 0) {
    SatState s1, s2, s3;
    GeoPoint t;
    double* c;
    args(nrhs, 9, call);
    s1 = state(a[0], "sat1"); s2 = state(a[1], "sat2"); s3 = state(a[2], "sat3");
    t = geo(a[3], "target");
    c = Error_Ellipse_2DFO(&s1, &s2, &s3, &t, num(a[4], "sigmaFreq"), num(a[5], "sigmaSatPos"),
                           num(a[6], "sigmaSatVel"), num(a[7], "carrierFreq"),
                           num(a[8], "probability"), &count);
    plhs[0] = contour_out(c, count);
  } else if (strcmp(call, "Covariance_Points_2X1D") == 0 ||
             strcmp(call, "Covariance_Points_DTFO") == 0 ||
             strcmp(call, "Covariance_Points_2DFO") == 0) {
    size_t n;
    double *ll, *P;
    int32_t st;
    /* The index of lonLat among the arguments. */
    int last = strcmp(call, "Covariance_Points_2X1D") == 0   ? 6
               : strcmp(call, "Covariance_Points_DTFO") == 0 ? 9
                                                             : 7;
    args(nrhs, last + 1, call);
    ll = rows(a[last], 2, &n, "lonLat");
    P = (double*)mxMalloc((9 * n + 1) * sizeof(double));
    if (last == 6) {
      EcefPoint s1 = ecef(a[0], "sat1"), s2 = ecef(a[1], "sat2");
      GeoPoint sta = geo(a[2], "station"), ref = geo(a[3], "refStation");
      st = Covariance_Points_2X1D(&s1, &s2, &sta, &ref, num(a[4], "sigmaTime"),
                                  num(a[5], "sigmaSatPos"), ll, (int64_t)n, P);
    } else if (last == 9) {
      SatState s1 = state(a[0], "sat1"), s2 = state(a[1], "sat2");
      GeoPoint ref = geo(a[2], "refStation");
      st = Covariance_Points_DTFO(&s1, &s2, &ref, num(a[3], "sigmaTime"), num(a[4], "sigmaFreq"),
                                  num(a[5], "sigmaSatPos"), num(a[6], "sigmaSatVel"),
                                  num(a[7], "carrierFreq"), num(a[8], "refCarrierFreq"), ll,
                                  (int64_t)n, P);
    } else {
      SatState s1 = state(a[0], "sat1"), s2 = state(a[1], "sat2"), s3 = state(a[2], "sat3");
      st = Covariance_Points_2DFO(&s1, &s2, &s3, num(a[3], "sigmaFreq"), num(a[4], "sigmaSatPos"),
                                  num(a[5], "sigmaSatVel"), num(a[6], "carrierFreq"), ll,
                                  (int64_t)n, P);
    }
    check(st, call);
    plhs[0] = covariances_out(P, n);
  } else if (strcmp(call, "Ellipse_Parameters") == 0) {
    static const char* kFields[] = {"eastVariance", "northVariance", "eastNorthCovariance",
                                    "sigmaMajor",   "sigmaMinor",    "phi",
                                    "kappa",        "azimuthDeg",    "cep50",
                                    "r95"};
    const double* p;
    double P[9];
    GeoPoint t;
    EllipseParameters e;
    const double* v;
    int k, r, c;
    args(nrhs, 3, call);
    p = vec(a[0], 9, "P (3 x 3)");
    for (r = 0; r < 3; ++r)
      for (c = 0; c < 3; ++c) P[3 * r + c] = p[r + 3 * c];
    t = geo(a[1], "target");
    check(Ellipse_Parameters(P, &t, num(a[2], "probability"), &e), call);
    plhs[0] = mxCreateStructMatrix(1, 1, 10, kFields);
    v = &e.eastVariance;
    for (k = 0; k < 10; ++k) mxSetField(plhs[0], 0, kFields[k], mxCreateDoubleScalar(v[k]));
  } else if (strcmp(call, "Library_Version") == 0) {
    int32_t v[3];
    double* o;
    args(nrhs, 0, call);
    check(Library_Version(&v[0], &v[1], &v[2]), call);
    plhs[0] = mxCreateDoubleMatrix(1, 3, mxREAL);
    o = mxGetPr(plhs[0]);
    o[0] = v[0]; o[1] = v[1]; o[2] = v[2];
  } else if (strcmp(call, "Elevation_Points") == 0 || strcmp(call, "Visibility_Points") == 0) {
    int vis = call[0] == 'V';
    size_t ns, np, k, j;
    double *sx, *ll;
    EcefPoint* sens;
    args(nrhs, vis ? 4 : 3, call);
    sx = rows(a[0], 3, &ns, "sensors");
    ll = rows(a[1], 2, &np, "lonLat");
    if (ns > 0x7fffffff || np > 0x7fffffff) bad("%s has too many rows", "a point list");
    sens = (EcefPoint*)mxMalloc((ns + 1) * sizeof(EcefPoint));
    for (k = 0; k < ns; ++k) {
      sens[k].x = sx[3 * k]; sens[k].y = sx[3 * k + 1]; sens[k].z = sx[3 * k + 2];
    }
    if (vis) {
      uint8_t* v = (uint8_t*)mxMalloc(np + 1);
      mxLogical* o;
      check(Visibility_Points(sens, (int32_t)ns, ll, (int32_t)np, num(a[2], "height"),
                              num(a[3], "elevationMaskDeg"), v),
            call);
      plhs[0] = mxCreateLogicalMatrix(np, 1);
      o = mxGetLogicals(plhs[0]);
      for (k = 0; k < np; ++k) o[k] = v[k] != 0;
    } else {
      double* e = (double*)mxMalloc((ns * np + 1) * sizeof(double));
      double* o;
      check(Elevation_Points(sens, (int32_t)ns, ll, (int32_t)np, num(a[2], "height"), e), call);
      plhs[0] = mxCreateDoubleMatrix(np, ns, mxREAL);
      o = mxGetPr(plhs[0]);
      for (k = 0; k < np; ++k)
        for (j = 0; j < ns; ++j) o[k + j * np] = e[k * ns + j];
    }
  } else if (strcmp(call, "Check_Constellation") == 0) {
    Constellation c;
    args(nrhs, 1, call);
    constellation_in(a[0], &c);
    plhs[0] = mxCreateDoubleScalar((double)Check_Constellation(c.desc));
  } else if (strcmp(call, "GDOP_Matrix_Constellation") == 0) {
    Constellation c;
    GridRegion r;
    double* g;
    args(nrhs, 3, call);
    constellation_in(a[0], &c);
    r = region(a[1]);
    check(Check_Constellation(c.desc), call);
    g = GDOP_Matrix_Constellation(c.desc, &r, num(a[2], "step"), dims);
    grid_out(g, dims, &r, num(a[2], "step"), nlhs, plhs);
  } else if (strcmp(call, "Error_Ellipse_Constellation") == 0) {
    Constellation c;
    GeoPoint t;
    double* e;
    args(nrhs, 3, call);
    constellation_in(a[0], &c);
    t = geo(a[1], "target");
    check(Check_Constellation(c.desc), call);
    e = Error_Ellipse_Constellation(c.desc, &t, num(a[2], "probability"), &count);
    plhs[0] = contour_out(e, count);
  } else if (strcmp(call, "Covariance_Points_Constellation") == 0 ||
             strcmp(call, "Budget_Points_Constellation") == 0) {
    int budget = call[0] == 'B';
    Constellation c;
    size_t n;
    double *ll, *P;
    args(nrhs, budget ? 4 : 2, call);
    constellation_in(a[0], &c);
    ll = rows(a[1], 2, &n, "lonLat");
    P = (double*)mxMalloc((9 * n + 1) * sizeof(double));
    if (budget) {
      int32_t kind = source_kind(a[2]);
      double index = num(a[3], "sourceIndex");
      if (!(index >= -1e9 && index <= 1e9)) bad("%s must be finite", "sourceIndex");
      check(Budget_Points_Constellation(c.desc, ll, (int64_t)n, kind,
                                        kind == QUORVANE_SOURCE_HEIGHT ? 0 : (int32_t)index - 1,
                                        P),
            call);
    } else {
      check(Covariance_Points_Constellation(c.desc, ll, (int64_t)n, P), call);
    }
    plhs[0] = covariances_out(P, n);
  } else if (strcmp(call, "Measurements_Used_Constellation") == 0) {
    Constellation c;
    size_t n, k;
    double *ll, *o;
    int32_t* used;
    args(nrhs, 2, call);
    constellation_in(a[0], &c);
    ll = rows(a[1], 2, &n, "lonLat");
    used = (int32_t*)mxMalloc((n + 1) * sizeof(int32_t));
    check(Measurements_Used_Constellation(c.desc, ll, (int64_t)n, used), call);
    plhs[0] = mxCreateDoubleMatrix(n, 1, mxREAL);
    o = mxGetPr(plhs[0]);
    for (k = 0; k < n; ++k) o[k] = used[k];
  } else if (strcmp(call, "Signal_Sigmas") == 0) {
    static const char* kFields[] = {"sigmaTime", "sigmaFreq", "effectiveSnrDb", "outputSnrDb",
                                    "aboveThreshold"};
    SignalSigmas ss;
    double rmsB = QUORVANE_FLAT_RMS_FACTOR, rmsT = QUORVANE_FLAT_RMS_FACTOR;
    double threshold = QUORVANE_DEFAULT_THRESHOLD_DB;
    if (nrhs != 5 && nrhs != 8) {
      mexErrMsgIdAndTxt("quorvane:badArgument", "Signal_Sigmas takes snr1Db, snr2Db, bandwidth, "
                        "integrationTime[, rmsBandwidthFactor, rmsDurationFactor, thresholdDb]");
    }
    if (nrhs == 8) {
      rmsB = num(a[4], "rmsBandwidthFactor");
      rmsT = num(a[5], "rmsDurationFactor");
      threshold = num(a[6], "thresholdDb");
    }
    check(Signal_Sigmas(num(a[0], "snr1Db"), num(a[1], "snr2Db"), num(a[2], "bandwidth"),
                        num(a[3], "integrationTime"), rmsB, rmsT, threshold, &ss),
          call);
    plhs[0] = mxCreateStructMatrix(1, 1, 5, kFields);
    mxSetField(plhs[0], 0, "sigmaTime", mxCreateDoubleScalar(ss.sigmaTime));
    mxSetField(plhs[0], 0, "sigmaFreq", mxCreateDoubleScalar(ss.sigmaFreq));
    mxSetField(plhs[0], 0, "effectiveSnrDb", mxCreateDoubleScalar(ss.effectiveSnrDb));
    mxSetField(plhs[0], 0, "outputSnrDb", mxCreateDoubleScalar(ss.outputSnrDb));
    mxSetField(plhs[0], 0, "aboveThreshold", mxCreateLogicalScalar(ss.aboveThreshold != 0));
  } else {
    mexErrMsgIdAndTxt("quorvane:badArgument", "no function '%s' in quorvane", call);
  }
}
