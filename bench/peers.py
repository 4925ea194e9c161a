"""asymopt's driver against NLopt's MMA and CCSAQ on the same problems.

Problems:

* ``separable``: minimise (1/n) sum_j c_j / x_j subject to m linear
  constraints (A x)_i / b_i - 1 <= 0 and 0.01 <= x <= 1, with c_j in [1, 2],
  A_ij in [0.5, 1.5] and b_i = 0.3 sum_j A_ij (the start x = 0.5 violates
  every constraint). Convex and separable, n = 1e3 .. 1e6, m = 1 and 10.
* ``topology``: the MBB beam of examples/topology.py (minimum compliance at
  volume fraction 0.5 with a density filter), at three mesh sizes.

Every method runs the same number of function evaluations (no other stop),
with every evaluation recorded. The reference objective f* of a problem is
the lowest objective among the evaluations of all methods whose largest
constraint violation is at most CTOL; a method reaches the tolerance at its
first evaluation with objective <= f* + RTOL |f*| and violation <= CTOL.
The optimizer time is the wall time of the run minus the time spent inside
the evaluation functions (the user's), divided by the number of evaluations.

Usage: python bench/peers.py --json OUT.json [--quick]
"""

import argparse
import importlib.util
import json
import pathlib
import time

import asymopt_driver
import nlopt
import numpy as np

RTOL = 1e-4
CTOL = 1e-6
ROOT = pathlib.Path(__file__).resolve().parent.parent


class Recorder:
    """Wraps a problem's evaluation: counts the evaluations, records f and the
    largest constraint violation of each, and sums the time spent on the
    user's side of the optimizer's interface (``seconds``)."""

    def __init__(self, problem):
        self.problem = problem
        self.fun, self.maxcv = [], []
        self.seconds = 0.0
        self._x = None
        self._value = None

    def _record(self, value):
        self.fun.append(float(value[0]))
        self.maxcv.append(float(max(0.0, np.max(value[2]))))

    def evaluate(self, x):
        """For asymopt's driver."""
        started = time.perf_counter()
        value = self.problem.evaluate(x)
        self._record(value)
        self.seconds += time.perf_counter() - started
        return value

    # NLopt asks for the objective and the constraints at the same point in two
    # calls; both are served by one evaluation, and the whole of both
    # callbacks (the copies into NLopt's arrays included) is the user's time.
    # Every objective call counts as one evaluation, as NLopt counts them
    # (a call at the point of the previous one reuses its values).
    def _at(self, x):
        if self._x is None or not np.array_equal(self._x, x):
            self._x = x.copy()
            self._value = self.problem.evaluate(x)
        return self._value

    def nlopt_objective(self, x, grad):
        started = time.perf_counter()
        value = self._at(x)
        self._record(value)
        f0, df0dx, _, _ = value
        if grad.size > 0:
            grad[:] = df0dx
        self.seconds += time.perf_counter() - started
        return float(f0)

    def nlopt_constraints(self, result, x, grad):
        started = time.perf_counter()
        _, _, fval, dfdx = self._at(x)
        result[:] = fval
        if grad.size > 0:
            grad[:] = dfdx
        self.seconds += time.perf_counter() - started


class Separable:
    def __init__(self, n, m, seed=1):
        rng = np.random.default_rng(seed + 17 * m + n)
        self.n, self.m = n, m
        self.c = rng.uniform(1.0, 2.0, n)
        self.A = rng.uniform(0.5, 1.5, (m, n))
        self.b = 0.3 * self.A.sum(axis=1)
        self.grad_constraints = self.A / self.b[:, None]
        self.x0 = np.full(n, 0.5)
        self.xmin, self.xmax = 0.01, 1.0

    def evaluate(self, x):
        f0 = float(np.sum(self.c / x)) / self.n
        df0dx = -self.c / (x * x) / self.n
        fval = self.A @ x / self.b - 1.0
        return f0, df0dx, fval, self.grad_constraints


class Topology:
    def __init__(self, nelx, nely):
        found = importlib.util.spec_from_file_location(
            "topology", ROOT / "examples" / "topology.py"
        )
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        self.beam = module.MBBBeam(nelx, nely, 0.5)
        self.n, self.m = self.beam.nel, 1
        self.x0 = np.full(self.n, 0.5)
        self.xmin, self.xmax = 0.0, 1.0
        scale, _ = self.beam.analyse(self.beam.physical(self.x0))
        self._evaluate = self.beam.evaluate_factory(scale)

    def evaluate(self, x):
        f0, df0dx, fval, dfdx = self._evaluate(x)
        return f0, np.asarray(df0dx), np.asarray(fval, dtype=float), np.atleast_2d(dfdx)


def run_asymopt(problem, evals):
    rec = Recorder(problem)
    started = time.perf_counter()
    result = asymopt_driver.minimize(
        rec.evaluate,
        problem.x0,
        problem.xmin,
        problem.xmax,
        tol=0.0,
        xtol_rel=0.0,
        ftol_rel=0.0,
        maxfev=evals,
        maxiter=evals,
    )
    total = time.perf_counter() - started
    return rec, total, f"driver: {result.stop}"


NLOPT_RESULTS = {
    getattr(nlopt, name): name.lower()
    for name in (
        "SUCCESS",
        "STOPVAL_REACHED",
        "FTOL_REACHED",
        "XTOL_REACHED",
        "MAXEVAL_REACHED",
        "MAXTIME_REACHED",
        "FAILURE",
        "INVALID_ARGS",
        "OUT_OF_MEMORY",
        "ROUNDOFF_LIMITED",
        "FORCED_STOP",
    )
}


def run_nlopt(problem, evals, algorithm):
    rec = Recorder(problem)
    opt = nlopt.opt(algorithm, problem.n)
    opt.set_lower_bounds(np.full(problem.n, problem.xmin))
    opt.set_upper_bounds(np.full(problem.n, problem.xmax))
    opt.set_min_objective(rec.nlopt_objective)
    opt.add_inequality_mconstraint(rec.nlopt_constraints, [1e-10] * problem.m)
    opt.set_maxeval(evals)
    started = time.perf_counter()
    try:
        opt.optimize(problem.x0.copy())
        stop = NLOPT_RESULTS.get(opt.last_optimize_result(), "other")
    except nlopt.RoundoffLimited:
        stop = "roundoff_limited"
    total = time.perf_counter() - started
    return rec, total, f"nlopt: {stop}"


METHODS = {
    "asymopt": run_asymopt,
    "NLopt MMA": lambda p, e: run_nlopt(p, e, nlopt.LD_MMA),
    "NLopt CCSAQ": lambda p, e: run_nlopt(p, e, nlopt.LD_CCSAQ),
}


def compare(name, problem, evals):
    runs = {}
    for method, fn in METHODS.items():
        rec, total, stop = fn(problem, evals)
        runs[method] = dict(rec=rec, total=total, stop=stop)
    feasible = [
        f for r in runs.values() for f, cv in zip(r["rec"].fun, r["rec"].maxcv) if cv <= CTOL
    ]
    fstar = min(feasible) if feasible else float("nan")
    rows = []
    for method, r in runs.items():
        rec = r["rec"]
        reach = None
        for k, (f, cv) in enumerate(zip(rec.fun, rec.maxcv)):
            if cv <= CTOL and f <= fstar + RTOL * abs(fstar):
                reach = k + 1
                break
        evals_done = len(rec.fun)
        optimizer = max(r["total"] - rec.seconds, 0.0)
        rows.append(
            dict(
                problem=name,
                n=problem.n,
                m=problem.m,
                method=method,
                evals=evals_done,
                stop=r["stop"],
                evals_to_tol=reach,
                final_f=rec.fun[-1],
                final_maxcv=rec.maxcv[-1],
                fstar=fstar,
                optimizer_ms_per_eval=1e3 * optimizer / evals_done,
                user_ms_per_eval=1e3 * rec.seconds / evals_done,
            )
        )
    base = rows[0]
    for row in rows:
        row["time_ratio_to_asymopt"] = row["optimizer_ms_per_eval"] / base["optimizer_ms_per_eval"]
        reach = row["evals_to_tol"]
        print(
            f"{name:10s} n={problem.n:8d} m={problem.m:3d} {row['method']:12s} "
            f"evals {row['evals']:4d} ({row['stop']}) to tol {str(reach):>5s}  "
            f"f {row['final_f']:.10g}  "
            f"maxcv {row['final_maxcv']:.2e}  opt {row['optimizer_ms_per_eval']:9.3f} ms/eval  "
            f"user {row['user_ms_per_eval']:9.3f} ms/eval",
            flush=True,
        )
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", default=None)
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    opts = parser.parse_args()

    cases = []
    sizes = [1000, 10000] if opts.quick else [1000, 10000, 100000, 1000000]
    for m in (1, 10):
        for n in sizes:
            # Every method reaches the tolerance within about a dozen
            # evaluations; the budget shrinks with the size to keep the run
            # short (NLopt's MMA takes seconds per evaluation at m*n = 1e7).
            evals = 60 if n * m <= 100000 else 30 if n * m <= 1000000 else 8
            cases.append(("separable", lambda n=n, m=m: Separable(n, m), evals))
    meshes = [(30, 10), (60, 20)] if opts.quick else [(30, 10), (60, 20), (120, 40)]
    for nelx, nely in meshes:
        cases.append(
            (f"topology {nelx}x{nely}", lambda nelx=nelx, nely=nely: Topology(nelx, nely), 80)
        )
    rows = []
    for name, make, evals in cases:
        rows += compare(name.split()[0], make(), evals)
    if opts.json:
        pathlib.Path(opts.json).write_text(
            json.dumps(dict(rows=rows, rtol=RTOL, ctol=CTOL, nlopt=nlopt.__version__), indent=1)
        )


if __name__ == "__main__":
    main()
