"""The interior-point solver kept across the steps of a run (asymopt_ipm.Solver, its
workspace) against one solve at a time (asymopt_ipm.solve), side by side in one run.

Per problem, the subproblems of the first steps of one MMA run are recorded, then each
is solved three ways in turn: alone, by a Solver kept across the steps (the pattern's
analysis made once), and by a Solver with warm starts. Reported: the CPU time and the
Newton iterations per subproblem from the second step on (the first builds the
workspace), the kept solver's time as a share of the stateless one's, and whether its
results are the stateless ones to the bit. Problems: the sparse cases of
bench/subproblem_sparse.py (n = 10^5 with 10^4 windows or patches; the 316 x 316 grid
with m = n) and the topology problem with local volume constraints of
examples/infill.py (every second element, radius 3, the driver's subproblems).

    .venv/bin/python bench/subproblem_workspace.py [--quick]

BLAS runs on one thread (OPENBLAS_NUM_THREADS=1).
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import copy  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from typing import Any, Callable  # noqa: E402

import asymopt_ipm  # noqa: E402
import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
import sparse_problems as sps  # noqa: E402
from readme_sections import markers, write_section  # noqa: E402

SCRIPT = "bench/subproblem_workspace.py"

Call = tuple[tuple[Any, ...], dict[str, Any]]


def sparse_steps(prob: sps.Problem, steps: int) -> list[Call]:
    """The subproblems of the first ``steps`` steps of the plain MMA loop of
    bench/sparse_problems.py, each as the arguments of asymopt_ipm.solve."""
    m, n = prob.shape
    mma = sps.SparseMMA(prob, np.full(n, 1.0))
    calls: list[Call] = []
    for _ in range(steps):
        f0, p0, q0, p, q, b = mma.subproblem()
        args = (mma.xlow.copy(), mma.xupp.copy(), mma.alfa.copy(), mma.beta.copy(), p0, q0, p, q)
        calls.append((args, {"c": mma.c, "bhi": b}))
        sol = asymopt_ipm.solve(*args, c=mma.c, bhi=b)
        mma.xold2, mma.xold1, mma.x = mma.xold1, mma.x, sol.x
    return calls


def infill_steps(nelx: int, nely: int, steps: int) -> list[Call]:
    """The driver's interior subproblems of the infill demo's run (plain MMA step)."""
    import infill
    from asymopt_driver import interior
    from topology import MBBBeam

    calls: list[Call] = []

    def recording(*args: Any, **kwargs: Any) -> Any:
        calls.append((copy.deepcopy(args), copy.deepcopy(kwargs)))
        return asymopt_ipm.solve(*args, **kwargs)

    original = interior.interior_solver
    interior.interior_solver = lambda: recording
    try:
        beam = MBBBeam(nelx, nely, 0.5, rmin=1.5)
        local, _ = infill.neighbourhood_average(beam, 3.0, 2)
        infill.optimise(beam, local, 0.6, steps, 0.0)
    finally:
        interior.interior_solver = original
    return calls


def compare(name: str, calls: list[Call]) -> dict[str, Any]:
    """Each subproblem solved alone, by a kept Solver and by a warm-starting one."""
    ways: dict[str, Callable[..., Any]] = {
        "alone": asymopt_ipm.solve,
        "kept": asymopt_ipm.Solver().solve,
        "warm": asymopt_ipm.Solver(warm_start=True).solve,
    }
    cpu: dict[str, list[float]] = {k: [] for k in ways}
    its: dict[str, list[int]] = {k: [] for k in ways}
    failed = {k: 0 for k in ways}
    same = True
    for args, kwargs in calls:
        results = {}
        for way, solve in ways.items():
            t = time.process_time()
            results[way] = solve(*args, **kwargs)
            cpu[way].append(time.process_time() - t)
            its[way].append(results[way].iterations)
            failed[way] += results[way].status != 0
        alone, kept = results["alone"], results["kept"]
        same = same and all(
            np.array_equal(np.atleast_1d(getattr(alone, f)), np.atleast_1d(getattr(kept, f)))
            for f in ("x", "y", "w", "z", "lam")
        )
    p = calls[0][0][6]
    m, n = p[4] if isinstance(p, tuple) else p.shape
    rest = slice(1, None)
    row = {"name": name, "n": n, "m": m, "steps": len(calls), "same": same}
    for way in ways:
        row[f"{way}_cpu"] = float(np.mean(cpu[way][rest]))
        row[f"{way}_its"] = float(np.mean(its[way][rest]))
        row[f"{way}_failed"] = failed[way]
    row["its_after_5"] = {w: float(np.mean(its[w][5:])) if len(calls) > 5 else float("nan")
                          for w in ways}  # fmt: skip
    return row


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes only (a smoke run)")
    ap.add_argument("--no-readme", action="store_true", help="print, do not write bench/README.md")
    args = ap.parse_args()
    load = os.getloadavg()[0]
    if args.quick:
        cases = [
            ("windows", lambda: sparse_steps(sps.banded(10_000, 1_000), 4)),
            ("infill 30 x 15", lambda: infill_steps(30, 15, 8)),
        ]
    else:
        cases = [
            ("windows", lambda: sparse_steps(sps.banded(100_000, 10_000), 6)),
            ("patches", lambda: sparse_steps(sps.patches(316, 10_000), 6)),
            ("infill 60 x 30", lambda: infill_steps(60, 30, 30)),
            ("infill 120 x 60", lambda: infill_steps(120, 60, 20)),
            ("grid 316 x 316", lambda: sparse_steps(sps.grid_neighbourhoods(316), 3)),
        ]
    lines = [
        "| problem | n | m | steps | CPU s per subproblem, steps 2 on: alone / kept /"
        " warm | kept / alone | Newton its, steps 2 on: alone / warm |"
        " its after the fifth step: alone / warm | kept = alone, bit for bit |"
        " not converged: alone / kept / warm |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, make in cases:
        r = compare(name, make())
        a5 = r["its_after_5"]
        lines.append(
            f"| {r['name']} | {r['n']} | {r['m']} | {r['steps']} |"
            f" {r['alone_cpu']:.3f} / {r['kept_cpu']:.3f} / {r['warm_cpu']:.3f} |"
            f" {r['kept_cpu'] / r['alone_cpu']:.2f} |"
            f" {r['alone_its']:.1f} / {r['warm_its']:.1f} |"
            f" {a5['alone']:.1f} / {a5['warm']:.1f} | {'yes' if r['same'] else 'no'} |"
            f" {r['alone_failed']} / {r['kept_failed']} / {r['warm_failed']} |"
        )
        print(lines[-1], flush=True)
    begin, end = markers(SCRIPT)
    body = "\n".join(
        [
            begin,
            "",
            "## The interior-point solver kept across the steps of a run",
            "",
            f"`.venv/bin/python {SCRIPT}{' --quick' if args.quick else ''}` "
            f"(Python {platform.python_version()}, BLAS on one thread, "
            f"load average {load:.2f} at the start, {os.getloadavg()[0]:.2f} at the end). "
            "The subproblems of the first steps of one MMA run, each solved in turn alone "
            "(`asymopt_ipm.solve`), by one `asymopt_ipm.Solver` kept across the steps and by "
            "one with warm starts; CPU time of the solve and Newton iterations per "
            "subproblem from the second step on (the first builds the workspace). "
            "Windows and patches: n = 10^5 with 10^4 rows; the grid: m = n; infill: the "
            "topology problem of `examples/infill.py` with a local volume constraint on every "
            "second element (radius 3) and the global volume, the driver's subproblems.",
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
