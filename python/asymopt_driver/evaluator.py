"""The caller's functions as the run calls them: checked, counted, agreed over ranks.

On one process a fault in ``evaluate`` or the callback raises the caller's own
exception, unchanged. Over several ranks every rank makes the same reductions
whatever happened on it: an exception becomes the same DistributedError on
every rank, a value that is not finite a NonFiniteEvaluation on every rank,
both with the message of the lowest rank where it happened.
"""

from __future__ import annotations

import numpy as np

from . import validate
from ._types import Callback, Checked, Evaluate, FloatArray
from .ranks import NONFINITE, OK, RAISED, STOP, Ranks, fault
from .result import OptimizeResult
from .settings import Counters


def first_evaluation(
    evaluate: Evaluate, ranks: Ranks, x0: FloatArray
) -> tuple[float, FloatArray, FloatArray, FloatArray, int]:
    """The checked evaluation at the start, which tells m: (f0, df0dx, fval, dfdx, m).

    Raises NonFiniteEvaluation (on every rank) when a value is not finite.
    """
    return _agreed(evaluate, ranks, x0, None, 0)


class Evaluator:
    """``evaluate`` at the designs of a run with m constraints, each call counted in ``nfev``."""

    def __init__(self, evaluate: Evaluate, ranks: Ranks, m: int, counters: Counters) -> None:
        self.evaluate = evaluate
        self.ranks = ranks
        self.m = m
        self.counters = counters

    def __call__(self, x: FloatArray, iteration: int) -> Checked:
        """The checked evaluation at x, or raise NonFiniteEvaluation."""
        self.counters.nfev += 1
        return _agreed(self.evaluate, self.ranks, x, self.m, iteration)[:4]


def _agreed(
    evaluate: Evaluate, ranks: Ranks, x: FloatArray, m: int | None, iteration: int
) -> tuple[float, FloatArray, FloatArray, FloatArray, int]:
    """The evaluation at x checked on this rank and agreed on by all ranks."""
    n = x.shape[0]
    if ranks.comm is None:
        return validate.evaluation(evaluate(x.copy()), n, m, iteration)
    checked: tuple[float, FloatArray, FloatArray, FloatArray, int] | None = None
    error: Exception | None = None
    code, text = OK, ""
    try:
        checked = validate.evaluation(evaluate(x.copy()), n, m, iteration)
    except validate.NonFiniteEvaluation as exc:
        code, text = NONFINITE, str(exc)
    except Exception as exc:  # noqa: BLE001 - every rank must hear of it
        code, text, error = RAISED, f"evaluate raised {exc!r}", exc
    agreed = m is not None
    if not agreed:
        # The number of constraints first: the next reduction's length depends on it.
        code, text, m = ranks.agree_count(code, text, -1 if checked is None else checked[4])
        agreed = code == OK
    if agreed and m is not None:
        values = np.zeros(1 + m)
        if checked is not None:
            values = np.concatenate(([checked[0]], checked[2]))
        code, text = ranks.check_evaluation(code, text, values, iteration)
    if code == RAISED:
        raise fault(f"{text} at iteration {iteration}", ranks.size) from error
    if code == NONFINITE:
        raise validate.NonFiniteEvaluation(text)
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
    code, text, error = OK, "", None
    try:
        code = STOP if callback(intermediate) else OK
    except StopIteration:
        code = STOP
    except Exception as exc:  # noqa: BLE001 - every rank must hear of it
        code, text, error = RAISED, f"callback raised {exc!r}", exc
    code, rank, text = ranks.settle(code, text)
    if code == RAISED:
        message = f"{text}{ranks.where(rank)} after iteration {intermediate.nit}"
        raise fault(message, ranks.size) from error
    return code == STOP
