"""A map's blocks on the process's thread pool: how many threads by default, and
what an error or Ctrl-C in one block does to the rest."""
import os

import pytest

import quorvane as qv
from conftest import BASE, assert_bit_equal
from quorvane import _native, blocks, checks

KW = dict(BASE["2X1D"], region=(30.0, 49.9, -5.0, 5.0), step=0.1)  # 200 x 101


def test_default_workers_grow_with_the_map_up_to_the_cores():
    sides = [1, 10, 100, 316, 1000, 3162, 10000, 46341]
    counts = [blocks.default_workers(n, n) for n in sides]
    assert counts[:3] == [1, 1, 1]  # 10^4 points and fewer: one call
    assert counts == sorted(counts)
    assert counts[-1] == checks.cores()  # 2 x 10^9 points: every core
    assert blocks.default_workers(1, 10 ** 8) == 1  # a row is one call


def test_a_slower_map_is_worth_more_threads_and_smaller_blocks(monkeypatch):
    # A constellation seen in its description costs far more a node than the
    # fastest named map: its call says so, and the model gives it more threads.
    from quorvane import call
    monkeypatch.setattr(checks, "cores", lambda: 64)
    scn = qv.load_scenario("geo-constellation-europe")
    g = call.grid_call(scn.config, scn.map_kwargs(0.5, (30.0, 59.5, -10.0, 29.5)), "test")
    assert g.sight.in_description and g.point_seconds > 10 * blocks.POINT_SECONDS
    rows, cols = 60, 80
    assert blocks.default_workers(rows, cols, g.point_seconds) > \
        blocks.default_workers(rows, cols)
    assert blocks._default_block_rows(rows, cols, 8, g.point_seconds) <= \
        blocks._default_block_rows(rows, cols, 8)
    named = call.grid_call(qv.load_scenario("geo-2x1d-europe").config, KW, "test")
    assert named.point_seconds == 0.0  # the fastest map's: the model's own


def test_default_workers_keep_to_the_cores_this_process_may_use():
    before = os.sched_getaffinity(0)
    if len(before) < 3:
        pytest.skip("needs three cores to narrow the affinity to two")
    try:
        os.sched_setaffinity(0, sorted(before)[:2])
        assert blocks.default_workers(10000, 10000) == 2
    finally:
        os.sched_setaffinity(0, before)


@pytest.mark.parametrize("error", [RuntimeError("a block failed"), KeyboardInterrupt()],
                         ids=["error", "ctrl-c"])
def test_a_failed_block_drops_the_blocks_not_started(monkeypatch, error):
    copy, copied = _native.copy_block, []

    def failing_fifth(*args):
        copied.append(1)
        if len(copied) == 5:
            raise error
        copy(*args)

    monkeypatch.setattr(_native, "copy_block", failing_fifth)
    with pytest.raises(type(error)):
        qv.gdop_map("2X1D", workers=4, block_rows=1, **KW)
    # The four threads each finish at most the block they had when the fifth failed.
    assert 5 <= len(copied) <= 8
    monkeypatch.undo()
    # The pool takes the next map as if nothing had happened.
    assert_bit_equal(qv.gdop_map("2X1D", workers=4, block_rows=3, **KW).values,
                     qv.gdop_map("2X1D", **KW).values)


def test_a_map_asked_for_inside_a_block_runs_there():
    # A block's progress report (on a pool thread or the caller) asking for a
    # threaded map of its own: that map runs in sequence on the same thread,
    # rather than waiting for threads its caller holds.
    small = dict(KW, region=(30.0, 31.0, -5.0, 5.0))
    inner = []
    outer = qv.gdop_map("2X1D", workers=3, block_rows=20,
                        progress=lambda n: inner.append(qv.gdop_map("2X1D", workers=3,
                                                                    block_rows=2, **small)),
                        **KW)
    assert len(inner) == 10
    want = qv.gdop_map("2X1D", **small).values
    for m in inner:
        assert_bit_equal(m.values, want)
    assert_bit_equal(outer.values, qv.gdop_map("2X1D", **KW).values)
