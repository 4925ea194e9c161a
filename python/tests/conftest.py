"""Shared helpers of the module's tests. Also loaded by the tests that run on
CPython 2.7 with NumPy 1.16, so it keeps to 2.7 syntax and to what NumPy 1.16
has (the random numbers come from RandomState, whose streams are the same in
every NumPy release)."""

import ctypes
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))

import asymopt  # noqa: E402
from interpreter import entry_point_address  # noqa: E402
from routine_table import args_of, needed  # noqa: E402

# Scalar values used for every routine that takes them.
SCALARS = {
    "iter": 3,
    "itr": 1,
    "ihity": 0,
    "ihitmx": 0,
    "itesub": 1,
    "geps": 1e-6,
    "z": 0.0,
    "f0val": 1.25,
    "r0": 0.0,
    "f": 0.0,
    "t": 0.25,
    "dfdt": 0.0,
    "tmax": 1.0,
    "topt": 0.0,
    "eps": 1e-8,
}


def natural_length(routine, name, m, n):
    """The length an array has in a complete problem, touched or not."""
    return needed(routine, name, m, n, touched_only=False)


def problem_arrays(m, n, seed=1):
    """A consistent subproblem for m constraints and n variables:
    xlow < alfa <= xval <= beta < xupp, positive coefficients."""
    rng = np.random.RandomState(seed)
    xval = rng.uniform(2.0, 4.0, n)
    arrays = {
        "xval": xval,
        "xmin": np.full(n, 1.0),
        "xmax": np.full(n, 5.0),
        "xold1": xval + rng.uniform(-0.1, 0.1, n),
        "xold2": xval + rng.uniform(-0.1, 0.1, n),
        "xlow": xval - rng.uniform(1.0, 2.0, n),
        "xupp": xval + rng.uniform(1.0, 2.0, n),
        "alfa": xval - 0.5,
        "beta": xval + 0.5,
        "xmma": np.zeros(n),
        "x": np.zeros(n),
        "p0": rng.uniform(0.5, 2.0, n),
        "q0": rng.uniform(0.5, 2.0, n),
        "df0dx": rng.uniform(-1.0, 1.0, n),
        "p_mma": rng.uniform(0.1, 1.0, m * n),
        "q": rng.uniform(0.1, 1.0, m * n),
        "dfdx": rng.uniform(-1.0, 1.0, m * n),
        "a": np.zeros(m),
        "c": np.full(m, 1000.0),
        "b": rng.uniform(0.5, 1.5, m),
        "y": np.zeros(m),
        "ulam": rng.uniform(0.0, 1.0, m),
        "dsrch": rng.uniform(-1.0, 1.0, m),
        "uu": np.zeros(m),
        "gradf": np.zeros(m),
        "fval": rng.uniform(0.5, 1.5, m),
        "fmax": np.ones(m),
        "hessf": np.zeros(m * (m + 1) // 2),
        "iyfree": np.array([1 - (i % 2) for i in range(m)], dtype=np.int64),
    }
    return arrays


def spd_packed(k, seed=2):
    """A symmetric positive definite matrix of order k, packed by columns."""
    rng = np.random.RandomState(seed)
    g = rng.uniform(-1.0, 1.0, (k, k))
    a = np.dot(g, g.T) + k * np.eye(k)
    return np.concatenate([a[j:, j] for j in range(k)]) if k else np.zeros(0)


def make_args(routine, m=2, n=3, seed=1, **overrides):
    """Keyword arguments for a valid call of `routine`: scalars from SCALARS,
    arrays of exactly their natural length, fresh copies."""
    arrays = problem_arrays(m, n, seed)
    rng = np.random.RandomState(seed + 10)
    args = {}
    for name, kind in args_of(routine):
        if kind in "LF":
            value = {"m_mma": m, "n": n}.get(name, SCALARS.get(name))
            args[name] = value
        elif routine in ("ldlfac", "ldlsol"):
            length = natural_length(routine, name, m, n)
            if name in ("adl", "dl"):
                args[name] = spd_packed(n)
            else:
                args[name] = rng.uniform(-1.0, 1.0, length)
        else:
            length = natural_length(routine, name, m, n)
            value = np.array(arrays[name][:length], copy=True)
            assert value.size == length, (routine, name)
            args[name] = value
    args.update(overrides)
    return args


def positional(routine, args):
    return [args[name] for name, _ in args_of(routine)]


def snapshot(args):
    return {k: np.array(v, copy=True) for k, v in args.items() if isinstance(v, np.ndarray)}


def same_or_both_nan(a, b):
    """Equal element by element, a NaN matching a NaN (NumPy 1.16's
    array_equal has no equal_nan)."""
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


def assert_bits_equal(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    assert np.array_equal(
        a.view(np.uint64) if a.dtype.kind == "f" else a,
        b.view(np.uint64) if b.dtype.kind == "f" else b,
    )


def call_core(routine, args):
    """Calls the core routine directly through its `_cpointer` entry point,
    with every scalar and array passed by address."""
    address = entry_point_address(getattr(asymopt.mma, routine)._cpointer)
    signature = args_of(routine)
    fn = ctypes.CFUNCTYPE(None, *([ctypes.c_void_p] * len(signature)))(address)
    keep, pointers = [], []
    for name, kind in signature:
        value = args[name]
        if kind == "L":
            cell = ctypes.c_int64(value)
        elif kind == "F":
            cell = ctypes.c_double(value)
        else:
            assert value.flags.f_contiguous and value.flags.writeable
            pointers.append(value.ctypes.data)
            continue
        keep.append(cell)
        pointers.append(ctypes.addressof(cell))
    fn(*pointers)


@pytest.fixture
def error_class():
    """The module's exception class, taken from a failing call."""
    with pytest.raises(Exception) as info:
        asymopt.mma.ldlfac(1, 1.0, np.zeros((0, 3)), np.zeros(1))
    return type(info.value)
