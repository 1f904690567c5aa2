/* Reference cases shared by the Linux writer of tests/data/windows_reference.txt
 * and the Windows DLL host that checks quorvane.dll against it. Both run the
 * same calls through a table of function pointers: the writer's points at the
 * linked library, the host's at what GetProcAddress found. */
#ifndef QUORVANE_REFERENCE_CASES_H
#define QUORVANE_REFERENCE_CASES_H

#include <stddef.h>
#include <stdint.h>

#include "quorvane.h"

typedef double* (*Gdop2X1DFn)(const EcefPoint*, const EcefPoint*, const GeoPoint*,
                              const GeoPoint*, const GridRegion*, double, double, double,
                              int32_t*);
typedef double* (*Ellipse2X1DFn)(const EcefPoint*, const EcefPoint*, const GeoPoint*,
                                 const GeoPoint*, const GeoPoint*, double, double, double,
                                 int32_t*);
typedef double* (*GdopDTFOFn)(const SatState*, const SatState*, const GeoPoint*,
                              const GridRegion*, double, double, double, double, double, double,
                              double, int32_t*);
typedef double* (*EllipseDTFOFn)(const SatState*, const SatState*, const GeoPoint*,
                                 const GeoPoint*, double, double, double, double, double, double,
                                 double, int32_t*);
typedef double* (*Gdop2DFOFn)(const SatState*, const SatState*, const SatState*,
                              const GridRegion*, double, double, double, double, double,
                              int32_t*);
typedef double* (*Ellipse2DFOFn)(const SatState*, const SatState*, const SatState*,
                                 const GeoPoint*, double, double, double, double, double,
                                 int32_t*);
typedef void (*FreeBuffFn)(double*);
typedef int32_t (*ElevationPointsFn)(const EcefPoint*, int32_t, const double*, int32_t, double,
                                     double*);
typedef int32_t (*VisibilityPointsFn)(const EcefPoint*, int32_t, const double*, int32_t, double,
                                      double, uint8_t*);

typedef struct QuorvaneApi {
  Gdop2X1DFn gdop2X1D;
  Ellipse2X1DFn ellipse2X1D;
  GdopDTFOFn gdopDTFO;
  EllipseDTFOFn ellipseDTFO;
  Gdop2DFOFn gdop2DFO;
  Ellipse2DFOFn ellipse2DFO;
  FreeBuffFn freeBuff;
  /* Line of sight. */
  ElevationPointsFn elevationPoints;
  VisibilityPointsFn visibilityPoints;
} QuorvaneApi;

/* How a case's values may differ between two C runtimes.
 *   REF_EXACT  bit for bit: the values come out of basic arithmetic only, or
 *              are NaN / infinite whatever the last bits of sin or log are.
 *   REF_LIBM   within a number of ULPs: the values pass through sin, cos,
 *              atan, log or pow, which differ between C runtimes in the last
 *              bit, and the model's 3x3 inversion can magnify that.
 * In both classes NaN must meet NaN and an infinity the same infinity; counts,
 * and whether the result is NULL, always match exactly. */
typedef enum { REF_EXACT = 0, REF_LIBM = 1 } ReferenceClass;

typedef struct ReferenceResult {
  const char* name;       /* case name, unique */
  const char* exportName; /* the export called */
  ReferenceClass cls;
  int isNull;             /* the export returned NULL */
  int countLength;        /* 2 for grids (dims), 1 for contours (count) */
  int32_t counts[2];
  const double* values;   /* NULL when isNull */
  size_t valueCount;
} ReferenceResult;

typedef void (*ReferenceSink)(void* context, const ReferenceResult* result);

/* Runs every case through api, hands each result to sink (the values are
 * released right after sink returns), and returns the number of cases. */
int runReferenceCases(const QuorvaneApi* api, ReferenceSink sink, void* context);

#endif /* QUORVANE_REFERENCE_CASES_H */
