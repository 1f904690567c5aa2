// Writes the seed corpus: the realistic scenarios of every export, a few of
// their ordinary variations and the documented edge cases, each encoded by
// the fuzz target's own codec. Usage: quorvane_fuzz_seeds DIR
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "export_harness.h"
#include "fuzz_codec.h"

using quorvane_test::Args;
using quorvane_test::Export;

namespace {

// One named edit of an export's base arguments. The name becomes part of the seed's file name, so
// it must be unique: a duplicate would overwrite the earlier seed of the same export.
struct Variant {
  const char* name;
  bool forMaps;
  bool forEllipses;
  std::function<void(Args&)> change;
};

// The grid edits lean on the count rule trunc((max - min) / step + 1.0). Nominally, "empty" gives
// trunc(-1.5 + 1.0) = 0 latitude rows, a valid empty grid, while "reversed" gives trunc(-2.0 +
// 1.0) = -1, the NULL case.
const std::vector<Variant>& variants() {
  static const std::vector<Variant> v = {
      {"base", true, true, [](Args&) {}},
      {"fine", true, false, [](Args& a) { a.step = 0.25; a.region.latMax = a.region.latMin + 1.5; }},
      {"descending", true, false,
       [](Args& a) {
         // Both bound pairs and the step flip together, so the counts stay positive: a span of 4
         // with step 1 becomes -4 / -1 + 1 = 5 nodes, as before.
         std::swap(a.region.latMin, a.region.latMax);
         std::swap(a.region.lonMin, a.region.lonMax);
         a.step = -a.step;
       }},
      {"single_node", true, false,
       [](Args& a) { a.region.latMax = a.region.latMin; a.region.lonMax = a.region.lonMin; }},
      {"empty", true, false, [](Args& a) { a.region.latMax = a.region.latMin - 1.5 * a.step; }},
      {"reversed", true, false, [](Args& a) { a.region.latMax = a.region.latMin - 2.0 * a.step; }},
      {"step_zero", true, false, [](Args& a) { a.step = 0.0; }},
      {"one_sigma", false, true, [](Args& a) { a.probability = 0.3935; }},
      {"p95_far_target", false, true,
       [](Args& a) { a.probability = 0.95; a.target.lon += 3.0; a.target.lat -= 2.0; }},
      {"probability_1", false, true, [](Args& a) { a.probability = 1.0; }},
      {"pole", true, true,
       [](Args& a) { a.target.lat = 90.0; a.region.latMin = 86.0; a.region.latMax = 94.0; }},
      {"no_noise", true, true,
       [](Args& a) { a.sigmaTime = a.sigmaFreq = a.sigmaSatPos = a.sigmaSatVel = 0.0; }},
  };
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  int written = 0;
  // The cast needs the Export values to run from 0 without gaps.
  for (int k = 0; k < quorvane_test::kExportCount; ++k) {
    const Export e = static_cast<Export>(k);
    const bool map = quorvane_test::isMap(e);
    for (const Variant& v : variants()) {
      if (map ? !v.forMaps : !v.forEllipses) continue;
      // Fresh arguments for each variant keep one edit from leaking into the next seed.
      Args a = quorvane_test::baseArgs(e);
      v.change(a);
      const std::vector<uint8_t> bytes = quorvane_fuzz::encode(a);
      const std::string path =
          std::string(argv[1]) + "/" + quorvane_test::exportName(e) + "_" + v.name + ".bin";
      std::FILE* f = std::fopen(path.c_str(), "wb");
      // fwrite runs only if the open succeeded, and a short count stops the run with the earlier
      // seeds left on disk.
      if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      std::fclose(f);
      ++written;
    }
  }
  std::printf("%d seeds written to %s\n", written, argv[1]);
  return 0;
}
