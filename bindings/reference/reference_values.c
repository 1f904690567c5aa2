/* Reference values for the host bindings (MEX, .NET): every case's inputs and the
 * library's outputs as IEEE-754 bit patterns, so a host reproduces each call from the
 * same inputs and compares bit for bit; and the public records' layout as the C
 * compiler lays them out.
 *
 * Output lines: "NAME v1 v2 ..." with every value a 16-digit hexadecimal bit pattern
 * ("in.*" inputs, "out.*" outputs, "status.*" one status as a double), and
 * "layout STRUCT size offset..." in bytes, fields in declaration order. */
#include <quorvane.h>

#include <inttypes.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Each double's 64 bits are printed as one integer, most significant digit first, so no decimal
   rounding enters and NaN, infinities and negative zero keep their exact patterns: 1.0 comes out
   as 3ff0000000000000. The other value printers go through here, so this sets the format a host
   parses. With n of 0 only the name is printed. */
static void line(const char* name, const double* v, int64_t n) {
  int64_t k;
  printf("%s", name);
  for (k = 0; k < n; ++k) {
    uint64_t bits;
    /* memcpy is the defined way in C to view a double's bits; reading it through a uint64_t
       pointer would break the aliasing rules. */
    memcpy(&bits, &v[k], sizeof bits);
    /* The zero padding keeps the width at 16 digits, so 0.0 prints as sixteen zeros and not as a
       single one. */
    printf(" %016" PRIx64, bits);
  }
  printf("\n");
}

/* An int32_t converts to double without loss, so a status can share the bit-pattern format: 0
   prints as sixteen zeros, 1 as 3ff0000000000000. */
static void status(const char* name, int32_t s) {
  double v = (double)s;
  line(name, &v, 1);
}

/* Takes ownership of g: it prints two lines, "NAME.dims" and "NAME.values", then releases the
   buffer, so a caller must not use g afterwards. Callers pass the library call itself as the
   argument for g and the same dims array that call fills; this works because dims arrives as a
   pointer and is read only here, after the arguments have been evaluated. */
static void grid(const char* name, double* g, const int32_t dims[2]) {
  char key[64];
  double d[2];
  d[0] = dims[0];
  d[1] = dims[1];
  snprintf(key, sizeof key, "%s.dims", name);
  line(key, d, 2);
  snprintf(key, sizeof key, "%s.values", name);
  /* The cast comes before the multiplication, so the product is formed in 64 bits and not in
     int32_t. */
  line(key, g, (int64_t)dims[0] * dims[1]);
  freeBuff(g);
}

/* The count is read after the call has written it. */
static void contour(const char* name, double* c, const int32_t* count) {
  /* The count is used as a number of doubles, not of contour points. Like grid, this function owns
     the buffer and releases it once printed. */
  line(name, c, *count);
  freeBuff(c);
}

/* "layout STRUCT size offset...", the offsets in the order given. */
static void layout(const char* name, size_t size, const size_t* offsets, size_t n) {
  size_t k;
  printf("layout %s %zu", name, size);
  for (k = 0; k < n; ++k) printf(" %zu", offsets[k]);
  printf("\n");
}

/* Shortens offsetof so that the long field lists below stay readable. */
#define OFF(T, f) offsetof(T, f)
/* The type's own name becomes the STRUCT word of the output through #T, and the number of offsets
   follows from the argument list. Fields are listed by hand: the compiler checks that each name
   exists but not that the list is complete or in declaration order, so a field added to a record
   needs its OFF entry here too. The do/while wrapper makes the macro a single statement and keeps
   offsets_ local to each use. */
#define LAYOUT(T, ...)                                             \
  do {                                                             \
    const size_t offsets_[] = {__VA_ARGS__};                       \
    layout(#T, sizeof(T), offsets_, sizeof offsets_ / sizeof offsets_[0]); \
  } while (0)

/* Runs the cases one after another, and library statuses are printed, not acted on, so a failing
   call does not stop the run. The geometry, the numbers, lonLat and later the description d are
   shared by many cases; a changed input therefore moves many output lines at once. */
int main(void) {
  /* Inputs: one geometry per configuration, a region, points, a target. */
  const EcefPoint sat1 = {42164000.0, 0.0, 0.0}, sat2 = {41999555.0, 3674536.0, 0.0};
  const SatState m1 = {42164000.0, 0.0, 0.0, 0.5, 2.0, 1.0};
  const SatState m2 = {41999555.0, 3674536.0, 0.0, -1.0, 0.5, 2.5};
  const SatState m3 = {41837000.0, 5240000.0, 1000000.0, 1.0, -2.0, 0.2};
  /* GeoPoint puts longitude first, then latitude and height, whereas GridRegion below starts with
     its two latitudes. The brace lists are positional, so swapped values would compile without
     complaint. */
  const GeoPoint station = {2.0, 48.0, 100.0}, ref = {10.0, 45.0, 0.0};
  const GeoPoint target = {5.0, 46.0, 0.0};
  const GridRegion region = {40.0, 42.0, 0.0, 4.0};
  const double step = 0.5, sigmaTime = 50e-9, sigmaFreq = 0.01, sigmaPos = 100.0;
  const double sigmaVel = 1e-3, carrier = 14.25e9, refCarrier = 14.0e9, probability = 0.95;
  /* Three points as longitude, latitude pairs. The first has the same longitude and latitude as
     target. */
  const double lonLat[6] = {5.0, 46.0, 0.0, 40.0, -3.7, 40.4};
  const double mask = 5.0, height = 0.0;
  double in[16], P[27], elev[6];
  uint8_t vis[3];
  int32_t dims[2], count, k;
  EllipseParameters e;
  ConstellationSensor sensors[3];
  ConstellationMeasurement meas[3];
  ConstellationReference cref;
  ConstellationDescription d;

  /* Passing the address of the first member with a count treats the record as a run of consecutive
     doubles. The in.* lines for points, states and the region depend on this, so a member of
     another type or a new one in the middle would change what is printed. */
  line("in.sat1", &sat1.x, 3);
  line("in.sat2", &sat2.x, 3);
  line("in.mov1", &m1.x, 6);
  line("in.mov2", &m2.x, 6);
  line("in.mov3", &m3.x, 6);
  line("in.station", &station.lon, 3);
  line("in.reference", &ref.lon, 3);
  line("in.target", &target.lon, 3);
  line("in.region", &region.latMin, 4);
  /* The position in this array is the only thing that identifies a number to the host, so the
     order must stay in step with the list beside the print below. Ten of the sixteen slots are
     used. */
  in[0] = step; in[1] = sigmaTime; in[2] = sigmaFreq; in[3] = sigmaPos; in[4] = sigmaVel;
  in[5] = carrier; in[6] = refCarrier; in[7] = probability; in[8] = mask; in[9] = height;
  line("in.numbers", in, 10); /* step sigmaTime sigmaFreq sigmaPos sigmaVel carrier
                                 refCarrier probability mask height */
  line("in.lonlat", lonLat, 6);

  grid("out.gdop_2x1d",
       GDOP_Matrix_2X1D(&sat1, &sat2, &station, &ref, &region, step, sigmaTime, sigmaPos, dims),
       dims);
  /* The DTFO calls take two moving states, a reference with its own carrier, and both the time and
     frequency sigmas. The 2DFO calls below take a third state instead, with no reference and no
     time sigma. */
  grid("out.gdop_dtfo",
       GDOP_Matrix_DTFO(&m1, &m2, &ref, &region, step, sigmaTime, sigmaFreq, sigmaPos, sigmaVel,
                        carrier, refCarrier, dims),
       dims);
  grid("out.gdop_2dfo",
       GDOP_Matrix_2DFO(&m1, &m2, &m3, &region, step, sigmaFreq, sigmaPos, sigmaVel, carrier,
                        dims),
       dims);
  contour("out.ellipse_2x1d",
          Error_Ellipse_2X1D(&sat1, &sat2, &station, &ref, &target, sigmaTime, sigmaPos,
                             probability, &count),
          &count);
  contour("out.ellipse_dtfo",
          Error_Ellipse_DTFO(&m1, &m2, &ref, &target, sigmaTime, sigmaFreq, sigmaPos, sigmaVel,
                             carrier, refCarrier, probability, &count),
          &count);
  contour("out.ellipse_2dfo",
          Error_Ellipse_2DFO(&m1, &m2, &m3, &target, sigmaFreq, sigmaPos, sigmaVel, carrier,
                             probability, &count),
          &count);
  /* The call is evaluated before status prints, so P is already filled when the next statement
     prints it: nine values for each of three points, 27 in all. P is reused by later cases, so
     each result has to be printed before the next call overwrites it. */
  status("status.cov_2x1d", Covariance_Points_2X1D(&sat1, &sat2, &station, &ref, sigmaTime,
                                                   sigmaPos, lonLat, 3, P));
  line("out.cov_2x1d", P, 27);
  /* Works on the start of P, the block of the first point, which coincides with target. It must
     stay ahead of the DTFO call, which replaces P. */
  Ellipse_Parameters(P, &target, probability, &e);
  /* Prints the ten members of EllipseParameters as one run, in the order their layout line lists
     them. */
  line("out.ellipse_parameters", &e.eastVariance, 10);
  status("status.cov_dtfo", Covariance_Points_DTFO(&m1, &m2, &ref, sigmaTime, sigmaFreq, sigmaPos,
                                                   sigmaVel, carrier, refCarrier, lonLat, 3, P));
  line("out.cov_dtfo", P, 27);
  status("status.cov_2dfo", Covariance_Points_2DFO(&m1, &m2, &m3, sigmaFreq, sigmaPos, sigmaVel,
                                                   carrier, lonLat, 3, P));
  line("out.cov_2dfo", P, 27);
  {
    const EcefPoint sensorsXyz[2] = {{42164000.0, 0.0, 0.0}, {41999555.0, 3674536.0, 0.0}};
    double ok[3];
    /* Gives one elevation for each sensor and point, 2 x 3 = 6 values, while the visibility call
       below gives one flag for each point. */
    status("status.elevation", Elevation_Points(sensorsXyz, 2, lonLat, 3, height, elev));
    line("out.elevation", elev, 6);
    Visibility_Points(sensorsXyz, 2, lonLat, 3, height, mask, vis);
    /* The flags are bytes and line accepts only doubles, so they are widened first. */
    for (k = 0; k < 3; ++k) ok[k] = vis[k];
    line("out.visible", ok, 3);
  }

  /* A constellation: the DTFO pair and a ground receiver; a TDOA and an FDOA through
   * the satellites calibrated on the reference, a TDOA to the ground receiver. */
  memset(sensors, 0, sizeof sensors);
  memset(meas, 0, sizeof meas);
  for (k = 0; k < 2; ++k) {
    const SatState* s = k == 0 ? &m1 : &m2;
    sensors[k].kind = QUORVANE_SENSOR_SATELLITE;
    sensors[k].x = s->x; sensors[k].y = s->y; sensors[k].z = s->z;
    sensors[k].vx = s->vx; sensors[k].vy = s->vy; sensors[k].vz = s->vz;
    sensors[k].sigmaPos = sigmaPos;
    sensors[k].sigmaVel = sigmaVel;
  }
  /* The ground receiver gets no sigmaPos or sigmaVel, so both remain 0 from the memset. */
  sensors[2].kind = QUORVANE_SENSOR_GROUND;
  sensors[2].lon = station.lon; sensors[2].lat = station.lat; sensors[2].height = station.height;
  /* sensorA and sensorB are indices into sensors, and reference is an index into the references,
     with -1 where the measurement uses none. The TDOA entries leave carrier at 0. */
  meas[0].kind = QUORVANE_MEASUREMENT_TDOA; meas[0].sensorA = 0; meas[0].sensorB = 1;
  meas[0].reference = 0; meas[0].sigma = sigmaTime;
  meas[1].kind = QUORVANE_MEASUREMENT_FDOA; meas[1].sensorA = 0; meas[1].sensorB = 1;
  meas[1].reference = 0; meas[1].sigma = sigmaFreq; meas[1].carrier = carrier;
  meas[2].kind = QUORVANE_MEASUREMENT_TDOA; meas[2].sensorA = 0; meas[2].sensorB = 2;
  meas[2].reference = -1; meas[2].sigma = sigmaTime;
  cref.lon = ref.lon; cref.lat = ref.lat; cref.height = ref.height; cref.carrier = refCarrier;
  memset(&d, 0, sizeof d);
  /* The size and version members tell the library which form of description it is given. The cases
     with parts change both in a copy. */
  d.size = (int32_t)sizeof d;
  d.version = QUORVANE_CONSTELLATION_VERSION;
  d.sensorCount = 3;
  d.measurementCount = 3;
  d.referenceCount = 1;
  d.noise = QUORVANE_NOISE_SHARED;
  /* d stores pointers, not copies, of these arrays. Copies of d share them as well, so a later
     change to sensors, meas or cref shows through every description that points at them. */
  d.sensors = sensors;
  d.measurements = meas;
  d.references = &cref;
  d.height = 0.0;
  d.sigmaHeight = 0.0;
  for (k = 0; k < 3; ++k) {
    /* The twelve values follow the member order of ConstellationSensor without reserved. The
       integer kind converts exactly to double, as do the kind and indices in the measurement row. */
    double s[12] = {sensors[k].kind, sensors[k].x, sensors[k].y, sensors[k].z, sensors[k].vx,
                    sensors[k].vy, sensors[k].vz, sensors[k].sigmaPos, sensors[k].sigmaVel,
                    sensors[k].lon, sensors[k].lat, sensors[k].height};
    double m[6] = {meas[k].kind, meas[k].sensorA, meas[k].sensorB, meas[k].reference,
                   meas[k].sigma, meas[k].carrier};
    char key[32];
    snprintf(key, sizeof key, "in.sensor%d", (int)k);
    line(key, s, 12);
    snprintf(key, sizeof key, "in.measurement%d", (int)k);
    line(key, m, 6);
  }
  /* Four consecutive doubles: lon, lat, height and carrier. */
  line("in.constellation_reference", &cref.lon, 4);
  {
    double c[3] = {d.noise, d.height, d.sigmaHeight};
    line("in.constellation", c, 3); /* noise height sigmaHeight */
  }
  status("status.check", Check_Constellation(&d));
  grid("out.gdop_constellation", GDOP_Matrix_Constellation(&d, &region, step, dims), dims);
  contour("out.ellipse_constellation",
          Error_Ellipse_Constellation(&d, &target, probability, &count), &count);
  status("status.cov_constellation", Covariance_Points_Constellation(&d, lonLat, 3, P));
  line("out.cov_constellation", P, 27);
  status("status.budget_position1",
         Budget_Points_Constellation(&d, lonLat, 3, QUORVANE_SOURCE_POSITION, 1, P));
  line("out.budget_position1", P, 27);
  /* The same description with a line-of-sight part at 20 degrees: at the western points
   * the second satellite is lower, and measurements are dropped. */
  {
    const double sightLonLat[8] = {5.0, 46.0, -60.0, 40.0, -75.0, 45.0, 40.0, -10.0};
    ConstellationSight sight;
    ConstellationWithParts w;
    int32_t used[4];
    double usedD[4], mk[2];
    memset(&sight, 0, sizeof sight);
    sight.part.kind = QUORVANE_PART_SIGHT;
    sight.part.size = (int32_t)sizeof sight;
    /* A null next ends the list of parts. */
    sight.part.next = NULL;
    sight.elevationMaskDeg = 20.0;
    sight.ground = QUORVANE_SIGHT_GROUND_ALWAYS;
    /* Copying d and changing only the copy leaves the plain description usable by later cases. The
       size becomes that of the larger record and the version the one with parts; together they
       announce that a parts pointer accompanies the description. The library receives
       &w.description, so w must outlive the call. */
    w.description = d;
    w.description.size = (int32_t)sizeof w;
    w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
    w.parts = &sight.part;
    mk[0] = sight.elevationMaskDeg;
    mk[1] = sight.ground;
    line("in.sight", mk, 2); /* elevationMaskDeg ground */
    line("in.sight_lonlat", sightLonLat, 8);
    status("status.used", Measurements_Used_Constellation(&w.description, sightLonLat, 4, used));
    /* One count of used measurements per point, widened from int32_t for printing. */
    for (k = 0; k < 4; ++k) usedD[k] = used[k];
    line("out.used", usedD, 4);
    status("status.cov_sight",
           Covariance_Points_Constellation(&w.description, sightLonLat, 4, P + 0));
    {
      double Ps[36];
      Covariance_Points_Constellation(&w.description, sightLonLat, 4, Ps);
      line("out.cov_sight", Ps, 36);
    }
  }
  /* The signal's bound: a flat 1 MHz signal at -10 dB in both channels for 1 ms. */
  {
    SignalSigmas ss;
    /* Within this block the name sin is this array and hides the function from math.h. */
    double sin[7] = {-10.0, -10.0, 1e6, 1e-3, QUORVANE_FLAT_RMS_FACTOR, QUORVANE_FLAT_RMS_FACTOR,
                     QUORVANE_DEFAULT_THRESHOLD_DB};
    double sout[5];
    line("in.signal", sin, 7); /* snr1Db snr2Db bandwidth integrationTime factors threshold */
    status("status.signal", Signal_Sigmas(sin[0], sin[1], sin[2], sin[3], sin[4], sin[5], sin[6],
                                          &ss));
    /* The members are copied by name, which leaves reserved out of the output and turns
       aboveThreshold into a double. */
    sout[0] = ss.sigmaTime; sout[1] = ss.sigmaFreq; sout[2] = ss.effectiveSnrDb;
    sout[3] = ss.outputSnrDb; sout[4] = ss.aboveThreshold;
    line("out.signal", sout, 5);
    /* The negative bandwidth is the invalid input here. Only the status is printed, and ss is not
       read again. */
    status("status.signal_bad", Signal_Sigmas(0.0, 0.0, -1.0, 1e-3, 0.3, 0.3, 10.0, &ss));
  }
  /* One solve from a start off the truth, and a few Monte Carlo trials at two points. */
  {
    const double measured[3] = {2.5e-6, 0.75, -1.0e-5};
    const double refMeasured[3] = {1.0e-6, 0.5, 0.0};
    const GeoPoint start = {4.0, 45.0, 0.0};
    SolveResult sr;
    TrialOptions o;
    TrialSummary ts[2];
    /* sol holds 2 points x 4 trials x 3 coordinates = 24 values. v is scratch space, first for the
       nine solve results and then for the eight trial options. */
    double sol[2 * 3 * 4], v[16];
    line("in.solve_measured", measured, 3);
    line("in.solve_reference", refMeasured, 3);
    line("in.solve_start", &start.lon, 3);
    /* The iteration limit 20 and the tolerance 1e-6 are the same as those set in the trial options
       below. */
    status("status.solve", Solve_Constellation(&d, measured, refMeasured, &start, 20, 1e-6, &sr));
    v[0] = sr.lon; v[1] = sr.lat; v[2] = sr.height; v[3] = sr.x; v[4] = sr.y; v[5] = sr.z;
    v[6] = sr.cost; v[7] = sr.status; v[8] = sr.iterations;
    line("out.solve", v, 9);
    /* startLon and startLat are not assigned, so they stay 0, and they are not part of the
       in.trials line. */
    memset(&o, 0, sizeof o);
    o.size = (int32_t)sizeof o;
    o.trials = 4;
    /* A fixed seed is needed because the trial results are compared bit for bit. */
    o.seed = 12345u;
    o.firstIndex = 7;
    o.start = QUORVANE_START_PRIOR;
    o.maxIterations = 20;
    o.priorSigma = 1000.0;
    o.ambiguitySigmas = 5.0;
    o.tolerance = 1e-6;
    /* The seed and first index are integers small enough to be exact as doubles, so the host can
       convert them back without loss. */
    v[0] = o.trials; v[1] = (double)o.seed; v[2] = (double)o.firstIndex; v[3] = o.start;
    v[4] = o.maxIterations; v[5] = o.priorSigma; v[6] = o.ambiguitySigmas; v[7] = o.tolerance;
    line("in.trials", v, 8);
    /* Only the first two points of lonLat are used, matching the two entries of ts. */
    status("status.trials", Monte_Carlo_Constellation(&d, &o, lonLat, 2, ts, sol));
    for (k = 0; k < 2; ++k) {
      char key[32];
      /* The first 17 values follow the member order of TrialSummary; the closing 0.0 is filler
         that the print below leaves out. */
      double t[18] = {ts[k].eastVariance, ts[k].northVariance, ts[k].eastNorthCovariance,
                      ts[k].upVariance, ts[k].biasEast, ts[k].biasNorth, ts[k].biasUp,
                      ts[k].cep50, ts[k].ratio, ts[k].boundEastVariance,
                      ts[k].boundNorthVariance, ts[k].boundEastNorthCovariance,
                      ts[k].failedFraction, ts[k].ambiguousFraction, ts[k].meanIterations,
                      ts[k].trials, ts[k].kept, 0.0};
      snprintf(key, sizeof key, "out.trials%d", (int)k);
      line(key, t, 17);
    }
    line("out.solutions", sol, 24);
  }
  /* Masked maps over a region that runs past the satellites' horizon: NaN and 0 where a
   * satellite is below the mask. */
  {
    const GridRegion far = {40.0, 80.0, 50.0, 100.0};
    const double farStep = 5.0, farMask = 10.0;
    double m[6] = {far.latMin, far.latMax, far.lonMin, far.lonMax, farStep, farMask};
    /* The grid has 9 latitudes (40 to 80 by 5) and 11 longitudes (50 to 100 by 5), both ends
       included, so 99 cells. A different region or step needs new sizes here and in the capacity
       passed to the three calls, because the copy loop below runs over dims. */
    double visD[9 * 11];
    uint8_t seen[9 * 11];
    const char* names[3] = {"out.masked_2x1d", "out.masked_dtfo", "out.masked_2dfo"};
    int32_t c;
    line("in.masked", m, 6); /* latMin latMax lonMin lonMax step elevationMaskDeg */
    for (c = 0; c < 3; ++c) {
      char key[48];
      /* The order of the choices must match names: 0 is 2x1d, 1 is dtfo and 2 is 2dfo. Each call
         fills seen and dims and returns a buffer that grid then releases. */
      double* g =
          c == 0 ? GDOP_Matrix_Masked_2X1D(&sat1, &sat2, &station, &ref, &far, farStep,
                                           sigmaTime, sigmaPos, farMask, seen, 9 * 11, dims)
          : c == 1 ? GDOP_Matrix_Masked_DTFO(&m1, &m2, &ref, &far, farStep, sigmaTime, sigmaFreq,
                                             sigmaPos, sigmaVel, carrier, refCarrier, farMask,
                                             seen, 9 * 11, dims)
                   : GDOP_Matrix_Masked_2DFO(&m1, &m2, &m3, &far, farStep, sigmaFreq, sigmaPos,
                                             sigmaVel, carrier, farMask, seen, 9 * 11, dims);
      grid(names[c], g, dims);
      /* Runs after grid has released g, which is fine because seen and dims are local arrays and
         not part of that buffer. */
      for (k = 0; k < dims[0] * dims[1]; ++k) visD[k] = seen[k];
      snprintf(key, sizeof key, "%s.visible", names[c]);
      line(key, visD, (int64_t)dims[0] * dims[1]);
    }
  }
  /* The same constellation driven by its signal: one set of terms for every difference, a
   * link per sensor (the first satellite with a downlink). */
  {
    /* The signal part needs one entry of terms for each measurement and one link for each sensor;
       both counts happen to be 3 here. The bounds come per point and measurement, 3 x 3 = 9. */
    ConstellationSignalTerms terms[3];
    ConstellationLink links[3];
    ConstellationSignal sg;
    ConstellationWithParts w;
    ConstellationSignalBound b[9];
    double t[5] = {1e6, 1e-3, QUORVANE_FLAT_RMS_FACTOR, QUORVANE_FLAT_RMS_FACTOR,
                   QUORVANE_DEFAULT_THRESHOLD_DB};
    /* One row of three per sensor. INFINITY in the last column stands for a sensor without a
       downlink and prints as 7ff0000000000000, so a host's parser must accept it. */
    double l[9] = {5.0, 1.0, 70.0, 3.0, 0.5, INFINITY, -10.0, 0.0, INFINITY};
    double em[2] = {40.0, 14.25e9};
    double bv[36];
    line("in.signal_terms", t, 5); /* bandwidth integrationTime rms factors thresholdDb */
    line("in.signal_links", l, 9); /* per sensor: gOverT fixedLoss downlinkCn0 */
    line("in.signal_emitter", em, 2); /* eirp carrier */
    for (k = 0; k < 3; ++k) {
      terms[k].bandwidth = t[0]; terms[k].integrationTime = t[1];
      terms[k].rmsBandwidthFactor = t[2]; terms[k].rmsDurationFactor = t[3];
      terms[k].thresholdDb = t[4];
      /* Row k starts at 3 * k: sensor 1 reads l[3] to l[5], that is 3.0, 0.5 and INFINITY. */
      links[k].gOverT = l[3 * k]; links[k].fixedLoss = l[3 * k + 1];
      links[k].downlinkCn0 = l[3 * k + 2];
    }
    /* Clearing the record also leaves part.next null, so this part is the only one in the list. */
    memset(&sg, 0, sizeof sg);
    sg.part.kind = QUORVANE_PART_SIGNAL;
    sg.part.size = (int32_t)sizeof sg;
    sg.terms = terms;
    sg.links = links;
    sg.eirp = em[0];
    sg.carrier = em[1];
    w.description = d;
    w.description.size = (int32_t)sizeof w;
    w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
    w.parts = &sg.part;
    status("status.signal_points", Signal_Points_Constellation(&w.description, lonLat, 3, b));
    for (k = 0; k < 9; ++k) {
      /* Each bound becomes four consecutive doubles. For example b[4], the second measurement at
         the second point, fills bv[16] to bv[19]. */
      bv[4 * k] = b[k].snrADb; bv[4 * k + 1] = b[k].snrBDb;
      bv[4 * k + 2] = b[k].outputSnrDb; bv[4 * k + 3] = b[k].sigma;
    }
    line("out.signal_points", bv, 36); /* point-major, then measurement */
    status("status.cov_signal", Covariance_Points_Constellation(&w.description, lonLat, 3, P));
    line("out.cov_signal", P, 27);
  }
  /* The first satellite's errors as a full covariance, the second keeping its sigmas. */
  {
    double S[36];
    /* One flag per sensor: 1 takes the covariance from the part, 0 leaves the sensor with the
       sigmas in its own record. */
    int32_t given[3] = {1, 0, 0};
    double givenD[3];
    ConstellationSatelliteCovariance sc;
    ConstellationWithParts w;
    int32_t i, j;
    for (i = 0; i < 6; ++i) {
      for (j = 0; j < 6; ++j) {
        const double si = i < 3 ? 80.0 : 2e-3, sj = j < 3 ? 80.0 : 2e-3;
        /* Each entry is the product of two sigmas and a correlation of 1 on the diagonal and 0.3
           elsewhere. So S[0] is 80 x 80 = 6400, S[1] is 1920, the position-velocity entry S[3] is
           0.048 and the velocity variance S[21] is 4e-6. The matrix is symmetric and positive
           definite, as a covariance with such sigmas should be. */
        S[6 * i + j] = si * sj * (i == j ? 1.0 : 0.3);
      }
    }
    for (k = 0; k < 3; ++k) givenD[k] = given[k];
    line("in.satcov", S, 36); /* row-major 6 x 6 over x y z vx vy vz */
    line("in.satcov_given", givenD, 3);
    memset(&sc, 0, sizeof sc);
    sc.part.kind = QUORVANE_PART_SATELLITE_COVARIANCE;
    sc.part.size = (int32_t)sizeof sc;
    {
      /* One 36-value block for each sensor, in sensor order. S goes into block 0; the other two
         stay zero and their flags in given are 0. The part keeps a pointer to this array, so both
         library calls have to stay inside this block. */
      double all[3 * 36];
      memset(all, 0, sizeof all);
      memcpy(all, S, sizeof S);
      sc.covariances = all;
      sc.given = given;
      w.description = d;
      w.description.size = (int32_t)sizeof w;
      w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
      w.parts = &sc.part;
      status("status.cov_satcov", Covariance_Points_Constellation(&w.description, lonLat, 3, P));
      line("out.cov_satcov", P, 27);
      status("status.budget_radial0", Budget_Points_Constellation(&w.description, lonLat, 3,
                                                                  QUORVANE_SOURCE_RADIAL, 0, P));
      line("out.budget_radial0", P, 27);
    }
  }
  /* An azimuth at the ground receiver beside the differences. */
  {
    ConstellationMeasurement withAngle[4];
    ConstellationWithParts w;
    double an[2] = {2.0, 0.5};
    /* The three differences are copied so that a fourth measurement can be added without touching
       meas, which d still uses. */
    memcpy(withAngle, meas, sizeof meas);
    memset(&withAngle[3], 0, sizeof withAngle[3]);
    withAngle[3].kind = QUORVANE_MEASUREMENT_AZIMUTH;
    /* Index 2 is the ground receiver. An azimuth involves a single sensor, so sensorB and
       reference are both -1. */
    withAngle[3].sensorA = (int32_t)an[0];
    withAngle[3].sensorB = -1;
    withAngle[3].reference = -1;
    withAngle[3].sigma = an[1];
    line("in.angle", an, 2); /* sensor (from 0) sigmaDeg */
    w.description = d;
    w.description.size = (int32_t)sizeof w;
    w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
    /* The count and the pointer are replaced together, and only in the copy; d keeps its three
       measurements. */
    w.description.measurementCount = 4;
    w.description.measurements = withAngle;
    /* The version with parts is used with an empty list, so no part applies. */
    w.parts = NULL;
    status("status.cov_angle", Covariance_Points_Constellation(&w.description, lonLat, 3, P));
    line("out.cov_angle", P, 27);
  }
  /* A description with a sensor index out of range: the host must report this status. */
  meas[2].sensorB = 7;
  status("status.bad_sensor_index", Check_Constellation(&d));

  /* Layouts. */
  LAYOUT(GeoPoint, OFF(GeoPoint, lon), OFF(GeoPoint, lat), OFF(GeoPoint, height));
  LAYOUT(EcefPoint, OFF(EcefPoint, x), OFF(EcefPoint, y), OFF(EcefPoint, z));
  LAYOUT(SatState, OFF(SatState, x), OFF(SatState, y), OFF(SatState, z), OFF(SatState, vx),
         OFF(SatState, vy), OFF(SatState, vz));
  LAYOUT(GridRegion, OFF(GridRegion, latMin), OFF(GridRegion, latMax), OFF(GridRegion, lonMin),
         OFF(GridRegion, lonMax));
  LAYOUT(EllipseParameters, OFF(EllipseParameters, eastVariance),
         OFF(EllipseParameters, northVariance), OFF(EllipseParameters, eastNorthCovariance),
         OFF(EllipseParameters, sigmaMajor), OFF(EllipseParameters, sigmaMinor),
         OFF(EllipseParameters, phi), OFF(EllipseParameters, kappa),
         OFF(EllipseParameters, azimuthDeg), OFF(EllipseParameters, cep50),
         OFF(EllipseParameters, r95));
  /* reserved is listed like any other member, so a host record must declare it too for its offsets
     to line up. */
  LAYOUT(ConstellationSensor, OFF(ConstellationSensor, kind), OFF(ConstellationSensor, reserved),
         OFF(ConstellationSensor, x), OFF(ConstellationSensor, y), OFF(ConstellationSensor, z),
         OFF(ConstellationSensor, vx), OFF(ConstellationSensor, vy),
         OFF(ConstellationSensor, vz), OFF(ConstellationSensor, sigmaPos),
         OFF(ConstellationSensor, sigmaVel), OFF(ConstellationSensor, lon),
         OFF(ConstellationSensor, lat), OFF(ConstellationSensor, height));
  LAYOUT(ConstellationMeasurement, OFF(ConstellationMeasurement, kind),
         OFF(ConstellationMeasurement, sensorA), OFF(ConstellationMeasurement, sensorB),
         OFF(ConstellationMeasurement, reference), OFF(ConstellationMeasurement, sigma),
         OFF(ConstellationMeasurement, carrier));
  LAYOUT(ConstellationReference, OFF(ConstellationReference, lon),
         OFF(ConstellationReference, lat), OFF(ConstellationReference, height),
         OFF(ConstellationReference, carrier));
  /* This record and the others that contain pointers have sizes and offsets that depend on the
     pointer width, so a 32-bit build prints different numbers from a 64-bit one. */
  LAYOUT(ConstellationPart, OFF(ConstellationPart, kind), OFF(ConstellationPart, size),
         OFF(ConstellationPart, next));
  /* The embedded part counts as one member here; its inner offsets are those of the
     ConstellationPart line. */
  LAYOUT(ConstellationSight, OFF(ConstellationSight, part),
         OFF(ConstellationSight, elevationMaskDeg), OFF(ConstellationSight, ground),
         OFF(ConstellationSight, reserved));
  LAYOUT(ConstellationSatelliteCovariance, OFF(ConstellationSatelliteCovariance, part),
         OFF(ConstellationSatelliteCovariance, covariances),
         OFF(ConstellationSatelliteCovariance, given));
  /* The offset of description matters to a host, because the calls receive the address of that
     member and not of the whole record. */
  LAYOUT(ConstellationWithParts, OFF(ConstellationWithParts, description),
         OFF(ConstellationWithParts, parts));
  LAYOUT(SignalSigmas, OFF(SignalSigmas, sigmaTime), OFF(SignalSigmas, sigmaFreq),
         OFF(SignalSigmas, effectiveSnrDb), OFF(SignalSigmas, outputSnrDb),
         OFF(SignalSigmas, aboveThreshold), OFF(SignalSigmas, reserved));
  LAYOUT(SolveResult, OFF(SolveResult, lon), OFF(SolveResult, lat), OFF(SolveResult, height),
         OFF(SolveResult, x), OFF(SolveResult, y), OFF(SolveResult, z), OFF(SolveResult, cost),
         OFF(SolveResult, status), OFF(SolveResult, iterations));
  LAYOUT(TrialOptions, OFF(TrialOptions, size), OFF(TrialOptions, trials),
         OFF(TrialOptions, seed), OFF(TrialOptions, firstIndex), OFF(TrialOptions, start),
         OFF(TrialOptions, maxIterations), OFF(TrialOptions, priorSigma),
         OFF(TrialOptions, startLon), OFF(TrialOptions, startLat),
         OFF(TrialOptions, ambiguitySigmas), OFF(TrialOptions, tolerance));
  /* The order is the same as in the out.trials lines, so the two can be matched member by member. */
  LAYOUT(TrialSummary, OFF(TrialSummary, eastVariance), OFF(TrialSummary, northVariance),
         OFF(TrialSummary, eastNorthCovariance), OFF(TrialSummary, upVariance),
         OFF(TrialSummary, biasEast), OFF(TrialSummary, biasNorth), OFF(TrialSummary, biasUp),
         OFF(TrialSummary, cep50), OFF(TrialSummary, ratio),
         OFF(TrialSummary, boundEastVariance), OFF(TrialSummary, boundNorthVariance),
         OFF(TrialSummary, boundEastNorthCovariance), OFF(TrialSummary, failedFraction),
         OFF(TrialSummary, ambiguousFraction), OFF(TrialSummary, meanIterations),
         OFF(TrialSummary, trials), OFF(TrialSummary, kept));
  LAYOUT(ConstellationDescription, OFF(ConstellationDescription, size),
         OFF(ConstellationDescription, version), OFF(ConstellationDescription, sensorCount),
         OFF(ConstellationDescription, measurementCount),
         OFF(ConstellationDescription, referenceCount), OFF(ConstellationDescription, noise),
         OFF(ConstellationDescription, sensors), OFF(ConstellationDescription, measurements),
         OFF(ConstellationDescription, references), OFF(ConstellationDescription, height),
         OFF(ConstellationDescription, sigmaHeight));
  LAYOUT(ConstellationSignalTerms, OFF(ConstellationSignalTerms, bandwidth),
         OFF(ConstellationSignalTerms, integrationTime),
         OFF(ConstellationSignalTerms, rmsBandwidthFactor),
         OFF(ConstellationSignalTerms, rmsDurationFactor),
         OFF(ConstellationSignalTerms, thresholdDb));
  LAYOUT(ConstellationLink, OFF(ConstellationLink, gOverT), OFF(ConstellationLink, fixedLoss),
         OFF(ConstellationLink, downlinkCn0));
  LAYOUT(ConstellationSignal, OFF(ConstellationSignal, part), OFF(ConstellationSignal, terms),
         OFF(ConstellationSignal, links), OFF(ConstellationSignal, eirp),
         OFF(ConstellationSignal, carrier));
  LAYOUT(ConstellationSignalBound, OFF(ConstellationSignalBound, snrADb),
         OFF(ConstellationSignalBound, snrBDb), OFF(ConstellationSignalBound, outputSnrDb),
         OFF(ConstellationSignalBound, sigma));
  return 0;
}
