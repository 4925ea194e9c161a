"""The subproblem solvers by name, the choice of ``subproblem="auto"``, and failed solves.

:data:`SOLVERS` is the one registry of the solvers of the step's subproblem:
the option ``subproblem`` takes its names (and "auto"), the run makes its
solvers from it and a checkpoint stores the name of the run's. A new solver is
a class with the methods of :class:`~asymopt_driver.subproblem.SubproblemSolver`
and one entry here.

:class:`CheckedSolver` is what the steps call: every solve that does not
report CONVERGED (the interior-point solver at its iteration limit, or after a
numerical failure) is counted in ``Counters.subproblem_failures`` and solved
again by the dual solver, where the subproblem fits its dense arrays
(``Counters.subproblem_retries``); a failed solve that cannot be retried is
taken as it is, counted, and the run warns at its end. The dual solver always
reports CONVERGED: its subspace iterations that end on their limit are counted
(``Counters.subspace_limit_hits``), not retried, so that its runs keep their
bits.
"""

from __future__ import annotations

from typing import Any, Callable, NamedTuple, cast

from ._types import FloatArray, Solver
from .backend import Backend
from .dual import DualSolver
from .interior import InteriorSolver, interior_available
from .limits import Limits
from .settings import Counters
from .state import MMAState
from .subproblem import Solved, SolveStatus, SubproblemSolver

#: The solvers by name: each makes its solver of a run's state.
SOLVERS: dict[str, Callable[[MMAState, Limits, Backend], SubproblemSolver]] = {
    "dual": lambda state, limits, backend: DualSolver(state, backend),
    "interior": InteriorSolver,
}
# "auto" takes the interior-point solver from this many constraints on (and for
# a sparse dfdx); below it the dual solver, whose runs are those of mmasub. The
# first step's time of both, measured by bench/subproblem_moderate.py: below
# m = 20 the dual solver is faster, between 20 and 50 either by up to 3.4x
# depending on the rows, from 50 on the interior-point solver is 3-7x faster
# where the dual is slow and at most 1.6x slower where it is quick.
AUTO_INTERIOR_M = 50
# Most entries m x n of a subproblem whose constraint gradients are kept
# sparse that a failed solve hands to the dual solver (which needs its
# coefficients dense, and an m x m Hessian).
DENSE_RETRY_ENTRIES = 4_000_000
DENSE_RETRY_ROWS = 2_000


class Choice(NamedTuple):
    """The run's subproblem solver and why it is the one."""

    name: Solver
    reason: str


def choose(subproblem: str, method: str, limits: Limits, sparse: bool, comm: Any) -> Choice:
    """The subproblem solver of a run: the caller's choice, or the one "auto" picks.

    With equalities, the conservative and automatic methods take the
    interior-point solver (an equality as its linearisation) and the plain
    method the dual solver (both sides as rows): the better of the two per
    method on the equality suite of bench/eq_suite.py.
    """
    if subproblem != "auto":
        return Choice(cast(Solver, subproblem), "the caller's choice")
    if comm is not None:
        return Choice("dual", "auto: a distributed run")
    if not interior_available():
        return Choice("dual", "auto: asymopt_ipm is not installed")
    if sparse:
        return Choice("interior", "auto: dfdx is sparse")
    if limits.m >= AUTO_INTERIOR_M:
        return Choice("interior", f"auto: m = {limits.m} >= {AUTO_INTERIOR_M} constraints")
    if limits.equalities and method != "mma":
        return Choice("interior", f"auto: equality constraints with method {method!r}")
    return Choice("dual", f"auto: m = {limits.m} < {AUTO_INTERIOR_M} constraints")


class CheckedSolver:
    """A run's solver whose solves that fail are counted and retried by the dual solver."""

    def __init__(
        self, solver: SubproblemSolver, state: MMAState, backend: Backend, counters: Counters
    ) -> None:
        self.solver = solver
        self.name = solver.name
        self.state = state
        self.counters = counters
        self.retry = DualSolver(state, backend)

    def plain(self, iteration: int) -> Solved:
        return self.settle(self.solver.plain(iteration))

    def begin(self, iteration: int) -> None:
        self.solver.begin(iteration)

    def weights(self, p_unit: FloatArray, q_unit: FloatArray) -> None:
        self.solver.weights(p_unit, q_unit)

    def solve(self) -> Solved:
        return self.settle(self.solver.solve())

    def settle(self, solved: Solved) -> Solved:
        """A solve that did not converge: counted, and solved again by the dual solver."""
        counters = self.counters
        counters.subproblem_iterations += solved.iterations
        if solved.status == SolveStatus.CONVERGED:
            return solved
        counters.subproblem_failures += 1
        if not self.retry_fits():
            return solved
        counters.subproblem_retries += 1
        return self.retry.solve()

    def retry_fits(self) -> bool:
        """Whether the dual solver can take the subproblem (dense, or small enough to be)."""
        s = self.state
        if s.pattern is None:
            return True
        return s.m <= DENSE_RETRY_ROWS and s.m * s.n <= DENSE_RETRY_ENTRIES


def make(
    name: str, state: MMAState, limits: Limits, backend: Backend, counters: Counters
) -> CheckedSolver:
    """The solver ``name`` of the registry for a run's state, its failed solves checked."""
    return CheckedSolver(SOLVERS[name](state, limits, backend), state, backend, counters)
