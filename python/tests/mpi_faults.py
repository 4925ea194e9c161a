"""Runs of the distributed driver with faults, started by test_distributed_faults.py as

    mpiexec -n P python -m mpi4py mpi_faults.py CASES.json OUTDIR

(``-m mpi4py`` aborts every rank when one ends on an uncaught exception, so a
fault that escapes the driver cannot leave the others waiting). Every case of
the JSON list runs the problem of mpi_cases.py on the P ranks; a case may give
options to some ranks only (``rank_options``) and make one rank misbehave
(``fault``: [kind, rank, call or iteration]). Whatever ends the run, a result
or any exception (KeyboardInterrupt and SystemExit included), is written per
case and rank to ``OUTDIR/<case name>.<rank>.npz`` with the number of
evaluations this rank made.
"""

import json
import logging
import os
import sys

import mpi_cases
import numpy as np
from asymopt_driver import checkpoint, minimize


class Faulty(mpi_cases.Problem):
    """The problem of mpi_cases.py, whose evaluation ``call`` on ``rank`` fails in a new way."""

    def __call__(self, x):
        # The collectives of the evaluation come first (as an evaluate that
        # communicates must finish them before it raises), the fault after.
        f0, df0dx, fval, dfdx = super().__call__(x)
        kind, rank, call = self.fault or (None, -1, -1)
        here = self.rank == rank and self.calls == call
        if here and kind == "interrupt":
            raise KeyboardInterrupt
        if here and kind == "exit":
            sys.exit(3)
        if here and kind == "shape":
            df0dx = df0dx[:-1]
        if here and kind == "one_constraint":
            fval, dfdx = fval[:1], dfdx[:1]
        return f0, df0dx, fval, dfdx


def callback_fault(kind, rank, when, my_rank):
    def callback(result):
        if my_rank == rank and result.nit == when:
            if kind == "callback_interrupt":
                raise KeyboardInterrupt
            sys.exit(4)
        return False

    return callback


def run_case(case, comm):
    rank = comm.Get_rank()
    cols = mpi_cases.columns(case["counts"], rank)
    options = dict(case.get("options", {}))
    options.update(case.get("rank_options", {}).get(str(rank), {}))
    x0, xmin, xmax = mpi_cases.x0_and_box(cols)
    fault = tuple(case["fault"]) if "fault" in case else None
    evaluate = Faulty(cols, comm, fault)
    if fault and fault[0].startswith("callback_"):
        options["callback"] = callback_fault(*fault, rank)
    real_write = checkpoint.write_atomically
    if fault and fault[0] == "save_interrupt" and fault[1] == rank:
        # This rank is interrupted while it writes its slice of iteration fault[2].
        def write_atomically(path, contents):
            if int(contents.get("nit", -1)) == fault[2]:
                raise KeyboardInterrupt
            real_write(path, contents)

        checkpoint.write_atomically = write_atomically
    saved = {}
    records = []
    handler = logging.Handler()
    handler.emit = lambda record: records.append(record.getMessage())
    logger = logging.getLogger("asymopt_driver")
    logger.addHandler(handler)
    try:
        result = minimize(evaluate, x0, xmin, xmax, comm=comm, **options)
    except BaseException as exc:  # noqa: BLE001 - the test looks at every way a run ends
        saved.update(error_type=type(exc).__name__, error=str(exc))
    else:
        saved.update(
            x=result.x,
            jac=result.jac,
            fun=result.fun,
            constr=result.constr,
            ulam=result.ulam,
            c=result.c,
            nit=result.nit,
            status=int(result.status),
            success=result.success,
            message=result.message,
            last_checkpoint=-1 if result.get("last_checkpoint") is None else result.last_checkpoint,
        )
    finally:
        logger.removeHandler(handler)
        checkpoint.write_atomically = real_write
    saved.update(calls=evaluate.calls, warnings=np.array(records, dtype=str))
    return saved


def main(cases_path, outdir):
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    with open(cases_path) as handle:
        cases = json.load(handle)
    for case in cases:
        saved = run_case(case, comm)
        name = f"{case['name']}.{comm.Get_rank()}.npz"
        np.savez(os.path.join(outdir, name), size=comm.Get_size(), **saved)


if __name__ == "__main__":
    main(*sys.argv[1:3])
