"""The step's subproblem solvers: the dual solver of the core and the interior-point solver.

Both solve the subproblem that the state holds after ``asympt`` and ``gensub``
(or the conservative step's weighted version of it) and put its solution into
the state: the new design in ``xmma``, the elastic variables in ``y`` and the
multipliers (>= 0, one per row of :mod:`asymopt_driver.limits`) in ``ulam``.

* :class:`DualSubproblem`: ``maxim`` of :mod:`asymopt.mma` (the dual
  solver with its dense m x m dual Hessian), on every row.
* :class:`InteriorSubproblem`: the primal-dual interior-point solver of
  :mod:`asymopt_ipm`, whose linear system is of order min(m, n); it takes the
  coefficients dense (m x n) or, for a state with a sparse pattern, in CSR
  form on the pattern (factored by a sparse Cholesky).

Equalities. A constraint fmin_i == fmax_i has two rows, f_i <= fmax_i and
-f_i <= -fmin_i, each with its convex approximation. Both convex
approximations match f_i in value and gradient at the design x and lie on
either side of it, so that the subproblem with both rows leaves the design no
room to move along the constraint except through the elastic variables: the
conservative step then creeps (every trial must satisfy both). The
interior-point subproblem therefore holds one row of each equality per step,
the side where the equality pushes back: the side whose multiplier was
positive in the step before, or else the side that x violates (the upper
row where x meets the equality exactly). The other
row is left out of the subproblem and of the conservative check, with a zero
multiplier and elastic variable. A design where the left-out side turns out
violated takes the other side in the next step, so the runs that settle end
on the equality. The dual solver takes both rows, as it always did.
"""

from __future__ import annotations

import importlib
import importlib.util
from typing import TYPE_CHECKING, Any, Callable, Protocol, cast

import numpy as np

from ._types import IntArray

if TYPE_CHECKING:
    from .backend import Backend
    from .limits import Limits
    from .state import MMAState

# Relative KKT tolerance of the interior-point solver.
INTERIOR_TOL = 1e-10
# Smallest multiplier of a row, relative to its elastic cost (at least 1), that
# counts as the row's limit holding in the last subproblem: the interior-point
# solver leaves a multiplier of the order of its tolerance on an inactive row.
ACTIVE = 1e-9


class Subproblem(Protocol):
    """A solver of the step's subproblem held in the state."""

    name: str
    # Rows that the last solve left out (no multiplier, not checked).
    excluded: IntArray

    def begin(self, iteration: int) -> None:
        """Prepare step ``iteration`` at the state's design (before its coefficients)."""

    def solve(self) -> None:
        """Solve the subproblem held in the state into ``xmma``, ``y`` and ``ulam``."""


class DualSubproblem:
    """The core's dual solver ``maxim`` on every row."""

    name = "dual"

    def __init__(self, state: MMAState, backend: Backend) -> None:
        self.state = state
        self.backend = backend
        self.excluded: IntArray = np.zeros(0, dtype=np.int64)

    def begin(self, iteration: int) -> None:
        pass

    def solve(self) -> None:
        self.backend.maxim(self.state)


def interior_available() -> bool:
    """Whether the interior-point solver's package can be imported."""
    return importlib.util.find_spec("asymopt_ipm") is not None


def interior_solver() -> Callable[..., Any]:
    """``asymopt_ipm.solve``; a clear error where the package is missing."""
    try:
        module = importlib.import_module("asymopt_ipm")
    except ImportError as exc:
        raise ImportError(
            "subproblem='interior' needs the package asymopt_ipm, which is not installed"
        ) from exc
    return cast(Callable[..., Any], module.solve)


class InteriorSubproblem:
    """The state's subproblem handed to the interior-point solver, and its solution back."""

    name = "interior"

    def __init__(
        self, state: MMAState, limits: Limits, solve: Callable[..., Any] | None = None
    ) -> None:
        self.state = state
        self.limits = limits
        self.solve_function = solve if solve is not None else interior_solver()
        equal = limits.fmin[limits.paired] == limits.fmax[limits.paired]
        self.eq_upper: IntArray = limits.upper_row[equal]
        self.eq_lower: IntArray = limits.lower_row[equal]
        # Per equality: whether its lower row is the one in the subproblem.
        self.lower_side = np.zeros(self.eq_upper.shape[0], dtype=bool)
        self.excluded: IntArray = np.zeros(0, dtype=np.int64)
        self.active: IntArray = np.arange(limits.rows, dtype=np.int64)
        self.iteration = -1
        self.iterations = 0
        self.status = 0

    def begin(self, iteration: int) -> None:
        """Choose each equality's side for step ``iteration`` (once per step)."""
        if iteration == self.iteration or self.eq_upper.shape[0] == 0:
            return
        self.iteration = iteration
        s = self.state
        up, lo = self.eq_upper, self.eq_lower
        # The side depends on the state only (a resumed run takes the same one).
        side = self.lower_side
        side[:] = False
        side[s.fval[lo] > s.fmax[lo]] = True
        side[s.ulam[up] > ACTIVE * np.maximum(s.c[up], 1.0)] = False
        side[s.ulam[lo] > ACTIVE * np.maximum(s.c[lo], 1.0)] = True
        self.excluded = np.where(side, up, lo)
        keep = np.ones(self.limits.rows, dtype=bool)
        keep[self.excluded] = False
        self.active = np.flatnonzero(keep)

    def solve(self) -> None:
        s, n, rows = self.state, self.state.n, self.limits.rows
        active = self.active
        p: Any
        q: Any
        if s.pattern is not None:
            # The coefficients on the pattern, as the solver's CSR form (no copy
            # unless rows are left out).
            pattern, nnz = s.pattern, s.pattern.nnz
            indptr, indices = pattern.indptr, pattern.indices
            q = s.q[:nnz]
            p_values = s.p_mma[:nnz]
            if active.shape[0] < rows:
                indptr, indices, taken = pattern.select_rows(active)
                p_values, q = p_values[taken], q[taken]
            p = ("csr", indptr, indices, p_values, (active.shape[0], n))
        else:
            p = s.p_mma[: rows * n].reshape((rows, n), order="F")
            q = s.q[: rows * n].reshape((rows, n), order="F")
            if active.shape[0] < rows:
                p, q = np.asfortranarray(p[active]), np.asfortranarray(q[active])
        solution = self.solve_function(
            s.xlow[:n], s.xupp[:n], s.alfa[:n], s.beta[:n], s.p0[:n], s.q0[:n], p, q,
            a=s.a[active], c=s.c[active], bhi=s.b[active], tol=INTERIOR_TOL,
        )  # fmt: skip
        self.iterations = int(solution.iterations)
        self.status = int(solution.status)
        s.xmma[:n] = solution.x
        s.ulam[active] = solution.lam
        s.y[active] = solution.y
        s.ulam[self.excluded] = 0.0
        s.y[self.excluded] = 0.0
