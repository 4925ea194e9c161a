"""The cantilever of n segments, split over MPI ranks, against its closed-form optimum.

A cantilever of length 1 is made of n segments of length 1/n; segment j
(j = 1 at the clamped end) has the size x_j and the bending stiffness x_j^3.
Its load hangs from a rigid arm of length h = 0.1 beyond the tip. By virtual
work, the load's displacement is sum_j a_j / x_j^3 with a_j proportional to
the integral of the squared lever arm over the segment, that is to the
difference of the cubes of its two distances from the load:

    a_j = C ((n - j + 1 + h n)^3 - (n - j + h n)^3) / (n^3 ((1 + h)^3 - h^3)),

scaled so that sum_j a_j = C = 125 (with h = 0 and n = 5 these are the classic
61, 37, 19, 7, 1 of the five-segment beam). Minimise the weight, the sum of the
sizes, under a limit on the displacement, written times n so that both
gradients are of order one per segment and the multiplier of order one for
any n:

    minimise    f(x) = sum_j x_j
    subject to  n (sum_j a_j / x_j^3 - 1) <= 0,     1 <= x_j <= 10.

The optimum in closed form: stationarity of f + lam n (sum a_j/x_j^3 - 1) gives
1 = 3 n lam a_j / x_j^4, so x_j = (3 n lam a_j)^(1/4) is proportional to
a_j^(1/4); the constraint is active, sum_j a_j / x_j^3 = (3 n lam)^(-3/4) S = 1
with S = sum_k a_k^(1/4), hence

    x_j* = a_j^(1/4) S^(1/3),     f* = S^(4/3),     lam* = S^(4/3) / (3n).

x_j* grows like the square root of the distance from the load, from about
1.9 at the tip to about 6.25 at the clamped end, inside the box for every n.
The start x_j = 5 = C^(1/3) is feasible (the displacement is exactly 1).

Each rank holds a contiguous block of the segments; the objective and the
displacement are correctly rounded sums over all ranks, so the run gives the
same bits on any number of ranks. The conservative mode is used: the plain
MMA step overshoots on this problem (its first step thins the segments near
the load so much that the displacement explodes) and never recovers.

Run:  mpiexec -n 2 python -m mpi4py examples/distributed_cantilever.py [--n 10000000]
(without mpiexec it runs on one process). ``-m mpi4py`` makes an exception
that ends one rank abort every rank, so that none is left waiting.
"""

from __future__ import annotations

import argparse
import json
import logging
import time
from typing import Any

import numpy as np
import numpy.typing as npt
from asymopt_driver import global_sums, minimize
from asymopt_driver.distributed import split

C = 125.0
ARM = 0.1
XMIN, XMAX, X0 = 1.0, 10.0, 5.0

FloatArray = npt.NDArray[np.float64]


def compliances(n: int, block: slice) -> FloatArray:
    """a_j of the segments in ``block`` (0-based): (d+1)^3 - d^3 = 3d^2 + 3d + 1, d = n-j+hn."""
    d = np.arange(n - 1 - block.start, n - 1 - block.stop, -1, dtype=np.float64) + ARM * n
    return C * (3.0 * d * d + 3.0 * d + 1.0) / (float(n) ** 3 * ((1.0 + ARM) ** 3 - ARM**3))


class Cantilever:
    """Weight and tip displacement of the local segments, with global values."""

    def __init__(self, n: int, block: slice, comm: Any) -> None:
        self.n, self.comm = n, comm
        self.a = compliances(n, block)

    def __call__(self, x: FloatArray) -> tuple[float, FloatArray, list[float], list[FloatArray]]:
        n, a = self.n, self.a
        cube = x * x * x
        weight, displacement = global_sums(np.stack((x, a / cube)), self.comm)
        gradient = (-3.0 * n) * a / (cube * x)
        return float(weight), np.ones(x.shape), [n * (float(displacement) - 1.0)], [gradient]

    def optimum(self) -> tuple[FloatArray, float, float]:
        """x* of the local segments, f* and the multiplier lam* (the closed form)."""
        (s,) = global_sums(self.a**0.25, self.comm)
        f_star = float(s ** (4.0 / 3.0))
        return self.a**0.25 * s ** (1.0 / 3.0), f_star, f_star / (3.0 * self.n)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n")[0], formatter_class=argparse.ArgumentDefaultsHelpFormatter
    )
    parser.add_argument("--n", type=int, default=1_000_000, help="number of segments")
    parser.add_argument(
        "--method",
        default="ccsa",
        choices=("mma", "ccsa", "auto"),
        help="the step: plain MMA, conservative, or automatic",
    )
    parser.add_argument("--tol", type=float, default=1e-6, help="KKT tolerance")
    parser.add_argument("--maxiter", type=int, default=200, help="most steps")
    parser.add_argument("--quiet", action="store_true", help="no line per iteration")
    parser.add_argument("--json", help="write a summary of the run to this file (rank 0)")
    options = parser.parse_args(argv)

    try:
        from mpi4py import MPI

        comm = MPI.COMM_WORLD
        rank, size = comm.Get_rank(), comm.Get_size()
    except ImportError:  # no MPI installed: one process
        comm, rank, size = None, 0, 1
    if rank == 0 and not options.quiet:
        logging.basicConfig(level=logging.INFO, format="%(message)s")

    n = options.n
    block = split(n, size, rank)
    problem = Cantilever(n, block, comm)
    start = time.perf_counter()
    result = minimize(
        problem,
        np.full(block.stop - block.start, X0),
        XMIN,
        XMAX,
        method=options.method,
        tol=options.tol,
        maxiter=options.maxiter,
        disp=rank == 0 and not options.quiet,
        comm=comm,
    )
    seconds = time.perf_counter() - start
    x_star, f_star, lam_star = problem.optimum()
    local = float(np.max(np.abs(result.x - x_star) / x_star, initial=0.0))
    design_error = local if comm is None else comm.allreduce(local, op=MPI.MAX)
    objective_error = abs(result.fun - f_star) / f_star
    if rank == 0:
        print(
            f"cantilever of n = {n} segments on {size} rank(s), {result.method}: "
            f"{result.message}\n"
            f"  {result.nit} iterations, {result.nfev} evaluations, {seconds:.1f} s\n"
            f"  weight {result.fun:.15g}, closed form {f_star:.15g}: "
            f"relative error {objective_error:.2e}\n"
            f"  largest relative error of a segment size: {design_error:.2e}; "
            f"multiplier {result.ulam[0]:.10g}, closed form {lam_star:.10g}"
        )
        if options.json:
            summary = dict(
                n=n,
                ranks=size,
                method=result.method,
                success=bool(result.success),
                message=result.message,
                nit=result.nit,
                nfev=result.nfev,
                seconds=seconds,
                objective_error=objective_error,
                design_error=design_error,
            )
            with open(options.json, "w") as handle:
                json.dump(summary, handle, indent=1)
    return 0 if result.success else 1


if __name__ == "__main__":
    raise SystemExit(main())
