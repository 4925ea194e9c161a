"""asymopt_dist.sums: correctly rounded row sums equal to math.fsum, the same
for any split of the terms over ranks, NaN and infinity rules, and errors of
the reducer passed through."""

import math
import sys

import asymopt_dist
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from thread_ranks import ThreadRanks, random_cuts

TINY = 5e-324
BIG = sys.float_info.max
INF = math.inf


def fsum_or_none(terms):
    """math.fsum, or None where it is undefined (both infinities, or an
    intermediate overflow)."""
    try:
        return math.fsum(terms)
    except (ValueError, OverflowError):
        return None


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or (
        a == b and math.copysign(1, a) == math.copysign(1, b)
    )


ADVERSARIAL = {
    "cancellation": [1e100, 1.0, -1e100, 1e-100],
    "many_cancellations": [1e16, 1.0, -1e16] * 1000 + [0.5],
    "range_2_1000": [2.0**1000, 2.0**-1000, -(2.0**1000)],
    "subnormals": [TINY] * 7 + [-2 * TINY, 2.0**-1022],
    "tie_even": [1.0, 2.0**-53],
    "tie_sticky": [1.0, 2.0**-53, TINY],
    "largest": [BIG, -BIG, BIG, 2.0**969],
    "tenths": [0.1] * 10_000,
    "alternating": [(-1) ** k * 2.0 ** (k % 2000 - 1000) for k in range(4001)],
}


@pytest.mark.parametrize("terms", ADVERSARIAL.values(), ids=ADVERSARIAL.keys())
def test_equals_fsum(terms):
    got = asymopt_dist.sums(np.array([terms]))
    assert got.shape == (1,) and got.dtype == np.float64
    assert same(got[0], math.fsum(terms))


SPECIAL = {
    "nan": ([1.0, math.nan, 2.0], math.nan),
    "both_infinities": ([INF, 1.0, -INF], math.nan),
    "plus_infinity": ([INF, -BIG, INF], INF),
    "minus_infinity": ([-INF, BIG], -INF),
    "overflow": ([BIG, BIG], INF),
    "intermediate_overflow": ([BIG, BIG, -BIG], BIG),
    "empty": ([], 0.0),
    "negative_zeros": ([-0.0, -0.0], 0.0),
}


@pytest.mark.parametrize(("terms", "expected"), SPECIAL.values(), ids=SPECIAL.keys())
def test_nan_infinity_and_overflow(terms, expected):
    assert same(asymopt_dist.sums(np.array([terms], dtype=float).reshape(1, -1))[0], expected)


def split_sums(rows, cuts):
    ranks = ThreadRanks(len(cuts) - 1)
    results = ranks.run(
        lambda r, reduce: asymopt_dist.sums(
            np.ascontiguousarray(rows[:, cuts[r] : cuts[r + 1]]), reduce=reduce
        )
    )
    assert ranks.calls == [1] * ranks.size
    return results


floats = st.floats(allow_nan=False, allow_infinity=False, width=64)
wide = st.builds(lambda m, e: math.ldexp(m, e), st.floats(-1, 1), st.integers(-1074, 1000))


@settings(max_examples=60, deadline=None)
@given(
    st.lists(st.lists(st.one_of(floats, wide), min_size=0, max_size=30), min_size=1, max_size=3),
    st.integers(1, 4),
    st.integers(0, 2**32 - 1),
)
def test_random_splits_equal_fsum(rows, parts, seed):
    n = max(len(r) for r in rows)
    terms = np.zeros((len(rows), n))
    for i, r in enumerate(rows):
        terms[i, : len(r)] = r
    cuts = random_cuts(np.random.default_rng(seed), n, parts)
    whole = asymopt_dist.sums(terms)
    for got in split_sums(terms, cuts):
        assert got.tobytes() == whole.tobytes()
    for i in range(len(rows)):
        expected = fsum_or_none(list(terms[i]))
        if expected is not None:
            assert same(whole[i], expected)


def test_reducer_sees_every_accumulator_once():
    seen = []
    asymopt_dist.sums(np.ones((3, 5)), reduce=lambda buf: seen.append(buf.copy()))
    assert len(seen) == 1 and seen[0].shape == (3 * asymopt_dist.WORDS,)


def test_reducer_exception_propagates():
    def reduce(buf):
        raise KeyError("rank 1 lost")

    with pytest.raises(KeyError, match="rank 1 lost"):
        asymopt_dist.sums(np.ones((2, 4)), reduce=reduce)


def test_reducer_must_be_callable():
    with pytest.raises(TypeError):
        asymopt_dist.sums(np.ones((1, 1)), reduce=3)


def test_kept_buffer_stays_valid():
    kept = []
    asymopt_dist.sums(np.full((1, 3), 0.5), reduce=kept.append)
    assert kept[0][: asymopt_dist.WORDS].sum() != 0
