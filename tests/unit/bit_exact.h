// Bit-exact comparison of doubles for tests: NaN equals NaN, the sign of
// zero counts. Failures print both values in %.17g and %a and their distance
// in units in the last place.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace quorvane_test {

inline uint64_t bitsOf(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Distance in ULPs on the ordered line of doubles (both zeros adjacent).
inline uint64_t ulpDistance(double a, double b) {
  auto ordered = [](double x) {
    const int64_t s = static_cast<int64_t>(bitsOf(x));
    return s < 0 ? INT64_MIN - s : s;
  };
  const int64_t oa = ordered(a), ob = ordered(b);
  return oa > ob ? static_cast<uint64_t>(oa) - static_cast<uint64_t>(ob)
                 : static_cast<uint64_t>(ob) - static_cast<uint64_t>(oa);
}

inline std::string describe(double want, double got) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "want %.17g (%a), got %.17g (%a), %" PRIu64 " ulp", want, want,
                got, got, ulpDistance(want, got));
  return buf;
}

// Same bits, or both NaN (any payload).
inline bool sameBits(double want, double got) {
  if (std::isnan(want) && std::isnan(got)) return true;
  return bitsOf(want) == bitsOf(got);
}

inline ::testing::AssertionResult BitEqual(const char* wantExpr, const char* gotExpr, double want,
                                           double got) {
  if (sameBits(want, got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << gotExpr << " differs from " << wantExpr << ": "
                                       << describe(want, got);
}

// Equal to a stated relative tolerance (NaN equals NaN).
inline ::testing::AssertionResult NearRel(const char* wantExpr, const char* gotExpr, const char*,
                                          double want, double got, double rel) {
  if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
  if (std::fabs(want - got) <= rel * std::fabs(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << gotExpr << " not within " << rel << " relative of "
                                       << wantExpr << ": " << describe(want, got);
}

inline ::testing::AssertionResult BitEqualArrays(const double* want, const double* got, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!sameBits(want[i], got[i])) {
      return ::testing::AssertionFailure() << "element " << i << ": " << describe(want[i], got[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorvane_test

#define EXPECT_BIT_EQ(want, got) EXPECT_PRED_FORMAT2(::quorvane_test::BitEqual, want, got)
#define ASSERT_BIT_EQ(want, got) ASSERT_PRED_FORMAT2(::quorvane_test::BitEqual, want, got)
#define EXPECT_NEAR_REL(want, got, rel) EXPECT_PRED_FORMAT3(::quorvane_test::NearRel, want, got, rel)
