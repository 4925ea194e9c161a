"""Why a run stops: the criteria, their codes and their messages."""

from __future__ import annotations

import dataclasses
import enum
from typing import Any

from .settings import Settings


class Status(enum.IntEnum):
    """Code of the criterion that ended a run (``result.status``).

    The first three are convergence criteria; a run that stops on one of them
    is a success when its design is feasible (largest violation at most
    ``ctol``). The others never count as success.
    """

    KKT = 1  #: KKT residual at most tol
    XTOL = 2  #: relative design change at most xtol_rel
    FTOL = 3  #: relative objective change at most ftol_rel
    MAXITER = 4  #: maxiter steps taken
    MAXFEV = 5  #: maxfev evaluations made (inner iterations of the conservative mode included)
    CALLBACK = 6  #: the callback asked to stop
    NONFINITE = -1  #: evaluate returned a value that is not a finite number

    @property
    def label(self) -> str:
        """Short lower-case name of the criterion, as stored in ``result.stop``."""
        return self.name.lower()


CONVERGED = (Status.KKT, Status.XTOL, Status.FTOL)


def convergence_status(
    kkt: float, xchange: float, fchange: float, tol: float, xtol_rel: float, ftol_rel: float
) -> Status | None:
    """The first convergence criterion that holds, or None.

    A tolerance of 0 (or less) switches its criterion off, even when the
    measure is exactly 0.
    """
    if tol > 0 and kkt <= tol:
        return Status.KKT
    if xtol_rel > 0 and xchange <= xtol_rel:
        return Status.XTOL
    if ftol_rel > 0 and fchange <= ftol_rel:
        return Status.FTOL
    return None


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
    last iteration (``kkt``, ``xchange``, ``fchange``, ``maxcv``, ``nit``, ``nfev``).
    """
    texts = {
        Status.KKT: "KKT residual {kkt:.3e} <= tol = {tol:.3e}",
        Status.XTOL: "relative design change {xchange:.3e} <= xtol_rel = {xtol_rel:.3e}",
        Status.FTOL: "relative objective change {fchange:.3e} <= ftol_rel = {ftol_rel:.3e}",
        Status.MAXITER: "maximum number of iterations reached (maxiter = {maxiter})",
        Status.MAXFEV: "maximum number of evaluations reached (maxfev = {maxfev})",
        Status.CALLBACK: "stopped by the callback after iteration {nit}",
    }
    message = texts[status].format(**dataclasses.asdict(settings), **measures)
    if status in CONVERGED and measures["maxcv"] > settings.ctol:
        message += f", but the design violates a constraint by {measures['maxcv']:.3e} > ctol"
    return message[0].upper() + message[1:] + "."


def is_success(status: Status, maxcv: float, ctol: float) -> bool:
    """A convergence stop at a design whose violation is at most ``ctol``."""
    return status in CONVERGED and maxcv <= ctol
