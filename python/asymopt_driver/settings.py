"""The options of a run, fixed when it starts, and the counters that it carries."""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping
from typing import Any

from ._types import Elastic, Method, PathLike, Solver, Summation


@dataclasses.dataclass(frozen=True)
class Settings:
    """Every option of :func:`asymopt_driver.minimize` that the run reads after its start.

    The fields are options of the table of :mod:`asymopt_driver.options`,
    declared here with their types (a test holds them to the table), and the
    reason of the solver's choice. The problem's constants (bounds, ``fmax``,
    ``a``, ``c``) live in the state; these are the step, its subproblem
    solver, how sums over the design are formed, the step's limits, the stop
    criteria and where checkpoints go. ``subproblem`` and ``summation`` hold
    what the run uses: "auto" and None resolved.
    """

    method: Method
    subproblem: Solver
    summation: Summation
    elastic: Elastic
    c_max: float
    geps: float
    tol: float
    xtol_rel: float
    ftol_rel: float
    ctol: float
    maxiter: int
    maxfev: int | None
    maxinner: int
    checkpoint: PathLike | None
    checkpoint_every: int
    # Why the run has its subproblem solver: the caller's choice, the one
    # "auto" picked, or the checkpoint's.
    subproblem_reason: str = ""

    @classmethod
    def of(cls, options: Mapping[str, Any], **resolved: Any) -> Settings:
        """The settings of the checked ``options`` (name -> value), with the values
        that the run resolved (the solver, the summation) in place of the caller's."""
        names = [field.name for field in dataclasses.fields(cls)]
        values = {name: options[name] for name in names if name in options}
        values.update(resolved)
        return cls(**values)


@dataclasses.dataclass
class Counters:
    """What a run counts; a checkpoint keeps them all."""

    nit: int = 0  # steps taken (accepted designs)
    nfev: int = 0  # calls of evaluate
    ninner: int = 0  # rejected trial points of the conservative step
    inner_limit_hits: int = 0  # conservative steps that ended on maxinner
    fallbacks: int = 0  # steps of method "auto" taken by the conservative step
    # Subspace iterations of the dual solver that ended on their iteration
    # limit (the core's " WARNING IN SUBROUTINE SUBSPA", counted, not printed).
    subspace_limit_hits: int = 0
    # Solves of the subproblem that did not converge (the interior-point
    # solver at its iteration limit or after a numerical failure), those of
    # them solved again by the dual solver, and the solvers' iterations.
    subproblem_failures: int = 0
    subproblem_retries: int = 0
    subproblem_iterations: int = 0
    # Steps at which a change criterion held while the KKT residual was above
    # a positive tol (stopping.settle_change_stop).
    change_holds: int = 0

    def extra(self) -> dict[str, int]:
        """The counters beyond nit and nfev, by name."""
        return dict(
            ninner=self.ninner,
            inner_limit_hits=self.inner_limit_hits,
            fallbacks=self.fallbacks,
            subspace_limit_hits=self.subspace_limit_hits,
            subproblem_failures=self.subproblem_failures,
            subproblem_retries=self.subproblem_retries,
            subproblem_iterations=self.subproblem_iterations,
            change_holds=self.change_holds,
        )
