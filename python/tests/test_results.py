"""The numbers: through the binding they equal the core's own. Runs on
CPython 2.7 too (2.7 syntax), except the example script, which is CPython 3
code."""

import os
import struct

import asymopt
import numpy as np
import pytest
from conftest import assert_bits_equal, call_core, make_args, same_or_both_nan, snapshot
from interpreter import PY2
from routine_table import NAMES

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "mmasub_loop.py")


@pytest.mark.parametrize("m,n", [(1, 1), (2, 3), (4, 2)])
@pytest.mark.parametrize("routine", NAMES)
def test_binding_equals_a_direct_core_call(routine, m, n):
    """The same inputs, once through the wrapper and once straight into the
    core entry point: every array must come out bit for bit the same, so each
    argument reached the core in its declared place."""
    through_binding = make_args(routine, m=m, n=n, seed=m * 10 + n)
    direct = make_args(routine, m=m, n=n, seed=m * 10 + n)
    getattr(asymopt.mma, routine)(**through_binding)
    call_core(routine, direct)
    changed = False
    before = make_args(routine, m=m, n=n, seed=m * 10 + n)
    for name, value in snapshot(direct).items():
        assert_bits_equal(through_binding[name], value)
        changed |= not same_or_both_nan(value, before[name])
    assert changed


def test_gensub_worked_example_bit_for_bit():
    args = dict(
        m_mma=1,
        n=1,
        xval=np.array([0.0]),
        xmin=np.array([np.nan]),
        xmax=np.array([np.nan]),
        f0val=1.0,
        df0dx=np.array([2.0]),
        fmax=np.array([1.0]),
        fval=np.array([0.5]),
        dfdx=np.array([-1.0]),
        p_mma=np.zeros(1),
        q=np.zeros(1),
        b=np.zeros(1),
        p0=np.zeros(1),
        q0=np.zeros(1),
        r0=0.0,
        xlow=np.array([-1.0]),
        xupp=np.array([1.0]),
    )
    assert asymopt.mma.gensub(**args) is None
    expected = {
        "p0": 2.0020003434600824,
        "q0": 0.0020002500949942714,
        "p_mma": 0.0010002500474968201,
        "q": 1.0010002967300409,
        "b": 1.5020005467775377,
    }
    for name, value in expected.items():
        assert struct.pack("<d", args[name][0]) == struct.pack("<d", value)


def test_scalar_results_are_lost():
    args = make_args("linder", m=2, n=3, dfdt=0.0)
    direct = make_args("linder", m=2, n=3)
    assert asymopt.mma.linder(**args) is None
    call_core("linder", direct)
    assert args["dfdt"] == 0.0
    assert_bits_equal(args["uu"], direct["uu"])


def test_subspa_warning_reaches_standard_output(capfd):
    args = make_args("subspa", m=2, n=3, geps=1e-300, iyfree=np.ones(2, dtype=np.int64))
    asymopt.mma.subspa(**args)
    out, err = capfd.readouterr()
    assert out == " WARNING IN SUBROUTINE SUBSPA\n"
    assert err == ""


@pytest.mark.skipif(PY2, reason="the example is a CPython 3 script")
def test_mmasub_loop_reaches_the_cantilever_optimum():
    import importlib.util

    found = importlib.util.spec_from_file_location("mmasub_loop", EXAMPLE)
    example = importlib.util.module_from_spec(found)
    found.loader.exec_module(example)
    x, weight, constraint = example.optimize(verbose=False)
    assert abs(weight - 1.33996) < 1e-4
    assert constraint <= 1.0 + 1e-6
    np.testing.assert_allclose(x, [6.016, 5.309, 4.494, 3.502, 2.153], atol=2e-3)
