"""The optimization loop around ``asymopt.mma.mmasub``."""

from __future__ import annotations

import time
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from . import checkpoint as ckpt
from . import distributed, progress, validate
from ._types import (
    Backend,
    Callback,
    Elastic,
    Evaluate,
    FloatArray,
    Method,
    PathLike,
    Summation,
)
from .backend import OrderedBackend
from .conservative import ConservativeStep
from .kkt import kkt_residual, max_violation, relative_change
from .result import OptimizeResult
from .state import MMAState
from .stopping import Status, budget_status, convergence_status, describe, is_success

#: Coefficient of the extra variable z in every constraint of the subproblem.
#: With 0, z stays out of the constraints and is always 0: the plain MMA
#: approximation. A positive a_i is for min-max formulations, where z bounds the
#: constraints that carry it and the objective pays z + z^2/20.
DEFAULT_A = 0.0
#: Linear cost of the elastic variable y_i >= 0 that may relax constraint i of
#: the subproblem (which also pays y_i^2/2). The elastic variables keep every
#: subproblem feasible; a large cost makes them 0 whenever the subproblem is
#: feasible with multipliers below c, so the original constraints are met.
DEFAULT_C = 1000.0
#: Dual tolerance of the subproblem solver: it stops when no fixed multiplier's
#: dual gradient exceeds geps and every free one is within geps of 0, that is
#: when each constraint of the subproblem holds within about geps.
DEFAULT_GEPS = 1e-9

DEFAULT_TOL = 1e-6
DEFAULT_CTOL = 1e-6
DEFAULT_XTOL_REL = 1e-9
DEFAULT_FTOL_REL = 1e-12
DEFAULT_MAXITER = 500

# The step: "mma" the plain MMA step, "ccsa" the conservative one, "auto" the
# plain step wherever it lowers the merit function and the conservative one
# where it does not.
METHODS = ("mma", "ccsa", "auto")
DEFAULT_METHOD: Final = "mma"
# How the elastic costs c evolve: "adaptive" multiplies c_i by 10 (up to
# c_max) after a step that leaves constraint i violated with its multiplier at
# or above c_i; "fixed" keeps the caller's c.
ELASTIC_RULES = ("adaptive", "fixed")
DEFAULT_ELASTIC: Final = "adaptive"
DEFAULT_C_MAX = 1e9
#: Most inner iterations (re-solves with larger curvature weights) of one
#: conservative step.
DEFAULT_MAXINNER = 20
# Rounding allowance of the merit test of method "auto", relative to the size
# of the merit function's values.
MERIT_RTOL = 1e-12
# The arrays that method "auto" keeps from before each plain trial, so that it
# can go back to that design and start a conservative step there.
KEPT = ("xold2", "xlow", "xupp", "f0val", "df0dx", "fval", "dfdx")


def minimize(
    evaluate: Evaluate,
    x0: npt.ArrayLike,
    xmin: npt.ArrayLike,
    xmax: npt.ArrayLike,
    *,
    method: Method = DEFAULT_METHOD,
    fmax: npt.ArrayLike | None = None,
    a: npt.ArrayLike = DEFAULT_A,
    c: npt.ArrayLike = DEFAULT_C,
    elastic: Elastic = DEFAULT_ELASTIC,
    c_max: float = DEFAULT_C_MAX,
    geps: float = DEFAULT_GEPS,
    tol: float = DEFAULT_TOL,
    xtol_rel: float = DEFAULT_XTOL_REL,
    ftol_rel: float = DEFAULT_FTOL_REL,
    ctol: float = DEFAULT_CTOL,
    maxiter: int = DEFAULT_MAXITER,
    maxfev: int | None = None,
    maxinner: int = DEFAULT_MAXINNER,
    callback: Callback | None = None,
    disp: bool = False,
    checkpoint: PathLike | None = None,
    checkpoint_every: int = 10,
    resume: PathLike | None = None,
    comm: Any = None,
    summation: Summation | None = None,
) -> OptimizeResult:
    """Minimise f0(x) subject to f_i(x) <= fmax_i and xmin <= x <= xmax by MMA.

    Parameters
    ----------
    evaluate : callable
        ``evaluate(x) -> (f0, df0dx, fval, dfdx)``: the objective, its gradient
        (length n), the m constraint values and their gradients as an (m, n)
        array (row i is the gradient of f_i; a length-n vector is accepted when
        m = 1, and ``None`` for fval and dfdx when m = 0). ``x`` is a fresh copy.
    x0, xmin, xmax : array_like
        Starting design and its finite box (n values each; the bounds may be
        scalars). ``x0`` must lie in the box.
    method : {"mma", "ccsa", "auto"}
        The step. ``"mma"`` (default) is the plain MMA step, one evaluation
        per step, exactly the loop that calls ``asymopt.mma.mmasub`` once per
        design (with ``elastic="fixed"``, or as long as no elastic cost
        grows). It is the quickest where it converges, notably on problems
        whose optimum is held by active constraints (structural designs such
        as compliance minimisation), but it may cycle for ever around an
        optimum where a variable is free and no constraint is active (see
        below). ``"ccsa"`` is the conservative mode
        (:mod:`asymopt_driver.conservative`): the same asymptotes, move limits
        and coefficients plus curvature weights that grow until the
        approximation of every function lies above the function at the trial
        point, so that it converges to a KKT point from any start, at the cost
        of an extra evaluation for each rejected trial point (an inner
        iteration). ``"auto"`` starts every step with the plain step and
        keeps its design unless it raises the merit function
        phi(x) = f0(x) + sum_i (c_i v_i + v_i^2/2), v_i = max(0, f_i(x) -
        fmax_i), which no conservative step raises; otherwise it goes back to
        the design before, with its asymptotes, and takes a conservative step
        there (the rejected plain trial counts as an evaluation and an inner
        iteration); a plain trial whose evaluation is not finite is rejected
        too. Where the plain step lowers phi at every step, as on the
        MBB beam, ``"auto"`` is the plain run bit for bit; where it cycles,
        ``"auto"`` takes conservative steps. Every design accepted by
        ``"ccsa"`` or ``"auto"`` has a merit no higher than the one before
        (up to the rounding allowances); ``"auto"`` keeps the convergence to
        KKT points of ``"ccsa"`` when, from some step on, every plain trial is
        rejected, and otherwise only this descent.
    fmax : array_like, optional
        Limits of the constraints (default 0).
    a, c : float or array_like
        Subproblem coefficients per constraint (see ``DEFAULT_A``,
        ``DEFAULT_C``): ``a`` = 0 keeps the extra variable z out, ``c`` = 1000
        is the (starting) cost of the elastic variables that keep each
        subproblem feasible.
    elastic : {"adaptive", "fixed"}
        ``"adaptive"`` (default): after a step that leaves constraint i
        violated while its elastic variable is positive or its multiplier is
        at least ``c_i``, ``c_i`` grows tenfold (at most to ``c_max``) for the
        next steps, so that a constraint whose multiplier at the optimum
        exceeds ``c`` is met in the end. ``"fixed"``: ``c`` never changes. The
        final costs are ``result.c``.
    c_max : float
        Cap of the adaptive elastic costs (default 1e9); a ``c_i`` above it
        stays as it is.
    geps : float
        Dual tolerance of the subproblem solver (default 1e-9).
    tol : float
        Stop when the KKT residual (see :mod:`asymopt_driver.kkt`) is at most
        ``tol``; 0 switches this criterion off (as 0 does for the next two).
    xtol_rel : float
        Stop when ``max|x_k - x_(k-1)| <= xtol_rel * max|x_k|``.
    ftol_rel : float
        Stop when ``|f0_k - f0_(k-1)| <= ftol_rel * |f0_k|``.
    ctol : float
        A run that stops on one of the three criteria above is a success only
        if its largest constraint violation is at most ``ctol``.
    maxiter : int
        Most steps (accepted designs).
    maxfev : int, optional
        Most calls of ``evaluate``, inner iterations included (None: no limit).
    maxinner : int
        Most inner iterations of one conservative step (default 20; a
        rejected plain trial of ``"auto"`` is the first). When a
        step reaches it, its last trial point is taken although one of its
        approximations is not conservative there; ``result.inner_limit_hits``
        counts such steps and the message says so.
    callback : callable, optional
        ``callback(intermediate_result)`` after every step, with an
        :class:`OptimizeResult` of the current design; returning True or
        raising StopIteration stops the run.
    disp : bool
        Log one line per iteration (iteration, objective, largest constraint
        violation, KKT residual, relative design change, elapsed seconds) on
        the logger ``asymopt_driver`` at level INFO.
    checkpoint : path, optional
        Save the whole state to this ``.npz`` file after every
        ``checkpoint_every``-th iteration.
    checkpoint_every : int
        Steps between two checkpoints (default 10).
    resume : path, optional
        Continue the run saved in this checkpoint instead of starting at
        ``x0``; it continues bit for bit as if it had never stopped (except
        for the times). Bounds, fmax, a, c, geps and method must be those of
        the saved run; tolerances and limits may differ. The elastic costs and
        curvature weights continue from their saved values.

    comm : mpi4py communicator, optional
        Split the design variables over the ranks of ``comm``: every rank
        passes its own contiguous slice of ``x0``, ``xmin`` and ``xmax`` (in
        rank order; a slice may be empty) and the same options.
        ``evaluate(x_local)`` gets the local slice and returns the objective and
        constraint values of the whole design, the same bits on every rank
        (form their sums with :func:`asymopt_driver.global_sums`), and the
        gradients of the local slice: ``df0dx`` of length n_local, ``dfdx`` of
        shape (m, n_local). The result's ``x`` and ``jac`` are the local slice,
        everything else is global and the same on every rank. Checkpoints are
        written as one file per rank plus the file ``checkpoint``, which
        records the split, all in the folder of ``checkpoint``, which every
        rank must see; a run may resume on another number of ranks. A rank
        whose ``evaluate`` or ``callback`` raises, or whose global values differ
        from the other ranks', ends the run on every rank with the same
        :class:`asymopt_driver.DistributedError`; a non-finite value on any
        rank ends it with status NONFINITE on every rank.
    summation : {"ordered", "exact"}, optional
        How sums over design variables are formed. ``"ordered"`` (the default
        without ``comm``): in ascending order, as ``asymopt.mma`` does.
        ``"exact"`` (the default and the only choice with ``comm``): exactly,
        rounded once, so that a run gives the same bits on any number of ranks
        and for any split as the serial run with ``summation="exact"``.

    Returns
    -------
    OptimizeResult
        ``x``, ``fun``, ``constr``, ``ulam``, ``c``, ``success``, ``status``,
        ``stop``, ``message``, ``nit``, ``nfev``, ``ninner``,
        ``inner_limit_hits``, ``history`` and more (see
        :class:`OptimizeResult`).

    Notes
    -----
    A variable that is free at the optimum gets no curvature from an active
    constraint; the plain step's asymptotes then stop at 0.01 of its box width
    from the design, and the variable may keep moving by about that much per
    step around the optimum, repeating the same two designs bit for bit. A run
    of the plain step that ends by ``maxiter`` or ``maxfev`` in such a cycle
    says so in its message; ``method="ccsa"`` and ``method="auto"`` (whose
    plain trials there raise the merit function) converge there.

    The stop is checked in this order after each step: a non-finite
    evaluation (the result keeps the last finite design), then the KKT
    residual, the design change, the objective change and the callback;
    before each step, the iteration and evaluation limits, and before each
    inner iteration the evaluation limit. The codes are those of
    :class:`asymopt_driver.Status`: KKT, XTOL and FTOL (convergence, a
    success if the design is feasible within ``ctol``), MAXITER, MAXFEV,
    CALLBACK and NONFINITE.
    """
    validate.options(tol, xtol_rel, ftol_rel, ctol, maxiter, maxfev, geps, checkpoint_every)
    validate.modes(method, METHODS, elastic, ELASTIC_RULES, c_max, maxinner)
    sums = validate.summation(summation, comm)
    ranks = distributed.Ranks(comm)
    if comm is None:
        x0, xmin, xmax = validate.design_and_bounds(x0, xmin, xmax)
        counts = [x0.shape[0]]
    else:
        x0, xmin, xmax, counts = _slices(ranks, x0, xmin, xmax)
    m_hint = validate.constraint_count(fmax, a, c)
    # Check the values of fmax, a and c now; their length m is checked against
    # the evaluation when they are scalars.
    validate.constraint_constants(1 if m_hint is None else m_hint, fmax, a, c)
    settings = dict(
        tol=tol,
        xtol_rel=xtol_rel,
        ftol_rel=ftol_rel,
        ctol=ctol,
        maxiter=maxiter,
        maxfev=maxfev,
        maxinner=maxinner,
        method=method,
        elastic=elastic,
        c_max=float(c_max),
    )
    backend: Backend
    if sums == "exact":
        backend = distributed.ExactBackend(ranks=ranks)
    else:
        backend = OrderedBackend()
    with progress.visible(disp):
        run = _Run(evaluate, x0.shape[0], settings, backend, callback, disp)
        run.ranks, run.counts = ranks, counts
        run.checkpoint, run.checkpoint_every = checkpoint, checkpoint_every
        if resume is not None:
            if comm is None and not distributed.is_sliced(resume):
                stored, nit, nfev, history = ckpt.load(resume)
                m = int(stored["m"])
                run.start(xmin, xmax, *_constants(m, m_hint, fmax, a, c), geps)
                ckpt.check_same_problem(resume, stored, run.state, method)
            else:
                stored, nit, nfev, history = distributed.load(resume, ranks, counts)
                m = int(stored["m"])
                run.start(xmin, xmax, *_constants(m, m_hint, fmax, a, c), geps)
                distributed.check_same_problem(resume, stored, run.state, method, ranks)
            run.resume(stored, nit, nfev, history)
        else:
            try:
                f0, df0dx, fval, dfdx, m = run.first_evaluation(x0)
            except validate.NonFiniteEvaluation as exc:
                return _failed_start(x0, str(exc))
            run.start(xmin, xmax, *_constants(m, m_hint, fmax, a, c), geps)
            run.first(x0, f0, df0dx, fval, dfdx)
        return run.loop()


def _slices(
    ranks: distributed.Ranks, x0: npt.ArrayLike, xmin: npt.ArrayLike, xmax: npt.ArrayLike
) -> tuple[FloatArray, FloatArray, FloatArray, list[int]]:
    """This rank's checked slice of the design and box, and every rank's length.

    A slice that fails its checks ends the call on every rank with the message
    of the lowest such rank.
    """
    code, text = distributed.OK, ""
    x, lower, upper = np.zeros(0), np.zeros(0), np.zeros(0)
    try:
        x, lower, upper = validate.design_and_bounds(x0, xmin, xmax, allow_empty=True)
    except ValueError as exc:
        code, text = distributed.RAISED, str(exc)
    code, rank, text = ranks.settle(code, text)
    if code != distributed.OK:
        raise ValueError(f"{text} (in the slice of rank {rank} of {ranks.size})")
    counts = ranks.counts(x.shape[0])
    if sum(counts) == 0:
        raise ValueError("x0 is empty on every rank: the design needs at least one variable")
    return x, lower, upper, counts


def _constants(
    m: int, m_hint: int | None, fmax: npt.ArrayLike | None, a: npt.ArrayLike, c: npt.ArrayLike
) -> tuple[FloatArray, FloatArray, FloatArray]:
    if m_hint is not None and m_hint != m:
        raise ValueError(
            f"fmax, a and c have {m_hint} elements but evaluate returns {m} constraint values"
        )
    return validate.constraint_constants(m, fmax, a, c)


def _failed_start(x0: FloatArray, reason: str) -> OptimizeResult:
    message = f"{reason}: the starting design cannot be evaluated; no step was taken."
    progress.logger.warning(message)
    nan = float("nan")
    return OptimizeResult(
        x=x0,
        fun=nan,
        jac=None,
        constr=None,
        maxcv=nan,
        ulam=None,
        c=None,
        kkt=nan,
        success=False,
        status=Status.NONFINITE,
        stop=Status.NONFINITE.label,
        message=message,
        method=None,
        nit=0,
        nfev=1,
        ninner=0,
        inner_limit_hits=0,
        fallbacks=0,
        history={key: np.zeros(0) for key in ckpt.HISTORY},
    )


class _Run:
    """One run: the state, the counters and the history, and the loop over steps."""

    def __init__(
        self,
        evaluate: Evaluate,
        n: int,
        settings: dict[str, Any],
        backend: Backend,
        callback: Callback | None,
        disp: bool,
    ) -> None:
        self.evaluate = evaluate
        self.n = n
        self.m = 0
        self.settings = settings
        self.backend = backend
        # The ranks of a distributed run and their numbers of design variables.
        self.ranks = distributed.Ranks(None)
        self.counts = [n]
        self.callback = callback
        self.reporter = progress.Reporter(disp)
        self.checkpoint: PathLike | None = None
        self.checkpoint_every = 10
        self.clock = time.perf_counter()
        self.time_offset = 0.0
        self._state: MMAState | None = None
        self.conservative: ConservativeStep | None = None
        # Method "auto": the conservative step that replaces a rejected plain
        # trial (made at the first one), and the copies of the design before
        # each plain trial.
        self.fallback: ConservativeStep | None = None
        self.kept: dict[str, FloatArray] = {}
        self.fallbacks = 0
        self.nit = 0
        self.nfev = 0
        self.ninner = 0
        self.inner_limit_hits = 0
        self.history: dict[str, list[Any]] = {key: [] for key in ckpt.HISTORY}
        self.fchange = float("nan")
        self.note = ""

    @property
    def state(self) -> MMAState:
        """The run's arrays, made by :meth:`start`."""
        if self._state is None:
            raise RuntimeError("the run has no state before start()")
        return self._state

    def start(
        self,
        xmin: FloatArray,
        xmax: FloatArray,
        fmax: FloatArray,
        a: FloatArray,
        c: FloatArray,
        geps: float,
    ) -> None:
        self.m = fmax.shape[0]
        self._state = MMAState(self.n, self.m, xmin, xmax, fmax, a, c, geps)
        self.state.n_total = sum(self.counts)
        if self.settings["method"] == "ccsa":
            self.conservative = ConservativeStep(self.state, self.backend)
        if self.settings["method"] == "auto":
            self.kept = {name: getattr(self.state, name).copy() for name in KEPT}

    def first(
        self, x0: FloatArray, f0: float, df0dx: FloatArray, fval: FloatArray, dfdx: FloatArray
    ) -> None:
        self.state.xval[: self.n] = x0
        self.state.store_evaluation(f0, df0dx, fval, dfdx)
        if self.conservative is not None:
            self.conservative.start_weights()
        self.nit, self.nfev = 0, 1
        self.reporter.header(
            f"{self._title()}: n = {self.state.n_total} variables{self._where()}, "
            f"m = {self.m} constraints"
        )
        self._record(float("nan"), float("nan"))

    def resume(
        self,
        stored: dict[str, npt.NDArray[Any]],
        nit: int,
        nfev: int,
        history: dict[str, list[Any]],
    ) -> None:
        self.state.restore(stored)
        self.nit, self.nfev, self.history = nit, nfev, history
        self.ninner = int(stored["ninner"])
        self.inner_limit_hits = int(stored["inner_limit_hits"])
        self.fallbacks = int(stored["fallbacks"]) if "fallbacks" in stored else 0
        if self.fallbacks and self.settings["method"] == "auto":
            # The weights are those of the checkpoint, not started afresh.
            self.fallback = ConservativeStep(self.state, self.backend)
        self.time_offset = history["time"][-1]
        self.reporter.header(
            f"{self._title()}: resuming after iteration {nit}, n = {self.state.n_total}"
            f"{self._where()}, m = {self.m}"
        )

    def _where(self) -> str:
        size = self.ranks.size
        return "" if self.ranks.comm is None else f" on {size} rank{'s' * (size > 1)}"

    def _title(self) -> str:
        titles = {"mma": "MMA", "ccsa": "CCSA", "auto": "MMA, CCSA where MMA fails"}
        return titles[self.settings["method"]]

    # Views of the evaluation at the current design.
    def _evaluated(
        self,
    ) -> tuple[FloatArray, float, FloatArray, FloatArray, FloatArray, FloatArray]:
        s, n, m = self.state, self.n, self.m
        return (s.design(), float(s.f0val), s.df0dx[:n], s.fval[:m], s.dfdx_matrix(), s.ulam[:m])

    def _record(self, kkt: float, xchange: float) -> None:
        x, f0, _, fval, _, _ = self._evaluated()
        maxcv = max_violation(fval, self.state.fmax[: self.m])
        elapsed = self.time_offset + (time.perf_counter() - self.clock)
        for key, value in zip(ckpt.HISTORY, (self.nit, f0, maxcv, kkt, xchange, elapsed)):
            self.history[key].append(value)
        self.reporter.row(self.nit, f0, maxcv, kkt, xchange, elapsed)

    def loop(self) -> OptimizeResult:
        while True:
            status = budget_status(
                self.nit, self.nfev, self.settings["maxiter"], self.settings["maxfev"]
            )
            if status is not None:
                return self._finish(status)
            ulam_before = self.state.ulam[: self.m].copy()
            self.nit += 1
            if self.settings["method"] == "auto":
                stopped = self._automatic_step(ulam_before)
            elif self.conservative is None:
                stopped = self._plain_step(ulam_before)
            else:
                stopped = self._conservative_step(self.conservative, ulam_before)
            if stopped is not None:
                return stopped
            if self.settings["elastic"] == "adaptive":
                self._adapt_costs()
            status = self._after_step()
            if status is not None:
                return self._finish(status)

    def first_evaluation(
        self, x0: FloatArray
    ) -> tuple[float, FloatArray, FloatArray, FloatArray, int]:
        """The checked evaluation at the start: (f0, df0dx, fval, dfdx, m)."""
        self.nfev = 1
        if self.ranks.comm is None:
            return validate.evaluation(self.evaluate(x0.copy()), self.n, None, 0)
        return self._agreed_evaluation(x0, None)

    def _trial(self, x: FloatArray) -> tuple[float, FloatArray, FloatArray, FloatArray]:
        """The checked evaluation at x (counted), or raise NonFiniteEvaluation."""
        self.nfev += 1
        if self.ranks.comm is None:
            return validate.evaluation(self.evaluate(x.copy()), self.n, self.m, self.nit)[:4]
        return self._agreed_evaluation(x, self.m)[:4]

    def _agreed_evaluation(
        self, x: FloatArray, m: int | None
    ) -> tuple[float, FloatArray, FloatArray, FloatArray, int]:
        """The evaluation at x checked on this rank and agreed on by all ranks.

        Every rank makes the same reductions whatever happened on it: an
        exception becomes a DistributedError on every rank, a value that is not
        finite a NonFiniteEvaluation on every rank, both with the message of
        the lowest rank where it happened.
        """
        ranks = self.ranks
        checked: tuple[float, FloatArray, FloatArray, FloatArray, int] | None = None
        error: Exception | None = None
        code, text = distributed.OK, ""
        try:
            checked = validate.evaluation(self.evaluate(x.copy()), self.n, m, self.nit)
        except validate.NonFiniteEvaluation as exc:
            code, text = distributed.NONFINITE, str(exc)
        except Exception as exc:  # noqa: BLE001 - every rank must hear of it
            code, text, error = distributed.RAISED, f"evaluate raised {exc!r}", exc
        agreed = m is not None
        if not agreed:
            # The number of constraints first: the next reduction's length depends on it.
            code, text, m = ranks.agree_count(code, text, -1 if checked is None else checked[4])
            agreed = code == distributed.OK
        if agreed and m is not None:
            values = np.zeros(1 + m)
            if checked is not None:
                values = np.concatenate(([checked[0]], checked[2]))
            code, text = ranks.check_evaluation(code, text, values, self.nit)
        if code == distributed.RAISED:
            raise distributed.fault(f"{text} at iteration {self.nit}", ranks.size) from error
        if code == distributed.NONFINITE:
            raise validate.NonFiniteEvaluation(text)
        assert checked is not None  # every rank, this one too, evaluated without a fault
        return checked

    def _plain_step(self, ulam_before: FloatArray) -> OptimizeResult | None:
        self.state.step(self.nit, self.backend)
        self.state.shift()
        try:
            checked = self._trial(self.state.design())
        except validate.NonFiniteEvaluation as exc:
            return self._nonfinite(str(exc), ulam_before, self.state.xold1[: self.n])
        self.state.store_evaluation(*checked[:4])
        return None

    def _conservative_step(
        self, step: ConservativeStep, ulam_before: FloatArray, tried: int = 0
    ) -> OptimizeResult | None:
        """Trial points until every approximation is conservative (or ``maxinner``).

        ``tried`` is the number of trial points of this step evaluated and
        rejected before (the plain trial of method "auto").
        """
        s, n = self.state, self.n
        maxfev = self.settings["maxfev"]
        step.prepare(self.nit)
        inner = tried
        while True:
            step.solve()
            if inner > 0 and maxfev is not None and self.nfev >= maxfev:
                # The step is abandoned: the run ends at the last accepted design.
                s.ulam[: self.m] = ulam_before
                self.nit -= 1
                self.note = f" during the inner iterations of step {self.nit + 1}"
                return self._finish(Status.MAXFEV)
            try:
                checked = self._trial(s.xmma[:n])
            except validate.NonFiniteEvaluation as exc:
                return self._nonfinite(str(exc), ulam_before, s.xval[:n])
            conservative, delta = step.check(checked[0], checked[2])
            if conservative.all():
                break
            if inner == self.settings["maxinner"]:
                self.inner_limit_hits += 1
                break
            step.raise_weights(conservative, delta)
            inner += 1
            self.ninner += 1
        s.shift()
        s.store_evaluation(*checked[:4])
        step.relax_weights()
        return None

    def _merit(self) -> float:
        """phi(x) = f0(x) + sum_i (c_i v_i + v_i^2/2), v_i = max(0, f_i(x) - fmax_i), at ``xval``.

        The design x with y_i = v_i is feasible for the subproblem at x, whose
        optimum is therefore at most phi(x); at a point where every
        approximation is conservative, f_i <= f~_i, so phi there is at most
        the subproblem's optimum: a conservative step never raises phi with
        the costs c of that step.
        """
        s, m = self.state, self.m
        violation = np.maximum(s.fval[:m] - s.fmax[:m], 0.0)
        terms = s.c[:m] * violation + 0.5 * violation * violation
        return float(s.f0val) + float(np.sum(terms))

    def _automatic_step(self, ulam_before: FloatArray) -> OptimizeResult | None:
        """The plain step if it does not raise the merit function; else a conservative step.

        A plain trial where ``evaluate`` returns a value that is not finite is
        rejected like one that raises the merit function.
        """
        s = self.state
        before = self._merit()
        for name, copy in self.kept.items():
            np.copyto(copy, getattr(s, name))
        s.step(self.nit, self.backend)
        s.shift()
        try:
            checked = self._trial(s.design())
        except validate.NonFiniteEvaluation:
            pass
        else:
            s.store_evaluation(*checked[:4])
            after = self._merit()
            if after <= before + MERIT_RTOL * max(abs(before), abs(after)):
                return None
        # Back to the design before the plain trial, with its evaluation and
        # the asymptotes that the trial started from: the conservative step
        # there has the same asymptotes, move limits and coefficients as the
        # plain trial, plus its curvature weights.
        np.copyto(s.xval, s.xold1)
        np.copyto(s.xold1, s.xold2)
        for name, copy in self.kept.items():
            np.copyto(getattr(s, name), copy)
        self.ninner += 1
        self.fallbacks += 1
        if self.fallback is None:
            self.fallback = ConservativeStep(s, self.backend)
            self.fallback.start_weights()
        return self._conservative_step(self.fallback, ulam_before, tried=1)

    def _adapt_costs(self) -> None:
        """Raise c_i tenfold where constraint i stays violated with its multiplier at c_i."""
        s, m = self.state, self.m
        stuck = (s.fval[:m] > s.fmax[:m]) & ((s.y[:m] > 0.0) | (s.ulam[:m] >= s.c[:m]))
        if stuck.any():
            c = s.c[:m]
            raised = np.maximum(c, np.minimum(10.0 * c, self.settings["c_max"]))
            c[stuck] = raised[stuck]

    def _after_step(self) -> Status | None:
        """Measure, log and record the new design; the convergence or callback stop, if any."""
        s, n, m, backend = self.state, self.n, self.m, self.backend
        x, f0, df0dx, fval, dfdx, ulam = self._evaluated()
        kkt = kkt_residual(
            x, s.xmin[:n], s.xmax[:n], df0dx, fval, dfdx, s.fmax[:m], ulam, backend=backend
        )
        xchange = relative_change(backend.max(np.abs(x - s.xold1[:n])), backend.max(np.abs(x)))
        previous = self.history["fun"][-1]
        self.fchange = relative_change(abs(f0 - previous), abs(f0))
        self._record(kkt, xchange)
        status = convergence_status(
            kkt,
            xchange,
            self.fchange,
            self.settings["tol"],
            self.settings["xtol_rel"],
            self.settings["ftol_rel"],
        )
        if self.callback is not None and self._callback_stops(self.callback):
            status = status or Status.CALLBACK
        if self.checkpoint is not None and self.nit % self.checkpoint_every == 0:
            self._save(self.checkpoint)
        return status

    def _save(self, path: PathLike) -> None:
        run = (self.state, self.nit, self.nfev, self.history, self.settings["method"])
        extra = dict(
            ninner=self.ninner, inner_limit_hits=self.inner_limit_hits, fallbacks=self.fallbacks
        )
        if self.ranks.comm is not None:
            distributed.save(path, self.ranks, self.counts, *run, extra=extra)
        else:
            ckpt.save(path, *run, extra=extra)

    def _callback_stops(self, callback: Callback) -> bool:
        intermediate = self._result(None, "")
        if self.ranks.comm is None:
            try:
                return bool(callback(intermediate))
            except StopIteration:
                return True
        # Every rank calls the callback; the run stops when one of them asks.
        code, text, error = distributed.OK, "", None
        try:
            code = distributed.STOP if callback(intermediate) else distributed.OK
        except StopIteration:
            code = distributed.STOP
        except Exception as exc:  # noqa: BLE001 - every rank must hear of it
            code, text, error = distributed.RAISED, f"callback raised {exc!r}", exc
        code, rank, text = self.ranks.settle(code, text)
        if code == distributed.RAISED:
            message = f"{text}{self.ranks.where(rank)} after iteration {self.nit}"
            raise distributed.fault(message, self.ranks.size) from error
        return code == distributed.STOP

    def _cycling(self) -> bool:
        """Whether the last designs repeat with period 2: x_k = x_(k-2) != x_(k-1)."""
        s, n = self.state, self.n

        def differ(a: FloatArray, b: FloatArray) -> bool:  # anywhere, on any rank
            return self.backend.max((a != b).astype(np.float64)) > 0.0

        x = s.xval[:n]
        return self.nit >= 2 and not differ(x, s.xold2[:n]) and differ(x, s.xold1[:n])

    def _finish(self, status: Status) -> OptimizeResult:
        measures = {key: self.history[key][-1] for key in ("kkt", "xchange", "maxcv")}
        measures.update(fchange=self.fchange, nit=self.nit, nfev=self.nfev)
        message = describe(status, self.settings, measures)
        message = message[:-1] + self.note + "."
        budget = status in (Status.MAXITER, Status.MAXFEV)
        if budget and self.settings["method"] == "mma" and self._cycling():
            message += (
                " The designs repeat with period 2 (x_k = x_(k-2)): the plain MMA step"
                " cycles here; method='ccsa' (the conservative mode) converges, and so does"
                " method='auto' (plain steps where they lower the merit function)."
            )
        if self.inner_limit_hits:
            message += (
                f" {self.inner_limit_hits} step(s) reached maxinner = "
                f"{self.settings['maxinner']} inner iterations and took a trial point"
                " that failed the conservative check."
            )
        self.reporter.final(message)
        return self._result(status, message)

    def _nonfinite(self, reason: str, ulam_before: FloatArray, x: FloatArray) -> OptimizeResult:
        message = (
            f"{reason}; the result keeps the last design with finite values, "
            f"from iteration {self.nit - 1}."
        )
        progress.logger.warning(message)
        result = self._result(Status.NONFINITE, message, x=x)
        result["ulam"] = ulam_before
        return result

    def _result(
        self, status: Status | None, message: str, x: FloatArray | None = None
    ) -> OptimizeResult:
        x_now, f0, df0dx, fval, _, ulam = self._evaluated()
        maxcv = self.history["maxcv"][-1]
        return OptimizeResult(
            x=(x_now if x is None else x).copy(),
            fun=f0,
            jac=df0dx.copy(),
            constr=fval.copy(),
            maxcv=maxcv,
            ulam=ulam.copy(),
            c=self.state.c[: self.m].copy(),
            kkt=self.history["kkt"][-1],
            success=status is not None and is_success(status, maxcv, self.settings["ctol"]),
            status=status,
            stop=None if status is None else status.label,
            message=message,
            method=self.settings["method"],
            nit=self.nit,
            nfev=self.nfev,
            ninner=self.ninner,
            inner_limit_hits=self.inner_limit_hits,
            fallbacks=self.fallbacks,
            history={key: np.array(values) for key, values in self.history.items()},
        )
