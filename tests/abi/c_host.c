/* A C99 host: the public header compiles as C, and every export links and
 * answers with the documented shapes. */
#include <math.h>
#include <string.h>
#include <stdio.h>

#include "quorvane.h"

/* Calls the exports declared in quorvane.h from plain C and checks return codes, array shapes and
   a few values that can be worked out independently. The calls run in sequence from main, and each
   expectation goes through check, which counts failures here instead of stopping, so one run
   reports every broken export. Blocks share the output variables dims, count and p, and the
   constellation blocks also share one description and one covariance buffer, so their order
   matters. The count decides the exit status. */
static int failures = 0;

/* Prints the label of a failed expectation to stderr and carries on. Later calls still run after a
   failure, so a condition that reads a returned buffer must test the pointer first in the same &&
   chain. */
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

int main(void) {
  const EcefPoint geo1 = {42164000.0, 0.0, 0.0};
  /* About 5 degrees east of geo1, since atan(3674536 / 41999555) is 5.0 degrees. mov1 and mov2
     reuse these two positions and add velocities for the calls that involve frequency. */
  const EcefPoint geo2 = {41999555.0, 3674536.0, 0.0};
  const SatState mov1 = {42164000.0, 0.0, 0.0, 0.5, 2.0, 1.0};
  const SatState mov2 = {41999555.0, 3674536.0, 0.0, -1.0, 0.5, 2.5};
  const SatState mov3 = {41837000.0, 5240000.0, 1000000.0, 1.0, -2.0, 0.2};
  const GeoPoint station = {2.0, 48.0, 100.0};
  const GeoPoint reference = {10.0, 45.0, 0.0};
  const GeoPoint target = {5.0, 46.0, 0.0};
  /* Latitudes 40 to 41 and longitudes 0 to 2. With the 0.5 degree step used below, both ends
     included, that is 1 / 0.5 + 1 = 3 rows and 2 / 0.5 + 1 = 5 columns, the {3, 5} expected in
     dims. */
  const GridRegion region = {40.0, 41.0, 0.0, 2.0};
  /* Starts at -1, which no map shape can produce, so the first check shows that the call really
     wrote both entries. */
  int32_t dims[2] = {-1, -1};
  int32_t count = -1;
  double* p;

  p = GDOP_Matrix_2X1D(&geo1, &geo2, &station, &reference, &region, 0.5, 1e-6, 10.0, dims);
  check(p != NULL && dims[0] == 3 && dims[1] == 5 && isfinite(p[0]), "GDOP_Matrix_2X1D");
  /* The returned array belongs to the caller, who hands it back through freeBuff, not free(). Each
     successful map or contour here is released before p is reused. */
  freeBuff(p);
  p = GDOP_Matrix_DTFO(&mov1, &mov2, &reference, &region, 0.5, 1e-6, 0.01, 10.0, 0.01, 1e9,
                       1.1e9, dims);
  check(p != NULL && dims[0] == 3 && dims[1] == 5, "GDOP_Matrix_DTFO");
  freeBuff(p);
  p = GDOP_Matrix_2DFO(&mov1, &mov2, &mov3, &region, 0.5, 0.01, 10.0, 0.01, 1e9, dims);
  check(p != NULL && dims[0] == 3 && dims[1] == 5, "GDOP_Matrix_2DFO");
  freeBuff(p);

  p = Error_Ellipse_2X1D(&geo1, &geo2, &station, &reference, &target, 1e-6, 10.0, 0.5, &count);
  check(p != NULL && count == QUORVANE_ELLIPSE_CONTOUR_LENGTH, "Error_Ellipse_2X1D");
  freeBuff(p);
  /* Puts back the impossible value, as the previous call left the right length in count and would
     hide a call that never writes it. */
  count = -1;
  p = Error_Ellipse_DTFO(&mov1, &mov2, &reference, &target, 1e-6, 0.01, 10.0, 0.01, 1e9, 1.1e9,
                         0.5, &count);
  check(p != NULL && count == QUORVANE_ELLIPSE_CONTOUR_LENGTH, "Error_Ellipse_DTFO");
  freeBuff(p);
  count = -1;
  p = Error_Ellipse_2DFO(&mov1, &mov2, &mov3, &target, 0.01, 10.0, 0.01, 1e9, 0.5, &count);
  check(p != NULL && count == QUORVANE_ELLIPSE_CONTOUR_LENGTH, "Error_Ellipse_2DFO");
  freeBuff(p);

  /* Covariances at points: the GDOP of P at a grid node is the map's value. */
  {
    /* Longitude comes first in each pair, while GridRegion starts with latitudes. The points are
       (0 E, 40 N) and (0.5 E, 41 N), both exact nodes of the region's grid. */
    const double lonLat[4] = {0.0, 40.0, 0.5, 41.0};
    /* Nine doubles per point, so point 1 starts at P[9] and its diagonal is P[9], P[13] and P[17]. */
    double P[18];
    double* grid;
    EllipseParameters e;
    int32_t status;
    grid = GDOP_Matrix_2X1D(&geo1, &geo2, &station, &reference, &region, 0.5, 1e-6, 10.0, dims);
    status = Covariance_Points_2X1D(&geo1, &geo2, &station, &reference, 1e-6, 10.0, lonLat, 2, P);
    /* Compared with == on purpose: the map and the point export must agree to the last bit.
       Rounding depends on grouping, so the third diagonal term has to be added last. Rows run over
       latitude and columns over longitude, which puts 41 N, 0.5 E at row 2, column 1, index 2 * 5
       + 1 = 11. */
    check(status == QUORVANE_OK && grid != NULL && sqrt((P[4] + P[0]) + P[8]) == grid[0] &&
              sqrt((P[13] + P[9]) + P[17]) == grid[2 * 5 + 1],
          "Covariance_Points_2X1D");
    freeBuff(grid);
    status = Covariance_Points_DTFO(&mov1, &mov2, &reference, 1e-6, 0.01, 10.0, 0.01, 1e9, 1.1e9,
                                    lonLat, 2, P);
    check(status == QUORVANE_OK && isfinite(P[0]), "Covariance_Points_DTFO");
    status = Covariance_Points_2DFO(&mov1, &mov2, &mov3, 0.01, 10.0, 0.01, 1e9, lonLat, 2, P);
    check(status == QUORVANE_OK && isfinite(P[0]), "Covariance_Points_2DFO");
    /* A negative count and a NULL record each have their own error code, so a caller can tell them
       apart. The other arguments are those of the successful call, leaving one cause for each
       refusal. */
    check(Covariance_Points_2DFO(&mov1, &mov2, &mov3, 0.01, 10.0, 0.01, 1e9, lonLat, -1, P) ==
              QUORVANE_ERROR_NEGATIVE_COUNT,
          "negative count");
    check(Covariance_Points_2DFO(NULL, &mov2, &mov3, 0.01, 10.0, 0.01, 1e9, lonLat, 2, P) ==
              QUORVANE_ERROR_NULL_POINTER,
          "NULL satellite");

    status = Ellipse_Parameters(P, &target, 0.95, &e);
    /* Only relations that hold for a proper ellipse are tested, not figures. The azimuth range is
       half open because an axis has no direction: 180 degrees is the same axis as 0. */
    check(status == QUORVANE_OK && e.sigmaMajor >= e.sigmaMinor && e.cep50 > 0.0 &&
              e.r95 > e.cep50 && e.azimuthDeg >= 0.0 && e.azimuthDeg < 180.0,
          "Ellipse_Parameters");
    check(Ellipse_Parameters(NULL, &target, 0.95, &e) == QUORVANE_ERROR_NULL_POINTER,
          "Ellipse_Parameters NULL");
  }

  /* Line of sight: a geostationary satellite over 0 E is at the zenith of
   * (0, 0) and below the horizon of (180, 0). */
  {
    const double lonLat[4] = {0.0, 0.0, 180.0, 0.0};
    const EcefPoint sats[2] = {{42164000.0, 0.0, 0.0}, {41999555.0, 3674536.0, 0.0}};
    double el[4] = {0.0, 0.0, 0.0, 0.0};
    /* Filled with 7, neither of the two verdicts, so an entry the call leaves untouched fails the
       check. */
    uint8_t vis[2] = {7, 7};
    /* The indices also pin the layout, point by point with the satellites inside. el[1] is
       satellite 1 seen from (0, 0), above the horizon, and el[2] is satellite 0 seen from (180,
       0), below it. With the satellites outermost, both signs would be reversed. */
    check(Elevation_Points(sats, 2, lonLat, 2, 0.0, el) == QUORVANE_OK &&
              fabs(el[0] - 90.0) < 1e-9 && el[2] < 0.0 && el[1] > 0.0,
          "Elevation_Points");
    check(Visibility_Points(&geo1, 1, lonLat, 2, 0.0, 5.0, vis) == QUORVANE_OK && vis[0] == 1 &&
              vis[1] == 0,
          "Visibility_Points");
    check(Elevation_Points(&geo1, 1, lonLat, -1, 0.0, el) == QUORVANE_ERROR_NEGATIVE_COUNT,
          "Elevation_Points negative count");
    check(Visibility_Points(NULL, 1, lonLat, 2, 0.0, 5.0, vis) == QUORVANE_ERROR_NULL_POINTER,
          "Visibility_Points NULL");
  }

  /* Masked maps: a region straddling the horizon of the satellites at
   * longitude 0: the value where both are seen, NaN behind the Earth. */
  {
    /* One latitude and longitudes 0 to 180. The 90 degree step gives 1 row and 3 columns at 0, 90
       and 180 E. The checks look at the first and last columns only. */
    const GridRegion wide = {0.0, 0.0, 0.0, 180.0};
    uint8_t vis[3] = {7, 7, 7};
    double* plain;
    plain = GDOP_Matrix_2X1D(&geo1, &geo2, &station, &reference, &wide, 90.0, 1e-6, 10.0, dims);
    p = GDOP_Matrix_Masked_2X1D(&geo1, &geo2, &station, &reference, &wide, 90.0, 1e-6, 10.0,
                                0.0, vis, 3, dims);
    /* Masking must not disturb a visible node, so p[0] equals the unmasked value exactly, while
       the hidden node is NaN in the map and 0 in vis. */
    check(p != NULL && plain != NULL && dims[0] == 1 && dims[1] == 3 && p[0] == plain[0] &&
              isnan(p[2]) && vis[0] == 1 && vis[2] == 0,
          "GDOP_Matrix_Masked_2X1D");
    freeBuff(p);
    freeBuff(plain);
    /* Room for 2 flags where the map has 3 nodes: the whole call is refused with NULL and {0, 0},
       not cut short, so there is nothing to release. */
    p = GDOP_Matrix_Masked_2X1D(&geo1, &geo2, &station, &reference, &wide, 90.0, 1e-6, 10.0,
                                0.0, vis, 2, dims);
    check(p == NULL && dims[0] == 0 && dims[1] == 0, "GDOP_Matrix_Masked_2X1D visibleCount");
    /* The flags are optional: NULL with a count of 0 still gives the masked map. */
    p = GDOP_Matrix_Masked_DTFO(&mov1, &mov2, &reference, &region, 0.5, 1e-6, 0.01, 10.0, 0.01,
                                1e9, 1.1e9, 5.0, NULL, 0, dims);
    check(p != NULL && dims[0] == 3 && dims[1] == 5 && isfinite(p[0]), "GDOP_Matrix_Masked_DTFO");
    freeBuff(p);
    p = GDOP_Matrix_Masked_2DFO(&mov1, &mov2, &mov3, &region, 0.5, 0.01, 10.0, 0.01, 1e9, 5.0,
                                NULL, 0, dims);
    check(p != NULL && dims[0] == 3 && dims[1] == 5 && isfinite(p[0]), "GDOP_Matrix_Masked_2DFO");
    freeBuff(p);
  }

  /* Any constellation: three satellites, two time and two frequency
   * differences, a reference emitter; its exports and one bad description. */
  {
    ConstellationSensor sensors[3];
    ConstellationMeasurement measurements[4];
    ConstellationReference ref = {10.0, 45.0, 0.0, 1.1e9};
    ConstellationDescription d;
    const SatState* sats[3] = {&mov1, &mov2, &mov3};
    const double lonLat[4] = {1.0, 40.0, 1.5, 41.0};
    double P[18];
    double* grid;
    int32_t status;
    int k;
    /* Sensor k is satellite k, with a position sigma of 10 and a velocity sigma of 0.01. The
       covariance part further down is built from the same two figures. */
    for (k = 0; k < 3; ++k) {
      ConstellationSensor s = {QUORVANE_SENSOR_SATELLITE, 0, sats[k]->x, sats[k]->y, sats[k]->z,
                               sats[k]->vx, sats[k]->vy, sats[k]->vz, 10.0, 0.01, 0.0, 0.0, 0.0};
      sensors[k] = s;
    }
    {
      /* Every difference pairs sensor 0 with sensor 1 or 2. The order counts, since later blocks
         address measurements by index: 0 and 1 are time differences, 2 and 3 frequency
         differences. */
      ConstellationMeasurement m[4] = {{QUORVANE_MEASUREMENT_TDOA, 0, 1, 0, 1e-6, 0.0},
                                       {QUORVANE_MEASUREMENT_TDOA, 0, 2, 0, 1e-6, 0.0},
                                       {QUORVANE_MEASUREMENT_FDOA, 0, 1, 0, 0.01, 1e9},
                                       {QUORVANE_MEASUREMENT_FDOA, 0, 2, 0, 0.01, 1e9}};
      for (k = 0; k < 4; ++k) measurements[k] = m[k];
    }
    /* The caller states which struct it passes. The blocks below that attach parts set the larger
       size and the parts version on their own copy, and leave d as it is here. */
    d.size = (int32_t)sizeof(ConstellationDescription);
    d.version = QUORVANE_CONSTELLATION_VERSION;
    d.sensorCount = 3;
    d.measurementCount = 4;
    d.referenceCount = 1;
    d.noise = QUORVANE_NOISE_INDEPENDENT;
    /* The description holds pointers, not copies. These arrays must outlive every call that uses
       d, and a later change to an element shows through d and through each copy of it. */
    d.sensors = sensors;
    d.measurements = measurements;
    d.references = &ref;
    d.height = 0.0;
    d.sigmaHeight = 0.0;
    check(Check_Constellation(&d) == QUORVANE_OK, "Check_Constellation");
    grid = GDOP_Matrix_Constellation(&d, &region, 0.5, dims);
    status = Covariance_Points_Constellation(&d, lonLat, 2, P);
    /* Longitudes 1.0 and 1.5 are columns 2 and 3, on rows 0 and 2, so the points match grid[2] and
       grid[13], again bit for bit. */
    check(status == QUORVANE_OK && grid != NULL && dims[0] == 3 && dims[1] == 5 &&
              sqrt((P[0] + P[4]) + P[8]) == grid[2] && sqrt((P[9] + P[13]) + P[17]) == grid[2 * 5 + 3],
          "GDOP_Matrix_Constellation, Covariance_Points_Constellation");
    freeBuff(grid);
    {
      /* The parts of P: the measurements' noise and every satellite's
       * position and velocity add up to P. */
      double part[18], sum[18] = {0.0};
      int kind, e, ok = 1;
      for (kind = QUORVANE_SOURCE_MEASUREMENT; kind <= QUORVANE_SOURCE_VELOCITY; ++kind) {
        /* All three sensors are satellites, so the receiver kind is left out of the sum. The loop
           relies on the source constants running in sequence from measurement to velocity. */
        if (kind == QUORVANE_SOURCE_RECEIVER) continue;
        /* The index means a measurement for the first kind, 0 to 3, and a sensor for the others, 0
           to 2. */
        for (k = 0; k < (kind == QUORVANE_SOURCE_MEASUREMENT ? 4 : 3); ++k) {
          ok = ok && Budget_Points_Constellation(&d, lonLat, 2, kind, k, part) == QUORVANE_OK;
          for (e = 0; e < 18; ++e) sum[e] += part[e];
        }
      }
      /* The tolerance scales with the trace of the first point's P, not with each element, because
         an off-diagonal element can be close to zero and would make its own scale far too strict. */
      for (e = 0; e < 18; ++e) ok = ok && fabs(sum[e] - P[e]) <= 1e-9 * fabs(P[0] + P[4] + P[8]);
      check(ok && Budget_Points_Constellation(&d, lonLat, 2, QUORVANE_SOURCE_HEIGHT, 1, part) ==
                      QUORVANE_ERROR_SOURCE,
            "Budget_Points_Constellation");
    }
    p = Error_Ellipse_Constellation(&d, &target, 0.95, &count);
    check(p != NULL && count == QUORVANE_ELLIPSE_CONTOUR_LENGTH && isfinite(p[0]),
          "Error_Ellipse_Constellation");
    freeBuff(p);
    {
      /* A solve from the emitter's own noise-free differences (here those
       * of a point the trials draw around) and the trials at two points. */
      double measured[4] = {0.0, 0.0, 0.0, 0.0}, refMeasured[4] = {0.0, 0.0, 0.0, 0.0};
      GeoPoint start = {1.2, 40.3, 0.0};
      SolveResult solved;
      TrialOptions o;
      TrialSummary s[2];
      /* Two points, five trials each, three doubles per trial. */
      double errors[2 * 3 * 5];
      /* Clears every field first, so options not set below are zero rather than stack contents. */
      memset(&o, 0, sizeof o);
      o.size = (int32_t)sizeof(TrialOptions);
      o.trials = 5;
      o.seed = 11;
      o.start = QUORVANE_START_PRIOR;
      o.maxIterations = 30;
      o.priorSigma = 1000.0;
      o.ambiguitySigmas = 10.0;
      o.tolerance = 1e-3;
      /* Two results are separate here: the return code says the call was accepted, and
         solved.status says how the iteration ended. Any status in the listed range passes, so
         convergence itself is not required. */
      check(Solve_Constellation(&d, measured, refMeasured, &start, 30, 1e-3, &solved) ==
                    QUORVANE_OK &&
                solved.status >= QUORVANE_SOLVE_CONVERGED &&
                solved.status <= QUORVANE_SOLVE_LEFT_EARTH,
            "Solve_Constellation");
      check(Solve_Constellation(&d, NULL, refMeasured, &start, 30, 1e-3, &solved) ==
                QUORVANE_ERROR_NULL_POINTER,
            "Solve_Constellation NULL");
      /* Kept may be lower than trials, so it only has an upper limit of 5. */
      check(Monte_Carlo_Constellation(&d, &o, lonLat, 2, s, errors) == QUORVANE_OK &&
                s[0].trials == 5 && s[1].trials == 5 && s[0].kept <= 5 &&
                s[0].boundEastVariance > 0.0,
            "Monte_Carlo_Constellation");
      o.size = 0;
      check(Monte_Carlo_Constellation(&d, &o, lonLat, 2, s, NULL) == QUORVANE_ERROR_VERSION,
            "Monte_Carlo_Constellation bad options");
      /* A description with a line-of-sight part: the measurements used per
       * point, all four without the part. */
      ConstellationWithParts w;
      ConstellationSight sight;
      int32_t used[2] = {-1, -1}, all[2] = {-1, -1};
      sight.part.kind = QUORVANE_PART_SIGHT;
      sight.part.size = (int32_t)sizeof(ConstellationSight);
      sight.part.next = NULL;
      sight.elevationMaskDeg = 5.0;
      sight.ground = QUORVANE_SIGHT_GROUND_MASKED;
      sight.reserved = 0;
      w.description = d;
      w.description.size = (int32_t)sizeof(ConstellationWithParts);
      w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
      w.parts = &sight.part;
      /* The sight part may drop measurements at a point, so used only has to lie in 0 to 4, which
         still rejects the initial -1. Without the part all four must count. */
      check(Check_Constellation(&w.description) == QUORVANE_OK &&
                Measurements_Used_Constellation(&w.description, lonLat, 2, used) == QUORVANE_OK &&
                Measurements_Used_Constellation(&d, lonLat, 2, all) == QUORVANE_OK &&
                used[0] >= 0 && used[0] <= 4 && used[1] >= 0 && used[1] <= 4 && all[0] == 4 &&
                all[1] == 4,
            "Measurements_Used_Constellation");
      /* A part of a kind the library does not know is an error, not something it skips. */
      sight.part.kind = 99;
      check(Check_Constellation(&w.description) == QUORVANE_ERROR_PART, "an unknown part");
    }
    {
      /* Driven by its signal (a part): every difference's SNRs and bound. */
      ConstellationWithParts w;
      ConstellationSignalTerms terms[4];
      ConstellationLink links[3];
      ConstellationSignal signal;
      /* Four measurements at each of two points. */
      ConstellationSignalBound bounds[8];
      /* The signal terms go one per measurement, and the links below one per sensor. */
      for (k = 0; k < 4; ++k) {
        ConstellationSignalTerms t = {1e6, 1e-2, QUORVANE_FLAT_RMS_FACTOR,
                                      QUORVANE_FLAT_RMS_FACTOR, QUORVANE_DEFAULT_THRESHOLD_DB};
        terms[k] = t;
      }
      for (k = 0; k < 3; ++k) {
        ConstellationLink l = {-5.0, 1.0, INFINITY};
        links[k] = l;
      }
      signal.part.kind = QUORVANE_PART_SIGNAL;
      signal.part.size = (int32_t)sizeof(ConstellationSignal);
      signal.part.next = NULL;
      signal.terms = terms;
      signal.links = links;
      signal.eirp = 40.0;
      signal.carrier = 1e9;
      w.description = d;
      w.description.size = (int32_t)sizeof(ConstellationWithParts);
      w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
      w.parts = &signal.part;
      status = Signal_Points_Constellation(&w.description, lonLat, 2, bounds);
      /* bounds[0] is the first time difference at the first point. Its sigma from the signal must
         be under the 1e-6 stated in the description, which shows that the value was computed and
         not passed through. */
      check(status == QUORVANE_OK && bounds[0].outputSnrDb > 10.0 && bounds[0].sigma > 0.0 &&
                bounds[0].sigma < 1e-6 && bounds[0].snrADb < bounds[0].outputSnrDb,
            "Signal_Points_Constellation");
      check(Covariance_Points_Constellation(&w.description, lonLat, 2, P) == QUORVANE_OK &&
                isfinite(P[0]),
            "Covariance_Points_Constellation with a signal");
      check(Signal_Points_Constellation(&d, lonLat, 2, bounds) == QUORVANE_ERROR_NO_SIGNAL,
            "Signal_Points_Constellation without a signal");
    }
    {
      /* Every satellite's state error as a covariance part: the sigmas'
       * diag(10^2 I, 0.01^2 I) gives their P to rounding; the radial,
       * along-track and cross-track parts add up to the satellite's. */
      ConstellationWithParts w;
      ConstellationSatelliteCovariance cov;
      double S[3 * 36], Q[18], axes[9], posVel[9];
      int e, ok = 1;
      for (e = 0; e < 3 * 36; ++e) S[e] = 0.0;
      for (k = 0; k < 3; ++k) {
        for (e = 0; e < 3; ++e) {
          /* Each satellite has a 6 x 6 block of 36 doubles, and a step of 7 (one row and one
             column) follows its diagonal. For k = 1 and e = 2 this is S[50], the third position
             variance of satellite 1. The next line fills the three velocity variances. */
          S[36 * k + 7 * e] = 10.0 * 10.0;
          S[36 * k + 7 * (e + 3)] = 0.01 * 0.01;
        }
      }
      cov.part.kind = QUORVANE_PART_SATELLITE_COVARIANCE;
      cov.part.size = (int32_t)sizeof(ConstellationSatelliteCovariance);
      cov.part.next = NULL;
      cov.covariances = S;
      cov.given = NULL;
      w.description = d;
      w.description.size = (int32_t)sizeof(ConstellationWithParts);
      w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
      w.parts = &cov.part;
      /* P is computed again from d because the signal block overwrote it with signal-driven
         covariances. */
      ok = Covariance_Points_Constellation(&d, lonLat, 2, P) == QUORVANE_OK &&
           Covariance_Points_Constellation(&w.description, lonLat, 2, Q) == QUORVANE_OK;
      for (e = 0; e < 18; ++e) ok = ok && fabs(Q[e] - P[e]) <= 1e-12 * fabs(P[0] + P[4] + P[8]);
      for (e = 0; e < 9; ++e) axes[e] = posVel[e] = 0.0;
      /* Splits the state error of satellite 1 by direction, at the first point only. The next loop
         splits the same error into position and velocity, so the two sums must agree. */
      for (k = QUORVANE_SOURCE_RADIAL; k <= QUORVANE_SOURCE_CROSS_TRACK; ++k) {
        double part[9];
        ok = ok && Budget_Points_Constellation(&w.description, lonLat, 1, k, 1, part) == QUORVANE_OK;
        for (e = 0; e < 9; ++e) axes[e] += part[e];
      }
      for (k = QUORVANE_SOURCE_POSITION; k <= QUORVANE_SOURCE_VELOCITY; ++k) {
        double part[9];
        ok = ok && Budget_Points_Constellation(&w.description, lonLat, 1, k, 1, part) == QUORVANE_OK;
        for (e = 0; e < 9; ++e) posVel[e] += part[e];
      }
      for (e = 0; e < 9; ++e) ok = ok && fabs(axes[e] - posVel[e]) <= 1e-9 * fabs(posVel[0] + posVel[4] + posVel[8]);
      /* S[1] no longer matches its mirror S[6], which is still 0. The part points at S, so the
         change reaches w without setting it up again. */
      S[1] = 50.0; /* asymmetric */
      check(ok && Check_Constellation(&w.description) == QUORVANE_ERROR_PART,
            "a satellite covariance part");
    }
    /* With three sensors the valid indices are 0 to 2. This spoils d for good, so any new check
       that needs the working description belongs above this line. */
    measurements[3].sensorB = 3;
    check(Check_Constellation(&d) == QUORVANE_ERROR_SENSOR_INDEX &&
              Covariance_Points_Constellation(&d, lonLat, 2, P) == QUORVANE_ERROR_SENSOR_INDEX,
          "constellation sensor index out of range");
    /* The map has no status to return, so the same fault appears as NULL with both dimensions
       zero. */
    p = GDOP_Matrix_Constellation(&d, &region, 0.5, dims);
    check(p == NULL && dims[0] == 0 && dims[1] == 0, "bad constellation map gives NULL, {0, 0}");
  }

  /* A zero step gives NULL with zero counts, and NULL is safe to release. */
  p = GDOP_Matrix_2X1D(&geo1, &geo2, &station, &reference, &region, 0.0, 1e-6, 10.0, dims);
  check(p == NULL && dims[0] == 0 && dims[1] == 0, "zero step gives NULL, {0, 0}");
  freeBuff(NULL);

  /* A NULL record gives NULL with zero counts, not a crash. */
  dims[0] = dims[1] = -1;
  /* dims was set to -1 just before, so the zeros prove that the call wrote them even though it
     refused the record. */
  p = GDOP_Matrix_2X1D(NULL, &geo2, &station, &reference, &region, 0.5, 1e-6, 10.0, dims);
  check(p == NULL && dims[0] == 0 && dims[1] == 0, "NULL record gives NULL, {0, 0}");

  /* The signal's bound: the worked figure, 135 ns and 135 Hz. */
  {
    SignalSigmas b;
    /* Both figures are the same fraction of their resolution: 135.05e-9 s times the 1e6 Hz
       bandwidth and 135.05 Hz times the 1e-3 s duration both give 0.135. The tolerances are narrow
       enough to catch a changed constant factor. */
    check(Signal_Sigmas(-10.0, -10.0, 1e6, 1e-3, QUORVANE_FLAT_RMS_FACTOR,
                        QUORVANE_FLAT_RMS_FACTOR, QUORVANE_DEFAULT_THRESHOLD_DB,
                        &b) == QUORVANE_OK &&
              fabs(b.sigmaTime - 135.05e-9) < 0.01e-9 && fabs(b.sigmaFreq - 135.05) < 0.01 &&
              b.aboveThreshold == 1,
          "Signal_Sigmas");
    check(Signal_Sigmas(-10.0, -10.0, 0.0, 1e-3, 0.3, 0.3, 10.0, &b) == QUORVANE_ERROR_SIGNAL,
          "Signal_Sigmas zero bandwidth");
    check(Signal_Sigmas(-10.0, -10.0, 1e6, 1e-3, 0.3, 0.3, 10.0, NULL) ==
              QUORVANE_ERROR_NULL_POINTER,
          "Signal_Sigmas NULL");
  }

  /* The library loaded is the one this header describes. */
  {
    int32_t major = -1, minor = -1, patch = -1;
    /* The macros are fixed when this host is compiled and the numbers come from the library at run
       time, so a header and library that do not belong together are caught here. */
    check(Library_Version(&major, &minor, &patch) == QUORVANE_OK &&
              major == QUORVANE_VERSION_MAJOR && minor == QUORVANE_VERSION_MINOR &&
              patch == QUORVANE_VERSION_PATCH,
          "Library_Version");
    check(Library_Version(&major, NULL, &patch) == QUORVANE_ERROR_NULL_POINTER,
          "Library_Version NULL");
  }

  if (failures == 0) printf("c_host: all exports answered\n");
  /* A nonzero exit status is how a test runner learns of a failure. */
  return failures == 0 ? 0 : 1;
}
