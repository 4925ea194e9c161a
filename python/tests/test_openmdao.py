"""MMADriver on OpenMDAO's example problems, side by side with OpenMDAO's SLSQP driver."""

import functools
import os

import numpy as np
import pytest
import scipy.sparse

if os.environ.get("ASYMOPT_REQUIRE_OPENMDAO") == "1":
    import openmdao  # noqa: F401 - the test command requires the extra openmdao
else:
    pytest.importorskip("openmdao")

import openmdao.api as om  # noqa: E402
import openmdao_problems as problems  # noqa: E402
from asymopt_driver import Status  # noqa: E402
from asymopt_driver import openmdao as driver_module  # noqa: E402
from asymopt_driver.openmdao import MMADriver  # noqa: E402


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    """OpenMDAO writes a folder of outputs per problem into the working directory."""
    monkeypatch.chdir(tmp_path)


def slsqp():
    return om.ScipyOptimizeDriver(optimizer="SLSQP", tol=1e-10, maxiter=500, disp=False)


def assert_same_optimum(prob, reference, design_rtol=1e-6):
    """Objective and design of two solved problems agree, relative to their size."""
    f, f_ref = problems.objective(prob), problems.objective(reference)
    assert abs(f - f_ref) <= 1e-6 * max(1.0, abs(f_ref))
    x, x_ref = problems.design(prob), problems.design(reference)
    assert np.max(np.abs(x - x_ref)) <= design_rtol * max(1.0, np.max(np.abs(x_ref)))


# Each problem with the steps that reach SLSQP's optimum on it. The beam's
# MMA steps approach the optimum slowly: after 300 steps its heights agree
# with SLSQP's to about 1.4e-5 of the largest (objective to 1e-10).
CASES = [
    ("paraboloid", "auto", 1e-6),
    ("paraboloid-lower", "auto", 1e-6),
    ("paraboloid-two-sided", "auto", 1e-6),
    ("paraboloid-scaled", "auto", 1e-6),
    ("sellar", "mma", 1e-6),
    ("sellar", "ccsa", 1e-6),
    ("three-bar-truss", "auto", 1e-6),
    ("beam", "auto", 1e-4),
]


# SLSQP's run on the scaled paraboloid stops 5e-6 (relative) from the optimum
# in model units; its run on the unscaled one is the reference there.
REFERENCE = {"paraboloid-scaled": "paraboloid"}


@pytest.mark.parametrize(("name", "method", "design_rtol"), CASES)
def test_reaches_slsqp_optimum(name, method, design_rtol):
    make = problems.PROBLEMS[name]
    reference, _ = problems.solve(problems.PROBLEMS[REFERENCE.get(name, name)], slsqp())
    maxiter = 300 if name == "beam" else 500
    driver = MMADriver(method=method, tol=1e-9, ftol_rel=0.0, maxiter=maxiter)
    prob, outcome = problems.solve(make, driver)
    assert_same_optimum(prob, reference, design_rtol)
    result = driver.result.optimize_result
    assert outcome is driver.result
    assert outcome.success == result.success
    # A success only at the tolerance asked: the beam's run ends on maxiter, and
    # the truss's reaches SLSQP's design but its dual solver's multipliers stop
    # at a KKT residual of 5.7e-7 > tol, so it ends STALLED.
    expected = {"beam": Status.MAXITER, "three-bar-truss": Status.STALLED}.get(name, Status.KKT)
    assert result.status == expected and result.success == (expected == Status.KKT)
    # The first evaluation is the model run at the starting design, and a
    # trial point where the model already is does not run it again.
    assert outcome.model_evals <= result.nfev
    assert driver.iter_count == outcome.iter_count == result.nit


def test_colored_totals_reach_minimize_as_sparse_matrix(monkeypatch):
    """With a total coloring the constraint gradients are a SciPy sparse matrix.

    subproblem="auto" then takes the interior-point solver, which runs to
    tol=1e-9 here as the dual solver does (17 steps; the design 2e-9 from the
    optimum x = 2, SLSQP's 1.2e-8).
    """
    kinds = []
    real = driver_module.minimize

    def spying(evaluate, *args, **kwargs):
        def evaluated(x):
            values = evaluate(x)
            kinds.append(scipy.sparse.issparse(values[3]))
            return values

        return real(evaluated, *args, **kwargs)

    monkeypatch.setattr(driver_module, "minimize", spying)
    driver = MMADriver(tol=1e-9, ftol_rel=0.0)
    driver.declare_coloring(show_summary=False)
    prob, outcome = problems.solve(problems.chain, driver)
    assert kinds and all(kinds)
    assert outcome.success
    assert driver.result.optimize_result.nit <= 30
    reference, _ = problems.solve(problems.chain, slsqp())
    assert_same_optimum(prob, reference, design_rtol=1e-7)
    np.testing.assert_allclose(prob.get_val("x"), 2.0, rtol=1e-8)


def test_negative_constraint_scaler_keeps_its_side():
    """scaler=-0.5 turns y - x <= -15 into a lower limit in driver scaling."""
    reference, _ = problems.solve(problems.paraboloid, slsqp())
    prob, outcome = problems.solve(problems.paraboloid_negative_scaler, MMADriver(ftol_rel=0.0))
    assert outcome.success
    assert_same_optimum(prob, reference)


def test_linear_constraint_jacobian_computed_once():
    prob, outcome = problems.solve(problems.paraboloid_linear, MMADriver(ftol_rel=0.0))
    reference, _ = problems.solve(problems.paraboloid, slsqp())
    assert_same_optimum(prob, reference)
    # One total-derivative computation per evaluation, and one for the linear constraint.
    assert outcome.deriv_evals == prob.driver.result.optimize_result.nfev + 1


def test_recorder_holds_one_case_per_iteration(tmp_path):
    prob = problems.sellar()
    prob.driver = MMADriver(method="mma")
    prob.driver.add_recorder(om.SqliteRecorder(str(tmp_path / "cases.sql")))
    prob.setup()
    prob.set_solver_print(level=-1)
    prob.run_driver()
    prob.cleanup()
    result = prob.driver.result.optimize_result
    reader = om.CaseReader(str(tmp_path / "cases.sql"))
    cases = [reader.get_case(name) for name in reader.list_cases("driver", out_stream=None)]
    assert [case.name.rsplit("|", 1)[1] for case in cases] == [
        str(k) for k in range(result.nit + 1)
    ]
    for case, fun in zip(cases, result.history["fun"]):
        assert set(case.get_design_vars()) == {"x", "z"}
        assert set(case.get_constraints()) == {"con1", "con2"}
        assert case.get_objectives()["obj"][0] == fun
    last = cases[-1]
    np.testing.assert_array_equal(last.get_design_vars()["z"], prob.get_val("z"))


def test_resumed_run_ends_as_the_uninterrupted_one(tmp_path):
    """A run cut after 4 steps and resumed from its checkpoint gives the same bits."""
    whole, _ = problems.solve(problems.paraboloid, MMADriver(method="ccsa", ftol_rel=0.0))
    path = str(tmp_path / "run.npz")
    options = dict(method="ccsa", ftol_rel=0.0, checkpoint=path, checkpoint_every=2)
    problems.solve(problems.paraboloid, MMADriver(maxiter=4, **options))
    resumed, outcome = problems.solve(problems.paraboloid, MMADriver(resume=path, **options))
    first, second = whole.driver.result.optimize_result, resumed.driver.result.optimize_result
    assert outcome.success and second.nit == first.nit > 4
    np.testing.assert_array_equal(second.x, first.x)
    np.testing.assert_array_equal(problems.design(resumed), problems.design(whole))


def test_failed_run_reported_by_run_driver():
    prob, outcome = problems.solve(problems.paraboloid, MMADriver(maxiter=2))
    result = prob.driver.result.optimize_result
    assert result.status == Status.MAXITER
    assert not outcome.success and outcome.exit_status == "FAIL"
    assert outcome.iter_count == 2
    # The model holds the result's design.
    np.testing.assert_array_equal([prob.get_val("x")[()], prob.get_val("y")[()]], result.x)


def test_analysis_error_ends_run_at_last_good_design():
    """A model that raises AnalysisError gives no value: the run keeps its last finite design."""
    make = functools.partial(problems.paraboloid_invalid_region, (20.0, 30.0))
    prob, outcome = problems.solve(make, MMADriver(method="mma"))
    result = prob.driver.result.optimize_result
    assert result.status == Status.NONFINITE and not outcome.success
    assert prob.model.comp.raised_eval_errors
    assert not 20.0 <= result.x[0] <= 30.0
    # The model was run again at the result's design.
    np.testing.assert_array_equal([prob.get_val("x")[0], prob.get_val("y")[0]], result.x)


def test_debug_print_once_per_model_run(capsys):
    driver = MMADriver(debug_print=["desvars", "nl_cons", "objs"], maxiter=3)
    prob, outcome = problems.solve(problems.paraboloid, driver)
    out = capsys.readouterr().out
    assert out.count("Design Vars") == outcome.model_evals
    assert out.count("Nonlinear constraints") == outcome.model_evals
    assert "rank0:MMADriver|3" in out


def two_objectives():
    prob = problems.paraboloid()
    prob.model.add_subsystem("sum", om.ExecComp("g = x + y"), promotes=["*"])
    prob.model.add_objective("g")
    return prob


def unbounded():
    prob = om.Problem(reports=False)
    prob.model.add_subsystem("comp", om.ExecComp("f = (x - 1)**2"), promotes=["*"])
    prob.model.add_design_var("x", lower=0.0)
    prob.model.add_objective("f")
    return prob


def wrong_costs():
    prob = problems.paraboloid()
    prob.driver = MMADriver(c=[1.0, 2.0])
    return prob


@pytest.mark.parametrize(
    ("make", "error", "words"),
    [
        (two_objectives, RuntimeError, "2 objectives"),
        (unbounded, RuntimeError, "design variable(s) x lack finite lower and upper bounds"),
        (wrong_costs, ValueError, "option 'c' has 2 values but the constraints have 1"),
    ],
    ids=["two-objectives", "unbounded-design-variable", "costs-of-wrong-length"],
)
def test_bad_setups_rejected(make, error, words):
    prob = make()
    if not isinstance(prob.driver, MMADriver):
        prob.driver = MMADriver()
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        prob.setup()
        prob.run_driver()


def test_tolerances_are_taken_as_integers():
    # tol=0 switches the KKT stop off, as in minimize; 0 is an int.
    prob = problems.paraboloid()
    prob.driver = MMADriver(tol=0, xtol_rel=0, ftol_rel=0, ctol=1, maxiter=5)
    prob.setup()
    prob.run_driver()
    result = prob.driver.result.optimize_result
    assert result.nit == 5 and result.status == Status.MAXITER


def test_every_option_of_minimize_reaches_it(monkeypatch):
    """The driver declares the table's options with minimize's defaults and passes each
    one given to minimize as it is (geps, c_max, maxinner and summation among them)."""
    from asymopt_driver.options import OPTIONS, driver_options

    given = dict(method="ccsa", subproblem="dual", geps=1e-8, c_max=1e7, maxinner=7)
    given.update(summation="exact", elastic="fixed", checkpoint_every=3, tol=1e-7)
    driver = MMADriver(**given)
    declared = {o.name for o in driver_options()}
    assert declared == set(OPTIONS) - {"fmin", "fmax", "callback", "comm"}
    for name in declared:
        expected = given.get(name, OPTIONS[name].default)
        assert driver.options[name] == expected, name
    seen = {}
    real = driver_module.minimize

    def spying(*args, **kwargs):
        seen.update(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(driver_module, "minimize", spying)
    problems.solve(problems.paraboloid, driver)
    assert {name: seen[name] for name in given} == given
    assert driver.result.optimize_result.method == "ccsa"


def test_listed_as_installed_driver():
    """`openmdao list_installed` finds the driver through the entry point group."""
    from openmdao.utils.entry_points import list_installed

    listed = list_installed(["driver"], includes=["asymopt_driver"])["driver"]
    assert [(entry[0], entry[3]) for entry in listed] == [("MMADriver", "asymopt_driver.openmdao")]


# The OpenMDAO tutorial's examples as the doctest builder runs them, with the
# import of mpi4py failing: OpenMDAO then hands every component its serial
# stand-in communicator. The test command installs mpi4py, which would hide a
# run that needs it.
TUTORIAL_WITHOUT_MPI4PY = """
import doctest, sys
import numpy as np

class NoMPI4Py:
    def find_spec(self, name, path=None, target=None):
        if name == "mpi4py" or name.startswith("mpi4py."):
            raise ImportError("mpi4py is blocked by this test")

sys.meta_path.insert(0, NoMPI4Py())
np.set_printoptions(precision=6, suppress=True)
page = sys.argv[1]
test = doctest.DocTestParser().get_doctest(open(page).read(), {}, page, page, 0)
runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
runner.run(test)
import openmdao.utils.mpi
assert openmdao.utils.mpi.MPI is None and "mpi4py" not in sys.modules
print("failed", runner.failures, "of", runner.tries)
"""


def test_tutorial_runs_without_mpi4py(tmp_path):
    import subprocess
    import sys

    page = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "tutorials", "openmdao.rst")
    env = {key: value for key, value in os.environ.items() if key != "OPENMDAO_USE_MPI"}
    run = subprocess.run(
        [sys.executable, "-c", TUTORIAL_WITHOUT_MPI4PY, os.path.abspath(page)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr[-3000:]
    last = run.stdout.strip().splitlines()[-1].split()
    assert last[:2] == ["failed", "0"] and int(last[3]) > 40, run.stdout[-3000:]
