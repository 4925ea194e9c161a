"""Cost of exact sums: one MMA step with asymopt_dist (exact sums, one process)
against the ordered serial step of asymopt.mma.mmasub, side by side in one run.

    python bench/exact_cost.py [--n 1000000] [--repeat 3] [--readme bench/README.md]

For m = 1 and m = 10 it builds one problem of n variables (a design inside its
box with a history, constraints violated at the start so that the dual solver
frees every multiplier), then times the step on fresh copies of the same
arrays: ordered, exact without a reducer, and exact with a Python reducer that
does nothing (the cost of the hook itself, without communication). The runs
alternate, and each time is the best of --repeat. The ratio exact / ordered is
the figure of merit (goal: at most 1.5). The table goes into its own generated
section of bench/README.md (bench/readme_sections.py).
"""

import argparse
import os
import pathlib
import platform
import time

import asymopt
import asymopt_dist
import numpy as np
from readme_sections import markers, write_section

BEGIN, END = markers("bench/exact_cost.py")

N_ARRAYS = ("xval", "xmma", "xmin", "xmax", "xold1", "xold2", "xlow", "xupp", "alfa", "beta")
N_ARRAYS += ("df0dx", "p0", "q0")
M_ARRAYS = ("a", "b", "c", "y", "ulam", "fval", "fmax", "uu", "gradf", "dsrch")
MN_ARRAYS = ("dfdx", "p_mma", "q")
HEAD = "iyfree xval xmma xmin xmax xold1 xold2 xlow xupp alfa beta a b c y".split()
TAIL = "fval fmax df0dx dfdx p_mma q p0 q0 uu gradf dsrch hessf".split()
GEPS = 1e-9


def problem(m, n, seed=14):
    rng = np.random.default_rng(seed)
    s = {name: np.zeros(n) for name in N_ARRAYS}
    s.update({name: np.zeros(m) for name in M_ARRAYS})
    s.update({name: np.zeros(m * n) for name in MN_ARRAYS})
    s["hessf"] = np.zeros(m * (m + 1) // 2)
    s["iyfree"] = np.zeros(m, dtype=np.int64)
    s["xmin"][:] = rng.uniform(0.1, 1.0, n)
    s["xmax"][:] = s["xmin"] + rng.uniform(0.5, 2.0, n)
    for name in ("xval", "xold1", "xold2"):
        s[name][:] = rng.uniform(s["xmin"], s["xmax"])
    s["df0dx"][:] = rng.uniform(0.5, 1.5, n) / n
    # Constraint i: a weighted mean of 1/x over all variables, violated by 20 %.
    weights = rng.uniform(0.5, 1.5, (n, m)) / n
    s["dfdx"][:] = (-weights / s["xval"][:, None] ** 2).ravel()
    s["fval"][:] = (weights / s["xval"][:, None]).sum(axis=0)
    s["fmax"][:] = s["fval"] / 1.2
    s["c"][:] = 1e3
    s["f0val"] = float(s["xval"].mean())
    return s


def fresh(s):
    return {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in s.items()}


def ordered_step(s, m):
    n = len(s["xval"])
    asymopt.mma.mmasub(
        3, m, n, GEPS, *[s[k] for k in HEAD], 0.0, s["ulam"], s["f0val"], *[s[k] for k in TAIL]
    )


def exact_step(s, m, reduce=None):
    asymopt_dist.mmasub(
        3, m, GEPS, *[s[k] for k in HEAD], s["ulam"], s["f0val"], *[s[k] for k in TAIL],
        reduce=reduce,
    )  # fmt: skip


def measure(m, n, repeat):
    base = problem(m, n)
    calls = []

    def counting(buf):
        calls.append(len(buf))

    def idle(buf):
        pass

    runs = {"ordered": lambda s: ordered_step(s, m), "exact": lambda s: exact_step(s, m)}
    runs["exact, Python reduce"] = lambda s: exact_step(s, m, idle)
    best = dict.fromkeys(runs, float("inf"))
    results = {}
    for _ in range(repeat):
        for label, run in runs.items():
            s = fresh(base)
            start = time.perf_counter()
            run(s)
            best[label] = min(best[label], time.perf_counter() - start)
            results[label] = s
    exact_step(fresh(base), m, counting)
    change = float(np.max(np.abs(results["exact"]["xmma"] - results["ordered"]["xmma"])))
    return best, len(calls), change


def table(rows, n, repeat, seconds, load):
    lines = [
        BEGIN,
        "",
        "## Cost of exact sums",
        "",
        f"Made by `python bench/exact_cost.py` ({seconds:.0f} s; Python "
        f"{platform.python_version()}, NumPy {np.__version__}). One MMA step (iteration 3) of "
        f"n = {n:,} variables, the mean of x(j) as objective and m weighted means of 1/x(j) "
        "as constraints, all violated by 20 % at the start: the ordered serial step "
        "`asymopt.mma.mmasub` against `asymopt_dist.mmasub` "
        "on one process (every sum over the variables accumulated exactly and rounded once), "
        "without a reducer and with a Python `reduce` that does nothing. Same arrays, runs "
        f"alternated, best of {repeat}. The reductions are those of the whole step (the "
        "subproblem, then one per evaluation point of the dual solver, Hessian included). "
        f"Load average of the machine (2 cores, shared) at the start and the end: {load[0]:.1f} "
        f"and {load[1]:.1f}, so the times are those of a busy machine; the ratios come from "
        "runs made side by side.",
        "",
        "| m | ordered (s) | exact (s) | exact, Python reduce (s) | **exact / ordered** "
        "(goal ≤ 1.5) | reductions | max abs. change of the design |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for m, best, reductions, change in rows:
        ratio = best["exact"] / best["ordered"]
        lines.append(
            f"| {m} | {best['ordered']:.3f} | {best['exact']:.3f} | "
            f"{best['exact, Python reduce']:.3f} | **{ratio:.2f}** | {reductions} | {change:.1e} |"
        )
    lines += ["", END]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--m", type=int, nargs="+", default=[1, 10])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--readme", type=pathlib.Path)
    args = parser.parse_args()
    start = time.perf_counter()
    load_start = os.getloadavg()[0]
    rows = []
    for m in args.m:
        best, reductions, change = measure(m, args.n, args.repeat)
        rows.append((m, best, reductions, change))
        print(f"m = {m}: " + ", ".join(f"{k} {v:.3f} s" for k, v in best.items()), flush=True)
    load = (load_start, os.getloadavg()[0])
    section = table(rows, args.n, args.repeat, time.perf_counter() - start, load)
    print(section)
    if args.readme:
        write_section(args.readme, section)
        print(f"wrote its section of {args.readme}")


if __name__ == "__main__":
    main()
