"""scipy_mma: every constraint form that scipy.optimize.minimize accepts, and finite differences.

One problem, min sum((x - 2)^2) over [0, 5]^3, whose optimum under each
constraint below is known in closed form: the projection of (2, 2, 2) onto
the feasible set. The limits are chosen so that each one is active and none is
0, so that a limit replaced by a default (or dropped) moves the answer.
"""

import asymopt_driver
import numpy as np
import pytest

scipy_optimize = pytest.importorskip("scipy.optimize")
sparse = pytest.importorskip("scipy.sparse")
Linear, Nonlinear = scipy_optimize.LinearConstraint, scipy_optimize.NonlinearConstraint

BOUNDS = [(0.0, 5.0)] * 3
X0 = np.ones(3)
inf = np.inf


def fun(x):
    return float(np.sum((x - 2.0) ** 2))


def grad(x):
    return 2.0 * (x - 2.0)


def squares(x):  # x . x, the ball's constraint
    return x @ x


def squares_jac(x):
    return 2.0 * x


def vector(x):  # x_j^2, one constraint per variable
    return x**2


def vector_jac(x):
    return np.diag(2.0 * x)


def vector_jac_sparse(x):
    return sparse.diags(2.0 * x, format="csr")


ONES = np.ones((1, 3))
# Every form with a limit of every kind: -inf..u, l..+inf, l..u, c..c, none 0.
# Each row: the constraints, the optimum.
FORMS = {
    "linear_upper_only": ([Linear(ONES, -inf, 3.0)], [1.0, 1.0, 1.0]),
    "linear_lower_only_1d_A": ([Linear(np.ones(3), 7.5, inf)], [2.5, 2.5, 2.5]),
    "linear_range_lower_active": ([Linear(ONES, 7.5, 9.0)], [2.5, 2.5, 2.5]),
    "linear_range_upper_active": ([Linear(ONES, 3.0, 4.5)], [1.5, 1.5, 1.5]),
    "linear_equality": ([Linear(ONES, 4.5, 4.5)], [1.5, 1.5, 1.5]),
    "linear_default_ub": ([Linear(ONES, 7.5)], [2.5, 2.5, 2.5]),
    "linear_vector_every_kind": (
        [Linear(np.eye(3), [-inf, 2.5, 1.0], [1.0, inf, 1.5])],
        [1.0, 2.5, 1.5],
    ),
    "linear_vector_scalar_limits": ([Linear(np.eye(3), -inf, 1.0)], [1.0, 1.0, 1.0]),
    "linear_sparse_A": (
        [Linear(sparse.csr_matrix(np.eye(3)), [-inf, 2.5, 3.0], [1.0, inf, 3.0])],
        [1.0, 2.5, 3.0],
    ),
    "nonlinear_upper_only": ([Nonlinear(squares, -inf, 3.0, squares_jac)], [1.0, 1.0, 1.0]),
    "nonlinear_lower_only": ([Nonlinear(squares, 27.0, inf, squares_jac)], [3.0, 3.0, 3.0]),
    "nonlinear_range": ([Nonlinear(squares, 1.0, 3.0, squares_jac)], [1.0, 1.0, 1.0]),
    "nonlinear_equality": ([Nonlinear(squares, 6.75, 6.75, squares_jac)], [1.5, 1.5, 1.5]),
    "nonlinear_vector_every_kind": (
        [Nonlinear(vector, [-inf, 6.25, 1.0], [1.0, inf, 2.25], vector_jac)],
        [1.0, 2.5, 1.5],
    ),
    "nonlinear_vector_sparse_jac": (
        [Nonlinear(vector, [-inf, 6.25, 9.0], [1.0, inf, 9.0], vector_jac_sparse)],
        [1.0, 2.5, 3.0],
    ),
    "ineq_dict": (
        [{"type": "ineq", "fun": lambda x: 3.0 - x.sum(), "jac": lambda x: -np.ones(3)}],
        [1.0, 1.0, 1.0],
    ),
    "ineq_dict_vector_with_args": (
        [
            {
                "type": "ineq",
                "fun": lambda x, s: s * np.array([1.0 - x[0], x[1] - 2.5]),
                "jac": lambda x, s: s * np.array([[-1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]),
                "args": (2.0,),
            }
        ],
        [1.0, 2.5, 2.0],
    ),
    "eq_dict": (
        [{"type": "eq", "fun": lambda x: x.sum() - 4.5, "jac": lambda x: np.ones(3)}],
        [1.5, 1.5, 1.5],
    ),
    "eq_dict_vector": (
        [
            {
                "type": "eq",
                "fun": lambda x: [x[0] - 1.0, x[1] - 3.0],
                "jac": lambda x: [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]],
            }
        ],
        [1.0, 3.0, 2.0],
    ),
    "single_dict_not_in_a_list": (
        {"type": "ineq", "fun": lambda x: 1.0 - x[0], "jac": lambda x: [-1.0, 0.0, 0.0]},
        [1.0, 2.0, 2.0],
    ),
    "mixed_list": (
        [
            Linear([[1.0, 0.0, 0.0]], -inf, 1.0),
            Nonlinear(lambda x: x[1], 2.5, inf, lambda x: [0.0, 1.0, 0.0]),
            {"type": "eq", "fun": lambda x: x[2] - 3.0, "jac": lambda x: [0.0, 0.0, 1.0]},
        ],
        [1.0, 2.5, 3.0],
    ),
    # Gradients by SciPy's finite differences.
    "ineq_dict_without_jac": ([{"type": "ineq", "fun": lambda x: 3.0 - x.sum()}], [1.0, 1.0, 1.0]),
    "nonlinear_2_point": ([Nonlinear(squares, -inf, 3.0, "2-point")], [1.0, 1.0, 1.0]),
    "nonlinear_3_point_vector": (
        [Nonlinear(vector, [-inf, 6.25, 1.0], [1.0, inf, 2.25], "3-point")],
        [1.0, 2.5, 1.5],
    ),
    "nonlinear_2_point_sparsity": (
        [
            Nonlinear(
                vector,
                [-inf, 6.25, 1.0],
                [1.0, inf, 2.25],
                "2-point",
                finite_diff_jac_sparsity=sparse.eye(3),
            )
        ],
        [1.0, 2.5, 1.5],
    ),
}


def solve(constraints, jac=grad, objective=fun, **options):
    return scipy_optimize.minimize(
        objective, X0, jac=jac, method=asymopt_driver.scipy_mma, bounds=BOUNDS,
        constraints=constraints, options=dict(maxiter=200, **options),
    )  # fmt: skip


def assert_solved(result, optimum):
    assert result.success, result.message
    np.testing.assert_allclose(result.x, optimum, rtol=0, atol=1e-5)
    assert result.fun == pytest.approx(fun(np.array(optimum)), abs=1e-5)


@pytest.mark.parametrize("name", FORMS)
def test_every_constraint_form_keeps_its_limits(name):
    constraints, optimum = FORMS[name]
    assert_solved(solve(constraints), optimum)


# The objective's gradient: SciPy hands a custom method jac=None for '2-point',
# '3-point' and None alike; the scheme is then the option finite_diff_method.
@pytest.mark.parametrize(
    "jac, objective, options",
    [
        (True, lambda x: (fun(x), grad(x)), {}),
        (None, fun, {}),
        ("2-point", fun, {}),
        ("3-point", fun, {"finite_diff_rel_step": 1e-6}),
        (None, fun, {"finite_diff_method": "3-point"}),
    ],
    ids=["jac_true", "none", "2_point", "3_point_rel_step", "option_3_point"],
)
def test_the_objective_s_gradient_forms(jac, objective, options):
    constraints, optimum = FORMS["mixed_list"]
    assert_solved(solve(constraints, jac, objective, **options), optimum)


def test_central_differences_are_central():
    # sum(exp(x) - 3 x), least at x = ln 3: a forward difference is off by about
    # h f''/2, which moves the design it ends at by about h/2; a central one by h^2.
    def objective(x):
        return float(np.sum(np.exp(x) - 3.0 * x))

    forward = solve([], None, objective, finite_diff_rel_step=1e-3)
    central = solve([], None, objective, finite_diff_method="3-point", finite_diff_rel_step=1e-3)
    assert central.success, central.message
    np.testing.assert_allclose(central.x, np.log(3.0), rtol=0, atol=1e-5)
    assert abs(forward.x[0] - np.log(3.0)) > 1e-4


def test_the_route_agrees_with_slsqp_on_a_nonlinear_problem():
    # Not symmetric, so no closed form: SciPy's own SLSQP is the reference.
    def objective(x):
        return float(x[0] ** 2 + 2.0 * x[1] ** 2 + 0.5 * x[2] ** 2 - x[0] * x[1] - 4.0 * x[2])

    constraints = [
        Nonlinear(lambda x: x[0] * x[1] + x[2], 1.5, inf, lambda x: [x[1], x[0], 1.0]),
        Linear([[1.0, 1.0, 1.0]], -inf, 3.5),
    ]
    options = dict(bounds=[(0.1, 4.0)] * 3, constraints=constraints)
    slsqp = scipy_optimize.minimize(objective, X0, method="SLSQP", tol=1e-12, **options)
    mma = scipy_optimize.minimize(objective, X0, method=asymopt_driver.scipy_mma, **options)
    assert slsqp.success and mma.success, (slsqp.message, mma.message)
    np.testing.assert_allclose(mma.x, slsqp.x, rtol=0, atol=1e-5)


def test_finite_differences_stay_in_the_box_and_use_the_sparsity():
    # sqrt is not defined left of the box's lower bound 0 and the run starts on
    # it; a difference step out of the box would evaluate it there.
    n, calls = 30, {"constraint": 0}

    def objective(x):
        assert (x >= 0.0).all() and (x <= 1.0).all(), x
        return float(np.sum((x - 0.8) ** 2) - 1e-3 * np.sum(np.sqrt(x)))

    def each(x):
        calls["constraint"] += 1
        return x**2

    limit = Nonlinear(each, -inf, 0.25, "2-point", finite_diff_jac_sparsity=sparse.eye(n))
    result = scipy_optimize.minimize(
        objective, np.zeros(n), method=asymopt_driver.scipy_mma, bounds=[(0.0, 1.0)] * n,
        constraints=[limit],
    )  # fmt: skip
    assert result.success, result.message
    np.testing.assert_allclose(result.x, 0.5, atol=1e-5)
    # The diagonal pattern is one group of columns: the value and one more call
    # per evaluation (n + 1 without the pattern), plus the call that sizes it.
    assert calls["constraint"] == 2 * result.nfev + 1


@pytest.mark.parametrize(
    "constraints, error, words",
    [
        ([Linear(np.ones((1, 4)), -inf, 3.0)], ValueError,
         r"constraint 0 \(LinearConstraint\): A has shape \(1, 4\); expected \(k, 3\)"),
        ([Nonlinear(vector, [0.0, 1.0], 2.0, vector_jac)], ValueError,
         r"constraint 0 \(NonlinearConstraint\): lb has shape \(2,\); expected a scalar or \(3,\)"),
        ([{"type": "ineq", "fun": np.sum}, Nonlinear(vector, -inf, 1.0, lambda x: np.ones(3))],
         ValueError, r"constraint 1 \(NonlinearConstraint\): jac returned shape \(3,\); "
                     r"expected \(3, 3\)"),
        ([Nonlinear(vector, -inf, 1.0, "4-point")], ValueError, "jac must be a callable or one of"),
        ([Nonlinear(vector, -inf, inf, vector_jac)], ValueError,
         "component 0 has neither a finite lb nor a finite ub"),
        ([Nonlinear(vector, [0.0, 2.0, 0.0], 1.0, vector_jac)], ValueError,
         r"component 1 has lb > ub"),
        ([Linear(ONES, np.nan, 1.0)], ValueError, "component 0 has a limit that is NaN"),
        ([Linear(ONES, inf, inf)], ValueError, "component 0 has a limit that no value meets"),
        ([{"type": "equal", "fun": np.sum}], ValueError, "'type' must be 'eq' or 'ineq'"),
        (["x <= 1"], TypeError, "constraint 0: expected a dict"),
    ],
    ids=["A_columns", "lb_length", "jac_shape", "jac_scheme", "no_limit", "crossed",
         "nan_limit", "unmeetable", "dict_type", "not_a_constraint"],
)  # fmt: skip
def test_a_wrong_constraint_is_named(constraints, error, words):
    with pytest.raises(error, match=words):
        scipy_optimize.minimize(
            fun, X0, jac=grad, method=asymopt_driver.scipy_mma, bounds=BOUNDS,
            constraints=constraints,
        )  # fmt: skip


def test_keep_feasible_is_said_to_be_dropped():
    with pytest.warns(RuntimeWarning, match="constraint 0 .*keep_feasible is not kept"):
        scipy_optimize.minimize(
            fun, X0, jac=grad, method=asymopt_driver.scipy_mma, bounds=BOUNDS,
            constraints=[Linear(ONES, -inf, 3.0, keep_feasible=True)], options={"maxiter": 2},
        )  # fmt: skip
