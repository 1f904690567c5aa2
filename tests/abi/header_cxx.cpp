// The public header compiles as C++ with the project's warnings.
#include "quorvane.h"

static_assert(sizeof(GeoPoint) == 3 * sizeof(double), "GeoPoint is three doubles");
static_assert(sizeof(EcefPoint) == 3 * sizeof(double), "EcefPoint is three doubles");
static_assert(sizeof(SatState) == 6 * sizeof(double), "SatState is six doubles");
static_assert(sizeof(GridRegion) == 4 * sizeof(double), "GridRegion is four doubles");
