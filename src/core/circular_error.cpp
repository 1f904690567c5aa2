#include "core/circular_error.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// pi to double precision: the quadrature nodes, not the library's 13-decimal
// PI of the interface conventions.
constexpr double kPi = 3.141592653589793;
constexpr int kMaxIterations = 100;

// ------------------------------------------------------------------ node counts

// The node count for each cell of axis ratio (rows, from the edge listed up
// to the next) and s (columns: s from 0.01 * 2^(j/2) to 0.01 * 2^((j+1)/2)):
// the smallest count of the family (powers of two and three times them) whose
// relative quadrature error stays below 3e-18 over a 7 x 7 sweep of the cell,
// its edges included, against 4096 nodes in long double. Thin ellipses need
// the most at small s; from b / a = 0.4 on, two dozen nodes or fewer serve.
constexpr int kRatioRows = 22;
constexpr double kRatioEdges[kRatioRows] = {0.0,  0.005, 0.01, 0.02, 0.03, 0.05, 0.07, 0.1,
                                            0.13, 0.16,  0.2,  0.25, 0.3,  0.35, 0.4,  0.5,
                                            0.6,  0.7,   0.8,  0.9,  0.95, 0.98};
constexpr int kScaleColumns = 26;
constexpr double kScaleEdges[kScaleColumns + 1] = {
    0.01, 0.014142135623730952, 0.02, 0.028284271247461905, 0.040000000000000001,
    0.05656854249492381, 0.080000000000000002, 0.11313708498984762, 0.16,
    0.22627416997969524, 0.32000000000000001, 0.45254833995939048, 0.64000000000000001,
    0.90509667991878096, 1.28, 1.8101933598375619, 2.5600000000000001, 3.6203867196751238,
    5.1200000000000001, 7.2407734393502476, 10.24, 14.481546878700495, 20.48,
    28.963093757400991, 40.960000000000001, 57.926187514801981, 81.920000000000002};
constexpr uint16_t kNodes[kRatioRows][kScaleColumns] = {
    {1024, 768, 768, 512, 512, 384, 384, 256, 256, 192, 192, 128, 128, 96, 96, 96, 64, 64, 48, 48, 48, 32, 32, 32, 24, 24},  // rho >= 0
    {768, 768, 768, 512, 512, 384, 384, 256, 256, 192, 192, 128, 128, 96, 96, 96, 64, 64, 48, 48, 48, 32, 32, 32, 24, 24},  // rho >= 0.005
    {768, 768, 512, 512, 384, 384, 384, 256, 256, 192, 192, 128, 128, 96, 96, 96, 64, 64, 48, 48, 48, 32, 32, 32, 24, 24},  // rho >= 0.01
    {512, 512, 384, 384, 384, 384, 384, 256, 256, 192, 192, 128, 128, 96, 96, 96, 64, 64, 48, 48, 48, 32, 32, 32, 24, 24},  // rho >= 0.02
    {384, 384, 384, 384, 256, 256, 256, 256, 192, 192, 192, 128, 128, 96, 96, 96, 64, 64, 48, 48, 48, 32, 32, 32, 24, 24},  // rho >= 0.03
    {192, 192, 192, 192, 192, 192, 192, 192, 192, 192, 128, 128, 128, 96, 96, 96, 64, 64, 48, 48, 48, 32, 32, 32, 24, 24},  // rho >= 0.05
    {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 96, 96, 96, 64, 64, 64, 48, 48, 48, 32, 32, 32, 24, 24},  // rho >= 0.07
    {96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 64, 64, 48, 48, 48, 48, 32, 32, 32, 24, 24},  // rho >= 0.1
    {96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 64, 64, 64, 64, 64, 48, 48, 48, 32, 32, 32, 32, 24, 24},  // rho >= 0.13
    {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 48, 48, 48, 48, 32, 32, 32, 24, 24, 24},  // rho >= 0.16
    {48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 32, 32, 32, 24, 24, 24},  // rho >= 0.2
    {48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 32, 32, 32, 32, 32, 24, 24, 24},  // rho >= 0.25
    {32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 24, 24, 24, 24},  // rho >= 0.3
    {32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 24, 24, 24, 24, 24, 24},  // rho >= 0.35
    {24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24},  // rho >= 0.4
    {24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24},  // rho >= 0.5
    {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 24, 24},  // rho >= 0.6
    {12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 16, 16, 16, 16, 16, 16},  // rho >= 0.7
    {12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 16},  // rho >= 0.8
    {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 12, 12, 12},  // rho >= 0.9
    {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 8, 8, 8, 8, 12},  // rho >= 0.95
    {4, 4, 4, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 8},  // rho >= 0.98
};

// The column holding s, -1 below the table; beyond it, the last column.
int scaleColumn(double s) {
  if (!(s >= kScaleEdges[0])) return -1;
  int j = 0;
  while (j + 1 < kScaleColumns && s >= kScaleEdges[j + 1]) ++j;
  return j;
}

// sin^2 of j pi / (4 N) for j = 0 .. 2N, N = 1024 and N = 768: every node of
// a power-of-two count up to 1024 and of three times one up to 768, and, read
// from the other end, their cos^2. Built once, on first use.
struct NodeTable {
  static constexpr int kBinary = 1024, kTernary = 768;
  double binary[2 * kBinary + 1];
  double ternary[2 * kTernary + 1];
};

NodeTable buildNodeTable() {
  NodeTable t{};
  for (int j = 0; j <= 2 * NodeTable::kBinary; ++j) {
    const double s = std::sin(j * (kPi / (4 * NodeTable::kBinary)));
    t.binary[j] = s * s;
  }
  for (int j = 0; j <= 2 * NodeTable::kTernary; ++j) {
    const double s = std::sin(j * (kPi / (4 * NodeTable::kTernary)));
    t.ternary[j] = s * s;
  }
  return t;
}

const NodeTable& nodeTable() {
  static const NodeTable table = buildNodeTable();
  return table;
}

// w_k = 1 / (2 h(psi_k)) in units of a^2 at the midpoints psi_k =
// (2k + 1) pi / (4 nodes); returns their mean. Midpoints never reach
// psi = pi/2, so h > 0 even for b = 0.
double fillWeights(double rho2, int nodes, double* w) {
  const NodeTable& t = nodeTable();
  const bool binary = (nodes & (nodes - 1)) == 0;
  const double* sin2 = binary ? t.binary : t.ternary;
  const int full = binary ? NodeTable::kBinary : NodeTable::kTernary;
  const int stride = full / nodes;
  double sum = 0.0;
  for (int k = 0; k < nodes; ++k) {
    const int j = (2 * k + 1) * stride;
    w[k] = 0.5 / (sin2[2 * full - j] + rho2 * sin2[j]);
    sum += w[k];
  }
  return sum / nodes;
}

// Over the nodes, the mean of exp(-s w) (the probability outside the
// circle), or of 1 - exp(-s w) through expm1 (inside: small probabilities
// to full relative precision), and the means of w exp(-s w) and
// w^2 exp(-s w). The first by Neumaier's compensated sum (terms of one size,
// the round case, would otherwise lose a few units in the last place); the
// other two only steer the root-finder.
struct Moments {
  double value, we, w2e;
};

Moments moments(const double* w, int nodes, double s, bool inside) {
  double sum = 0.0, carry = 0.0, first = 0.0, second = 0.0;
  for (int k = 0; k < nodes; ++k) {
    double e, term;
    if (inside) {
      term = -std::expm1(-s * w[k]);
      e = 1.0 - term;
    } else {
      e = term = std::exp(-s * w[k]);
    }
    const double t = sum + term;
    carry += std::fabs(sum) >= std::fabs(term) ? (sum - t) + term : (term - t) + sum;
    sum = t;
    const double we = w[k] * e;
    first += we;
    second += w[k] * we;
  }
  return {(sum + carry) / nodes, first / nodes, second / nodes};
}

// ------------------------------------------------------------------ thin ellipses

// With the minor-axis error Z ~ N(0, 1), P(s) = E[g(s - rho^2 Z^2)], g(u) =
// erf(sqrt(u / 2)) the 1-D probability; Taylor's expansion of g about s
// integrated term by term gives
//   P(s) = g(s) + sum_(k >= 1) C(2k, k) (-rho^2 / 2)^k g^(k)(s),
// an asymptotic series whose terms fall while k < s / (2 rho^2) and whose
// error is of order exp(-s / (2 rho^2)): from s >= 100 rho^2 on it is below
// 1e-21 and a dozen or so terms reach the last bit. g' = D(s) =
// exp(-s / 2) / sqrt(2 pi s), and D^(n) = D Q_n(1 / s) with the recurrence
// (from s D' = -(s + 1) D / 2, differentiated n times)
//   Q_(n+1) = -(1 + (2n + 1) x) Q_n / 2 - n x Q_(n-1) / 2,  x = 1 / s.
constexpr double kSeriesReach = 100.0;  // the series serves s >= kSeriesReach rho^2
constexpr int kSeriesTerms = 80;

// The same moments as the quadrature's, from the series: the probability
// inside (or beyond) the circle, its slope as we and its curvature as -w2e.
Moments seriesMoments(double rho2, double s, bool inside) {
  const double invSqrt2Pi = 0.3989422804014327;  // 1 / sqrt(2 pi)
  const double x = 1.0 / s;
  const double density = invSqrt2Pi * std::exp(-0.5 * s) / std::sqrt(s);
  const double root = std::sqrt(0.5 * s);
  const double base = inside ? std::erf(root) : std::erfc(root);
  double previous = 1.0;          // Q_(k-1)
  double current = -0.5 * (1.0 + x);  // Q_k
  double sum0 = 0.0, sum1 = 1.0, sum2 = current;
  double a = 1.0;  // C(2k, k) (-rho^2 / 2)^k
  for (int k = 1; k <= kSeriesTerms; ++k) {
    a *= -rho2 * (2 * k - 1) / k;
    const double next = -0.5 * (1.0 + (2 * k + 1) * x) * current - 0.5 * k * x * previous;
    const double term = a * previous;
    sum0 += term;
    sum1 += a * current;
    sum2 += a * next;
    previous = current;
    current = next;
    if (!(std::fabs(term * density) > 1e-19 * base)) break;
  }
  const double value = inside ? base + density * sum0 : base - density * sum0;
  return {value, density * sum1, -density * sum2};
}

// ------------------------------------------------------------------ small circles

// Below s = 0.01 and short of the series' reach the angular rule would need
// thousands of nodes (the dip of its integrand near psi = pi/2 narrows as
// sqrt(s) while its poles close in as b / a). Across the minor axis instead,
// with Z = A sin phi, A = sqrt(s) / rho < 10,
//   P(s)  = (2 A / sqrt(2 pi)) integral_0^(pi/2) exp(-A^2 sin^2 phi / 2)
//           erf(sqrt(s / 2) cos phi) cos phi dphi,
//   P'(s) = (1 / (pi rho)) integral_0^(pi/2) exp(-s (sin^2 phi / rho^2
//           + cos^2 phi) / 2) dphi,
// entire and periodic integrands: 48 midpoints hold them to 3e-18 relative
// (32 already do) for every A below 10 and s below 0.01.
constexpr double kSmallCircle = 0.01;  // the small-circle form serves s below this
constexpr int kSmallCircleNodes = 48;

Moments smallCircleMoments(double rho, double s, bool inside) {
  const NodeTable& t = nodeTable();
  constexpr int full = NodeTable::kTernary;
  constexpr int stride = full / kSmallCircleNodes;
  const double a2 = s / (rho * rho);
  const double b = std::sqrt(0.5 * s);
  double sum = 0.0, slope = 0.0, bend = 0.0;
  for (int k = 0; k < kSmallCircleNodes; ++k) {
    const int j = (2 * k + 1) * stride;
    const double sin2 = t.ternary[j], cos2 = t.ternary[2 * full - j];
    const double cosPhi = std::sqrt(cos2);
    sum += std::exp(-0.5 * a2 * sin2) * std::erf(b * cosPhi) * cosPhi;
    const double rate = 0.5 * (sin2 / (rho * rho) + cos2);
    const double density = std::exp(-s * rate);
    slope += density;
    bend -= rate * density;
  }
  const double quarter = 0.5 * kPi / kSmallCircleNodes;
  const double p = 2.0 * std::sqrt(a2) * 0.3989422804014327 * quarter * sum;
  const double toSlope = quarter / (kPi * rho);
  return {inside ? p : 1.0 - p, toSlope * slope, -toSlope * bend};
}

// ------------------------------------------------------------------ starting points

// The root s of CEP50 and R95 at b / a = i / 64, i = 0 .. 64, solved with 2048
// nodes in long double. Eight-point Lagrange interpolation reads them within
// 2e-8 relative for every ratio, so one Halley step finishes the root.
constexpr int kRootSteps = 64;
constexpr double kRoot50[kRootSteps + 1] = {
    0.45493642311957277, 0.45518065915235695, 0.45591451682717921, 0.45714148071948202,
    0.45886748270879185, 0.46110110675600885, 0.46385391995611291, 0.46714099988911412,
    0.47098182896751822, 0.47540201833198853, 0.48043638068695843, 0.48613170541545914,
    0.49254450699602031, 0.4997313500418743, 0.5077358125533723, 0.51657869947670887,
    0.52625504285330615, 0.53673715578887304, 0.54798090110269537, 0.55993248878051594,
    0.57253422076693594, 0.58572863917479667, 0.59946115498982122, 0.61368148533189504,
    0.62834426094395535, 0.64340910641545124, 0.65884041443576447, 0.67460696280375843,
    0.6906814678451263, 0.70704012968051144, 0.72366219981196478, 0.7405295859119243,
    0.75762649939118143, 0.77493914603606329, 0.79245545721097832, 0.81016485782466596,
    0.82805806682742322, 0.84612692605383621, 0.86436425351700275, 0.88276371765843809,
    0.90131972948485672, 0.92002734993682267, 0.93888221021422325, 0.95788044312134824,
    0.9770186237886006, 0.99629371838072245, 1.0157030396167497, 1.0352442081091953,
    1.0549151186836756, 1.0747139109695125, 1.0946389436605048, 1.1146887719363385,
    1.1348621276117765, 1.155157901645236, 1.1755751286926204, 1.1961129734379894,
    1.2167707184712486, 1.2375477535156618, 1.2584435658356374, 1.279457731678681,
    1.3005899086253607, 1.3218398287381135, 1.3432072924142351, 1.3646921628607993,
    1.3862943611198906};
constexpr double kRoot95[kRootSteps + 1] = {
    3.8414588206941245, 3.8417029988878855, 3.8424359846962703, 3.8436591348232487,
    3.8453747205671625, 3.8475859431833084, 3.8502969557478379, 3.8535128918944097,
    3.8572399019239629, 3.8614851969362851, 3.866257101806839, 3.8715651180430783,
    3.8774199978141239, 3.8838338307744333, 3.8908201457225711, 3.8983940296906838,
    3.9065722678132224, 3.9153735083851799, 3.9248184591019442, 3.9349301230167422,
    3.9457340870990101, 3.9572588834028051, 3.9695364522257766, 3.9826027433888109,
    3.9964984858150543, 4.0112701263402153, 4.0269708838190859, 4.0436617958744154,
    4.0614125760533604, 4.0803020727222217, 4.1004181419321384, 4.1218568136239,
    4.1447207289625405, 4.1691169336252472, 4.1951542044481656, 4.2229401474861623,
    4.2525783256841452, 4.2841656548758538, 4.3177902562648525, 4.3535298849141011,
    4.3914509809501734, 4.4316083248870379, 4.474045228408924, 4.5187941603739112,
    4.5658776941298553, 4.6153096633148092, 4.6670964247844307, 4.7212381447432916,
    4.7777300438025057, 4.8365635557979179, 4.8977273720723717, 4.9612083567221275,
    5.0269923288473901, 5.0950647153582489, 5.165411082816898, 5.2380175596688039,
    5.3128711615414916, 5.3899600325203112, 5.4692736148150827, 5.5508027582954389,
    5.6345397802064019, 5.720478484126434, 5.8086141459957128, 5.8989434738829445,
    5.9914645471079799};

double interpolateRoot(const double* table, double rho) {
  // (-1)^(7-a) a! (7-a)!: the denominators of the eight Lagrange weights.
  constexpr double kDenominators[8] = {-5040.0, 720.0, -240.0, 144.0,
                                       -144.0,  240.0, -720.0, 5040.0};
  const double x = rho * kRootSteps;
  int first = static_cast<int>(x) - 3;
  if (first < 0) first = 0;
  if (first > kRootSteps - 7) first = kRootSteps - 7;
  double sum = 0.0;
  for (int a = 0; a < 8; ++a) {
    double weight = 1.0 / kDenominators[a];
    for (int b = 0; b < 8; ++b) {
      if (b != a) weight *= x - (first + b);
    }
    sum += weight * table[first + a];
  }
  return sum;
}

// z with erf(z) = p for p in (0, 1), by Newton's method from 0: erf is
// concave on z > 0, so the iterates rise monotonically to the root.
double inverseErf(double p) {
  const double halfSqrtPi = 0.8862269254527580;  // sqrt(pi) / 2
  double z = 0.0;
  for (int i = 0; i < kMaxIterations; ++i) {
    const double step = (p - std::erf(z)) * halfSqrtPi * std::exp(z * z);
    z += step;
    if (!(std::fabs(step) > 1e-16 * z)) break;
  }
  return z;
}

}  // namespace

int circularErrorNodes(double rho, double sLo, double sHi) {
  const int lo = scaleColumn(sLo);
  if (lo < 0 || !(rho >= 0.0)) return CIRCULAR_ERROR_MAX_NODES;
  const int hi = sHi >= sLo ? scaleColumn(sHi) : lo;
  int row = 0;
  while (row + 1 < kRatioRows && rho >= kRatioEdges[row + 1]) ++row;
  int nodes = 0;
  for (int j = lo; j <= hi; ++j) {
    if (kNodes[row][j] > nodes) nodes = kNodes[row][j];
  }
  return nodes;
}

CircularError::CircularError(double sigma1, double sigma2) {
  const bool usable = sigma1 >= 0.0 && sigma2 >= 0.0 && (sigma1 > 0.0 || sigma2 > 0.0);
  major_ = sigma1 >= sigma2 ? sigma1 : sigma2;
  const double minor = sigma1 >= sigma2 ? sigma2 : sigma1;
  // b / a; 0 when a is infinite and b finite, NaN when both are infinite.
  rho_ = minor / major_;
  valid_ = usable && !std::isnan(rho_);
}

double CircularError::probability(double radius) const {
  if (!valid_ || !(radius >= 0.0)) return kNaN;
  const double r = radius / major_;
  const double s = r * r;
  if (s == 0.0) return 0.0;
  // Inside CEP50 the probability within is the small side, outside it the
  // probability beyond: each found directly, to its own relative precision.
  const bool inside = s < interpolateRoot(kRoot50, rho_);
  const double rho2 = rho_ * rho_;
  double value;
  if (s >= kSeriesReach * rho2) {
    value = seriesMoments(rho2, s, inside).value;
  } else if (s < kSmallCircle) {
    value = smallCircleMoments(rho_, s, inside).value;
  } else {
    const int nodes = circularErrorNodes(rho_, s, s);
    double w[CIRCULAR_ERROR_MAX_NODES];
    fillWeights(rho2, nodes, w);
    value = moments(w, nodes, s, inside).value;
  }
  return inside ? value : 1.0 - value;
}

double CircularError::radius(double probability) const {
  if (!valid_ || !(probability > 0.0 && probability < 1.0)) return kNaN;
  // Solve V(s) = target for the squared normalised radius s, with V the
  // probability beyond the circle, E(s) = mean of exp(-s w_k), from CEP50
  // up, and within it, 1 - E(s), below: the smaller side keeps its relative
  // precision (1 - probability is exact from 0.5 up, by Sterbenz). E is a
  // mixture of decaying exponentials, so log E is convex and decreasing.
  const bool inside = probability < 0.5;
  const double target = inside ? probability : 1.0 - probability;
  const double q = 1.0 - probability;
  // The root lies between the 1-D radius (b = 0: all the error on the major
  // axis is the most concentrated case) and the circular one (b = a); the
  // quadrature's own root can sit an ulp or so outside either bound, so the
  // bracket is widened a little.
  double oneDimensional, start = 0.0;
  if (probability == 0.5) {
    oneDimensional = kRoot50[0];
    start = interpolateRoot(kRoot50, rho_);
  } else if (probability == 0.95) {
    oneDimensional = kRoot95[0];
    start = interpolateRoot(kRoot95, rho_);
  } else {
    const double z = inverseErf(probability);
    oneDimensional = 2.0 * (z * z);
  }
  double lo = oneDimensional * (1.0 - 1e-9);
  double hi = -2.0 * std::log1p(-probability) * (1.0 + 1e-9);
  // Each s of the bracket takes the series (thin enough ellipses), the
  // small-circle form (s below 0.01) or the angular rule, with the nodes
  // the angular part of the bracket needs.
  const double rho2 = rho_ * rho_;
  const double seriesFrom = kSeriesReach * rho2;
  const double angularLo = lo > kSmallCircle ? lo : kSmallCircle;
  const double angularHi = hi < seriesFrom ? hi : seriesFrom;
  const bool angular = angularLo < angularHi;
  const int nodes = angular ? circularErrorNodes(rho_, angularLo, angularHi) : 0;
  double w[CIRCULAR_ERROR_MAX_NODES];
  const double meanW = angular ? fillWeights(rho2, nodes, w) : 0.0;
  auto evaluate = [&](double at) {
    if (at >= seriesFrom) return seriesMoments(rho2, at, inside);
    if (at < kSmallCircle) return smallCircleMoments(rho_, at, inside);
    return moments(w, nodes, at, inside);
  };
  if (start == 0.0) {
    // Two lower bounds, the better one to start from: the 1-D radius, and
    // Jensen's E(s) >= exp(-s mean(w)), which is the root itself when the
    // ellipse is round.
    const double jensen = angular ? -std::log(q) / meanW : 0.0;
    start = oneDimensional > jensen ? oneDimensional : jensen;
  }
  double s = start > lo && start < hi ? start : 0.5 * (lo + hi);
  if (!(lo < hi)) s = lo = 0.0;
  // Halley's method on g(s) = log(V(s) / target), nearly linear in s (exactly
  // so beyond the circle of a round ellipse); a step below 1e-6 s leaves an
  // error of order its cube, and is the last. Bisection of the bracket takes
  // over should a step ever leave it.
  for (int i = 0; i < kMaxIterations; ++i) {
    const Moments m = evaluate(s);
    if (!(m.value > 0.0)) {
      (inside ? lo : hi) = s;
      s = 0.5 * (lo + hi);
      continue;
    }
    const double g = std::log1p((m.value - target) / target);
    if (g == 0.0) break;
    // V too large: s too small beyond the circle, too large within it.
    ((g > 0.0) != inside ? lo : hi) = s;
    const double dV = inside ? m.we : -m.we;
    const double d2V = inside ? -m.w2e : m.w2e;
    const double slope = dV / m.value;                 // g'
    const double bend = d2V / m.value - slope * slope;  // g''
    const double newton = -g / slope;
    const double halley = 1.0 + 0.5 * newton * bend / slope;
    const double step = halley > 0.5 && halley < 2.0 ? newton / halley : newton;
    const double next = s + step;
    if (std::fabs(step) <= 1e-6 * s) {
      s = next;
      break;
    }
    s = next > lo && next < hi ? next : 0.5 * (lo + hi);
  }
  return major_ * std::sqrt(s);
}

double circularProbability(double sigma1, double sigma2, double radius) {
  return CircularError(sigma1, sigma2).probability(radius);
}

double circularErrorRadius(double sigma1, double sigma2, double probability) {
  return CircularError(sigma1, sigma2).radius(probability);
}

}  // namespace quorvane
