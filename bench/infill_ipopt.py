"""Topology optimization with local volume constraints: asymopt's MMA step with
the interior-point subproblem solver against IPOPT, side by side in one run.
Writes its section of bench/README.md.

    .venv/bin/python bench/infill_ipopt.py [--sizes 60x30,120x60] [--steps N] [--no-readme]

The problem is the one of examples/infill.py with ``--stride 2``: the half MBB
beam (SIMP penalty 3, density filter radius 1.5), minimum compliance subject
to the mean filtered density within radius 3 of every second element (in both
directions) at most 0.6 and the global volume at most 0.5; the design
variables lie in [0, 1] and start at 0.5. The constraints are linear in the
design: one sparse row per constrained element and one dense row, the volume.

Both optimizers get the same finite-element solve (scipy's spsolve), the
same start and the same budget of finite-element solves: asymopt runs
``minimize(method="mma", subproblem="interior")`` for N steps (N + 1 solves,
the start included, every stopping test off); IPOPT (limited-memory Hessian,
the sparse Jacobian, its constant-Jacobian flag set, otherwise its defaults)
stops at the end of the first iteration after which N + 1 solves have been
made (objective and gradient at one point share one solve). The optimizer's
CPU time is the process's CPU time of the run less the time spent in the
evaluation callbacks (finite-element solve, filter, constraint rows);
BLAS and OpenMP run on one thread.

Columns: optimizer CPU per MMA step and per IPOPT iteration, their ratio;
the compliance each reaches at the end of the budget (and the largest
constraint violation there); the optimizer CPU asymopt needs until its
first step whose design is feasible (violation <= 1e-4) with a compliance at
or below IPOPT's final one; and the mean number of Newton iterations of the
interior-point solver per subproblem from the sixth step on.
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
from dataclasses import dataclass, field  # noqa: E402

import asymopt_ipm  # noqa: E402
import numpy as np  # noqa: E402
from asymopt_driver import OptimizeResult, minimize  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
from infill import constraint_rows, neighbourhood_average  # noqa: E402
from readme_sections import markers, write_section  # noqa: E402
from topology import MBBBeam  # noqa: E402

SCRIPT = "bench/infill_ipopt.py"
VOLFRAC, ALPHA, RADIUS, STRIDE, RMIN = 0.5, 0.6, 3.0, 2, 1.5
FEASIBLE = 1e-4  # largest constraint violation of a design counted as feasible
SIZES = ((60, 30), (120, 60), (240, 120))


class Model:
    """The infill problem at one size: the beam, its constraint rows and an
    evaluation that counts finite-element solves and their CPU time."""

    def __init__(self, nelx: int, nely: int) -> None:
        self.beam = MBBBeam(nelx, nely, VOLFRAC, rmin=RMIN)
        local, _ = neighbourhood_average(self.beam, RADIUS, STRIDE)
        self.rows, self.limits = constraint_rows(self.beam, local, ALPHA)
        self.m, self.n = self.rows.shape
        self.x0 = np.full(self.n, VOLFRAC)
        self.scale, _ = self.beam.analyse(self.beam.physical(self.x0))
        self.solves = 0
        self.seconds = 0.0  # CPU time in the evaluation callbacks

    def compliance(self, x: np.ndarray) -> tuple[float, np.ndarray]:
        """Scaled compliance and its gradient in x; one finite-element solve."""
        beam = self.beam
        value, drho = beam.analyse(beam.physical(x))
        self.solves += 1
        return value / self.scale, beam.filter.T @ (drho / beam.filter_sums) / self.scale

    def violation(self, x: np.ndarray) -> float:
        return float(max(np.max(self.rows @ x - self.limits), 0.0))


@dataclass
class Run:
    compliance: float = 0.0  # at the end of the budget (unscaled)
    violation: float = 0.0
    iterations: int = 0  # MMA steps or IPOPT iterations
    solves: int = 0  # finite-element solves
    optimizer: float = 0.0  # optimizer CPU seconds
    # per MMA step: (optimizer CPU so far, compliance, violation)
    trace: list[tuple[float, float, float]] = field(default_factory=list)
    newton: list[int] = field(default_factory=list)  # per subproblem
    status: str = ""


def run_asymopt(model: Model, steps: int) -> Run:
    run = Run()
    newton = run.newton
    plain_solve = asymopt_ipm.solve

    def counting_solve(*args, **kwargs):  # type: ignore[no-untyped-def]
        solution = plain_solve(*args, **kwargs)
        newton.append(solution.iterations)
        return solution

    def evaluate(x):  # type: ignore[no-untyped-def]
        t = time.process_time()
        value, grad = model.compliance(x)
        out = value, grad, model.rows @ x, model.rows
        model.seconds += time.process_time() - t
        return out

    outside = [0.0]  # CPU time in the callback (the trace's bookkeeping)

    def record(step: OptimizeResult) -> None:
        t = time.process_time()
        spent = t - start - model.seconds - outside[0]
        run.trace.append((spent, step.fun * model.scale, model.violation(step.x)))
        outside[0] += time.process_time() - t

    model.solves, model.seconds = 0, 0.0
    asymopt_ipm.solve = counting_solve
    try:
        start = time.process_time()
        result = minimize(
            evaluate, model.x0, 0.0, 1.0, fmax=model.limits, method="mma",
            subproblem="interior", maxiter=steps, tol=0.0, xtol_rel=0.0, ftol_rel=0.0,
            callback=record,
        )  # fmt: skip
        total = time.process_time() - start
    finally:
        asymopt_ipm.solve = plain_solve
    run.optimizer = total - model.seconds - outside[0]
    run.iterations = int(result.nit)
    run.solves = model.solves
    run.compliance, _ = model.beam.analyse(model.beam.physical(result.x))
    run.violation = model.violation(result.x)
    run.status = str(result.message)
    return run


def run_ipopt(model: Model, solves: int) -> Run:
    import cyipopt

    run = Run()
    cache: dict[bytes, tuple[float, np.ndarray]] = {}
    rows = model.rows
    structure = rows.nonzero()
    jac_values = np.asarray(rows[structure[0], structure[1]]).ravel()

    def timed(f):  # type: ignore[no-untyped-def]
        def inner(*args):  # type: ignore[no-untyped-def]
            t = time.process_time()
            out = f(*args)
            model.seconds += time.process_time() - t
            return out

        return inner

    def fe(x: np.ndarray) -> tuple[float, np.ndarray]:
        key = x.tobytes()
        if key not in cache:
            cache.clear()
            cache[key] = model.compliance(x)
        return cache[key]

    class Problem:
        objective = timed(lambda self, x: fe(x)[0])
        gradient = timed(lambda self, x: fe(x)[1])
        constraints = timed(lambda self, x: rows @ x)
        jacobian = timed(lambda self, x: jac_values)

        def jacobianstructure(self):  # type: ignore[no-untyped-def]
            return structure

        def intermediate(self, alg_mod, iter_count, *rest):  # type: ignore[no-untyped-def]
            run.iterations = iter_count
            return model.solves < solves

    problem = cyipopt.Problem(
        n=model.n, m=model.m, problem_obj=Problem(), lb=np.zeros(model.n),
        ub=np.ones(model.n), cl=np.full(model.m, -1e20), cu=model.limits,
    )  # fmt: skip
    for name, value in (
        ("hessian_approximation", "limited-memory"),
        ("jac_c_constant", "yes"),
        ("jac_d_constant", "yes"),
        ("print_level", 0),
        ("sb", "yes"),
        ("tol", 1e-12),
        ("max_iter", 100 * solves),
    ):
        problem.add_option(name, value)
    model.solves, model.seconds = 0, 0.0
    start = time.process_time()
    x, info = problem.solve(model.x0.copy())
    run.optimizer = time.process_time() - start - model.seconds
    run.solves = model.solves
    run.compliance, _ = model.beam.analyse(model.beam.physical(x))
    run.violation = model.violation(x)
    run.status = info["status_msg"].decode() if isinstance(info["status_msg"], bytes) else ""
    return run


def measure(nelx: int, nely: int, steps: int) -> dict[str, object]:
    model = Model(nelx, nely)
    print(f"{nelx} x {nely}: n = {model.n}, m = {model.m}", flush=True)
    ours = run_asymopt(model, steps)
    theirs = run_ipopt(model, ours.solves)
    reach = next(
        (
            spent
            for spent, compliance, violation in ours.trace
            if violation <= FEASIBLE and compliance <= theirs.compliance
        ),
        None,
    )
    later = ours.newton[5:]
    row = {
        "size": f"{nelx} x {nely}",
        "n": model.n,
        "m": model.m,
        "steps": ours.iterations,
        "solves": ours.solves,
        "step": ours.optimizer / max(ours.iterations, 1),
        "ipopt_iterations": theirs.iterations,
        "ipopt_solves": theirs.solves,
        "iteration": theirs.optimizer / max(theirs.iterations, 1),
        "compliance": ours.compliance,
        "violation": ours.violation,
        "ipopt_compliance": theirs.compliance,
        "ipopt_violation": theirs.violation,
        "ipopt_status": theirs.status,
        "optimizer": ours.optimizer,
        "ipopt_optimizer": theirs.optimizer,
        "reach": reach,
        "newton": float(np.mean(later)) if later else None,
    }
    print(json.dumps(row), flush=True)
    return row


def violation(v: float) -> str:
    return f"{v:.0e}" if v > 0.0 else "0"


def table(rows: list[dict[str, object]]) -> list[str]:
    lines = [
        "| size (n, m) | steps / IPOPT iterations (FE solves) | asymopt per step (s) |"
        " IPOPT per iteration (s) | ratio | compliance asymopt (violation) |"
        " compliance IPOPT (violation) | asymopt CPU to IPOPT's final compliance (s) |"
        " IPOPT CPU (s) | Newton iterations per subproblem after step 5 |",
        "|---|---|---:|---:|---:|---|---|---:|---:|---:|",
    ]
    for r in rows:
        reach = "not reached" if r["reach"] is None else f"{r['reach']:.2f}"
        newton = "—" if r["newton"] is None else f"{r['newton']:.1f}"
        lines.append(
            f"| {r['size']} ({r['n']:,}, {r['m']:,}) | {r['steps']} / {r['ipopt_iterations']}"
            f" ({r['solves']} / {r['ipopt_solves']}) | {r['step']:.4f} | {r['iteration']:.4f} |"
            f" {r['step'] / r['iteration']:.2f} |"
            f" {r['compliance']:.4f} ({violation(r['violation'])}) |"
            f" {r['ipopt_compliance']:.4f} ({violation(r['ipopt_violation'])}) | {reach} |"
            f" {r['ipopt_optimizer']:.2f} | {newton} |"
        )
    return lines


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument(
        "--sizes",
        default=",".join(f"{x}x{y}" for x, y in SIZES),
        help="half-beam meshes NELXxNELY, comma-separated",
    )
    ap.add_argument("--steps", type=int, default=100, help="MMA steps (the budget)")
    ap.add_argument("--no-readme", action="store_true", help="print, do not write bench/README.md")
    args = ap.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    load = os.getloadavg()[0]
    rows = [measure(nelx, nely, args.steps) for nelx, nely in sizes]
    begin, end = markers(SCRIPT)
    command = f".venv/bin/python {SCRIPT}"
    if args.sizes != ",".join(f"{x}x{y}" for x, y in SIZES) or args.steps != 100:
        command += f" --sizes {args.sizes} --steps {args.steps}"
    body = "\n".join(
        [
            begin,
            "",
            "## Topology with local volume constraints: asymopt against IPOPT",
            "",
            f"`{command}` (Python {platform.python_version()}, IPOPT through cyipopt, "
            f"BLAS and OpenMP on one thread, load average at start {load:.2f}). "
            "The half MBB beam of `examples/infill.py --stride 2` (mean density within "
            "radius 3 of every second element at most 0.6, global volume at most 0.5); the "
            "setting, the budget and each column are described in the script's docstring. "
            "Times are the optimizer's CPU seconds with the evaluations taken out; the ratio "
            "is asymopt's step over IPOPT's iteration. Compliances are those of the final "
            "designs, with their largest constraint violation.",
            "",
            *table(rows),
            "",
            end,
        ]
    )
    print(body)
    if not args.no_readme:
        write_section(HERE / "README.md", body)


if __name__ == "__main__":
    main()
