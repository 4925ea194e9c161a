"""Why a run stops: the criteria, their codes, their messages and what counts as solved.

A run is a success only when its final design is solved: feasible within
``ctol`` and a KKT point within the tolerance the run asked. A stop on the
KKT residual (``kkt <= tol``) is solved by definition when the design is
feasible. A change criterion (the design or the objective no longer moves)
says only that the method made little progress in the last step:

* with ``tol > 0`` the run asked for a KKT residual of at most ``tol``, which
  it has not reached (the KKT stop would have fired). It goes on, and only
  when a change criterion has held at ``CHANGE_PATIENCE`` steps without the
  KKT stop firing does it end, with status STALLED, not a success: a run never
  reports success at a residual above the ``tol`` it asked;
* with ``tol = 0`` (the KKT stop switched off) the change criterion ends the
  run: a success, XTOL or FTOL, when the KKT residual is at most
  :data:`SOLVED_RTOL` times the size of the objective's gradient, else
  STALLED.

The KKT residual of both tests is the one measure of :mod:`asymopt_driver.kkt`
that the KKT stop, the history and ``result.kkt`` hold. The change criteria do
not hold while the design violates a constraint by more than ``ctol``: the
run goes on towards feasibility.
"""

from __future__ import annotations

import dataclasses
import enum
from typing import Any

from .settings import Settings

#: Steps at which a change criterion may hold, with ``tol > 0``, before the run
#: ends STALLED. Measured on both suites (bench/change_stops.py lists the
#: runs): of the 192 recorded suite and example runs that ended on a change
#: criterion, 134 reach ``tol`` when they go on, most within a few steps of
#: the plain method; the others are stuck at their residual, and 20 steps
#: bound what they spend finding out.
CHANGE_PATIENCE = 20
#: With ``tol = 0``: the largest KKT residual at which a change stop counts as
#: solved, relative to the size of the objective's gradient: kkt <= SOLVED_RTOL
#: * max(1, max_j abs(df0/dx_j)). The KKT residual is absolute, and its terms
#: are of the size of the gradient of the Lagrangian. Change stops that solve
#: nothing lie far above it: a step that leaves x unchanged in a huge box
#: (residuals of 3 and more), a constant objective with a nonzero gradient
#: (0.05 to 0.9 of the gradient).
SOLVED_RTOL = 1e-3


class Status(enum.IntEnum):
    """Code of the criterion that ended a run (``result.status``).

    The first three are convergence criteria; a run that stops on one of them
    is a success when its design is feasible (largest violation at most
    ``ctol``). XTOL and FTOL end a run only with ``tol = 0`` (the KKT stop
    off) and only where the KKT residual is at most
    :func:`solved_tolerance`; a change criterion that holds where it is larger,
    or with ``tol > 0`` at CHANGE_PATIENCE steps, ends the run with STALLED
    instead. The others never count as success.
    """

    KKT = 1  #: KKT residual at most tol
    XTOL = 2  #: relative design change at most xtol_rel, at a solved design (tol = 0)
    FTOL = 3  #: relative objective change at most ftol_rel, at a solved design (tol = 0)
    MAXITER = 4  #: maxiter steps taken
    MAXFEV = 5  #: maxfev evaluations made (inner iterations of the conservative mode included)
    CALLBACK = 6  #: the callback asked to stop
    STALLED = 7  #: a change criterion held at a feasible design that is not a KKT point
    NONFINITE = -1  #: evaluate returned a value that is not a finite number
    STEP_NONFINITE = -2  #: the step itself produced a design that is not finite

    @property
    def label(self) -> str:
        """Short lower-case name of the criterion, as stored in ``result.stop``."""
        return self.name.lower()


CONVERGED = (Status.KKT, Status.XTOL, Status.FTOL)


def solved_tolerance(tol: float, gradient_scale: float) -> float:
    """The largest KKT residual at which a run counts as solved: ``tol``, the one
    asked; with ``tol = 0`` (no residual asked) SOLVED_RTOL times the size of the
    objective's gradient.

    ``gradient_scale`` is max_j abs(df0/dx_j) at the design (over every rank).
    """
    return tol if tol > 0 else SOLVED_RTOL * max(1.0, gradient_scale)


def convergence_status(
    kkt: float,
    xchange: float,
    fchange: float,
    tol: float,
    xtol_rel: float,
    ftol_rel: float,
    maxcv: float = 0.0,
    ctol: float = float("inf"),
) -> Status | None:
    """The first convergence criterion that holds, or None.

    A tolerance of 0 (or less) switches its criterion off, even when the
    measure is exactly 0. The change criteria (XTOL, FTOL) are not tested
    while the largest violation ``maxcv`` exceeds ``ctol``. Whether a change
    stop is solved is for :func:`settle_change_stop`.
    """
    if tol > 0 and kkt <= tol:
        return Status.KKT
    if not maxcv <= ctol:
        return None
    if xtol_rel > 0 and xchange <= xtol_rel:
        return Status.XTOL
    if ftol_rel > 0 and fchange <= ftol_rel:
        return Status.FTOL
    return None


def settle_change_stop(
    status: Status, kkt: float, solved: float, tol: float, holds: int
) -> Status | None:
    """What a convergence criterion that held after a step does: the stop, or None to go on.

    ``solved`` is :func:`solved_tolerance` at the design, ``holds`` the number of
    steps of the run, this one included, at which a change criterion held
    with ``tol > 0``. KKT stops. A change criterion with ``tol > 0`` goes on
    (the run asked for a residual it has not reached) until it has held at
    CHANGE_PATIENCE steps, then STALLED; with ``tol = 0`` it stops, STALLED
    where the residual exceeds ``solved``.
    """
    if status not in (Status.XTOL, Status.FTOL):
        return status
    if tol > 0:
        return Status.STALLED if holds >= CHANGE_PATIENCE else None
    return status if kkt <= solved else Status.STALLED


def budget_status(nit: int, nfev: int, maxiter: int, maxfev: int | None) -> Status | None:
    """MAXITER or MAXFEV when the next step would exceed its limit, else None."""
    if nit >= maxiter:
        return Status.MAXITER
    if maxfev is not None and nfev >= maxfev:
        return Status.MAXFEV
    return None


def describe(status: Status, settings: Settings, measures: dict[str, Any]) -> str:
    """The message of a stop: which criterion fired, with its numbers.

    ``settings`` holds the tolerances and limits, ``measures`` the values of the
    last iteration (``kkt``, ``xchange``, ``fchange``, ``maxcv``, ``nit``,
    ``nfev``, and for STALLED ``solved``, the tolerance of
    :func:`solved_tolerance`).
    """
    texts = {
        Status.KKT: "KKT residual {kkt:.3e} <= tol = {tol:.3e}",
        Status.XTOL: "relative design change {xchange:.3e} <= xtol_rel = {xtol_rel:.3e}",
        Status.FTOL: "relative objective change {fchange:.3e} <= ftol_rel = {ftol_rel:.3e}",
        Status.MAXITER: "maximum number of iterations reached (maxiter = {maxiter})",
        Status.MAXFEV: "maximum number of evaluations reached (maxfev = {maxfev})",
        Status.CALLBACK: "stopped by the callback after iteration {nit}",
    }
    values = dict(dataclasses.asdict(settings), **measures)
    if status == Status.STALLED:
        xtol_held = settings.xtol_rel > 0 and measures["xchange"] <= settings.xtol_rel
        held = Status.XTOL if xtol_held else Status.FTOL
        message = (
            texts[held] + ", but the KKT residual {kkt:.3e} > {solved:.3e} (the tolerance of a"
            " solved run): the design is feasible (largest violation {maxcv:.3e} <= ctol ="
            " {ctol:.3e}) but not a KKT point, and the run made no more progress"
        ).format(**values)
        if settings.tol > 0:
            message += (
                f" (a change criterion held at {measures['holds']} steps without the KKT"
                " residual reaching tol)"
            )
    else:
        message = texts[status].format(**values)
    if status in CONVERGED and measures["maxcv"] > settings.ctol:
        message += f", but the design violates a constraint by {measures['maxcv']:.3e} > ctol"
    return message[0].upper() + message[1:] + "."


def is_success(status: Status, maxcv: float, ctol: float) -> bool:
    """A convergence stop at a design whose violation is at most ``ctol``.

    XTOL and FTOL reach the result only at solved designs (an unsolved change
    stop is STALLED), so this is the rule "feasible and a KKT point".
    """
    return status in CONVERGED and maxcv <= ctol
