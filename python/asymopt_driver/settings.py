"""The options of a run, fixed when it starts, and the counters that it carries."""

from __future__ import annotations

import dataclasses

from ._types import Elastic, Method, PathLike, Summation


@dataclasses.dataclass(frozen=True)
class Settings:
    """Every option of :func:`asymopt_driver.minimize` that the run reads after its start.

    The problem's constants (bounds, ``fmax``, ``a``, ``c``, ``geps``) live in
    the state; these are the step, how sums over the design are formed, the
    step's limits, the stop criteria and where checkpoints go.
    """

    method: Method
    summation: Summation
    elastic: Elastic
    c_max: float
    maxinner: int
    tol: float
    xtol_rel: float
    ftol_rel: float
    ctol: float
    maxiter: int
    maxfev: int | None
    checkpoint: PathLike | None
    checkpoint_every: int
    # The subproblem solver that the run uses (a name of solvers.SOLVERS), and
    # why: the caller's choice, the one "auto" picked, or the checkpoint's.
    subproblem: str = "dual"
    subproblem_reason: str = ""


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
        )
