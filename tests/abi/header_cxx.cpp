// The public header compiles as C++ with the project's warnings.
#include "quorvane.h"

// Compile-time checks that the public header builds as C++ and that its records keep their sizes,
// so a member added, dropped or padded differently stops the build.
static_assert(sizeof(GeoPoint) == 3 * sizeof(double), "GeoPoint is three doubles");
static_assert(sizeof(EcefPoint) == 3 * sizeof(double), "EcefPoint is three doubles");
static_assert(sizeof(SatState) == 6 * sizeof(double), "SatState is six doubles");
static_assert(sizeof(GridRegion) == 4 * sizeof(double), "GridRegion is four doubles");
// The constellation records: the same layout on every 64-bit platform.
static_assert(sizeof(ConstellationSensor) == 8 + 11 * sizeof(double), "ConstellationSensor");
// The 16 bytes are the kind, the two sensor indices and the reference index, ahead of sigma and
// carrier.
static_assert(sizeof(ConstellationMeasurement) == 16 + 2 * sizeof(double),
              "ConstellationMeasurement");
static_assert(sizeof(ConstellationReference) == 4 * sizeof(double), "ConstellationReference");
// Three pointers make the size depend on the platform, so the check passes where pointers are not
// 8 bytes; elsewhere 24 bytes of int32 fields, 24 of pointers and 16 of doubles give 64.
static_assert(sizeof(void*) != 8 || sizeof(ConstellationDescription) == 64,
              "ConstellationDescription");
static_assert(sizeof(SignalSigmas) == 4 * sizeof(double) + 8, "SignalSigmas");
static_assert(sizeof(ConstellationSignalBound) == 4 * sizeof(double), "ConstellationSignalBound");
// Stated through the pointer size, so it needs no exemption for other pointer widths.
static_assert(sizeof(ConstellationSatelliteCovariance) == sizeof(ConstellationPart) + 2 * sizeof(void*),
              "ConstellationSatelliteCovariance");
