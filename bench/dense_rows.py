"""A few dense rows among many sparse ones: the interior-point solver's
columns form (order n), where each dense row adds a dense n x n term, against
its rows form (order m), which the solver's "auto" takes for such rows also
when m > n. Side by side in one run, on the same subproblems. Writes its
section of bench/README.md.

    .venv/bin/python bench/dense_rows.py [--quick] [--no-readme]

Subproblems:
  infill   the subproblem of examples/infill.py with --stride 1 at the start
           design perturbed (one local volume row per element plus the global
           volume: m = n + 1), its coefficients by asymopt_ipm's rule;
  pairs    a decreasing linear objective, x_j + x_{j+1} <= 0.9 on every
           pair of neighbours (two partitions into pairs, shifted by one
           variable: n rows, a chain) and K rows mean(x) <= 0.45 over every
           variable (m = n + K).
Times are the process's CPU seconds of asymopt_ipm.solve (best of two);
BLAS and OpenMP on one thread.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import asymopt_ipm  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
from infill import constraint_rows, neighbourhood_average  # noqa: E402
from readme_sections import markers, write_section  # noqa: E402
from topology import MBBBeam  # noqa: E402

SCRIPT = "bench/dense_rows.py"


def subproblem(rows: sp.csr_matrix, limits: np.ndarray, df0: np.ndarray, seed: int = 0):
    """The step's subproblem of linear rows ``rows @ x <= limits`` at a perturbed
    start, with the objective's coefficients from the gradient df0."""
    m, n = rows.shape
    rng = np.random.default_rng(seed)
    x = np.clip(0.5 + 0.1 * rng.standard_normal(n), 0.05, 0.95)
    xlow, xupp = x - 0.5, x + 0.5
    alfa, beta = np.maximum(0.0, x - 0.2), np.minimum(1.0, x + 0.2)
    scale = np.abs(df0).max()
    g = df0 / scale
    p0 = (xupp - x) ** 2 * (np.maximum(g, 0) + 1e-3 * np.abs(g) + 1e-6)
    q0 = (x - xlow) ** 2 * (np.maximum(-g, 0) + 1e-3 * np.abs(g) + 1e-6)
    p, q, b = asymopt_ipm.sparse_coefficients(x, xlow, xupp, rows, rows @ x, limits)
    return dict(xlow=xlow, xupp=xupp, alfa=alfa, beta=beta, p0=p0, q0=q0, p=p, q=q, bhi=b)


def infill(nelx: int, nely: int):
    beam = MBBBeam(nelx, nely, 0.5, rmin=1.5)
    local, _ = neighbourhood_average(beam, 3.0, 1)
    rows, limits = constraint_rows(beam, local, 0.6)
    x = np.full(beam.nel, 0.5)
    _, drho = beam.analyse(beam.physical(x))
    df0 = beam.filter.T @ (drho / beam.filter_sums)
    return f"infill {nelx}x{nely} stride 1", subproblem(rows, limits, df0)


def pairs(n: int, k: int):
    j = np.arange(n)
    first = sp.csr_matrix((np.ones(n), (j // 2, j)), shape=(n // 2, n))
    second = sp.csr_matrix((np.ones(n), (((j + 1) % n) // 2, j)), shape=(n // 2, n))
    dense = sp.csr_matrix(np.ones((k, n)) / n)
    rows = sp.csr_matrix(sp.vstack([first, second, dense]))
    rows.sort_indices()
    limits = np.concatenate([np.full(n, 0.9), np.full(k, 0.45)])
    df0 = np.random.default_rng(1).uniform(-1.0, -0.1, n)
    return f"pairs n={n}, {k} dense", subproblem(rows, limits, df0)


def timed(prob, system: str):
    m = prob["p"].shape[0]
    best, sol = float("inf"), None
    for _ in range(2):
        t = time.process_time()
        sol = asymopt_ipm.solve(**prob, c=np.full(m, 1000.0), system=system)
        best = min(best, time.process_time() - t)
    return best, sol


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes only (a smoke run)")
    ap.add_argument("--no-readme", action="store_true", help="print, do not write bench/README.md")
    args = ap.parse_args()
    if args.quick:
        cases = [infill(30, 15), pairs(2000, 1)]
    else:
        # larger n: the columns form's dense system of order n takes minutes
        cases = [infill(60, 30), infill(90, 45), pairs(2000, 1), pairs(4000, 1), pairs(4000, 4)]
    load = os.getloadavg()[0]
    lines = [
        "| subproblem (n, m) | columns form (s) | iterations | auto: form | auto (s) |"
        " iterations | columns / auto | largest difference of x |",
        "|---|---:|---:|---|---:|---:|---:|---:|",
    ]
    for name, prob in cases:
        m, n = prob["p"].shape
        tc, cols = timed(prob, "columns")
        ta, auto = timed(prob, "auto")
        row = dict(name=name, n=n, m=m, columns=tc, auto=ta, system=auto.system)
        print(json.dumps(row), flush=True)
        lines.append(
            f"| {name} ({n:,}, {m:,}) | {tc:.3f} | {cols.iterations} ({cols.system} at the end) |"
            f" {auto.system} | {ta:.3f} | {auto.iterations} | {tc / ta:.1f} |"
            f" {np.max(np.abs(cols.x - auto.x)):.1e} |"
        )
    begin, end = markers(SCRIPT)
    body = "\n".join(
        [
            begin,
            "",
            "## A few dense rows among sparse ones: the columns form against the rows form",
            "",
            f"`.venv/bin/python {SCRIPT}{' --quick' if args.quick else ''}` (Python "
            f"{platform.python_version()}, {asymopt_ipm.build_info()['factorization']}, "
            f"BLAS and OpenMP on one thread, load average at start {load:.2f}). "
            "The subproblems are described in the script's docstring; times are CPU seconds "
            "of one `asymopt_ipm.solve`. With m > n the solver's `auto` took the columns form; "
            "now it takes the rows form where a few rows are dense among sparse ones, whose "
            "columns form is a dense n x n system (the columns form's iterations end in the "
            "rows form where its factorization fails).",
            "",
            *lines,
            "",
            end,
        ]
    )
    print(body)
    if not args.no_readme:
        write_section(HERE / "README.md", body)


if __name__ == "__main__":
    main()
