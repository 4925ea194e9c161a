"""The option table and what is declared beside it: the signature, the settings, the types."""

import dataclasses
import inspect
import typing

import asymopt_driver
import numpy as np
import pytest
from asymopt_driver import _types, minimize, options
from asymopt_driver.options import OPTIONS
from asymopt_driver.settings import Settings
from asymopt_driver.solvers import SOLVERS


def test_minimize_signature_is_the_table():
    """Every keyword of minimize is a row of the table, in its order, with its default."""
    keywords = [
        p for p in inspect.signature(minimize).parameters.values() if p.kind == p.KEYWORD_ONLY
    ]
    assert [p.name for p in keywords] == list(OPTIONS)
    for p in keywords:
        assert p.default == OPTIONS[p.name].default, p.name
        constant = OPTIONS[p.name].constant
        if constant:
            assert getattr(asymopt_driver, constant) == p.default
            assert constant in asymopt_driver.__all__


def test_settings_and_types_follow_the_table():
    fields = {f.name for f in dataclasses.fields(Settings)} - {"subproblem_reason"}
    assert fields <= set(OPTIONS)
    # The literal types of the choices are the table's choices.
    for alias, name in ((_types.Method, "method"), (_types.Subproblem, "subproblem")):
        assert set(typing.get_args(alias)) == set(OPTIONS[name].choices)
    assert set(typing.get_args(_types.Elastic)) == set(OPTIONS["elastic"].choices)
    assert set(typing.get_args(_types.Summation)) == set(OPTIONS["summation"].choices)
    assert set(typing.get_args(_types.Solver)) == set(SOLVERS)
    assert set(OPTIONS["subproblem"].choices) == {"auto", *SOLVERS}


@pytest.mark.parametrize(
    "change, words",
    [
        (dict(method="newton"), "method must be one of 'mma', 'ccsa', 'auto'; got 'newton'"),
        (dict(summation="kahan"), "summation must be one of 'ordered', 'exact', or None"),
        (dict(c_max=np.inf), "c_max must be a finite number > 0; got inf"),
        (dict(maxfev=0), r"maxfev must be an integer >= 1, or None; got 0"),
        (dict(maxinner=1.0), "maxinner must be an integer >= 0; got 1.0"),
        (dict(tol="1e-6"), "tol must be a number >= 0; got '1e-6'"),
    ],
    ids=["choice", "optional_choice", "finite", "optional_integer", "integer", "number"],
)
def test_values_outside_the_table_s_range_are_refused(change, words):
    def evaluate(x):
        raise AssertionError("evaluated despite a bad option")

    with pytest.raises(ValueError, match=words):
        minimize(evaluate, [0.5], 0.0, 1.0, **change)


def test_ranks_agree_on_values_or_on_being_given():
    given = dict(tol=1e-6, checkpoint="rank0.npz", callback=None, disp=True, comm=object())
    assert options.agreed(given) == dict(tol=1e-6, checkpoint=True, callback=False)
