// libFuzzer target for the constellation exports: random bytes become a
// description of up to 6 sensors, 8 measurements and 2 references, with or
// without a line-of-sight part, with or without angles of arrival, with or
// without a satellite-covariance part, with or without a signal part (small
// integers for the kinds and indices, so that valid descriptions are common;
// raw doubles or special values for the rest), and the documented
// invariants are checked:
//   - Check_Constellation returns QUORVANE_OK or a documented fault, and the
//     points, map and ellipse exports agree with it (a status, NULL with zero
//     counts);
//   - for a valid description each map value is, bit for bit, the square root
//     of the trace of the P that Covariance_Points_Constellation gives at that
//     node, and never negative; the ellipse has 1258 values;
//   - for a physical description with noise on every measurement, a finite
//     P has a trace that is not negative beyond rounding;
//   - Budget_Points_Constellation gives the description's status for a source
//     it has, and for a valid one parts that are NaN only where P is;
//   - Solve_Constellation and Monte_Carlo_Constellation give the
//     description's status, and for a valid one a documented iteration
//     status, trial counts and fractions that add up, and the same bits
//     from a second call;
//   - measurements all of one kind on one pair of sensors (in either order,
//     on any carriers and references) have proportional gradients: P is NaN.
// Any violation aborts, which libFuzzer reports as a crash with its input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "constellation_records.h"
#include "quorvane.h"

namespace {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Mostly ordinary values near a scale, sometimes raw bits or specials.
  double value(double scale) {
    const uint8_t mode = byte();
    switch (mode % 16) {
      case 0: return 0.0;
      case 1: return std::numeric_limits<double>::quiet_NaN();
      case 2: return std::numeric_limits<double>::infinity();
      case 3: return -scale;
      case 4: {
        double d;
        uint64_t u = 0;
        for (int k = 0; k < 8; ++k) u = (u << 8) | byte();
        std::memcpy(&d, &u, sizeof d);
        return d;
      }
      default: return scale * (double(int(byte()) - 128) / 64.0);
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

bool documented(int32_t s) {
  return s == QUORVANE_OK || s == QUORVANE_ERROR_PART || s == QUORVANE_ERROR_SIGNAL ||
         (s <= QUORVANE_ERROR_NULL_POINTER && s >= QUORVANE_ERROR_SHARED_SIGMA &&
          s != QUORVANE_ERROR_INTERNAL);
}

bool sameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Satellites off the Earth and slower than 10 km/s, places on the globe,
// carriers from 1 kHz to 1 THz, and noise on every measurement.
bool physical(const quorvane_test::Constellation& c, const double* lonLat) {
  bool ok = within(c.height, -1e4, 1e5);
  for (const ConstellationSensor& s : c.sensors) {
    if (s.kind == QUORVANE_SENSOR_SATELLITE) {
      const double r = std::sqrt((s.z * s.z + s.y * s.y) + s.x * s.x);
      ok = ok && within(r, 6.6e6, 1e9) && within(s.vx, -1e4, 1e4) && within(s.vy, -1e4, 1e4) &&
           within(s.vz, -1e4, 1e4);
    } else {
      ok = ok && within(s.lat, -90.0, 90.0) && within(s.lon, -360.0, 360.0) &&
           within(s.height, -1e4, 1e5);
    }
  }
  for (const ConstellationMeasurement& m : c.measurements) {
    ok = ok && (m.kind == QUORVANE_MEASUREMENT_TDOA || within(m.carrier, 1e3, 1e12));
  }
  for (const ConstellationReference& r : c.references) {
    ok = ok && within(r.lat, -90.0, 90.0) && within(r.lon, -360.0, 360.0) &&
         within(r.height, -1e4, 1e5) && within(r.carrier, 1e3, 1e12);
  }
  for (const ConstellationMeasurement& m : c.measurements) ok = ok && m.sigma > 0.0;
  for (int k = 0; k < 4; ++k) ok = ok && within(lonLat[2 * k + 1], -90.0, 90.0);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  // The description through the fixture the tests build theirs with; every
  // field is read from the bytes in a fixed order, whatever the kinds.
  quorvane_test::Constellation c;
  const int sensorCount = in.byte() % 7;
  const int measurementCount = in.byte() % 9;
  const int referenceCount = in.byte() % 3;
  for (int s = 0; s < sensorCount; ++s) {
    const bool ground = in.byte() % 5 == 0;
    SatState st;
    st.x = 4.2e7 + in.value(3e6);
    st.y = in.value(2e7);
    st.z = in.value(2e6);
    st.vx = in.value(3.0);
    st.vy = in.value(3.0);
    st.vz = in.value(3.0);
    const double sigmaPos = std::fabs(in.value(100.0));
    const double sigmaVel = std::fabs(in.value(0.01));
    const double lon = in.value(90.0);
    const double lat = in.value(45.0);
    const double height = in.value(1000.0);
    c.sensors.push_back(ground ? quorvane_test::ground(lon, lat, height)
                               : quorvane_test::satelliteAt(st, sigmaPos, sigmaVel));
  }
  for (int k = 0; k < measurementCount; ++k) {
    const bool tdoa = in.byte() % 2 == QUORVANE_MEASUREMENT_TDOA;
    const int sensorA = in.byte() % 7;
    const int sensorB = in.byte() % 7;
    const int reference = int(in.byte() % 4) - 1;
    const double sigma = std::fabs(in.value(tdoa ? 1e-7 : 1e-2));
    const double carrier = 1e9 + in.value(5e8);
    c.measurements.push_back(tdoa ? quorvane_test::tdoa(sensorA, sensorB, sigma, reference)
                                  : quorvane_test::fdoa(sensorA, sensorB, sigma, carrier, reference));
  }
  for (int r = 0; r < referenceCount; ++r) {
    const double lon = in.value(90.0);
    const double lat = in.value(45.0);
    const double height = in.value(500.0);
    c.references.push_back({lon, lat, height, 1e9 + in.value(5e8)});
  }
  const bool badSize = in.byte() % 17 == 0;
  c.noise = in.byte() % 2;
  c.height = in.value(2000.0);
  c.sigmaHeight = in.byte() % 3 == 0 ? std::fabs(in.value(50.0)) : 0.0;
  const double latMin = in.value(60.0), lonMin = in.value(90.0);
  // Optional parts from the bytes after those of the plain description:
  // none, an empty list, or a line-of-sight part (its values may be bad).
  const int partsMode = in.byte() % 4;
  ConstellationSight sight{};
  sight.part = {QUORVANE_PART_SIGHT, int32_t(sizeof sight), nullptr};
  sight.elevationMaskDeg = in.value(30.0);
  sight.ground = in.byte() % 3;
  // Angles of arrival in place of some measurements (valid with parts only;
  // a second sensor or a reference left in some of them).
  const uint8_t angles = in.byte();
  const uint8_t keepIndices = in.byte();
  for (size_t k = 0; k < c.measurements.size(); ++k) {
    if (!(angles & (1u << k))) continue;
    ConstellationMeasurement& m = c.measurements[k];
    m.kind = (m.sensorB % 2 == 0) ? QUORVANE_MEASUREMENT_AZIMUTH : QUORVANE_MEASUREMENT_ELEVATION;
    m.sigma = std::fabs(m.sigma) * 1e2;
    if (!(keepIndices & (1u << k))) {
      m.sensorB = -1;
      m.reference = -1;
    }
  }
  // A satellite-covariance part (with parts only): none, G G^T from the
  // bytes (positive semi-definite), or raw entries (mostly refused); some
  // satellites keep their sigmas.
  const int covarianceMode = in.byte() % 3;
  const uint8_t givenBits = in.byte();
  std::vector<double> covariances(size_t(sensorCount) * 36, 0.0);
  std::vector<int32_t> given(size_t(sensorCount), 0);
  for (int s = 0; s < sensorCount && covarianceMode > 0; ++s) {
    given[size_t(s)] = (givenBits >> (s % 8)) & 1u;
    double G[36];
    for (int e = 0; e < 36; ++e) G[e] = in.value(e / 6 < 3 ? 100.0 : 0.01);
    double* S = covariances.data() + 36 * s;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        double t = 0.0;
        for (int k = 0; k < 6; ++k) t += G[6 * i + k] * G[6 * j + k];
        S[6 * i + j] = covarianceMode == 1 ? t : G[6 * i + j];
      }
    }
  }
  ConstellationSatelliteCovariance covariance{};
  covariance.part = {QUORVANE_PART_SATELLITE_COVARIANCE, int32_t(sizeof covariance), nullptr};
  covariance.covariances = covariances.empty() ? nullptr : covariances.data();
  covariance.given = given.empty() ? nullptr : given.data();
  // The budget's source: a satellite's position or one of its orbital axes.
  const int32_t axisKind = in.byte() % 4;
  // A signal part (with parts only): the emitter's EIRP and carrier, each
  // measurement's terms and each sensor's link from the bytes, bad values
  // among them; the differences' sigmas then come from it at every point.
  const bool withSignal = in.byte() % 3 == 0;
  std::vector<ConstellationSignalTerms> signalTerms(c.measurements.size());
  for (ConstellationSignalTerms& t : signalTerms) {
    t = {std::fabs(in.value(1e6)), std::fabs(in.value(1e-2)),
         in.byte() % 5 == 0 ? in.value(0.3) : QUORVANE_FLAT_RMS_FACTOR, QUORVANE_FLAT_RMS_FACTOR,
         in.byte() % 4 == 0 ? in.value(10.0) : QUORVANE_DEFAULT_THRESHOLD_DB};
  }
  std::vector<ConstellationLink> signalLinks(static_cast<size_t>(sensorCount));
  for (ConstellationLink& l : signalLinks) {
    l = {in.value(5.0), in.value(2.0),
         in.byte() % 2 == 0 ? std::numeric_limits<double>::infinity() : in.value(70.0)};
  }
  ConstellationSignal signal{};
  signal.part = {QUORVANE_PART_SIGNAL, int32_t(sizeof signal), nullptr};
  signal.terms = signalTerms.empty() ? nullptr : signalTerms.data();
  signal.links = signalLinks.empty() ? nullptr : signalLinks.data();
  signal.eirp = in.value(40.0);
  signal.carrier = std::fabs(in.value(1e9));
  ConstellationWithParts w{};
  w.description = c.description();
  if (partsMode > 0) {
    w.description.size = int32_t(sizeof w);
    w.description.version = QUORVANE_CONSTELLATION_VERSION_PARTS;
    w.parts = partsMode >= 2 ? &sight.part : nullptr;
    if (covarianceMode > 0) {
      covariance.part.next = w.parts;
      w.parts = &covariance.part;
    }
    if (withSignal) {
      signal.part.next = w.parts;
      w.parts = &signal.part;
    }
  }
  const bool signalGiven = partsMode > 0 && withSignal;
  if (badSize) w.description.size = 0;
  const ConstellationDescription& d = w.description;
  const std::vector<ConstellationMeasurement>& measurements = c.measurements;

  const int32_t status = Check_Constellation(&d);
  require(documented(status), "an undocumented status");
  const double step = 0.5;
  const GridRegion region{latMin, latMin + 1.25 * step, lonMin, lonMin + 1.25 * step};
  const double lonLat[8] = {lonMin, latMin, lonMin + step, latMin, lonMin, latMin + step,
                            lonMin + step, latMin + step};
  double P[36];
  const int32_t points = Covariance_Points_Constellation(&d, lonLat, 4, P);
  int32_t dims[2] = {-1, -1};
  double* grid = GDOP_Matrix_Constellation(&d, &region, step, dims);
  const GeoPoint target{lonMin, latMin, 0.0};
  int32_t count = -1;
  double* contour = Error_Ellipse_Constellation(&d, &target, 0.5, &count);
  require(points == status, "the points export disagrees with Check_Constellation");
  double part[36];
  const int32_t kind = sensorCount == 0 ? QUORVANE_SOURCE_HEIGHT
                       : axisKind == 0   ? QUORVANE_SOURCE_POSITION
                                         : QUORVANE_SOURCE_RADIAL + (axisKind - 1);
  const int32_t parts = Budget_Points_Constellation(&d, lonLat, 4, kind, 0, part);
  require(parts == status, "the budget export disagrees with Check_Constellation");
  // The solve and the trials: the description's status; for a valid one a
  // documented iteration status, counts that add up, and the same bits from
  // a second call.
  double measured[8] = {0.0}, refMeasured[8] = {0.0};
  for (size_t k = 0; k < measurements.size() && k < 8; ++k) {
    const double scale = measurements[k].kind == QUORVANE_MEASUREMENT_TDOA ? 1e-3 : 1e3;
    measured[k] = in.value(scale);
    refMeasured[k] = in.value(scale);
  }
  const GeoPoint start{lonMin + in.value(2.0), latMin + in.value(2.0), in.value(100.0)};
  SolveResult solved[2];
  std::memset(solved, 0, sizeof solved);
  const int32_t solveStatus =
      Solve_Constellation(&d, measured, refMeasured, &start, 8, 1e-3, &solved[0]);
  // The solve takes no angles of arrival: a valid description with them is
  // refused as a kind.
  bool anyAngle = false;
  for (const ConstellationMeasurement& m : measurements) {
    anyAngle = anyAngle || m.kind == QUORVANE_MEASUREMENT_AZIMUTH ||
               m.kind == QUORVANE_MEASUREMENT_ELEVATION;
  }
  // Nor a signal part: it weighs the typed sigmas.
  const int32_t solvable = status != QUORVANE_OK ? status
                           : anyAngle            ? QUORVANE_ERROR_KIND
                           : signalGiven         ? QUORVANE_ERROR_PART
                                                 : status;
  require(solveStatus == solvable, "the solve disagrees with Check_Constellation");
  TrialOptions o{};
  o.size = in.byte() % 13 == 0 ? 0 : int32_t(sizeof o);
  o.trials = int32_t(in.byte() % 4) - (in.byte() % 11 == 0 ? 5 : 0);
  o.seed = in.byte();
  o.firstIndex = int64_t(in.byte()) - 7;
  o.start = in.byte() % 7 == 0 ? 3 : in.byte() % 2;
  o.maxIterations = 6;
  o.priorSigma = in.byte() % 9 == 0 ? -1.0 : std::fabs(in.value(1e5));
  o.startLon = lonMin + in.value(3.0);
  o.startLat = latMin + in.value(3.0);
  o.ambiguitySigmas = in.value(10.0);
  o.tolerance = std::fabs(in.value(1e-2));
  TrialSummary summaries[2][2];
  double errors[2][2 * 3 * 3];
  const int32_t trials =
      Monte_Carlo_Constellation(&d, &o, lonLat, 2, summaries[0], errors[0]);
  if (solvable != QUORVANE_OK) {
    require(trials == solvable, "the trials disagree with Check_Constellation");
  } else {
    require(solved[0].status >= QUORVANE_SOLVE_CONVERGED &&
                solved[0].status <= QUORVANE_SOLVE_LEFT_EARTH &&
                solved[0].iterations >= 0 && solved[0].iterations <= 8,
            "an undocumented solve status");
    require(Solve_Constellation(&d, measured, refMeasured, &start, 8, 1e-3, &solved[1]) ==
                    QUORVANE_OK &&
                std::memcmp(&solved[0], &solved[1], sizeof solved[0]) == 0,
            "a second solve gave other bits");
    const bool optionsValid = o.size == int32_t(sizeof o) && o.trials >= 0 &&
                              (o.start == 0 || o.start == 1) && o.priorSigma >= 0.0 &&
                              std::isfinite(o.priorSigma) && o.ambiguitySigmas > 0.0;
    require(optionsValid == (trials == QUORVANE_OK), "trial options misjudged");
    if (trials == QUORVANE_OK) {
      require(Monte_Carlo_Constellation(&d, &o, lonLat, 2, summaries[1], errors[1]) ==
                      QUORVANE_OK &&
                  std::memcmp(summaries[0], summaries[1], sizeof summaries[0]) == 0 &&
                  std::memcmp(errors[0], errors[1], size_t(6 * o.trials) * sizeof(double)) == 0,
              "a second run of trials gave other bits");
      for (const TrialSummary& t : summaries[0]) {
        require(t.trials == o.trials && t.kept >= 0 && t.kept <= t.trials, "trial counts");
        if (t.trials > 0) {
          const double sum = t.failedFraction + t.ambiguousFraction + double(t.kept) / t.trials;
          require(std::fabs(sum - 1.0) < 1e-12, "trial fractions do not add up");
        }
        require(!(t.cep50 < 0.0) && !(t.ratio < 0.0), "a negative CEP or ratio");
      }
    }
  }
  // Every difference's bound at the points: the description's status, or
  // NO_SIGNAL without a signal part; a sigma NaN exactly below its
  // threshold (angles of arrival have none), never negative.
  std::vector<ConstellationSignalBound> bounds(4 * measurements.size());
  const int32_t bounded = Signal_Points_Constellation(&d, lonLat, 4, bounds.data());
  require(bounded == (status != QUORVANE_OK ? status
                      : signalGiven         ? QUORVANE_OK
                                            : QUORVANE_ERROR_NO_SIGNAL),
          "the signal's points export disagrees with Check_Constellation");
  if (bounded == QUORVANE_OK) {
    for (size_t k = 0; k < bounds.size(); ++k) {
      const ConstellationMeasurement& m = measurements[k % measurements.size()];
      const ConstellationSignalBound& b = bounds[k];
      const bool difference =
          m.kind == QUORVANE_MEASUREMENT_TDOA || m.kind == QUORVANE_MEASUREMENT_FDOA;
      const bool above = b.outputSnrDb >= signalTerms[k % measurements.size()].thresholdDb;
      require(!difference || std::isnan(b.sigma) == !above, "a sigma beside its threshold");
      require(!(b.sigma < 0.0), "a negative sigma from the signal");
    }
  }
  int32_t used[4] = {-1, -1, -1, -1};
  require(Measurements_Used_Constellation(&d, lonLat, 4, used) == status,
          "the count export disagrees with Check_Constellation");
  if (status != QUORVANE_OK) {
    require(grid == nullptr && dims[0] == 0 && dims[1] == 0, "a bad description gave a map");
    require(contour == nullptr && count == 0, "a bad description gave an ellipse");
    return 0;
  }
  // Bounds of ordinary size: the counts are exactly 2 (huge ones absorb the step).
  if (std::fabs(latMin) < 1e6 && std::fabs(lonMin) < 1e6) {
    require(grid != nullptr && dims[0] == 2 && dims[1] == 2, "a 2 x 2 map");
    for (int k = 0; k < 4; ++k) {
      const double* p = P + 9 * k;
      require(sameBits(std::sqrt((p[0] + p[4]) + p[8]), grid[k]), "map value is not the points' P");
      require(!(grid[k] < 0.0), "a negative map value");
    }
  }
  // For a physical description with noise on every measurement a finite P
  // is a covariance: its trace is not negative beyond rounding of its size.
  // Unchecked fields far outside physics (velocities of 1e28 m/s), or
  // noise-free measurements that pin P to an exact zero, leave rounding of
  // their own size instead.
  if (physical(c, lonLat)) {
    for (int k = 0; k < 4; ++k) {
      const double* p = P + 9 * k;
      const double trace = (p[0] + p[4]) + p[8];
      const double scale = (std::fabs(p[0]) + std::fabs(p[4])) + std::fabs(p[8]);
      require(!(trace < -1e-9 * scale), "a finite P with a negative trace");
    }
  }
  for (int k = 0; k < 4; ++k) {
    const double* p = P + 9 * k;
    const bool finite = std::isfinite((p[0] + p[4]) + p[8]);
    require(!finite || !std::isnan((part[9 * k] + part[9 * k + 4]) + part[9 * k + 8]) ||
                !std::isfinite(p[0] + p[1] + p[2] + p[3] + p[5] + p[6] + p[7]),
            "a NaN part where P is finite");
  }
  for (int32_t u : used) {
    require(u >= 0 && u <= measurementCount, "a count of measurements used out of range");
  }
  bool onePair = true;
  for (int k = 1; k < measurementCount; ++k) {
    const ConstellationMeasurement& a = measurements[0];
    const ConstellationMeasurement& b = measurements[k];
    onePair = onePair && a.kind == b.kind &&
              ((a.sensorA == b.sensorA && a.sensorB == b.sensorB) ||
               (a.sensorA == b.sensorB && a.sensorB == b.sensorA));
  }
  if (onePair) {
    for (double v : P) require(std::isnan(v), "a rank-one set gave a number");
  }
  require(contour != nullptr && count == QUORVANE_ELLIPSE_CONTOUR_LENGTH, "an ellipse of 1258");
  freeBuff(grid);
  freeBuff(contour);
  return 0;
}
