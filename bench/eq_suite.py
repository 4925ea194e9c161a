"""asymopt's driver against SciPy and NLopt on problems with equality constraints.

Runs, in one process, every problem of ``bench/eq_problems.py`` (Hock-Schittkowski
problems with equality constraints, some with inequalities or ranges as well) with

* the driver's default and its modes (``method="mma"``, ``"ccsa"``, ``"auto"``, and
  each subproblem solver where the driver has the ``subproblem`` keyword), given the
  two-sided limits through ``fmin``/``fmax`` where the driver has ``fmin``, else as a
  user of a driver without it would: every equality and range as two inequalities;
* SciPy's SLSQP ({'type': 'eq'} and {'type': 'ineq'} constraints) and trust-constr
  (one ``NonlinearConstraint`` with the two-sided limits, quasi-Newton Hessians);
* NLopt's SLSQP (equality and inequality constraints) and NLopt's augmented
  Lagrangian (``LD_AUGLAG``) around its MMA,

all from the problem's published start with the same budget of evaluations.

Counting: one evaluation per call of the objective (the constraints at the same
point come with it). A run *solves* a problem when the point the method returns
has an objective within RTOL * max(1, |f*|) of the verified optimum f* and no
constraint limit or bound violated by more than CTOL. A run that does not solve
its problem but ends feasible at a point whose KKT residual (``kkt_residual`` of
``bench/problem_checks.py``) is at most KKT_TOL ends at *another KKT point*.

Usage: bash bench/eq_suite.sh (installs the package, NLopt and SciPy into .venv), or
       python bench/eq_suite.py [--json OUT.json] [--readme bench/README.md]
       [--problems HS6,HS7] [--methods 'SciPy SLSQP,asymopt default'] [--budget 3000]
"""

import argparse
import importlib.util
import pathlib
import sys
import time

import asymopt_driver
import eq_problems
import nlopt
import numpy as np
import suite_runner
from readme_sections import markers
from scipy.optimize import Bounds, NonlinearConstraint
from suite_runner import CTOL, RTOL, BudgetSpent, cell, driver_parameters

KKT_TOL = 1e-4
HERE = pathlib.Path(__file__).resolve().parent
BEGIN, END = markers("bench/eq_suite.py")


def known_methods():
    """The driver's methods (in its option table, or beside minimize in older versions)."""
    where = getattr(asymopt_driver, "options", asymopt_driver.driver)
    return getattr(where, "METHODS", ("auto",))


def driver_modes():
    """The driver's configurations to run: label -> keyword arguments of minimize."""
    parameters = driver_parameters()
    modes = {"asymopt default": {}}
    methods = ["mma", "ccsa"]
    if "auto" in known_methods():
        methods.append("auto")
    solvers = [None]
    if "subproblem" in parameters:
        solvers = ["dual"]
        if importlib.util.find_spec("asymopt_ipm") is not None:
            solvers.append("interior")
    for method in methods:
        for solver in solvers:
            options = dict(method=method)
            label = f"asymopt {method}"
            if solver is not None:
                options["subproblem"] = solver
                label += f" ({solver})"
            modes[label] = options
    return modes


def driver_defaults():
    names = ("method", "subproblem", "elastic", "c", "tol", "xtol_rel", "ftol_rel", "ctol")
    return suite_runner.driver_defaults(names)


class Recorder(suite_runner.Evaluations):
    """Wraps a problem's evaluation: records f, the largest violation of the limits
    and the point of every evaluation, serves every method's callbacks from one
    evaluation per point, and stops a run that goes past the budget."""

    def __init__(self, problem, budget):
        self.problem = problem
        self.budget = budget
        self.fun, self.maxcv, self.points = [], [], []
        self._x = None
        self._value = None

    def _at(self, x):
        x = np.array(x, dtype=float)
        if self._x is None or not np.array_equal(self._x, x):
            self._x = x
            self._value = self.problem.evaluate(x)
        return self._value

    def _count(self, x):
        """One evaluation of the objective at x (what every method's count is)."""
        if len(self.fun) >= self.budget:
            raise BudgetSpent
        value = self._at(x)
        p = self.problem
        fval = value[2]
        violation = max(0.0, np.max(fval - p.fmax, initial=0.0), np.max(p.fmin - fval, initial=0.0))
        self.fun.append(value[0])
        self.maxcv.append(float(violation))
        self.points.append(self._x)
        return value

    # asymopt's driver: with the two-sided limits, or every limit one row <= 0.
    def evaluate(self, x):
        return self._count(x)

    def split_evaluate(self, x):
        self._count(x)
        return self.problem.split_evaluate(x)

    # SciPy: objective calls count; gradients and constraints reuse the evaluation.
    def objective(self, x):
        return self._count(x)[0]

    def gradient(self, x):
        return self._at(x)[1]

    def constraints(self, x):
        return self._at(x)[2]

    def jacobian(self, x):
        return self._at(x)[3]

    # NLopt: equalities f_i - fmax_i = 0, every other finite limit one row <= 0.
    def nlopt_objective(self, x, grad):
        try:
            f0, df0dx, _, _ = self._count(x)
        except BudgetSpent:
            raise nlopt.ForcedStop from None
        if grad.size > 0:
            grad[:] = df0dx
        return float(f0)

    def nlopt_rows(self, rows, signs, limits):
        def fill(result, x, grad):
            _, _, fval, dfdx = self._at(x)
            result[:] = signs * (fval[rows] - limits)
            if grad.size > 0:
                grad[:] = signs[:, None] * dfdx[rows]

        return fill


def run_driver(p, rec, options):
    if "fmin" in driver_parameters():
        return suite_runner.run_driver(p, rec, rec.evaluate, options, fmin=p.fmin, fmax=p.fmax)
    return suite_runner.run_driver(p, rec, rec.split_evaluate, options)


def run_slsqp(p, rec):
    return suite_runner.run_scipy(
        p, rec, rec.objective, rec.gradient, bounds=list(zip(p.xmin, p.xmax)),
        constraints=eq_problems.scipy_constraints(p, rec.constraints, rec.jacobian),
        method="SLSQP", options=dict(maxiter=rec.budget, ftol=1e-10),
    )  # fmt: skip


def run_trust_constr(p, rec):
    constraint = NonlinearConstraint(rec.constraints, p.fmin, p.fmax, jac=rec.jacobian)
    return suite_runner.run_scipy(
        p, rec, rec.objective, rec.gradient, bounds=Bounds(p.xmin, p.xmax),
        constraints=[constraint], method="trust-constr",
        options=dict(maxiter=rec.budget, gtol=1e-10, xtol=1e-12),
    )  # fmt: skip


def nlopt_constraints(opt, p, rec):
    eq = np.flatnonzero(p.fmin == p.fmax)
    rows, signs, limits = p.split_rows()
    keep = ~np.isin(rows, eq)
    if eq.size:
        opt.add_equality_mconstraint(
            rec.nlopt_rows(eq, np.ones(eq.size), p.fmax[eq]), [1e-10] * eq.size
        )
    if keep.any():
        opt.add_inequality_mconstraint(
            rec.nlopt_rows(rows[keep], signs[keep], limits[keep]), [1e-10] * int(keep.sum())
        )


def run_nlopt(p, rec, algorithm, local=None):
    add_constraints = lambda opt: nlopt_constraints(opt, p, rec)  # noqa: E731
    return suite_runner.run_nlopt(p, rec, algorithm, add_constraints, local)


def solver_table():
    methods = suite_runner.driver_methods(driver_modes(), run_driver)
    methods["SciPy SLSQP"] = run_slsqp
    methods["SciPy trust-constr"] = run_trust_constr
    methods["NLopt SLSQP"] = lambda p, rec: run_nlopt(p, rec, nlopt.LD_SLSQP)
    methods["NLopt AUGLAG+MMA"] = lambda p, rec: run_nlopt(p, rec, nlopt.LD_AUGLAG, nlopt.LD_MMA)
    return methods


def judge(p, rec, x, stop, seconds):
    return suite_runner.judge(p, rec, x, stop, seconds, eq_problems.kkt_residual, KKT_TOL)


def run_suite(problems, budget, only=()):
    def describe(p):
        return dict(
            problem=p.name, n=p.n, m=p.m, equalities=p.equalities, ranges=p.ranges,
            inequalities=p.inequalities, f_opt=p.f_opt,
        )  # fmt: skip

    def line(p, label, row):
        verdict = "solved" if row["solved"] else "KKT" if row["other_kkt"] else "FAILED"
        return (
            f"{p.name:6s} {label:26s} {verdict:6s} evals {row['evals']:5d} "
            f"to 1e-4 {str(row['evals_to_tol']):>5s} f {row['final_f']:.10g} "
            f"viol {row['final_violation']:.1e} kkt {row['final_kkt']:.1e} "
            f"({row['stop'][:60]})"
        )

    return suite_runner.run_suite(
        problems,
        suite_runner.only(solver_table(), only),
        lambda p: Recorder(p, budget),
        describe,
        judge,
        line,
    )


# ----------------------------------------------------------------- report


def markdown(data):
    methods, problems, by = suite_runner.index(data)
    out = [BEGIN, "", "## Suite of problems with equality constraints", ""]
    defaults = suite_runner.defaults_text(data)
    given = (
        "given the limits through `fmin` and `fmax` (an equality as fmin = fmax)"
        if data["driver_has_fmin"]
        else "given every equality and range as two inequalities (this driver has no `fmin`)"
    )
    out += [
        f"Made by `{data['command']}` (`bash bench/eq_suite.sh` installs what it needs and "
        f"runs it; {data['minutes']:.1f} minutes; NLopt {data['versions']['nlopt']}, SciPy "
        f"{data['versions']['scipy']}). {len(problems)} Hock–Schittkowski problems with "
        "equality constraints (`bench/eq_problems.py`; some with inequalities or a range as "
        "well), each method from the published start with a budget of "
        f"{data['budget']} evaluations (calls of the objective). asymopt's driver is "
        f"{given}; its defaults: {defaults}. SciPy's SLSQP gets {{'type': 'eq'}} and "
        "{'type': 'ineq'} constraints (ftol 1e-10), trust-constr one `NonlinearConstraint` "
        "with the two-sided limits (quasi-Newton Hessians, gtol 1e-10, xtol 1e-12), NLopt's "
        "SLSQP equality and inequality constraints, NLopt's augmented Lagrangian "
        "(`LD_AUGLAG`) the same constraints with its MMA (`LD_MMA`) as the subsidiary "
        "solver; NLopt with the driver's change tolerances (xtol_rel 1e-9, ftol_rel 1e-12). "
        f"**Solved**: the point the method returns is within {RTOL:g}·max(1, |f*|) of the "
        f"verified optimum f* with no constraint limit or bound violated by more than "
        f"{CTOL:g}. **Other KKT point**: not solved, but feasible within {CTOL:g} with a KKT "
        f"residual of at most {KKT_TOL:g} (a local minimum or another stationary point). "
        "The raw results are in `bench/eq_suite_results.json`.",
        "",
        "| method | solved | other KKT point | median evaluations to 1e-4 (solved problems) "
        "| not solved |",
        "|---|---:|---:|---:|---|",
    ]
    for method in methods:
        solved = [by[p, method] for p in problems if by[p, method]["solved"]]
        other = [p for p in problems if by[p, method]["other_kkt"]]
        failed = [
            p + (" (KKT)" if by[p, method]["other_kkt"] else "")
            for p in problems
            if not by[p, method]["solved"]
        ]
        median = suite_runner.median_to_tol(solved)
        out.append(
            f"| {method} | **{len(solved)}** / {len(problems)} | {len(other)} | {median} | "
            f"{', '.join(failed) or '—'} |"
        )
    reference, default = "SciPy SLSQP", data.get("default_label", "asymopt default")
    if reference in methods and default in methods:
        missed = [
            p for p in problems if by[p, reference]["solved"] and not by[p, default]["solved"]
        ]
        text = ", ".join(
            p + (" (another KKT point)" if by[p, default]["other_kkt"] else "") for p in missed
        )
        out += [
            "",
            f"Solved by {reference} but not by the driver's default ({default}): {text or 'none'}.",
        ]
    out += [
        "",
        f"Evaluations to {RTOL:g} per problem (✗: not solved, with the evaluation in "
        "parentheses when an earlier point was within the tolerance; K: ended at another "
        "KKT point; the failures are listed below):",
        "",
        "| problem | n | eq | ineq | range | f* | " + " | ".join(methods) + " |",
        "|---|---:|---:|---:|---:|---:|" + "---:|" * len(methods),
    ]
    out += suite_runner.evaluations_rows(
        problems,
        methods,
        by,
        lambda r: (
            [str(r[k]) for k in ("n", "equalities", "inequalities", "ranges")]
            + [f"{r['f_opt']:.10g}"]
        ),
        lambda r: "K" if r["other_kkt"] else "✗",
    )
    out += [
        "",
        "Runs that did not solve their problem:",
        "",
        "| problem | method | final f | f* | final violation | KKT residual | evaluations | stop |",
        "|---|---|---:|---:|---:|---:|---:|---|",
    ]
    out += suite_runner.failure_rows(
        problems,
        methods,
        by,
        lambda r: [cell(r["final_kkt"], 2), str(r["evals"]), r["stop"][:60].replace("|", "/")],
    )
    out += ["", END]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    suite_runner.add_arguments(parser, HERE / "eq_suite_results.json", "asymopt ccsa,SciPy SLSQP")
    opts = parser.parse_args()

    started = time.perf_counter()
    problems, only = suite_runner.selection(opts, eq_problems)
    methods, rows = run_suite(problems, opts.budget, only)
    data = dict(
        command=" ".join(["python bench/eq_suite.py", *sys.argv[1:]]),
        budget=opts.budget,
        rtol=RTOL,
        ctol=CTOL,
        kkt_tol=KKT_TOL,
        driver_defaults=driver_defaults(),
        driver_has_fmin="fmin" in driver_parameters(),
        versions=suite_runner.versions(),
        methods=methods,
        rows=rows,
    )
    suite_runner.write_results(data, started, opts.json, opts.readme, markdown)
    for method in methods:
        mine = [r for r in rows if r["method"] == method]
        print(
            f"{method:26s} solved {sum(r['solved'] for r in mine)} / {len(problems)}, "
            f"another KKT point {sum(r['other_kkt'] for r in mine)}"
        )


if __name__ == "__main__":
    suite_runner.one_blas_thread()
    main()
