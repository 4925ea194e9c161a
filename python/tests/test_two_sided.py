"""Two-sided and equality constraints (fmin <= f <= fmax), sparse dfdx, the subproblem solvers."""

import importlib.util

import numpy as np
import pytest
from asymopt_driver import minimize

OFF = dict(tol=0.0, xtol_rel=0.0, ftol_rel=0.0)
HAVE_INTERIOR = importlib.util.find_spec("asymopt_ipm") is not None
SOLVERS = ["dual"] + (["interior"] if HAVE_INTERIOR else [])
needs_interior = pytest.mark.skipif(not HAVE_INTERIOR, reason="asymopt_ipm is not installed")


def bits(value):
    return np.asarray(value, dtype=np.float64).view(np.int64)


def line(target):
    """min |x - (t, t)|^2 subject to x1 + x2 = 1 in [-5, 5]^2: only x = (0.5, 0.5) is a
    solution; the multiplier is 2 (t - 0.5) with the sign that says which side pushes."""

    def evaluate(x):
        return (
            float(np.sum((x - target) ** 2)),
            2.0 * (x - target),
            np.array([x[0] + x[1]]),
            np.array([[1.0, 1.0]]),
        )

    return evaluate


def ring(x):
    """min |x - (0.2, 0.2)|^2 subject to 1 <= |x|^2 <= 4: the lower limit holds the
    optimum at (1, 1)/sqrt 2 with the multiplier -(1/sqrt 2 - 0.2)/(1/sqrt 2)."""
    target = np.array([0.2, 0.2])
    return float(np.sum((x - target) ** 2)), 2.0 * (x - target), np.array([x @ x]), 2.0 * x[None]


RING_X = np.full(2, np.sqrt(0.5))
RING_LAMBDA = -(np.sqrt(0.5) - 0.2) / np.sqrt(0.5)

CASES = [
    # name, evaluate, x0, box, fmin, fmax, solution, signed multiplier
    ("equality, upper side", line(2.0), [-1.0, 3.0], 5.0, 1.0, 1.0, [0.5, 0.5], 3.0),
    ("equality, lower side", line(-1.0), [2.0, 1.5], 5.0, 1.0, 1.0, [0.5, 0.5], -3.0),
    ("range, lower side", ring, [1.2, 1.0], 3.0, 1.0, 4.0, RING_X, RING_LAMBDA),
]


@pytest.mark.parametrize("subproblem", SOLVERS)
@pytest.mark.parametrize("method", ["mma", "ccsa", "auto"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_the_limit_that_holds_the_optimum_is_met_with_its_signed_multiplier(
    case, method, subproblem
):
    _, evaluate, x0, box, fmin, fmax, solution, multiplier = case
    r = minimize(
        evaluate, x0, -box, box, fmin=fmin, fmax=fmax, method=method, subproblem=subproblem,
        maxiter=500,
    )  # fmt: skip
    assert r.success, r.message
    np.testing.assert_allclose(r.x, solution, atol=1e-5)
    assert r.maxcv <= 1e-6
    assert r.ulam.shape == (1,) and r.constr.shape == (1,)
    np.testing.assert_allclose(r.ulam[0], multiplier, rtol=1e-3)
    assert r.kkt <= 1e-4


def hs6(x):
    """(1 - x1)^2 s.t. 10 (x2 - x1^2) = 0: optimum (1, 1), where the multiplier is 0."""
    return (
        (1.0 - x[0]) ** 2,
        np.array([-2.0 * (1.0 - x[0]), 0.0]),
        np.array([10.0 * (x[1] - x[0] ** 2)]),
        np.array([[-20.0 * x[0], 10.0]]),
    )


def hs27(x):
    """0.01 (x1 - 1)^2 + (x2 - x1^2)^2 s.t. x1 + x3^2 + 1 = 0: a curved valley; from
    (2, 2, 2) the first linearised step, weighed by the elastic cost, runs to the box."""
    valley = x[1] - x[0] ** 2
    return (
        0.01 * (x[0] - 1.0) ** 2 + valley**2,
        np.array([0.02 * (x[0] - 1.0) - 4.0 * x[0] * valley, 2.0 * valley, 0.0]),
        np.array([x[0] + x[2] ** 2 + 1.0]),
        np.array([[1.0, 0.0, 2.0 * x[2]]]),
    )


def hs28(x):
    """(x1 + x2)^2 + (x2 + x3)^2 s.t. x1 + 2 x2 + 3 x3 = 1: a linear equality and an
    objective that couples the variables."""
    a, b = x[0] + x[1], x[1] + x[2]
    return (
        a * a + b * b,
        np.array([2.0 * a, 2.0 * (a + b), 2.0 * b]),
        np.array([x[0] + 2.0 * x[1] + 3.0 * x[2]]),
        np.array([[1.0, 2.0, 3.0]]),
    )


def hs40(x):
    """-x1 x2 x3 x4 s.t. x1^3 + x2^2 = 1, x1^2 x4 = x3, x4^2 = x2: three nonlinear
    equalities, all with nonzero multipliers at the optimum."""
    x1, x2, x3, x4 = x
    return (
        -x1 * x2 * x3 * x4,
        -np.array([x2 * x3 * x4, x1 * x3 * x4, x1 * x2 * x4, x1 * x2 * x3]),
        np.array([x1**3 + x2**2, x1**2 * x4 - x3, x4**2 - x2]),
        np.array(
            [[3 * x1**2, 2 * x2, 0, 0], [2 * x1 * x4, 0, -1, x1**2], [0, -1, 0, 2 * x4]],
            dtype=float,
        ),
    )


DEFAULT_CASES = [
    # name, evaluate, x0, limits (fmin = fmax), optimal objective, optimum
    ("zero multiplier", hs6, [-1.2, 1.0], [0.0], 0.0, [1.0, 1.0]),
    ("curved valley", hs27, [2.0, 2.0, 2.0], [0.0], 0.04, [-1.0, 1.0, 0.0]),
    ("linear equality", hs28, [-4.0, 1.0, 1.0], [1.0], 0.0, [0.5, -0.5, 0.5]),
    ("three equalities", hs40, [0.8] * 4, [1.0, 0.0, 0.0], -0.25,
     [2 ** (-1 / 3), 2 ** (-1 / 2), 2 ** (-11 / 12), 2 ** (-1 / 4)]),
]  # fmt: skip


@pytest.mark.parametrize("case", DEFAULT_CASES, ids=[c[0] for c in DEFAULT_CASES])
def test_the_default_reaches_the_optimum_of_equality_problems(case):
    # With one side of each equality per step, the first three ended infeasible
    # after 3000 evaluations (sides flipping, a linear equality never held);
    # the valley needs the merit's equality weights, without which the first
    # linearised step runs to the box and the run creeps back along the valley.
    _, evaluate, x0, limits, f_opt, x_opt = case
    r = minimize(evaluate, x0, -10.0, 10.0, fmin=limits, fmax=limits, maxfev=500)
    assert r.success, r.message
    assert abs(r.fun - f_opt) <= 1e-6 and r.maxcv <= 1e-8
    np.testing.assert_allclose(r.x, x_opt, atol=2e-3)
    if evaluate is hs28 and HAVE_INTERIOR:
        # The linearisation of a linear equality is the equality: it holds
        # from the first step on.
        assert max(r.history["maxcv"][1:]) <= 1e-9


@pytest.mark.parametrize("method", ["mma", "ccsa", "auto"])
def test_a_run_with_equalities_does_not_stop_on_the_change_tests_while_infeasible(method):
    # A constant objective: its change is 0 from the first step on, but the
    # equalities |x|^2 = 25, x1 x2 = 9 do not hold at the start (2, 1).
    def evaluate(x):
        return -1.0, np.zeros(2), np.array([x @ x, x[0] * x[1]]), np.array([2 * x, x[::-1]])

    r = minimize(evaluate, [2.0, 1.0], -10.0, 10.0, fmin=[25.0, 9.0], fmax=[25.0, 9.0],
                 method=method, subproblem="dual", maxiter=200)  # fmt: skip
    assert r.success and r.maxcv <= 1e-6, r.message
    np.testing.assert_allclose(r.x, [(43**0.5 + 7**0.5) / 2, (43**0.5 - 7**0.5) / 2], rtol=1e-6)


def test_a_violated_lower_limit_counts_in_maxcv_and_the_history():
    r = minimize(ring, [0.3, 0.3], -3.0, 3.0, fmin=1.0, fmax=4.0, maxiter=1)
    assert r.history["maxcv"][0] == pytest.approx(1.0 - 0.18)


def test_without_fmin_the_run_is_the_one_sided_run_bit_for_bit():
    # fmin = -inf everywhere is the default: the same rows, the same bits.
    one = minimize(ring, [1.2, 1.0], -3.0, 3.0, fmax=4.0, maxiter=20, **OFF)
    two = minimize(ring, [1.2, 1.0], -3.0, 3.0, fmin=-np.inf, fmax=4.0, maxiter=20, **OFF)
    for key in ("x", "fun", "constr", "ulam", "c"):
        np.testing.assert_array_equal(bits(one[key]), bits(two[key]))


def test_sparse_dfdx_with_the_dual_solver_is_the_dense_run():
    # The dual solver makes a sparse dfdx dense: the same bits. (With the
    # interior-point solver the run keeps it sparse: test_sparse_state.py.)
    sparse = pytest.importorskip("scipy.sparse")
    subproblem = "dual"
    dense = line(2.0)

    def as_sparse(x):
        f0, df0dx, fval, dfdx = dense(x)
        return f0, df0dx, fval, sparse.csr_matrix(dfdx)

    runs = [
        minimize(f, [-1.0, 3.0], -5.0, 5.0, fmin=1.0, fmax=1.0, subproblem=subproblem,
                 maxiter=30, **OFF)
        for f in (dense, as_sparse)
    ]  # fmt: skip
    for key in ("x", "fun", "ulam"):
        np.testing.assert_array_equal(bits(runs[0][key]), bits(runs[1][key]))
    assert runs[0].nit == runs[1].nit == 30


def sparse_of_wrong_shape(x):
    sparse = pytest.importorskip("scipy.sparse")
    f0, df0dx, fval, dfdx = line(2.0)(x)
    return f0, df0dx, fval, sparse.csr_matrix(dfdx.T)


BAD = [
    ("fmin > fmax", dict(fmin=2.0, fmax=1.0), line(2.0), r"fmin\[0\] = 2.0 > fmax\[0\] = 1.0"),
    ("NaN in fmin", dict(fmin=[np.nan]), line(2.0), r"fmin\[0\] = nan"),
    ("NaN in fmax", dict(fmax=[np.nan]), line(2.0), r"fmax\[0\] = nan"),
    ("no finite limit", dict(fmin=-np.inf, fmax=np.inf), line(2.0), "neither a finite fmin"),
    ("fmin of another length", dict(fmin=[0.0, 0.0]), line(2.0), "2 values but evaluate"),
    ("sparse dfdx of wrong shape", {}, sparse_of_wrong_shape, r"sparse dfdx of shape \(2, 1\)"),
    ("unknown solver", dict(subproblem="newton"), line(2.0), "subproblem must be one of"),
]


@pytest.mark.parametrize("name, options, evaluate, message", BAD, ids=[b[0] for b in BAD])
def test_bad_limits_and_solvers_are_refused_with_a_clear_message(name, options, evaluate, message):
    with pytest.raises(ValueError, match=message):
        minimize(evaluate, [0.0, 0.0], -5.0, 5.0, **options)


def test_the_interior_solver_is_refused_in_a_distributed_run():
    mpi = pytest.importorskip("mpi4py.MPI")
    with pytest.raises(ValueError, match="not supported yet"):
        minimize(line(2.0), [0.0, 0.0], -5.0, 5.0, subproblem="interior", comm=mpi.COMM_SELF)


RESUMED = [
    # name, evaluate, x0, fmin, fmax
    ("range", ring, [1.2, 1.0], 1.0, 4.0),
    ("equalities", hs40, [0.8] * 4, [1.0, 0.0, 0.0], [1.0, 0.0, 0.0]),
]


@pytest.mark.parametrize("subproblem", SOLVERS)
@pytest.mark.parametrize("method", ["mma", "ccsa", "auto"])
@pytest.mark.parametrize("case", RESUMED, ids=[c[0] for c in RESUMED])
def test_a_resumed_run_with_two_sided_limits_ends_bit_for_bit_where_the_whole_one_ends(
    case, method, subproblem, tmp_path
):
    _, evaluate, x0, fmin, fmax = case
    options = dict(fmin=fmin, fmax=fmax, method=method, subproblem=subproblem, maxiter=12, **OFF)
    whole = minimize(evaluate, x0, -3.0, 3.0, **options)
    path = tmp_path / "run.npz"

    def interrupt(intermediate):
        if intermediate.nit == 6:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        minimize(evaluate, x0, -3.0, 3.0, checkpoint=path, checkpoint_every=3,
                 callback=interrupt, **options)  # fmt: skip
    resumed = minimize(evaluate, x0, -3.0, 3.0, resume=path, **options)
    for key in ("nit", "nfev", "ninner", "fallbacks", "status"):
        assert resumed[key] == whole[key]
    for key in ("x", "fun", "constr", "ulam", "c", "kkt"):
        np.testing.assert_array_equal(bits(resumed[key]), bits(whole[key]))
    # Another fmin or another solver is another problem.
    with pytest.raises(ValueError, match=r"another fmin: fmin\[0\] = "):
        minimize(evaluate, x0, -3.0, 3.0, resume=path, **dict(options, fmin=np.asarray(fmin) - 0.5))
    if HAVE_INTERIOR:
        other = "dual" if subproblem == "interior" else "interior"
        with pytest.raises(ValueError, match="subproblem"):
            minimize(evaluate, x0, -3.0, 3.0, resume=path, **dict(options, subproblem=other))


@needs_interior
@pytest.mark.parametrize("method", ["mma", "ccsa", "auto"])
def test_both_solvers_reach_the_same_design(method):
    # Three inequality constraints, two of them active at the optimum.
    def evaluate(x):
        f0 = float(np.sum((x - np.array([2.0, 1.0, 0.5])) ** 2))
        fval = np.array([x.sum() - 2.0, x[0] - x[1] - 0.5, x[2] ** 2 - 4.0])
        dfdx = np.array([[1.0, 1.0, 1.0], [1.0, -1.0, 0.0], [0.0, 0.0, 2.0 * x[2]]])
        return f0, 2.0 * (x - np.array([2.0, 1.0, 0.5])), fval, dfdx

    runs = [
        minimize(evaluate, [0.0, 0.0, 0.0], -3.0, 3.0, method=method, subproblem=s, maxiter=300)
        for s in ("dual", "interior")
    ]
    assert all(r.success for r in runs)
    np.testing.assert_allclose(runs[0].x, runs[1].x, atol=1e-6)
    np.testing.assert_allclose(runs[0].ulam, runs[1].ulam, rtol=1e-4, atol=1e-8)


def chain(x):
    """min sum(x) subject to 1/x_i + 1/x_(i+1) <= 1 (29 rows, 30 variables) in [0.5, 10]:
    the optimum x = 2 holds every row, with multipliers 4 and 0 in turn (rows that hold
    with a zero multiplier)."""
    dfdx = np.zeros((29, 30))
    dfdx[np.arange(29), np.arange(29)] = -1.0 / x[:-1] ** 2
    dfdx[np.arange(29), np.arange(1, 30)] = -1.0 / x[1:] ** 2
    return float(x.sum()), np.ones(30), 1.0 / x[:-1] + 1.0 / x[1:], dfdx


@needs_interior
@pytest.mark.parametrize("sparse_dfdx", [False, True], ids=["dense", "sparse"])
def test_the_interior_solver_reaches_a_tight_tol_where_rows_hold_with_zero_multipliers(
    sparse_dfdx,
):
    # The dual solver's run takes 17 steps; the interior one stalled at a KKT
    # residual of 1e-6 while its subproblems left the zero multipliers near 1e-4.
    options = dict(tol=1e-9, xtol_rel=0.0, ftol_rel=0.0, maxiter=100, fmax=1.0)
    x0 = np.linspace(3.0, 5.0, 30)
    evaluate = chain
    if sparse_dfdx:
        sparse = pytest.importorskip("scipy.sparse")

        def evaluate(x):
            f0, df0dx, fval, dfdx = chain(x)
            return f0, df0dx, fval, sparse.csr_matrix(dfdx)

    dual = minimize(chain, x0, 0.5, 10.0, subproblem="dual", **options)
    r = minimize(evaluate, x0, 0.5, 10.0, subproblem="interior", **options)
    assert dual.success and r.success and r.stop == "kkt", r.message
    assert r.nit <= dual.nit + 5
    np.testing.assert_allclose(r.x, 2.0, rtol=0, atol=1e-8)
    np.testing.assert_allclose(r.ulam, np.resize([4.0, 0.0], 29), rtol=0, atol=1e-6)


def test_scipy_route_takes_equality_and_two_sided_constraints():
    scipy_optimize = pytest.importorskip("scipy.optimize")
    import asymopt_driver

    def fun(x):
        return float(np.sum((x - 2.0) ** 2)), 2.0 * (x - 2.0)

    equality = {"type": "eq", "fun": lambda x: x[0] + x[1] - 1.0, "jac": lambda x: [[1.0, 1.0]]}
    ring_constraint = scipy_optimize.NonlinearConstraint(
        lambda x: [x @ x], 1.0, 4.0, jac=lambda x: [2.0 * x]
    )
    bounds = [(-5.0, 5.0)] * 2
    for constraints, x in (
        ([equality], [0.5, 0.5]),
        ([ring_constraint], [np.sqrt(2.0), np.sqrt(2.0)]),
    ):
        r = scipy_optimize.minimize(
            fun, [0.0, 0.5], jac=True, method=asymopt_driver.scipy_mma, bounds=bounds,
            constraints=constraints, options=dict(method="ccsa", maxiter=500),
        )  # fmt: skip
        assert r.success, r.message
        np.testing.assert_allclose(r.x, x, atol=1e-5)
    with pytest.raises(ValueError, match="neither a finite lb nor a finite ub"):
        scipy_optimize.minimize(
            fun, [0.0, 0.5], jac=True, method=asymopt_driver.scipy_mma, bounds=bounds,
            constraints=[scipy_optimize.NonlinearConstraint(lambda x: x, -np.inf, np.inf,
                                                            jac=lambda x: np.eye(2))],
        )  # fmt: skip
