"""The benchmark suites' problems: gradients, boxes and recorded optima."""

import importlib.util
import pathlib
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))  # the problems import bench/problem_checks.py


def load(name):
    found = importlib.util.spec_from_file_location(name, BENCH / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    found.loader.exec_module(module)
    return module


suite = load("suite_problems")  # bounds and inequalities, f_i <= 0
eq_suite = load("eq_problems")  # equalities, inequalities and ranges, fmin <= f <= fmax

CASES = [(suite, p) for p in suite.PROBLEMS] + [(eq_suite, p) for p in eq_suite.PROBLEMS]
PROBLEMS = pytest.mark.parametrize(
    "module, p", CASES, ids=[f"{m.__name__}-{p.name}" for m, p in CASES]
)


def central_differences(p, x):
    """Objective and constraint gradients by central differences, step 1e-6 relative."""
    rows = np.zeros((1 + p.m, p.n))
    for j in range(p.n):
        h = 1e-6 * max(1.0, abs(x[j]))
        up, down = x.copy(), x.copy()
        up[j] += h
        down[j] -= h
        f_up, _, c_up, _ = p.evaluate(up)
        f_down, _, c_down, _ = p.evaluate(down)
        rows[:, j] = (np.concatenate([[f_up], c_up]) - np.concatenate([[f_down], c_down])) / (2 * h)
    return rows


@PROBLEMS
def test_gradients_match_central_differences(module, p):
    rng = np.random.default_rng(7)
    inside = p.xmin + rng.uniform(0.05, 0.95, p.n) * (p.xmax - p.xmin)
    for x in (p.x0, inside):
        f0, df0dx, fval, dfdx = p.evaluate(x)
        assert df0dx.shape == (p.n,) and fval.shape == (p.m,) and dfdx.shape == (p.m, p.n)
        analytic = np.vstack([df0dx, dfdx])
        numeric = central_differences(p, x)
        scale = 1.0 + np.max(np.abs(analytic), axis=1, keepdims=True)
        np.testing.assert_array_less(np.abs(numeric - analytic) / scale, 1e-5)


@PROBLEMS
def test_start_and_optimum_in_box_and_optimum_feasible_with_recorded_value(module, p):
    assert np.all(p.xmin < p.xmax)
    for x in (p.x0, p.x_opt):
        assert np.all((p.xmin <= x) & (x <= p.xmax))
    assert p.violation(p.x_opt) <= 1e-6
    f_opt = p.evaluate(p.x_opt)[0]
    assert abs(f_opt - p.f_opt) <= 1e-8 * max(1.0, abs(p.f_opt))
    # The recorded point is a KKT point: the objective gradient is a combination
    # of the gradients of the active constraints and bounds with multipliers of
    # the right sign (either sign for an equality).
    assert module.kkt_residual(p, p.x_opt) <= 1e-5


def test_suites_have_the_problems_the_benchmarks_need():
    names = [p.name for p in suite.PROBLEMS]
    assert len(set(names)) == len(names)
    assert sum(name.startswith("HS") for name in names) >= 25
    assert {"spring", "three-bar truss", "speed reducer", "pressure vessel"} <= set(names)
    eq_names = [p.name for p in eq_suite.PROBLEMS]
    assert len(set(eq_names)) == len(eq_names)
    assert all(p.equalities >= 1 for p in eq_suite.PROBLEMS)
    assert sum(name.startswith("HS") for name in eq_names) >= 30
    assert any(p.ranges for p in eq_suite.PROBLEMS)
    assert any(p.inequalities for p in eq_suite.PROBLEMS)


def test_split_form_is_the_same_problem():
    # The inequality-only form (every finite limit one row <= 0) is feasible
    # exactly where the two-sided form is, with the same largest violation.
    p = eq_suite.BY_NAME["HS74"]
    rng = np.random.default_rng(3)
    for x in [p.x0, p.x_opt, *rng.uniform(p.xmin, p.xmax, (5, p.n))]:
        rows = p.split_evaluate(x)[2]
        assert rows.shape == (2 * p.equalities + 2 * p.ranges + p.inequalities,)
        assert max(0.0, rows.max()) == pytest.approx(p.violation(x), abs=1e-12)
