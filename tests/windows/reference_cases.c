#include "reference_cases.h"

#include <math.h>

/* Geostationary-like pair for 2X1D, moving triple for DTFO and 2DFO. */
static const EcefPoint kGeo1 = {42164000.0, 0.0, 0.0};
static const EcefPoint kGeo2 = {41999555.0, 3674536.0, 0.0};
static const SatState kMov1 = {42164000.0, 0.0, 0.0, 0.5, 2.0, 1.0};
static const SatState kMov2 = {41999555.0, 3674536.0, 0.0, -1.0, 0.5, 2.5};
static const SatState kMov3 = {41837000.0, 5240000.0, 1000000.0, 1.0, -2.0, 0.2};
static const SatState kRest1 = {42164000.0, 0.0, 0.0, 0.0, 0.0, 0.0};
static const SatState kRest2 = {41999555.0, 3674536.0, 0.0, 0.0, 0.0, 0.0};
static const SatState kRest3 = {41837000.0, 5240000.0, 1000000.0, 0.0, 0.0, 0.0};
static const GeoPoint kStation = {2.0, 48.0, 100.0};
/* On the grid node (lat 40, lon 2) of kRegion: a zero-length line of sight. */
static const GeoPoint kStationOnNode = {2.0, 40.0, 0.0};
static const GeoPoint kReference = {10.0, 45.0, 0.0};
static const GeoPoint kTarget = {5.0, 46.0, 0.0};
static const GeoPoint kTargetSouthWest = {-20.0, -30.0, 1500.0};
/* At lon 0, lat 0 the contour holds the bare offsets, so a last-bit
 * difference in a sample's sin or cos is not absorbed by adding the target. */
static const GeoPoint kEquatorOrigin = {0.0, 0.0, 0.0};

static const GridRegion kRegion = {40.0, 42.0, 0.0, 4.0};          /* 5 x 9 at 0.5 */
static const GridRegion kDescending = {42.0, 40.0, 4.0, 0.0};      /* 5 x 9 at -0.5 */
static const GridRegion kReversedLess = {40.4, 40.0, 0.0, 2.0};    /* 0 x 5: empty grid */
static const GridRegion kReversedTwo = {41.0, 40.0, 0.0, 2.0};     /* -1 rows: NULL */
/* 10^7 x 10^7 at 1: 800 TB, beyond the 128 TB user address space of x64
 * Windows and Linux, so the allocator itself refuses at once. (10^6 x 10^6,
 * 8 TB, also fails, but Wine spends seconds and gigabytes of page bookkeeping
 * on the reservation first.) */
static const GridRegion kHuge = {0.0, 9999999.0, 0.0, 9999999.0};

typedef struct GridCase {
  const char* name;
  const GridRegion* region;
  double step;
  ReferenceClass cls;
} GridCase;

/* The NaN step is built at run time: a NaN constant expression is not portable C99. */
static GridCase gridCases(int k) {
  const GridCase cases[] = {
      {"grid", &kRegion, 0.5, REF_LIBM},
      {"descending", &kDescending, -0.5, REF_LIBM},
      {"reversed_less_than_two_steps", &kReversedLess, 0.5, REF_EXACT},
      {"reversed_by_two_steps", &kReversedTwo, 0.5, REF_EXACT},
      {"zero_step", &kRegion, 0.0, REF_EXACT},
      {"nan_step", &kRegion, 0.0, REF_EXACT},
      {"allocation_failure", &kHuge, 1.0, REF_EXACT},
  };
  GridCase c = cases[k];
  if (k == 5) {
    volatile double zero = 0.0;
    c.step = zero / zero;
  }
  return c;
}
enum { GRID_CASE_COUNT = 7 };

typedef struct EllipseCase {
  const char* name;
  const GeoPoint* target;
  double probability;
  ReferenceClass cls;
} EllipseCase;

static const EllipseCase kEllipseCases[] = {
    {"half", &kTarget, 0.5, REF_LIBM},
    {"one_sigma_south_west", &kTargetSouthWest, 0.3935, REF_LIBM},
    {"equator_origin", &kEquatorOrigin, 0.5, REF_LIBM},
    /* sqrt(-2 ln 1) is zero: every sample is the target itself. */
    {"probability_zero", &kTarget, 0.0, REF_EXACT},
    /* ln 0 = -inf: infinite axes, NaN where a sample's offset is 0 * inf. */
    {"probability_one", &kTarget, 1.0, REF_EXACT},
    {"probability_above_one", &kTarget, 1.5, REF_EXACT},
};
enum { ELLIPSE_CASE_COUNT = sizeof kEllipseCases / sizeof kEllipseCases[0] };

static void emit(const QuorvaneApi* api, ReferenceSink sink, void* context, const char* name,
                 const char* exportName, ReferenceClass cls, double* p, int countLength,
                 const int32_t* counts) {
  ReferenceResult r;
  r.name = name;
  r.exportName = exportName;
  r.cls = cls;
  r.isNull = p == NULL;
  r.countLength = countLength;
  r.counts[0] = counts[0];
  r.counts[1] = countLength > 1 ? counts[1] : 0;
  r.values = p;
  r.valueCount = 0;
  if (p != NULL) {
    r.valueCount = countLength > 1 ? (size_t)counts[0] * (size_t)counts[1] : (size_t)counts[0];
  }
  sink(context, &r);
  api->freeBuff(p);
}

/* Counts start at -1 so that a count the export fails to write shows. */
#define RESET_COUNTS() (dims[0] = -1, dims[1] = -1, count = -1)

int runReferenceCases(const QuorvaneApi* api, ReferenceSink sink, void* context) {
  int n = 0;
  int32_t dims[2];
  int32_t count;
  int k;
  double* p;

  for (k = 0; k < GRID_CASE_COUNT; ++k) {
    const GridCase c = gridCases(k);
    RESET_COUNTS();
    p = api->gdop2X1D(&kGeo1, &kGeo2, &kStation, &kReference, c.region, c.step, 1e-6, 10.0, dims);
    emit(api, sink, context, c.name, "GDOP_Matrix_2X1D", c.cls, p, 2, dims);
    RESET_COUNTS();
    p = api->gdopDTFO(&kMov1, &kMov2, &kReference, c.region, c.step, 1e-6, 0.01, 10.0, 0.01,
                      1e9, 1.1e9, dims);
    emit(api, sink, context, c.name, "GDOP_Matrix_DTFO", c.cls, p, 2, dims);
    RESET_COUNTS();
    p = api->gdop2DFO(&kMov1, &kMov2, &kMov3, c.region, c.step, 0.01, 10.0, 0.01, 1e9, dims);
    emit(api, sink, context, c.name, "GDOP_Matrix_2DFO", c.cls, p, 2, dims);
    n += 3;
  }

  /* Degenerate geometry: NaN at the node on the station; NaN everywhere for
   * a zero carrier or satellites at rest. */
  RESET_COUNTS();
  p = api->gdop2X1D(&kGeo1, &kGeo2, &kStationOnNode, &kReference, &kRegion, 0.5, 1e-6, 10.0,
                    dims);
  emit(api, sink, context, "node_at_station", "GDOP_Matrix_2X1D", REF_LIBM, p, 2, dims);
  RESET_COUNTS();
  p = api->gdopDTFO(&kMov1, &kMov2, &kReference, &kRegion, 0.5, 1e-6, 0.01, 10.0, 0.01, 0.0,
                    1.1e9, dims);
  emit(api, sink, context, "zero_carrier", "GDOP_Matrix_DTFO", REF_EXACT, p, 2, dims);
  RESET_COUNTS();
  p = api->gdop2DFO(&kRest1, &kRest2, &kRest3, &kRegion, 0.5, 0.01, 10.0, 0.01, 1e9, dims);
  emit(api, sink, context, "satellites_at_rest", "GDOP_Matrix_2DFO", REF_EXACT, p, 2, dims);
  n += 3;

  for (k = 0; k < ELLIPSE_CASE_COUNT; ++k) {
    const EllipseCase* c = &kEllipseCases[k];
    RESET_COUNTS();
    p = api->ellipse2X1D(&kGeo1, &kGeo2, &kStation, &kReference, c->target, 1e-6, 10.0,
                         c->probability, &count);
    emit(api, sink, context, c->name, "Error_Ellipse_2X1D", c->cls, p, 1, &count);
    RESET_COUNTS();
    p = api->ellipseDTFO(&kMov1, &kMov2, &kReference, c->target, 1e-6, 0.01, 10.0, 0.01, 1e9,
                         1.1e9, c->probability, &count);
    emit(api, sink, context, c->name, "Error_Ellipse_DTFO", c->cls, p, 1, &count);
    RESET_COUNTS();
    p = api->ellipse2DFO(&kMov1, &kMov2, &kMov3, c->target, 0.01, 10.0, 0.01, 1e9,
                         c->probability, &count);
    emit(api, sink, context, c->name, "Error_Ellipse_2DFO", c->cls, p, 1, &count);
    n += 3;
  }

  /* A zero covariance has no orientation; a zero carrier no inverse. */
  RESET_COUNTS();
  p = api->ellipse2X1D(&kGeo1, &kGeo2, &kStation, &kReference, &kTarget, 0.0, 0.0, 0.5, &count);
  emit(api, sink, context, "zero_covariance", "Error_Ellipse_2X1D", REF_EXACT, p, 1, &count);
  RESET_COUNTS();
  p = api->ellipseDTFO(&kMov1, &kMov2, &kReference, &kTarget, 1e-6, 0.01, 10.0, 0.01, 0.0, 1.1e9,
                       0.5, &count);
  emit(api, sink, context, "zero_carrier", "Error_Ellipse_DTFO", REF_EXACT, p, 1, &count);
  RESET_COUNTS();
  p = api->ellipse2DFO(&kMov1, &kMov2, &kMov3, &kTarget, 0.01, 10.0, 0.01, 0.0, 0.5, &count);
  emit(api, sink, context, "zero_carrier", "Error_Ellipse_2DFO", REF_EXACT, p, 1, &count);
  n += 3;

  /* Line of sight: the three moving satellites from points round the globe,
   * one on the first satellite (NaN), from 1500 m up. The status is the
   * case's count; the visibility flags are written as 0.0 and 1.0. */
  {
    const EcefPoint sensors[3] = {{kMov1.x, kMov1.y, kMov1.z},
                                  {kMov2.x, kMov2.y, kMov2.z},
                                  {kMov3.x, kMov3.y, kMov3.z}};
    const double lonLat[12] = {5.0, 46.0, -20.0, -30.0, 0.0, 0.0, 150.0, 10.0, 60.0, 85.0,
                               0.0, 0.0};
    double el[18];
    double flags[6];
    uint8_t vis[6];
    EcefPoint onFirst[3];
    int32_t status;
    ReferenceResult r;
    int i;
    for (i = 0; i < 18; ++i) el[i] = -1.0;
    status = api->elevationPoints(sensors, 3, lonLat, 6, 1500.0, el);
    r.name = "satellites_round_the_globe";
    r.exportName = "Elevation_Points";
    r.cls = REF_LIBM;
    r.isNull = 0;
    r.countLength = 1;
    r.counts[0] = status;
    r.counts[1] = 0;
    r.values = el;
    r.valueCount = 18;
    sink(context, &r);

    for (i = 0; i < 6; ++i) vis[i] = 7;
    status = api->visibilityPoints(sensors, 3, lonLat, 6, 1500.0, 5.0, vis);
    for (i = 0; i < 6; ++i) flags[i] = vis[i];
    r.exportName = "Visibility_Points";
    r.name = "mask_5_degrees";
    r.cls = REF_EXACT;
    r.counts[0] = status;
    r.values = flags;
    r.valueCount = 6;
    sink(context, &r);

    /* A sensor at the point itself: NaN, not visible. */
    onFirst[0].x = 6378137.4;
    onFirst[0].y = 0.0;
    onFirst[0].z = 0.0;
    onFirst[1] = sensors[1];
    onFirst[2] = sensors[2];
    status = api->elevationPoints(onFirst, 3, lonLat + 10, 1, 0.0, el);
    r.exportName = "Elevation_Points";
    r.name = "sensor_at_the_point";
    r.cls = REF_LIBM;
    r.counts[0] = status;
    r.values = el;
    r.valueCount = 3;
    sink(context, &r);

    status = api->elevationPoints(sensors, 3, lonLat, -1, 0.0, el);
    r.name = "negative_count";
    r.cls = REF_EXACT;
    r.isNull = 1;
    r.counts[0] = status;
    r.values = NULL;
    r.valueCount = 0;
    sink(context, &r);
    n += 4;
  }

  /* A pole: the ellipse encloses it and the contour is NaN; 89.9 drawn. */
  {
    const GeoPoint pole = {0.0, 90.0, 0.0};
    const GeoPoint nearPole = {0.0, 89.9, 0.0};
    RESET_COUNTS();
    p = api->ellipse2X1D(&kGeo1, &kGeo2, &kStation, &kReference, &pole, 1e-6, 10.0, 0.5, &count);
    emit(api, sink, context, "north_pole", "Error_Ellipse_2X1D", REF_EXACT, p, 1, &count);
    RESET_COUNTS();
    p = api->ellipse2X1D(&kGeo1, &kGeo2, &kStation, &kReference, &nearPole, 1e-6, 10.0, 0.5,
                         &count);
    emit(api, sink, context, "near_north_pole", "Error_Ellipse_2X1D", REF_LIBM, p, 1, &count);
    n += 2;
  }

  /* freeBuff(NULL) is a no-op. */
  api->freeBuff(NULL);
  return n;
}
