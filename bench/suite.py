"""asymopt's driver against NLopt and SciPy on a suite of smooth constrained problems.

Runs, in one process:

1. every problem of ``bench/suite_problems.py`` (Hock-Schittkowski problems with
   bounds and inequality constraints, four engineering designs) with the
   driver's modes that exist (plain ``method="mma"``, conservative
   ``method="ccsa"``, ``method="auto"``, the plain mode with fixed elastic
   costs, and the driver's defaults), NLopt's MMA and CCSAQ, and SciPy's
   SLSQP, all with the same budget of evaluations;
2. the MBB beam of ``examples/topology.py`` with the driver's modes, as the
   example runs it;
3. the driver's optimizer time per evaluation at n = 1e6, m = 1 on a separable
   problem, the plain, conservative and automatic modes side by side.

Counting: one evaluation per call of the objective, as NLopt counts them (the
constraints at the same point come with it). Criterion: a run *solves* a
problem when the point the method returns has an objective within
RTOL * max(1, |f*|) of the verified optimum f* and a largest violation of
the constraints and bounds of at most CTOL. "Evaluations to 1e-4" is the
first evaluation whose objective is at most f* + RTOL * max(1, |f*|) with a
largest constraint violation of at most CTOL.

Usage: bash bench/suite.sh (installs the package, NLopt and SciPy into .venv), or
       python bench/suite.py [--json OUT.json] [--readme bench/README.md]
       [--problems HS1,HS2] [--budget 3000] [--no-topology] [--no-timing]
"""

import argparse
import os
import pathlib
import sys
import time

import asymopt_driver
import nlopt
import numpy as np
import peers
import suite_problems
import suite_runner
from readme_sections import markers
from suite_runner import CTOL, RTOL, BudgetSpent, cell, quiet_stdout

HERE = pathlib.Path(__file__).resolve().parent
BEGIN, END = markers("bench/suite.py")


def known_methods():
    """The driver's methods (in its option table, or beside minimize in older versions)."""
    where = getattr(asymopt_driver, "options", asymopt_driver.driver)
    return getattr(where, "METHODS", ())


def driver_modes():
    """The driver's modes that this version of minimize has: label -> keyword arguments."""
    parameters = suite_runner.driver_parameters()
    modes = {}
    if "method" in parameters:
        modes["asymopt mma"] = dict(method="mma")
        modes["asymopt ccsa"] = dict(method="ccsa")
        if "auto" in known_methods():
            modes["asymopt auto"] = dict(method="auto")
    if "elastic" in parameters:
        modes["asymopt mma, fixed c"] = dict(method="mma", elastic="fixed")
    modes["asymopt default"] = {}
    return modes


def driver_defaults():
    names = ("method", "elastic", "c", "c_max", "tol", "xtol_rel", "ftol_rel", "maxinner")
    return suite_runner.driver_defaults(names)


class Recorder(peers.Recorder, suite_runner.Evaluations):
    """peers.Recorder that also serves SciPy, keeps every evaluated point and
    stops a SciPy run at the budget."""

    def __init__(self, problem, budget):
        super().__init__(problem)
        self.budget = budget
        self.points = []
        self._point = None
        self.cpu = 0.0  # CPU time of the process inside evaluate

    def _record(self, value):
        self.fun.append(float(value[0]))
        self.maxcv.append(float(max(0.0, np.max(value[2], initial=0.0))))
        self.points.append(self._point)

    def evaluate(self, x):
        self._point = np.array(x, dtype=float)
        started = time.process_time()
        value = super().evaluate(x)
        self.cpu += time.process_time() - started
        return value

    def nlopt_objective(self, x, grad):
        self._point = x.copy()
        return super().nlopt_objective(x, grad)

    def scipy_objective(self, x):
        if len(self.fun) >= self.budget:
            raise BudgetSpent
        started = time.perf_counter()
        self._point = np.array(x, dtype=float)
        value = self._at(self._point)
        self._record(value)
        self.seconds += time.perf_counter() - started
        return value[0]

    def scipy_gradient(self, x):
        return self._at(np.asarray(x, dtype=float))[1]

    def scipy_constraints(self, x):
        return -self._at(np.asarray(x, dtype=float))[2]

    def scipy_jacobian(self, x):
        return -self._at(np.asarray(x, dtype=float))[3]


def run_driver(problem, rec, options):
    return suite_runner.run_driver(problem, rec, rec.evaluate, options)


def run_nlopt(problem, rec, algorithm):
    def add_constraints(opt):
        if problem.m:
            opt.add_inequality_mconstraint(rec.nlopt_constraints, [1e-10] * problem.m)

    return suite_runner.run_nlopt(problem, rec, algorithm, add_constraints)


def run_slsqp(problem, rec):
    constraints = []
    if problem.m:
        constraints = [
            dict(type="ineq", fun=rec.scipy_constraints, jac=rec.scipy_jacobian)
        ]  # fmt: skip
    return suite_runner.run_scipy(
        problem, rec, rec.scipy_objective, rec.scipy_gradient,
        bounds=list(zip(problem.xmin, problem.xmax)), constraints=constraints,
        method="SLSQP", options=dict(maxiter=rec.budget, ftol=1e-10),
    )  # fmt: skip


def solver_table():
    methods = suite_runner.driver_methods(driver_modes(), run_driver)
    methods["NLopt MMA"] = lambda p, rec: run_nlopt(p, rec, nlopt.LD_MMA)
    methods["NLopt CCSAQ"] = lambda p, rec: run_nlopt(p, rec, nlopt.LD_CCSAQ)
    methods["SciPy SLSQP"] = run_slsqp
    return methods


def run_suite(problems, budget, only=()):
    def line(p, label, row):
        return (
            f"{p.name:16s} {label:21s} {'solved' if row['solved'] else 'FAILED':6s} "
            f"evals {row['evals']:5d} to 1e-4 {str(row['evals_to_tol']):>5s} "
            f"f {row['final_f']:.10g} viol {row['final_violation']:.1e} ({row['stop']})"
        )

    return suite_runner.run_suite(
        problems,
        suite_runner.only(solver_table(), only),
        lambda p: Recorder(p, budget),
        lambda p: dict(problem=p.name, n=p.n, m=p.m, f_opt=p.f_opt),
        suite_runner.judge,
        line,
    )


def run_topology(nelx=90, nely=30):
    """The example's MBB beam and settings (maxiter 100, xtol_rel 1e-3) per driver mode."""
    modes = {k: v for k, v in driver_modes().items() if "fixed" not in k}
    runs = {}
    for label, options in modes.items():
        beam = peers.Topology(nelx, nely)
        scale = beam.beam.analyse(beam.beam.physical(beam.x0))[0]
        rec = Recorder(beam, 10**9)
        started = time.perf_counter()
        with quiet_stdout():
            result = asymopt_driver.minimize(
                rec.evaluate, beam.x0, 0.0, 1.0, maxiter=100, xtol_rel=1e-3, **options
            )
        runs[label] = dict(
            rec=rec,
            compliance=float(result.fun) * scale,
            violation=float(result.maxcv),
            nfev=int(result.nfev),
            nit=int(result.nit),
            stop=result.stop,
            seconds=time.perf_counter() - started,
            scale=scale,
        )
        print(
            f"topology {nelx}x{nely} {label:16s} compliance {runs[label]['compliance']:.6g} "
            f"evals {result.nfev} ({result.stop})",
            flush=True,
        )
    plain = runs.get("asymopt mma", runs["asymopt default"])
    target = plain["compliance"] * (1.0 + 1e-3)
    rows = []
    for label, r in runs.items():
        rec = r.pop("rec")
        reach = rec.first_within(target, r["scale"])
        rows.append(
            dict(
                method=label,
                mesh=f"{nelx}x{nely}",
                evals_to_plain_1e3=reach,
                compliance_to_plain=r["compliance"] / plain["compliance"],
                **r,
            )
        )
    return rows


def run_timing(n=1_000_000, evals=15, repeats=3):
    """Optimizer time per evaluation: the time of a run minus the time in evaluate,
    as CPU time of the process (less disturbed by other work on the machine than the
    wall time, which is recorded too); the best of the repeats, modes interleaved."""
    modes = {
        k: v
        for k, v in driver_modes().items()
        if k in ("asymopt mma", "asymopt ccsa", "asymopt auto")
    }
    modes = modes or {"asymopt default": {}}
    problem = peers.Separable(n, 1)
    load = " ".join(f"{v:.1f}" for v in os.getloadavg())
    runs = {label: [] for label in modes}
    for _ in range(repeats):
        for label, options in modes.items():
            rec = Recorder(problem, evals)
            wall, cpu = time.perf_counter(), time.process_time()
            with quiet_stdout():
                asymopt_driver.minimize(
                    rec.evaluate,
                    problem.x0,
                    problem.xmin,
                    problem.xmax,
                    tol=0.0,
                    xtol_rel=0.0,
                    ftol_rel=0.0,
                    maxfev=evals,
                    maxiter=evals,
                    **options,
                )
            cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
            count = len(rec.fun)
            runs[label].append(
                dict(
                    evals=count,
                    optimizer_cpu_ms=1e3 * (cpu - rec.cpu) / count,
                    optimizer_wall_ms=1e3 * (wall - rec.seconds) / count,
                    user_cpu_ms=1e3 * rec.cpu / count,
                )
            )
            print(
                f"timing n={n} {label:16s} optimizer {runs[label][-1]['optimizer_cpu_ms']:9.2f} "
                f"ms CPU ({runs[label][-1]['optimizer_wall_ms']:9.2f} ms wall) / evaluation",
                flush=True,
            )
    rows = []
    for label, done in runs.items():
        best = min(done, key=lambda r: r["optimizer_cpu_ms"])
        rows.append(
            dict(
                method=label,
                n=n,
                m=1,
                **best,
                best_wall_ms=min(r["optimizer_wall_ms"] for r in done),
                load_average=load,
                repeats=done,
            )
        )
    for row in rows:
        row["ratio_to_plain"] = row["optimizer_cpu_ms"] / rows[0]["optimizer_cpu_ms"]
    return rows


# ----------------------------------------------------------------- report


def markdown(data):
    methods, problems, by = suite_runner.index(data)
    out = [BEGIN, "", "## Suite of constrained problems", ""]
    defaults = suite_runner.defaults_text(data)
    out += [
        f"Made by `{data['command']}` (`bash bench/suite.sh` installs what it needs and "
        f"runs it; {data['minutes']:.1f} minutes; asymopt's driver "
        f"defaults: {defaults}; NLopt {data['versions']['nlopt']}, SciPy "
        f"{data['versions']['scipy']}). {len(problems)} problems "
        f"(`bench/suite_problems.py`: Hock–Schittkowski problems with bounds and inequality "
        f"constraints, and four engineering designs), each method from the problem's start "
        f"with a budget of {data['budget']} evaluations. An evaluation is a call of the "
        "objective (NLopt's count; the constraints at the same point come with it). "
        f"**Solved**: the point the method returns is within {RTOL:g}·max(1, |f*|) of the "
        f"verified optimum f* with no constraint or bound violated by more than {CTOL:g}. "
        f"**Evaluations to {RTOL:g}**: the first evaluation with f ≤ f* + {RTOL:g}·max(1, |f*|) "
        f"and violation ≤ {CTOL:g}. NLopt and the driver run with the driver's change "
        "tolerances (xtol_rel 1e-9, ftol_rel 1e-12), SLSQP with ftol 1e-10. The raw results "
        "are in `bench/suite_results.json`.",
        "",
        "| method | solved | median evaluations to 1e-4 (solved problems) | reached 1e-4 at "
        "some evaluation | not solved |",
        "|---|---:|---:|---:|---|",
    ]
    for method in methods:
        solved = [by[p, method] for p in problems if by[p, method]["solved"]]
        failed = [p for p in problems if not by[p, method]["solved"]]
        median = suite_runner.median_to_tol(solved)
        reached = sum(by[p, method]["evals_to_tol"] is not None for p in problems)
        out.append(
            f"| {method} | **{len(solved)}** / {len(problems)} | {median} | {reached} | "
            f"{', '.join(failed) or '—'} |"
        )
    out += [
        "",
        f"Evaluations to {RTOL:g} per problem (✗: not solved, with the evaluation in "
        "parentheses when an earlier point was within the tolerance; the failures are "
        "listed below):",
        "",
        "| problem | n | m | f* | " + " | ".join(methods) + " |",
        "|---|---:|---:|---:|" + "---:|" * len(methods),
    ]
    out += suite_runner.evaluations_rows(
        problems, methods, by, lambda r: [str(r["n"]), str(r["m"]), f"{r['f_opt']:.10g}"]
    )
    local = [
        q for q in suite_problems.PROBLEMS if q.name in problems and "local minimum" in q.source
    ]
    if local:
        out += [
            "",
            "Problems with a second, local minimum (a KKT point that a method may "
            "rightly converge to; it counts as not solved): "
            + "; ".join(f"{q.name}: {q.source.split('; ')[-1]}" for q in local)
            + ".",
        ]
    out += [
        "",
        "Runs that did not solve their problem:",
        "",
        "| problem | method | final f | f* | final violation | evaluations | "
        "evaluations to 1e-4 | stop |",
        "|---|---|---:|---:|---:|---:|---:|---|",
    ]
    out += suite_runner.failure_rows(
        problems, methods, by, lambda r: [str(r["evals"]), cell(r["evals_to_tol"]), r["stop"][:60]]
    )
    if data.get("topology"):
        rows = data["topology"]
        out += [
            "",
            f"### MBB beam ({rows[0]['mesh']} elements, `examples/topology.py`)",
            "",
            "As the example runs it: start 0.5, maxiter 100, xtol_rel 1e-3, other options "
            "the driver's defaults. The plain mode's final compliance is the reference.",
            "",
            "| mode | final compliance | to plain's | evaluations | steps | evaluations to "
            "within 1e-3 of plain's final compliance | volume violation | stop |",
            "|---|---:|---:|---:|---:|---:|---:|---|",
        ]
        for r in rows:
            out.append(
                f"| {r['method']} | {r['compliance']:.6g} | {r['compliance_to_plain']:.4f} | "
                f"{r['nfev']} | {r['nit']} | {cell(r['evals_to_plain_1e3'])} | "
                f"{cell(r['violation'], 2)} | {r['stop']} |"
            )
    if data.get("timing"):
        rows = data["timing"]
        out += [
            "",
            f"### Optimizer time per evaluation, n = {rows[0]['n']:.0e}, m = 1".replace("e+0", "e"),
            "",
            "The separable problem of `bench/peers.py`, no stopping rule but the budget, "
            f"the modes interleaved in one run, best of {len(rows[0]['repeats'])}: the CPU "
            "time of a run minus the CPU time in the user's function, per evaluation (CPU "
            "time, as other work shares the machine: load average "
            f"{rows[0]['load_average']} when this part started; NumPy's BLAS on one thread).",
            "",
            "| mode | evaluations | optimizer CPU ms / evaluation | wall ms (best) | "
            "**ratio** to plain |",
            "|---|---:|---:|---:|---:|",
        ]
        for r in rows:
            out.append(
                f"| {r['method']} | {r['evals']} | {r['optimizer_cpu_ms']:.1f} | "
                f"{r['best_wall_ms']:.1f} | **{r['ratio_to_plain']:.2f}** |"
            )
    out += ["", END]
    return "\n".join(out) + "\n"


def main():
    suite_runner.one_blas_thread()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    suite_runner.add_arguments(parser, HERE / "suite_results.json", "asymopt ccsa,NLopt MMA")
    parser.add_argument("--no-topology", action="store_true")
    parser.add_argument("--no-timing", action="store_true")
    opts = parser.parse_args()

    started = time.perf_counter()
    problems, only = suite_runner.selection(opts, suite_problems)
    methods, rows = run_suite(problems, opts.budget, only)
    data = dict(
        command=" ".join(["python bench/suite.py", *sys.argv[1:]]),
        budget=opts.budget,
        rtol=RTOL,
        ctol=CTOL,
        driver_defaults=driver_defaults(),
        versions=suite_runner.versions(),
        methods=methods,
        rows=rows,
        topology=None if opts.no_topology else run_topology(),
        timing=None if opts.no_timing else run_timing(),
    )
    suite_runner.write_results(data, started, opts.json, opts.readme, markdown)
    for method in methods:
        solved = sum(r["solved"] for r in rows if r["method"] == method)
        print(f"{method:21s} solved {solved} / {len(problems)}")


if __name__ == "__main__":
    main()
