"""The steps of a run, one class per method: plain MMA, conservative (CCSA) and automatic.

A step starts at the state's design ``xval`` with its evaluation and ends in
one of three ways (:class:`Outcome`): the new design and its evaluation are in
the state (accepted); the evaluation budget ran out inside the step, which is
abandoned at the design before it; or ``evaluate`` returned a value that is
not finite, and the run keeps the last design with finite values.
"""

from __future__ import annotations

import functools
from typing import NamedTuple, Protocol

import numpy as np

from ._types import FloatArray, IntArray
from .backend import Backend
from .conservative import ConservativeApproximation
from .evaluator import Evaluator, StepNotFinite
from .settings import Counters
from .state import MMAState
from .stopping import Status
from .subproblem import SubproblemSolver
from .validate import NonFiniteEvaluation

# Rounding allowance of the merit test of method "auto", relative to the size
# of the merit function's values.
MERIT_RTOL = 1e-12
# The weight of an equality's violation in the merit test of method "auto":
# this factor times the size of its multiplier |lambda_i| in the plain trial
# (at most its elastic cost c_i). Any factor above 1 makes the merit an exact
# penalty function near a KKT point (measured on bench/eq_suite.py: 1.2, 2
# and 5 solve the same problems).
EQUALITY_MERIT_FACTOR = 2.0


class Outcome(NamedTuple):
    """How a step ended: ``status`` None (accepted), MAXFEV (abandoned), NONFINITE
    (an evaluation was not finite) or STEP_NONFINITE (the step's own design was not).

    ``text`` says where the budget ran out or which value was not finite; ``x``
    is the last design with finite values (NONFINITE and STEP_NONFINITE only).
    """

    status: Status | None
    text: str = ""
    x: FloatArray | None = None


ACCEPTED = Outcome(None)


class Step(Protocol):
    """One method's step; the run calls :meth:`start` on a fresh run, not on a resumed one."""

    title: str

    def start(self) -> None:
        """Prepare what the method needs at the evaluated starting design."""

    def take(self, iteration: int) -> Outcome:
        """The step numbered ``iteration`` (1 for the first) from the state's design."""

    def hint(self, status: Status) -> str:
        """What the stop message adds about this method's run ("" for nothing)."""


class PlainStep:
    """The plain MMA step: one subproblem and one evaluation per step, as ``mmasub`` makes it.

    With the dual solver the step is ``mmasub`` itself; with another solver,
    ``asympt`` and ``gensub`` and that solver.
    """

    title = "MMA"

    def __init__(
        self,
        state: MMAState,
        backend: Backend,
        evaluator: Evaluator,
        counters: Counters,
        solver: SubproblemSolver,
    ) -> None:
        self.state = state
        self.backend = backend
        self.evaluator = evaluator
        self.counters = counters
        self.solver = solver

    def start(self) -> None:
        pass

    def take(self, iteration: int) -> Outcome:
        s = self.state
        self.solver.plain(iteration)
        s.shift()
        try:
            s.store_evaluation(*self.evaluator(s.design(), iteration))
        except NonFiniteEvaluation as exc:
            return Outcome(Status.NONFINITE, str(exc), s.xold1[: s.n])
        except StepNotFinite as exc:
            return Outcome(Status.STEP_NONFINITE, str(exc), s.xold1[: s.n])
        return ACCEPTED

    def hint(self, status: Status) -> str:
        if status in (Status.MAXITER, Status.MAXFEV) and self.cycling():
            return (
                " The designs repeat with period 2 (x_k = x_(k-2)): the plain MMA step"
                " cycles here; method='ccsa' (the conservative mode) converges, and so does"
                " method='auto' (plain steps where they lower the merit function)."
            )
        return ""

    def cycling(self) -> bool:
        """Whether the last designs repeat with period 2: x_k = x_(k-2) != x_(k-1)."""
        s, n = self.state, self.state.n

        def differ(a: FloatArray, b: FloatArray) -> bool:  # anywhere, on any rank
            return self.backend.max((a != b).astype(np.float64)) > 0.0

        x = s.xval[:n]
        return self.counters.nit >= 2 and not differ(x, s.xold2[:n]) and differ(x, s.xold1[:n])


class ConservativeStep:
    """The conservative step: trial points until every approximation is conservative.

    Each trial point is the subproblem's solution with the current curvature
    weights (:mod:`asymopt_driver.conservative`); a trial where an
    approximation lies below its function raises that function's weight and
    is solved again (an inner iteration), at most ``maxinner`` times, after
    which the last trial point is taken.
    """

    title = "CCSA"

    def __init__(
        self,
        state: MMAState,
        backend: Backend,
        evaluator: Evaluator,
        counters: Counters,
        maxinner: int,
        maxfev: int | None,
        solver: SubproblemSolver,
    ) -> None:
        self.state = state
        self.solver = solver
        self.backend = backend
        self.evaluator = evaluator
        self.counters = counters
        self.maxinner = maxinner
        self.maxfev = maxfev

    @functools.cached_property
    def weights(self) -> ConservativeApproximation:
        """The work arrays, made at first use (a run of method "auto" may never need them)."""
        return ConservativeApproximation(self.state, self.backend, self.solver)

    def start(self) -> None:
        self.weights.start_weights()

    def take(self, iteration: int, tried: int = 0) -> Outcome:
        """The step; ``tried`` trial points of it were evaluated and rejected before."""
        s, n, weights, counters = self.state, self.state.n, self.weights, self.counters
        weights.prepare(iteration)
        inner = tried
        while True:
            weights.solve()
            if inner > 0 and self.maxfev is not None and counters.nfev >= self.maxfev:
                return Outcome(Status.MAXFEV, f" during the inner iterations of step {iteration}")
            try:
                f0, df0dx, fval, dfdx = self.evaluator(s.xmma[:n], iteration)
            except NonFiniteEvaluation as exc:
                return Outcome(Status.NONFINITE, str(exc), s.xval[:n])
            except StepNotFinite as exc:
                return Outcome(Status.STEP_NONFINITE, str(exc), s.xval[:n])
            conservative, delta = weights.check(f0, fval)
            if conservative.all():
                break
            if inner == self.maxinner:
                counters.inner_limit_hits += 1
                break
            weights.raise_weights(conservative, delta)
            inner += 1
            counters.ninner += 1
        s.shift()
        s.store_evaluation(f0, df0dx, fval, dfdx)
        weights.relax_weights()
        return ACCEPTED

    def hint(self, status: Status) -> str:
        hits = self.counters.inner_limit_hits
        if not hits:
            return ""
        return (
            f" {hits} step(s) reached maxinner = {self.maxinner} inner iterations and took"
            " a trial point that failed the conservative check."
        )


class AutoStep:
    """The plain step where it does not raise the merit function, else the conservative one.

    The merit function phi(x) = f0(x) + sum_i (c_i v_i + v_i^2/2), with
    v_i = max(0, f_i(x) - fmax_i), is never raised by a conservative step. A
    plain trial that raises it, or whose evaluation is not finite, is undone:
    the state goes back to the design before, with its asymptotes, and the
    conservative step starts there from the same asymptotes, move limits and
    coefficients, plus its curvature weights; the rejected trial counts as an
    inner iteration.
    """

    title = "MMA, CCSA where MMA fails"

    def __init__(
        self,
        plain: PlainStep,
        conservative: ConservativeStep,
        equalities: tuple[IntArray, IntArray] | None = None,
    ) -> None:
        self.plain = plain
        self.conservative = conservative
        self.state = plain.state
        self.counters = plain.counters
        # The upper and lower rows of the equalities (None: no equality).
        self.equalities = equalities

    def start(self) -> None:
        pass

    def take(self, iteration: int) -> Outcome:
        s = self.state
        if self.equalities is None:
            before = merit(s)
        else:
            # The merit's weights come from the trial's multipliers: its value
            # before the step waits for them.
            f0_before, fval_before = float(s.f0val), s.fval[: s.m].copy()
        s.mark()
        tried = self.plain.take(iteration)
        if tried.status == Status.STEP_NONFINITE:
            return tried
        if tried.status is None:
            if self.equalities is None:
                after = merit(s)
            else:
                weights = equality_merit_weights(s, *self.equalities)
                before = merit(s, weights, f0_before, fval_before)
                after = merit(s, weights)
            if after <= before + MERIT_RTOL * max(abs(before), abs(after)):
                return ACCEPTED
        s.rewind()
        # The curvature weights start at the first fallback; after that (and
        # in a run resumed after one) they carry on from step to step.
        if self.counters.fallbacks == 0:
            self.conservative.start()
        self.counters.ninner += 1
        self.counters.fallbacks += 1
        return self.conservative.take(iteration, tried=1)

    def hint(self, status: Status) -> str:
        return self.conservative.hint(status)


def merit(
    state: MMAState,
    weights: FloatArray | None = None,
    f0: float | None = None,
    fval: FloatArray | None = None,
) -> float:
    """phi(x) = f0(x) + sum_i (c_i v_i + v_i^2/2), v_i = max(0, f_i(x) - fmax_i), at ``xval``.

    The design x with y_i = v_i is feasible for the subproblem at x, whose
    optimum is therefore at most phi(x); at a point where every approximation
    is conservative, f_i <= f~_i, so phi there is at most the subproblem's
    optimum: a conservative step never raises phi with the costs c of that step.

    ``weights`` replace c (see :func:`equality_merit_weights`); ``f0`` and
    ``fval`` replace the values at ``xval``.
    """
    s, m = state, state.m
    values = s.fval[:m] if fval is None else fval
    violation = np.maximum(values - s.fmax[:m], 0.0)
    terms = (s.c[:m] if weights is None else weights) * violation + 0.5 * violation * violation
    return float(s.f0val if f0 is None else f0) + float(np.sum(terms))


def equality_merit_weights(state: MMAState, upper: IntArray, lower: IntArray) -> FloatArray:
    """The merit's weights for a run with equalities: c, but on both rows of an equality
    EQUALITY_MERIT_FACTOR |lambda_i| (at most c_i), lambda_i its multiplier at ``xval``.

    With c_i (1000 by default) the merit accepts any step that lowers an
    equality's violation by some amount while raising f0 by almost 1000 times
    as much, and the plain step's first linearised steps can run far into the
    box that way; a weight a little above |lambda_i| is what an exact penalty
    needs and no more.
    """
    s, m = state, state.m
    weights = s.c[:m].copy()
    size = np.minimum(EQUALITY_MERIT_FACTOR * np.abs(s.ulam[upper] - s.ulam[lower]), s.c[upper])
    weights[upper] = size
    weights[lower] = size
    return weights
