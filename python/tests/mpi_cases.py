"""Runs of the distributed driver, started under mpiexec by test_distributed.py.

    mpiexec -n P python mpi_cases.py CASES.json OUTDIR

runs every case of the JSON list on the P ranks of COMM_WORLD and writes, per
case and rank, ``OUTDIR/<case name>.<rank>.npz`` with the local part of the
result (``x``, ``jac``) and its global part, or the message of the error that
ended the run. The problem and the serial reference run live here too, so
that the tests compare both with the same code.
"""

import json
import os
import sys

import numpy as np
from asymopt_driver import minimize
from asymopt_driver.distributed import global_sums

N = 41


def problem_data(n=N):
    """Targets t, weights w and box of a problem with two active-or-not constraints."""
    j = np.arange(n, dtype=np.float64)
    t = 1.0 + 0.8 * np.sin(0.7 * j) + 1e-3 * (j % 7)
    w = 1.0 + (j % 5) / 3.0
    return t, w


class Problem:
    """min sum (x_j - t_j)^2 / n  s.t.  sum w_j x_j / n <= 1.4,  sum 1 / (n x_j) <= 1.3.

    ``cols`` is the slice of the design variables that this process holds;
    every global value is a correctly rounded sum over all ranks, so it has
    the same bits for any split. ``fault`` makes one rank misbehave.
    """

    def __init__(self, cols, comm=None, fault=None):
        t, w = problem_data()
        self.t, self.w, self.comm, self.fault = t[cols], w[cols], comm, fault
        self.calls = 0
        self.rank = 0 if comm is None else comm.Get_rank()

    def __call__(self, x):
        self.calls += 1
        n = N
        terms = np.stack(((x - self.t) ** 2 / n, self.w * x / n, 1.0 / (n * x)))
        f0, g1, g2 = global_sums(terms, self.comm)
        df0dx = 2.0 * (x - self.t) / n
        dfdx = np.stack((self.w / n, -1.0 / (n * x * x)))
        fval = np.array([g1 - 1.4, g2 - 1.3])
        kind, rank, call = self.fault or (None, -1, -1)
        if self.rank == rank and self.calls == call:
            if kind == "raise":
                raise ZeroDivisionError("model solve failed")
            if kind == "nonfinite":
                dfdx[1, -1] = np.nan
            if kind == "mismatch":
                fval[1] = np.nextafter(fval[1], np.inf)
        return f0, df0dx, fval, dfdx


def x0_and_box(cols):
    n = N
    return np.full(n, 1.5)[cols], np.full(n, 0.2)[cols], np.full(n, 3.0)[cols]


def run(cols, comm=None, summation="exact", **options):
    x0, xmin, xmax = x0_and_box(cols)
    fault = options.pop("fault", None)
    evaluate = Problem(cols, comm, fault)
    kind, rank, when = fault or (None, -1, -1)
    if evaluate.rank == rank and kind == "outside":
        x0[0] = xmax[0] + 1.0
    if kind == "callback":
        # Only one rank asks to stop, after iteration `when`.
        def callback(result):
            return evaluate.rank == rank and result.nit == when

        options["callback"] = callback
    return minimize(evaluate, x0, xmin, xmax, comm=comm, summation=summation, **options)


def columns(counts, rank):
    start = sum(counts[:rank])
    return slice(start, start + counts[rank])


def main(cases_path, outdir):
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    rank = comm.Get_rank()
    with open(cases_path) as handle:
        cases = json.load(handle)
    for case in cases:
        counts = case["counts"]
        if len(counts) != comm.Get_size():
            raise SystemExit(f"case {case['name']} wants {len(counts)} ranks, got {comm.size}")
        options = dict(case.get("options", {}))
        if "fault" in case:
            options["fault"] = tuple(case["fault"])
        saved = {}
        try:
            result = run(columns(counts, rank), comm, **options)
        except Exception as exc:  # noqa: BLE001 - a fault's own exception on its rank too
            saved["error"] = str(exc)
        else:
            saved.update(
                x=result.x,
                jac=result.jac,
                fun=result.fun,
                constr=result.constr,
                ulam=result.ulam,
                nit=result.nit,
                nfev=result.nfev,
                status=int(result.status),
                message=result.message,
                kkt=result.history["kkt"],
                xchange=result.history["xchange"],
            )
        np.savez(os.path.join(outdir, f"{case['name']}.{rank}.npz"), size=comm.size, **saved)


if __name__ == "__main__":
    main(*sys.argv[1:3])
