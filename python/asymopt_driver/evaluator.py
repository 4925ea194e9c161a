"""The caller's functions as the run calls them: checked, counted, agreed over ranks.

On one process a fault in ``evaluate`` or the callback raises the caller's own
exception, unchanged. Over several ranks every rank makes the same reductions
whatever happened on it: the rank whose ``evaluate`` or callback raised
(KeyboardInterrupt and SystemExit included) re-raises its own exception and
every other rank raises a DistributedError that names it; what fails the
driver's checks is the same ValueError on every rank, a value that is not
finite a NonFiniteEvaluation on every rank, each with the message of the
lowest rank where it happened.
"""

from __future__ import annotations

import numpy as np

from . import validate
from ._types import Callback, Checked, Evaluate, FloatArray, Gradients
from .limits import Limits
from .ranks import INVALID, NONFINITE, OK, RAISED, STOP, Ranks, fault
from .result import OptimizeResult
from .settings import Counters


class StepNotFinite(Exception):
    """The step produced a design that is not finite: the driver's failure, never evaluated."""


class Evaluator:
    """``evaluate`` at the designs of a run, each call counted in ``nfev``.

    The first evaluation of a fresh run (:meth:`first`) tells the number of
    constraints; once the run knows its limits (:meth:`use`), every
    evaluation comes back as the step's rows (:mod:`asymopt_driver.limits`).
    ``resumed`` is the checkpoint that the run resumed, named in the message
    when an evaluation does not fit the state it holds (another m).
    """

    def __init__(
        self, evaluate: Evaluate, ranks: Ranks, counters: Counters, resumed: str | None = None
    ) -> None:
        self.evaluate = evaluate
        self.ranks = ranks
        self.counters = counters
        self.resumed = resumed
        self.limits: Limits | None = None

    def use(self, limits: Limits) -> None:
        """The limits of the run, whose rows every later evaluation returns."""
        self.limits = limits

    def first(self, x0: FloatArray) -> tuple[float, FloatArray, FloatArray, Gradients, int]:
        """The checked evaluation at the start, which tells m: (f0, df0dx, fval, dfdx, m),
        the constraints as the caller returned them.

        Raises NonFiniteEvaluation (on every rank) when a value is not finite.
        """
        self.counters.nfev += 1
        return _agreed(self.evaluate, self.ranks, x0, None, 0)

    def rows(self, fval: FloatArray, dfdx: Gradients) -> tuple[FloatArray, Gradients]:
        """The constraint values and gradients as the step's rows."""
        assert self.limits is not None  # the run knows its limits before it steps
        return self.limits.row_values(fval), self.limits.row_gradients(dfdx)

    def __call__(self, x: FloatArray, iteration: int) -> Checked:
        """The checked evaluation at x as rows (:mod:`asymopt_driver.limits`), or raise
        NonFiniteEvaluation.

        A design x that is not finite (anywhere, on any rank) is not
        evaluated: StepNotFinite on every rank, naming the first such entry.
        """
        bad = np.flatnonzero(~np.isfinite(x))
        text = f"x[{int(bad[0])}] = {float(x[bad[0]])!r}" if bad.size else ""
        code, rank, text = self.ranks.settle(NONFINITE if bad.size else OK, text)
        if code != OK:
            raise StepNotFinite(
                text + ("" if self.ranks.serial else f" in the slice of rank {rank}")
            )
        assert self.limits is not None  # the run knows its limits before it steps
        self.counters.nfev += 1
        try:
            f0, df0dx, fval, dfdx, _ = _agreed(
                self.evaluate, self.ranks, x, self.limits.m, iteration
            )
        except ValueError as exc:
            if self.resumed is None:
                raise
            raise ValueError(
                f"{exc} (this run resumed checkpoint {self.resumed!r}, written by a run with"
                f" m = {self.limits.m} constraints)"
            ) from None
        values, gradients = self.rows(fval, dfdx)
        return f0, df0dx, values, gradients


def _agreed(
    evaluate: Evaluate, ranks: Ranks, x: FloatArray, m: int | None, iteration: int
) -> tuple[float, FloatArray, FloatArray, Gradients, int]:
    """The evaluation at x checked on this rank and agreed on by all ranks.

    A rank whose ``evaluate`` raised (an interrupt or an exit too) re-raises
    its own exception, every other rank a DistributedError that names that
    rank; what fails the driver's checks is the same ValueError on every rank.
    """
    n = x.shape[0]
    if ranks.comm is None:
        return validate.evaluation(evaluate(x.copy()), n, m, iteration)
    checked: tuple[float, FloatArray, FloatArray, Gradients, int] | None = None
    error: BaseException | None = None
    code, text, seen = OK, "", -1
    try:
        returned = evaluate(x.copy())
    except BaseException as exc:  # noqa: BLE001 - every rank must hear of it
        code, text, error = RAISED, f"evaluate raised {exc!r}", exc
    else:
        try:
            checked = validate.evaluation(returned, n, m, iteration)
        except validate.NonFiniteEvaluation as exc:
            code, text, seen = NONFINITE, str(exc), -1 if exc.m is None else exc.m
        except ValueError as exc:
            code, text = INVALID, str(exc)
    agreed = m is not None
    if not agreed:
        # The number of constraints first: the next reduction's length depends on it.
        code, text, m = ranks.agree_count(code, text, seen if checked is None else checked[4])
        agreed = code == OK
    if agreed and m is not None:
        values = np.zeros(1 + m)
        if checked is not None:
            values = np.concatenate(([checked[0]], checked[2]))
        code, text = ranks.check_evaluation(code, text, values, iteration)
    if code == RAISED:
        if error is not None:
            raise error
        raise fault(f"{text} at iteration {iteration}", ranks.size)
    if code == INVALID:
        raise ValueError(text)
    if code == NONFINITE:
        raise validate.NonFiniteEvaluation(text, None if m is None or m < 0 else m)
    assert checked is not None  # every rank, this one too, evaluated without a fault
    return checked


def callback_stops(callback: Callback, intermediate: OptimizeResult, ranks: Ranks) -> bool:
    """Whether the callback asks to stop: it returns True or raises StopIteration.

    Over several ranks every rank calls it and the run stops when one asks.
    """
    if ranks.comm is None:
        try:
            return bool(callback(intermediate))
        except StopIteration:
            return True
    code, text = OK, ""
    error: BaseException | None = None
    try:
        code = STOP if callback(intermediate) else OK
    except StopIteration:
        code = STOP
    except BaseException as exc:  # noqa: BLE001 - every rank must hear of it
        code, text, error = RAISED, f"callback raised {exc!r}", exc
    code, rank, text = ranks.settle(code, text)
    if code == RAISED:
        if error is not None:
            raise error
        message = f"{text}{ranks.where(rank)} after iteration {intermediate.nit}"
        raise fault(message, ranks.size)
    return code == STOP
