"""The driver's steps (plain, conservative and automatic) and its adaptive elastic costs."""

import importlib.util
import pathlib

import asymopt_driver
import numpy as np
import pytest
from asymopt_driver import Status, minimize

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
found = importlib.util.spec_from_file_location("example_cantilever", EXAMPLES / "cantilever.py")
cantilever = importlib.util.module_from_spec(found)
found.loader.exec_module(cantilever)
found = importlib.util.spec_from_file_location("example_topology", EXAMPLES / "topology.py")
topology = importlib.util.module_from_spec(found)
found.loader.exec_module(topology)

OFF = dict(tol=0.0, xtol_rel=0.0, ftol_rel=0.0)


def bits(value):
    return np.asarray(value, dtype=np.float64).view(np.uint64)


def rosenbrock(x):
    """10 (x1 - x0^2)^2 + (1 - x0)^2: minimum 0 at (1, 1), inside the box [-2, 2]^2."""
    valley = x[1] - x[0] ** 2
    gradient = np.array([-40.0 * x[0] * valley - 2.0 * (1.0 - x[0]), 20.0 * valley])
    return 10.0 * valley**2 + (1.0 - x[0]) ** 2, gradient, None, None


def rosenbrock_solve(**options):
    return minimize(rosenbrock, [-1.2, 1.0], -2.0, 2.0, **options)


def expensive_limit(x):
    """min -3000 x subject to x <= 0.5 in [0, 1]: the multiplier at x* = 0.5 is 3000."""
    return -3000.0 * x[0], np.array([-3000.0]), [x[0] - 0.5], [[1.0]]


def expensive_limit_solve(**options):
    return minimize(expensive_limit, [0.2], 0.0, 1.0, **options)


@pytest.mark.parametrize(
    "limit", [dict(maxiter=1000), dict(maxfev=1001, maxiter=5000)], ids=["maxiter", "maxfev"]
)
def test_plain_step_cycles_on_rosenbrock_and_names_the_conservative_mode(limit):
    designs = []
    result = rosenbrock_solve(method="mma", callback=lambda r: designs.append(r.x), **limit)
    assert result.stop == next(iter(limit)) and not result.success
    np.testing.assert_array_equal(bits(designs[-1]), bits(designs[-3]))
    assert result.fun > 0.1
    assert "repeat with period 2" in result.message and "method='ccsa'" in result.message
    assert "method='auto'" in result.message


def test_conservative_mode_converges_on_rosenbrock():
    result = rosenbrock_solve(method="ccsa", maxiter=1000)
    assert result.success and result.status == Status.KKT
    np.testing.assert_allclose(result.x, [1.0, 1.0], atol=1e-5)
    assert result.nfev == result.nit + 1 + result.ninner
    assert "period 2" not in result.message


def merit(result, c=1000.0):
    """f0 + c v + v^2/2 of each design of a run with one constraint and costs c."""
    v = result.history["maxcv"]
    return result.history["fun"] + c * v + 0.5 * v * v


AUTO_CASES = {
    # The plain step cycles on Rosenbrock's function and raises f0 every
    # other step: "auto" falls back to the conservative step and converges.
    "rosenbrock": (rosenbrock_solve, dict(maxiter=1000), None),
    # The plain step raises the merit function on the cantilever too.
    "cantilever": (cantilever.solve, dict(maxiter=200), 1000.0),
}


@pytest.mark.parametrize("case", AUTO_CASES)
def test_automatic_step_falls_back_where_the_plain_step_raises_the_merit(case):
    solve, options, c = AUTO_CASES[case]
    result = solve(method="auto", **options)
    assert result.method == "auto" and result.success and result.status == Status.KKT
    assert result.fallbacks > 0 and result.ninner >= result.fallbacks
    # Every accepted design: no higher merit than the one before.
    values = result.history["fun"] if c is None else merit(result, c)
    assert np.all(np.diff(values) <= 1e-9 * np.abs(values[1:]))
    assert result.nfev == result.nit + 1 + result.ninner
    plain = solve(method="mma", **options)
    assert result.fun <= plain.fun + 1e-9 * abs(plain.fun)
    if case == "rosenbrock":
        np.testing.assert_allclose(result.x, [1.0, 1.0], atol=1e-5)
        assert not plain.success and "repeat with period 2" in plain.message


def test_automatic_step_rejects_a_plain_trial_that_cannot_be_evaluated():
    # A bowl whose minimum (1, 2) is free inside [0, 5]^2; the objective has no
    # value beyond x0 = 4.1, where one of the plain trials from (4, 4) lands
    # and no conservative trial does.
    def fenced_bowl(x):
        f0 = (x[0] - 1.0) ** 2 + 10.0 * (x[1] - 2.0) ** 2
        df0 = np.array([2.0 * (x[0] - 1.0), 20.0 * (x[1] - 2.0)])
        return (np.nan if x[0] > 4.1 else f0), df0, [x.sum() - 10.0], [[1.0, 1.0]]

    result = minimize(fenced_bowl, [4.0, 4.0], 0.0, 5.0, method="auto", maxiter=100)
    assert result.success and result.status == Status.KKT
    np.testing.assert_allclose(result.x, [1.0, 2.0], atol=1e-6)
    assert result.nfev == result.nit + 1 + result.ninner
    plain = minimize(fenced_bowl, [4.0, 4.0], 0.0, 5.0, method="mma", maxiter=100)
    assert not plain.success


def test_automatic_step_is_the_plain_run_where_the_plain_step_descends():
    # The MBB beam: the plain step lowers the compliance at every step, so
    # "auto" is the plain run bit for bit, evaluation for evaluation.
    def run(method):
        beam = topology.MBBBeam(30, 10, 0.5)
        x0 = np.full(beam.nel, 0.5)
        scale, _ = beam.analyse(beam.physical(x0))
        evaluate = beam.evaluate_factory(scale)
        return minimize(evaluate, x0, 0.0, 1.0, maxiter=30, xtol_rel=1e-3, method=method)

    automatic, plain = run("auto"), run("mma")
    assert automatic.fallbacks == 0 and automatic.ninner == 0
    assert (automatic.nit, automatic.nfev) == (plain.nit, plain.nfev) == (30, 31)
    for key in ("x", "fun", "ulam", "c"):
        np.testing.assert_array_equal(bits(automatic[key]), bits(plain[key]))
    np.testing.assert_array_equal(bits(automatic.history["fun"]), bits(plain.history["fun"]))


# From a feasible start, a conservative point never raises the objective and
# never violates a constraint (up to rounding and the dual tolerance); the plain
# step does both on the cantilever. maxinner = 0 takes every trial point.
MONOTONE_CASES = {
    "rosenbrock_ccsa": (rosenbrock_solve, dict(method="ccsa"), True),
    "cantilever_ccsa": (cantilever.solve, dict(method="ccsa"), True),
    "cantilever_mma": (cantilever.solve, dict(method="mma"), False),
    "rosenbrock_ccsa_maxinner_0": (rosenbrock_solve, dict(method="ccsa", maxinner=0), False),
}


@pytest.mark.parametrize("case", MONOTONE_CASES)
def test_accepted_conservative_points_keep_descent_and_feasibility(case):
    solve, options, conservative = MONOTONE_CASES[case]
    result = solve(maxiter=60, **OFF, **options)
    fun = result.history["fun"]
    descent = np.all(np.diff(fun) <= 1e-9 * np.abs(fun[1:]))
    feasible = np.all(result.history["maxcv"] <= 1e-8)
    assert (descent and feasible) == conservative
    assert result.nfev == result.nit + 1 + result.ninner
    if options["method"] == "mma":
        assert result.ninner == 0 and result.inner_limit_hits == 0
    elif conservative:
        assert result.ninner > 0  # the check did reject trial points
        assert result.inner_limit_hits == 0 and "maxinner" not in result.message
    else:
        assert result.inner_limit_hits > 0 and result.ninner == 0
        assert f"{result.inner_limit_hits} step(s) reached maxinner = 0" in result.message


def test_evaluation_limit_counts_inner_iterations():
    # Every limit from 2 to 40 evaluations: the run never exceeds it, and when
    # it falls inside a step's inner iterations the step is dropped and the
    # result is the last accepted design.
    inside = 0
    for maxfev in range(2, 41):
        result = rosenbrock_solve(method="ccsa", maxfev=maxfev, **OFF)
        assert result.stop == "maxfev" and result.nfev == maxfev
        assert result.nit == len(result.history["fun"]) - 1
        assert result.fun == result.history["fun"][-1] == rosenbrock(result.x)[0]
        # Each evaluation is the start, an accepted point or a rejected one.
        assert result.nfev == result.nit + 1 + result.ninner
        inside += "during the inner iterations" in result.message
    assert inside > 0


@pytest.mark.parametrize("method", asymopt_driver.options.METHODS)
def test_adaptive_elastic_cost_removes_the_infeasible_stall(method):
    fixed = expensive_limit_solve(method=method, elastic="fixed", maxiter=100)
    assert not fixed.success and fixed.maxcv > 0.1
    assert fixed.c.tolist() == [1000.0]
    adaptive = expensive_limit_solve(method=method, maxiter=100)
    assert adaptive.success and adaptive.maxcv <= 1e-9
    assert adaptive.x[0] == pytest.approx(0.5, abs=1e-9)
    assert adaptive.ulam[0] == pytest.approx(3000.0, rel=1e-6)
    assert adaptive.c.tolist() == [10000.0]


def test_elastic_cost_stops_at_its_cap():
    result = expensive_limit_solve(c_max=2000.0, maxiter=30)
    assert result.c.tolist() == [2000.0] and result.maxcv > 0.1


RESUME_CASES = {
    "cantilever_ccsa": (cantilever.solve, dict(method="ccsa")),
    "rosenbrock_ccsa": (rosenbrock_solve, dict(method="ccsa")),
    "expensive_limit_mma": (expensive_limit_solve, dict(method="mma")),
    "expensive_limit_ccsa": (expensive_limit_solve, dict(method="ccsa")),
    "cantilever_auto": (cantilever.solve, dict(method="auto")),
    "rosenbrock_auto": (rosenbrock_solve, dict(method="auto")),
}


@pytest.mark.parametrize("case", RESUME_CASES)
def test_resumed_run_ends_where_the_uninterrupted_one_ends(case, tmp_path):
    solve, options = RESUME_CASES[case]
    options = dict(OFF, maxiter=12, **options)
    path = tmp_path / "run.npz"
    whole = solve(**options)

    def interrupt(intermediate):
        if intermediate.nit == 6:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        solve(checkpoint=path, checkpoint_every=3, callback=interrupt, **options)
    resumed = solve(resume=path, **options)
    for key in ("nit", "nfev", "ninner", "fallbacks", "status"):
        assert resumed[key] == whole[key]
    for key in ("x", "fun", "constr", "ulam", "c", "kkt"):
        np.testing.assert_array_equal(bits(resumed[key]), bits(whole[key]))
    for key in ("fun", "kkt", "xchange"):
        np.testing.assert_array_equal(bits(resumed.history[key]), bits(whole.history[key]))


def test_resume_refuses_another_method(tmp_path):
    path = tmp_path / "run.npz"
    cantilever.solve(method="ccsa", maxiter=2, checkpoint=path, checkpoint_every=2, **OFF)
    with pytest.raises(ValueError, match="method = 'ccsa', this run has method = 'mma'"):
        cantilever.solve(method="mma", resume=path)


def test_resume_refuses_a_checkpoint_of_another_format(tmp_path):
    path = tmp_path / "run.npz"
    cantilever.solve(maxiter=2, checkpoint=path, checkpoint_every=2, **OFF)
    with np.load(path) as data:
        contents = {key: data[key] for key in data.files}
    contents["format"] = np.array(1)
    np.savez(path, **contents)
    with pytest.raises(ValueError, match="checkpoint of format 1; this version .* reads format 2"):
        cantilever.solve(resume=path)


def test_scipy_route_takes_the_method():
    scipy_optimize = pytest.importorskip("scipy.optimize")
    route = scipy_optimize.minimize(
        lambda x: rosenbrock(x)[:2],
        [-1.2, 1.0],
        method=asymopt_driver.scipy_mma,
        jac=True,
        bounds=[(-2.0, 2.0)] * 2,
        options=dict(method="ccsa", maxiter=50),
    )
    direct = rosenbrock_solve(method="ccsa", maxiter=50)
    assert route.method == "ccsa" and route.nfev == direct.nfev
    np.testing.assert_array_equal(bits(route.x), bits(direct.x))


@pytest.mark.parametrize(
    "options, words",
    [
        (dict(method="slsqp"), "method must be one of 'mma', 'ccsa'"),
        (dict(elastic="grow"), "elastic must be one of"),
        (dict(c_max=0.0), "c_max must be a finite number > 0"),
        (dict(maxinner=-1), "maxinner must be an integer >= 0"),
    ],
    ids=["method", "elastic", "c_max", "maxinner"],
)
def test_bad_mode_options_are_refused(options, words):
    with pytest.raises(ValueError, match=words):
        rosenbrock_solve(**options)
