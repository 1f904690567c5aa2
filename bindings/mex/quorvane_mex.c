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
 * m^2). A constellation is a struct with its optional parts as fields (docs/bindings.md).
 * Every library buffer is released inside with freeBuff; every failure is one line that
 * starts with the export's name, under the identifier quorvane:<status> for a failing
 * status, quorvane:badArgument for a bad argument and quorvane:noResult for a call that
 * produced nothing. Arrays taken with mxMalloc are released by the host on error. */
#include "mex.h"

#include <quorvane.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* -- errors ------------------------------------------------------------------------------ */

/* The export being called: every message starts with it (NULL before it is known). */
static const char* g_call = NULL;

/* One line, "EXPORT: what went wrong", under an identifier. (Octave puts the MEX file's
 * own name in front of it, MATLAB in the line above.) */
static void fail(const char* id, const char* fmt, ...) {
  /* Longer messages are cut to 511 characters; vsnprintf always ends the text with a zero. */
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  /* Neither call returns: the host abandons the MEX function here. So the second is reached only
     when g_call is set, and callers of fail need no return after it. The text goes through "%s" so
     that a percent sign in it is not read as a format. */
  if (g_call == NULL) mexErrMsgIdAndTxt(id, "%s", text);
  mexErrMsgIdAndTxt(id, "%s: %s", g_call, text);
}

#define BAD "quorvane:badArgument"

static void check(int32_t status) {
  /* One row per known status. A status that is not in the table still raises an error, through the
     last line of the function, so a code added to the library is reported by number until it gets
     a row here. */
  static const struct {
    int32_t code;
    const char* id;
    const char* name;
    const char* text;
  } kStatus[] = {
      {QUORVANE_ERROR_NULL_POINTER, "quorvane:nullPointer", "QUORVANE_ERROR_NULL_POINTER",
       "a required argument is missing"},
      {QUORVANE_ERROR_NEGATIVE_COUNT, "quorvane:negativeCount", "QUORVANE_ERROR_NEGATIVE_COUNT",
       "a count is negative"},
      {QUORVANE_ERROR_INTERNAL, "quorvane:internal", "QUORVANE_ERROR_INTERNAL",
       "an internal failure"},
      {QUORVANE_ERROR_VERSION, "quorvane:version", "QUORVANE_ERROR_VERSION",
       "the description's size or version"},
      {QUORVANE_ERROR_NO_MEASUREMENTS, "quorvane:noMeasurements", "QUORVANE_ERROR_NO_MEASUREMENTS",
       "no measurement"},
      {QUORVANE_ERROR_TOO_MANY, "quorvane:tooMany", "QUORVANE_ERROR_TOO_MANY",
       "more entries than the library accepts"},
      {QUORVANE_ERROR_KIND, "quorvane:kind", "QUORVANE_ERROR_KIND",
       "an unknown or unsupported sensor, measurement, noise or start kind"},
      {QUORVANE_ERROR_SENSOR_INDEX, "quorvane:sensorIndex", "QUORVANE_ERROR_SENSOR_INDEX",
       "a measurement names a sensor that does not exist, or the same sensor twice"},
      {QUORVANE_ERROR_REFERENCE_INDEX, "quorvane:referenceIndex", "QUORVANE_ERROR_REFERENCE_INDEX",
       "a measurement names a reference that does not exist"},
      {QUORVANE_ERROR_FIXED_FDOA, "quorvane:fixedFdoa", "QUORVANE_ERROR_FIXED_FDOA",
       "a frequency difference between two ground receivers"},
      {QUORVANE_ERROR_SIGMA, "quorvane:sigma", "QUORVANE_ERROR_SIGMA",
       "a standard deviation is negative or not finite"},
      {QUORVANE_ERROR_SHARED_SIGMA, "quorvane:sharedSigma", "QUORVANE_ERROR_SHARED_SIGMA",
       "shared noise: differences sharing a sensor give it different sigmas or signal terms"},
      {QUORVANE_ERROR_SOURCE, "quorvane:source", "QUORVANE_ERROR_SOURCE",
       "an error source the description does not have"},
      {QUORVANE_ERROR_SIGNAL, "quorvane:signal", "QUORVANE_ERROR_SIGNAL",
       "a signal term out of its range"},
      {QUORVANE_ERROR_PART, "quorvane:part", "QUORVANE_ERROR_PART",
       "an optional part of the description is malformed or not accepted here"},
      {QUORVANE_ERROR_NO_SIGNAL, "quorvane:noSignal", "QUORVANE_ERROR_NO_SIGNAL",
       "the description has no signal"},
  };
  size_t k;
  /* The only way back to the caller. After check the code may rely on the outputs, because any
     other status has raised an error. */
  if (status == QUORVANE_OK) return;
  for (k = 0; k < sizeof kStatus / sizeof kStatus[0]; ++k) {
    if (kStatus[k].code == status) {
      fail(kStatus[k].id, "%s (%s, status %d)", kStatus[k].text, kStatus[k].name, (int)status);
    }
  }
  fail("quorvane:status", "status %d", (int)status);
}

/* -- inputs ------------------------------------------------------------------------------ */

static const double* vec(const mxArray* a, size_t n, const char* what) {
  /* The null test comes first so that a field lookup that found nothing can be passed straight in.
     Only the number of elements is compared, not the shape: a 3 x 1 column is as good as a 1 x 3
     row. */
  if (a == NULL || !mxIsDouble(a) || mxIsComplex(a) || mxIsSparse(a) ||
      mxGetNumberOfElements(a) != n) {
    if (n == 1) fail(BAD, "%s must be a real double scalar", what);
    fail(BAD, "%s must be a real double vector of %d values", what, (int)n);
  }
  /* Points at the host's own data, column-major for a matrix. It must be neither written to nor
     freed. */
  return mxGetPr(a);
}

static double num(const mxArray* a, const char* what) { return vec(a, 1, what)[0]; }

/* A whole number that fits an int32_t (negative counts go on to the library to name). */
static int32_t whole(const mxArray* a, const char* what) {
  double v = num(a, what);
  /* The negated test also rejects NaN, which equals nothing, and infinity, which equals its own
     floor but fails the range. The bounds make the cast below well defined. */
  if (!(v == floor(v) && v >= -2147483648.0 && v <= 2147483647.0)) {
    fail(BAD, "%s must be a whole number, got %g", what, v);
  }
  return (int32_t)v;
}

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
  /* Longitude comes first, and vec checks only the count, so a caller's swapped pair would not be
     noticed here. */
  p.lon = v[0]; p.lat = v[1]; p.height = v[2];
  return p;
}

static GridRegion region(const mxArray* a) {
  const double* v = vec(a, 4, "region [latMin latMax lonMin lonMax]");
  GridRegion r;
  r.latMin = v[0]; r.latMax = v[1]; r.lonMin = v[2]; r.lonMax = v[3];
  return r;
}

/* An N x cols double matrix, copied row by row into a C array (freed with mxFree). */
static double* rows(const mxArray* a, size_t cols, size_t* n, const char* what) {
  size_t i, j, m;
  const double* v;
  double* out;
  /* An empty array of any shape passes as zero rows, so a plain [], which is 0 x 0, works as an
     empty list even though it does not have cols columns. */
  if (a == NULL || !mxIsDouble(a) || mxIsComplex(a) || mxIsSparse(a) ||
      mxGetNumberOfDimensions(a) != 2 || (mxGetNumberOfElements(a) > 0 && mxGetN(a) != cols)) {
    fail(BAD, "%s must be a real N x %d double matrix", what, (int)cols);
  }
  /* Taken as 0 for every empty array because a 5 x 0 matrix would otherwise report five rows with
     no data behind them. */
  m = mxGetNumberOfElements(a) ? mxGetM(a) : 0;
  v = mxGetPr(a);
  /* The extra element keeps the request above zero bytes when there are no rows. The other
     allocations in this gateway add one for the same reason. */
  out = (double*)mxMalloc((m * cols + 1) * sizeof(double));
  /* The host stores columns one after another. In a 3 x 2 list the second point's latitude is v[1
     + 1 * 3] = v[4] and goes to out[1 * 2 + 1] = out[3]. */
  for (i = 0; i < m; ++i)
    for (j = 0; j < cols; ++j) out[i * cols + j] = v[i + j * m];
  *n = m;
  return out;
}

static int is_text(const mxArray* a, const char* text) {
  char buf[32];
  /* mxGetString reports failure when the text does not fit the buffer, so a string of 32
     characters or more counts as different and is never compared in truncated form. An absent or
     non-text value is different as well. */
  if (a == NULL || !mxIsChar(a) || mxGetString(a, buf, sizeof buf) != 0) return 0;
  return strcmp(buf, text) == 0;
}

/* -- outputs ----------------------------------------------------------------------------- */

/* A row-major C grid as a latCount x lonCount matrix, and its axes. */
static void grid_out(double* g, const int32_t dims[2], const GridRegion* r, double step,
                     int nlhs, mxArray* plhs[]) {
  size_t i, j, nr, nc;
  double* o;
  /* The gateway's one test for a map that was not formed. It must come before dims is read, and it
     lets callers pass the export's result on unchecked. */
  if (g == NULL) fail("quorvane:noResult", "the grid could not be formed (a region without rows, "
                      "a zero or NaN step, or no memory)");
  nr = (size_t)dims[0];
  nc = (size_t)dims[1];
  plhs[0] = mxCreateDoubleMatrix(nr, nc, mxREAL);
  o = mxGetPr(plhs[0]);
  /* Row-major to column-major: in a 2 x 3 grid, row 0 column 2 is g[2] and goes to o[0 + 2 * 2] =
     o[4]. */
  for (i = 0; i < nr; ++i)
    for (j = 0; j < nc; ++j) o[i + j * nr] = g[i * nc + j];
  /* grid_out takes over g. The host reclaims only mx memory by itself, so the library's buffer has
     to be given back explicitly once it is copied. */
  freeBuff(g);
  /* The axes are built only when asked for. Each value is the previous one plus step, the same
     accumulation sweep and regionPoints use; latMin + i * step could differ in the last bits. */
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
  if (c == NULL) fail("quorvane:noResult", "the contour could not be formed");
  /* The count is of doubles, not points: 1258 values make the 629 rows. */
  n = (size_t)count / 2;
  a = mxCreateDoubleMatrix(n, 2, mxREAL);
  o = mxGetPr(a);
  /* Interleaved pairs are split into two columns, the longitudes in the first n elements and the
     latitudes in the next n. */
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
  /* With no points the array is 3 x 3 x 0, so the caller still gets the expected shape. */
  d[0] = 3; d[1] = 3; d[2] = n;
  a = mxCreateNumericArray(3, d, mxDOUBLE_CLASS, mxREAL);
  o = mxGetPr(a);
  /* Each block of nine is converted on its own: for the first point, row 0 column 2 is P[2] and
     goes to o[0 + 3 * 2] = o[6]. */
  for (k = 0; k < n; ++k)
    for (r = 0; r < 3; ++r)
      for (c = 0; c < 3; ++c) o[9 * k + r + 3 * c] = P[9 * k + 3 * r + c];
  return a;
}

/* A 1 x 1 struct of the given fields, from consecutive doubles. */
static mxArray* record_out(const char** names, int n, const double* v) {
  mxArray* s = mxCreateStructMatrix(1, 1, n, names);
  int k;
  /* The k-th name labels the k-th double, so the caller's name list must follow the order of the
     values. The struct takes ownership of each scalar, which must not be destroyed separately. */
  for (k = 0; k < n; ++k) mxSetField(s, 0, names[k], mxCreateDoubleScalar(v[k]));
  return s;
}

/* -- the constellation as a struct ------------------------------------------------------- */

typedef struct Constellation {
  /* Everything the library reads for one description, kept together for the length of one call.
     desc and the links between the parts point into this same object, so it must not be copied or
     moved after constellation_in has filled it. */
  ConstellationDescription d;
  ConstellationSight sight;
  ConstellationSignal signal;
  ConstellationSatelliteCovariance satCov;
  ConstellationWithParts withParts;
  const ConstellationDescription* desc; /* d, or withParts' description with its parts */
  /* These arrays come from mxCalloc and are not freed by hand: the host releases them when the MEX
     function ends, normally or by an error. */
  ConstellationSensor* sensors;
  ConstellationMeasurement* measurements;
  ConstellationReference* references;
  ConstellationSignalTerms* terms;
  ConstellationLink* links;
  /* 36 values for each sensor, in sensor order, including sensors without a covariance; given
     holds 1 for those that have one. */
  double* covariances;
  int32_t* given;
} Constellation;

static const mxArray* field(const mxArray* s, mwIndex k, const char* name, int required,
                            const char* what) {
  /* Returns NULL only for an absent optional field. A field that exists but is empty is returned,
     and the callers decide what that means. Messages count elements from 1, as the user does. */
  const mxArray* f = mxGetField(s, k, name);
  if (f == NULL && required) fail(BAD, "%s %d has no field '%s'", what, (int)k + 1, name);
  return f;
}

static double field_num(const mxArray* s, mwIndex k, const char* name, double fallback,
                        const char* what) {
  char label[64];
  const mxArray* f = field(s, k, name, 0, what);
  /* Empty has to mean absent: all elements of a struct array share the same fields, so one that
     was never set for a given element is there as []. */
  if (f == NULL || mxIsEmpty(f)) return fallback;
  snprintf(label, sizeof label, "%s %d %s", what, (int)k + 1, name);
  return num(f, label);
}

static double field_required(const mxArray* s, mwIndex k, const char* name, const char* what) {
  char label[64];
  snprintf(label, sizeof label, "%s %d %s", what, (int)k + 1, name);
  /* An empty value is rejected here, unlike in field_num, because num wants exactly one element. */
  return num(field(s, k, name, 1, what), label);
}

/* A struct's fields must be among the names given: a misspelt one would be a default. */
static void known_fields(const mxArray* s, const char* const* names, size_t n, const char* what) {
  /* The names belong to the whole struct array, so one pass covers all of its elements. */
  int f, count = mxGetNumberOfFields(s);
  size_t k;
  for (f = 0; f < count; ++f) {
    const char* name = mxGetFieldNameByNumber(s, f);
    /* Stops at the first match, so k reaches n only when the name is not in the list. */
    for (k = 0; k < n && strcmp(name, names[k]) != 0; ++k) {
    }
    if (k == n) fail(BAD, "%s has no field '%s'", what, name);
  }
}

/* A 1-based index (0 for none) as the library's 0-based one (-1 for none). */
static int32_t index_in(double v, size_t k, const char* what) {
  /* Rejects fractions and NaN, and keeps the cast and the subtraction far inside int32_t. Then 3
     becomes 2 and 0 becomes -1; a negative input such as -1 becomes -2 and is passed on. */
  if (!(v == floor(v) && v >= -1e9 && v <= 1e9)) {
    fail("quorvane:sensorIndex", "measurement %d: the %s must be whole numbers", (int)k + 1, what);
  }
  return (int32_t)v - 1;
}

/* The signal part: the emitter (eirp dBW, carrier Hz), one set of terms per measurement
 * (or one for all), one link per sensor. */
static void signal_in(const mxArray* g, size_t ns, size_t nm, Constellation* out) {
  static const char* const kFields[] = {"eirp", "carrier", "terms", "links"};
  static const char* const kTerms[] = {"bandwidth", "integrationTime", "rmsBandwidthFactor",
                                       "rmsDurationFactor", "thresholdDb"};
  static const char* const kLinks[] = {"gOverT", "fixedLoss", "downlinkCn0"};
  const mxArray *t, *l;
  size_t k, nt, nl;
  if (!mxIsStruct(g) || mxGetNumberOfElements(g) != 1) {
    fail(BAD, "constellation.signal must be a 1 x 1 struct with fields eirp, carrier, terms, "
              "links");
  }
  /* Names are checked before any value is read, so a misspelt optional field is reported and does
     not quietly become its default. */
  known_fields(g, kFields, 4, "constellation.signal");
  t = mxGetField(g, 0, "terms");
  l = mxGetField(g, 0, "links");
  if (t == NULL || !mxIsStruct(t)) fail(BAD, "constellation.signal.terms must be a struct array");
  if (l != NULL && !mxIsEmpty(l) && !mxIsStruct(l)) {
    fail(BAD, "constellation.signal.links must be a struct array");
  }
  nt = mxGetNumberOfElements(t);
  /* Missing or empty links count as none, which the test against ns accepts only when there are no
     sensors. */
  nl = (l == NULL || mxIsEmpty(l)) ? 0 : mxGetNumberOfElements(l);
  if (nt != 1 && nt != nm) {
    fail(BAD, "constellation.signal.terms must hold 1 entry or one per measurement (%d), got %d",
         (int)nm, (int)nt);
  }
  if (nl != ns) {
    fail(BAD, "constellation.signal.links must hold one entry per sensor (%d), got %d", (int)ns,
         (int)nl);
  }
  known_fields(t, kTerms, 5, "constellation.signal.terms");
  if (nl > 0) known_fields(l, kLinks, 3, "constellation.signal.links");
  /* The library gets one entry per measurement, even when the caller gave a single one for all of
     them. */
  out->terms = (ConstellationSignalTerms*)mxCalloc(nm + 1, sizeof(ConstellationSignalTerms));
  out->links = (ConstellationLink*)mxCalloc(ns + 1, sizeof(ConstellationLink));
  for (k = 0; k < nm; ++k) {
    ConstellationSignalTerms* e = &out->terms[k];
    /* With one given entry and three measurements, j stays 0 and the entry is written to terms[0],
       terms[1] and terms[2]. Otherwise entry k belongs to measurement k. */
    mwIndex j = nt == 1 ? 0 : k;
    e->bandwidth = field_required(t, j, "bandwidth", "signal term");
    e->integrationTime = field_required(t, j, "integrationTime", "signal term");
    e->rmsBandwidthFactor =
        field_num(t, j, "rmsBandwidthFactor", QUORVANE_FLAT_RMS_FACTOR, "signal term");
    e->rmsDurationFactor =
        field_num(t, j, "rmsDurationFactor", QUORVANE_FLAT_RMS_FACTOR, "signal term");
    e->thresholdDb = field_num(t, j, "thresholdDb", QUORVANE_DEFAULT_THRESHOLD_DB, "signal term");
  }
  for (k = 0; k < nl; ++k) {
    ConstellationLink* e = &out->links[k];
    e->gOverT = field_required(l, k, "gOverT", "signal link");
    e->fixedLoss = field_num(l, k, "fixedLoss", 0.0, "signal link");
    e->downlinkCn0 = field_num(l, k, "downlinkCn0", mxGetInf(), "signal link");
  }
  /* The head that each optional part carries: which part it is, its size, and the next part in the
     chain. The link stays NULL here, and constellation_in sets it once it knows which parts are
     present. */
  out->signal.part.kind = QUORVANE_PART_SIGNAL;
  out->signal.part.size = (int32_t)sizeof(ConstellationSignal);
  out->signal.part.next = NULL;
  out->signal.terms = out->terms;
  out->signal.links = out->links;
  /* If the field is missing, mxGetField gives NULL, and vec, reached through num, turns that into
     an error that names the field. */
  out->signal.eirp = num(mxGetField(g, 0, "eirp"), "constellation.signal.eirp");
  out->signal.carrier = num(mxGetField(g, 0, "carrier"), "constellation.signal.carrier");
}

static void constellation_in(const mxArray* c, Constellation* out) {
  const mxArray *s, *m, *r, *noise, *mask, *signal;
  ConstellationPart* parts[3];
  size_t k, ns, nm, nr, np = 0;
  int angles = 0, anyCov = 0;
  if (c == NULL || !mxIsStruct(c) || mxGetNumberOfElements(c) != 1) {
    fail(BAD, "the constellation must be a 1 x 1 struct with fields sensors, measurements (and "
              "optional references, noise, height, sigmaHeight, elevationMaskDeg, signal)");
  }
  s = mxGetField(c, 0, "sensors");
  m = mxGetField(c, 0, "measurements");
  r = mxGetField(c, 0, "references");
  if (s == NULL || !mxIsStruct(s)) fail(BAD, "constellation.sensors must be a struct array");
  if (m == NULL || !mxIsStruct(m)) fail(BAD, "constellation.measurements must be a struct array");
  if (r != NULL && !mxIsEmpty(r) && !mxIsStruct(r)) {
    fail(BAD, "constellation.references must be a struct array");
  }
  ns = mxGetNumberOfElements(s);
  nm = mxGetNumberOfElements(m);
  nr = (r == NULL || mxIsEmpty(r)) ? 0 : mxGetNumberOfElements(r);
  signal = mxGetField(c, 0, "signal");
  /* An empty signal is the same as none. This is settled before the measurements are read because
     it decides whether their sigmas are required. */
  if (signal != NULL && mxIsEmpty(signal)) signal = NULL;
  /* Has to come before the allocations below, since it clears the pointers. It also leaves all the
     optional parts empty until they are filled. */
  memset(out, 0, sizeof *out);
  /* Zeroed memory matters here: the loops below set only the fields that a sensor or measurement
     kind uses, and the rest, such as the velocity of a satellite given without one, must read as
     0. */
  out->sensors = (ConstellationSensor*)mxCalloc(ns + 1, sizeof(ConstellationSensor));
  out->measurements = (ConstellationMeasurement*)mxCalloc(nm + 1, sizeof(ConstellationMeasurement));
  out->references = (ConstellationReference*)mxCalloc(nr + 1, sizeof(ConstellationReference));
  out->covariances = (double*)mxCalloc(36 * ns + 1, sizeof(double));
  out->given = (int32_t*)mxCalloc(ns + 1, sizeof(int32_t));
  for (k = 0; k < ns; ++k) {
    ConstellationSensor* e = &out->sensors[k];
    const mxArray* kind = field(s, k, "kind", 1, "sensor");
    const mxArray* cov = field(s, k, "covariance", 0, "sensor");
    int hasCov = cov != NULL && !mxIsEmpty(cov);
    /* A kind that is not text matches neither name, so it ends in the same error as an unknown
       one. */
    if (is_text(kind, "satellite")) {
      char label[64];
      const double* p;
      const mxArray* v = field(s, k, "velocity", 0, "sensor");
      snprintf(label, sizeof label, "sensor %d position", (int)k + 1);
      p = vec(field(s, k, "position", 1, "sensor"), 3, label);
      e->kind = QUORVANE_SENSOR_SATELLITE;
      e->x = p[0]; e->y = p[1]; e->z = p[2];
      if (v != NULL && !mxIsEmpty(v)) {
        const double* w;
        snprintf(label, sizeof label, "sensor %d velocity", (int)k + 1);
        w = vec(v, 3, label);
        e->vx = w[0]; e->vy = w[1]; e->vz = w[2];
      }
      e->sigmaPos = field_num(s, k, "sigmaPos", 0.0, "sensor");
      e->sigmaVel = field_num(s, k, "sigmaVel", 0.0, "sensor");
      if (hasCov) {
        /* 6 x 6 over (x, y, z, vx, vy, vz), row-major for the library. */
        const double* w;
        size_t i, j;
        snprintf(label, sizeof label, "sensor %d covariance (6 x 6)", (int)k + 1);
        /* vec alone would accept any 36 elements, a 4 x 9 matrix included. Two dimensions, six
           rows and 36 elements together leave only 6 x 6. */
        if (mxGetNumberOfDimensions(cov) != 2 || mxGetM(cov) != 6) {
          fail(BAD, "%s must be a real 6 x 6 double matrix", label);
        }
        w = vec(cov, 36, label);
        /* Sensor k's block starts at 36 * k. For the second sensor, row 0 column 3 is w[0 + 6 * 3]
           = w[18] and goes to covariances[36 + 3] = covariances[39]. */
        for (i = 0; i < 6; ++i)
          for (j = 0; j < 6; ++j) out->covariances[36 * k + 6 * i + j] = w[i + 6 * j];
        out->given[k] = 1;
        /* One covariance is enough to add the covariance part; the given flags then tell the
           library which sensors it covers. */
        anyCov = 1;
      }
    } else if (is_text(kind, "ground")) {
      if (hasCov) fail(BAD, "sensor %d is a ground receiver: it takes no covariance", (int)k + 1);
      e->kind = QUORVANE_SENSOR_GROUND;
      e->lon = field_required(s, k, "lon", "sensor");
      e->lat = field_required(s, k, "lat", "sensor");
      e->height = field_num(s, k, "height", 0.0, "sensor");
    } else {
      fail("quorvane:kind", "sensor %d kind must be 'satellite' or 'ground'", (int)k + 1);
    }
  }
  for (k = 0; k < nm; ++k) {
    /* The two lists run in parallel and their order matters: the code below takes positions 0 and
       1 as differences and positions 2 and 3 as angles. */
    static const char* kKinds[] = {"tdoa", "fdoa", "azimuth", "elevation"};
    static const int32_t kCodes[] = {QUORVANE_MEASUREMENT_TDOA, QUORVANE_MEASUREMENT_FDOA,
                                     QUORVANE_MEASUREMENT_AZIMUTH, QUORVANE_MEASUREMENT_ELEVATION};
    ConstellationMeasurement* e = &out->measurements[k];
    const mxArray* kind = field(m, k, "kind", 1, "measurement");
    const mxArray* between = field(m, k, "between", 1, "measurement");
    /* An absent reference reads as 0, which index_in turns into -1, the library's value for none. */
    double ref = field_num(m, k, "reference", 0.0, "measurement");
    size_t j;
    char label[64];
    for (j = 0; j < 4 && !is_text(kind, kKinds[j]); ++j) {
    }
    /* The loop above ran through all four names without a match. */
    if (j == 4) {
      fail("quorvane:kind", "measurement %d kind must be 'tdoa', 'fdoa', 'azimuth' or "
                            "'elevation'", (int)k + 1);
    }
    e->kind = kCodes[j];
    /* MATLAB counts from 1; 0 (or no field) is no reference. Out-of-range indices are
     * passed on for the library to name. An angle is taken at one sensor. */
    if (j >= 2) {
      snprintf(label, sizeof label, "measurement %d between (the sensor of an angle)", (int)k + 1);
      /* An angle takes a single sensor number, so a pair in between is an error. The second sensor
         is set to -1 by hand, because the zero left by mxCalloc would name the first sensor. */
      e->sensorA = index_in(vec(between, 1, label)[0], k, "indices");
      e->sensorB = -1;
      angles = 1;
    } else {
      const double* b;
      snprintf(label, sizeof label, "measurement %d between [i j]", (int)k + 1);
      b = vec(between, 2, label);
      e->sensorA = index_in(b[0], k, "indices");
      e->sensorB = index_in(b[1], k, "indices");
    }
    e->reference = index_in(ref, k, "indices");
    /* Only a frequency difference must have a carrier. For the other kinds the field is not read
       and stays 0. */
    if (e->kind == QUORVANE_MEASUREMENT_FDOA) {
      e->carrier = field_required(m, k, "carrier", "measurement");
    }
    /* With a signal the differences' sigmas come from it (not read); an angle keeps its
     * own. */
    e->sigma = signal != NULL && j < 2 ? field_num(m, k, "sigma", 0.0, "measurement")
                                       : field_required(m, k, "sigma", "measurement");
  }
  for (k = 0; k < nr; ++k) {
    ConstellationReference* e = &out->references[k];
    e->lon = field_required(r, k, "lon", "reference");
    e->lat = field_required(r, k, "lat", "reference");
    e->height = field_num(r, k, "height", 0.0, "reference");
    e->carrier = field_num(r, k, "carrier", 0.0, "reference");
  }
  noise = mxGetField(c, 0, "noise");
  /* Size and version tell the library which layout it is given. These are the values for the plain
     description, and they are replaced in the extended copy when there are parts or angles. */
  out->d.size = (int32_t)sizeof(ConstellationDescription);
  out->d.version = QUORVANE_CONSTELLATION_VERSION;
  out->d.sensorCount = (int32_t)ns;
  out->d.measurementCount = (int32_t)nm;
  out->d.referenceCount = (int32_t)nr;
  if (noise == NULL || mxIsEmpty(noise) || is_text(noise, "independent")) {
    out->d.noise = QUORVANE_NOISE_INDEPENDENT;
  } else if (is_text(noise, "shared")) {
    out->d.noise = QUORVANE_NOISE_SHARED;
  } else {
    fail("quorvane:kind", "constellation.noise must be 'independent' or 'shared'");
  }
  out->d.sensors = out->sensors;
  out->d.measurements = out->measurements;
  out->d.references = out->references;
  out->d.height = field_num(c, 0, "height", 0.0, "constellation");
  out->d.sigmaHeight = field_num(c, 0, "sigmaHeight", 0.0, "constellation");
  /* The description without parts is the default; the last block of this function redirects desc
     when more is needed. */
  out->desc = &out->d;

  /* The optional parts: a signal, the satellites' covariances, a line-of-sight mask. */
  if (signal != NULL) {
    /* Parts are collected in the order signal, covariances, sight. There are three places that add
       one, which is what the size of the parts array allows. */
    signal_in(signal, ns, nm, out);
    parts[np++] = &out->signal.part;
  }
  if (anyCov) {
    out->satCov.part.kind = QUORVANE_PART_SATELLITE_COVARIANCE;
    out->satCov.part.size = (int32_t)sizeof(ConstellationSatelliteCovariance);
    out->satCov.part.next = NULL;
    out->satCov.covariances = out->covariances;
    out->satCov.given = out->given;
    parts[np++] = &out->satCov.part;
  }
  mask = mxGetField(c, 0, "elevationMaskDeg");
  if (mask != NULL && !mxIsEmpty(mask)) {
    /* Looked at only when a mask is given. It must be a logical true: a double 1 does not count
       and leaves ground receivers masked. */
    const mxArray* g = mxGetField(c, 0, "groundAlwaysInSight");
    out->sight.part.kind = QUORVANE_PART_SIGHT;
    out->sight.part.size = (int32_t)sizeof(ConstellationSight);
    out->sight.part.next = NULL;
    out->sight.elevationMaskDeg = num(mask, "constellation.elevationMaskDeg");
    out->sight.ground = (g != NULL && !mxIsEmpty(g) && mxIsLogicalScalarTrue(g))
                            ? QUORVANE_SIGHT_GROUND_ALWAYS
                            : QUORVANE_SIGHT_GROUND_MASKED;
    parts[np++] = &out->sight.part;
  }
  /* Parts and angles take the description of version 2. */
  if (np > 0 || angles) {
    /* Written as k + 1 < np because np is unsigned and np - 1 would wrap around when there are
       only angles and no parts. With three parts the chain is 0 to 1 to 2, and the last link stays
       NULL. */
    for (k = 0; k + 1 < np; ++k) parts[k]->next = parts[k + 1];
    /* A copy of d, so every field of d must be set before this point. Only the size and version
       differ, and the list of parts is added. */
    out->withParts.description = out->d;
    out->withParts.description.size = (int32_t)sizeof(ConstellationWithParts);
    out->withParts.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
    out->withParts.parts = np > 0 ? parts[0] : NULL;
    out->desc = &out->withParts.description;
  }
}

static int32_t source_kind(const mxArray* a) {
  /* The names and kinds are parallel lists: the position of the matching name selects the code. */
  static const char* kNames[] = {"measurement", "receiver", "position",  "velocity",
                                 "height",      "radial",   "alongTrack", "crossTrack"};
  static const int32_t kKinds[] = {QUORVANE_SOURCE_MEASUREMENT, QUORVANE_SOURCE_RECEIVER,
                                   QUORVANE_SOURCE_POSITION,    QUORVANE_SOURCE_VELOCITY,
                                   QUORVANE_SOURCE_HEIGHT,      QUORVANE_SOURCE_RADIAL,
                                   QUORVANE_SOURCE_ALONG_TRACK, QUORVANE_SOURCE_CROSS_TRACK};
  size_t k;
  for (k = 0; k < 8; ++k)
    if (is_text(a, kNames[k])) return kKinds[k];
  fail(BAD, "sourceKind must be 'measurement', 'receiver', 'position', 'velocity', 'height', "
            "'radial', 'alongTrack' or 'crossTrack'");
  /* Never reached, because fail does not return; it is there for the compiler, which expects a
     value. */
  return -1;
}

/* -- trials -------------------------------------------------------------------------------- */

/* A uint64 scalar, or a whole double in [0, 2^53]. */
static uint64_t seed_in(const mxArray* a) {
  double v;
  /* A uint64 is read directly so that all 64 bits survive. Going through a double would lose the
     low bits of seeds above 2^53. */
  if (a != NULL && mxIsUint64(a) && !mxIsComplex(a) && mxGetNumberOfElements(a) == 1) {
    return *(const uint64_t*)mxGetData(a);
  }
  v = num(a, "options.seed");
  /* Doubles hold every whole number up to 2^53 = 9007199254740992 exactly; beyond it neighbouring
     integers merge, and the seed used might not be the one typed. */
  if (!(v == floor(v) && v >= 0.0 && v <= 9007199254740992.0)) {
    fail(BAD, "options.seed must be a whole number in [0, 2^53] (or a uint64), got %g", v);
  }
  return (uint64_t)v;
}

/* An int64 scalar, or a whole double within +-2^53. */
static int64_t first_index_in(const mxArray* a) {
  double v;
  /* The same two routes as for the seed, with negative values allowed. */
  if (a != NULL && mxIsInt64(a) && !mxIsComplex(a) && mxGetNumberOfElements(a) == 1) {
    return *(const int64_t*)mxGetData(a);
  }
  v = num(a, "options.firstIndex");
  if (!(v == floor(v) && v >= -9007199254740992.0 && v <= 9007199254740992.0)) {
    fail(BAD, "options.firstIndex must be a whole number within 2^53 (or an int64), got %g", v);
  }
  return (int64_t)v;
}

static const mxArray* option(const mxArray* o, const char* name) {
  const mxArray* f = mxGetField(o, 0, name);
  /* An empty field counts as absent, so a caller can pass [] to keep a default. */
  return f == NULL || mxIsEmpty(f) ? NULL : f;
}

/* The trials' options from a struct; absent fields take the package's defaults. */
static TrialOptions options_in(const mxArray* o) {
  static const char* const kFields[] = {"trials",   "seed",     "firstIndex",      "start",
                                        "startLon", "startLat", "maxIterations",   "priorSigma",
                                        "ambiguitySigmas", "tolerance"};
  TrialOptions t;
  const mxArray* f;
  if (o == NULL || !mxIsStruct(o) || mxGetNumberOfElements(o) != 1) {
    fail(BAD, "options must be a 1 x 1 struct with the field trials (and optional seed, "
              "firstIndex, start, startLon, startLat, maxIterations, priorSigma, "
              "ambiguitySigmas, tolerance)");
  }
  known_fields(o, kFields, sizeof kFields / sizeof kFields[0], "options");
  /* Cleared first, then given its size, so no field that is not set below holds a random value. */
  memset(&t, 0, sizeof t);
  t.size = (int32_t)sizeof t;
  if (option(o, "trials") == NULL) fail(BAD, "options has no field 'trials'");
  t.trials = whole(option(o, "trials"), "options.trials");
  /* Without a seed the value is 0 and not something random, so repeated calls pass the same seed. */
  t.seed = option(o, "seed") ? seed_in(option(o, "seed")) : 0u;
  t.firstIndex = option(o, "firstIndex") ? first_index_in(option(o, "firstIndex")) : 0;
  f = option(o, "start");
  if (f == NULL || is_text(f, "prior")) {
    t.start = QUORVANE_START_PRIOR;
  } else if (is_text(f, "fixed")) {
    t.start = QUORVANE_START_FIXED;
  } else {
    fail("quorvane:kind", "options.start must be 'prior' or 'fixed'");
  }
  /* Both coordinates are demanded because the defaults below would otherwise start the search at
     longitude 0, latitude 0 without a word. With a prior start they are optional. */
  if (t.start == QUORVANE_START_FIXED &&
      (option(o, "startLon") == NULL || option(o, "startLat") == NULL)) {
    fail(BAD, "options.start 'fixed' needs startLon and startLat");
  }
  t.startLon = option(o, "startLon") ? num(option(o, "startLon"), "options.startLon") : 0.0;
  t.startLat = option(o, "startLat") ? num(option(o, "startLat"), "options.startLat") : 0.0;
  /* These defaults belong to the trials alone. Solve_Constellation has its own in mexFunction,
     where the tolerance is 1e-6 and not 1e-3. */
  t.maxIterations =
      option(o, "maxIterations") ? whole(option(o, "maxIterations"), "options.maxIterations") : 50;
  t.priorSigma = option(o, "priorSigma") ? num(option(o, "priorSigma"), "options.priorSigma")
                                         : 10000.0;
  t.ambiguitySigmas = option(o, "ambiguitySigmas")
                          ? num(option(o, "ambiguitySigmas"), "options.ambiguitySigmas")
                          : 10.0;
  t.tolerance = option(o, "tolerance") ? num(option(o, "tolerance"), "options.tolerance") : 1e-3;
  return t;
}

/* -- masked maps --------------------------------------------------------------------------- */

typedef struct MaskedMap {
  /* Holds the parsed arguments of one masked map so that the same map can be requested twice.
     config decides which of the other members are filled; the rest stay zero. */
  int config; /* 0 2X1D, 1 DTFO, 2 2DFO */
  EcefPoint e1, e2;
  SatState s1, s2, s3;
  GeoPoint station, ref;
  GridRegion r;
  double step, v[7]; /* the sigmas and carriers in the export's order */
} MaskedMap;

static double* masked_grid(const MaskedMap* m, double maskDeg, uint8_t* visible, int64_t count,
                           int32_t* dims) {
  /* The meaning of v[k] depends on config. v[0], for example, is sigmaTime for 0 and 1 but
     sigmaFreq for 2, following the name lists in mexFunction. A NULL visible with a count of 0
     asks for the map alone. */
  const double* v = m->v;
  if (m->config == 0) {
    return GDOP_Matrix_Masked_2X1D(&m->e1, &m->e2, &m->station, &m->ref, &m->r, m->step, v[0],
                                   v[1], maskDeg, visible, count, dims);
  }
  if (m->config == 1) {
    return GDOP_Matrix_Masked_DTFO(&m->s1, &m->s2, &m->ref, &m->r, m->step, v[0], v[1], v[2],
                                   v[3], v[4], v[5], maskDeg, visible, count, dims);
  }
  return GDOP_Matrix_Masked_2DFO(&m->s1, &m->s2, &m->s3, &m->r, m->step, v[0], v[1], v[2], v[3],
                                 maskDeg, visible, count, dims);
}

/* -- the entry point --------------------------------------------------------------------- */

static void args(int nrhs, int want) {
  /* nrhs includes the export's name and want does not. Each branch calls this before it reads its
     arguments, since reading past the last one would go beyond the host's array. */
  if (nrhs != want + 1) fail(BAD, "takes %d arguments, got %d", want, nrhs - 1);
}

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  char call[48];
  /* Skips the name, so a[0] is the export's first argument. */
  const mxArray** a = prhs + 1;
  int32_t dims[2] = {0, 0}, count = 0;
  /* A static outlives the call, and an error leaves this function without cleaning up. Without the
     reset, g_call would still point at the previous call's text buffer, which is gone. */
  g_call = NULL;
  /* A name of 48 characters or more does not fit, makes mxGetString fail and is reported here too. */
  if (nrhs < 1 || !mxIsChar(prhs[0]) || mxGetString(prhs[0], call, sizeof call) != 0) {
    fail(BAD, "the first argument is the name of a function, e.g. 'GDOP_Matrix_2X1D'");
  }
  g_call = call;
  if (strcmp(call, "GDOP_Matrix_2X1D") == 0) {
    EcefPoint s1, s2;
    GeoPoint st, ref;
    GridRegion r;
    args(nrhs, 8);
    s1 = ecef(a[0], "sat1"); s2 = ecef(a[1], "sat2");
    st = geo(a[2], "station"); ref = geo(a[3], "refStation"); r = region(a[4]);
    /* dims is passed as a pointer, so grid_out sees the counts the library wrote, whichever
       argument is evaluated first. */
    grid_out(GDOP_Matrix_2X1D(&s1, &s2, &st, &ref, &r, num(a[5], "step"), num(a[6], "sigmaTime"),
                              num(a[7], "sigmaSatPos"), dims),
             dims, &r, num(a[5], "step"), nlhs, plhs);
  } else if (strcmp(call, "GDOP_Matrix_DTFO") == 0) {
    SatState s1, s2;
    GeoPoint ref;
    GridRegion r;
    args(nrhs, 11);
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
    args(nrhs, 9);
    s1 = state(a[0], "sat1"); s2 = state(a[1], "sat2"); s3 = state(a[2], "sat3");
    r = region(a[3]);
    grid_out(GDOP_Matrix_2DFO(&s1, &s2, &s3, &r, num(a[4], "step"), num(a[5], "sigmaFreq"),
                              num(a[6], "sigmaSatPos"), num(a[7], "sigmaSatVel"),
                              num(a[8], "carrierFreq"), dims),
             dims, &r, num(a[4], "step"), nlhs, plhs);
  } else if (strcmp(call, "GDOP_Matrix_Masked_2X1D") == 0 ||
             strcmp(call, "GDOP_Matrix_Masked_DTFO") == 0 ||
             strcmp(call, "GDOP_Matrix_Masked_2DFO") == 0) {
    /* The unmasked export's arguments, then the elevation mask; a fourth output is the
     * visibility of every node. */
    static const char* kNames[3][7] = {
        {"sigmaTime", "sigmaSatPos"},
        {"sigmaTime", "sigmaFreq", "sigmaSatPos", "sigmaSatVel", "carrierFreq", "refCarrierFreq"},
        {"sigmaFreq", "sigmaSatPos", "sigmaSatVel", "carrierFreq"}};
    static const int kCount[3] = {2, 6, 4};
    MaskedMap m;
    double maskDeg, *g;
    uint8_t* visible = NULL;
    int64_t nvis = 0;
    int first, k;
    memset(&m, 0, sizeof m);
    /* The shared beginning, "GDOP_Matrix_Masked_", is 19 characters long, so the configuration
       starts at call[19]. "2X1D" and "2DFO" both start with 2, and the next character separates
       them. */
    m.config = call[19] == '2' && call[20] == 'X' ? 0 : call[19] == 'D' ? 1 : 2;
    first = m.config == 0 ? 6 : 5; /* the index of the first sigma */
    /* The arguments before the sigmas, the sigmas and carriers, and the mask: 6 + 2 + 1 = 9 for
       2X1D, 5 + 6 + 1 = 12 for DTFO and 5 + 4 + 1 = 10 for 2DFO. */
    args(nrhs, first + kCount[m.config] + 1);
    if (m.config == 0) {
      m.e1 = ecef(a[0], "sat1"); m.e2 = ecef(a[1], "sat2");
      m.station = geo(a[2], "station"); m.ref = geo(a[3], "refStation");
    } else {
      m.s1 = state(a[0], "sat1"); m.s2 = state(a[1], "sat2");
      if (m.config == 1) m.ref = geo(a[2], "refStation");
      else m.s3 = state(a[2], "sat3");
    }
    /* Region and step are the two arguments just before the first sigma in all three
       configurations. */
    m.r = region(a[first - 2]);
    m.step = num(a[first - 1], "step");
    for (k = 0; k < kCount[m.config]; ++k) m.v[k] = num(a[first + k], kNames[m.config][k]);
    maskDeg = num(a[first + kCount[m.config]], "elevationMaskDeg");
    if (nlhs > 3) {
      /* The grid's size first: a NaN mask hides every node, so nothing is evaluated. */
      int32_t d[2] = {0, 0};
      /* The visibility buffer has to exist before the real call, and its size depends on how the
         library counts rows and columns, so the library is asked and the count is not recomputed
         here. */
      double* probe = masked_grid(&m, mxGetNaN(), NULL, 0, d);
      if (probe != NULL) {
        nvis = (int64_t)d[0] * d[1];
        freeBuff(probe);
        visible = (uint8_t*)mxMalloc((size_t)nvis + 1);
      }
    }
    g = masked_grid(&m, maskDeg, visible, nvis, dims);
    /* Must come before the visibility is copied: it raises the error when there is no map, so the
       code below runs only with valid dims and a filled buffer. */
    grid_out(g, dims, &m.r, m.step, nlhs, plhs);
    if (nlhs > 3) {
      size_t i, j, nr = (size_t)dims[0], nc = (size_t)dims[1];
      mxLogical* o;
      plhs[3] = mxCreateLogicalMatrix(nr, nc);
      o = mxGetLogicals(plhs[3]);
      /* The same change from rows to columns as in grid_out, with any non-zero byte taken as true. */
      for (i = 0; i < nr; ++i)
        for (j = 0; j < nc; ++j) o[i + j * nr] = visible[i * nc + j] != 0;
    }
  } else if (strcmp(call, "Error_Ellipse_2X1D") == 0) {
    EcefPoint s1, s2;
    GeoPoint st, ref, t;
    double* c;
    args(nrhs, 8);
    s1 = ecef(a[0], "sat1"); s2 = ecef(a[1], "sat2");
    st = geo(a[2], "station"); ref = geo(a[3], "refStation"); t = geo(a[4], "target");
    c = Error_Ellipse_2X1D(&s1, &s2, &st, &ref, &t, num(a[5], "sigmaTime"),
                           num(a[6], "sigmaSatPos"), num(a[7], "probability"), &count);
    plhs[0] = contour_out(c, count);
  } else if (strcmp(call, "Error_Ellipse_DTFO") == 0) {
    SatState s1, s2;
    GeoPoint ref, t;
    double* c;
    args(nrhs, 11);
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
    args(nrhs, 9);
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
    /* The list is the last argument, so there are last + 1 of them. The three values 6, 9 and 7
       are distinct, and the tests below use them to tell the exports apart. */
    args(nrhs, last + 1);
    ll = rows(a[last], 2, &n, "lonLat");
    /* Nine doubles per point, row by row, which is the layout covariances_out expects. */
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
    /* Comes before the result is converted, so a failed call raises an error and never returns a
       partly filled P. */
    check(st);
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
    int r, c;
    args(nrhs, 3);
    p = vec(a[0], 9, "P (3 x 3)");
    /* The host's matrix is column-major and the library wants rows, so element (r, c) is read from
       p[r + 3 * c]. */
    for (r = 0; r < 3; ++r)
      for (c = 0; c < 3; ++c) P[3 * r + c] = p[r + 3 * c];
    t = geo(a[1], "target");
    check(Ellipse_Parameters(P, &t, num(a[2], "probability"), &e));
    /* Reads ten doubles in a row starting at eastVariance, so kFields must list the members in the
       order in which the struct declares them. */
    plhs[0] = record_out(kFields, 10, &e.eastVariance);
  } else if (strcmp(call, "Library_Version") == 0) {
    int32_t v[3];
    double* o;
    args(nrhs, 0);
    check(Library_Version(&v[0], &v[1], &v[2]));
    plhs[0] = mxCreateDoubleMatrix(1, 3, mxREAL);
    o = mxGetPr(plhs[0]);
    o[0] = v[0]; o[1] = v[1]; o[2] = v[2];
  } else if (strcmp(call, "Elevation_Points") == 0 || strcmp(call, "Visibility_Points") == 0) {
    /* The two exports differ here in their first letter. Visibility takes one more argument, the
       mask angle, and yields one flag per point where elevation yields one value per point and
       sensor. */
    int vis = call[0] == 'V';
    size_t ns, np, k, j;
    double *sx, *ll;
    EcefPoint* sens;
    args(nrhs, vis ? 4 : 3);
    sx = rows(a[0], 3, &ns, "sensors");
    ll = rows(a[1], 2, &np, "lonLat");
    /* Both counts are handed over as int32_t, and a larger one would be cut short by the cast. */
    if (ns > 0x7fffffff || np > 0x7fffffff) fail(BAD, "a point list has too many rows");
    sens = (EcefPoint*)mxMalloc((ns + 1) * sizeof(EcefPoint));
    for (k = 0; k < ns; ++k) {
      sens[k].x = sx[3 * k]; sens[k].y = sx[3 * k + 1]; sens[k].z = sx[3 * k + 2];
    }
    if (vis) {
      uint8_t* v = (uint8_t*)mxMalloc(np + 1);
      mxLogical* o;
      check(Visibility_Points(sens, (int32_t)ns, ll, (int32_t)np, num(a[2], "height"),
                              num(a[3], "elevationMaskDeg"), v));
      plhs[0] = mxCreateLogicalMatrix(np, 1);
      o = mxGetLogicals(plhs[0]);
      for (k = 0; k < np; ++k) o[k] = v[k] != 0;
    } else {
      double* e = (double*)mxMalloc((ns * np + 1) * sizeof(double));
      double* o;
      check(Elevation_Points(sens, (int32_t)ns, ll, (int32_t)np, num(a[2], "height"), e));
      plhs[0] = mxCreateDoubleMatrix(np, ns, mxREAL);
      o = mxGetPr(plhs[0]);
      /* The library writes all sensors of one point together; the result has a row per point and a
         column per sensor. */
      for (k = 0; k < np; ++k)
        for (j = 0; j < ns; ++j) o[k + j * np] = e[k * ns + j];
    }
  } else if (strcmp(call, "Check_Constellation") == 0) {
    Constellation c;
    args(nrhs, 1);
    constellation_in(a[0], &c);
    /* The status itself is the result here, so a bad description gives a number. The other exports
       pass it to check and raise an error. */
    plhs[0] = mxCreateDoubleScalar((double)Check_Constellation(c.desc));
  } else if (strcmp(call, "GDOP_Matrix_Constellation") == 0) {
    Constellation c;
    GridRegion r;
    double* g;
    args(nrhs, 3);
    constellation_in(a[0], &c);
    r = region(a[1]);
    /* The map export returns only a pointer, and a NULL would not say why. Checking first gives a
       faulty description its own message, and what is left for grid_out is the region, the step or
       memory. */
    check(Check_Constellation(c.desc));
    g = GDOP_Matrix_Constellation(c.desc, &r, num(a[2], "step"), dims);
    grid_out(g, dims, &r, num(a[2], "step"), nlhs, plhs);
  } else if (strcmp(call, "Error_Ellipse_Constellation") == 0) {
    Constellation c;
    GeoPoint t;
    double* e;
    args(nrhs, 3);
    constellation_in(a[0], &c);
    t = geo(a[1], "target");
    /* As for the map, the reason has to be found before the call, because contour_out can only say
       that there is no contour. */
    check(Check_Constellation(c.desc));
    e = Error_Ellipse_Constellation(c.desc, &t, num(a[2], "probability"), &count);
    plhs[0] = contour_out(e, count);
  } else if (strcmp(call, "Covariance_Points_Constellation") == 0 ||
             strcmp(call, "Budget_Points_Constellation") == 0) {
    int budget = call[0] == 'B';
    Constellation c;
    size_t n;
    double *ll, *P;
    args(nrhs, budget ? 4 : 2);
    constellation_in(a[0], &c);
    ll = rows(a[1], 2, &n, "lonLat");
    P = (double*)mxMalloc((9 * n + 1) * sizeof(double));
    if (budget) {
      int32_t kind = source_kind(a[2]);
      int32_t index = whole(a[3], "sourceIndex");
      /* The user's index starts at 1 and the library's at 0. The height is a single source, so its
         index is replaced by 0, although the argument must still be a whole number. */
      check(Budget_Points_Constellation(c.desc, ll, (int64_t)n, kind,
                                        kind == QUORVANE_SOURCE_HEIGHT ? 0 : index - 1, P));
    } else {
      check(Covariance_Points_Constellation(c.desc, ll, (int64_t)n, P));
    }
    plhs[0] = covariances_out(P, n);
  } else if (strcmp(call, "Measurements_Used_Constellation") == 0) {
    Constellation c;
    size_t n, k;
    double *ll, *o;
    int32_t* used;
    args(nrhs, 2);
    constellation_in(a[0], &c);
    ll = rows(a[1], 2, &n, "lonLat");
    used = (int32_t*)mxMalloc((n + 1) * sizeof(int32_t));
    check(Measurements_Used_Constellation(c.desc, ll, (int64_t)n, used));
    plhs[0] = mxCreateDoubleMatrix(n, 1, mxREAL);
    o = mxGetPr(plhs[0]);
    for (k = 0; k < n; ++k) o[k] = used[k];
  } else if (strcmp(call, "Signal_Points_Constellation") == 0) {
    /* Every difference's SNRs and bound: point k, measurement m at (k, m). */
    static const char* kFields[] = {"snrADb", "snrBDb", "outputSnrDb", "sigma"};
    Constellation c;
    size_t n, nm, k, j, f;
    double* ll;
    ConstellationSignalBound* b;
    args(nrhs, 2);
    constellation_in(a[0], &c);
    ll = rows(a[1], 2, &n, "lonLat");
    /* The description is checked before its measurement count is used to size the buffer. */
    check(Check_Constellation(c.desc));
    nm = (size_t)c.d.measurementCount;
    /* One record for each pair of point and measurement, with all the measurements of a point side
       by side. */
    b = (ConstellationSignalBound*)mxMalloc((n * nm + 1) * sizeof(ConstellationSignalBound));
    check(Signal_Points_Constellation(c.desc, ll, (int64_t)n, b));
    plhs[0] = mxCreateStructMatrix(1, 1, 4, kFields);
    for (f = 0; f < 4; ++f) {
      mxArray* v = mxCreateDoubleMatrix(n, nm, mxREAL);
      double* o = mxGetPr(v);
      /* Picks the f-th double of each record, counting from snrADb. This ties kFields to the order
         of the struct's members. */
      for (k = 0; k < n; ++k)
        for (j = 0; j < nm; ++j) o[k + j * n] = (&b[k * nm + j].snrADb)[f];
      mxSetField(plhs[0], 0, kFields[f], v);
    }
  } else if (strcmp(call, "Solve_Constellation") == 0) {
    static const char* kFields[] = {"lon", "lat",  "height", "x",         "y",
                                    "z",   "cost", "status", "iterations"};
    Constellation c;
    GeoPoint start;
    SolveResult r;
    const double *measured, *refMeasured = NULL;
    double v[9];
    int32_t maxIterations = 50;
    double tolerance = 1e-6;
    size_t nm;
    /* The name plus four or six arguments: maxIterations and tolerance are given together or not
       at all. */
    if (nrhs != 5 && nrhs != 7) {
      fail(BAD, "takes constellation, measured, referenceMeasured, start[, maxIterations, "
                "tolerance], got %d arguments", nrhs - 1);
    }
    constellation_in(a[0], &c);
    check(Check_Constellation(c.desc));
    nm = (size_t)c.d.measurementCount;
    measured = vec(a[1], nm, "measured (one value per measurement)");
    /* An empty list means no reference values. That is accepted only if no measurement uses a
       reference, which the loop below verifies; an index of 0 or more marks one that does. */
    if (!mxIsEmpty(a[2])) {
      refMeasured = vec(a[2], nm, "referenceMeasured (one value per measurement, or [])");
    } else {
      size_t k;
      for (k = 0; k < nm; ++k) {
        if (c.measurements[k].reference >= 0) {
          fail(BAD, "measurement %d is calibrated on reference %d: referenceMeasured must hold "
                    "one value per measurement, not []", (int)k + 1,
               (int)c.measurements[k].reference + 1);
        }
      }
    }
    start = geo(a[3], "start [lon lat height]");
    if (nrhs == 7) {
      maxIterations = whole(a[4], "maxIterations");
      tolerance = num(a[5], "tolerance");
    }
    check(Solve_Constellation(c.desc, measured, refMeasured, &start, maxIterations, tolerance,
                              &r));
    /* The order must match kFields, since record_out pairs names and values by position only. */
    v[0] = r.lon; v[1] = r.lat; v[2] = r.height; v[3] = r.x; v[4] = r.y; v[5] = r.z;
    v[6] = r.cost; v[7] = r.status; v[8] = r.iterations;
    plhs[0] = record_out(kFields, 9, v);
  } else if (strcmp(call, "Monte_Carlo_Constellation") == 0) {
    static const char* kFields[] = {
        "eastVariance",      "northVariance",      "eastNorthCovariance",
        "upVariance",        "biasEast",           "biasNorth",
        "biasUp",            "cep50",              "ratio",
        "boundEastVariance", "boundNorthVariance", "boundEastNorthCovariance",
        "failedFraction",    "ambiguousFraction",  "meanIterations",
        "trials",            "kept"};
    Constellation c;
    TrialOptions o;
    TrialSummary* s;
    double *ll, *sol = NULL;
    size_t n, k, f, t, ax, T = 0;
    args(nrhs, 3);
    constellation_in(a[0], &c);
    o = options_in(a[1]);
    ll = rows(a[2], 2, &n, "lonLat");
    s = (TrialSummary*)mxMalloc((n + 1) * sizeof(TrialSummary));
    /* The individual errors are kept only when a second output is requested; otherwise sol stays
       NULL and the summaries alone are computed. */
    if (nlhs > 1 && o.trials > 0) {
      T = (size_t)o.trials;
      /* Multiplied as doubles, so a huge request cannot wrap around to a small one. The limit of
         1e10 values is 80 GB. */
      if ((double)T * 3.0 * (double)n > 1e10) {
        fail(BAD, "the solutions of %d trials at %d points do not fit in memory", (int)T, (int)n);
      }
      sol = (double*)mxMalloc((3 * T * n + 1) * sizeof(double));
    }
    check(Monte_Carlo_Constellation(c.desc, &o, ll, (int64_t)n, s, sol));
    plhs[0] = mxCreateStructMatrix(n, 1, 17, kFields);
    for (k = 0; k < n; ++k) {
      /* The first 15 names are read as consecutive doubles from eastVariance on, so their order
         follows the struct. The remaining two, trials and kept, are set by name, which makes up
         the 17 fields. */
      for (f = 0; f < 15; ++f) {
        mxSetField(plhs[0], k, kFields[f], mxCreateDoubleScalar((&s[k].eastVariance)[f]));
      }
      mxSetField(plhs[0], k, "trials", mxCreateDoubleScalar(s[k].trials));
      mxSetField(plhs[0], k, "kept", mxCreateDoubleScalar(s[k].kept));
    }
    if (nlhs > 1) {
      /* E(t, :, k): trial t's error at point k, [east north up] (m). */
      mwSize d[3];
      double* e;
      /* If the number of trials is 0 or less, T is 0: the array has no rows and the loops below
         never touch sol. */
      d[0] = T; d[1] = 3; d[2] = n;
      plhs[1] = mxCreateNumericArray(3, d, mxDOUBLE_CLASS, mxREAL);
      e = mxGetPr(plhs[1]);
      /* The library's order is point, trial, axis; the array's is trial fastest, then axis, then
         point. With T = 2, the up error of the first trial at the second point is sol[3 * 2 + 2] =
         sol[8] and goes to e[0 + 2 * 2 + 6] = e[10]. */
      for (k = 0; k < n; ++k)
        for (t = 0; t < T; ++t)
          for (ax = 0; ax < 3; ++ax) e[t + T * ax + 3 * T * k] = sol[3 * (k * T + t) + ax];
    }
  } else if (strcmp(call, "Signal_Sigmas") == 0) {
    static const char* kFields[] = {"sigmaTime", "sigmaFreq", "effectiveSnrDb", "outputSnrDb",
                                    "aboveThreshold"};
    SignalSigmas ss;
    double rmsB = QUORVANE_FLAT_RMS_FACTOR, rmsT = QUORVANE_FLAT_RMS_FACTOR;
    double threshold = QUORVANE_DEFAULT_THRESHOLD_DB;
    /* The name plus four or seven arguments. The last three are optional only as a group and
       otherwise keep the library's constants set above. */
    if (nrhs != 5 && nrhs != 8) {
      fail(BAD, "takes snr1Db, snr2Db, bandwidth, integrationTime[, rmsBandwidthFactor, "
                "rmsDurationFactor, thresholdDb]");
    }
    if (nrhs == 8) {
      rmsB = num(a[4], "rmsBandwidthFactor");
      rmsT = num(a[5], "rmsDurationFactor");
      threshold = num(a[6], "thresholdDb");
    }
    check(Signal_Sigmas(num(a[0], "snr1Db"), num(a[1], "snr2Db"), num(a[2], "bandwidth"),
                        num(a[3], "integrationTime"), rmsB, rmsT, threshold, &ss));
    plhs[0] = mxCreateStructMatrix(1, 1, 5, kFields);
    mxSetField(plhs[0], 0, "sigmaTime", mxCreateDoubleScalar(ss.sigmaTime));
    mxSetField(plhs[0], 0, "sigmaFreq", mxCreateDoubleScalar(ss.sigmaFreq));
    mxSetField(plhs[0], 0, "effectiveSnrDb", mxCreateDoubleScalar(ss.effectiveSnrDb));
    mxSetField(plhs[0], 0, "outputSnrDb", mxCreateDoubleScalar(ss.outputSnrDb));
    mxSetField(plhs[0], 0, "aboveThreshold", mxCreateLogicalScalar(ss.aboveThreshold != 0));
  } else {
    /* The text is not the name of an export, so it should not stand at the front of the message;
       it is quoted inside it instead. */
    g_call = NULL;
    fail(BAD, "no function '%s'", call);
  }
}
