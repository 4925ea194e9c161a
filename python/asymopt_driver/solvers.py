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

import numpy as np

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
# "auto"'s choice for dense constraint gradients (see auto_solver): the dual
# solver for fewer than AUTO_MIN_M constraints or fewer than AUTO_MIN_SIZE
# entries m * n, where either solver takes a few milliseconds; otherwise the
# interior-point solver where the rows are coupled (AUTO_COUPLING or more,
# see rows_coupling) and the dual solver where they are nearly orthogonal.
AUTO_MIN_M = 5
AUTO_MIN_SIZE = 30_000
AUTO_COUPLING = 0.65
# Most entries m x n of a subproblem whose constraint gradients are kept
# sparse that a failed solve hands to the dual solver (which needs its
# coefficients dense, and an m x m Hessian).
DENSE_RETRY_ENTRIES = 4_000_000
DENSE_RETRY_ROWS = 2_000


class Choice(NamedTuple):
    """The run's subproblem solver and why it is the one."""

    name: Solver
    reason: str


def choose(subproblem: str, method: str, limits: Limits, dfdx: Any, comm: Any) -> Choice:
    """The subproblem solver of a run: the caller's choice, or the one "auto" picks
    for the first evaluation's constraint gradients ``dfdx``.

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
    rows = auto_solver(dfdx)
    if rows.name == "dual" and limits.equalities and method != "mma":
        return Choice("interior", f"auto: equality constraints with method {method!r}")
    return rows


def rows_coupling(dfdx: FloatArray) -> float:
    """How much the typical constraint row overlaps the others: the median over the
    nonzero rows a_i of ``sum_{k != i} |a_i| . |a_k| / |a_i|^2``.

    The dual solver's Newton matrix has the rows' weighted inner products as
    entries; this is the ratio of a row's off-diagonal sum to its diagonal
    (with absolute values, so an upper bound where signs differ), one pass
    over dfdx. Rows that share no variable give 0, rows dominated by
    separate blocks a small fraction, overlapping windows about 1, rows
    alike about m - 1.
    """
    weights = np.abs(dfdx)
    own = np.einsum("ij,ij->i", weights, weights)
    live = own > 0.0
    if not live.any():
        return 0.0
    overlap = weights[live] @ weights.sum(axis=0) - own[live]
    return float(np.median(overlap / own[live]))


def auto_solver(dfdx: Any) -> Choice:
    """The subproblem solver that ``subproblem="auto"`` picks for the constraint
    gradients ``dfdx`` (m x n) of a run's first evaluation, before equalities
    are considered ("interior" or "dual"), and why.

    A sparse ``dfdx`` takes the interior-point solver, which keeps it sparse.
    For dense rows both solvers cost O(m^2 n) per Newton iteration; what
    differs is the number of iterations. The dual solver's active-set
    iteration is quick where the rows are nearly orthogonal (each row
    dominated by variables of its own) and slow where they are coupled (rows
    alike, overlapping windows), where it searches long for the active set;
    the interior-point solver takes 10 to 25 iterations either way. So the
    rule: the dual solver for fewer than ``AUTO_MIN_M`` constraints or
    m n below ``AUTO_MIN_SIZE`` (either solver takes milliseconds, and the
    dual one keeps the runs of ``mmasub``), else the interior-point solver
    where :func:`rows_coupling` is at least ``AUTO_COUPLING`` and the dual
    solver where it is below. ``bench/subproblem_moderate.py`` measures both
    solvers and this choice on rows alike, block-dominant rows and windows.
    """
    if not isinstance(dfdx, np.ndarray):
        return Choice("interior", "auto: dfdx is sparse")
    m, n = dfdx.shape
    if m < AUTO_MIN_M or m * n < AUTO_MIN_SIZE:
        return Choice("dual", f"auto: m = {m} constraints, m n = {m * n}: a small subproblem")
    coupling = rows_coupling(dfdx)
    if coupling >= AUTO_COUPLING:
        return Choice("interior", f"auto: the rows' coupling {coupling:.3g} >= {AUTO_COUPLING}")
    return Choice("dual", f"auto: the rows' coupling {coupling:.3g} < {AUTO_COUPLING}")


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
