"""The driver asymopt_driver: convergence, stop reasons, resume, SciPy route, bad input."""

import functools
import importlib.util
import logging
import math
import pathlib
import sys

import asymopt_driver
import numpy as np
import pytest
from asymopt_driver import Status, kkt_residual, minimize
from asymopt_driver.run import Run
from asymopt_driver.stopping import CHANGE_PATIENCE

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


# Every convergence criterion switched off.
# The plain step (these tests are about the caller-owned mmasub loop) with
# every convergence criterion off.
OFF = dict(tol=0.0, xtol_rel=0.0, ftol_rel=0.0, method="mma")


def load_example(name, folder=EXAMPLES):
    found = importlib.util.spec_from_file_location(f"example_{name}", folder / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def load_bench(name):
    bench = EXAMPLES.parent / "bench"
    if str(bench) not in sys.path:  # the problems import bench/problem_checks.py
        sys.path.insert(0, str(bench))
    return load_example(name, bench)


toy = load_example("toy")
cantilever = load_example("cantilever")
mmasub_loop = load_example("mmasub_loop")


def bits(value):
    return np.asarray(value, dtype=np.float64).view(np.uint64)


def assert_same_bits(a, b):
    np.testing.assert_array_equal(bits(a), bits(b))


# A bound-constrained problem without constraints (m = 0): the optimum is the
# target clipped to the box, here a corner of it.
BOX_TARGET = np.array([-1.0, 2.5, -0.3, 1.7])


def box_evaluate(x):
    return np.sum((x - BOX_TARGET) ** 2), 2.0 * (x - BOX_TARGET), None, None


def box_solve(**options):
    return minimize(box_evaluate, np.full(4, 0.5), 0.0, 1.0, **options)


# Known optima: the toy problem and the cantilever are checked against SciPy's
# SLSQP (the constants live in the examples); with the default tol = 1e-6 on the
# KKT residual the designs agree to 2e-5 and the objectives to 1e-7 relative.
CONVERGENCE = {
    "toy": (toy.solve, toy.X_OPT, toy.F_OPT),
    "cantilever": (cantilever.solve, cantilever.X_OPT, cantilever.F_OPT),
    "box_m0": (box_solve, np.clip(BOX_TARGET, 0.0, 1.0), 1.0 + 2.25 + 0.09 + 0.49),
}


@pytest.mark.parametrize("name", CONVERGENCE)
def test_converges_to_known_optimum(name):
    solve, x_opt, f_opt = CONVERGENCE[name]
    result = solve(method="mma")
    assert result.success and result.status == Status.KKT and result.stop == "kkt"
    assert result.kkt <= asymopt_driver.DEFAULT_TOL
    np.testing.assert_allclose(result.x, x_opt, rtol=0, atol=2e-5)
    assert result.fun == pytest.approx(f_opt, rel=1e-7)
    assert result.nfev == result.nit + 1
    assert result.history["nit"].tolist() == list(range(result.nit + 1))


def reference_designs(evaluate, x0, xmin, xmax, m, steps):
    """Designs of the caller-owned loop of examples/mmasub_loop.py: x0, then one per step."""
    n = len(x0)
    return mmasub_loop.mmasub_loop(
        evaluate,
        np.array(x0, dtype=np.float64),
        np.full(n, float(xmin)),
        np.full(n, float(xmax)),
        fmax=np.zeros(m),
        a=np.zeros(m),
        c=np.full(m, 1000.0),
        geps=1e-9,
        max_iter=steps,
    )


@pytest.mark.parametrize("example", [toy, cantilever], ids=["toy", "cantilever"])
def test_trajectory_equals_a_plain_mmasub_loop(example):
    seen = []

    def evaluate(x):
        seen.append(x.copy())
        return example.evaluate(x)

    minimize(evaluate, example.X0, example.XMIN, example.XMAX, maxiter=8, **OFF)
    expected = reference_designs(
        example.evaluate,
        example.X0,
        example.XMIN,
        example.XMAX,
        len(example.evaluate(example.X0)[2]),
        8,
    )
    assert len(seen) == len(expected) == 9
    for got, want in zip(seen, expected):
        assert_same_bits(got, want)


def test_multipliers_satisfy_stationarity_at_the_toy_optimum():
    result = toy.solve(tol=1e-9)
    _, df0dx, _, dfdx = toy.evaluate(result.x)
    np.testing.assert_allclose(df0dx + result.ulam @ dfdx, 0.0, atol=1e-6)
    assert np.all(result.ulam > 0.1)  # both constraints active
    assert result.maxcv <= 1e-9


# Each stop criterion alone: the others switched off.


def stop_at_iteration_2(intermediate):
    return intermediate.nit == 2


def raise_at_iteration_2(intermediate):
    if intermediate.nit == 2:
        raise StopIteration


STOPS = {
    "kkt": (dict(OFF, tol=1e-4), Status.KKT, "KKT residual"),
    "xtol": (dict(OFF, xtol_rel=1e-4), Status.XTOL, "relative design change"),
    "ftol": (dict(OFF, ftol_rel=1e-6), Status.FTOL, "relative objective change"),
    "maxiter": (dict(OFF, maxiter=3), Status.MAXITER, "maxiter = 3"),
    "maxfev": (dict(OFF, maxfev=3), Status.MAXFEV, "maxfev = 3"),
    "callback_true": (
        dict(OFF, callback=stop_at_iteration_2),
        Status.CALLBACK,
        "callback after iteration 2",
    ),
    "callback_stopiteration": (
        dict(OFF, callback=raise_at_iteration_2),
        Status.CALLBACK,
        "callback after iteration 2",
    ),
}


@pytest.mark.parametrize("case", STOPS)
def test_each_stop_criterion_fires_when_it_should(case):
    options, status, words = STOPS[case]
    result = toy.solve(maxiter=options.pop("maxiter", 200), **options)
    assert result.status == status and result.stop == status.label
    assert words.lower() in result.message.lower()
    history, nit = result.history, result.nit
    # The criterion holds at the last iteration and at no earlier one.
    measure = {
        "kkt": history["kkt"],
        "xtol": history["xchange"],
        "ftol": np.abs(np.diff(history["fun"], prepend=np.nan)) / np.abs(history["fun"]),
    }
    if case in measure:
        limit = options[{"kkt": "tol"}.get(case, case + "_rel")]
        assert measure[case][nit] <= limit
        assert not np.any(measure[case][1:nit] <= limit)
    expected = {
        "maxiter": (3, 4),
        "maxfev": (2, 3),
        "callback_true": (2, 3),
        "callback_stopiteration": (2, 3),
    }
    if case in expected:
        assert (result.nit, result.nfev) == expected[case]
        assert not result.success
    else:
        assert result.success


def test_zero_tolerances_switch_their_criteria_off():
    # A flat objective: the design, the objective and the KKT residual do not
    # change at all, so only the iteration limit may end the run.
    def flat(x):
        return 1.0, np.zeros_like(x), None, None

    result = minimize(flat, [0.5, 0.5], 0.0, 1.0, maxiter=3, **OFF)
    assert result.status == Status.MAXITER and result.nit == 3
    assert np.all(result.history["xchange"][1:] == 0)


def infeasible(x):  # min x subject to 1 - x <= 0 with x in [0, 0.5]: it cannot hold
    return x[0], [1.0], [1.0 - x[0]], [[-1.0]]


def constant_with_gradient(x):  # f0 = 1 everywhere, but its gradient says otherwise
    return 1.0, np.array([1.0, 0.5]), None, None


def flipping_gradient(x):  # f0 = 1, its "gradient" -1 below 0.5 and +1 above: no KKT point
    return 1.0, np.where(x < 0.5, -1.0, 1.0), None, None


# Runs whose change criteria hold at a design that is not a solution:
# (evaluate, x0, xmin, xmax, options, status, words in the message).
UNSOLVED = {
    "infeasible_design_keeps_going": (
        infeasible,
        [0.25],
        0.0,
        0.5,
        dict(xtol_rel=1e-6, maxiter=100),
        Status.MAXITER,
        "maxiter",
    ),
    # With tol = 0 a change stop ends the run, solved or not.
    "constant_objective_with_a_gradient": (
        constant_with_gradient,
        [0.5, 0.5],
        0.0,
        1.0,
        dict(tol=0.0),
        Status.STALLED,
        "relative objective change 0.000e+00 <= ftol_rel = 1.000e-12, but the kkt residual",
    ),
    # With tol > 0 the run goes on while a change criterion holds above tol,
    # and ends STALLED once it has held at CHANGE_PATIENCE steps.
    "gradient_that_flips_at_half": (
        flipping_gradient,
        [0.2],
        0.0,
        1.0,
        {},
        Status.STALLED,
        f"held at {CHANGE_PATIENCE} steps without the kkt residual reaching tol",
    ),
}


@pytest.mark.parametrize("case", UNSOLVED)
def test_a_change_stop_is_no_success_unless_the_design_is_solved(case):
    evaluate, x0, xmin, xmax, options, status, words = UNSOLVED[case]
    result = minimize(evaluate, x0, xmin, xmax, **options)
    assert result.status == status and not result.success
    assert words in result.message.lower()
    if status == Status.STALLED:
        assert "not a KKT point" in result.message and result.kkt > 1e-3
        assert result.nit < CHANGE_PATIENCE + 20
    else:  # the change stops never fired while the constraint was violated by 0.5
        assert result.maxcv == pytest.approx(0.5) and result.nit == 100


def test_a_run_that_asked_tol_reports_success_only_within_it():
    """Windows of 20 variables overlapping by 10 under a separable objective: with
    tol = 1e-7 the objective's change held at step 13 with a KKT residual of
    1.3e-5, and the run ended there as a success (FTOL). It goes on to the
    tolerance instead, exactly as the run without the change criteria."""
    scipy_sparse = pytest.importorskip("scipy.sparse")
    m = 9
    n = 10 * (m + 1)
    rng = np.random.default_rng(1)
    a, b = rng.uniform(1.0, 2.0, n), rng.uniform(1.0, 2.0, n)
    rows = np.repeat(np.arange(m), 20)
    columns = (10 * np.arange(m)[:, np.newaxis] + np.arange(20)).ravel()
    windows = scipy_sparse.csr_matrix((np.ones(rows.size), (rows, columns)), shape=(m, n))

    def evaluate(x):
        return float(np.sum(a / x + b * x)), b - a / (x * x), windows @ x, windows

    run = functools.partial(minimize, evaluate, np.full(n, 0.5), 0.01, 1.0, fmax=8.0, tol=1e-7)
    result = run()
    assert result.status == Status.KKT and result.success and result.kkt <= 1e-7
    without_change_stops = run(ftol_rel=0.0, xtol_rel=0.0)
    assert (result.nit, result.nfev) == (without_change_stops.nit, without_change_stops.nfev)
    assert_same_bits(result.x, without_change_stops.x)


def test_nonfinite_evaluation_stops_and_keeps_the_last_good_design():
    calls = []

    def evaluate(x):
        calls.append(x.copy())
        f0, df0dx, fval, dfdx = toy.evaluate(x)
        if len(calls) == 4:  # the evaluation after step 3
            df0dx = df0dx.copy()
            df0dx[1] = np.nan
        return f0, df0dx, fval, dfdx

    result = minimize(evaluate, toy.X0, toy.XMIN, toy.XMAX, **OFF)
    reference = toy.solve(maxiter=2, **OFF)
    assert result.status == Status.NONFINITE and not result.success
    assert "df0dx[1] = nan at iteration 3" in result.message
    assert (result.nit, result.nfev) == (3, 4)
    assert_same_bits(result.x, reference.x)
    assert_same_bits(result.ulam, reference.ulam)
    assert result.fun == reference.fun


def test_nonfinite_start_takes_no_step(monkeypatch):
    monkeypatch.setattr(Run, "loop", lambda self: pytest.fail("a step was taken"))
    result = minimize(lambda x: (np.inf, 2 * x, [0.0], [x]), [1.0, 2.0], 0.0, 3.0)
    assert result.status == Status.NONFINITE and result.nit == 0 and result.nfev == 1
    assert "f0 = inf at iteration 0" in result.message
    assert_same_bits(result.x, [1.0, 2.0])


def test_resumed_run_equals_uninterrupted_run_bit_for_bit(tmp_path):
    path = tmp_path / "run.npz"
    options = dict(OFF, maxiter=12)
    whole = cantilever.solve(**options)

    def interrupt(intermediate):
        if intermediate.nit == 6:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        cantilever.solve(checkpoint=path, checkpoint_every=4, callback=interrupt, **options)
    resumed = cantilever.solve(resume=path, **options)

    assert (resumed.nit, resumed.nfev, resumed.status) == (whole.nit, whole.nfev, whole.status)
    for key in ("x", "fun", "jac", "constr", "ulam", "kkt", "maxcv"):
        assert_same_bits(resumed[key], whole[key])
    for key in ("nit", "fun", "maxcv", "kkt", "xchange"):  # every column but the times
        assert_same_bits(resumed.history[key], whole.history[key])


@pytest.mark.parametrize(
    "change, words",
    [
        (dict(xmax=6.0), "written with another xmax"),
        (dict(geps=1e-7), "geps"),
        # A lower limit added: the message speaks of fmin and of the caller's
        # two constraints, not of the step's three rows.
        (dict(fmin=[-1.0, -np.inf]), r"another fmin: fmin\[0\] = -inf there, -1.0 in this run"),
        (dict(fmax=[0.0, 0.5]), r"another fmax: fmax\[1\] = 0.0 there, 0.5 in this run"),
        # Every option that fixes the bits, by the checkpoint's record of it.
        (dict(method="ccsa"), "written with method = 'mma', this run has method = 'ccsa'"),
        (dict(subproblem="interior"), "written with subproblem = 'dual'"),
        (dict(summation="exact"), "written with summation = 'ordered'"),
    ],
    ids=["xmax", "geps", "fmin_added", "fmax_changed", "method", "subproblem", "summation"],
)
def test_resume_refuses_another_problem(change, words, tmp_path):
    path = tmp_path / "run.npz"
    toy.solve(maxiter=2, checkpoint=path, checkpoint_every=2, **OFF)
    arguments = {**dict(xmin=toy.XMIN, xmax=toy.XMAX, method="mma"), **change}
    with pytest.raises(ValueError, match=words):
        minimize(toy.evaluate, toy.X0, resume=path, **arguments)


def test_progress_lines_go_to_logging(caplog):
    with caplog.at_level(logging.INFO, logger="asymopt_driver"):
        result = toy.solve(disp=True)
    lines = [r.getMessage() for r in caplog.records if r.name == "asymopt_driver"]
    assert lines[1].split() == [
        "iter",
        "objective",
        "max",
        "viol",
        "KKT",
        "res",
        "x",
        "change",
        "time",
        "[s]",
        "subspa",
    ]
    rows = lines[2:-1]
    assert len(rows) == result.nit + 1
    last = rows[-1].split()
    assert int(last[0]) == result.nit and float(last[3]) == pytest.approx(result.kkt, rel=1e-3)
    assert lines[-1] == result.message
    assert "n = 3 variables, m = 2 constraints;" in lines[0]
    # One constraint is one constraint.
    with caplog.at_level(logging.INFO, logger="asymopt_driver"):
        caplog.clear()
        minimize(lambda x: (x @ x, 2 * x, [1 - x.sum()], [[-1.0, -1.0]]), [1.0, 0.0], 0.0, 2.0,
                 disp=True, maxiter=1)  # fmt: skip
    assert "n = 2 variables, m = 1 constraint;" in caplog.records[0].getMessage()


HS72 = next(p for p in load_bench("suite_problems").PROBLEMS if p.name == "HS72")
SUBSPA = " WARNING IN SUBROUTINE SUBSPA\n"


def test_subspace_limit_hits_are_counted_not_printed(capfd, caplog, tmp_path):
    """The caller-owned loop prints the core's warning line; the same run of the
    driver prints nothing, counts as many, says so once and keeps the count
    in its rows and its checkpoint."""
    p, m = HS72, HS72.m
    capfd.readouterr()
    mmasub_loop.mmasub_loop(
        p.evaluate, p.x0, p.xmin, p.xmax, np.zeros(m), np.zeros(m), np.full(m, 1000.0), 1e-9, 10
    )
    printed = capfd.readouterr().out.count(SUBSPA)
    assert printed > 0
    options = dict(OFF, elastic="fixed", maxiter=10)
    path = tmp_path / "run.npz"
    with caplog.at_level(logging.INFO, logger="asymopt_driver"):
        whole = minimize(p.evaluate, p.x0, p.xmin, p.xmax, disp=True, **options)
    assert capfd.readouterr().out == ""
    assert whole.subspace_limit_hits == printed
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and f"{printed} subspace iteration(s)" in warnings[0]
    rows = [r.getMessage() for r in caplog.records if r.getMessage()[:5].strip().isdigit()]
    assert int(rows[-1].split()[-1]) == printed
    first_half = dict(options, maxiter=5, checkpoint=path, checkpoint_every=5)
    minimize(p.evaluate, p.x0, p.xmin, p.xmax, **first_half)
    resumed = minimize(p.evaluate, p.x0, p.xmin, p.xmax, resume=path, **options)
    assert resumed.subspace_limit_hits == printed
    assert_same_bits(resumed.x, whole.x)


def test_quiet_run_logs_nothing(caplog):
    with caplog.at_level(logging.DEBUG, logger="asymopt_driver"):
        toy.solve()
    assert not caplog.records


# KKT residual on hand-made points: x, bounds, grad f0, f, grad f (1 x n), fmax, ulam.
KKT_CASES = {
    "interior_gradient": ([0.5], [0.0], [1.0], [0.2], [0.0], [[0.0]], [1.0], [0.0]),
    "lower_bound_pushing_out_is_optimal": (
        [0.0],
        [0.0],
        [1.0],
        [3.0],
        [0.0],
        [[0.0]],
        [1.0],
        [0.0],
    ),
    "upper_bound_pushing_in_is_not": ([1.0], [0.0], [1.0], [3.0], [0.0], [[0.0]], [1.0], [0.0]),
    "violation": ([0.5], [0.0], [1.0], [0.0], [1.25], [[0.0]], [1.0], [0.0]),
    "complementarity": ([0.5], [0.0], [1.0], [0.0], [0.5], [[0.0]], [1.0], [0.25]),
    "multiplier_balances_gradient": ([0.5], [0.0], [1.0], [2.0], [1.0], [[-4.0]], [1.0], [0.5]),
}
KKT_EXPECTED = {
    "interior_gradient": 0.2,
    "lower_bound_pushing_out_is_optimal": 0.0,
    "upper_bound_pushing_in_is_not": 1.0,
    "violation": 0.25,
    "complementarity": 0.125,
    "multiplier_balances_gradient": 0.0,
}


@pytest.mark.parametrize("case", KKT_CASES)
def test_kkt_residual(case):
    x, lo, hi, df0dx, fval, dfdx, fmax, ulam = map(np.asarray, KKT_CASES[case])
    assert kkt_residual(x, lo, hi, df0dx, fval, dfdx, fmax, ulam) == KKT_EXPECTED[case]


class TestScipyRoute:
    scipy_optimize = pytest.importorskip("scipy.optimize")

    @staticmethod
    def constraint(k):
        # SciPy's sign convention: g(x) >= 0, i.e. g = -(the toy's f_k).
        def fun(x):
            return -toy.evaluate(x)[2][k]

        def jac(x):
            return -toy.evaluate(x)[3][k]

        return {"type": "ineq", "fun": fun, "jac": jac}

    @pytest.mark.parametrize("style", ["jac_true_pairs", "jac_callable_Bounds"])
    def test_same_result_as_minimize(self, style):
        constraints = [self.constraint(0), self.constraint(1)]
        if style == "jac_true_pairs":
            fun, jac, bounds = (lambda x: toy.evaluate(x)[:2]), True, [(0.0, 5.0)] * 3
        else:
            fun, jac = (lambda x: toy.evaluate(x)[0]), (lambda x: toy.evaluate(x)[1])
            bounds = self.scipy_optimize.Bounds(np.zeros(3), np.full(3, 5.0))
        seen = []
        result = self.scipy_optimize.minimize(
            fun,
            toy.X0,
            method=asymopt_driver.scipy_mma,
            jac=jac,
            bounds=bounds,
            constraints=constraints,
            tol=1e-8,
            callback=lambda xk: seen.append(xk),
        )
        direct = toy.solve(tol=1e-8)
        assert isinstance(result, self.scipy_optimize.OptimizeResult)
        assert result.success and result.nit == direct.nit and result.nfev == direct.nfev
        for key in ("x", "fun", "constr", "ulam"):
            assert_same_bits(result[key], direct[key])
        assert len(seen) == direct.nit

    @pytest.mark.parametrize(
        "change, words",
        [
            (
                dict(constraints=[{"type": "equal", "fun": np.sum, "jac": np.ones_like}]),
                "must be 'eq' or 'ineq'",
            ),
            (dict(bounds=None), "finite bounds"),
            (dict(bounds=[(0.0, None)] * 3), "finite bounds"),
            (dict(jac=None), "fun returned tuple of 2 values and no jac was given; pass jac=True"),
        ],
        ids=["unknown_type", "no_bounds", "open_bound", "pair_without_jac"],
    )
    def test_refused_input(self, change, words):
        arguments = dict(jac=True, bounds=[(0.0, 5.0)] * 3, constraints=[self.constraint(0)])
        arguments.update(change)
        with pytest.raises(ValueError, match=words):
            self.scipy_optimize.minimize(
                lambda x: toy.evaluate(x)[:2], toy.X0, method=asymopt_driver.scipy_mma, **arguments
            )

    def test_unknown_option_is_named_as_the_driver_s(self):
        with pytest.raises(TypeError, match="scipy_mma: unknown option.*'maxiterr'.*maxiter"):
            self.scipy_optimize.minimize(
                lambda x: toy.evaluate(x)[:2],
                toy.X0,
                method=asymopt_driver.scipy_mma,
                jac=True,
                bounds=[(0.0, 5.0)] * 3,
                options={"maxiterr": 3},
            )


def test_largest_violation_is_never_negative_zero():
    # A constraint value of -0.0 at its limit 0: the violation is +0.0, in
    # the result and in the history that the log prints.
    def evaluate(x):
        return float(x @ x), 2 * x, [-0.0], [[0.0, 0.0]]

    result = minimize(evaluate, [1.0, 1.0], -1.0, 2.0, maxiter=2)
    values = [result.maxcv, *result.history["maxcv"]]
    assert all(math.copysign(1.0, v) == 1.0 for v in values)


def toy_returning(**replace):
    """The toy's evaluate with some of its four outputs replaced."""

    def evaluate(x):
        out = dict(zip(("f0", "df0dx", "fval", "dfdx"), toy.evaluate(x)))
        out.update(replace)
        return out["f0"], out["df0dx"], out["fval"], out["dfdx"]

    return evaluate


BAD_INPUT = {
    "x0_two_dimensional": (dict(x0=np.ones((3, 1))), "x0 must be a non-empty 1-D array"),
    "x0_empty": (dict(x0=[]), "x0 must be a non-empty 1-D array"),
    "xmin_wrong_length": (dict(xmin=[0.0, 0.0]), r"xmin must be a scalar or have shape \(3,\)"),
    "xmin_above_xmax": (
        dict(xmin=[0.0, 4.5, 0.0], xmax=[5.0, 4.0, 5.0], x0=[1.0, 4.2, 1.0]),
        r"xmin\[1\] = 4.5 is greater than xmax\[1\] = 4.0",
    ),
    "x0_outside": (dict(x0=[4.0, 5.5, 2.0]), r"x0\[1\] = 5.5 lies outside its bounds \[0.0, 5.0\]"),
    "x0_nan": (dict(x0=[4.0, np.nan, 2.0]), r"x0\[1\] = nan is not a finite number"),
    "xmax_infinite": (dict(xmax=np.inf), r"xmax\[0\] = inf is not a finite number: .* finite box"),
    # Boxes far wider than the design's scale: huge numbers that stand for "no bound".
    "xmax_1e20": (dict(xmax=1e20), r"box of variable 0, \[0.0, 1e\+20\], is wider than 1e\+06"),
    "box_1e15": (dict(xmin=-1e15, xmax=1e15), r"wider than 1e\+06 times the scale"),
    "box_openmdao_default": (dict(xmin=-1e30, xmax=1e30), r"wider than 1e\+06 times the scale"),
    "box_just_too_wide": (
        dict(xmax=[5.0, 3e6 * (1 + 1e-15), 5.0]),
        r"box of variable 1, .* max\(1, \|x0\[1\]\|\) = 3.0",
    ),
    "fmax_a_disagree": (
        dict(fmax=[0.0], a=[0.0, 0.0, 0.0]),
        "must have one length m; fmax has 1 value, a has 3 values$",
    ),
    "fmax_not_m": (dict(fmax=[0.0, 0.0, 0.0]), "have 3 values but evaluate returns 2 constraint"),
    "a_negative": (dict(a=[0.0, -1.0]), r"a\[1\] = -1.0 must not be negative"),
    "c_nan": (dict(c=np.nan), r"c\[0\] = nan is not a finite number"),
    "geps_zero": (dict(geps=0.0), "geps must be a finite number > 0"),
    "tol_negative": (dict(tol=-1.0), "tol must be a number >= 0"),
    "maxiter_float": (dict(maxiter=2.5), "maxiter must be an integer >= 0"),
    "checkpoint_every_zero": (dict(checkpoint_every=0), "checkpoint_every must be an integer"),
    "ctol_nan": (dict(ctol=np.nan), "ctol must be a number >= 0"),
    "df0dx_short": (
        dict(evaluate=toy_returning(df0dx=np.ones(2))),
        r"df0dx of shape \(2,\) at iteration 0; expected \(3,\)",
    ),
    "dfdx_transposed": (
        dict(evaluate=toy_returning(dfdx=np.ones((3, 2)))),
        r"dfdx of shape \(3, 2\) at iteration 0; expected \(m, n\) = \(2, 3\)",
    ),
    "f0_vector": (dict(evaluate=toy_returning(f0=np.ones(2))), "f0 of shape"),
    "three_outputs": (dict(evaluate=lambda x: toy.evaluate(x)[:3]), "must return"),
    "f0_none": (dict(evaluate=toy_returning(f0=None)), "f0 of type NoneType .* real number"),
    "f0_string": (dict(evaluate=toy_returning(f0="1.5")), "f0 of type str .* real number"),
    "f0_string_array": (dict(evaluate=toy_returning(f0=np.array(["1.5"]))), "dtype <U3"),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_is_refused_before_any_step(case, monkeypatch):
    monkeypatch.setattr(Run, "loop", lambda self: pytest.fail("a step was taken"))
    change, words = BAD_INPUT[case]
    calls = []
    arguments = dict(evaluate=toy.evaluate, x0=toy.X0, xmin=toy.XMIN, xmax=toy.XMAX)
    arguments.update(change)
    evaluate = arguments.pop("evaluate")
    with pytest.raises(ValueError, match=words):
        minimize(lambda x: calls.append(x) or evaluate(x), **arguments)
    # Only a problem that needs the evaluation to show (m, a shape) evaluates once.
    needs_evaluation = evaluate is not toy.evaluate or case == "fmax_not_m"
    assert len(calls) == (1 if needs_evaluation else 0)


def test_box_at_the_width_limit_is_accepted():
    # x0[1] = 3: a box of 3e6 is the widest allowed; 4e5 with x0 = 1 is HS72's.
    for xmax in ([5.0, 3e6, 5.0], [4e5, 5.0, 5.0]):
        result = minimize(toy.evaluate, [1.0, 3.0, 2.0], toy.XMIN, xmax, maxiter=1)
        assert result.nit == 1


def test_shape_change_later_names_the_iteration():
    def evaluate(x):
        f0, df0dx, fval, dfdx = toy.evaluate(x)
        return (f0, df0dx, fval[:1], dfdx[:1]) if x[0] != toy.X0[0] else (f0, df0dx, fval, dfdx)

    with pytest.raises(ValueError, match=r"fval of shape \(1,\) at iteration 1; expected \(2,\)"):
        minimize(evaluate, toy.X0, toy.XMIN, toy.XMAX)


class StandIn:
    """A communicator without mpi4py's collectives, of a given size (OpenMDAO's
    serial stand-in has rank 0 and size 1 and nothing else)."""

    def __init__(self, size, method=False):
        if method:
            self.Get_size = lambda: size
        else:
            self.rank, self.size = 0, size


@pytest.mark.parametrize(
    "comm, refused",
    [
        (StandIn(1), None),
        (StandIn(1, method=True), None),
        (StandIn(3), "got StandIn with size 3 and without mpi4py's collectives"),
        (StandIn(True), "got StandIn with size True"),
        (object(), "got object with no size"),
    ],
    ids=["size_attribute_1", "get_size_1", "size_3", "size_true", "no_size"],
)
def test_a_communicator_without_collectives_runs_one_process_or_is_refused(comm, refused):
    if refused is not None:
        with pytest.raises(TypeError, match=refused):
            minimize(toy.evaluate, toy.X0, toy.XMIN, toy.XMAX, comm=comm)
        with pytest.raises(TypeError, match=refused):
            asymopt_driver.global_sums([1.0, 2.0], comm)
        return
    # One process with a communicator: the run of one rank, with exact sums.
    result = minimize(toy.evaluate, toy.X0, toy.XMIN, toy.XMAX, comm=comm)
    exact = minimize(toy.evaluate, toy.X0, toy.XMIN, toy.XMAX, summation="exact")
    assert result.success and result.nit == exact.nit
    assert_same_bits(result.x, exact.x)
    assert_same_bits(asymopt_driver.global_sums([1e16, 1.0, -1e16], comm), [1.0])


def test_module_error_class_has_a_public_name_outside_the_module():
    import asymopt

    with pytest.raises(asymopt_driver.AsymoptError, match=r"ldlfac\(\) 3rd argument \(adl\)"):
        asymopt.mma.ldlfac(3, 1e-9, np.zeros(2), np.zeros(3))
    assert asymopt_driver.AsymoptError.__module__ == "asymopt"
    assert not hasattr(asymopt, "error") and not hasattr(asymopt, "AsymoptError")


def test_version_is_that_of_the_installed_package():
    from importlib import metadata

    assert asymopt_driver.__version__ == metadata.version("asymopt")
