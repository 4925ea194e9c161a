"""The optimization loop around ``asymopt.mma.mmasub``."""

import math
import time

import numpy as np

from . import checkpoint as ckpt
from . import progress, validate
from .kkt import kkt_residual, max_violation, relative_change
from .result import OptimizeResult
from .state import MMAState
from .stopping import Status, budget_status, convergence_status, describe, is_success

# Coefficient of the extra variable z in every constraint of the subproblem.
# With 0, z stays out of the constraints and is always 0: the plain MMA
# approximation. A positive a_i is for min-max formulations, where z bounds the
# constraints that carry it and the objective pays z + z^2/20.
DEFAULT_A = 0.0
# Linear cost of the elastic variable y_i >= 0 that may relax constraint i of
# the subproblem (which also pays y_i^2/2). The elastic variables keep every
# subproblem feasible; a large cost makes them 0 whenever the subproblem is
# feasible with multipliers below c, so the original constraints are met.
DEFAULT_C = 1000.0
# Dual tolerance of the subproblem solver: it stops when no fixed multiplier's
# dual gradient exceeds geps and every free one is within geps of 0, that is
# when each constraint of the subproblem holds within about geps.
DEFAULT_GEPS = 1e-9

DEFAULT_TOL = 1e-6
DEFAULT_CTOL = 1e-6
DEFAULT_XTOL_REL = 1e-9
DEFAULT_FTOL_REL = 1e-12
DEFAULT_MAXITER = 500


def minimize(
    evaluate,
    x0,
    xmin,
    xmax,
    *,
    fmax=None,
    a=DEFAULT_A,
    c=DEFAULT_C,
    geps=DEFAULT_GEPS,
    tol=DEFAULT_TOL,
    xtol_rel=DEFAULT_XTOL_REL,
    ftol_rel=DEFAULT_FTOL_REL,
    ctol=DEFAULT_CTOL,
    maxiter=DEFAULT_MAXITER,
    maxfev=None,
    callback=None,
    disp=False,
    checkpoint=None,
    checkpoint_every=10,
    resume=None,
):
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
    fmax : array_like, optional
        Limits of the constraints (default 0).
    a, c : float or array_like
        Subproblem coefficients per constraint (see ``DEFAULT_A``,
        ``DEFAULT_C``): ``a`` = 0 keeps the extra variable z out, ``c`` = 1000
        is the cost of the elastic variables that keep each subproblem feasible.
    geps : float
        Dual tolerance of the subproblem solver (default 1e-9).
    tol : float
        Stop when the KKT residual (see :mod:`asymopt_driver.kkt`) is at most
        ``tol``; 0 switches this criterion off (as 0 does for the next two).
    xtol_rel : float
        Stop when max|x_k - x_(k-1)| <= xtol_rel * max|x_k|.
    ftol_rel : float
        Stop when |f0_k - f0_(k-1)| <= ftol_rel * |f0_k|.
    ctol : float
        A run that stops on one of the three criteria above is a success only
        if its largest constraint violation is at most ``ctol``.
    maxiter, maxfev : int
        Most MMA steps, and most calls of ``evaluate`` (None: no limit).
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
    resume : path, optional
        Continue the run saved in this checkpoint instead of starting at
        ``x0``; it continues bit for bit as if it had never stopped (except
        for the times). Bounds, fmax, a, c and geps must be those of the
        saved run; tolerances and limits may differ.

    Returns
    -------
    OptimizeResult
        ``x``, ``fun``, ``constr``, ``ulam``, ``success``, ``status``,
        ``stop``, ``message``, ``nit``, ``nfev``, ``history`` and more.

    A variable that is free at the optimum gets no curvature from an active
    constraint; MMA's asymptotes then stop at 0.01 of its box width from the
    design, and the variable may keep moving by about that much per step
    around the optimum. The change criteria or ``maxiter`` end such a run.

    The stop is checked in this order after each step: a non-finite
    evaluation (the result keeps the last finite design), then the KKT
    residual, the design change, the objective change and the callback;
    before each step, the iteration and evaluation limits.
    """
    validate.options(tol, xtol_rel, ftol_rel, ctol, maxiter, maxfev, geps, checkpoint_every)
    x0, xmin, xmax = validate.design_and_bounds(x0, xmin, xmax)
    m_hint = validate.constraint_count(fmax, a, c)
    # Check the values of fmax, a and c now; their length m is checked against
    # the evaluation when they are scalars.
    validate.constraint_constants(1 if m_hint is None else m_hint, fmax, a, c)
    settings = dict(
        tol=tol, xtol_rel=xtol_rel, ftol_rel=ftol_rel, ctol=ctol, maxiter=maxiter, maxfev=maxfev
    )
    with progress.visible(disp):
        run = _Run(evaluate, x0.shape[0], settings, callback, disp, checkpoint, checkpoint_every)
        if resume is not None:
            stored, nit, nfev, history = ckpt.load(resume)
            m = int(stored["m"])
            run.start(xmin, xmax, *_constants(m, m_hint, fmax, a, c), geps)
            ckpt.check_same_problem(resume, stored, run.state)
            run.resume(stored, nit, nfev, history)
        else:
            try:
                f0, df0dx, fval, dfdx, m = validate.evaluation(
                    evaluate(x0.copy()), x0.shape[0], None, 0
                )
            except validate.NonFiniteEvaluation as exc:
                return _failed_start(x0, str(exc))
            run.start(xmin, xmax, *_constants(m, m_hint, fmax, a, c), geps)
            run.first(x0, f0, df0dx, fval, dfdx)
        return run.loop()


def _constants(m, m_hint, fmax, a, c):
    if m_hint is not None and m_hint != m:
        raise ValueError(
            f"fmax, a and c have {m_hint} elements but evaluate returns {m} constraint values"
        )
    return validate.constraint_constants(m, fmax, a, c)


def _failed_start(x0, reason):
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
        kkt=nan,
        success=False,
        status=Status.NONFINITE,
        stop=Status.NONFINITE.label,
        message=message,
        nit=0,
        nfev=1,
        history={key: np.zeros(0) for key in ckpt.HISTORY},
    )


class _Run:
    """One run: the state, the counters and the history, and the loop over steps."""

    def __init__(self, evaluate, n, settings, callback, disp, checkpoint, checkpoint_every):
        self.evaluate = evaluate
        self.n = n
        self.settings = settings
        self.callback = callback
        self.reporter = progress.Reporter(disp)
        self.checkpoint = checkpoint
        self.checkpoint_every = checkpoint_every
        self.clock = time.perf_counter()
        self.time_offset = 0.0

    def start(self, xmin, xmax, fmax, a, c, geps):
        self.m = fmax.shape[0]
        self.state = MMAState(self.n, self.m, xmin, xmax, fmax, a, c, geps)

    def first(self, x0, f0, df0dx, fval, dfdx):
        self.state.xval[: self.n] = x0
        self.state.store_evaluation(f0, df0dx, fval, dfdx)
        self.nit, self.nfev = 0, 1
        self.history = {key: [] for key in ckpt.HISTORY}
        self.reporter.header(f"MMA: n = {self.n} variables, m = {self.m} constraints")
        self._record(float("nan"), float("nan"))

    def resume(self, stored, nit, nfev, history):
        self.state.restore(stored)
        self.nit, self.nfev, self.history = nit, nfev, history
        self.time_offset = history["time"][-1]
        self.reporter.header(f"MMA: resuming after iteration {nit}, n = {self.n}, m = {self.m}")

    # Views of the evaluation at the current design.
    def _evaluated(self):
        s, n, m = self.state, self.n, self.m
        return (s.design(), float(s.f0val), s.df0dx[:n], s.fval[:m], s.dfdx_matrix(), s.ulam[:m])

    def _record(self, kkt, xchange):
        x, f0, _, fval, _, _ = self._evaluated()
        maxcv = max_violation(fval, self.state.fmax[: self.m])
        elapsed = self.time_offset + (time.perf_counter() - self.clock)
        for key, value in zip(ckpt.HISTORY, (self.nit, f0, maxcv, kkt, xchange, elapsed)):
            self.history[key].append(value)
        self.reporter.row(self.nit, f0, maxcv, kkt, xchange, elapsed)

    def loop(self):
        while True:
            status = budget_status(
                self.nit, self.nfev, self.settings["maxiter"], self.settings["maxfev"]
            )
            if status is not None:
                return self._finish(status)
            ulam_before = self.state.ulam[: self.m].copy()
            self.nit += 1
            self.state.step(self.nit)
            self.state.shift()
            try:
                checked = validate.evaluation(
                    self.evaluate(self.state.design().copy()), self.n, self.m, self.nit
                )
            except validate.NonFiniteEvaluation as exc:
                self.nfev += 1
                return self._nonfinite(str(exc), ulam_before)
            self.nfev += 1
            self.state.store_evaluation(*checked[:4])
            status = self._after_step()
            if status is not None:
                return self._finish(status)

    def _after_step(self):
        """Measure, log and record the new design; the convergence or callback stop, if any."""
        s, n, m = self.state, self.n, self.m
        x, f0, df0dx, fval, dfdx, ulam = self._evaluated()
        kkt = kkt_residual(x, s.xmin[:n], s.xmax[:n], df0dx, fval, dfdx, s.fmax[:m], ulam)
        xchange = relative_change(x, s.xold1[:n])
        fchange = _relative_difference(f0, self.history["fun"][-1])
        self._record(kkt, xchange)
        self.fchange = fchange
        status = convergence_status(
            kkt,
            xchange,
            fchange,
            self.settings["tol"],
            self.settings["xtol_rel"],
            self.settings["ftol_rel"],
        )
        if self.callback is not None and self._callback_stops():
            status = status or Status.CALLBACK
        if self.checkpoint is not None and self.nit % self.checkpoint_every == 0:
            ckpt.save(self.checkpoint, s, self.nit, self.nfev, self.history)
        return status

    def _callback_stops(self):
        intermediate = self._result(None, "")
        try:
            return bool(self.callback(intermediate))
        except StopIteration:
            return True

    def _finish(self, status):
        measures = {key: self.history[key][-1] for key in ("kkt", "xchange", "maxcv")}
        measures.update(
            fchange=getattr(self, "fchange", float("nan")), nit=self.nit, nfev=self.nfev
        )
        message = describe(status, self.settings, measures)
        self.reporter.final(message)
        return self._result(status, message)

    def _nonfinite(self, reason, ulam_before):
        message = (
            f"{reason}; the result keeps the last design with finite values, "
            f"from iteration {self.nit - 1}."
        )
        progress.logger.warning(message)
        result = self._result(Status.NONFINITE, message, x=self.state.xold1[: self.n])
        result["ulam"] = ulam_before
        return result

    def _result(self, status, message, x=None):
        x_now, f0, df0dx, fval, _, ulam = self._evaluated()
        maxcv = self.history["maxcv"][-1]
        return OptimizeResult(
            x=(x_now if x is None else x).copy(),
            fun=f0,
            jac=df0dx.copy(),
            constr=fval.copy(),
            maxcv=maxcv,
            ulam=ulam.copy(),
            kkt=self.history["kkt"][-1],
            success=status is not None and is_success(status, maxcv, self.settings["ctol"]),
            status=status,
            stop=None if status is None else status.label,
            message=message,
            nit=self.nit,
            nfev=self.nfev,
            history={key: np.array(values) for key, values in self.history.items()},
        )


def _relative_difference(new, old):
    """|new - old| / |new| with 0/0 counted as 0."""
    difference = abs(new - old)
    if difference == 0.0:
        return 0.0
    return difference / abs(new) if new != 0.0 else math.inf
