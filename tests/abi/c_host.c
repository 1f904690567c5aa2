/* A C99 host: the public header compiles as C, and every export links and
 * answers with the documented shapes. */
#include <math.h>
#include <stdio.h>

#include "quorvane.h"

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

int main(void) {
  const EcefPoint geo1 = {42164000.0, 0.0, 0.0};
  const EcefPoint geo2 = {41999555.0, 3674536.0, 0.0};
  const SatState mov1 = {42164000.0, 0.0, 0.0, 0.5, 2.0, 1.0};
  const SatState mov2 = {41999555.0, 3674536.0, 0.0, -1.0, 0.5, 2.5};
  const SatState mov3 = {41837000.0, 5240000.0, 1000000.0, 1.0, -2.0, 0.2};
  const GeoPoint station = {2.0, 48.0, 100.0};
  const GeoPoint reference = {10.0, 45.0, 0.0};
  const GeoPoint target = {5.0, 46.0, 0.0};
  const GridRegion region = {40.0, 41.0, 0.0, 2.0};
  int32_t dims[2] = {-1, -1};
  int32_t count = -1;
  double* p;

  p = GDOP_Matrix_2X1D(&geo1, &geo2, &station, &reference, &region, 0.5, 1e-6, 10.0, dims);
  check(p != NULL && dims[0] == 3 && dims[1] == 5 && isfinite(p[0]), "GDOP_Matrix_2X1D");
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
  count = -1;
  p = Error_Ellipse_DTFO(&mov1, &mov2, &reference, &target, 1e-6, 0.01, 10.0, 0.01, 1e9, 1.1e9,
                         0.5, &count);
  check(p != NULL && count == QUORVANE_ELLIPSE_CONTOUR_LENGTH, "Error_Ellipse_DTFO");
  freeBuff(p);
  count = -1;
  p = Error_Ellipse_2DFO(&mov1, &mov2, &mov3, &target, 0.01, 10.0, 0.01, 1e9, 0.5, &count);
  check(p != NULL && count == QUORVANE_ELLIPSE_CONTOUR_LENGTH, "Error_Ellipse_2DFO");
  freeBuff(p);

  /* A zero step gives NULL with zero counts, and NULL is safe to release. */
  p = GDOP_Matrix_2X1D(&geo1, &geo2, &station, &reference, &region, 0.0, 1e-6, 10.0, dims);
  check(p == NULL && dims[0] == 0 && dims[1] == 0, "zero step gives NULL, {0, 0}");
  freeBuff(NULL);

  if (failures == 0) printf("c_host: all exports answered\n");
  return failures == 0 ? 0 : 1;
}
