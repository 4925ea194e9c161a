"""Moderate numbers of constraints: the MMA step with the dual solver
(asymopt.mma.mmasub) against the same step with the interior-point solver
(asymopt_ipm), and NLopt's MMA and CCSAQ as black-box peers, side by side in
one run; and the automatic choice between the two solvers, measured against
the better of them.
Writes its section of bench/README.md.

    .venv/bin/python bench/subproblem_moderate.py [--quick] [--no-readme]

Problems (all: minimise sum_j v_j x_j subject to f_i(x) = sum_j a_ij / x_j <= 1,
0.05 <= x <= 1; convex and separable, so every method converges to the one
optimum):
  alike    dense rows, all rows nearly alike (a_ij = kappa_i b_j (1 + 0.05 noise)),
           the limits spread so that only a few rows are active;
  blocks   dense rows, row i dominated by its own block of n/m variables
           (weight 1 there, 1e-3 elsewhere): every row active;
  windows  sparse rows, banded windows of 10-30 variables (bench/sparse_problems.py);
  grid     sparse rows, one row per cell of a 2-D grid over its 3 x 3 neighbourhood.
The dual step gets the dense m x n gradient (zeros off the pattern), as the
driver hands it today; the interior step gets the sparse one for sparse rows.
BLAS runs on one thread.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import asymopt  # noqa: E402
import asymopt_ipm  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import sparse_problems as sps  # noqa: E402
from readme_sections import markers, write_section  # noqa: E402

SCRIPT = "bench/subproblem_moderate.py"
XMIN, XMAX, C = sps.XMIN, sps.XMAX, 1000.0


class Dense:
    """A problem with dense rows a (m, n)."""

    def __init__(self, name: str, v: np.ndarray, a: np.ndarray):
        self.name, self.v, self.a = name, v, a
        self.sparse = False

    @property
    def shape(self):
        return self.a.shape

    def evaluate(self, x):
        inv = 1.0 / x
        return float(self.v @ x), self.v, self.a @ inv, -self.a * inv**2


class Sparse:
    """A problem of bench/sparse_problems.py; ``dual=False`` leaves the dual
    step out (its dense dual Hessian of order m would take minutes per step)."""

    def __init__(self, prob: sps.Problem, dual: bool = True):
        self.name, self.v, self.w = prob.name, prob.v, prob.w
        self.sparse = True
        self.dual = dual

    @property
    def shape(self):
        return self.w.shape

    def evaluate(self, x):
        f = self.w @ (1.0 / x)
        dfdx = self.w.copy()
        dfdx.data = -self.w.data / x[self.w.indices] ** 2
        return float(self.v @ x), self.v, f, dfdx


def alike(m: int, n: int, seed: int = 0) -> Dense:
    rng = np.random.default_rng(seed)
    base = rng.uniform(0.5, 1.5, n) / n
    kappa = np.linspace(0.5, 0.6, m)
    a = kappa[:, None] * base[None, :] * (1 + 0.05 * rng.standard_normal((m, n)))
    return Dense(f"alike m={m} n={n}", rng.uniform(0.5, 1.5, n), a)


def blocks(m: int, n: int, seed: int = 0) -> Dense:
    rng = np.random.default_rng(seed)
    a = np.full((m, n), 1e-3)
    owner = np.arange(n) * m // n
    a[owner, np.arange(n)] = 1.0
    a *= rng.uniform(0.5, 1.5, (m, n)) * 0.3 / np.bincount(owner, minlength=m)[:, None]
    return Dense(f"blocks m={m} n={n}", rng.uniform(0.5, 1.5, n), a)


class Loop:
    """The plain MMA loop from x = 1 with the dual or the interior-point step."""

    def __init__(self, prob, solver: str):
        m, n = prob.shape
        self.prob, self.solver, self.m, self.n = prob, solver, m, n
        self.x = np.full(n, 1.0)
        self.xold1, self.xold2 = self.x.copy(), self.x.copy()
        self.xlow, self.xupp, self.alfa, self.beta = (np.zeros(n) for _ in range(4))
        self.xmin, self.xmax = np.full(n, XMIN), np.full(n, XMAX)
        self.c, self.a = np.full(m, C), np.zeros(m)
        self.k = 0

    def step(self) -> float:
        """One step; returns the CPU seconds of the step (evaluation excluded)."""
        self.k += 1
        m, n = self.m, self.n
        f0, df0, f, dfdx = self.prob.evaluate(self.x)
        fmax = np.ones(m)
        if self.solver == "dual":
            dense = dfdx.toarray() if sp.issparse(dfdx) else dfdx
            flat = np.asfortranarray(dense).ravel(order="F")
            xmma, y, ulam = np.zeros(n), np.zeros(m), np.zeros(m)
            p, q, b = np.zeros(m * n), np.zeros(m * n), np.zeros(m)
            p0, q0 = np.zeros(n), np.zeros(n)
            t = time.process_time()
            asymopt.mma.mmasub(
                self.k, m, n, 1e-7, np.zeros(m, dtype=np.int64), self.x, xmma, self.xmin,
                self.xmax, self.xold1, self.xold2, self.xlow, self.xupp, self.alfa, self.beta,
                self.a, b, self.c, y, 0.0, ulam, f0, f, fmax, df0, flat, p, q, p0, q0,
                np.zeros(m), np.zeros(m), np.zeros(m), np.zeros(m * (m + 1) // 2),
            )  # fmt: skip
            seconds = time.process_time() - t
            new = xmma
        else:
            t = time.process_time()
            asymopt.mma.asympt(
                self.k, m, n, self.x, self.xmin, self.xmax, self.xold1, self.xold2,
                self.xlow, self.xupp, self.alfa, self.beta,
            )  # fmt: skip
            p0, q0 = np.zeros(n), np.zeros(n)
            if sp.issparse(dfdx):
                e = np.zeros(0)
                asymopt.mma.gensub(
                    0, n, self.x, self.xmin, self.xmax, f0, df0, e, e, e, e, e, e, p0, q0,
                    0.0, self.xlow, self.xupp,
                )  # fmt: skip
                p, q, b = asymopt_ipm.sparse_coefficients(
                    self.x, self.xlow, self.xupp, dfdx, f, fmax
                )
            else:
                pf, qf, b = np.zeros(m * n), np.zeros(m * n), np.zeros(m)
                asymopt.mma.gensub(
                    m, n, self.x, self.xmin, self.xmax, f0, df0, fmax, f,
                    np.asfortranarray(dfdx).ravel(order="F"), pf, qf, b, p0, q0, 0.0,
                    self.xlow, self.xupp,
                )  # fmt: skip
                p, q = pf.reshape(n, m).T, qf.reshape(n, m).T
            sol = asymopt_ipm.solve(
                self.xlow, self.xupp, self.alfa, self.beta, p0, q0, p, q, c=self.c, bhi=b
            )
            seconds = time.process_time() - t
            new = sol.x
        self.xold2, self.xold1, self.x = self.xold1, self.x, new
        return seconds


def mma_run(prob, solver: str, steps: int, budget: float, tol: float = 1e-4):
    loop = Loop(prob, solver)
    times: list[float] = []
    start = time.process_time()
    while len(times) < steps:
        before = loop.x.copy()
        times.append(loop.step())
        if np.max(np.abs(loop.x - before)) < tol:
            break
        if time.process_time() - start > budget:
            break
    f0, _, f, _ = prob.evaluate(loop.x)
    done = len(times) < steps and np.max(np.abs(loop.x - loop.xold1)) < tol
    return {
        "step": float(np.median(times)),
        "steps": len(times),
        "f0": f0,
        "maxcv": float(max(np.max(f - 1.0), 0.0)),
        "converged": bool(done),
    }


def nlopt_run(prob, algorithm: str, evals: int, budget: float):
    """NLopt from x = 1, at most ``evals`` evaluations or ``budget`` seconds;
    time per evaluation with the evaluations' own time taken out."""
    import nlopt

    m, n = prob.shape
    spent = [0.0]
    count = [0]

    def objective(x, grad):
        t = time.process_time()
        f0, df0, _, _ = prob.evaluate(x)
        if grad.size:
            grad[:] = df0
        count[0] += 1
        spent[0] += time.process_time() - t
        return f0

    def constraints(result, x, grad):
        t = time.process_time()
        _, _, f, dfdx = prob.evaluate(x)
        result[:] = f - 1.0
        if grad.size:
            grad[:] = dfdx.toarray() if sp.issparse(dfdx) else dfdx
        spent[0] += time.process_time() - t

    opt = nlopt.opt(getattr(nlopt, algorithm), n)
    opt.set_lower_bounds(np.full(n, XMIN))
    opt.set_upper_bounds(np.full(n, XMAX))
    opt.set_min_objective(objective)
    opt.add_inequality_mconstraint(constraints, np.zeros(m))
    opt.set_maxeval(evals)
    opt.set_maxtime(budget)
    opt.set_xtol_abs(1e-4)
    t = time.process_time()
    x = opt.optimize(np.full(n, 1.0))
    total = time.process_time() - t
    f0, _, f, _ = prob.evaluate(x)
    return {
        "step": (total - spent[0]) / max(count[0], 1),
        "steps": count[0],
        "f0": f0,
        "maxcv": float(max(np.max(f - 1.0), 0.0)),
        "converged": opt.last_optimize_result() in (nlopt.XTOL_REACHED, nlopt.FTOL_REACHED),
    }


# The automatic choice: each solver's mean step over the first AUTO_STEPS steps;
# a difference below IGNORED seconds per step counts as none.
AUTO_STEPS = 3
IGNORED = 0.005
# Dense problems with more entries m * n are left out (the arrays of a step
# take gigabytes, and the slower solver minutes per step).
AUTO_MAX_SIZE = 10_000_000


def mean_step(prob, solver: str, cap: float = float("inf")) -> tuple[float, bool]:
    """Mean CPU seconds of the first AUTO_STEPS steps; (seconds, False) when the
    steps so far took more than ``cap`` seconds and the run was cut short: the
    mean is then a lower bound."""
    loop = Loop(prob, solver)
    total = 0.0
    for k in range(AUTO_STEPS):
        total += loop.step()
        if total > cap:
            return total / (k + 1), False
    return total / AUTO_STEPS, True


def auto_choice(ms, ns, kinds=("alike", "blocks", "windows")):
    """Both solvers and the driver's automatic choice on each problem of the grid.

    The interior-point solver runs first; the dual solver is cut short once
    it has taken twice the interior's time (then it is certainly the slower
    one, and its time is a lower bound)."""
    from asymopt_driver.solvers import auto_solver, rows_coupling

    # One step of each solver on each layout first, so that no case pays for
    # loading and setting up a library.
    for warm in (alike(10, 1000), Sparse(sps.banded(1000, 10))):
        mean_step(warm, "interior")
        mean_step(warm, "dual")
    rows = []
    for n in ns:
        for m in ms:
            if m * n > AUTO_MAX_SIZE:
                continue
            for kind in kinds:
                if kind == "windows":
                    prob = Sparse(sps.banded(n, m))
                    name = f"windows m={m} n={n}"
                else:
                    prob = alike(m, n) if kind == "alike" else blocks(m, n)
                    name = prob.name
                dfdx = prob.evaluate(np.full(n, 1.0))[3]
                dense = dfdx.toarray() if sp.issparse(dfdx) else dfdx
                interior, _ = mean_step(prob, "interior")
                dual, finished = mean_step(prob, "dual", 2.0 * AUTO_STEPS * interior + 0.05)
                row = {
                    "name": name,
                    "coupling": rows_coupling(dense),
                    "dual": dual,
                    "dual_finished": finished,
                    "interior": interior,
                    "auto": auto_solver(dfdx).name,
                }
                rows.append(row)
                print("auto " + json.dumps(row), flush=True)
    return rows


def auto_lines(rows) -> tuple[list[str], str]:
    """The table of the automatic choice and a sentence on its worst case."""
    lines = [
        "| problem | coupling | dual step (s) | interior step (s) | auto picks |"
        " auto / better | within 1.2x or 5 ms |",
        "|---|---:|---:|---:|---|---:|---|",
    ]
    worst, failures = 0.0, 0
    for r in rows:
        picked = r[r["auto"]]
        best = min(r["dual"], r["interior"])
        ratio = picked / best
        ok = ratio <= 1.2 or picked - best < IGNORED
        if r["auto"] == "dual" and not r["dual_finished"]:
            ok = False  # its time is only a lower bound, at least twice the other's
        failures += not ok
        if picked - best >= IGNORED:
            worst = max(worst, ratio)
        dual = f"{'>' if not r['dual_finished'] else ''}{r['dual']:.4f}"
        lines.append(
            f"| {r['name']} | {r['coupling']:.3g} | {dual} | {r['interior']:.4f} |"
            f" {r['auto']} | {ratio:.2f} | {'yes' if ok else '**no**'} |"
        )
    summary = (
        f"On {len(rows)} problems the automatic choice is {failures} times more than 1.2x "
        f"(and 5 ms per step) slower than the better solver; where the difference is 5 ms "
        f"or more it is at worst {max(worst, 1.0):.2f}x the better one's time."
    )
    return lines, summary


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes only (a smoke run)")
    ap.add_argument("--no-readme", action="store_true", help="print, do not write bench/README.md")
    ap.add_argument(
        "--from-log",
        metavar="LOG",
        help="write the section from the printed output of a run that was stopped early",
    )
    args = ap.parse_args()
    partial = ""
    if args.from_log:
        cases, table, choice = [], [], []
        steps, budget = 40, 15.0
        for text in pathlib.Path(args.from_log).read_text().splitlines():
            if text.startswith("{"):
                table.append(json.loads(text))
            elif text.startswith("auto "):
                choice.append(json.loads(text[len("auto ") :]))
        partial = (
            " This run was stopped before its last problems (time); the tables have the "
            "problems it finished (the load average is the one when the section was written)."
        )
    elif args.quick:
        cases = [alike(10, 1000), blocks(10, 1000), Sparse(sps.banded(400, 40))]
        steps, budget = 10, 10.0
        choice = auto_choice([10, 20], [1000])
    else:
        cases = [
            alike(10, 1000),
            blocks(10, 1000),
            alike(10, 10_000),
            blocks(10, 10_000),
            alike(10, 100_000),
            blocks(10, 100_000),
            alike(100, 1000),
            blocks(100, 1000),
            alike(100, 2000),
            blocks(100, 2000),
            alike(100, 10_000),
            blocks(100, 10_000),
            alike(100, 100_000),
            Sparse(sps.banded(4000, 400)),
            Sparse(sps.grid_neighbourhoods(40), dual=False),
        ]
        steps, budget = 40, 15.0
        choice = auto_choice([10, 20, 50, 100, 200, 400], [1000, 10_000, 100_000])
    table = table if args.from_log else []
    for prob in cases:
        row = {"name": prob.name}
        for solver in ("dual", "interior"):
            if solver == "dual" and not getattr(prob, "dual", True):
                row[solver] = None
                continue
            row[solver] = mma_run(prob, solver, steps, budget)
        for algorithm in ("LD_MMA", "LD_CCSAQ"):
            row[algorithm] = nlopt_run(prob, algorithm, steps, budget)
        table.append(row)
        print(json.dumps(row), flush=True)
    lines = [
        "| problem | dual step (s) | interior step (s) | dual / interior | NLopt MMA per eval (s) |"
        " NLopt CCSAQ per eval (s) | steps dual / interior / MMA / CCSAQ |"
        " f0 dual | f0 interior | relative difference | f0 MMA | f0 CCSAQ |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]

    def mark(r):
        return "" if r["converged"] else "*"

    for row in table:
        d, i, a, c = row["dual"], row["interior"], row["LD_MMA"], row["LD_CCSAQ"]
        if d is None:
            d_step, d_ratio, d_steps, d_f0, rel = "not run", "—", "—", "—", "—"
        else:
            d_step, d_ratio = f"{d['step']:.4f}", f"{d['step'] / i['step']:.3g}"
            d_steps, d_f0 = f"{d['steps']}{mark(d)}", f"{d['f0']:.9g}"
            rel = f"{abs(d['f0'] - i['f0']) / abs(i['f0']):.1e}"
        lines.append(
            f"| {row['name']} | {d_step} | {i['step']:.4f} | {d_ratio} |"
            f" {a['step']:.4f} | {c['step']:.4f} |"
            f" {d_steps} / {i['steps']}{mark(i)} / {a['steps']}{mark(a)} /"
            f" {c['steps']}{mark(c)} | {d_f0} | {i['f0']:.9g} | {rel} |"
            f" {a['f0']:.9g} | {c['f0']:.9g} |"
        )
    if not table:
        lines = ["The run was stopped before it reached these problems (they come after the grid)."]
    choice_lines, choice_summary = auto_lines(choice)
    begin, end = markers(SCRIPT)
    body = "\n".join(
        [
            begin,
            "",
            "## Moderate m: the dual step, the interior-point step, NLopt's MMA and CCSAQ",
            "",
            f"`.venv/bin/python {SCRIPT}{' --quick' if args.quick else ''}` "
            f"(Python {platform.python_version()}, BLAS on one thread, "
            f"load average at start {os.getloadavg()[0]:.2f}). "
            "The problems are described in the script's docstring. Times are CPU seconds of the "
            "process (everything runs on one thread, so this is the time on an idle core; the "
            "machine is shared). A step's time is the median "
            "over the run of the step alone (`mmasub`, or `asympt` + coefficients + "
            "`asymopt_ipm.solve`), evaluations excluded; NLopt's time per evaluation is its "
            "run's time less the evaluations'. Runs stop when the design moves less than 1e-4 "
            f"(NLopt: xtol_abs 1e-4), after {steps} steps, or after {budget:.0f} s "
            "(a * marks a run stopped by the step or time limit; its f0 is not final). "
            "The dual step is not run on the m = n = 1,600 grid: its dense dual Hessian "
            "(order 1,600, O(m^2 n) per Newton step) takes minutes per step." + partial,
            "",
            *lines,
            "",
            "### The automatic choice of solver",
            "",
            f"Each solver's mean step over the first {AUTO_STEPS} steps (CPU seconds) on "
            "rows alike, block-dominant rows and windows (sparse: the interior-point solver "
            "gets them sparse, the dual solver dense), m from 10 to 400, n from 1,000 to "
            f"100,000 with m n at most {AUTO_MAX_SIZE:,}; the dual solver is cut short (>) "
            "once it has taken twice the interior-point solver's time. `auto picks` is "
            "`asymopt_driver.solvers.auto_solver` on the first gradients; `coupling` is "
            "`rows_coupling`, the typical row's overlap with the others relative to its own "
            "weight, which the choice compares with 0.65. " + choice_summary,
            "",
            *choice_lines,
            "",
            end,
        ]
    )
    print(body)
    if not args.no_readme:
        write_section(pathlib.Path(__file__).resolve().parent / "README.md", body)


if __name__ == "__main__":
    main()
