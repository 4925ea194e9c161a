"""The record of a run: its measures per iteration, the history, and the result built from it."""

from __future__ import annotations

import time
from typing import Any

import numpy as np

from . import progress
from ._types import FloatArray
from .backend import MaxBackend
from .kkt import kkt_residual, max_violation, relative_change
from .limits import Limits
from .result import OptimizeResult
from .settings import Counters, Settings
from .state import MMAState
from .stopping import Status, is_success

# The columns of ``result.history``; row 0 is the starting design.
HISTORY = ("nit", "fun", "maxcv", "kkt", "xchange", "time")


class History:
    """The per-iteration measures of a run, kept and shown (``disp``) as they come."""

    def __init__(
        self,
        reporter: progress.Reporter,
        counters: Counters,
        columns: dict[str, list[Any]] | None = None,
    ) -> None:
        self.reporter = reporter
        self.counters = counters
        self.columns: dict[str, list[Any]] = columns or {key: [] for key in HISTORY}
        # A resumed run's times continue from those of the run it continues.
        self.offset = self.columns["time"][-1] if self.columns["time"] else 0.0
        self.clock = time.perf_counter()
        # Relative objective change of the last step (NaN before the first).
        self.fchange = float("nan")

    def last(self, key: str) -> Any:
        return self.columns[key][-1]

    def record(self, nit: int, f0: float, maxcv: float, kkt: float, xchange: float) -> None:
        elapsed = self.offset + (time.perf_counter() - self.clock)
        for key, value in zip(HISTORY, (nit, f0, maxcv, kkt, xchange, elapsed)):
            self.columns[key].append(value)
        self.reporter.row(nit, f0, maxcv, kkt, xchange, elapsed, self.counters.subspace_limit_hits)

    def record_start(self, state: MMAState) -> None:
        """Row 0: the starting design, before any step."""
        maxcv = max_violation(state.fval[: state.m], state.fmax[: state.m])
        self.record(0, float(state.f0val), maxcv, float("nan"), float("nan"))

    def record_step(
        self, nit: int, state: MMAState, backend: MaxBackend
    ) -> tuple[float, float, float]:
        """Measure the design a step reached and record it; returns (kkt, xchange, fchange)."""
        s, n, m = state, state.n, state.m
        x, f0 = s.design(), float(s.f0val)
        kkt = kkt_residual(
            x,
            s.xmin[:n],
            s.xmax[:n],
            s.df0dx[:n],
            s.fval[:m],
            s.gradients(),
            s.fmax[:m],
            s.ulam[:m],
            backend=backend,
        )
        xchange = relative_change(backend.max(np.abs(x - s.xold1[:n])), backend.max(np.abs(x)))
        self.fchange = relative_change(abs(f0 - self.last("fun")), abs(f0))
        self.record(nit, f0, max_violation(s.fval[:m], s.fmax[:m]), kkt, xchange)
        return kkt, xchange, self.fchange

    def measures(self, counters: Counters) -> dict[str, Any]:
        """The last iteration's measures and the counters, for the stop message."""
        measures = {key: self.last(key) for key in ("kkt", "xchange", "maxcv")}
        measures.update(fchange=self.fchange, nit=counters.nit, nfev=counters.nfev)
        return measures


def result(
    state: MMAState,
    counters: Counters,
    history: History,
    settings: Settings,
    limits: Limits,
    status: Status | None,
    message: str,
    x: FloatArray | None = None,
    ulam: FloatArray | None = None,
) -> OptimizeResult:
    """The result at the state's design (or ``x``, with ``ulam``: a design kept from
    before), the state's rows back as the caller's constraints of ``limits``."""
    s, n, m = state, state.n, state.m
    maxcv = history.last("maxcv")
    return OptimizeResult(
        x=(s.design() if x is None else x).copy(),
        fun=float(s.f0val),
        jac=s.df0dx[:n].copy(),
        constr=limits.constraint_values(s.fval[:m]),
        maxcv=maxcv,
        ulam=limits.multipliers(s.ulam[:m] if ulam is None else ulam),
        c=limits.constraint_costs(s.c[:m]),
        kkt=history.last("kkt"),
        success=status is not None and is_success(status, maxcv, settings.ctol),
        status=status,
        stop=None if status is None else status.label,
        message=message,
        method=settings.method,
        nit=counters.nit,
        nfev=counters.nfev,
        ninner=counters.ninner,
        inner_limit_hits=counters.inner_limit_hits,
        fallbacks=counters.fallbacks,
        subspace_limit_hits=counters.subspace_limit_hits,
        subproblem=settings.subproblem,
        subproblem_reason=settings.subproblem_reason,
        subproblem_failures=counters.subproblem_failures,
        subproblem_retries=counters.subproblem_retries,
        subproblem_iterations=counters.subproblem_iterations,
        history={key: np.array(values) for key, values in history.columns.items()},
    )


def failed_start(x0: FloatArray, reason: str, m: int, method: str) -> OptimizeResult:
    """The result of a run whose starting design has a value that is not finite.

    Its arrays have the shapes of a finished run's (``jac`` as ``x``, m values
    for ``constr``, ``ulam`` and ``c``), filled with NaN, so that code written
    for a result works on it.
    """
    message = f"{reason}: the starting design cannot be evaluated; no step was taken."
    progress.logger.warning(message)
    nan = float("nan")
    return OptimizeResult(
        x=x0,
        fun=nan,
        jac=np.full(x0.shape[0], nan),
        constr=np.full(m, nan),
        maxcv=nan,
        ulam=np.full(m, nan),
        c=np.full(m, nan),
        kkt=nan,
        success=False,
        status=Status.NONFINITE,
        stop=Status.NONFINITE.label,
        message=message,
        method=method,
        last_checkpoint=None,
        nit=0,
        nfev=1,
        ninner=0,
        inner_limit_hits=0,
        fallbacks=0,
        subspace_limit_hits=0,
        subproblem=None,
        subproblem_reason="no step was taken",
        subproblem_failures=0,
        subproblem_retries=0,
        subproblem_iterations=0,
        history={key: np.zeros(0) for key in HISTORY},
    )
