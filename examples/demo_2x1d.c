/* A host program: a 2X1D GDOP map over Europe for two geostationary
 * satellites 3 degrees apart, a ground station near Paris and a reference
 * station near Milan, printed as a table with its axes. */
#include <math.h>
#include <stdio.h>

#include "quorvane.h"

static EcefPoint geostationary(double lonDeg) {
  const double radius = 42164172.0; /* geostationary orbit radius (m) */
  const double lon = lonDeg * 3.14159265358979323846 / 180.0;
  EcefPoint p = {radius * cos(lon), radius * sin(lon), 0.0};
  return p;
}

int main(void) {
  const EcefPoint sat1 = geostationary(13.0);
  const EcefPoint sat2 = geostationary(16.0);
  const GeoPoint station = {2.35, 48.85, 35.0};     /* lon, lat, height */
  const GeoPoint refStation = {9.19, 45.46, 120.0}; /* lon, lat, height */
  const GridRegion region = {36.0, 60.0, -10.0, 30.0}; /* lat pair first */
  const double step = 4.0;           /* degrees */
  const double sigmaTime = 50e-9;    /* s */
  const double sigmaSatPos = 100.0;  /* m */
  int32_t dims[2];
  int32_t i, j;

  double* grid = GDOP_Matrix_2X1D(&sat1, &sat2, &station, &refStation, &region, step, sigmaTime,
                                  sigmaSatPos, dims);
  if (grid == NULL) {
    fprintf(stderr, "GDOP_Matrix_2X1D produced nothing\n");
    return 1;
  }
  printf("2X1D GDOP (km): sats at 13E and 16E, station %.2fE %.2fN, reference %.2fE %.2fN\n",
         station.lon, station.lat, refStation.lon, refStation.lat);
  printf("sigmaTime %.0f ns, sigmaSatPos %.0f m, %d x %d grid\n\n", sigmaTime * 1e9, sigmaSatPos,
         dims[0], dims[1]);
  printf("lat\\lon");
  for (j = 0; j < dims[1]; ++j) printf("%8.1f", region.lonMin + j * step);
  printf("\n");
  for (i = 0; i < dims[0]; ++i) {
    printf("%7.1f", region.latMin + i * step);
    for (j = 0; j < dims[1]; ++j) printf("%8.2f", grid[i * dims[1] + j] / 1000.0);
    printf("\n");
  }
  freeBuff(grid);
  return 0;
}
