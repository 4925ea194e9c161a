"""One assembly of a run, whether it starts at ``x0`` or continues a checkpoint.

A start (:class:`FreshStart` or :class:`Checkpoint`) says how many
constraints the run has (the first evaluation, or the checkpoint's rows),
which subproblem solver it keeps and which sparse pattern, fills the state
(the evaluation at ``x0``, or the checkpoint's arrays once they are checked
against the run) and gives the counters and the history. :func:`assemble`
does the rest once for both: the limits and constants are checked once, the
settings are made once with the solver, and the step, its backend and the
evaluator are built the same way.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping, Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from . import checkpoint as ckpt
from . import progress, validate
from ._types import Evaluate, FloatArray, Gradients, PathLike
from .backend import Backend, ExactBackend, OrderedBackend
from .evaluator import Evaluator
from .history import History
from .limits import Limits, from_rows, two_sided
from .pattern import Pattern, canonical
from .ranks import Ranks
from .run import Run
from .settings import Counters, Settings
from .solvers import Choice, choose, make
from .state import MMAState
from .steps import AutoStep, ConservativeStep, PlainStep, Step


class FreshStart:
    """A run from ``x0``: the first evaluation tells m, and the state starts there."""

    def __init__(self, x0: FloatArray) -> None:
        self.x0 = x0
        self.counters = Counters()
        self.columns: dict[str, list[Any]] | None = None
        self.evaluation: tuple[float, FloatArray, FloatArray, Gradients] | None = None
        self.sparse = False

    def open(self, evaluate: Evaluate, ranks: Ranks) -> tuple[Evaluator, int]:
        """The run's evaluator and m, from the first evaluation (counted in nfev).

        Raises NonFiniteEvaluation when a value at x0 is not finite.
        """
        evaluator = Evaluator(evaluate, ranks, self.counters)
        f0, df0dx, fval, dfdx, m = evaluator.first(self.x0)
        self.evaluation = (f0, df0dx, fval, dfdx)
        self.sparse = not isinstance(dfdx, np.ndarray)
        if not self.sparse and ranks.rank == 0:
            _warn_if_mostly_zero(dfdx)
        return evaluator, m

    def solver(self, subproblem: str, method: str, limits: Limits, comm: Any) -> Choice:
        assert self.evaluation is not None
        return choose(subproblem, method, limits, self.evaluation[3], comm)

    def pattern(self, evaluator: Evaluator, choice: Choice) -> Pattern | None:
        """Sparse gradients stay sparse with the interior-point solver (the dual
        solver's arrays are dense)."""
        if not self.sparse or choice.name != "interior":
            return None
        assert self.evaluation is not None
        return Pattern.of(canonical(evaluator.rows(*self.evaluation[2:])[1]))

    def fill(self, state: MMAState, evaluator: Evaluator, settings: Settings, ranks: Ranks) -> None:
        assert self.evaluation is not None
        f0, df0dx, fval, dfdx = self.evaluation
        state.xval[: state.n] = self.x0
        state.store_evaluation(f0, df0dx, *evaluator.rows(fval, dfdx))
        self.evaluation = None

    def begin(self, step: Step) -> None:
        step.start()

    def record(self, history: History, state: MMAState) -> None:
        """Row 0 of the history: the design at x0 (after the log's header)."""
        history.record_start(state)

    def header(self, title: str, n_total: int, where: str, limits: Limits) -> str:
        return (
            f"{title}: n = {n_total} {_plural(n_total, 'variable')}{where}, "
            f"m = {limits.m} {_plural(limits.m, 'constraint')}"
        )


class Checkpoint:
    """A run that continues the one saved at ``path``: its rows, solver, pattern,
    state, counters and history."""

    def __init__(self, path: PathLike, ranks: Ranks, counts: Sequence[int]) -> None:
        self.path = path
        self.stored: Mapping[str, npt.NDArray[Any]] | None
        self.stored, self.counters, columns = ckpt.load(path, ranks, counts)
        self.columns: dict[str, list[Any]] | None = columns

    def open(self, evaluate: Evaluate, ranks: Ranks) -> tuple[Evaluator, int]:
        """The run's evaluator and m, the number of the saved run's constraints."""
        assert self.stored is not None
        rows = int(self.stored["m"])
        saved = from_rows(
            self.stored["fmax"][:rows], self.stored["row_sign"][:rows], self.stored["row_of"][:rows]
        )
        return Evaluator(evaluate, ranks, self.counters, os.fspath(self.path)), saved.m

    def solver(self, subproblem: str, method: str, limits: Limits, comm: Any) -> Choice:
        if subproblem != "auto":
            return choose(subproblem, method, limits, None, comm)
        assert self.stored is not None
        return Choice(ckpt.stored_solver(self.stored), "the checkpoint's")

    def pattern(self, evaluator: Evaluator, choice: Choice) -> Pattern | None:
        assert self.stored is not None
        return ckpt.pattern(self.stored)

    def fill(self, state: MMAState, evaluator: Evaluator, settings: Settings, ranks: Ranks) -> None:
        """The checkpoint's arrays, once they fit the run; the loaded copies go."""
        assert self.stored is not None
        ckpt.check_same_problem(self.path, self.stored, state, settings, ranks)
        state.restore(self.stored)
        self.stored = None

    def begin(self, step: Step) -> None:
        pass  # the step continues from the checkpoint's state

    def record(self, history: History, state: MMAState) -> None:
        pass  # the history continues the checkpoint's

    def header(self, title: str, n_total: int, where: str, limits: Limits) -> str:
        return (
            f"{title}: resuming after iteration {self.counters.nit}, n = {n_total}{where},"
            f" m = {limits.m}"
        )


Start = Union[FreshStart, Checkpoint]


def assemble(
    start: Start,
    evaluate: Evaluate,
    given: Mapping[str, Any],
    bounds: tuple[FloatArray, FloatArray],
    m_hint: int | None,
    ranks: Ranks,
    counts: Sequence[int],
    reporter: progress.Reporter,
    **resolved: Any,
) -> Run:
    """The run of the checked options ``given`` from ``start``.

    ``bounds`` are this rank's checked xmin and xmax, ``m_hint`` the length of
    fmin, fmax, a and c when one of them is a vector, ``counts`` every rank's
    number of design variables; ``resolved`` the options the caller resolved
    (the summation). Raises NonFiniteEvaluation when the evaluation at a fresh
    start is not finite.
    """
    evaluator, m = start.open(evaluate, ranks)
    fmin, fmax, a, c = constants(m, m_hint, given)
    limits = Limits(fmin, fmax)
    evaluator.use(limits)
    choice = start.solver(given["subproblem"], given["method"], limits, ranks.comm)
    settings = Settings.of(
        given, subproblem=choice.name, subproblem_reason=choice.reason, **resolved
    )
    n, n_total = bounds[0].shape[0], sum(counts)
    rows = limits.constraint
    state = MMAState(
        n, limits.rows, bounds[0], bounds[1], limits.row_limit, a[rows], c[rows],
        settings.geps, n_total, limits.row_sign, limits.row_of,
        start.pattern(evaluator, choice),
    )  # fmt: skip
    start.fill(state, evaluator, settings, ranks)
    counters = start.counters
    history = History(reporter, counters, start.columns)
    step, backend = _step(settings, state, evaluator, counters, limits, ranks)
    start.begin(step)
    where = "" if ranks.comm is None else f" on {ranks.size} rank{'s' * (ranks.size > 1)}"
    solver = f"subproblem solver {settings.subproblem!r} ({settings.subproblem_reason})"
    reporter.header(f"{start.header(step.title, n_total, where, limits)}; {solver}")
    start.record(history, state)
    return Run(
        state, step, backend, counters, history, settings, limits, given["callback"], ranks, counts
    )


def constants(
    m: int, m_hint: int | None, given: Mapping[str, Any]
) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
    """fmin, fmax, a and c of m constraints, checked."""
    if m_hint is not None and m_hint != m:
        raise ValueError(
            f"fmin, fmax, a and c have {_count(m_hint, 'value')} but evaluate returns "
            f"{_count(m, 'constraint value')}"
        )
    a, c = validate.elastic_constants(m, given["a"], given["c"])
    fmin, fmax = two_sided(m, given["fmin"], given["fmax"])
    return fmin, fmax, a, c


def _step(
    settings: Settings,
    state: MMAState,
    evaluator: Evaluator,
    counters: Counters,
    limits: Limits,
    ranks: Ranks,
) -> tuple[Step, Backend]:
    """The step of the run's method with its subproblem solver, and the backend that it
    works through."""
    backend: Backend
    if settings.summation == "exact":
        backend = ExactBackend(ranks, counters)
    else:
        backend = OrderedBackend(counters)
    # The plain and the conservative step each with a solver of its own: the
    # conservative one gives it its curvature weights.
    plain_solver = make(settings.subproblem, state, limits, backend, counters)
    conservative_solver = make(settings.subproblem, state, limits, backend, counters)
    plain = PlainStep(state, backend, evaluator, counters, plain_solver)
    conservative = ConservativeStep(
        state, backend, evaluator, counters, settings.maxinner, settings.maxfev,
        conservative_solver,
    )  # fmt: skip
    auto = AutoStep(plain, conservative, limits.equality_rows() if limits.equalities else None)
    steps: dict[str, Step] = dict(mma=plain, ccsa=conservative, auto=auto)
    return steps[settings.method], backend


def check_constants(m_hint: int | None, given: Mapping[str, Any]) -> None:
    """Check the values of fmin, fmax, a and c before the first evaluation; their
    length m is checked against the evaluation when they are scalars."""
    constants(1 if m_hint is None else m_hint, m_hint, given)


def _plural(count: int, noun: str) -> str:
    return noun if count == 1 else noun + "s"


def _count(count: int, noun: str) -> str:
    """ "1 value", "2 values"."""
    return f"{count} {_plural(count, noun)}"


# A dense dfdx with at least this many rows, of which at least this share of
# the entries are 0, gets a warning that a sparse matrix would run faster.
MOSTLY_ZERO_ROWS = 100
MOSTLY_ZERO_SHARE = 0.9


def _warn_if_mostly_zero(dfdx: FloatArray) -> None:
    """Warn once, at the first evaluation, when a dense dfdx with many rows is mostly 0.

    The run keeps it dense: a zero at one design is not a structural zero,
    and only the caller knows the pattern.
    """
    m = dfdx.shape[0]
    if m < MOSTLY_ZERO_ROWS or not dfdx.size:
        return
    share = 1.0 - np.count_nonzero(dfdx) / dfdx.size
    if share >= MOSTLY_ZERO_SHARE:
        warnings.warn(
            f"dfdx is a dense ({m}, {dfdx.shape[1]}) array with {100 * share:.1f}% zeros: the "
            "subproblems of such a run take far longer than with the same rows as a SciPy "
            "sparse matrix (scipy.sparse.csr_array of the rows, with the entries that can be "
            "nonzero anywhere in the box), which the run keeps sparse; see 'A slow run with "
            "many constraints' in the troubleshooting page",
            RuntimeWarning,
            stacklevel=5,
        )
