"""The benchmark suite's problems: gradients, boxes and recorded optima."""

import importlib.util
import pathlib
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "bench" / "suite_problems.py"
found = importlib.util.spec_from_file_location("suite_problems", SCRIPT)
suite = importlib.util.module_from_spec(found)
sys.modules[found.name] = suite
found.loader.exec_module(suite)

PROBLEMS = pytest.mark.parametrize("p", suite.PROBLEMS, ids=[p.name for p in suite.PROBLEMS])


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
def test_gradients_match_central_differences(p):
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
def test_start_and_optimum_in_box_and_optimum_feasible_with_recorded_value(p):
    assert np.all(p.xmin < p.xmax)
    for x in (p.x0, p.x_opt):
        assert np.all((p.xmin <= x) & (x <= p.xmax))
    assert p.violation(p.x_opt) <= 1e-6
    f_opt = p.evaluate(p.x_opt)[0]
    assert abs(f_opt - p.f_opt) <= 1e-8 * max(1.0, abs(p.f_opt))
    # The recorded point is a KKT point: the objective gradient is a non-negative
    # combination of the gradients of the active constraints and bounds.
    assert suite.kkt_residual(p, p.x_opt) <= 1e-5


def test_suite_has_the_problems_the_benchmark_needs():
    names = [p.name for p in suite.PROBLEMS]
    assert len(set(names)) == len(names)
    assert sum(name.startswith("HS") for name in names) >= 25
    assert {"spring", "three-bar truss", "speed reducer", "pressure vessel"} <= set(names)
