"""Conversion of scalar arguments, the order of conversion, keyword parsing.
Runs on CPython 2.7 too (2.7 syntax); where the interpreter's own behaviour
differs, the expected values come from interpreter.py."""

import asymopt
import numpy as np
import pytest
from conftest import assert_bits_equal, make_args, positional, snapshot
from interpreter import OVERFLOW_MESSAGE, PARSER_MESSAGES, PY2
from routine_table import NAMES, args_of, conversion_order


def eps_seen_by_core(eps):
    """ldlfac of the 1x1 zero matrix stores the pivot floor eps in adl and
    eps - 0 in e, so both show the double the core received."""
    adl, e = np.zeros(1), np.zeros(1)
    asymopt.mma.ldlfac(1, eps, adl, e)
    assert adl[0] == e[0] or np.isnan(adl[0])
    return adl[0]


def n_seen_by_core(n):
    """ldlsol of order k writes exactly k elements of x (none for k <= 0);
    with unit factors every written value is finite."""
    k = 12
    x = np.full(k, np.nan)
    asymopt.mma.ldlsol(n, np.arange(1.0, k + 1), np.ones(k * (k + 1) // 2), x)
    return int(np.count_nonzero(~np.isnan(x)))


class Real(float):
    pass


class Index(object):
    """An integer only through the index protocol, which 3's int() takes and
    2.7's long() does not."""

    def __index__(self):
        return 7


FLOAT_CASES = [
    ("float", 0.375, 0.375),
    ("float subclass", Real(2.5), 2.5),
    ("int", 3, 3.0),
    ("string 1e-5", "1e-5", 1e-5),
    ("bytes", b"0.25", 0.25),
    ("complex", 3 + 4j, 3.0),
    ("list", [2.5, 7], 2.5),
    ("nested list", [[0.5, 1.0]], 0.5),
    ("tuple of complex", (1.5 - 2j,), 1.5),
    ("numpy float32", np.float32(0.1), float(np.float32(0.1))),
    ("0-d array", np.array(0.625), 0.625),
    ("bool", True, 1.0),
]


@pytest.mark.parametrize(
    "value,expected", [c[1:] for c in FLOAT_CASES], ids=[c[0] for c in FLOAT_CASES]
)
def test_float_conversion(value, expected):
    assert eps_seen_by_core(value) == expected


INT_CASES = [
    ("int", 5, 5),
    ("long arithmetic", 2**64 // 2**61, 8),  # a long on 2.7, an int on 3
    ("bool true", True, 1),
    ("float 2.9", 2.9, 2),
    ("float -2.9", -2.9, 0),  # -2: no element
    ("string 12", "12", 12),
    ("complex", 3 + 1j, 3),
    ("list", [4, 9], 4),
    ("numpy int", np.int64(6), 6),
    ("numpy float", np.float64(7.9), 7),
]
if not PY2:
    INT_CASES.append(("index protocol", Index(), 7))


@pytest.mark.parametrize(
    "value,expected", [c[1:] for c in INT_CASES], ids=[c[0] for c in INT_CASES]
)
def test_integer_conversion(value, expected):
    assert n_seen_by_core(value) == expected


def test_float_truncation_seen_through_iter(error_class):
    """iter 2.9 is 2, so asympt reads no design history; 3.1 is 3."""
    args = make_args("asympt", m=1, n=2, xold1=np.zeros(0), xold2=[])
    asymopt.mma.asympt(**dict(args, iter=2.9))
    asymopt.mma.asympt(**dict(args, iter=-2.9))
    with pytest.raises(error_class) as info:
        asymopt.mma.asympt(**dict(args, iter=3.1))
    assert str(info.value) == (
        "asymopt.mma.asympt() 7th argument (xold1) is too short: 0 elements, 2 needed"
    )


FLOAT_ERRORS = [
    ("letters", "abc", ValueError),
    ("None", None, TypeError),
    ("empty list", [], IndexError),
    ("dict", {}, TypeError),
    ("list of letters", ["abc"], ValueError),
]


@pytest.mark.parametrize(
    "value,cls", [c[1:] for c in FLOAT_ERRORS], ids=[c[0] for c in FLOAT_ERRORS]
)
def test_float_errors(value, cls):
    with pytest.raises(Exception) as info:
        asymopt.mma.ldlfac(1, value, np.zeros(1), np.zeros(1))
    assert type(info.value) is cls
    assert str(info.value) == (
        "asymopt.mma.ldlfac() 2nd argument (eps) can't be converted to double"
    )


INT_ERRORS = [
    ("letters", "abc", ValueError),
    ("string 2.5", "2.5", ValueError),
    ("None", None, TypeError),
    ("empty list", [], IndexError),
    ("list holding 2**70", [2**70], OverflowError),
    ("infinity", float("inf"), OverflowError),
    ("nan", float("nan"), ValueError),
]
if PY2:
    INT_ERRORS.append(("index protocol", Index(), TypeError))


@pytest.mark.parametrize("value,cls", [c[1:] for c in INT_ERRORS], ids=[c[0] for c in INT_ERRORS])
def test_integer_errors(value, cls):
    with pytest.raises(Exception) as info:
        asymopt.mma.linese(*positional("linese", make_args("linese", itesub=value)))
    assert type(info.value) is cls
    assert str(info.value) == (
        "asymopt.mma.linese() 24th argument (itesub) can't be converted to long_long"
    )


@pytest.mark.parametrize(
    "value", [2**70, -(2**63) - 1, np.uint64(2**64 - 1)], ids=["2**70", "-2**63-1", "uint64 max"]
)
def test_integer_overflow_keeps_the_interpreters_message(value):
    with pytest.raises(OverflowError) as info:
        asymopt.mma.ldlsol(value, np.zeros(1), np.zeros(1), np.zeros(1))
    assert str(info.value) == OVERFLOW_MESSAGE


def test_pending_exception_class_is_kept():
    class Odd(Exception):
        pass

    class Refuses(object):
        def __float__(self):
            raise Odd("inner message")

    with pytest.raises(Odd) as info:
        eps_seen_by_core(Refuses())
    assert str(info.value) == (
        "asymopt.mma.ldlfac() 2nd argument (eps) can't be converted to double"
    )


def test_ldlfac_reports_e_before_n(error_class):
    with pytest.raises(error_class) as info:
        asymopt.mma.ldlfac(None, 1.0, np.zeros(1), np.zeros((0, 3)))
    assert str(info.value) == (
        "failed in converting 4th argument `e' of asymopt.mma.ldlfac to C/Fortran array"
    )


@pytest.mark.parametrize("routine", NAMES)
def test_conversion_order(routine, error_class):
    """With every argument bad, the failures walk the conversion order: each
    call reports the first bad argument, which is then made good."""
    good = make_args(routine)
    args = {name: None if kind in "LF" else np.zeros((0, 3)) for name, kind in args_of(routine)}
    for name in conversion_order(routine):
        with pytest.raises(Exception) as info:
            getattr(asymopt.mma, routine)(**args)
        message = str(info.value)
        assert "({})".format(name) in message or "`{}'".format(name) in message
        args[name] = good[name]
    assert getattr(asymopt.mma, routine)(**args) is None


@pytest.mark.parametrize("routine", NAMES)
def test_keywords_in_any_order_equal_positional(routine):
    by_position = make_args(routine)
    by_keyword = make_args(routine)
    getattr(asymopt.mma, routine)(*positional(routine, by_position))
    names = list(by_keyword)
    shuffled = {k: by_keyword[k] for k in names[1::2][::-1] + names[::2]}
    getattr(asymopt.mma, routine)(**shuffled)
    for name, value in snapshot(by_position).items():
        assert_bits_equal(value, by_keyword[name])


@pytest.mark.parametrize("routine", NAMES)
def test_parser_errors_come_before_any_conversion(routine):
    """Every argument would fail to convert, so each call fails in the
    keyword parser, with the interpreter's own message."""
    signature = args_of(routine)
    bad = [None] * len(signature)
    k = len(signature)
    calls = [
        ("missing last", bad[:-1], {}, k - 1),
        ("one too many", bad + [None], {}, k + 1),
        ("unknown keyword", bad[:-1], {"nonsense": 1}, k),
        ("by position and keyword", bad, {signature[0][0]: None}, k + 1),
    ]
    for case, args, kwargs, given in calls:
        with pytest.raises(TypeError) as info:
            getattr(asymopt.mma, routine)(*args, **kwargs)
        expected = PARSER_MESSAGES[case].format(
            routine=routine, k=k, last=signature[-1][0], given=given
        )
        assert str(info.value) == expected, case


# Objects NumPy refuses to turn into an array of the given type.
UNCONVERTIBLE = {
    "q": [
        [2**70],
        [-(2**63) - 1],
        np.array([2**64], dtype=object),
        ["abc"],
        None,
        [None],
        [1j],
        [[1, 2], [3]],
        object(),
    ],
    "d": ["abc", ["abc"], [1j], [[1, 2], [3]], object(), {"a": 1}],
}


@pytest.mark.parametrize(
    "dtype,obj",
    [(t, obj) for t, objs in UNCONVERTIBLE.items() for obj in objs],
    ids=["{}-{}".format(t, i) for t, objs in UNCONVERTIBLE.items() for i in range(len(objs))],
)
def test_unconvertible_array_raises_numpys_own_exception(dtype, obj):
    """An array argument fails exactly as numpy.array(obj, dtype) fails for
    the element type its doc string names: same class, same message."""
    with pytest.raises(Exception) as expected:
        np.array(obj, dtype=dtype)
    name = "iyfree" if dtype == "q" else "ulam"
    with pytest.raises(Exception) as info:
        asymopt.mma.xyzlam(**make_args("xyzlam", **{name: obj}))
    assert type(info.value) is type(expected.value)
    assert str(info.value) == str(expected.value)
