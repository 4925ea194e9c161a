"""What the benchmark suites of constrained problems share: the criterion of a solved
run, the run of every method on every problem with its record, the peers' runs
(NLopt, SciPy), the cells of the report and the writing of the results.

A suite (``bench/suite.py``: bounds and inequalities, ``bench/eq_suite.py``:
equality constraints) keeps its problems, its recorder of evaluations, how its
peers get the constraints and its report text; a new peer or a change of the
criterion goes here.

Counting: one evaluation per call of the objective (the constraints at the same
point come with it). A run *solves* a problem when the point the method returns
has an objective within RTOL * max(1, |f*|) of the verified optimum f* and a
largest violation of the constraints and bounds of at most CTOL. "Evaluations to
1e-4" is the first evaluation whose objective is at most f* + RTOL * max(1, |f*|)
with a largest violation of at most CTOL.
"""

import contextlib
import inspect
import json
import math
import os
import pathlib
import platform
import statistics
import sys
import time

import asymopt_driver
import nlopt
import numpy as np
import scipy
from peers import NLOPT_RESULTS
from readme_sections import write_section
from scipy.optimize import minimize as scipy_minimize

RTOL = 1e-4
CTOL = 1e-6
BUDGET = 3000


class BudgetSpent(Exception):
    """Raised by a recorder asked for an evaluation past the budget."""


class Evaluations:
    """The record of a run that a suite's recorder keeps: ``fun``, ``maxcv`` and
    ``points`` of every evaluation, in order."""

    fun: list
    maxcv: list
    points: list

    def best_point(self):
        """The lowest objective among the evaluations within CTOL, else the last point."""
        feasible = [k for k, cv in enumerate(self.maxcv) if cv <= CTOL]
        if not feasible:
            return self.points[-1] if self.points else None
        return self.points[min(feasible, key=lambda k: self.fun[k])]

    def first_within(self, target, scale=1.0):
        """The count of the first evaluation within CTOL with fun * scale <= target
        (None when there is none)."""
        return next(
            (
                k + 1
                for k, (f, cv) in enumerate(zip(self.fun, self.maxcv))
                if cv <= CTOL and f * scale <= target
            ),
            None,
        )


@contextlib.contextmanager
def quiet_stdout():
    """Sends the process's standard output (the core's warnings of the dual solver
    included) to /dev/null while the block runs."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def one_blas_thread():
    """Restarts the interpreter with NumPy's BLAS on one thread, as the driver's step
    runs on one: BLAS threads that spin after the user's matrix product would count
    in the process's CPU time of the optimizer. The variable is read when NumPy
    loads, hence the restart."""
    if os.environ.get("OPENBLAS_NUM_THREADS") != "1":
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
        os.execv(sys.executable, [sys.executable, *sys.argv])


# ------------------------------------------------------------ the driver


def driver_parameters():
    return inspect.signature(asymopt_driver.minimize).parameters


def driver_defaults(names):
    """The driver's defaults of those of the keyword arguments it has."""
    parameters = driver_parameters()
    return {k: parameters[k].default for k in names if k in parameters}


def run_driver(p, rec, evaluate, options, **limits):
    """The driver from p's start with the recorder's budget of evaluations and steps."""
    try:
        result = asymopt_driver.minimize(
            evaluate, p.x0, p.xmin, p.xmax, maxfev=rec.budget, maxiter=rec.budget,
            **limits, **options,
        )  # fmt: skip
    except BudgetSpent:  # a driver that counts trials it does not report
        return rec.best_point(), "budget"
    return result.x, result.stop


def driver_methods(modes, run):
    """label -> run(p, rec) of each of the driver's modes (label -> keyword arguments)."""
    return {label: (lambda p, rec, o=options: run(p, rec, o)) for label, options in modes.items()}


# ------------------------------------------------------------ the peers


def run_nlopt(p, rec, algorithm, add_constraints, local=None):
    """NLopt's algorithm (around the subsidiary algorithm local, if any) from p's start
    with the driver's default change tolerances; add_constraints(opt) gives it p's
    constraints through the recorder."""
    opt = nlopt.opt(algorithm, p.n)
    opt.set_lower_bounds(p.xmin)
    opt.set_upper_bounds(p.xmax)
    opt.set_min_objective(rec.nlopt_objective)
    add_constraints(opt)
    opt.set_maxeval(rec.budget)
    # The driver's default change tolerances.
    opt.set_xtol_rel(1e-9)
    opt.set_ftol_rel(1e-12)
    if local is not None:
        inner = nlopt.opt(local, p.n)
        inner.set_xtol_rel(1e-9)
        inner.set_ftol_rel(1e-12)
        opt.set_local_optimizer(inner)
    try:
        x = opt.optimize(p.x0.copy())
        stop = NLOPT_RESULTS.get(opt.last_optimize_result(), "other")
    except nlopt.ForcedStop:
        x, stop = rec.best_point(), "budget"
    except nlopt.RoundoffLimited:
        x, stop = rec.best_point(), "roundoff_limited"
    return x, stop


def run_scipy(p, rec, objective, gradient, **arguments):
    """SciPy's minimize from p's start; the recorder's objective raises BudgetSpent
    past the budget, and the run then returns the last point evaluated."""
    try:
        r = scipy_minimize(objective, p.x0.copy(), jac=gradient, **arguments)
    except BudgetSpent:
        return rec.points[-1], "budget"
    return r.x, r.message


# ------------------------------------------------------------ runs and their record


def judge(p, rec, x, stop, seconds, kkt_residual=None, kkt_tol=None):
    """The record of a run that returned x: solved (the criterion above), the
    evaluations to the tolerance, the final objective and violation; with
    kkt_residual(p, x), also the KKT residual at x and whether an unsolved run
    ended feasible with a residual of at most kkt_tol (another KKT point)."""
    tol = RTOL * max(1.0, abs(p.f_opt))
    reach = rec.first_within(p.f_opt + tol)
    final_f, violation, kkt = float("nan"), float("nan"), float("nan")
    if x is not None:
        x = np.asarray(x, dtype=float)
        with np.errstate(all="ignore"):
            try:
                final_f = p.evaluate(x)[0]
                violation = p.violation(x)
                if kkt_residual is not None:
                    kkt = kkt_residual(p, x)
            except (ValueError, OverflowError, ZeroDivisionError):
                pass
    solved = bool(abs(final_f - p.f_opt) <= tol and violation <= CTOL)
    row = dict(solved=solved)
    if kkt_residual is not None:
        row["other_kkt"] = bool(not solved and violation <= CTOL and kkt <= kkt_tol)
    row.update(evals=len(rec.fun), evals_to_tol=reach, final_f=final_f)
    row["final_violation"] = violation
    if kkt_residual is not None:
        row["final_kkt"] = kkt
    row.update(
        below_optimum=bool(final_f < p.f_opt - tol and violation <= CTOL),
        stop=str(stop),
        seconds=seconds,
    )
    return row


def run_suite(problems, methods, recorder, describe, judged, line):
    """Every method (label -> run(p, rec) -> (x, stop)) on every problem, each run with
    a fresh recorder(p); a run that fails with an error is a failed run. A row is
    describe(p), the method's label and judged(p, rec, x, stop, seconds); line(p,
    label, row) is printed for it."""
    rows = []
    for p in problems:
        for label, run in methods.items():
            started = time.perf_counter()
            rec = recorder(p)
            try:
                with np.errstate(all="ignore"), quiet_stdout():
                    x, stop = run(p, rec)
            except Exception as exc:  # a method that fails with an error is a failed run
                x, stop = rec.best_point(), f"error: {type(exc).__name__}: {exc}"
            row = dict(describe(p), method=label)
            row.update(judged(p, rec, x, stop, time.perf_counter() - started))
            rows.append(row)
            print(line(p, label, row), flush=True)
            if row["below_optimum"]:
                print(f"  !! {label} found a feasible point below the recorded optimum")
    return list(methods), rows


def only(methods, labels):
    """The methods of the given labels, all of them when there are none."""
    return {label: methods[label] for label in labels} if labels else methods


# ------------------------------------------------------------ the report


def add_arguments(parser, results, example):
    """The options every suite takes; results is the default JSON file, example a
    value of --methods."""
    parser.add_argument("--json", default=str(results))
    parser.add_argument("--readme", default=str(results.parent / "README.md"), help="'' to skip")
    parser.add_argument("--problems", default="", help="comma-separated names (default all)")
    parser.add_argument("--methods", default="", help=f"comma-separated labels, e.g. '{example}'")
    parser.add_argument("--budget", type=int, default=BUDGET)


def selection(opts, collection):
    """(problems, labels): the problems of the collection (a module with PROBLEMS and
    BY_NAME) named by --problems, all when none is, and the labels of --methods."""
    problems = collection.PROBLEMS
    if opts.problems:
        problems = [collection.BY_NAME[name] for name in opts.problems.split(",")]
    return problems, [label for label in opts.methods.split(",") if label]


def versions():
    return dict(
        nlopt=nlopt.__version__,
        scipy=scipy.__version__,
        numpy=np.__version__,
        python=platform.python_version(),
    )


def cell(value, digits=3):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "—"
    if isinstance(value, float):
        return f"{value:.{digits}g}"
    return str(value)


def evaluations_cell(r, failed="✗"):
    """The evaluations to the tolerance of run r; failed (with the evaluation in
    parentheses when an earlier point was within the tolerance) when not solved."""
    mark = cell(r["evals_to_tol"])
    if not r["solved"]:
        mark = failed if r["evals_to_tol"] is None else f"{failed} ({mark})"
    return mark


def index(data):
    """(methods, problems, by): the labels, the problem names in the order run, and
    the row of each (problem, method)."""
    rows = data["rows"]
    problems = list(dict.fromkeys(r["problem"] for r in rows))
    return data["methods"], problems, {(r["problem"], r["method"]): r for r in rows}


def defaults_text(data):
    return ", ".join(f"{k} = {v!r}" for k, v in data["driver_defaults"].items())


def median_to_tol(solved):
    """The median evaluations to the tolerance of the solved runs that reached it."""
    reach = [r["evals_to_tol"] for r in solved if r["evals_to_tol"] is not None]
    return cell(statistics.median(reach)) if reach else "—"


def evaluations_rows(problems, methods, by, columns, failed=lambda r: "✗"):
    """One table row per problem: its name, columns(its first row), then the
    evaluations_cell of every method (failed(r) the mark of an unsolved run r)."""
    out = []
    for p in problems:
        cells = [evaluations_cell(by[p, method], failed(by[p, method])) for method in methods]
        out.append("| " + " | ".join([p, *columns(by[p, methods[0]]), *cells]) + " |")
    return out


def failure_rows(problems, methods, by, columns):
    """One table row per run that did not solve its problem: problem, method, final f,
    f*, final violation, then columns(r)."""
    out = []
    for p in problems:
        for method in methods:
            r = by[p, method]
            if not r["solved"]:
                first = [p, method, f"{r['final_f']:.8g}", f"{r['f_opt']:.8g}"]
                cells = [*first, cell(r["final_violation"], 2), *columns(r)]
                out.append("| " + " | ".join(cells) + " |")
    return out


def finite_or_null(value):
    """The data with NaN and infinities as null (JSON has no such numbers)."""
    if isinstance(value, dict):
        return {k: finite_or_null(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite_or_null(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def write_results(data, started, json_path, readme, markdown):
    """Adds the minutes since started to data, writes it to json_path and, unless
    readme is '', markdown(data) to its section of that file."""
    data["minutes"] = (time.perf_counter() - started) / 60.0
    pathlib.Path(json_path).write_text(
        json.dumps(finite_or_null(data), indent=1, default=str, allow_nan=False) + "\n"
    )
    if readme:
        write_section(readme, markdown(data))
