"""A call at points or a target reuses the checked arguments and line of sight
of an earlier call with the same bits, and nothing else: not across the sign
of a zero, not after a refusal, not for arguments that are not plain floats."""
import numpy as np
import pytest

import quorvane as qv
from quorvane import call, configurations
from conftest import BASE, assert_bit_equal

GEO = configurations.configuration("2X1D")


def _fresh(values):
    """The call as if never made before."""
    call._CALLS.clear()
    call._SIGHTS.clear()
    return call.model_call(GEO, values, "test")


def test_the_same_bits_reuse_the_call_and_other_bits_do_not():
    kw = dict(BASE["2X1D"], sat1=(42164e3, 0.0, 0.0))
    first = _fresh(kw)
    assert call.model_call(GEO, dict(kw), "test") is first
    for changed in (dict(kw, sat1=(42164e3, 0.0, -0.0)), dict(kw, sigma_time=1.0000000000000002e-8),
                    dict(kw, elevation_mask_deg=-0.0), dict(kw, station=(10.0, 50.0))):
        assert call.model_call(GEO, changed, "test") is not first
    # Values the call does not read (a target's) do not split it; their names do.
    a = call.model_call(GEO, dict(kw, target=(1.0, 2.0)), "test", ("target",), (call.MASK,))
    b = call.model_call(GEO, dict(kw, target=(3.0, 4.0)), "test", ("target",), (call.MASK,))
    assert a is b


@pytest.mark.parametrize("odd", [True, 1, np.float64(1e-8)])
def test_values_that_are_not_plain_floats_are_checked_each_time(odd):
    kw = dict(BASE["2X1D"], sigma_time=odd)
    if isinstance(odd, bool):
        with pytest.raises(ValueError):
            call.model_call(GEO, kw, "test")
        with pytest.raises(ValueError):
            call.model_call(GEO, kw, "test")
    else:
        assert call._call_key(GEO, kw, (), (call.MASK,)) is None


def test_a_refused_reference_is_refused_every_time():
    # The reference station on the far side of the Earth from both satellites.
    kw = dict(BASE["2X1D"], ref_station=(180.0, 0.0, 0.0))
    for _ in range(2):
        with pytest.raises(ValueError, match="cannot see"):
            qv.covariance("2X1D", lon=10.0, lat=45.0, **kw)


def test_reused_calls_give_the_first_calls_bits():
    kw = dict(BASE["2X1D"])
    want = [qv.covariance("2X1D", lon=lon, lat=45.0, **kw) for lon in (0.0, 5.0, 60.0)]
    call._CALLS.clear()
    got = [qv.covariance("2X1D", lon=lon, lat=45.0, **kw) for lon in (0.0, 5.0, 60.0)]
    for g, w in zip(got, want):
        assert_bit_equal(g, w)
    e1 = qv.error_ellipse("2X1D", target=(5.0, 45.0), probability=0.5, **kw)
    e2 = qv.error_ellipse("2X1D", target=(5.0, 45.0), probability=0.5, **kw)
    assert_bit_equal(e1.lon, e2.lon)
    assert e1.cep50 == e2.cep50


def test_the_same_objects_find_the_kept_call_and_a_cleared_one_is_formed_again():
    kw = dict(BASE["2X1D"], target=(5.0, 45.0), probability=0.5)
    first = call.model_call(GEO, kw, "test", *call.ELLIPSE_ARGUMENTS)
    assert call.model_call(GEO, dict(kw), "test", *call.ELLIPSE_ARGUMENTS) is first
    call._CALLS.clear()
    assert call.model_call(GEO, dict(kw), "test", *call.ELLIPSE_ARGUMENTS) is not first


def test_an_ellipse_has_every_field_of_its_record_in_order():
    import dataclasses
    e = qv.error_ellipse("2X1D", target=(5.0, 45.0), probability=0.5, **BASE["2X1D"])
    assert list(vars(e)) == [f.name for f in dataclasses.fields(qv.ErrorEllipse)]
    assert_bit_equal(dataclasses.replace(e).lon, e.lon)
