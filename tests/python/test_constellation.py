"""Any constellation through the package: the C records' layout, the named
sets against the named configurations, the map against the points, the
argument checks, and the satellites a constellation uses."""
import ctypes
import math
import re

import numpy as np
import pytest

import quorvane as qv
from quorvane import _native, configurations
from quorvane import constellation as qc
from quorvane.scenario import geostationary
from conftest import ROOT, assert_bit_equal

HEADER = (ROOT / "include" / "quorvane.h").read_text()

_C_TYPES = {"int32_t": ctypes.c_int32, "double": ctypes.c_double}


def _header_fields(struct: str) -> list[tuple[str, str]]:
    """(name, C type) of each field of a header struct, in order."""
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (struct, struct), HEADER, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    fields = []
    for decl in (d.strip() for d in body.split(";") if d.strip()):
        m = re.match(r"(const\s+)?(\w+)\s*(\*?)\s*(.*)", decl, re.S)
        ctype = m.group(2) + m.group(3)
        fields += [(n.strip(), ctype) for n in m.group(4).split(",")]
    return fields


@pytest.mark.parametrize("record, size", [
    (_native.ConstellationSensor, 96), (_native.ConstellationMeasurement, 32),
    (_native.ConstellationReference, 32), (_native.ConstellationDescription, 64),
    (_native.ConstellationSignalTerms, 40), (_native.ConstellationLink, 24),
    (_native.ConstellationSignal, 48), (_native.SignalSigmas, 40),
    (_native.ConstellationSignalBound, 32), (_native.ConstellationSight, 32)],
    ids=lambda x: getattr(x, "__name__", str(x)))
def test_records_are_the_headers(record, size):
    # A field out of order or of another type would hand the library a
    # sigma as a position, silently.
    assert ctypes.sizeof(record) == size
    want = _header_fields(record.__name__)
    assert [n for n, _ in record._fields_] == [n for n, _ in want]
    for (name, ctype), (_, pytype) in zip(want, record._fields_):
        if ctype.endswith("*"):
            assert issubclass(pytype, ctypes._Pointer)
            assert pytype._type_.__name__ == ctype[:-1]
        elif ctype in _C_TYPES:
            assert pytype is _C_TYPES[ctype], name
        else:  # a record inside a record
            assert pytype.__name__ == ctype, name


def test_the_parts_records_have_the_headers_sizes():
    # A part's header and the description with parts, as the library reads them.
    assert ctypes.sizeof(_native.ConstellationPart) == 16
    assert ctypes.sizeof(_native.ConstellationWithParts) == 72
    assert _native.ConstellationSignal.part.offset == 0


def test_every_status_code_has_a_message():
    codes = {int(v) for v in re.findall(r"#define QUORVANE_ERROR_\w+ \((-\d+)\)", HEADER)}
    assert codes == set(_native.STATUS_TEXT)
    assert [int(v) for v in re.findall(r"#define QUORVANE_CONSTELLATION_(?:VERSION|MAX_COUNT) "
                                       r"(\d+)", HEADER)] == [_native.CONSTELLATION_VERSION,
                                                              _native.CONSTELLATION_MAX_COUNT]


# --------------------------------------------------------------------------
# The named configurations as constellations

def _draw(rng, tag):
    """A named configuration's arguments near the geostationary ring, and
    the same measurement set as a Constellation."""
    lon0 = rng.uniform(-30, 30)

    def sat():
        s = geostationary(lon0 + rng.uniform(-40, 40), rng.uniform(-3, 3, 3))
        return (s[0], s[1], rng.uniform(-3e4, 3e4), *s[3:])

    def place():
        return (lon0 + rng.uniform(-15, 15), rng.uniform(-40, 50), rng.uniform(0, 2000))

    st, sf = 10 ** rng.uniform(-9, -6), 10 ** rng.uniform(-4, -1)
    sp, sv = 10 ** rng.uniform(0, 3), 10 ** rng.uniform(-4, -1)
    f, fr = 10 ** rng.uniform(8, 10.4), 10 ** rng.uniform(8, 10.4)
    s1, s2, s3 = sat(), sat(), sat()
    if tag == "2X1D":
        station, ref = place(), place()
        kw = dict(sat1=s1[:3], sat2=s2[:3], station=station, ref_station=ref, sigma_time=st,
                  sigma_sat_pos=sp)
        c = qc.Constellation(
            [qc.satellite("s1", (*s1[:3], 0, 0, 0), sp), qc.satellite("s2", (*s2[:3], 0, 0, 0), sp),
             qc.ground("station", *station)],
            [qc.tdoa("s1", "s2", st, "ref"), qc.tdoa("s1", "station", st, "ref")],
            [qc.Reference("ref", *ref)])
    elif tag == "DTFO":
        ref = place()
        kw = dict(sat1=s1, sat2=s2, ref_station=ref, sigma_time=st, sigma_freq=sf,
                  sigma_sat_pos=sp, sigma_sat_vel=sv, carrier_freq=f, ref_carrier_freq=fr)
        c = qc.Constellation([qc.satellite("s1", s1, sp, sv), qc.satellite("s2", s2, sp, sv)],
                             [qc.tdoa("s1", "s2", st, "ref"), qc.fdoa("s1", "s2", sf, f, "ref")],
                             [qc.Reference("ref", *ref, carrier=fr)])
    else:
        kw = dict(sat1=s1, sat2=s2, sat3=s3, sigma_freq=sf, sigma_sat_pos=sp, sigma_sat_vel=sv,
                  carrier_freq=f)
        c = qc.Constellation([qc.satellite(n, s, sp, sv) for n, s in
                              (("s1", s1), ("s2", s2), ("s3", s3))],
                             [qc.fdoa("s1", "s2", sf, f), qc.fdoa("s1", "s3", sf, f)])
    lon = lon0 + rng.uniform(-25, 25, 16)
    lat = rng.uniform(-50, 60, 16)
    return kw, c, lon, lat


@pytest.mark.parametrize("tag, seed", [("2X1D", 1), ("DTFO", 2), ("2DFO", 3)])
def test_named_sets_give_the_named_configurations_p(tag, seed):
    # Not bit for bit: the configurations invert H with its surface row, the
    # constellation reduces J on the tangent plane. 1e-12 relative (of the
    # largest element) is the model's promise; measured over these draws: up to 1.1e-13.
    rng = np.random.default_rng(seed)
    worst = 0.0
    for _ in range(20):
        kw, c, lon, lat = _draw(rng, tag)
        want = qv.covariance(tag, lon=lon, lat=lat, **kw)
        got = qv.covariance("constellation", lon=lon, lat=lat, description=c)
        scale = np.max(np.abs(want), axis=(1, 2))
        worst = max(worst, float(np.max(np.max(np.abs(got - want), axis=(1, 2)) / scale)))
    assert worst < 1e-12


def test_map_and_ellipse_are_the_points_p():
    scn = qv.load_scenario("geo-constellation-europe")
    m = scn.gdop_map(step=4.0)
    lon, lat = np.meshgrid(m.lon, m.lat)
    P = qv.covariance("constellation", lon=lon, lat=lat, **scn.common_kwargs())
    assert_bit_equal(m.values, np.sqrt((P[..., 0, 0] + P[..., 1, 1]) + P[..., 2, 2]))
    assert m.inputs["description"] is scn.constellation
    t = scn.targets[0]
    e = scn.error_ellipse(t)
    Pt = qv.covariance("constellation", lon=t.lon, lat=t.lat, **scn.common_kwargs())
    want = qv.ellipse_parameters(Pt, (t.lon, t.lat), scn.probability)
    assert (e.sigma_major, e.sigma_minor, e.azimuth) == (want["sigma_major"],
                                                         want["sigma_minor"], want["azimuth"])
    assert e.configuration == "constellation" and e.drawable


# --------------------------------------------------------------------------
# Checks of Python objects: one fault, one message naming it

S1, S2, S3 = geostationary(7.0, (0.4, -0.9, 2.6)), geostationary(11.0), geostationary(19.0)


def _base(**changes):
    kw = dict(sensors=[qc.satellite("sat1", S1, 100.0, 5e-4), qc.satellite("sat2", S2, 100.0),
                       qc.ground("Paris", 2.35, 48.85)],
              measurements=[qc.tdoa("sat1", "sat2", 1e-7, "Rome"),
                            qc.fdoa("sat1", "sat2", 0.01, 14.25e9, "Rome")],
              references=[qc.Reference("Rome", 12.5, 41.9, 50.0, 14.05e9)])
    kw.update(changes)
    return qc.Constellation(**kw)


@pytest.mark.parametrize("changes, message", [
    (dict(measurements=[]), "constellation needs at least one measurement"),
    (dict(measurements=[qc.tdoa("sat1", "sat4", 1e-7)]),
     "constellation measurement 1 between: no sensor named 'sat4' (sensors: 'sat1', 'sat2', "
     "'Paris')"),
    (dict(measurements=[qc.tdoa("sat1", "sat1", 1e-7)]),
     "measurement 1 between: a difference between 'sat1' and itself"),
    (dict(measurements=[qc.tdoa("sat1", "sat2", 1e-7), qc.fdoa("Paris", "Paris2", 0.01, 1e9)],
          sensors=[qc.satellite("sat1", S1), qc.satellite("sat2", S2), qc.ground("Paris", 2, 48),
                   qc.ground("Paris2", 3, 48)]),
     "measurement 2 between: a frequency difference between two ground receivers ('Paris', "
     "'Paris2') is identically zero"),
    (dict(measurements=[qc.tdoa("sat1", "sat2", -1e-9)]),
     "measurement 1 sigma: must be a finite standard deviation >= 0 (s), got -1e-09"),
    (dict(measurements=[qc.fdoa("sat1", "sat2", 0.01, 0.0)]),
     "measurement 1 carrier: must be a positive frequency (Hz), got 0.0"),
    (dict(measurements=[qc.tdoa("sat1", "sat2", 1e-7, "Milan")]),
     "measurement 1 reference: no reference named 'Milan' (references: 'Rome')"),
    (dict(references=[qc.Reference("Rome", 12.5, 41.9)]),
     "measurement 2 reference: reference 'Rome' has no carrier, which a frequency difference "
     "calibrated on it needs"),
    (dict(sensors=[qc.satellite("sat1", S1), qc.satellite("sat1", S2)]),
     "sensor 2 name: 'sat1' is the name of sensor 1 too"),
    (dict(sensors=[qc.satellite("sat1", S1[:3]), qc.satellite("sat2", S2)]),
     "sensor 1 state: must be 6 finite numbers"),
    (dict(sensors=[qc.satellite("sat1", S1, math.nan), qc.satellite("sat2", S2)]),
     "sensor 1 sigma_pos: must be a finite standard deviation >= 0 (m), got nan"),
    (dict(sensors=[qc.Sensor("sat1", "moon"), qc.satellite("sat2", S2)]),
     "sensor 1 kind: must be 'satellite' or 'ground', got 'moon'"),
    (dict(sensors=[qc.satellite("sat1", S1), qc.satellite("sat2", S2), qc.ground("P", 2, 91)]),
     "sensor 3 lat: must lie in [-90, 90] degrees, got 91"),
    (dict(noise="correlated"), "constellation noise: must be 'independent' or 'shared'"),
    (dict(sigma_height=-1.0), "sigma_height: must be a finite standard deviation >= 0 (m)"),
    (dict(noise="shared", measurements=[qc.tdoa("sat1", "sat2", 1e-7),
                                        qc.tdoa("Paris", "sat1", 2e-7)]),
     "measurement 2 sigma: under shared noise sensor 'sat1' has one arrival time, but "
     "measurement 1 gives it another sigma"),
])
def test_a_bad_constellation_is_named(changes, message):
    with pytest.raises(qc.ConstellationError) as err:
        qv.covariance("constellation", lon=10.0, lat=45.0, description=_base(**changes))
    assert message in str(err.value)


def test_description_must_be_a_constellation():
    with pytest.raises(ValueError, match="description must be a quorvane.constellation."
                                         "Constellation, got dict"):
        qv.gdop_map("constellation", description={}, region=(0, 1, 0, 1), step=1.0)


def test_a_fault_only_the_library_knows_is_its_message(monkeypatch):
    # The Python checks mirror the library's; a status they miss still says
    # what the library found.
    monkeypatch.setattr(qc.Constellation, "_checked", lambda self: ((0, 0, -1), (0, 1, 0)))
    with pytest.raises(ValueError, match="constellation a measurement between sensors that do "
                                         "not exist, or a sensor and itself"):
        _base().description


def test_shared_noise_with_a_closed_loop_is_accepted():
    # TDOA(0,1), TDOA(1,2), TDOA(0,2) under shared noise: one is left out, not NaN.
    c = qc.Constellation([qc.satellite(n, s, 10.0) for n, s in
                          (("a", S1), ("b", S2), ("c", S3))],
                         [qc.tdoa("a", "b", 1e-7), qc.tdoa("b", "c", 1e-7),
                          qc.tdoa("a", "c", 1e-7)], noise="shared")
    P = qv.covariance("constellation", lon=10.0, lat=45.0, description=c)
    assert np.all(np.isfinite(P))


# --------------------------------------------------------------------------
# The satellites a constellation uses (the line-of-sight mask applies to them)

def test_the_satellites_used_are_those_a_measurement_names():
    c = _base(sensors=[qc.satellite("sat1", S1), qc.satellite("sat2", S2),
                       qc.satellite("spare", S3), qc.ground("Paris", 2.35, 48.85)],
              measurements=[qc.tdoa("sat1", "Paris", 1e-7), qc.tdoa("sat1", "sat2", 1e-7)])
    record = configurations.configuration("constellation")
    assert record.satellites_in({"description": c}) == (("sat1", S1), ("sat2", S2))
    # The named records give theirs by keyword, as before.
    kw = qv.load_scenario("geo-dtfo-europe").common_kwargs()
    assert [n for n, _ in configurations.configuration("DTFO").satellites_in(kw)] == ["sat1",
                                                                                    "sat2"]
