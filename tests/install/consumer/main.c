/* Links against an installed quorvane through its CMake package. */
#include <stdio.h>

#include <quorvane.h>

/* Asks for one small map and exits 0 only if it has the expected 3 by 3 shape, proving that the
   installed header and library work together. */
int main(void) {
  const EcefPoint sat1 = {42164000.0, 0.0, 0.0};
  const EcefPoint sat2 = {42100000.0, 2300000.0, 0.0};
  const GeoPoint station = {2.0, 48.0, 0.0};
  const GeoPoint reference = {10.0, 45.0, 0.0};
  const GridRegion region = {40.0, 42.0, 0.0, 2.0};
  int32_t dims[2];
  double* grid = GDOP_Matrix_2X1D(&sat1, &sat2, &station, &reference, &region, 1.0, 1e-7, 10.0,
                                  dims);
  if (grid == NULL || dims[0] != 3 || dims[1] != 3) return 1;
  /* The version is the header's, while grid[0] comes from the linked library. */
  printf("installed quorvane %d.%d.%d: %g m\n", QUORVANE_VERSION_MAJOR, QUORVANE_VERSION_MINOR,
         QUORVANE_VERSION_PATCH, grid[0]);
  freeBuff(grid);
  return 0;
}
