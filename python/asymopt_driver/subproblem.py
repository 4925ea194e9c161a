"""What a solver of the step's subproblem is: its interface and the report of one solve.

A solver takes the subproblem that the state holds after ``asympt`` and
``gensub`` (or the conservative step's weighted version of it) and puts its
solution into the state: the new design in ``xmma``, the elastic variables in
``y`` and the multipliers (>= 0, one per row of :mod:`asymopt_driver.limits`)
in ``ulam``. Each solve says how it ended (:class:`Solved`), and the run acts
on it (:mod:`asymopt_driver.solvers`).
"""

from __future__ import annotations

import enum
from typing import NamedTuple, Protocol

from ._types import FloatArray


class SolveStatus(enum.IntEnum):
    """How one solve of the subproblem ended (the interior-point solver's own codes)."""

    CONVERGED = 0
    ITERATION_LIMIT = 1
    NUMERICAL_FAILURE = 2
    OUT_OF_MEMORY = 3

    @property
    def text(self) -> str:
        return self.name.lower().replace("_", " ")


class Solved(NamedTuple):
    """The report of one solve: how it ended and its iterations (Newton or dual)."""

    status: SolveStatus
    iterations: int = 0


CONVERGED = Solved(SolveStatus.CONVERGED)


class SubproblemSolver(Protocol):
    """A solver of the step's subproblem held in the state."""

    name: str

    def plain(self, iteration: int) -> Solved:
        """The plain step at ``xval``: asymptotes, coefficients and the solve into ``xmma``."""

    def begin(self, iteration: int) -> None:
        """Prepare step ``iteration`` at the state's design (before its coefficients)."""

    def weights(self, p_unit: FloatArray, q_unit: FloatArray) -> None:
        """The conservative step's weight directions (U - x)^2/w and (x - L)^2/w."""

    def solve(self) -> Solved:
        """Solve the subproblem held in the state into ``xmma``, ``y`` and ``ulam``."""
