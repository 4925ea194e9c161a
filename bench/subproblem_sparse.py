"""Many sparse constraints: the interior-point subproblem solver on problems
with n = 10^5 variables and 10^4 local constraints (banded windows, 2-D
patches) and with one constraint per cell of a 2-D grid (m = n, 128 x 128 up
to 316 x 316). Per problem: the first subproblem's time, Newton iterations,
share of the factorization and relative KKT residual, and a whole MMA run.
Writes its section of bench/README.md.

    .venv/bin/python bench/subproblem_sparse.py [--quick] [--no-readme]

BLAS runs on one thread (OPENBLAS_NUM_THREADS=1), as the goals are for one core.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import sparse_problems as sps  # noqa: E402
from readme_sections import markers, write_section  # noqa: E402

SCRIPT = "bench/subproblem_sparse.py"


def run(prob, steps: int, tol: float = 1e-4):
    """First subproblem alone, then a run of up to ``steps`` MMA steps until
    the design moves less than ``tol`` (max norm)."""
    m, n = prob.shape
    mma = sps.SparseMMA(prob, np.full(n, 1.0))
    t0 = time.perf_counter()
    first = mma.step()
    times, its, kkts, statuses = [first.seconds], [first.iterations], [first.kkt], [first.status]
    cpus = [first.cpu]
    x_prev = np.full(n, 1.0)
    k = 1
    while k < steps and np.max(np.abs(mma.x - x_prev)) >= tol:
        x_prev = mma.x.copy()
        s = mma.step()
        times.append(s.seconds)
        cpus.append(s.cpu)
        its.append(s.iterations)
        kkts.append(s.kkt)
        statuses.append(s.status)
        k += 1
    total = time.perf_counter() - t0
    f0, _, f, _ = prob.evaluate(mma.x)
    return {
        "name": prob.name,
        "m": m,
        "n": n,
        "nnz": prob.w.nnz,
        "first": first.seconds,
        "first_cpu": first.cpu,
        "mean_cpu": float(np.mean(cpus)),
        "first_its": first.iterations,
        "mean": float(np.mean(times)),
        "max": float(np.max(times)),
        "its": f"{min(its)}-{max(its)}",
        "kkt": float(np.max(kkts)),
        "failed": int(sum(s != 0 for s in statuses)),
        "steps": k,
        "total": total,
        "f0": f0,
        "maxcv": float(max(np.max(f - 1.0), 0.0)),
    }


def first_again(prob, repeats: int = 3) -> tuple[float, float]:
    """The first subproblem solved ``repeats`` more times: the least CPU time
    (the least disturbed by other processes on a shared machine) and the share
    of that solve's time spent forming and factorizing the reduced systems."""
    import asymopt_ipm

    mma = sps.SparseMMA(prob, np.full(prob.shape[1], 1.0))
    f0, p0, q0, p, q, b = mma.subproblem()
    best, share = np.inf, 0.0
    for _ in range(repeats):
        c = time.process_time()
        sol = asymopt_ipm.solve(
            mma.xlow, mma.xupp, mma.alfa, mma.beta, p0, q0, p, q, c=mma.c, bhi=b
        )
        cpu = time.process_time() - c
        if cpu < best:
            best, share = cpu, sol.factor_seconds / sol.seconds
    return best, share


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes only (a smoke run)")
    ap.add_argument("--no-readme", action="store_true", help="print, do not write bench/README.md")
    args = ap.parse_args()
    load_start = os.getloadavg()[0]
    if args.quick:
        cases = [
            (lambda: sps.banded(10_000, 1_000), 5),
            (lambda: sps.patches(100, 1_000), 5),
            (lambda: sps.grid_neighbourhoods(40), 5),
        ]
    else:
        cases = [
            (lambda: sps.banded(100_000, 10_000), 8),
            (lambda: sps.patches(316, 10_000), 8),
            (lambda: sps.grid_neighbourhoods(128), 5),
            (lambda: sps.grid_neighbourhoods(181), 2),
            (lambda: sps.grid_neighbourhoods(200), 1),
            (lambda: sps.grid_neighbourhoods(224), 1),
            (lambda: sps.grid_neighbourhoods(256), 1),
            (lambda: sps.grid_neighbourhoods(316), 1),
        ]
    rows = []
    for make, steps in cases:
        prob = make()
        r = run(prob, steps)
        r["best_cpu"], r["share"] = first_again(prob)
        rows.append(r)
        print(
            f"{r['name']}: first {r['first_cpu']:.3f} s CPU (best of 3 more"
            f" {r['best_cpu']:.3f} s, {r['first_its']} its,"
            f" factor {r['share']:.0%}),"
            f" mean {r['mean']:.3f} s, max {r['max']:.3f} s over {r['steps']} steps,"
            f" kkt <= {r['kkt']:.1e}, run {r['total']:.1f} s",
            flush=True,
        )
    lines = [
        "| problem | n | m | entries | first subproblem: CPU (wall) s |"
        " first subproblem again, best of 3: CPU s | Newton its |"
        " factorization share | steps run | mean per subproblem: CPU (wall) s |"
        " its per subproblem | largest KKT residual | not converged | whole run wall (s) |"
        " f0 at end | max violation |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['n']} | {r['m']} | {r['nnz']} |"
            f" {r['first_cpu']:.3f} ({r['first']:.3f}) | {r['best_cpu']:.3f} |"
            f" {r['first_its']} | {r['share']:.0%} |"
            f" {r['steps']} | {r['mean_cpu']:.3f} ({r['mean']:.3f}) | {r['its']} |"
            f" {r['kkt']:.1e} | {r['failed']} |"
            f" {r['total']:.1f} | {r['f0']:.6g} | {r['maxcv']:.1e} |"
        )
    begin, end = markers(SCRIPT)
    body = "\n".join(
        [
            begin,
            "",
            "## Many sparse constraints: the interior-point subproblem solver",
            "",
            f"`.venv/bin/python {SCRIPT}{' --quick' if args.quick else ''}` "
            f"(Python {platform.python_version()}, BLAS on one thread, "
            f"load average {load_start:.2f} at the start, {os.getloadavg()[0]:.2f} at the end). "
            "Problem: minimise a weighted sum of x subject to local constraints "
            "(kappa_i/|S_i|) sum_{j in S_i} u_ij / x_j <= 1 (bench/sparse_problems.py); "
            "a run stops when the design moves less than 1e-4 or after the steps shown. "
            "Time per subproblem = `asymopt_ipm.solve` alone (the coefficients are built in "
            "NumPy before it), as CPU time of the process (the solver and its BLAS run on one "
            "thread, so this is the time on an idle core) and, in brackets, wall time on this "
            "shared machine. The first subproblem is then solved three more times: the least "
            "CPU time of those (the one least slowed by other processes) and the share of it "
            "spent forming and factorizing the reduced systems. "
            "The KKT residual is the solver's largest relative one "
            "(tolerance 1e-10); the whole run includes evaluations and coefficients.",
            "",
            *lines,
            "",
            end,
        ]
    )
    print(body)
    if not args.no_readme:
        write_section(pathlib.Path(__file__).resolve().parent / "README.md", body)


if __name__ == "__main__":
    main()
