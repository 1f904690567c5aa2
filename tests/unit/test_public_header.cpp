// What the public header states beside the exports: the ellipsoid constants
// and the version, which a host uses to agree with the library it loaded.
#include <gtest/gtest.h>

#include <cstdint>

#include "bit_exact.h"
#include "core/constants.h"
#include "quorvane.h"

namespace {

// Bit for bit the ellipsoid of every conversion: a host converting with the
// header's numbers gets the library's points.
TEST(PublicHeader, EllipsoidConstantsAreTheLibrarysOwn) {
  EXPECT_BIT_EQ(quorvane::EARTH_A, QUORVANE_EARTH_A);
  EXPECT_BIT_EQ(quorvane::EARTH_E2, QUORVANE_EARTH_E2);
}

TEST(LibraryVersion, IsTheHeadersVersion) {
  int32_t major = -1, minor = -1, patch = -1;
  ASSERT_EQ(QUORVANE_OK, Library_Version(&major, &minor, &patch));
  EXPECT_EQ(QUORVANE_VERSION_MAJOR, major);
  EXPECT_EQ(QUORVANE_VERSION_MINOR, minor);
  EXPECT_EQ(QUORVANE_VERSION_PATCH, patch);
  EXPECT_EQ(QUORVANE_VERSION_NUMBER, major * 10000 + minor * 100 + patch);
}

// Each pointer NULL in turn: the status, and nothing written through the
// others.
TEST(LibraryVersion, AnyNullPointerIsReportedAndNothingWritten) {
  for (int missing = 0; missing < 3; ++missing) {
    int32_t v[3] = {-7, -7, -7};
    int32_t* p[3] = {&v[0], &v[1], &v[2]};
    p[missing] = nullptr;
    EXPECT_EQ(QUORVANE_ERROR_NULL_POINTER, Library_Version(p[0], p[1], p[2])) << missing;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(-7, v[k]) << "pointer " << missing << " NULL";
  }
}

}  // namespace
