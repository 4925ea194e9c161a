"""The loop of a run over its steps, with its stop tests, callback and checkpoints."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from . import checkpoint, progress
from ._types import Callback, FloatArray, PathLike
from .backend import Backend
from .evaluator import callback_stops
from .history import History, result
from .limits import Limits
from .ranks import Ranks
from .result import OptimizeResult
from .settings import Counters, Settings
from .state import MMAState
from .steps import Outcome, Step
from .stopping import (
    Status,
    budget_status,
    convergence_status,
    describe,
    settle_change_stop,
    solved_tolerance,
)


class Run:
    """A run at its evaluated design (fresh or resumed), with everything its loop needs."""

    def __init__(
        self,
        state: MMAState,
        step: Step,
        backend: Backend,
        counters: Counters,
        history: History,
        settings: Settings,
        limits: Limits,
        callback: Callback | None,
        ranks: Ranks,
        counts: Sequence[int],
    ) -> None:
        self.state = state
        self.step = step
        self.backend = backend
        self.counters = counters
        self.history = history
        self.settings = settings
        # The caller's constraints and the step's rows of them.
        self.limits = limits
        self.callback = callback
        # The ranks of the run and their numbers of design variables, in rank order.
        self.ranks = ranks
        self.counts = counts
        # The iteration of the last checkpoint written, and the note of the
        # last save that failed (None while none did).
        self.last_checkpoint: int | None = None
        self.save_failure: str | None = None

    def loop(self) -> OptimizeResult:
        """Steps until a stop: budget, step, elastic costs, measures, stop tests, checkpoint."""
        s, settings, counters = self.state, self.settings, self.counters
        while True:
            status = budget_status(counters.nit, counters.nfev, settings.maxiter, settings.maxfev)
            if status is not None:
                return self.finish(status)
            ulam_before = s.ulam[: s.m].copy()
            iteration = counters.nit + 1
            outcome = self.step.take(iteration)
            if outcome.status == Status.MAXFEV:
                # The step is abandoned: the run ends at the design before it.
                s.ulam[: s.m] = ulam_before
                return self.finish(Status.MAXFEV, outcome.text)
            counters.nit = iteration
            if outcome.status in (Status.NONFINITE, Status.STEP_NONFINITE):
                return self.not_finite(outcome, ulam_before)
            if settings.elastic == "adaptive":
                raise_elastic_costs(s, settings.c_max)
            measured = self.history.record_step(counters.nit, s, self.backend)
            tolerances = (settings.tol, settings.xtol_rel, settings.ftol_rel)
            maxcv = self.history.last("maxcv")
            status = convergence_status(*measured, *tolerances, maxcv=maxcv, ctol=settings.ctol)
            if status in (Status.XTOL, Status.FTOL) and settings.tol > 0:
                counters.change_holds += 1
            if status is not None:
                status = settle_change_stop(
                    status, measured[0], self.solved_tolerance(), settings.tol,
                    counters.change_holds,
                )  # fmt: skip
            if self.callback is not None and callback_stops(
                self.callback, self.intermediate(), self.ranks
            ):
                status = status or Status.CALLBACK
            if settings.checkpoint is not None and counters.nit % settings.checkpoint_every == 0:
                self.save(settings.checkpoint)
            if status is not None:
                return self.finish(status)

    def save(self, path: PathLike) -> None:
        """Write a checkpoint; a failure costs a warning (on every rank), not the run."""
        failure = checkpoint.save(
            path,
            self.state,
            self.counters,
            self.history.columns,
            self.settings,
            self.ranks,
            self.counts,
        )
        if failure is None:
            self.last_checkpoint = self.counters.nit
            return
        last = (
            "no checkpoint of this run has been written"
            if self.last_checkpoint is None
            else f"the last checkpoint written is of iteration {self.last_checkpoint}"
        )
        self.save_failure = (
            f"The checkpoint after iteration {self.counters.nit} was not written ({failure});"
            f" {last}."
        )
        progress.logger.warning(self.save_failure + " The run goes on.")

    def solved_tolerance(self) -> float:
        """The KKT residual at which a change stop counts as solved, at the current design."""
        s = self.state
        return solved_tolerance(self.settings.tol, self.backend.max(np.abs(s.df0dx[: s.n])))

    def noted(self, message: str) -> str:
        """The message with the note of a failed checkpoint, if any."""
        return message if self.save_failure is None else f"{message} {self.save_failure}"

    def intermediate(self) -> OptimizeResult:
        """What the callback sees after a step."""
        return self.result(None, "")

    def result(
        self,
        status: Status | None,
        message: str,
        x: FloatArray | None = None,
        ulam: FloatArray | None = None,
    ) -> OptimizeResult:
        made = result(
            self.state, self.counters, self.history, self.settings, self.limits, status,
            message, x, ulam,
        )  # fmt: skip
        made["last_checkpoint"] = self.last_checkpoint
        return made

    def finish(self, status: Status, note: str = "") -> OptimizeResult:
        measures = self.history.measures(self.counters)
        if status == Status.STALLED:
            measures.update(solved=self.solved_tolerance(), holds=self.counters.change_holds)
        message = describe(status, self.settings, measures)
        message = self.noted(message[:-1] + note + "." + self.step.hint(status))
        self.history.reporter.final(message)
        warn_of_limit_hits(self.counters)
        warn_of_failed_solves(self.counters)
        return self.result(status, message)

    def not_finite(self, outcome: Outcome, ulam_before: FloatArray) -> OptimizeResult:
        if outcome.status == Status.STEP_NONFINITE:
            message = (
                f"The MMA step of iteration {self.counters.nit} produced a design that is not"
                f" finite ({outcome.text}): a failure of the step itself, before any evaluation"
                " there"
            )
        else:
            message = outcome.text
        message = self.noted(
            f"{message}; the result keeps the last design with finite values, "
            f"from iteration {self.counters.nit - 1}."
        )
        progress.logger.warning(message)
        warn_of_limit_hits(self.counters)
        warn_of_failed_solves(self.counters)
        return self.result(outcome.status or Status.NONFINITE, message, outcome.x, ulam_before)


def warn_of_limit_hits(counters: Counters) -> None:
    """One warning at the end of a run whose dual solver hit its subspace iteration limit."""
    hits = counters.subspace_limit_hits
    if hits:
        progress.logger.warning(
            "%d subspace iteration(s) of the dual solver ended on their iteration limit with "
            "a dual gradient still above geps (the core's ' WARNING IN SUBROUTINE SUBSPA', "
            "which the driver counts in result.subspace_limit_hits instead of printing): the "
            "subproblems of those steps were solved less exactly than geps asks.",
            hits,
        )


def warn_of_failed_solves(counters: Counters) -> None:
    """One warning at the end of a run some of whose subproblem solves did not converge."""
    failures, retries = counters.subproblem_failures, counters.subproblem_retries
    if failures:
        kept = failures - retries
        progress.logger.warning(
            "%d subproblem solve(s) of the interior-point solver ended on its iteration limit "
            "or a numerical failure (result.subproblem_failures); %d were solved again by the "
            "dual solver%s.",
            failures,
            retries,
            f" and {kept}, too large for its dense arrays, were taken as they were" if kept else "",
        )


def raise_elastic_costs(state: MMAState, c_max: float) -> None:
    """Raise c_i tenfold (at most to c_max) where constraint i stays violated after a step
    while its elastic variable is positive or its multiplier is at c_i."""
    s, m = state, state.m
    stuck = (s.fval[:m] > s.fmax[:m]) & ((s.y[:m] > 0.0) | (s.ulam[:m] >= s.c[:m]))
    if stuck.any():
        c = s.c[:m]
        raised = np.maximum(c, np.minimum(10.0 * c, c_max))
        c[stuck] = raised[stuck]
