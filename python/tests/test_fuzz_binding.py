"""Property-based fuzzing of the binding: each of the twelve routines called
with arbitrary Python objects and arrays (wrong types, shapes, dtypes, byte
orders, huge and negative counts, non-finite values). Every call returns None
or raises one of the documented exceptions with its documented message;
nothing crashes; the arguments' reference counts and the traced memory stay
where they were; in-place arrays longer than needed keep their tail."""

import math
import os
import re
import subprocess
import sys
import textwrap
import tracemalloc

import asymopt
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from routine_table import NAMES, args_of, needed


def _error_class():
    try:
        asymopt.mma.ldlfac(1, 1.0, np.zeros((0, 3)), np.zeros(1))
    except Exception as exc:  # the module's error class is not exported
        return type(exc)
    raise AssertionError("a (0, 3) array was accepted")


ERROR = _error_class()


class EvilError(Exception):
    """Raised by the hostile objects below from inside a conversion."""


class Evil:
    """Fails every conversion protocol with an exception of its own."""

    def __float__(self):
        raise EvilError("float")

    def __int__(self):
        raise EvilError("int")

    def __index__(self):
        raise EvilError("index")

    def __len__(self):
        raise EvilError("len")

    def __getitem__(self, i):
        raise EvilError("getitem")

    def __array__(self, *args, **kwargs):
        raise EvilError("array")


class FloatSub(float):
    pass


class IntSub(int):
    pass


ALLOWED = (TypeError, ValueError, IndexError, OverflowError, EvilError, ERROR)

SPECIAL_FLOATS = [
    math.nan,
    -math.nan,
    math.inf,
    -math.inf,
    0.0,
    -0.0,
    5e-324,
    -5e-324,
    1e-310,
    2.2250738585072014e-308,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    1e300,
    -1e300,
    1.0,
    -1.0,
    0.5,
    1e-5,
    1e20,
    -1e20,
]
SPECIAL_INTS = [0, 1, -1, 2, 3, 4, 5, 6, 7, -2, 2**63 - 1, -(2**63), -(2**63) + 1, 2**32, -(2**32)]

floats = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(allow_nan=True, allow_infinity=True))
ints = st.one_of(st.sampled_from(SPECIAL_INTS), st.integers(-(2**63), 2**63 - 1))


def _readonly(n):
    a = np.ones(n)
    a.flags.writeable = False
    return a


# Objects that are no valid argument of their kind, or only after a copy or
# a conversion whose outcome depends on the value. Factories, so that every
# example gets fresh objects whose reference counts can be watched.
HOSTILE = [
    lambda: None,
    lambda: "abc",
    lambda: "1e-5",
    lambda: "12",
    lambda: b"12",
    lambda: 3 + 4j,
    lambda: [],
    lambda: [2.5, 7],
    lambda: [[1.0, 2.0], [3.0]],
    lambda: {},
    lambda: {"a": 1},
    lambda: object(),
    lambda: Evil(),
    lambda: [Evil()],
    lambda: 2**70,
    lambda: -(2**70),
    lambda: [2**70],
    lambda: 2.9,
    lambda: -2.9,
    lambda: True,
    lambda: FloatSub(1.5),
    lambda: IntSub(2),
    lambda: math.nan,
    lambda: math.inf,
    lambda: np.float32(1.5),
    lambda: np.int8(3),
    lambda: np.zeros((0, 3)),
    lambda: np.zeros((2, 3)),
    lambda: np.asfortranarray(np.ones((3, 4))),
    lambda: np.array(5.0),
    lambda: np.arange(40.0)[::2],
    lambda: _readonly(30),
    lambda: np.ones(30, dtype=">f8"),
    lambda: np.ones(30, dtype=np.float32),
    lambda: np.ones(30, dtype=np.int32),
    lambda: np.ones(30, dtype=np.int64),
    lambda: np.ones(30, dtype=np.uint64),
    lambda: np.ones(30, dtype=bool),
    lambda: np.ones(30, dtype=np.complex128),
    lambda: np.ones(30, dtype=np.float16),
    lambda: np.array([None, 1.0], dtype=object),
    lambda: np.array(["a", "b"]),
    lambda: np.zeros(0),
    lambda: np.zeros(1),
    lambda: np.full(30, np.nan),
    lambda: memoryview(b"abcdefgh"),
    lambda: range(30),
    lambda: (1.0, 2.0),
]

# Counts that make a call fail or that no array can follow: negative (valid,
# nothing is touched), beyond any array, and beyond 64 bits.
HOSTILE_COUNTS = [-1, -3, -(2**63), 2**31, 2**62, 2**63 - 1, 2**63, 2**64, -(2**63) - 1, 2**70]

ORDINAL_SUFFIX = {"1": "st", "2": "nd", "3": "rd"}


def ordinal(position):
    return f"{position}{ORDINAL_SUFFIX.get(str(position)[-1], 'th')}"


def check_message(routine, exc):
    """The message of a failing call, where it comes from the binding, names
    the routine and an argument with its declared position."""
    text = str(exc)
    signature = args_of(routine)
    m = re.fullmatch(
        r"asymopt\.mma\.(\w+)\(\) (\d+\w\w) argument \((\w+)\) "
        r"(can't be converted to (long_long|double)|is too "
        r"short: \d+ elements, \d+ needed)",
        text,
    )
    if m is None:
        m2 = re.fullmatch(
            r"failed in converting (\d+\w\w) argument `(\w+)' "
            r"of asymopt\.mma\.(\w+) to C/Fortran array",
            text,
        )
        if m2 is not None:
            pos, name, r = m2.groups()
            assert r == routine
            index = [n for n, _ in signature].index(name) + 1
            assert pos == ordinal(index), text
            assert isinstance(exc, ERROR), text
            return
        # Messages of the parser, the interpreter and NumPy are their own;
        # the binding's error class always carries one of its own messages.
        assert not isinstance(exc, ERROR), text
        return
    r, pos, name, what, kind = m.groups()
    assert r == routine, text
    names = [n for n, _ in signature]
    index = names.index(name) + 1
    assert pos == ordinal(index), text
    if what.startswith("can't"):
        assert signature[index - 1][1] == ("L" if kind == "long_long" else "F")
    else:
        assert signature[index - 1][1] in "dq", text
        assert isinstance(exc, ERROR), text


# The hostile values include complex arrays on purpose; NumPy warns when it
# converts them to float64, which is the conversion under test, not a fault.
pytestmark = pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")

HEAVY = {"mmasub", "maxim", "subspa"}
TAIL = 3  # extra elements behind every in-place array, which must stay


@st.composite
def calls(draw, routine):
    """(arguments by name, whether every argument is valid, in-place arrays
    with their needed lengths)."""
    limit = 4 if routine in HEAVY else 6
    counts = {}
    valid = True
    for name in ("m_mma", "n"):
        if draw(st.integers(0, 9)) == 0:
            counts[name] = draw(st.sampled_from(HOSTILE_COUNTS))
            valid = valid and -(2**63) <= counts[name] <= 0
        else:
            counts[name] = draw(st.integers(-2, limit))
    m, n = counts["m_mma"], counts["n"]
    mm = m if -(2**63) <= m < 2**31 else 0
    nn = n if -(2**63) <= n < 2**31 else 0
    it = draw(st.sampled_from([1, 2, 3, 10, -(2**63), 2**63 - 1]))
    hostile_rate = draw(st.sampled_from([0, 0, 8, 30]))
    args, in_place = {}, {}
    for name, kind in args_of(routine):
        if hostile_rate and draw(st.integers(0, hostile_rate)) == 0:
            args[name] = draw(st.sampled_from(HOSTILE))()
            valid = False
        elif name in counts:
            args[name] = counts[name]
        elif name == "iter":
            args[name] = it
        elif kind == "L":
            args[name] = draw(ints)
        elif kind == "F":
            args[name] = draw(floats)
        else:
            length = needed(routine, name, mm, nn, touched_only=False)
            if kind == "q":
                values = draw(st.lists(ints, min_size=length, max_size=length))
                arr = np.array(values + [0x5A5A] * TAIL, dtype=np.int64)
            else:
                values = draw(st.lists(floats, min_size=length, max_size=length))
                arr = np.array(values + [-7.25] * TAIL, dtype=np.float64)
            args[name] = arr
            in_place[name] = (arr, length)
    if any(args.get(name, count) is not count for name, count in counts.items()):
        in_place = {}  # a hostile count: the lengths no longer apply
    return args, valid, in_place


def run_call(routine, args, by_keyword):
    fn = getattr(asymopt.mma, routine)
    if by_keyword:
        return fn(**args)
    return fn(*[args[name] for name, _ in args_of(routine)])


FRESH = (np.ndarray, list, dict, tuple, Evil, memoryview, range)


@pytest.mark.parametrize("routine", NAMES)
@settings(
    max_examples=int(os.environ.get("ASYMOPT_FUZZ_EXAMPLES", "60")),
    deadline=None,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.function_scoped_fixture,
        HealthCheck.data_too_large,
    ],
)
@given(data=st.data())
def test_every_call_returns_none_or_raises_a_documented_error(routine, data, capfd):
    args, valid, in_place = data.draw(calls(routine))
    by_keyword = data.draw(st.booleans())
    tails = {name: arr[length:].copy() for name, (arr, length) in in_place.items()}
    watched = [obj for obj in args.values() if isinstance(obj, FRESH)]
    before = [sys.getrefcount(obj) for obj in watched]

    try:
        result = run_call(routine, args, by_keyword)
    except ALLOWED as exc:
        assert not valid, f"valid call raised {exc!r}"
        check_message(routine, exc)
        del exc
    else:
        assert result is None

    after = [sys.getrefcount(obj) for obj in watched]
    assert after == before
    for name, tail in tails.items():
        arr, length = in_place[name]
        assert arr[length:].tobytes() == tail.tobytes(), (
            f"{routine} wrote past element {length} of {name}"
        )
    capfd.readouterr()  # warning lines of subspa, diagnostics of the shape


def _hostile_batch(seed, count):
    """Seeded calls mixing valid and hostile arguments, for the memory
    check (the same generator as the fuzz test, without shrinking)."""
    rng = np.random.default_rng(seed)
    batch = []
    for i in range(count):
        routine = NAMES[i % len(NAMES)]
        m, n = int(rng.integers(-1, 4)), int(rng.integers(-1, 5))
        args = {}
        for name, kind in args_of(routine):
            if rng.integers(0, 6) == 0:
                args[name] = HOSTILE[int(rng.integers(len(HOSTILE)))]()
            elif name == "m_mma":
                args[name] = m
            elif name == "n":
                args[name] = n
            elif kind == "L":
                args[name] = int(rng.choice(SPECIAL_INTS))
            elif kind == "F":
                args[name] = float(rng.choice(SPECIAL_FLOATS))
            else:
                length = needed(routine, name, m, n, touched_only=False)
                dtype = np.int64 if kind == "q" else np.float64
                if kind == "q":
                    values = rng.integers(-2, 3, length)
                else:
                    values = rng.choice(SPECIAL_FLOATS, length)
                args[name] = np.array(values, dtype=dtype)
        batch.append((routine, args))
    return batch


def _run_batch(batch):
    for routine, args in batch:
        try:
            run_call(routine, args, by_keyword=False)
        except ALLOWED:
            pass


def test_hostile_calls_leave_memory_flat(capfd):
    """Repeating the same mix of valid and hostile calls allocates nothing
    that stays: the memory that Python and NumPy trace does not grow."""
    batch = _hostile_batch(seed=8, count=240)
    _run_batch(batch)  # warm-up: caches of NumPy and the interpreter
    tracemalloc.start()
    try:
        _run_batch(batch)
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(10):
            _run_batch(batch)
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    capfd.readouterr()
    assert end - start < 64 * 1024


@pytest.mark.parametrize("position", ["n", "eps"])
def test_self_containing_sequence_raises_instead_of_crashing(position):
    """A sequence whose element 0 is itself, passed for a scalar, ends in an
    exception. Run in a child process, since the failure mode is a crash."""
    args = {"n": "1", "eps": "1.0"}
    args[position] = "Loop()"
    code = textwrap.dedent(f"""
        import numpy as np, asymopt
        class Loop:
            def __getitem__(self, i):
                return self
            def __len__(self):
                return 1
        try:
            asymopt.mma.ldlfac({args["n"]}, {args["eps"]}, np.ones(1),
                               np.zeros(1))
        except Exception as exc:
            print(type(exc).__name__, exc)
        """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    kind = "long_long" if position == "n" else "double"
    ordinal_ = "1st" if position == "n" else "2nd"
    assert proc.stdout.startswith("RecursionError ")
    assert proc.stdout.strip().endswith(
        f"asymopt.mma.ldlfac() {ordinal_} argument ({position}) can't be converted to {kind}"
    )
