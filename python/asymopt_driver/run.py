"""The loop of a run over its steps, with its stop tests, callback and checkpoints."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from . import checkpoint, progress
from ._types import Callback, FloatArray, PathLike
from .backend import Backend
from .evaluator import callback_stops
from .history import History, result
from .ranks import Ranks
from .result import OptimizeResult
from .settings import Counters, Settings
from .state import MMAState
from .steps import Outcome, Step
from .stopping import Status, budget_status, convergence_status, describe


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
        self.callback = callback
        # The ranks of the run and their numbers of design variables, in rank order.
        self.ranks = ranks
        self.counts = counts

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
            if outcome.status == Status.NONFINITE:
                return self.not_finite(outcome, ulam_before)
            if settings.elastic == "adaptive":
                raise_elastic_costs(s, settings.c_max)
            measured = self.history.record_step(counters.nit, s, self.backend)
            tolerances = (settings.tol, settings.xtol_rel, settings.ftol_rel)
            status = convergence_status(*measured, *tolerances)
            if self.callback is not None and callback_stops(
                self.callback, self.intermediate(), self.ranks
            ):
                status = status or Status.CALLBACK
            if settings.checkpoint is not None and counters.nit % settings.checkpoint_every == 0:
                self.save(settings.checkpoint)
            if status is not None:
                return self.finish(status)

    def save(self, path: PathLike) -> None:
        checkpoint.save(
            path,
            self.state,
            self.counters,
            self.history.columns,
            self.settings,
            self.ranks,
            self.counts,
        )

    def intermediate(self) -> OptimizeResult:
        """What the callback sees after a step."""
        return result(self.state, self.counters, self.history, self.settings, None, "")

    def finish(self, status: Status, note: str = "") -> OptimizeResult:
        message = describe(status, self.settings, self.history.measures(self.counters))
        message = message[:-1] + note + "." + self.step.hint(status)
        self.history.reporter.final(message)
        warn_of_limit_hits(self.counters)
        return result(self.state, self.counters, self.history, self.settings, status, message)

    def not_finite(self, outcome: Outcome, ulam_before: FloatArray) -> OptimizeResult:
        message = (
            f"{outcome.text}; the result keeps the last design with finite values, "
            f"from iteration {self.counters.nit - 1}."
        )
        progress.logger.warning(message)
        warn_of_limit_hits(self.counters)
        return result(
            self.state,
            self.counters,
            self.history,
            self.settings,
            Status.NONFINITE,
            message,
            x=outcome.x,
            ulam=ulam_before,
        )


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


def raise_elastic_costs(state: MMAState, c_max: float) -> None:
    """Raise c_i tenfold (at most to c_max) where constraint i stays violated after a step
    while its elastic variable is positive or its multiplier is at c_i."""
    s, m = state, state.m
    stuck = (s.fval[:m] > s.fmax[:m]) & ((s.y[:m] > 0.0) | (s.ulam[:m] >= s.c[:m]))
    if stuck.any():
        c = s.c[:m]
        raised = np.maximum(c, np.minimum(10.0 * c, c_max))
        c[stuck] = raised[stuck]
