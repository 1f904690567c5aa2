// The signal's bound and the link budget: the cross-ambiguity Cramer-Rao
// bound against a direct numerical evaluation of its integrals, the detection
// threshold on both sides, the worked figure, and the path loss against
// hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "core/signal.h"
#include "quorvane.h"

namespace quorvane_test {
namespace {

constexpr double kPi = 3.14159265358979323846;

SignalSigmas sigmasOf(double snr1Db, double snr2Db, double B, double T, double kf, double kt,
                      double thresholdDb) {
  SignalSigmas out{};
  EXPECT_EQ(QUORVANE_OK, Signal_Sigmas(snr1Db, snr2Db, B, T, kf, kt, thresholdDb, &out));
  return out;
}

TEST(SignalSigmas, WorkedFigureFlatMegahertzAtMinusTenDbForOneMillisecond) {
  const SignalSigmas s = sigmasOf(-10.0, -10.0, 1e6, 1e-3, QUORVANE_FLAT_RMS_FACTOR,
                                  QUORVANE_FLAT_RMS_FACTOR, QUORVANE_DEFAULT_THRESHOLD_DB);
  // gamma = 1/120; 2 B T gamma = 16.67 (12.22 dB); 135.05 ns and 135.05 Hz.
  EXPECT_NEAR(135.047e-9, s.sigmaTime, 0.001e-9);
  EXPECT_NEAR(135.047, s.sigmaFreq, 0.001);
  EXPECT_NEAR(-10.0 * std::log10(120.0), s.effectiveSnrDb, 1e-12);
  EXPECT_NEAR(12.2185, s.outputSnrDb, 1e-4);
  EXPECT_EQ(1, s.aboveThreshold);
  EXPECT_EQ(0, s.reserved);
}

// The header's constant is the double nearest to 1 / sqrt(12).
TEST(SignalSigmas, FlatFactorIsTheNearestDoubleToOneOverRootTwelve) {
  EXPECT_BIT_EQ(std::sqrt(1.0 / 12.0), QUORVANE_FLAT_RMS_FACTOR);
  EXPECT_BIT_EQ(quorvane::FLAT_RMS_FACTOR, QUORVANE_FLAT_RMS_FACTOR);
  EXPECT_BIT_EQ(quorvane::BOLTZMANN_DBW, QUORVANE_BOLTZMANN_DBW);
}

// --- the bound against the integrals it comes from

// Midpoint samples of a shape over [-1/2, 1/2] (in units of its width).
struct Shape {
  const char* name;
  std::function<double(double)> density;  // spectrum S(f) or window power w(t)^2
};

// The rms width of a sampled shape about its centre, per unit of its width:
// sqrt(sum x^2 s(x) / sum s(x)).
double sampledRmsFactor(const Shape& shape) {
  const int n = 200000;
  double num = 0.0, den = 0.0;
  for (int k = 0; k < n; ++k) {
    const double x = (k + 0.5) / n - 0.5;
    const double s = shape.density(x);
    num += x * x * s;
    den += s;
  }
  return std::sqrt(num / den);
}

const Shape kFlat{"flat", [](double) { return 1.0; }};
const Shape kTriangle{"triangle", [](double x) { return 1.0 - 2.0 * std::fabs(x); }};
const Shape kHann{"hann", [](double x) { return std::pow(std::cos(kPi * x), 4.0); }};

TEST(SignalSigmas, SampledShapesGiveTheirKnownRmsFactors) {
  EXPECT_NEAR(QUORVANE_FLAT_RMS_FACTOR, sampledRmsFactor(kFlat), 1e-10);
  EXPECT_NEAR(1.0 / std::sqrt(24.0), sampledRmsFactor(kTriangle), 1e-10);
  // A Hann window w = cos^2: int x^2 cos^4(pi x) / int cos^4(pi x) over
  // [-1/2, 1/2] is 1/12 - 5 / (8 pi^2).
  EXPECT_NEAR(std::sqrt(1.0 / 12.0 - 5.0 / (8.0 * kPi * kPi)), sampledRmsFactor(kHann), 1e-10);
}

struct BoundCase {
  const char* name;
  double snr1Db, snr2Db;
  double bandwidth, integrationTime;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

const BoundCase kBoundCases[] = {
    {"weak_equal", -10.0, -10.0, 1e6, 1e-3},
    {"weak_and_strong", -18.0, 12.0, 250e3, 20e-3},
    {"both_strong", 15.0, 21.0, 36e6, 1e-4},
    {"narrow_long", -3.0, -6.0, 5e3, 2.0},
};

class SignalBoundAgainstIntegrals : public ::testing::TestWithParam<BoundCase> {};

// The Fisher information of a delay from a flat band of noise-like signal in
// two channels with flat noise is J_t = 2 T int (2 pi f)^2 gamma(f) df over
// the band, gamma(f) = S^2 / (S N1 + S N2 + N1 N2) the effective SNR
// density; of a frequency offset over a rectangular window, J_f = 2 B int
// (2 pi t)^2 gamma dt over the window. The bound is 1 / sqrt(J); the sums
// below evaluate the integrals from the spectrum's and noise densities
// directly (midpoint rule, to about 1e-10).
TEST_P(SignalBoundAgainstIntegrals, FlatSpectrumRectangularWindow) {
  const BoundCase& c = GetParam();
  const double B = c.bandwidth, T = c.integrationTime;
  const double S = 1.0;  // signal density (W/Hz)
  const double N1 = S / std::pow(10.0, c.snr1Db / 10.0), N2 = S / std::pow(10.0, c.snr2Db / 10.0);
  const double density = S * S / (S * N1 + S * N2 + N1 * N2);
  const int n = 100000;
  double Jt = 0.0, Jf = 0.0;
  for (int k = 0; k < n; ++k) {
    const double x = (k + 0.5) / n - 0.5;
    Jt += std::pow(2.0 * kPi * x * B, 2.0) * density * (B / n);
    Jf += std::pow(2.0 * kPi * x * T, 2.0) * density * (T / n);
  }
  Jt *= 2.0 * T;
  Jf *= 2.0 * B;
  const SignalSigmas s = sigmasOf(c.snr1Db, c.snr2Db, B, T, QUORVANE_FLAT_RMS_FACTOR,
                                  QUORVANE_FLAT_RMS_FACTOR, -300.0);
  EXPECT_NEAR_REL(1.0 / std::sqrt(Jt), s.sigmaTime, 1e-9);
  EXPECT_NEAR_REL(1.0 / std::sqrt(Jf), s.sigmaFreq, 1e-9);
}

// A shaped spectrum and window: their sampled rms widths as factors give
// 1 / (2 pi f_rms sqrt(2 B T gamma)) with gamma = g1 g2 / (1 + g1 + g2) (the
// same effective SNR, written the other way), to rounding.
TEST_P(SignalBoundAgainstIntegrals, ShapedSpectrumAndWindowThroughTheirRmsWidths) {
  const BoundCase& c = GetParam();
  const double B = c.bandwidth, T = c.integrationTime;
  const double kf = sampledRmsFactor(kTriangle), kt = sampledRmsFactor(kHann);
  const double g1 = std::pow(10.0, c.snr1Db / 10.0), g2 = std::pow(10.0, c.snr2Db / 10.0);
  const double gamma = g1 * g2 / (1.0 + g1 + g2);
  const double root = std::sqrt(2.0 * B * T * gamma);
  const SignalSigmas s = sigmasOf(c.snr1Db, c.snr2Db, B, T, kf, kt, -300.0);
  EXPECT_NEAR_REL(1.0 / (2.0 * kPi * kf * B * root), s.sigmaTime, 1e-13);
  EXPECT_NEAR_REL(1.0 / (2.0 * kPi * kt * T * root), s.sigmaFreq, 1e-13);
  EXPECT_NEAR(10.0 * std::log10(2.0 * B * T * gamma), s.outputSnrDb, 1e-12);
  EXPECT_NEAR(10.0 * std::log10(gamma), s.effectiveSnrDb, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Signal, SignalBoundAgainstIntegrals, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<BoundCase>& row) {
                           return std::string(row.param.name);
                         });

// --- the detection threshold

// At the output SNR itself the threshold is cleared; one ulp above it is not:
// NaN sigmas, the same output SNR reported.
TEST(SignalThreshold, ClearedAtItsValueAndNotOneUlpAbove) {
  for (const BoundCase& c : kBoundCases) {
    SCOPED_TRACE(c.name);
    const double kf = QUORVANE_FLAT_RMS_FACTOR;
    const double level =
        sigmasOf(c.snr1Db, c.snr2Db, c.bandwidth, c.integrationTime, kf, kf, -300.0).outputSnrDb;
    const SignalSigmas at = sigmasOf(c.snr1Db, c.snr2Db, c.bandwidth, c.integrationTime, kf, kf,
                                     level);
    const SignalSigmas over =
        sigmasOf(c.snr1Db, c.snr2Db, c.bandwidth, c.integrationTime, kf, kf,
                 std::nextafter(level, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(1, at.aboveThreshold);
    EXPECT_TRUE(std::isfinite(at.sigmaTime) && at.sigmaTime > 0.0);
    EXPECT_TRUE(std::isfinite(at.sigmaFreq) && at.sigmaFreq > 0.0);
    EXPECT_EQ(0, over.aboveThreshold);
    EXPECT_TRUE(std::isnan(over.sigmaTime));
    EXPECT_TRUE(std::isnan(over.sigmaFreq));
    EXPECT_BIT_EQ(at.outputSnrDb, over.outputSnrDb);
    EXPECT_BIT_EQ(at.effectiveSnrDb, over.effectiveSnrDb);
  }
}

// The worked figure's 12.2 dB clears 12 dB and not 12.5 dB; 3 dB more SNR
// in one channel cannot make a pair weaker.
TEST(SignalThreshold, WorkedFigureAgainstNearbyThresholds) {
  const double kf = QUORVANE_FLAT_RMS_FACTOR;
  EXPECT_EQ(1, sigmasOf(-10.0, -10.0, 1e6, 1e-3, kf, kf, 12.0).aboveThreshold);
  EXPECT_EQ(0, sigmasOf(-10.0, -10.0, 1e6, 1e-3, kf, kf, 12.5).aboveThreshold);
  const SignalSigmas a = sigmasOf(-10.0, -10.0, 1e6, 1e-3, kf, kf, 10.0);
  const SignalSigmas b = sigmasOf(-7.0, -10.0, 1e6, 1e-3, kf, kf, 10.0);
  EXPECT_GT(b.outputSnrDb, a.outputSnrDb);
  EXPECT_LT(b.sigmaTime, a.sigmaTime);
}

// Extremes that are not faults: an output SNR that overflows gives sigmas of
// 0, one that underflows an output SNR of -inf below any threshold.
TEST(SignalSigmas, OverflowAndUnderflowOfTheOutputSnr) {
  const double kf = QUORVANE_FLAT_RMS_FACTOR;
  const SignalSigmas strong = sigmasOf(3100.0, 3100.0, 1e6, 1.0, kf, kf, 10.0);
  EXPECT_EQ(1, strong.aboveThreshold);
  EXPECT_EQ(0.0, strong.sigmaTime);
  EXPECT_EQ(0.0, strong.sigmaFreq);
  const SignalSigmas weak = sigmasOf(-3300.0, 0.0, 1e6, 1.0, kf, kf, -1e300);
  EXPECT_EQ(0, weak.aboveThreshold);
  EXPECT_EQ(-std::numeric_limits<double>::infinity(), weak.outputSnrDb);
  EXPECT_TRUE(std::isnan(weak.sigmaTime));
}

// --- the link budget

struct PathLossCase {
  const char* name;
  double range, carrier, wantDb;  // hand-computed 20 log10(4 pi d f / c)
};

TEST(LinkBudget, PathLossAgainstHandComputedValues) {
  // 4 pi d f / c worked out by hand for each row, then 20 log10 of it.
  const PathLossCase cases[] = {
      // GEO slant range at the sub-satellite point, L band: 4 pi 3.5786e7 1e9 / c = 1.50006e9.
      {"geo_zenith_1GHz", 35786e3, 1e9, 183.52204637380694},
      // LEO overhead at S band: 9.2217e7.
      {"leo_1000km_2_2GHz", 1000e3, 2.2e9, 159.2962368383275},
      // LEO low on the horizon at UHF: 3.35336e7.
      {"leo_2000km_400MHz", 2000e3, 400e6, 150.50958296172223},
      // GEO at the edge of the disc, Ku band: 2.01179e10.
      {"geo_edge_12GHz", 40000e3, 12e9, 206.0726079693951},
  };
  for (const PathLossCase& c : cases) {
    EXPECT_NEAR(c.wantDb, quorvane::freeSpaceLossDb(c.range, c.carrier), 1e-9) << c.name;
  }
  // Doubling the range adds 20 log10 2 = 6.0206 dB.
  EXPECT_NEAR(20.0 * std::log10(2.0),
              quorvane::freeSpaceLossDb(2.0e6, 1e9) - quorvane::freeSpaceLossDb(1.0e6, 1e9),
              1e-12);
}

TEST(LinkBudget, CarrierToNoiseAndSnr) {
  // 50 dBW EIRP, 183.52 dB path, 2 dB losses, G/T -5 dB/K:
  // 50 - 183.52 - 2 - 5 + 228.6 = 88.078 dB-Hz.
  const double up = quorvane::uplinkCn0Db(50.0, 183.52204637380694, 2.0, -5.0);
  EXPECT_NEAR(88.07795362619306, up, 1e-12);
  // Without a downlink the uplink stands bit for bit; an equal downlink
  // halves C/N0 (-3.0103 dB); a downlink 20 dB better costs 0.0432 dB.
  EXPECT_BIT_EQ(up, quorvane::combinedCn0Db(up, std::numeric_limits<double>::infinity()));
  EXPECT_NEAR(up - 10.0 * std::log10(2.0), quorvane::combinedCn0Db(up, up), 1e-12);
  EXPECT_NEAR(up - 10.0 * std::log10(1.01), quorvane::combinedCn0Db(up, up + 20.0), 1e-12);
  EXPECT_NEAR(88.07795362619306 - 60.0, quorvane::snrDb(up, 1e6), 1e-12);
}

}  // namespace
}  // namespace quorvane_test
