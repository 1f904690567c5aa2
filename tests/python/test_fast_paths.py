"""The fast paths for plain numbers (a record as a tuple or list of floats,
one point as two floats) give what the array path gives: the same values
bit for bit and, for anything they do not take, the same error."""
import contextlib
import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import quorvane as qv
from quorvane import checks, configurations
from conftest import BASE, bits


# Derandomised (the same examples every run) and nothing written to the tree.
FIXED = dict(deadline=None, database=None, derandomize=True)

# The configurations of fixed records (a constellation is one description).
NAMED = tuple(c.tag for c in configurations.ALL if c.description is None)


@contextlib.contextmanager
def array_path():
    """Every fast path declines: the checks and calls go through NumPy."""
    def record_argument(argument, value):
        r = checks.model_argument(argument, value)
        return r, checks.plain_record(r)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(checks, "plain_numbers", lambda value, lengths: None)
        mp.setattr(checks, "plain_point", lambda lon, lat: None)
        mp.setattr(checks, "record_argument", record_argument)
        yield


def outcome(call):
    """('ok', the result's bits) or the exception's type and message."""
    try:
        r = call()
    except Exception as e:  # the type is compared too
        return type(e).__name__, str(e)
    if isinstance(r, tuple) and r and hasattr(r[0], "_fields_"):  # record_argument
        r = (checks.plain_record(r[0]), r[1])
    elif hasattr(r, "_fields_"):
        r = checks.plain_record(r)
    if isinstance(r, qv.ErrorEllipse):
        r = (r.lon, r.lat, r.target, r.semi_major, r.sigma_minor, r.cep50, r.r95, r.azimuth,
             r.phi, r.visible, sorted(r.below_mask.items()), r.inputs)
    return "ok", _bits(r)


def _bits(r):
    if isinstance(r, dict):
        return {k: _bits(v) for k, v in r.items()}
    if isinstance(r, (tuple, list)):
        return [_bits(v) for v in r]
    if isinstance(r, (float, np.ndarray, np.floating)):
        return bits(r).tolist()
    return r


def both(call):
    fast = outcome(call)
    with array_path():
        slow = outcome(call)
    assert fast == slow


# Elements of records: the numbers users pass and the values that are not
# numbers, or not the same number to NumPy and to float().
NUMBERS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-1e7, 1e7),
    st.integers(-2**70, 2**70),
    st.sampled_from([0, -0.0, 2**53, 2**53 + 1, -2**63, 2**63, 2**64]),
    st.builds(np.float64, st.floats(allow_nan=True)),
    st.builds(np.float32, st.floats(-1e6, 1e6, width=32)),
    st.builds(np.int64, st.integers(-2**62, 2**62)),
    st.booleans(), st.builds(np.bool_, st.booleans()),
    st.sampled_from(["1.0", b"2", None, [1.0], (1.0, 2.0)]),
)


def records(lengths):
    """Sequences of NUMBERS of about the right length: tuples, lists, arrays,
    and scalars and nested sequences."""
    n = st.integers(min(lengths) - 1, max(lengths) + 1).filter(lambda k: k >= 0)
    seq = n.flatmap(lambda k: st.lists(NUMBERS, min_size=k, max_size=k))
    good = n.flatmap(lambda k: st.lists(st.floats(-1e7, 1e7), min_size=k, max_size=k))
    # All ints: NumPy picks int64, uint64 or object for the sequence by its largest.
    ints = n.flatmap(lambda k: st.lists(st.integers(-2**65, 2**65), min_size=k, max_size=k))
    return st.one_of(
        seq.map(tuple), seq, good.map(tuple), good, ints.map(tuple),
        good.map(lambda v: np.array(v, dtype=np.float64)),
        seq.map(lambda v: np.array(v, dtype=object)),
        NUMBERS, good.map(lambda v: (tuple(v),)))


ARGUMENTS = {a.kind: a for c in configurations.ALL for a in c.records}


@settings(max_examples=300, **FIXED)
@given(st.sampled_from(sorted(ARGUMENTS)), st.data())
def test_records_fast_and_array_path_agree(kind, data):
    argument = ARGUMENTS[kind]
    value = data.draw(records((2, 3) if kind == configurations.GEO else
                              (3,) if kind == configurations.ECEF else (6,)))
    both(lambda: checks.record_argument(argument, value))
    both(lambda: checks.model_argument(argument, value))


# Values where NumPy and float() part ways, named so that every run has them.
ECEF_CASES = [
    (2**64, 0, 0),           # all ints, one past int64 and uint64: NumPy holds objects
    (2**63, 1, 2),           # uint64
    [2**53 + 1, 0, 0],       # int64 rounded to a double
    (2**64, 0.0, 0.0),       # ints among floats: float64
    (True, 0.0, 0.0), (np.bool_(False), 0.0, 0.0), ("1", 0.0, 0.0), (None, 0.0, 0.0),
    (np.float32(0.1), 0.0, 0.0), (np.float64(0.1), 0.0, 0.0), (np.int64(7), 0.0, 0.0),
    (math.nan, 0.0, 0.0), (0.0, -math.inf, 0.0), (1e308, 1e308, 1e308),
    (1.0, 2.0), (1.0, 2.0, 3.0, 4.0), ((1.0, 2.0, 3.0),), np.zeros(3), np.zeros(4), 1.0,
]


@pytest.mark.parametrize("value", ECEF_CASES, ids=repr)
def test_named_records_agree(value):
    both(lambda: checks.record_argument(ARGUMENTS[configurations.ECEF], value))
    both(lambda: checks.model_argument(ARGUMENTS[configurations.ECEF], value))


@settings(max_examples=200, **FIXED)
@given(records((4,)))
def test_regions_fast_and_array_path_agree(value):
    both(lambda: checks.region(value))


# Ground points near the edges of their ranges, where the fast path must
# hand over to the array path's checks.
EDGES = st.sampled_from([-180.0, 180.0, 180.5, -540.0, 90.0, -90.0, 90.000001, -12000.0,
                         100000.0, 100000.5, -0.0])


@settings(max_examples=200, **FIXED)
@given(st.lists(st.one_of(EDGES, st.floats(-200.0, 200.0)), min_size=2, max_size=3),
       st.booleans())
def test_ground_points_at_their_limits_agree(point, as_list):
    value = point if as_list else tuple(point)
    both(lambda: checks.record_argument(ARGUMENTS[configurations.GEO], value))


@settings(max_examples=150, **FIXED)
@given(st.sampled_from(NAMED), NUMBERS, NUMBERS,
       st.sampled_from([None, 0.0, 10.0, 50.0]))
def test_covariance_at_one_point_agrees(tag, lon, lat, mask):
    both(lambda: qv.covariance(tag, lon=lon, lat=lat, elevation_mask_deg=mask, **BASE[tag]))


@settings(max_examples=100, **FIXED)
@given(st.sampled_from(NAMED), st.data())
def test_ellipse_with_records_of_any_form_agrees(tag, data):
    kw = dict(BASE[tag])
    config = configurations.configuration(tag)
    a = data.draw(st.sampled_from(config.records))
    n = len(kw[a.keyword])
    # One record in another form, or with one element replaced.
    k = data.draw(st.integers(0, n - 1))
    form = data.draw(st.sampled_from([tuple, list, np.array, "element", "length"]))
    v = list(kw[a.keyword])
    if form == "element":
        v[k] = data.draw(NUMBERS)
        v = tuple(v)
    elif form == "length":
        v = tuple(v[:k] if k else v + [1.0])
    else:
        v = form(v)
    kw[a.keyword] = v
    target = data.draw(st.one_of(st.just((3.0, 20.0)), st.just([170.0, 89.9, 10.0]),
                                 st.tuples(NUMBERS, NUMBERS), records((2, 3))))
    both(lambda: qv.error_ellipse(tag, target=target, probability=0.5, **kw))


def test_the_fast_path_is_taken():
    # Plain floats never reach NumPy: the fast path is what the callers get.
    a = ARGUMENTS[configurations.STATE]
    value = BASE["DTFO"]["sat1"]
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(checks, "record", lambda *args: pytest.fail("array path taken"))
        r, plain = checks.record_argument(a, value)
        assert plain is value and checks.plain_record(r) == value
        assert checks.plain_point(3, -90.0) == (3.0, -90.0)
    # NaN, inf, bools and out-of-range latitudes are left to the array path.
    for lon, lat in ((math.nan, 0.0), (0.0, math.inf), (True, 0.0), (0.0, 90.5)):
        assert checks.plain_point(lon, lat) is None
