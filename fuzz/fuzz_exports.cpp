// libFuzzer target: random bytes become the arguments of a random export
// (fuzz_codec.h), and the documented invariants are checked on the result:
//   - every count is written; NULL comes with zero counts, and only for a
//     grid whose counts come out negative;
//   - a grid has exactly the counts of trunc((max - min) / step + 1.0), and
//     each value is what the single-point model gives at that node, bit for
//     bit (NaN equals NaN), and never negative;
//   - an ellipse has 1258 values, those of the contour construction applied
//     to the single-point model at the target;
//   - a second identical call gives the same bits, and no value carries the
//     fill pattern of fresh heap memory (AddressSanitizer fills every new
//     block with 0xbe bytes, set below): nothing is read uninitialised;
//   - a NULL pointer argument gives NULL with zero counts (nothing written
//     when it is the count pointer);
//   - the status-returning exports on the same arguments: Covariance_Points_*
//     at every grid node gives P whose sqrt((P[0] + P[4]) + P[8]) is the
//     grid value, and at the target the P the contour is drawn from;
//     Ellipse_Parameters on that P gives the contour's axes, orientation and
//     scale; a NULL record or a negative count gives its status with nothing
//     written; Library_Version gives the header's version;
//   - the masked map (GDOP_Matrix_Masked_*) under a mask the input chooses:
//     the grid's values where Visibility_Points sees every satellite, NaN
//     elsewhere, its visibility flags Visibility_Points's;
//   - Signal_Sigmas on seven terms decoded from the input's last bytes
//     (checkSignal): QUORVANE_ERROR_SIGNAL exactly for a term out of range,
//     with nothing written; otherwise the threshold flag agrees with the
//     output SNR, the sigmas are NaN below it and non-negative above it, and
//     their ratio is that of the rms widths.
// Grids are bounded to 1024 nodes, so that each input runs in about a
// millisecond at most.
// Any violation aborts, which libFuzzer reports as a crash with its input.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/ellipse.h"
#include "export_harness.h"
#include "fuzz_codec.h"
#include "core/geodetic.h"
#include "core/grid_sweep.h"
#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "configs/model_dtfo.h"
#include "quorvane.h"

using quorvane_test::Args;
using quorvane_test::Export;

// Fresh heap blocks up to 1 MB are filled with 0xbe bytes, so that a value
// never written shows as this pattern.
extern "C" const char* __asan_default_options() {
  return "malloc_fill_byte=190:max_malloc_fill_size=1048576:allocator_may_return_null=1";
}

namespace {

constexpr int64_t kMaxNodes = 1024;
constexpr uint64_t kFillPattern = 0xbebebebebebebebeull;

[[noreturn]] void fail(const char* what, const Args& a) {
  std::fprintf(stderr, "invariant violated: %s (export %s)\n", what,
               quorvane_test::exportName(a.which));
  std::abort();
}

void require(bool ok, const char* what, const Args& a) {
  if (!ok) fail(what, a);
}

uint64_t bitsOf(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

EcefPoint toEcef(const GeoPoint& g) {
  EcefPoint p;
  quorvane::geodeticToEcef(&g, &p);
  return p;
}

// Every node of the grid compared with the single-point model there.
template <class Model>
void checkNodes(const Args& a, const Model& model, const std::vector<double>& lats,
                const std::vector<double>& lons, const std::vector<double>& values) {
  size_t k = 0;
  double P[9];
  for (double lat : lats) {
    for (double lon : lons) {
      const double v = values[k++];
      require(!(v < 0.0), "a negative grid value", a);
      model.covariance(quorvane::surfaceEcef(lon, lat), P);
      require(quorvane_test::sameDoubleBits(v, Model::gdop(P)),
              "a grid value differs from the model at its node", a);
    }
  }
}

// Covariance_Points_* at every node of the grid (lats x lons, row-major):
// the map's values come back from its P by the header's sum.
void checkPointsAtNodes(const Args& a, const std::vector<double>& lats,
                        const std::vector<double>& lons, const std::vector<double>& values) {
  std::vector<double> lonLat;
  for (double lat : lats) {
    for (double lon : lons) {
      lonLat.push_back(lon);
      lonLat.push_back(lat);
    }
  }
  const auto n = static_cast<int64_t>(values.size());
  std::vector<double> P(static_cast<size_t>(9 * n));
  require(quorvane_test::callPoints(a, lonLat.data(), n, P.data()) == QUORVANE_OK,
          "Covariance_Points status", a);
  for (size_t k = 0; k < values.size(); ++k) {
    const double* Pk = P.data() + 9 * k;
    require(quorvane_test::sameDoubleBits(values[k], std::sqrt((Pk[0] + Pk[4]) + Pk[8])),
            "a grid value differs from sqrt of its point's trace", a);
  }
}

void checkGrid(const Args& a, const quorvane_test::Outcome& got) {
  const int64_t latCount = quorvane_test::expectedCount(a.region.latMin, a.region.latMax, a.step);
  const int64_t lonCount = quorvane_test::expectedCount(a.region.lonMin, a.region.lonMax, a.step);
  if (latCount < 0 || lonCount < 0) {
    require(got.null, "a buffer for a negative count", a);
    require(got.counts[0] == 0 && got.counts[1] == 0, "NULL without zero dims", a);
    return;
  }
  require(!got.null, "NULL for a valid grid", a);
  require(got.counts[0] == latCount && got.counts[1] == lonCount, "dims differ from the region",
          a);
  require(static_cast<int64_t>(got.values.size()) == latCount * lonCount, "buffer length", a);
  if (got.values.empty()) return;  // the other count may be vast

  const std::vector<double> lats =
      quorvane::gridAxis(a.region.latMin, a.step, static_cast<int32_t>(latCount));
  const std::vector<double> lons =
      quorvane::gridAxis(a.region.lonMin, a.step, static_cast<int32_t>(lonCount));
  switch (a.which) {
    case Export::Map2X1D:
      checkNodes(a,
                 quorvane::Model2X1D(quorvane_test::positionOf(a.sat1),
                                     quorvane_test::positionOf(a.sat2), a.station, a.refStation,
                                     a.sigmaTime, a.sigmaSatPos),
                 lats, lons, got.values);
      break;
    case Export::MapDTFO:
      checkNodes(a,
                 quorvane::ModelDTFO(a.sat1, a.sat2, a.refStation, a.sigmaTime, a.sigmaFreq,
                                     a.sigmaSatPos, a.sigmaSatVel, a.carrierFreq,
                                     a.refCarrierFreq),
                 lats, lons, got.values);
      break;
    default:
      checkNodes(a,
                 quorvane::Model2DFO(a.sat1, a.sat2, a.sat3, a.sigmaFreq, a.sigmaSatPos,
                                     a.sigmaSatVel, a.carrierFreq),
                 lats, lons, got.values);
      break;
  }
  checkPointsAtNodes(a, lats, lons, got.values);
  // The masked map under a mask the input chooses (the probability field,
  // which a map does not read, in degrees).
  const char* masked = quorvane_test::maskedMapDiffers(a, a.probability, got, kMaxNodes);
  if (masked != nullptr) fail(masked, a);
}

// Covariance_Points_* at the target gives the contour's P, and
// Ellipse_Parameters on it the contour's own numbers.
void checkStatusAtTarget(const Args& a, const double* P) {
  const double lonLat[2] = {a.target.lon, a.target.lat};
  double got[9];
  require(quorvane_test::callPoints(a, lonLat, 1, got) == QUORVANE_OK,
          "Covariance_Points status at the target", a);
  for (int k = 0; k < 9; ++k) {
    require(quorvane_test::sameDoubleBits(got[k], P[k]),
            "Covariance_Points differs from the contour's P", a);
  }
  EllipseParameters out;
  require(Ellipse_Parameters(P, &a.target, a.probability, &out) == QUORVANE_OK,
          "Ellipse_Parameters status", a);
  const quorvane::EllipseConstruction e =
      quorvane::ellipseConstruction(P, a.target, a.probability);
  require(quorvane_test::sameDoubleBits(out.sigmaMajor, e.a) &&
              quorvane_test::sameDoubleBits(out.sigmaMinor, e.b) &&
              quorvane_test::sameDoubleBits(out.phi, e.phi) &&
              quorvane_test::sameDoubleBits(out.kappa, e.kappa),
          "Ellipse_Parameters differs from the contour's numbers", a);
}

// A NULL pointer or a negative count: the documented status, and nothing
// written through the other pointers.
void checkStatusFailures(const Args& a) {
  const double lonLat[2] = {a.target.lon, a.target.lat};
  double P[9];
  for (double& v : P) v = -7.0;
  const bool recordMissing = a.nullPointer != quorvane_test::None &&
                             a.nullPointer != quorvane_test::Region &&
                             a.nullPointer != quorvane_test::Target &&
                             a.nullPointer != quorvane_test::Counts;
  if (recordMissing || a.negativePointCount) {
    const int32_t status =
        quorvane_test::callPoints(a, lonLat, a.negativePointCount ? -1 : 1, P);
    require(status == (recordMissing ? QUORVANE_ERROR_NULL_POINTER
                                     : QUORVANE_ERROR_NEGATIVE_COUNT),
            "Covariance_Points status for a NULL record or negative count", a);
    for (double v : P) require(v == -7.0, "Covariance_Points wrote on an error", a);
  }
  if (a.nullPointer == quorvane_test::Target) {
    EllipseParameters out;
    require(Ellipse_Parameters(P, nullptr, a.probability, &out) == QUORVANE_ERROR_NULL_POINTER,
            "Ellipse_Parameters with a NULL target", a);
    require(Ellipse_Parameters(P, &a.target, a.probability, nullptr) ==
                QUORVANE_ERROR_NULL_POINTER,
            "Ellipse_Parameters with a NULL output", a);
  }
  int32_t major = -1, minor = -1, patch = -1;
  if (a.nullPointer == quorvane_test::Counts) {
    require(Library_Version(&major, nullptr, &patch) == QUORVANE_ERROR_NULL_POINTER &&
                major == -1 && patch == -1,
            "Library_Version with a NULL pointer", a);
  } else {
    require(Library_Version(&major, &minor, &patch) == QUORVANE_OK &&
                major == QUORVANE_VERSION_MAJOR && minor == QUORVANE_VERSION_MINOR &&
                patch == QUORVANE_VERSION_PATCH,
            "Library_Version", a);
  }
}

// The contour is the shared construction applied to the single-point model
// at the target on the surface, with the arguments passed as named.
void checkEllipse(const Args& a, const quorvane_test::Outcome& got) {
  const EcefPoint T = quorvane::surfaceEcef(a.target.lon, a.target.lat);
  double P[9];
  switch (a.which) {
    case Export::Ellipse2X1D:
      quorvane::Model2X1D(quorvane_test::positionOf(a.sat1), quorvane_test::positionOf(a.sat2),
                          a.station, a.refStation, a.sigmaTime, a.sigmaSatPos)
          .covariance(T, P);
      break;
    case Export::EllipseDTFO:
      quorvane::ModelDTFO(a.sat1, a.sat2, a.refStation, a.sigmaTime, a.sigmaFreq, a.sigmaSatPos,
                          a.sigmaSatVel, a.carrierFreq, a.refCarrierFreq)
          .covariance(T, P);
      break;
    default:
      quorvane::Model2DFO(a.sat1, a.sat2, a.sat3, a.sigmaFreq, a.sigmaSatPos, a.sigmaSatVel,
                          a.carrierFreq)
          .covariance(T, P);
      break;
  }
  const quorvane::EllipseConstruction params =
      quorvane::ellipseConstruction(P, a.target, a.probability);
  std::vector<double> want(QUORVANE_ELLIPSE_CONTOUR_LENGTH);
  quorvane::fillContour(params, a.target, want.data());
  for (size_t k = 0; k < want.size(); ++k) {
    require(quorvane_test::sameDoubleBits(got.values[k], want[k]),
            "an ellipse value differs from the model's contour", a);
  }
  checkStatusAtTarget(a, P);
}

// Signal_Sigmas over terms read backwards from the input's end, each from a
// tag byte: 0-7 the base value; 8 NaN; 9 +inf; 10 -inf; 11 +0; 12 -base;
// 13 base * 2^((b - 128) / 4) for one byte b; 14 the raw double (8 bytes);
// 15 +-DBL_MAX.
void checkSignal(const uint8_t* data, size_t size, const Args& a) {
  const double base[7] = {-10.0, 3.0, 1e6, 1e-3, QUORVANE_FLAT_RMS_FACTOR,
                          QUORVANE_FLAT_RMS_FACTOR, QUORVANE_DEFAULT_THRESHOLD_DB};
  double v[7];
  size_t at = size;
  auto next = [&]() -> uint8_t { return at > 0 ? data[--at] : 0; };
  for (int f = 0; f < 7; ++f) {
    const uint8_t tag = next();
    v[f] = base[f];
    switch (tag % 16) {
      case 8: v[f] = std::nan(""); break;
      case 9: v[f] = INFINITY; break;
      case 10: v[f] = -INFINITY; break;
      case 11: v[f] = 0.0; break;
      case 12: v[f] = -base[f]; break;
      case 13: v[f] = base[f] * std::exp2((next() - 128) / 4.0); break;
      case 14: {
        uint8_t raw[8];
        for (uint8_t& r : raw) r = next();
        std::memcpy(&v[f], raw, sizeof raw);
        break;
      }
      case 15: v[f] = (tag & 0x80) ? -DBL_MAX : DBL_MAX; break;
      default: break;
    }
  }
  bool fault = !std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[6]);
  for (int f = 2; f < 6; ++f) fault = fault || !(std::isfinite(v[f]) && v[f] > 0.0);
  for (double width : {v[4] * v[2], v[5] * v[3]}) {
    fault = fault || !(std::isfinite(width) && width > 0.0);
  }
  SignalSigmas out, again;
  std::memset(&out, 0x5a, sizeof out);
  const int32_t status = Signal_Sigmas(v[0], v[1], v[2], v[3], v[4], v[5], v[6], &out);
  if (fault) {
    require(status == QUORVANE_ERROR_SIGNAL, "Signal_Sigmas accepted a term out of range", a);
    require(bitsOf(out.sigmaTime) == 0x5a5a5a5a5a5a5a5aull, "Signal_Sigmas wrote on an error", a);
    return;
  }
  require(status == QUORVANE_OK, "Signal_Sigmas refused terms in range", a);
  // An SNR that overflows beside a time-bandwidth product that underflows (or
  // the reverse) leaves 0 * inf: NaN, below any threshold.
  require(!std::isnan(out.outputSnrDb) || out.aboveThreshold == 0, "Signal_Sigmas NaN above",
          a);
  require(out.aboveThreshold == (out.outputSnrDb >= v[6] ? 1 : 0),
          "Signal_Sigmas threshold flag", a);
  if (out.aboveThreshold) {
    require(out.sigmaTime >= 0.0 && out.sigmaFreq >= 0.0, "Signal_Sigmas sigma", a);
    // sigmaTime f_rms = sigmaFreq t_rms, to rounding, where nothing on the
    // way is subnormal or overflows.
    const double lhs = out.sigmaTime * (v[4] * v[2]), rhs = out.sigmaFreq * (v[5] * v[3]);
    const bool normal = std::isnormal(out.sigmaTime) && std::isnormal(out.sigmaFreq) &&
                        std::isnormal(v[4] * v[2]) && std::isnormal(v[5] * v[3]) &&
                        std::isnormal(lhs) && std::isnormal(rhs);
    if (normal) {
      require(std::fabs(lhs - rhs) <= 1e-12 * std::fabs(lhs), "Signal_Sigmas ratio", a);
    }
  } else {
    require(std::isnan(out.sigmaTime) && std::isnan(out.sigmaFreq),
            "Signal_Sigmas sigma below the threshold", a);
  }
  require(Signal_Sigmas(v[0], v[1], v[2], v[3], v[4], v[5], v[6], &again) == QUORVANE_OK &&
              std::memcmp(&out, &again, sizeof out) == 0,
          "Signal_Sigmas second call differs", a);
  require(Signal_Sigmas(v[0], v[1], v[2], v[3], v[4], v[5], v[6], nullptr) ==
              QUORVANE_ERROR_NULL_POINTER,
          "Signal_Sigmas NULL output", a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Args a = quorvane_fuzz::decode(data, size, toEcef);
  const bool map = quorvane_test::isMap(a.which);
  if (map) {
    const int64_t latCount =
        quorvane_test::expectedCount(a.region.latMin, a.region.latMax, a.step);
    const int64_t lonCount =
        quorvane_test::expectedCount(a.region.lonMin, a.region.lonMax, a.step);
    if (latCount >= 0 && lonCount >= 0 && latCount * lonCount > kMaxNodes) return -1;
  }

  const quorvane_test::Outcome got = quorvane_test::call(a);
  checkStatusFailures(a);
  checkSignal(data, size, a);
  if (a.nullPointer == quorvane_test::Counts) {
    require(got.null, "a buffer without a count pointer", a);
    require(got.counts[0] == quorvane_test::kCountSentinel &&
                got.counts[1] == quorvane_test::kCountSentinel,
            "a count written without a count pointer", a);
    return 0;
  }
  if (a.nullPointer != quorvane_test::None) {
    require(got.null && got.counts[0] == 0 && (!map || got.counts[1] == 0),
            "a NULL argument without NULL and zero counts", a);
    return 0;
  }
  require(got.counts[0] != quorvane_test::kCountSentinel, "count not written", a);
  if (map) require(got.counts[1] != quorvane_test::kCountSentinel, "dims[1] not written", a);
  if (got.null) require(got.counts[0] == 0 && (!map || got.counts[1] == 0), "NULL, counts", a);

  for (double v : got.values) require(bitsOf(v) != kFillPattern, "an unwritten value", a);
  if (map) {
    checkGrid(a, got);
  } else {
    require(!got.null, "NULL for an ellipse", a);
    require(got.counts[0] == QUORVANE_ELLIPSE_CONTOUR_LENGTH, "ellipse count is not 1258", a);
    require(got.values.size() == QUORVANE_ELLIPSE_CONTOUR_LENGTH, "ellipse length", a);
    checkEllipse(a, got);
  }
  require(quorvane_test::sameOutcome(got, quorvane_test::call(a)),
          "a second identical call differs", a);
  return 0;
}
