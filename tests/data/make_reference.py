#!/usr/bin/python3
"""Reference vectors for the GDOP maps and error ellipses of quorvane.

An independent re-derivation of the library's arithmetic in plain Python
(stdlib only).  Python floats are IEEE doubles and math.sin/cos/sqrt/atan/
log/pow call the same C libm as the library, so with every operation done in
the library's order and grouping the results agree bit for bit.

Python raises where IEEE arithmetic gives infinities and NaN (division by
zero, sqrt and log of negatives, ...); the helpers below restore the IEEE
results, which the library relies on for degenerate input.

Regenerate with:  /usr/bin/python3 tests/data/make_reference.py
"""

import math
import os
import struct

# Earth model and physical constants (stored literals, not derived).
EARTH_A = 6378137.4
EARTH_E2 = 0.006694380069977785
EARTH_ONE_MINUS_E2 = 0.9933056199300222
EARTH_A_ONE_MINUS_E2 = 6335439.72410586
TWO_OVER_EARTH_A = 3.1357116891210273e-7
DEG_TO_RAD = 0.017453292519943334
PI = 3.1415926535898
SPEED_OF_LIGHT = 299792458.0
C = SPEED_OF_LIGHT

ELLIPSE_CONTOUR_LENGTH = 1258
ELLIPSE_ANGLE_STEP = 0.01

NAN = float("nan")
INF = float("inf")


# ---------------------------------------------------------------- IEEE helpers

def div(a, b):
    """a / b with IEEE semantics for a zero divisor."""
    if b != 0.0 or math.isnan(b):
        return a / b
    if math.isnan(a) or a == 0.0:
        return NAN
    sign = math.copysign(1.0, a) * math.copysign(1.0, b)
    return math.copysign(INF, sign)


def sqrt(x):
    if math.isnan(x):
        return x
    if x < 0.0:
        return NAN
    return math.sqrt(x)


def log(x):
    if math.isnan(x):
        return x
    if x == 0.0:
        return -INF
    if x < 0.0:
        return NAN
    return math.log(x)


def sin(x):
    return NAN if math.isinf(x) or math.isnan(x) else math.sin(x)


def cos(x):
    return NAN if math.isinf(x) or math.isnan(x) else math.cos(x)


def atan(x):
    return math.atan(x)


def pow2(x):
    """pow(x, 2.0) of the C library."""
    try:
        return math.pow(x, 2.0)
    except OverflowError:
        return INF


def square(x):
    return x * x


# ---------------------------------------------------------------- vectors

def vsub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def vscale(k, v):
    return (k * v[0], k * v[1], k * v[2])


def norm(v):
    # squares summed from the third component to the first
    return sqrt((v[2] * v[2] + v[1] * v[1]) + v[0] * v[0])


def unit(v):
    inv = div(1.0, norm(v))
    return (v[0] * inv, v[1] * inv, v[2] * inv)


def dot(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


# ---------------------------------------------------------------- geodetic

def geodetic_to_ecef(lon, lat, height):
    B = DEG_TO_RAD * lat
    L = DEG_TO_RAD * lon
    s = sin(B)
    W = sqrt(1.0 - (s * EARTH_E2) * s)
    N = div(EARTH_A, W)
    x = (cos(L) * (N + height)) * cos(B)
    y = (sin(L) * (N + height)) * cos(B)
    z = (N * EARTH_ONE_MINUS_E2 + height) * s
    return (x, y, z)


# ---------------------------------------------------------------- 3x3 kit
# Matrices are lists of nine doubles, row by row.

def mat3_mul(A, B):
    Cm = [0.0] * 9
    for i in range(3):
        for j in range(3):
            acc = 0.0
            for k in range(3):
                acc = acc + A[3 * i + k] * B[3 * k + j]
            Cm[3 * i + j] = acc
    return Cm


def mat3_mul_trans_b(A, B):
    Cm = [0.0] * 9
    for i in range(3):
        for j in range(3):
            acc = 0.0
            for k in range(3):
                acc = acc + A[3 * i + k] * B[3 * j + k]
            Cm[3 * i + j] = acc
    return Cm


def mat3_invert(M):
    """Full-pivot Gauss-Jordan in place.  Returns (ok, M).

    Singular when the largest remaining magnitude m <= 2^-52 * s, s the
    largest |entry| of the input (NaN ignored; an infinite entry makes the
    threshold infinite, so such a matrix is singular).
    """
    M = list(M)
    finite_abs = [abs(v) for v in M if not math.isnan(v)]
    s = max(finite_abs) if finite_abs else 0.0
    threshold = 2.0 ** -52 * s
    prow = [0, 0, 0]
    pcol = [0, 0, 0]
    for k in range(3):
        m = 0.0
        for i in range(k, 3):
            for j in range(k, 3):
                a = abs(M[3 * i + j])
                if a > m:
                    m = a
                    prow[k] = i
                    pcol[k] = j
        if m <= threshold:
            return False, M
        if prow[k] != k:
            for j in range(3):
                M[3 * k + j], M[3 * prow[k] + j] = M[3 * prow[k] + j], M[3 * k + j]
        if pcol[k] != k:
            for i in range(3):
                M[3 * i + k], M[3 * i + pcol[k]] = M[3 * i + pcol[k]], M[3 * i + k]
        kk = 3 * k + k
        M[kk] = div(1.0, M[kk])
        for j in range(3):
            if j != k:
                M[3 * k + j] = M[3 * k + j] * M[kk]
        for i in range(3):
            if i == k:
                continue
            for j in range(3):
                if j != k:
                    M[3 * i + j] = M[3 * i + j] - M[3 * k + j] * M[3 * i + k]
        for i in range(3):
            if i != k:
                M[3 * i + k] = -(M[3 * i + k] * M[kk])
    for k in (2, 1, 0):
        if pcol[k] != k:
            for j in range(3):
                M[3 * k + j], M[3 * pcol[k] + j] = M[3 * pcol[k] + j], M[3 * k + j]
        if prow[k] != k:
            for i in range(3):
                M[3 * i + k], M[3 * i + prow[k]] = M[3 * i + prow[k]], M[3 * i + k]
    return True, M


def diag(a, b, c):
    return [a, 0.0, 0.0, 0.0, b, 0.0, 0.0, 0.0, c]


def rows(r0, r1, r2):
    return [r0[0], r0[1], r0[2], r1[0], r1[1], r1[2], r2[0], r2[1], r2[2]]


ZERO_ROW = (0.0, 0.0, 0.0)


def congruence(X, Q):
    """X * (Q * X^T)."""
    return mat3_mul(X, mat3_mul_trans_b(Q, X))


def madd(A, B):
    return [A[i] + B[i] for i in range(9)]


def ordered_sum(terms, last):
    acc = [0.0] * 9
    for t in terms:
        acc = madd(acc, t)
    return madd(acc, last)


def surface_row(T):
    return (T[0] * TWO_OVER_EARTH_A, T[1] * TWO_OVER_EARTH_A,
            div(T[2] * 2.0, EARTH_A_ONE_MINUS_E2))


def position_covariance(H, R):
    ok, Hinv = mat3_invert(H)
    if not ok:
        return [NAN] * 9
    return mat3_mul(Hinv, mat3_mul_trans_b(R, Hinv))


# ---------------------------------------------------------------- models

class Model2X1D:
    NAME = "2X1D"
    # sat1 x y z, sat2 x y z, station lon lat h, refStation lon lat h,
    # sigmaTime, sigmaSatPos
    NINPUTS = 14

    def __init__(self, inputs):
        assert len(inputs) == self.NINPUTS
        self.sat1 = tuple(inputs[0:3])
        self.sat2 = tuple(inputs[3:6])
        st = inputs[6:9]
        rf = inputs[9:12]
        sigma_time, sigma_sat_pos = inputs[12], inputs[13]
        self.P1 = geodetic_to_ecef(st[0], st[1], st[2])
        self.P2 = geodetic_to_ecef(rf[0], rf[1], rf[2])
        self.U1 = unit(vsub(self.sat1, self.P2))
        self.U2 = unit(vsub(self.sat2, self.P2))
        self.sr = sigma_time * SPEED_OF_LIGHT
        self.ss2 = square(sigma_sat_pos)

    def covariance(self, T):
        E1 = unit(vsub(self.sat1, T))
        E2 = unit(vsub(self.sat2, T))
        E3 = unit(vsub(self.P1, T))
        H = rows(vsub(E1, E2), vsub(E1, E3), surface_row(T))
        Q = diag(self.ss2, self.ss2, self.ss2)
        d1 = vsub(E1, self.U1)
        A1 = rows(d1, d1, ZERO_ROW)
        A2 = rows(vsub(self.U2, E2), ZERO_ROW, ZERO_ROW)
        sr2 = self.sr * self.sr
        Rt = [v * 2.0 for v in diag(sr2, sr2, 0.0)]
        R = ordered_sum([congruence(A1, Q), congruence(A2, Q)], Rt)
        return position_covariance(H, R)

    @staticmethod
    def gdop(P):
        return sqrt((P[0] + P[4]) + P[8])


class ModelDTFO:
    NAME = "DTFO"
    # sat1 x y z vx vy vz, sat2 x y z vx vy vz, refStation lon lat h,
    # sigmaTime, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq,
    # refCarrierFreq
    NINPUTS = 21

    def __init__(self, inputs):
        assert len(inputs) == self.NINPUTS
        self.S = (tuple(inputs[0:3]), tuple(inputs[6:9]))
        self.V = (tuple(inputs[3:6]), tuple(inputs[9:12]))
        rf = inputs[12:15]
        (sigma_time, sigma_freq, sigma_sat_pos, sigma_sat_vel,
         self.carrier, self.ref_carrier) = inputs[15:21]
        self.P0 = geodetic_to_ecef(rf[0], rf[1], rf[2])
        self.rho = tuple(norm(vsub(s, self.P0)) for s in self.S)
        self.U = tuple(unit(vsub(s, self.P0)) for s in self.S)
        sr = sigma_time * C
        self.sr2 = sr * sr
        self.sf2 = square(sigma_freq)
        self.sp2 = square(sigma_sat_pos)
        self.sv2 = square(sigma_sat_vel)
        self.kT = div(self.carrier, C)
        self.kR = div(self.ref_carrier, C)

    def covariance(self, T):
        E, G, K = [], [], []
        for k in range(2):
            D = vsub(self.S[k], T)
            r = norm(D)
            Ek = unit(D)
            Vk = self.V[k]
            Wk = vsub(Vk, vscale(dot(Vk, Ek), Ek))
            Gk = vscale(div(self.carrier, r * C), Wk)
            Uk = self.U[k]
            Yk = vsub(Vk, vscale(dot(Vk, Uk), Uk))
            Kk = vscale(div(self.ref_carrier, self.rho[k] * C), Yk)
            E.append(Ek)
            G.append(Gk)
            K.append(Kk)
        U = self.U
        H = rows(vsub(E[0], E[1]), vsub(G[1], G[0]), surface_row(T))
        Qp = diag(self.sp2, self.sp2, self.sp2)
        Qv = diag(self.sv2, self.sv2, self.sv2)
        # Time-difference rows of the sensitivities taken with the sign of
        # H's row 0 (range through sat2 minus range through sat1).
        A1 = rows(vsub(U[0], E[0]), vsub(G[0], K[0]), ZERO_ROW)
        A2 = rows(vsub(E[1], U[1]), vsub(K[1], G[1]), ZERO_ROW)
        C1 = rows(ZERO_ROW, vsub(vscale(self.kT, E[0]), vscale(self.kR, U[0])), ZERO_ROW)
        C2 = rows(ZERO_ROW, vsub(vscale(self.kR, U[1]), vscale(self.kT, E[1])), ZERO_ROW)
        Rm = madd([v * 2.0 for v in diag(self.sr2, 0.0, 0.0)],
                  [v * 2.0 for v in diag(0.0, self.sf2, 0.0)])
        R = ordered_sum([congruence(A1, Qp), congruence(A2, Qp),
                         congruence(C1, Qv), congruence(C2, Qv)], Rm)
        return position_covariance(H, R)

    @staticmethod
    def gdop(P):
        return sqrt((P[0] + P[4]) + P[8])


class Model2DFO:
    NAME = "2DFO"
    # sat1, sat2, sat3 as x y z vx vy vz each, sigmaFreq, sigmaSatPos,
    # sigmaSatVel, carrierFreq
    NINPUTS = 22

    def __init__(self, inputs):
        assert len(inputs) == self.NINPUTS
        self.S = tuple(tuple(inputs[6 * k:6 * k + 3]) for k in range(3))
        self.V = tuple(tuple(inputs[6 * k + 3:6 * k + 6]) for k in range(3))
        sigma_freq, sigma_sat_pos, sigma_sat_vel, self.carrier = inputs[18:22]
        self.sf2 = square(sigma_freq) * 2.0
        self.sp2 = square(sigma_sat_pos)
        self.sv2 = square(sigma_sat_vel)
        self.k1 = div(self.carrier, C)
        self.k2 = div(self.carrier * -1.0, C)

    def covariance(self, T):
        E, W, G, r = [], [], [], []
        for k in range(3):
            D = vsub(self.S[k], T)
            rk = norm(D)
            Ek = unit(D)
            Vk = self.V[k]
            Wk = vsub(Vk, vscale(dot(Vk, Ek), Ek))
            Gk = vscale(div(self.carrier, rk * C), Wk)
            E.append(Ek)
            W.append(Wk)
            G.append(Gk)
            r.append(rk)
        H = rows(vsub(G[1], G[0]), vsub(G[2], G[0]), surface_row(T))
        Qp = diag(self.sp2, self.sp2, self.sp2)
        Qv = diag(self.sv2, self.sv2, self.sv2)
        B1 = rows(G[0], G[0], ZERO_ROW)
        B2 = rows(vscale(div(self.carrier * -1.0, r[1] * C), W[1]), ZERO_ROW, ZERO_ROW)
        B3 = rows(ZERO_ROW, vscale(div(self.carrier * -1.0, r[2] * C), W[2]), ZERO_ROW)
        c1 = vscale(self.k1, E[0])
        C1 = rows(c1, c1, ZERO_ROW)
        C2 = rows(vscale(self.k2, E[1]), ZERO_ROW, ZERO_ROW)
        C3 = rows(ZERO_ROW, vscale(self.k2, E[2]), ZERO_ROW)
        Rf = diag(self.sf2, self.sf2, 0.0)
        R = ordered_sum([congruence(B1, Qp), congruence(B2, Qp), congruence(B3, Qp),
                         congruence(C1, Qv), congruence(C2, Qv), congruence(C3, Qv)], Rf)
        return position_covariance(H, R)

    @staticmethod
    def gdop(P):
        return sqrt((P[0] + P[4]) + P[8])


# ---------------------------------------------------------------- grid sweep

INT32_MIN = -2147483648


def grid_count(lo, hi, step):
    v = div(hi - lo, step) + 1.0
    if math.isnan(v) or math.isinf(v):
        return INT32_MIN
    n = int(v)  # truncation toward zero
    if n < INT32_MIN or n > 2147483647:
        return INT32_MIN
    return n


def grid_axis(lo, step, n):
    axis = []
    v = lo
    for _ in range(n):
        axis.append(v)
        v = v + step
    return axis


def gdop_grid(model, region, step):
    lat_min, lat_max, lon_min, lon_max = region
    nlat = grid_count(lat_min, lat_max, step)
    nlon = grid_count(lon_min, lon_max, step)
    assert nlat >= 0 and nlon >= 0
    lat_axis = grid_axis(lat_min, step, nlat)
    lon_axis = grid_axis(lon_min, step, nlon)
    values = []
    for lat in lat_axis:
        for lon in lon_axis:
            T = geodetic_to_ecef(lon, lat, 0.0)
            values.append(model.gdop(model.covariance(T)))
    return nlat, nlon, values


# ---------------------------------------------------------------- ellipse

def ellipse_params(P, lon, lat, probability):
    lam = div(lon * PI, 180.0)
    beta = div(lat * PI, 180.0)
    sl, cl, sb, cb = sin(lam), cos(lam), sin(beta), cos(beta)
    M = [-sl, cl, 0.0,
         (-sb) * cl, (-sb) * sl, cb,
         cb * cl, cb * sl, sb]
    Pl = mat3_mul(M, mat3_mul_trans_b(P, M))
    sx = sqrt(Pl[0])
    sy = sqrt(Pl[4])
    Cc = Pl[1]
    two_c = Cc * 2.0
    spread = pow2(sx) - pow2(sy)
    # A round block (A = B, C = 0) takes phi = 0, not atan(0 / 0).
    phi = 0.0 if (two_c == 0.0 and spread == 0.0) else atan(div(two_c, spread)) * 0.5
    q = log(1.0 - probability)
    A = sx * sx
    B = sy * sy
    G = ((B * A) - Cc * Cc) * 2.0
    D = sqrt((A - B) * (A - B) + (Cc * Cc) * 4.0)
    # Larger eigenvalue as a sum, smaller as det / larger: no cancellation.
    # G may round below 0 for a rank-one block: b is 0 there (NaN stays NaN).
    a = sqrt(div((A + B) + D, 2.0))
    b = sqrt(div(G if (G > 0.0 or math.isnan(G)) else 0.0, (B + A) + D))
    cphi = cos(phi)
    sphi = sin(phi)
    kappa = sqrt(-2.0 * q)
    if A >= B:
        along, across = a, b
    else:
        along, across = b, a
    return {
        "Pl": Pl, "sx": sx, "sy": sy, "A": A, "B": B, "C": Cc, "phi": phi, "q": q,
        "G": G, "D": D, "a": a, "b": b, "cosPhi": cphi, "sinPhi": sphi,
        "kappa": kappa, "alongPhi": along, "acrossPhi": across,
        "sinBeta": sb, "cosBeta": cb,
    }


PARAM_ORDER = ["sx", "sy", "A", "B", "C", "phi", "q", "G", "D", "a", "b",
               "cosPhi", "sinPhi", "kappa", "alongPhi", "acrossPhi"]


def ellipse_contour(p, lon, lat):
    sb, cb = p["sinBeta"], p["cosBeta"]
    W = sqrt(1.0 - EARTH_E2 * (sb * sb))
    N = div(EARTH_A, W)
    Mr = div(EARTH_A_ONE_MINUS_E2, (W * W) * W)
    kappa, along, across = p["kappa"], p["alongPhi"], p["acrossPhi"]
    if abs(lat) > 90.0:
        raise ValueError("contours beyond the poles are checked by the unit tests: %r"
                         % ((lon, lat),))
    cphi, sphi = p["cosPhi"], p["sinPhi"]
    out = [0.0] * ELLIPSE_CONTOUR_LENGTH
    for k in range(0, ELLIPSE_CONTOUR_LENGTH, 2):
        t = float(k) * ELLIPSE_ANGLE_STEP
        st = sin(t)
        ct = cos(t)
        east = kappa * ((along * ct) * cphi - (across * st) * sphi)
        north = kappa * ((along * ct) * sphi + (across * st) * cphi)
        out[k] = lon + div(div(east, N * cb) * 180.0, PI)
        out[k + 1] = lat + div(div(north, Mr) * 180.0, PI)
    kappa_a = kappa * p["a"]
    if math.isfinite(kappa_a) and not all(abs(out[k] - lon) < 180.0 and abs(out[k + 1]) <= 90.0
                                          for k in range(0, ELLIPSE_CONTOUR_LENGTH, 2)):
        raise ValueError("rings the scales cannot draw (near a pole) are checked by the unit "
                         "tests: %r" % ((lon, lat),))
    return out


# ---------------------------------------------------------------- output

def hx(v):
    return float(v).hex()


def digest(values):
    """FNV-1a 64 over the little-endian bytes of each double; every NaN is
    hashed as 0x7ff8000000000000 so that NaN equals NaN."""
    h = 0xcbf29ce484222325
    for v in values:
        if math.isnan(v):
            data = struct.pack("<Q", 0x7ff8000000000000)
        else:
            data = struct.pack("<d", v)
        for byte in data:
            h ^= byte
            h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


# Contour positions written out for a digest record: the first samples, the
# end of the first turn, the start of the second, and the last sample.
SAMPLE_POSITIONS = [0, 1, 2, 3, 156, 157, 314, 315, 628, 629, 942, 943, 1256, 1257]


class Writer:
    def __init__(self, model_cls, input_doc):
        self.model_cls = model_cls
        self.lines = []
        self.counts = {"grid": 0, "cov": 0, "ellipse": 0}
        n = model_cls.NINPUTS
        self.header = [
            "# quorvane reference vectors, configuration %s." % model_cls.NAME,
            "# Generated by tests/data/make_reference.py; do not edit by hand.",
            "# One record per line, tokens separated by single spaces; '#' starts a comment line.",
            "# Every double is a C99 hex float (Python float.hex(): also inf, -inf, nan), read back",
            "# exactly by strtod. Integers are decimal.",
            "# <inputs> = %d doubles, the model's arguments in export order: %s" % (n, input_doc),
            "#",
            "# grid <name> <inputs> latMin latMax lonMin lonMax step latCount lonCount",
            "#      value[0] .. value[latCount*lonCount-1]   (GDOP_Matrix_%s, row-major by latitude)"
            % model_cls.NAME,
            "# cov <name> <inputs> Tx Ty Tz P[0] .. P[8]   (covariance at the ECEF point T)",
            "# ellipse <name> <inputs> lon lat height probability count",
            "#      Pl[0] .. Pl[8] " + " ".join(PARAM_ORDER),
            "#      then either: full c[0] .. c[1257]",
            "#      or: digest <FNV-1a 64 hex> nsamples (position value)*nsamples",
            "#   (Error_Ellipse_%s; the digest runs over the little-endian bytes of all 1258"
            % model_cls.NAME,
            "#   doubles, every NaN hashed as 0x7ff8000000000000)",
        ]

    def grid(self, name, inputs, region, step):
        model = self.model_cls(inputs)
        nlat, nlon, values = gdop_grid(model, region, step)
        toks = ["grid", name] + [hx(v) for v in inputs] + [hx(v) for v in region]
        toks += [hx(step), str(nlat), str(nlon)] + [hx(v) for v in values]
        self.lines.append(" ".join(toks))
        self.counts["grid"] += 1
        return nlat, nlon, values

    def cov(self, name, inputs, T):
        model = self.model_cls(inputs)
        P = model.covariance(T)
        toks = ["cov", name] + [hx(v) for v in inputs] + [hx(v) for v in T]
        toks += [hx(v) for v in P]
        self.lines.append(" ".join(toks))
        self.counts["cov"] += 1
        return P

    def ellipse(self, name, inputs, target, probability, full=False):
        model = self.model_cls(inputs)
        lon, lat, height = target
        T = geodetic_to_ecef(lon, lat, 0.0)
        P = model.covariance(T)
        p = ellipse_params(P, lon, lat, probability)
        contour = ellipse_contour(p, lon, lat)
        toks = ["ellipse", name] + [hx(v) for v in inputs]
        toks += [hx(lon), hx(lat), hx(height), hx(probability), str(ELLIPSE_CONTOUR_LENGTH)]
        toks += [hx(v) for v in p["Pl"]] + [hx(p[k]) for k in PARAM_ORDER]
        if full:
            toks += ["full"] + [hx(v) for v in contour]
        else:
            toks += ["digest", digest(contour), str(len(SAMPLE_POSITIONS))]
            for k in SAMPLE_POSITIONS:
                toks += [str(k), hx(contour[k])]
        self.lines.append(" ".join(toks))
        self.counts["ellipse"] += 1
        return p

    def write(self, path):
        summary = "# records: %d grid, %d cov, %d ellipse" % (
            self.counts["grid"], self.counts["cov"], self.counts["ellipse"])
        with open(path, "w") as f:
            f.write("\n".join(self.header + [summary] + self.lines) + "\n")


PROBABILITIES = [0.0, 0.5, 0.95, 1.0, 1.5]


def ellipse_set(w, inputs, targets):
    """Every probability at the first target, two at each of the others."""
    plan = [PROBABILITIES, [0.5, 1.0], [0.95, 1.5]]
    for i, tgt in enumerate(targets):
        for p in plan[i]:
            w.ellipse("t%d_p%g" % (i, p), inputs, tgt, p)


def geo_sat(lon_deg, z, radius=42164000.0):
    """A geostationary-like position: equatorial radius at lon, small z."""
    L = math.radians(lon_deg)
    return (radius * math.cos(L), radius * math.sin(L), z)


def local_axes(lon, lat):
    """East and North unit vectors at (lon, lat), ECEF components."""
    L, B = math.radians(lon), math.radians(lat)
    east = (-math.sin(L), math.cos(L), 0.0)
    north = (-math.sin(B) * math.cos(L), -math.sin(B) * math.sin(L), math.cos(B))
    return east, north


def leo_sat(lon, lat, heading_deg, speed=7300.0, height=1000000.0):
    """A low-orbit satellite over (lon, lat), moving horizontally along a
    heading measured from North toward East."""
    pos = geodetic_to_ecef(lon, lat, height)
    east, north = local_axes(lon, lat)
    h = math.radians(heading_deg)
    vel = tuple(speed * (math.cos(h) * n + math.sin(h) * e) for n, e in zip(north, east))
    return pos + vel


# ---------------------------------------------------------------- scenarios

def scenario_2x1d(w):
    sat1 = geo_sat(10.0, 35000.0)
    sat2 = geo_sat(13.0, -21000.0)
    station = (8.25, 50.1, 110.0)       # Rhine valley
    ref = (11.6, 48.15, 520.0)          # Bavarian plateau
    base = list(sat1 + sat2 + station + ref) + [1.0e-7, 150.0]
    region = (44.0, 50.0, 5.0, 13.0)    # 7 x 9 at 1 degree
    w.grid("footprint", base, region, 1.0)
    w.grid("footprint_fine", base, (46.0, 47.5, 9.0, 11.0), 0.25)
    # Reference station on the first node, no timing error: exact zero there.
    ref0 = (7.5, 45.5, 0.0)
    zero_in = list(sat1 + sat2 + station + ref0) + [0.0, 150.0]
    w.grid("ref_on_first_node", zero_in, (45.5, 48.5, 7.5, 10.5), 0.5)
    # Station on the first node: its line of sight is NaN there.
    st0 = (6.0, 47.0, 0.0)
    nan_in = list(sat1 + sat2 + st0 + ref) + [1.0e-7, 150.0]
    w.grid("station_on_first_node", nan_in, (47.0, 48.0, 6.0, 7.0), 0.5)
    # One satellite given twice: singular Jacobian everywhere.
    sing_in = list(sat1 + sat1 + station + ref) + [1.0e-7, 150.0]
    w.grid("same_satellite", sing_in, (46.0, 47.0, 9.0, 11.0), 1.0)
    # Descending axes with a negative step, and a 1 x 1 grid.
    w.grid("descending", base, (49.0, 47.0, 12.0, 10.0), -0.5)
    w.grid("single_point", base, (47.3, 47.3, 9.9, 9.9), 0.1)

    for T in [(9.0, 47.0, 0.0), (12.25, 44.75, 0.0), (7.0, 51.0, 2500.0)]:
        w.cov("point_%g_%g" % (T[0], T[1]), base, geodetic_to_ecef(*T))
    w.cov("at_station", nan_in, geodetic_to_ecef(6.0, 47.0, 0.0))
    w.cov("at_reference", zero_in, geodetic_to_ecef(7.5, 45.5, 0.0))
    w.cov("same_satellite", sing_in, geodetic_to_ecef(9.0, 47.0, 0.0))

    targets = [(9.0, 47.0, 0.0), (12.3, 45.2, 800.0), (5.5, 49.75, 0.0)]
    w.ellipse("realistic_0.95_full", base, targets[0], 0.95, full=True)
    ellipse_set(w, base, targets)
    w.ellipse("equator_origin", base, (0.0, 0.0, 0.0), 0.5)
    w.ellipse("at_reference", zero_in, (7.5, 45.5, 0.0), 0.5)
    w.ellipse("at_station", nan_in, (6.0, 47.0, 0.0), 0.5)
    w.ellipse("same_satellite", sing_in, (9.0, 47.0, 0.0), 0.5)


def scenario_dtfo(w):
    s1 = geo_sat(10.0, 18000.0) + (1.2, -2.5, 3.1)
    s2 = geo_sat(12.5, -9000.0) + (-0.8, 1.9, -2.2)
    ref = (11.0, 48.4, 480.0)
    # sigmaTime, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq, refCarrierFreq
    sig = [5.0e-8, 0.02, 100.0, 0.005, 12.5e9, 11.5e9]
    base = list(s1 + s2 + ref) + sig
    w.grid("footprint", base, (44.0, 50.0, 5.0, 13.0), 1.0)
    w.grid("footprint_fine", base, (46.0, 47.5, 9.0, 11.0), 0.25)
    sat_only = list(s1 + s2 + ref) + [0.0, 0.0, 100.0, 0.0, 12.5e9, 11.5e9]
    w.grid("satpos_only", sat_only, (44.0, 50.0, 5.0, 13.0), 1.0)
    # Reference on the first node, equal carriers, no measurement noise: 0.
    ref0 = (9.0, 46.0, 0.0)
    zero_in = list(s1 + s2 + ref0) + [0.0, 0.0, 100.0, 0.005, 11.5e9, 11.5e9]
    w.grid("ref_on_first_node", zero_in, (46.0, 49.0, 9.0, 12.0), 0.5)
    # Same, two carriers: the satellites' errors no longer cancel.
    two_carriers = list(s1 + s2 + ref0) + [0.0, 0.0, 100.0, 0.005, 12.5e9, 11.5e9]
    w.grid("ref_on_first_node_two_carriers", two_carriers, (46.0, 47.0, 9.0, 10.0), 0.5)
    # Satellites at rest: the frequency row of H vanishes.
    r1 = s1[:3] + (0.0, 0.0, 0.0)
    r2 = s2[:3] + (0.0, 0.0, 0.0)
    rest_in = list(r1 + r2 + ref) + sig
    w.grid("satellites_at_rest", rest_in, (46.0, 47.0, 9.0, 11.0), 1.0)

    for T in [(9.0, 47.0, 0.0), (12.25, 44.75, 0.0), (7.0, 51.0, 2500.0)]:
        w.cov("point_%g_%g" % (T[0], T[1]), base, geodetic_to_ecef(*T))
    w.cov("sat_only", sat_only, geodetic_to_ecef(6.5, 45.0, 0.0))
    w.cov("at_reference", zero_in, geodetic_to_ecef(9.0, 46.0, 0.0))
    w.cov("satellites_at_rest", rest_in, geodetic_to_ecef(9.0, 47.0, 0.0))

    targets = [(9.0, 47.0, 0.0), (12.3, 45.2, 800.0), (5.5, 49.75, 0.0)]
    ellipse_set(w, base, targets)
    w.ellipse("sat_only", sat_only, (6.5, 45.0, 0.0), 0.95)
    w.ellipse("at_reference", zero_in, (9.0, 46.0, 0.0), 0.5)
    w.ellipse("satellites_at_rest", rest_in, (9.0, 47.0, 0.0), 0.5)


def scenario_2dfo(w):
    s1 = leo_sat(10.0, 45.0, 12.0)
    s2 = leo_sat(9.8, 43.8, 11.0)     # ~150 km behind along track
    s3 = leo_sat(12.4, 44.8, 13.0)    # ~190 km across
    sig = [0.5, 10.0, 0.01, 1.6e9]    # sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq
    base = list(s1 + s2 + s3) + sig
    w.grid("footprint", base, (40.0, 46.0, 5.0, 13.0), 1.0)
    w.grid("footprint_fine", base, (42.0, 43.5, 9.0, 11.0), 0.25)
    freq_only = list(s1 + s2 + s3) + [0.5, 0.0, 0.0, 1.6e9]
    w.grid("freq_only", freq_only, (40.0, 46.0, 5.0, 13.0), 1.0)
    # No carrier: both frequency rows of H vanish.
    dead = list(s1 + s2 + s3) + [0.5, 10.0, 0.01, 0.0]
    w.grid("zero_carrier", dead, (42.0, 43.0, 9.0, 11.0), 1.0)

    for T in [(9.0, 42.0, 0.0), (12.25, 40.75, 0.0), (7.0, 47.0, 2500.0)]:
        w.cov("point_%g_%g" % (T[0], T[1]), base, geodetic_to_ecef(*T))
    w.cov("zero_carrier", dead, geodetic_to_ecef(9.0, 42.0, 0.0))

    targets = [(9.0, 42.0, 0.0), (12.3, 40.2, 800.0), (6.5, 45.75, 0.0)]
    ellipse_set(w, base, targets)
    w.ellipse("freq_only", freq_only, (9.0, 42.0, 0.0), 0.5)
    w.ellipse("zero_carrier", dead, (9.0, 42.0, 0.0), 0.5)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    jobs = [
        (Model2X1D, "sat1 x y z, sat2 x y z, station lon lat height, "
                    "refStation lon lat height, sigmaTime, sigmaSatPos",
         scenario_2x1d, "ref_2x1d.txt"),
        (ModelDTFO, "sat1 x y z vx vy vz, sat2 x y z vx vy vz, refStation lon lat height, "
                    "sigmaTime, sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq, refCarrierFreq",
         scenario_dtfo, "ref_dtfo.txt"),
        (Model2DFO, "sat1 x y z vx vy vz, sat2 (same), sat3 (same), "
                    "sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq",
         scenario_2dfo, "ref_2dfo.txt"),
    ]
    for model_cls, doc, scenario, fname in jobs:
        w = Writer(model_cls, doc)
        scenario(w)
        w.write(os.path.join(here, fname))


if __name__ == "__main__":
    main()
