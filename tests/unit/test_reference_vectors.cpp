// The three maps, the three ellipses and the three models against reference
// vectors re-derived independently (tests/data/make_reference.py). Every
// value is compared bit for bit; NaN equals NaN.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "core/constants.h"
#include "core/ellipse.h"
#include "core/geodetic.h"
#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "configs/model_dtfo.h"
#include "quorvane.h"

namespace quorvane {
namespace {

using quorvane_test::BitEqualArrays;

// ------------------------------------------------------------------ records

struct Record {
  // Taken from the file the line came from, not from the line itself. It has to equal a name in
  // kConfigs, or configOf reports a failure.
  std::string config;  // "2X1D", "DTFO", "2DFO"
  std::string kind;    // "grid", "cov", "ellipse"
  std::string name;
  std::string where;   // file:line, for messages
  std::vector<std::string> tokens;  // everything after the name
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Record's namespace. It
// prints the origin and name instead of the long token list.
void PrintTo(const Record& r, std::ostream* os) { *os << r.where << " " << r.kind << " " << r.name; }

struct ConfigFile {
  const char* config;
  const char* file;
};

constexpr ConfigFile kFiles[] = {
    {"2X1D", "ref_2x1d.txt"}, {"DTFO", "ref_dtfo.txt"}, {"2DFO", "ref_2dfo.txt"}};

// Turns every line that is neither empty nor a comment into one Record, the first two words being
// kind and name. A file that cannot be opened simply adds no records;
// EveryConfigurationHasEveryKind turns that into a failure.
std::vector<Record> loadRecords() {
  std::vector<Record> out;
  for (const ConfigFile& f : kFiles) {
    const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + f.file;
    std::ifstream in(path);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      // Counted before the skip below, so that comments and blank lines are included and the
      // number in a message is the one an editor shows.
      ++lineNo;
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      Record r;
      r.config = f.config;
      r.where = std::string(f.file) + ":" + std::to_string(lineNo);
      words >> r.kind >> r.name;
      for (std::string w; words >> w;) r.tokens.push_back(w);
      out.push_back(std::move(r));
    }
  }
  return out;
}

const std::vector<Record>& allRecords() {
  // Loaded on the first call and shared afterwards, so the suite's parameters and the completeness
  // test see the same records while the files are parsed once.
  static const std::vector<Record> records = loadRecords();
  return records;
}

// Reads a record's tokens in order; a malformed token fails the test.
class Cursor {
 public:
  explicit Cursor(const Record& r) : r_(r) {}

  double real() {
    const std::string& t = next();
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // Both conditions are needed: the first catches a token with no number at all, the second one
    // with characters left over, such as "1.5x". "nan" parses and passes.
    if (end == t.c_str() || *end != '\0') ADD_FAILURE() << r_.where << ": bad double '" << t << "'";
    return v;
  }
  int32_t int32() {
    const std::string& t = next();
    return static_cast<int32_t>(std::strtol(t.c_str(), nullptr, 10));
  }
  uint64_t hex64() { return std::strtoull(next().c_str(), nullptr, 16); }
  std::string word() { return next(); }
  // Consumes exactly n tokens. The checks depend on this, since a record has no separators: one
  // count that is off shifts every later field.
  std::vector<double> reals(size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = real();
    return v;
  }
  // Lets the test reject a record with more tokens than its check consumed, the counterpart of the
  // too-short failure in next().
  bool done() const { return i_ == r_.tokens.size(); }

 private:
  const std::string& next() {
    // Static because next() returns a reference that must outlive the call. The failure is
    // non-fatal, so the caller carries on with an empty token, which real() then reports as a bad
    // double too.
    static const std::string empty;
    if (i_ >= r_.tokens.size()) {
      ADD_FAILURE() << r_.where << ": record too short";
      return empty;
    }
    return r_.tokens[i_++];
  }
  // A reference, not a copy: the record must outlive the cursor. Here it is the test's own
  // parameter.
  const Record& r_;
  size_t i_ = 0;
};

// ------------------------------------------------------------------ configurations
// Each configuration's inputs are its export's model arguments in order.

struct Config {
  const char* name;
  // How many leading tokens of a record are model inputs. It must cover the highest in[] index
  // used by the three functions of the row, 13 for an input count of 14.
  size_t inputs;
  // The lambdas in kConfigs capture nothing, so they convert to these plain function pointers.
  // Grid and ellipse go through the exports; covariance calls the model class directly.
  double* (*grid)(const double* in, const GridRegion& region, double step, int32_t* dims);
  double* (*ellipse)(const double* in, const GeoPoint& target, double probability, int32_t* count);
  void (*covariance)(const double* in, const Vec3& T, double* P);
};

// Tokens come in the order of the struct's members, longitude before latitude, as the surface
// point in checkEllipse shows.
GeoPoint geo(const double* p) { return {p[0], p[1], p[2]}; }
EcefPoint ecef(const double* p) { return {p[0], p[1], p[2]}; }
SatState sat(const double* p) { return {p[0], p[1], p[2], p[3], p[4], p[5]}; }

const Config kConfigs[] = {
    {"2X1D", 14,
     [](const double* in, const GridRegion& region, double step, int32_t* dims) {
       // Four points of three values fill in[0] to in[11], and two scalars follow: 4 * 3 + 2 = 14.
       const EcefPoint s1 = ecef(in), s2 = ecef(in + 3);
       const GeoPoint st = geo(in + 6), ref = geo(in + 9);
       return GDOP_Matrix_2X1D(&s1, &s2, &st, &ref, &region, step, in[12], in[13], dims);
     },
     [](const double* in, const GeoPoint& target, double probability, int32_t* count) {
       const EcefPoint s1 = ecef(in), s2 = ecef(in + 3);
       const GeoPoint st = geo(in + 6), ref = geo(in + 9);
       return Error_Ellipse_2X1D(&s1, &s2, &st, &ref, &target, in[12], in[13], probability, count);
     },
     [](const double* in, const Vec3& T, double* P) {
       Model2X1D(ecef(in), ecef(in + 3), geo(in + 6), geo(in + 9), in[12], in[13]).covariance(T, P);
     }},
    {"DTFO", 21,
     [](const double* in, const GridRegion& region, double step, int32_t* dims) {
       // Two six-value states, a three-value reference at in[12], then six scalars from in[15]: 12
       // + 3 + 6 = 21.
       const SatState s1 = sat(in), s2 = sat(in + 6);
       const GeoPoint ref = geo(in + 12);
       return GDOP_Matrix_DTFO(&s1, &s2, &ref, &region, step, in[15], in[16], in[17], in[18],
                               in[19], in[20], dims);
     },
     [](const double* in, const GeoPoint& target, double probability, int32_t* count) {
       const SatState s1 = sat(in), s2 = sat(in + 6);
       const GeoPoint ref = geo(in + 12);
       return Error_Ellipse_DTFO(&s1, &s2, &ref, &target, in[15], in[16], in[17], in[18], in[19],
                                 in[20], probability, count);
     },
     [](const double* in, const Vec3& T, double* P) {
       ModelDTFO(sat(in), sat(in + 6), geo(in + 12), in[15], in[16], in[17], in[18], in[19], in[20])
           .covariance(T, P);
     }},
    {"2DFO", 22,
     [](const double* in, const GridRegion& region, double step, int32_t* dims) {
       // Three six-value states and four scalars from in[18], 18 + 4 = 22; this configuration
       // takes no reference point.
       const SatState s1 = sat(in), s2 = sat(in + 6), s3 = sat(in + 12);
       return GDOP_Matrix_2DFO(&s1, &s2, &s3, &region, step, in[18], in[19], in[20], in[21], dims);
     },
     [](const double* in, const GeoPoint& target, double probability, int32_t* count) {
       const SatState s1 = sat(in), s2 = sat(in + 6), s3 = sat(in + 12);
       return Error_Ellipse_2DFO(&s1, &s2, &s3, &target, in[18], in[19], in[20], in[21],
                                 probability, count);
     },
     [](const double* in, const Vec3& T, double* P) {
       Model2DFO(sat(in), sat(in + 6), sat(in + 12), in[18], in[19], in[20], in[21])
           .covariance(T, P);
     }},
};

const Config& configOf(const Record& r) {
  for (const Config& c : kConfigs)
    if (r.config == c.name) return c;
  // ADD_FAILURE rather than FAIL, because a function that returns a value cannot use the bare
  // return inside FAIL. The first row is returned only to keep the reference valid; the test has
  // already failed.
  ADD_FAILURE() << "unknown configuration " << r.config;
  return kConfigs[0];
}

// FNV-1a 64 over the little-endian bytes of each double, every NaN as the
// one quiet NaN, so that NaN equals NaN whatever its payload.
uint64_t contourDigest(const double* v, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t bits = std::isnan(v[i]) ? 0x7ff8000000000000ull : quorvane_test::bitsOf(v[i]);
    for (int byte = 0; byte < 8; ++byte) {
      // Shifting takes the low byte first whatever the host's byte order. For 1.0, bits
      // 0x3ff0000000000000, six zero bytes go in, then 0xf0 and 0x3f. The xor must precede the
      // multiplication, which wraps modulo 2^64.
      h ^= (bits >> (8 * byte)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

// Owns an array returned by an export and frees it on every way out, including the early return of
// a failed ASSERT. A copy would free the array twice.
struct Buffer {
  double* p;
  ~Buffer() { freeBuff(p); }
};

// ------------------------------------------------------------------ the checks

void checkGrid(const Config& cfg, Cursor& in) {
  const std::vector<double> inputs = in.reals(cfg.inputs);
  GridRegion region;
  region.latMin = in.real();
  region.latMax = in.real();
  region.lonMin = in.real();
  region.lonMax = in.real();
  const double step = in.real();
  const int32_t latCount = in.int32(), lonCount = in.int32();
  // The cast comes first so that the product is formed in size_t, not in int32_t.
  const std::vector<double> want = in.reals(static_cast<size_t>(latCount) * lonCount);

  // Preset to a value no grid can have, so an export that leaves dims unwritten fails the
  // comparisons below.
  int32_t dims[2] = {-7, -7};
  const Buffer got{cfg.grid(inputs.data(), region, step, dims)};
  ASSERT_NE(nullptr, got.p);
  // Both dimensions are fatal checks ahead of the value comparison, which reads want.size()
  // doubles from the returned array and would run past the end of a smaller grid.
  ASSERT_EQ(latCount, dims[0]);
  ASSERT_EQ(lonCount, dims[1]);
  EXPECT_TRUE(BitEqualArrays(want.data(), got.p, want.size()));
}

void checkCovariance(const Config& cfg, Cursor& in) {
  const std::vector<double> inputs = in.reals(cfg.inputs);
  const std::vector<double> t = in.reals(3);
  const std::vector<double> want = in.reals(9);
  double P[9];
  cfg.covariance(inputs.data(), Vec3{t[0], t[1], t[2]}, P);
  EXPECT_TRUE(BitEqualArrays(want.data(), P, 9));
}

void checkEllipse(const Config& cfg, Cursor& in) {
  const std::vector<double> inputs = in.reals(cfg.inputs);
  const std::vector<double> t = in.reals(3);
  const GeoPoint target{t[0], t[1], t[2]};
  const double probability = in.real();
  const int32_t count = in.int32();
  // The reference intermediates stand between the count and the contour, so they are read here,
  // before anything is computed, to keep the cursor in step.
  const std::vector<double> pl = in.reals(9);
  const std::vector<double> scalars = in.reals(16);

  // The intermediates, from the model's P at the target on the surface.
  const GeoPoint surface{target.lon, target.lat, 0.0};
  Vec3 T;
  geodeticToEcef(&surface, &T);
  double P[9];
  cfg.covariance(inputs.data(), T, P);
  // P belongs to the point at height zero, while the target goes in with its own height, just as
  // it goes to the export below.
  const EllipseConstruction e = ellipseConstruction(P, target, probability);
  EXPECT_TRUE(BitEqualArrays(pl.data(), e.Pl, 9)) << "Pl";
  const double got[16] = {e.sx,     e.sy, e.A,      e.B,      e.C,      e.phi,
                          e.q,      e.G,  e.D,      e.a,      e.b,      e.cosPhi,
                          e.sinPhi, e.kappa, e.alongPhi, e.acrossPhi};
  const char* names[16] = {"sx", "sy", "A", "B", "C", "phi", "q", "G", "D", "a", "b",
                           "cosPhi", "sinPhi", "kappa", "alongPhi", "acrossPhi"};
  // Non-fatal and labelled, so one run lists each intermediate that differs and shows where the
  // construction first departs from the reference. The order of got, names and the record's tokens
  // must agree.
  for (int i = 0; i < 16; ++i) {
    EXPECT_BIT_EQ(scalars[i], got[i]) << names[i];
  }

  // The contour, through the export.
  int32_t gotCount = -7;
  const Buffer contour{cfg.ellipse(inputs.data(), target, probability, &gotCount)};
  ASSERT_NE(nullptr, contour.p);
  // The count is in doubles, not points, and must match before the contour is indexed or hashed
  // with it.
  ASSERT_EQ(count, gotCount);
  const std::string form = in.word();
  if (form == "full") {
    const std::vector<double> want = in.reals(static_cast<size_t>(count));
    EXPECT_TRUE(BitEqualArrays(want.data(), contour.p, want.size()));
  } else {
    ASSERT_EQ("digest", form);
    // The short form holds a hash of the whole contour and then index and value pairs. The samples
    // show how far off a value is; the hash covers the values that are not listed.
    const uint64_t digest = in.hex64();
    const int32_t samples = in.int32();
    for (int32_t s = 0; s < samples; ++s) {
      const int32_t k = in.int32();
      const double want = in.real();
      EXPECT_BIT_EQ(want, contour.p[k]) << "contour[" << k << "]";
    }
    EXPECT_EQ(digest, contourDigest(contour.p, static_cast<size_t>(count)))
        << "some contour value differs from the reference";
  }
}

class ReferenceVectors : public ::testing::TestWithParam<Record> {};

TEST_P(ReferenceVectors, BitForBit) {
  const Record& r = GetParam();
  // The helpers' own messages do not name the record, so this adds its file and line to each
  // failure raised inside them.
  SCOPED_TRACE(r.where);
  const Config& cfg = configOf(r);
  Cursor in(r);
  if (r.kind == "grid") {
    checkGrid(cfg, in);
  } else if (r.kind == "cov") {
    checkCovariance(cfg, in);
  } else if (r.kind == "ellipse") {
    checkEllipse(cfg, in);
  } else {
    FAIL() << "unknown record kind " << r.kind;
  }
  // A failed ASSERT returns only from the helper, leaving tokens unread. Checking for leftovers
  // then would add a misleading second failure.
  if (!HasFatalFailure()) {
    EXPECT_TRUE(in.done()) << "trailing tokens";
  }
}

std::string recordName(const ::testing::TestParamInfo<Record>& info) {
  std::string s = info.param.config + "_" + info.param.kind + "_" + info.param.name;
  // GoogleTest accepts only letters, digits and underscores here, so "a-b" becomes "a_b". It also
  // rejects duplicates, so two records of one configuration and kind must differ in more than
  // punctuation.
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Data, ReferenceVectors, ::testing::ValuesIn(allRecords()), recordName);

// A missing or truncated data file must not pass as an empty suite.
TEST(ReferenceVectorFiles, EveryConfigurationHasEveryKind) {
  for (const ConfigFile& f : kFiles) {
    for (const char* kind : {"grid", "cov", "ellipse"}) {
      int n = 0;
      for (const Record& r : allRecords()) n += (r.config == f.config && r.kind == kind);
      // Applied to each of the nine pairs of file and kind, so a file cut off after its first
      // kinds is noticed as well as a missing one.
      EXPECT_GE(n, 3) << f.file << " holds too few " << kind << " records";
    }
  }
}

}  // namespace
}  // namespace quorvane
