"""The length check: every array a routine touches must hold the elements
that m_mma and n imply; otherwise the call fails before the core runs.
Runs on CPython 2.7 too (2.7 syntax)."""

import asymopt
import numpy as np
import pytest
from conftest import assert_bits_equal, make_args, snapshot
from routine_table import HISTORY, NAMES, UNTOUCHED, args_of, conversion_order, needed

M, N = 2, 3


def touched_arrays(routine, it=3):
    return [
        (routine, name)
        for name, kind in args_of(routine)
        if kind in "dq" and needed(routine, name, M, N, it) > 0
    ]


def position(routine, name):
    return [a for a, _ in args_of(routine)].index(name) + 1


def ordinal(k):
    return "{}{}".format(k, {1: "st", 2: "nd", 3: "rd"}.get(k % 10, "th"))


SHORT_CASES = [case for r in NAMES for case in touched_arrays(r)]


@pytest.mark.parametrize("routine,name", SHORT_CASES, ids=["-".join(c) for c in SHORT_CASES])
def test_one_element_short_fails_before_the_core_runs(routine, name, error_class):
    args = make_args(routine, m=M, n=N)
    need = needed(routine, name, M, N, it=3)
    args[name] = args[name][: need - 1]
    before = snapshot(args)
    with pytest.raises(error_class) as info:
        getattr(asymopt.mma, routine)(**args)
    assert str(info.value) == (
        "asymopt.mma.{}() {} argument ({}) is too short: {} elements, {} needed".format(
            routine, ordinal(position(routine, name)), name, need - 1, need
        )
    )
    for key, value in before.items():
        assert_bits_equal(args[key], value)


IGNORED_CASES = sorted(UNTOUCHED) + [(r, h) for r in ("mmasub", "asympt") for h in sorted(HISTORY)]


@pytest.mark.parametrize("routine,name", IGNORED_CASES, ids=["-".join(c) for c in IGNORED_CASES])
def test_arrays_the_routine_does_not_touch_may_be_empty(routine, name):
    args = make_args(routine, m=M, n=N)
    if name in HISTORY:
        args["iter"] = 2
    reference = make_args(routine, m=M, n=N, **({"iter": 2} if name in HISTORY else {}))
    args[name] = np.zeros(0)
    getattr(asymopt.mma, routine)(**args)
    getattr(asymopt.mma, routine)(**reference)
    for key, value in snapshot(reference).items():
        if key != name:
            assert_bits_equal(args[key], value)


@pytest.mark.parametrize("m,n", [(0, 0), (-1, -5), (0, 3), (2, 0)])
@pytest.mark.parametrize("routine", NAMES)
def test_counts_of_zero_or_less_need_no_element(routine, m, n):
    args = make_args(routine, m=max(m, 0), n=max(n, 0))
    args.update({"m_mma": m, "n": n} if "m_mma" in args else {"n": n})
    for name, kind in args_of(routine):
        if kind in "dq" and needed(routine, name, m, n, it=3) == 0:
            args[name] = np.zeros(0)
    assert getattr(asymopt.mma, routine)(**args) is None


def test_first_short_array_in_conversion_order_is_reported(error_class):
    args = make_args("mmasub", m=M, n=N)
    for name in ("iyfree", "dfdx", "hessf", "ulam", "xmma"):
        args[name] = args[name][:1]
    with pytest.raises(error_class) as info:
        asymopt.mma.mmasub(**args)
    first = next(
        a for a in conversion_order("mmasub") if a in ("iyfree", "dfdx", "hessf", "ulam", "xmma")
    )
    assert first == "xmma"
    assert "7th argument (xmma) is too short: 1 elements, 3 needed" in str(info.value)


HUGE = [
    (
        "gensub",
        {"m_mma": 2**40, "n": 2**40},
        "18th argument (xupp) is too short: 3 elements, 1099511627776 needed",
    ),
    (
        "hessi",
        {"m_mma": 2**62, "n": 3},
        "3rd argument (ulam) is too short: 2 elements, 4611686018427387904 needed",
    ),
    (
        "ldlsol",
        {"n": 2**62},
        "3rd argument (dl) is too short: 6 elements, {} needed".format(2**62 * (2**62 + 1) // 2),
    ),
    (
        "ldlfac",
        {"n": 2**63 - 1},
        "4th argument (e) is too short: 3 elements, {} needed".format(2**63 - 1),
    ),
    (
        "ldlfac",
        {"n": 3, "e": np.zeros(3)},  # k = 3: adl needs 6
        "3rd argument (adl) is too short: 5 elements, 6 needed",
    ),
]


@pytest.mark.parametrize(
    "routine,scalars,message", HUGE, ids=["{}-{}".format(r, i) for i, (r, _, _) in enumerate(HUGE)]
)
def test_huge_counts_are_rejected_without_wrapping(routine, scalars, message, error_class):
    args = make_args(routine, m=M, n=N)
    if routine == "ldlfac" and "e" in scalars:
        args["adl"] = args["adl"][:5]
    args.update(scalars)
    with pytest.raises(error_class) as info:
        getattr(asymopt.mma, routine)(**args)
    assert str(info.value) == "asymopt.mma.{}() {}".format(routine, message)


def test_packed_length_of_order_k_beyond_64_bits(error_class):
    """k(k+1)/2 for k = 2**63-1 exceeds 64 bits; the message gives it whole."""
    k = 2**63 - 1
    with pytest.raises(error_class) as info:
        asymopt.mma.ldlsol(k, np.zeros(1), np.zeros(1), np.zeros(1))
    assert str(info.value).endswith("1 elements, {} needed".format(k * (k + 1) // 2))
