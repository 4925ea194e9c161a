"""A sparse subproblem solved by asymopt_ipm in a process that also runs MPI,
started under mpiexec by test_distributed.py.

    mpiexec -n P python mpi_factorization.py ORDER OUTDIR

ORDER is "ipm-first" (the solver's module and its sparse factorization are
loaded and used before MPI starts) or "mpi-first". Each rank solves the
subproblem of sparse_subproblem() before and after MPI's start (or only
after), sums the ranks' numbers with an allreduce, and writes
OUTDIR/<ORDER>.<rank>.npz: the solutions, the statuses, the world size and
the sum.
"""

import sys

import numpy as np


def sparse_subproblem():
    """Arguments of asymopt_ipm.solve: 300 variables, 200 sparse rows."""
    import scipy.sparse as sp

    rng = np.random.default_rng(7)
    n, m = 300, 200
    xval = rng.uniform(0.3, 0.7, n)
    xlow, xupp = xval - 0.5, xval + 0.5
    p = sp.random(m, n, density=0.03, random_state=7, format="csr")
    p.data = rng.uniform(0.0, 1.0, p.nnz)
    q = p.copy()
    q.data = rng.uniform(0.0, 1.0, q.nnz)
    return {
        "xlow": xlow,
        "xupp": xupp,
        "alfa": xval - 0.2,
        "beta": xval + 0.2,
        "p0": rng.uniform(0.1, 1.0, n),
        "q0": rng.uniform(0.1, 1.0, n),
        "p": p,
        "q": q,
        "c": np.full(m, 1000.0),
        "bhi": p @ (1.0 / (xupp - xval)) + q @ (1.0 / (xval - xlow)) - 0.1,
    }


def solve():
    import asymopt_ipm

    s = sparse_subproblem()
    sol = asymopt_ipm.solve(
        s["xlow"], s["xupp"], s["alfa"], s["beta"], s["p0"], s["q0"], s["p"], s["q"],
        c=s["c"], bhi=s["bhi"],
    )  # fmt: skip
    return sol


def main(order, outdir):
    before = solve() if order == "ipm-first" else None
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    after = solve()
    total = comm.allreduce(comm.Get_rank() + 1, op=MPI.SUM)
    comm.Barrier()
    np.savez(
        f"{outdir}/{order}.{comm.Get_rank()}.npz",
        x_before=np.full(1, np.nan) if before is None else before.x,
        x_after=after.x,
        status=[after.status, 0 if before is None else before.status],
        size=comm.Get_size(),
        total=total,
    )


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
