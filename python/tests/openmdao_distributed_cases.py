"""MMADriver on a model with distributed design variables; run under mpiexec or in one process.

``python openmdao_distributed_cases.py CASE OUT`` builds model CASE, runs it
with MMADriver and writes each rank's result to ``OUT.<rank>.npz``. The model:
a distributed component holds its rank's entries of the design vector x (N
entries over all ranks, a distributed output), and a distributed component
forms the global objective and constraint from them with exact sums
(:func:`asymopt_driver.global_sums`), so that their bits do not depend on the
number of ranks::

    min   sum_i (x_i - t_i)^2 [+ (w - 1)^2]
    s.t.  sum_i x_i [+ w] <= limit,   0 <= x_i <= 1   [0 <= w <= 3]

Case "distributed" has x alone; case "mixed" adds the non-distributed design
variable w, which every rank sees. Case "distributed-constraint" also
constrains the distributed x itself, which the driver refuses at set-up; each
rank prints the refusal (OUT is not used). Case "outside-bounds" starts the
last rank's entries of x outside their bounds with the option
invalid_desvar_behavior="raise"; each rank prints the error it raised.
"""

import sys

import numpy as np
import openmdao.api as om
from asymopt_driver import global_sums
from asymopt_driver.openmdao import MMADriver
from openmdao.utils.array_utils import evenly_distrib_idxs

N = 10
LIMIT = {"distributed": 3.5, "mixed": 4.0}


def entries(comm):
    """This rank's block of the N entries: (start, count)."""
    sizes, offsets = evenly_distrib_idxs(comm.size, N)
    return int(offsets[comm.rank]), int(sizes[comm.rank])


class Design(om.IndepVarComp):  # type: ignore[misc]
    """This rank's entries of x, a distributed output, starting at 0.5."""

    def setup(self):
        _, count = entries(self.comm)
        self.add_output("x", np.full(count, 0.5), distributed=True)
        super().setup()


class Sums(om.ExplicitComponent):  # type: ignore[misc]
    """f and g, global values made of every rank's entries of x (plus w in the mixed case)."""

    def initialize(self):
        self.options.declare("mixed", types=bool)

    def setup(self):
        start, count = entries(self.comm)
        self.target = 0.1 + 0.8 * np.arange(start, start + count) / (N - 1)
        self.add_input("x", np.ones(count), distributed=True)
        if self.options["mixed"]:
            self.add_input("w", 1.0)
        self.add_output("f", 0.0)
        self.add_output("g", 0.0)

    def compute(self, inputs, outputs):
        x = inputs["x"]
        f, g = global_sums(np.vstack([(x - self.target) ** 2, x]), self.comm)
        if self.options["mixed"]:
            w = inputs["w"][0]
            f, g = f + (w - 1.0) ** 2, g + w
        outputs["f"], outputs["g"] = f, g

    def compute_jacvec_product(self, inputs, d_inputs, d_outputs, mode):
        x = inputs["x"]
        slope = 2.0 * (x - self.target)
        mixed = self.options["mixed"]
        if mode == "fwd":
            dx = d_inputs["x"] if "x" in d_inputs else np.zeros_like(x)
            df, dg = global_sums(np.vstack([slope * dx, dx]), self.comm)
            if mixed and "w" in d_inputs:
                dw = d_inputs["w"][0]
                df, dg = df + 2.0 * (inputs["w"][0] - 1.0) * dw, dg + dw
            if "f" in d_outputs:
                d_outputs["f"] += df
            if "g" in d_outputs:
                d_outputs["g"] += dg
        else:
            df = d_outputs["f"][0] if "f" in d_outputs else 0.0
            dg = d_outputs["g"][0] if "g" in d_outputs else 0.0
            if "x" in d_inputs:
                d_inputs["x"] += slope * df + dg
            # OpenMDAO sums the ranks' parts of a non-distributed input's
            # derivative; rank 0 gives the whole of it.
            if mixed and "w" in d_inputs and self.comm.rank == 0:
                d_inputs["w"] += 2.0 * (inputs["w"][0] - 1.0) * df + dg


def build(case):
    """The problem of a case, without a driver."""
    mixed = case == "mixed"
    limit = LIMIT["mixed" if mixed else "distributed"]
    prob = om.Problem(reports=False)
    model = prob.model
    model.add_subsystem("design", Design(), promotes=["*"])
    if mixed:
        model.add_subsystem("shared", om.IndepVarComp("w", 2.5), promotes=["*"])
    model.add_subsystem("sums", Sums(mixed=mixed), promotes=["*"])
    model.add_design_var("x", lower=0.0, upper=1.0, ref=2.0)
    if mixed:
        model.add_design_var("w", lower=0.0, upper=3.0)
    model.add_objective("f")
    model.add_constraint("g", upper=limit)
    if case == "distributed-constraint":
        model.add_constraint("x", upper=0.9)
    return prob


def run(case, **options):
    """Solve a case with MMADriver; the problem and the run's OptimizeResult."""
    prob = build(case)
    prob.driver = MMADriver(tol=1e-9, **options)
    prob.setup()
    prob.run_driver()
    return prob, prob.driver.result.optimize_result


if __name__ == "__main__":
    case, out = sys.argv[1], sys.argv[2]
    if case == "distributed-constraint":
        from openmdao.utils.mpi import MPI

        try:
            run(case)
        except RuntimeError as error:
            print(f"{error}\n{case} stopped on rank {MPI.COMM_WORLD.rank}", flush=True)
        sys.exit(0)
    if case == "outside-bounds":
        prob = build("distributed")
        prob.driver = MMADriver(invalid_desvar_behavior="raise")
        prob.setup()
        comm = prob.comm
        _, count = entries(comm)
        prob.set_val("x", np.full(count, 1.5 if comm.rank == comm.size - 1 else 0.5))
        try:
            prob.run_driver()
        except ValueError as error:
            print(f"{error}\n{case} stopped on rank {comm.rank}", flush=True)
        sys.exit(0)
    prob, result = run(case)
    comm = prob.comm
    start, count = entries(comm)
    np.savez(
        f"{out}.{comm.rank}.npz",
        size=comm.size,
        start=start,
        count=count,
        x=result.x,
        fun=result.fun,
        constr=result.constr,
        ulam=result.ulam,
        kkt=result.kkt,
        nit=result.nit,
        nfev=result.nfev,
        success=result.success,
        message=result.message,
        x_model=prob.get_val("x"),
    )
