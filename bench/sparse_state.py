"""Memory and time per step of ``minimize`` with sparse constraint gradients kept sparse.

    .venv/bin/python bench/sparse_state.py [--steps 3] [--quick] [--no-readme]

The problems of bench/sparse_problems.py (local constraints: banded windows of
10-30 variables, square patches of a 2-D grid, one row per grid cell over its
3 x 3 neighbourhood), run by ``minimize(..., subproblem="interior")`` for
--steps steps with the stop tests off, each run in a process of its own:
``evaluate`` returns ``dfdx`` as a SciPy CSR matrix (the run keeps it on its
pattern) or as a dense (m, n) array (the run holds m x n arrays), the latter
only where m x n doubles fit in memory several times. Per run: wall time per
step, the peak of Python's allocators above the start (tracemalloc, which
NumPy's arrays report to; the solver's own MUMPS/LAPACK memory is not in
it) and the process's peak resident size above its size before the call.
Writes its section of bench/README.md.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

from readme_sections import markers, write_section  # noqa: E402

SCRIPT = "bench/sparse_state.py"
HERE = pathlib.Path(__file__).resolve().parent

# (problem builder and its arguments, the dfdx forms to run)
CASES = [
    (("banded", 5_000, 500), ("sparse", "dense")),
    (("grid_neighbourhoods", 32), ("sparse", "dense")),
    (("banded", 100_000, 10_000), ("sparse",)),
    (("patches", 316, 10_000), ("sparse",)),
    (("grid_neighbourhoods", 128), ("sparse",)),
]
QUICK = [(("banded", 2_000, 200), ("sparse", "dense"))]
METHODS = ("mma", "ccsa")

CHILD = """
import json, resource, sys, time, tracemalloc
import numpy as np
sys.path.insert(0, sys.argv[1])
import sparse_problems as sps
from asymopt_driver import minimize

builder, arguments = sys.argv[2], json.loads(sys.argv[3])
form, method, steps = sys.argv[4], sys.argv[5], int(sys.argv[6])
problem = getattr(sps, builder)(*arguments)
m, n = problem.shape

def evaluate(x):
    f0, df0dx, f, dfdx = problem.evaluate(x)
    return f0, df0dx, f - 1.0, dfdx if form == "sparse" else dfdx.toarray()

x0 = np.full(n, 1.0)
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
tracemalloc.start()
started = time.perf_counter()
r = minimize(evaluate, x0, sps.XMIN, sps.XMAX, method=method, subproblem="interior",
             maxiter=steps, tol=0.0, xtol_rel=0.0, ftol_rel=0.0)
seconds = time.perf_counter() - started
_, peak = tracemalloc.get_traced_memory()
tracemalloc.stop()
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss
print(json.dumps(dict(name=problem.name, m=m, n=n, nnz=int(problem.w.nnz), form=form,
                      method=method, nit=int(r.nit), nfev=int(r.nfev),
                      per_step=seconds / max(r.nit, 1), peak_mb=peak / 1e6,
                      rss_mb=grown / 1e3, fun=float(r.fun), maxcv=float(r.maxcv))))
"""


def measure(case: tuple, form: str, method: str, steps: int) -> dict:
    builder, *arguments = case
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(HERE), builder, json.dumps(arguments), form, method,
         str(steps)],
        capture_output=True, text=True, check=True,
    )  # fmt: skip
    return dict(json.loads(done.stdout.strip().splitlines()[-1]))


def table(rows: list[dict], steps: int) -> str:
    begin, end = markers(SCRIPT)
    lines = [
        begin,
        "",
        "## Sparse constraint gradients kept sparse: `minimize` per step",
        "",
        f'`python {SCRIPT}`: `minimize(..., subproblem="interior")` on the problems of',
        "`bench/sparse_problems.py`, "
        f"{steps} steps with the stop tests off, each run in its own process; `evaluate`",
        "returns `dfdx` as a CSR matrix (kept on its pattern) or dense (m x n arrays in the",
        "run). Peak: Python's allocators above the start (tracemalloc; NumPy's arrays, the",
        "caller's `evaluate` included, not MUMPS's or LAPACK's own memory); RSS: the",
        "process's peak resident size above its size before the call. One m x n array of",
        "doubles would take the last column.",
        "",
        "| problem | n | m | nnz | dfdx | method | steps (evaluations) | s per step "
        "| peak MB | RSS MB | one m x n array MB |",
        "|---|---:|---:|---:|---|---|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['n']:,} | {r['m']:,} | {r['nnz']:,} | {r['form']} "
            f"| {r['method']} | {r['nit']} ({r['nfev']}) | {r['per_step']:.3g} "
            f"| {r['peak_mb']:.4g} | {r['rss_mb']:.4g} | {8 * r['m'] * r['n'] / 1e6:,.0f} |"
        )
    lines += [
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} cores (shared), Python "
        f"{platform.python_version()}, OPENBLAS_NUM_THREADS="
        f"{os.environ.get('OPENBLAS_NUM_THREADS')}.",
        "",
        end,
    ]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one small problem")
    parser.add_argument("--no-readme", action="store_true", help="print, do not write")
    args = parser.parse_args()
    rows = []
    for case, forms in QUICK if args.quick else CASES:
        for form in forms:
            for method in METHODS:
                row = measure(case, form, method, args.steps)
                print(json.dumps(row), flush=True)
                rows.append(row)
    section = table(rows, args.steps)
    print(section)
    if not args.no_readme:
        write_section(HERE / "README.md", section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
