"""Dense and sparse constraint gradients, side by side: does a run solve alike either way?

    .venv/bin/python bench/parity.py [--quick] [--no-readme] [--json FILE]

Every constrained problem of bench/suite_problems.py and bench/eq_problems.py,
plus three families at m from 5 to 500 (pairs x_2i + x_2i+1 >= 1 under a
weighted sum of squares; the same pairs held as equalities beside the
inequalities; windows of 20 variables overlapping by 10 under a separable
a/x + b x), each run by ``minimize(..., subproblem="interior")`` in every
method twice: with ``evaluate`` returning ``dfdx`` as an (m, n) array and as the
same Jacobian in a SciPy CSR matrix of its true pattern (its nonzeros at each
evaluation). Budget: 3000 evaluations and steps, the other options at their
defaults. A pair of runs agrees when it ends with the same status, designs
within 1e-6 (times max(1, |x|)), signed multipliers within 1e-4 of the largest
and evaluations within 1.25 x + 5 of each other. Every pair that does not is
listed with its cause, found by a third run with ``dfdx`` stored on every
entry (see ``explain``). Writes its section of bench/README.md.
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
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import eq_problems  # noqa: E402
import suite_problems  # noqa: E402
from asymopt_driver import minimize  # noqa: E402
from readme_sections import markers, write_section  # noqa: E402

SCRIPT = "bench/parity.py"
METHODS = ("mma", "ccsa", "auto")
BUDGET = 3000
X_TOL, LAM_TOL, NFEV_RATIO, NFEV_SLACK = 1e-6, 1e-4, 1.25, 5
SIZES = (5, 50, 500)

# The causes of a difference, found by a third run with dfdx stored on every entry
# (the dense step's approximations on a sparse pattern, bit for bit): when that run
# agrees with the dense one, the difference is the terms that the true pattern leaves
# out; when it does not, the sparse factorization's rounding moved the run.
OFF_PATTERN = {
    "mma": "the regularising term off the pattern (the plain step has no weights)",
    "ccsa": "the conservative weights and the regularising term off the pattern",
    "auto": "the conservative weights and the regularising term off the pattern",
}
ROUNDING = "rounding: the run with every entry stored differs from the dense one as much"
BUDGET_SPENT = "neither run converges (both at the budget); their last designs differ"


class Case:
    """A problem: its dense evaluate, start, box and limits."""

    def __init__(self, family, name, evaluate, x0, xmin, xmax, **limits):
        self.family, self.name, self.evaluate = family, name, evaluate
        self.x0, self.xmin, self.xmax, self.limits = x0, xmin, xmax, limits

    def sparse(self, x):
        """dfdx on its true pattern: the nonzeros at x."""
        f0, df0dx, fval, dfdx = self.evaluate(x)
        return f0, df0dx, fval, sp.csr_matrix(np.asarray(dfdx, dtype=float).reshape(-1, len(x)))

    def every_entry(self, x):
        """dfdx as a sparse matrix that stores every entry, zeros included."""
        f0, df0dx, fval, dfdx = self.evaluate(x)
        dense = np.asarray(dfdx, dtype=float).reshape(-1, len(x))
        m, n = dense.shape
        indptr = np.arange(0, m * n + 1, n)
        indices = np.tile(np.arange(n), m)
        return f0, df0dx, fval, sp.csr_matrix((dense.ravel(), indices, indptr), shape=(m, n))


def suite_cases():
    for p in suite_problems.PROBLEMS:
        if p.m > 0:
            yield Case("inequality suite", p.name, p.evaluate, p.x0, p.xmin, p.xmax)
    for p in eq_problems.PROBLEMS:
        yield Case("equality suite", p.name, p.evaluate, p.x0, p.xmin, p.xmax,
                   fmin=p.fmin, fmax=p.fmax)  # fmt: skip


def pairs(count, equalities=False, seed=0):
    """min sum_j w_j x_j^2 subject to x_2i + x_2i+1 >= 1 (and, with ``equalities``, the
    same sums = 1 as rows of their own), x in [0.01, 2]^n, x0 = 0.8."""
    n = 2 * count
    w = np.random.default_rng(seed).uniform(1.0, 3.0, n)
    jac = sp.csr_matrix((np.ones(n), (np.repeat(np.arange(count), 2), np.arange(n))))
    if equalities:
        jac = sp.vstack([jac, jac]).tocsr()
    dense = jac.toarray()

    def evaluate(x):
        return float(w @ (x * x)), 2.0 * w * x, dense @ x, dense

    m = jac.shape[0]
    fmin = np.ones(m)
    fmax = np.full(m, np.inf)
    if equalities:
        fmax[:count] = 1.0
        fmin[count:] = 0.5
    family = "pairs, equalities and inequalities" if equalities else "pairs"
    name = f"m = {m}"
    return Case(family, name, evaluate, np.full(n, 0.8), 0.01, 2.0, fmin=fmin, fmax=fmax)


def windows(m, seed=1):
    """min sum_j a_j/x_j + b_j x_j subject to each window of 20 variables (overlapping by
    10) summing to at most 8, x in [0.01, 1]^n, n = 10 (m + 1), x0 = 0.5."""
    n = 10 * (m + 1)
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(1.0, 2.0, n), rng.uniform(1.0, 2.0, n)
    rows = np.repeat(np.arange(m), 20)
    columns = (10 * np.arange(m)[:, np.newaxis] + np.arange(20)).ravel()
    dense = sp.csr_matrix((np.ones(rows.size), (rows, columns)), shape=(m, n)).toarray()

    def evaluate(x):
        return float(np.sum(a / x + b * x)), b - a / (x * x), dense @ x, dense

    return Case("windows", f"m = {m}", evaluate, np.full(n, 0.5), 0.01, 1.0, fmax=np.full(m, 8.0))


def family_cases(sizes):
    for m in sizes:
        yield pairs(m)
    for m in sizes:
        yield pairs(max(m // 2, 1), equalities=True)
    for m in sizes:
        yield windows(m)


def run(case, evaluate, method):
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = minimize(
            evaluate, case.x0, case.xmin, case.xmax, method=method, subproblem="interior",
            maxiter=BUDGET, maxfev=BUDGET, **case.limits,
        )  # fmt: skip
    return dict(
        status=r.status.name, success=bool(r.success), nfev=int(r.nfev), kkt=float(r.kkt),
        x=np.asarray(r.x, dtype=float), ulam=np.asarray(r.ulam, dtype=float),
        failures=int(r.subproblem_failures), seconds=time.perf_counter() - started,
    )  # fmt: skip


def compare(dense, sparse):
    """The measures of a pair and which criteria it meets."""
    scale = max(1.0, float(np.max(np.abs(dense["x"]), initial=0.0)))
    dx = float(np.max(np.abs(dense["x"] - sparse["x"]), initial=0.0)) / scale
    largest = max(
        np.max(np.abs(dense["ulam"]), initial=0.0), np.max(np.abs(sparse["ulam"]), initial=0.0)
    )
    dlam = float(np.max(np.abs(dense["ulam"] - sparse["ulam"]), initial=0.0))
    dlam = float(dlam / largest) if largest > 0 else 0.0
    low, high = sorted((dense["nfev"], sparse["nfev"]))
    return dict(
        dx=dx, dlam=dlam,
        status=bool(dense["status"] == sparse["status"]),
        design=bool(dx <= X_TOL),
        multipliers=bool(dlam <= LAM_TOL),
        evaluations=bool(high <= NFEV_RATIO * low + NFEV_SLACK),
    )  # fmt: skip


CRITERIA = ("status", "design", "multipliers", "evaluations")


def explain(case, method, dense, sparse):
    """Why a pair differs: both at the budget, the terms off the pattern, or rounding."""
    if dense["status"] == sparse["status"] == "MAXFEV":
        return BUDGET_SPENT
    every = run(case, case.every_entry, method)
    agrees = compare(dense, every)
    return OFF_PATTERN[method] if all(agrees[c] for c in CRITERIA) else ROUNDING


def measure(cases):
    records = []
    for case in cases:
        for method in METHODS:
            dense = run(case, case.evaluate, method)
            sparse = run(case, case.sparse, method)
            verdict = compare(dense, sparse)
            cause = ""
            if not all(verdict[c] for c in CRITERIA):
                cause = explain(case, method, dense, sparse)
            records.append(dict(family=case.family, problem=case.name, method=method,
                                dense=dense, sparse=sparse, cause=cause, **verdict))  # fmt: skip
            mark = "" if all(verdict[c] for c in CRITERIA) else "  <- differs"
            print(f"{case.family:>34} {case.name:>12} {method:>4}: "
                  f"dense {dense['status']} {dense['nfev']}, sparse {sparse['status']} "
                  f"{sparse['nfev']}, dx {verdict['dx']:.1e}, dlam {verdict['dlam']:.1e}{mark}",
                  flush=True)  # fmt: skip
    return records


def section(records, seconds):
    begin, end = markers(SCRIPT)
    lines = [
        begin,
        "",
        "## Parity: the same Jacobian dense or sparse, with the interior-point solver",
        "",
        "`python bench/parity.py`: every constrained problem of both suites and the pairs,",
        "pairs-with-equalities and windows families at m = 5, 50, 500, each method run with",
        '`dfdx` dense and as a CSR matrix of its true pattern (`subproblem="interior"`, budget',
        f"{BUDGET}, other options at their defaults). Agree: the same status, designs within",
        f"{X_TOL:g} (times max(1, |x|)), signed multipliers within {LAM_TOL:g} of the largest,",
        f"evaluations within {NFEV_RATIO}x + {NFEV_SLACK}.",
        "",
        "| family | method | pairs of runs | solved dense | solved sparse | same status | designs"
        " | multipliers | evaluations | all four |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    families = list(dict.fromkeys(r["family"] for r in records))
    for family in families:
        for method in METHODS:
            group = [r for r in records if r["family"] == family and r["method"] == method]
            solved = [sum(r[side]["success"] for r in group) for side in ("dense", "sparse")]
            counts = [sum(r[c] for r in group) for c in CRITERIA]
            every = sum(all(r[c] for c in CRITERIA) for r in group)
            lines.append(f"| {family} | {method} | {len(group)} | "
                         + " | ".join(map(str, solved + counts)) + f" | {every} |")  # fmt: skip
    differing = [r for r in records if not all(r[c] for c in CRITERIA)]
    lines += ["", f"Pairs that differ: {len(differing)} of {len(records)}.", ""]
    if differing:
        lines += [
            "| family | problem | method | dense: status, evaluations | sparse: status,"
            " evaluations | design | multipliers | fails | cause |",
            "|---|---|---|---|---|---:|---:|---|---|",
        ]
        for r in differing:
            fails = ", ".join(c for c in CRITERIA if not r[c])
            cause = r["cause"]
            d, s = r["dense"], r["sparse"]
            lines.append(
                f"| {r['family']} | {r['problem']} | {r['method']} | {d['status']}, {d['nfev']} "
                f"| {s['status']}, {s['nfev']} | {r['dx']:.1e} | {r['dlam']:.1e} | {fails} "
                f"| {cause} |"
            )
    lines += [
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} cores (shared), Python "
        f"{platform.python_version()}; {seconds:.0f} s in all.",
        "",
        end,
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="families at m = 5 only, no suites")
    parser.add_argument("--no-readme", action="store_true")
    parser.add_argument("--json", type=pathlib.Path, help="write every pair's measures here")
    parser.add_argument(
        "--from-json",
        type=pathlib.Path,
        nargs="+",
        help="the section from --json files (their records together)",
    )
    parser.add_argument("--only", choices=("suites", "families"), help="run one part only")
    parser.add_argument(
        "--part",
        type=int,
        nargs=2,
        metavar=("K", "OF"),
        help="run the K-th of OF interleaved shares of the cases (K from 0)",
    )
    opts = parser.parse_args()
    if opts.from_json:
        saved = [json.loads(path.read_text()) for path in opts.from_json]
        records = [r for part in saved for r in part["records"]]
        text = section(records, sum(part["seconds"] for part in saved))
        print(text)
        if not opts.no_readme:
            write_section(HERE / "README.md", text)
        return
    started = time.perf_counter()
    cases = [] if opts.only == "suites" else list(family_cases((5,) if opts.quick else SIZES))
    if not opts.quick and opts.only != "families":
        cases = list(suite_cases()) + cases
    if opts.part:
        k, of = opts.part
        cases = cases[k::of]
    records = measure(cases)
    seconds = time.perf_counter() - started
    if opts.json:
        plain = [{k: v for k, v in r.items() if k not in ("dense", "sparse")} | {
            side: {k: v for k, v in r[side].items() if k not in ("x", "ulam")}
            for side in ("dense", "sparse")} for r in records]  # fmt: skip
        opts.json.write_text(json.dumps(dict(records=plain, seconds=seconds), indent=1))
    text = section(records, seconds)
    print(text)
    if not (opts.no_readme or opts.quick or opts.only):
        write_section(HERE / "README.md", text)


if __name__ == "__main__":
    main()
