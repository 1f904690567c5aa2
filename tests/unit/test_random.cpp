// The trial generator: Philox4x64-10 against its published known answers,
// and the streams of neighbouring keys and counters independent of each
// other (no shared words, correlations within their sampling error).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "core/random.h"

namespace {

struct Known {
  const char* name;
  uint64_t ctr[4];
  uint64_t key[2];
  uint64_t out[4];
};

// The known-answer vectors published with the algorithm (ten rounds).
const Known kKnown[] = {
    {"zeros", {0, 0, 0, 0}, {0, 0},
     {0x16554d9eca36314cull, 0xdb20fe9d672d0fdcull, 0xd7e772cee186176bull, 0x7e68b68aec7ba23bull}},
    {"ones",
     {~0ull, ~0ull, ~0ull, ~0ull},
     {~0ull, ~0ull},
     {0x87b092c3013fe90bull, 0x438c3c67be8d0224ull, 0x9cc7d7c69cd777b6ull, 0xa09caebf594f0ba0ull}},
    {"pi",
     {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull},
     {0x452821e638d01377ull, 0xbe5466cf34e90c6cull},
     {0xa528f45403e61d95ull, 0x38c72dbd566e9788ull, 0xa5a1610e72fd18b5ull, 0x57bd43b5e52b7fe6ull}},
};

class PhiloxKnownAnswer : public ::testing::TestWithParam<Known> {};

TEST_P(PhiloxKnownAnswer, MatchesPublishedBlock) {
  const Known& k = GetParam();
  uint64_t c[4] = {k.ctr[0], k.ctr[1], k.ctr[2], k.ctr[3]};
  quorvane::philox4x64(c, k.key);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(k.out[i], c[i]) << "word " << i;
}

INSTANTIATE_TEST_SUITE_P(Random, PhiloxKnownAnswer, ::testing::ValuesIn(kKnown),
                         [](const ::testing::TestParamInfo<Known>& i) { return i.param.name; });

// The stream is the blocks {trial, block, 0, 0} under {seed, point}.
TEST(TrialStream, WordsAreTheBlocksOfItsKeyAndCounter) {
  quorvane::TrialStream s(7, 11, 13);
  for (uint64_t block = 0; block < 3; ++block) {
    uint64_t c[4] = {13, block, 0, 0};
    const uint64_t key[2] = {7, 11};
    quorvane::philox4x64(c, key);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c[i], s.word());
  }
}

TEST(TrialStream, UniformsStayInsideTheOpenInterval) {
  // The extreme words give the extreme uniforms, half a step inside.
  EXPECT_EQ((0.0 + 0.5) * 0x1p-52, 0x1p-53);
  EXPECT_EQ((static_cast<double>(~0ull >> 12) + 0.5) * 0x1p-52, 1.0 - 0x1p-53);
  quorvane::TrialStream s(1, 2, 3);
  for (int i = 0; i < 10000; ++i) {
    const double u = s.uniform();
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// Neighbouring seeds, points and trials: no word in common over a few
// thousand draws, and their normals uncorrelated. For n independent pairs
// the sample correlation has standard error 1/sqrt(n): |r| < 5/sqrt(n)
// fails by chance with probability below 1e-6.
TEST(TrialStream, NeighbouringStreamsAreIndependent) {
  const int n = 20000;
  struct Key {
    uint64_t seed, point, trial;
  };
  const Key keys[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 1, 1}};
  std::vector<std::vector<double>> normals;
  std::set<uint64_t> words;
  size_t drawn = 0;
  for (const Key& k : keys) {
    quorvane::TrialStream w(k.seed, k.point, k.trial);
    for (int i = 0; i < 2000; ++i, ++drawn) words.insert(w.word());
    quorvane::TrialStream s(k.seed, k.point, k.trial);
    std::vector<double> v(n);
    for (double& x : v) x = s.normal();
    normals.push_back(v);
  }
  EXPECT_EQ(drawn, words.size());
  const double limit = 5.0 / std::sqrt(double(n));
  for (size_t a = 0; a < normals.size(); ++a) {
    // Each stream standard normal: mean within 5 standard errors, variance
    // within 5 of its standard errors sqrt(2/n).
    double mean = 0.0, var = 0.0;
    for (double x : normals[a]) mean += x;
    mean /= n;
    for (double x : normals[a]) var += (x - mean) * (x - mean);
    var /= n - 1;
    EXPECT_LT(std::fabs(mean), limit) << "stream " << a;
    EXPECT_LT(std::fabs(var - 1.0), 5.0 * std::sqrt(2.0 / n)) << "stream " << a;
    // Successive draws of one stream (the cosine and sine of a pair, and
    // the pairs after each other) uncorrelated.
    double lag = 0.0;
    for (int i = 0; i + 1 < n; ++i) lag += normals[a][i] * normals[a][i + 1];
    EXPECT_LT(std::fabs(lag / (n - 1)), limit) << "stream " << a;
    for (size_t b = 0; b < a; ++b) {
      double r = 0.0;
      for (int i = 0; i < n; ++i) r += normals[a][i] * normals[b][i];
      EXPECT_LT(std::fabs(r / n), limit) << "streams " << a << ", " << b;
    }
  }
}

// The tails of the transform: the fraction beyond 3 sigma is 0.0027, with
// binomial standard error sqrt(p (1 - p) / n).
TEST(TrialStream, NormalTailsHaveTheGaussianWeight) {
  const int n = 200000;
  quorvane::TrialStream s(42, 0, 0);
  int beyond = 0;
  for (int i = 0; i < n; ++i) beyond += std::fabs(s.normal()) > 3.0 ? 1 : 0;
  const double p = 0.0026997960632601866;
  EXPECT_NEAR(double(beyond) / n, p, 5.0 * std::sqrt(p * (1.0 - p) / n));
}

}  // namespace
