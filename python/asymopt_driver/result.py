"""The result object of a run, in the style of SciPy's ``OptimizeResult``."""

from __future__ import annotations

from typing import Any


class OptimizeResult(dict[str, Any]):
    """Outcome of :func:`asymopt_driver.minimize`: a dict whose keys are also attributes.

    Keys of a finished run:

    ==========================  ====================================================================
    ``x``                       final design (the last one whose evaluation was finite)
    ``fun``                     objective value at ``x``
    ``jac``                     objective gradient at ``x``
    ``constr``                  constraint values f_i(x), length m
    ``maxcv``                   largest violation of a limit, max(0, f_i(x) - fmax_i, fmin_i -
                                f_i(x))
    ``ulam``                    multipliers of the last MMA step, one per constraint, signed: the
                                lambda_i of f0 + sum_i lambda_i f_i (>= 0 where only fmax is finite)
    ``c``                       elastic costs at the end of the run (the caller's ``c`` unless they
                                grew; per constraint, the larger of its two limits' costs)
    ``kkt``                     KKT residual at ``x`` with ``ulam`` (see :mod:`asymopt_driver.kkt`)
    ``success``                 whether the run ended at a solved design: feasible within ``ctol``
                                and a KKT point (see :mod:`asymopt_driver.stopping`)
    ``status``                  integer code of the stop, a :class:`asymopt_driver.Status`
    ``stop``                    short name of the criterion that fired (``"kkt"``, ``"xtol"``, ...)
    ``message``                 one sentence that says why the run stopped
    ``method``                  the step used, ``"auto"``, ``"mma"`` or ``"ccsa"``
    ``nit``                     number of steps taken (accepted designs)
    ``nfev``                    number of calls of ``evaluate``, inner iterations included
    ``ninner``                  number of inner iterations (rejected trial points) of the
                                conservative mode
    ``inner_limit_hits``        number of conservative steps that reached ``maxinner`` and took a
                                trial point that failed the check
    ``fallbacks``               number of steps of method ``"auto"`` whose plain trial raised the
                                merit function and that were taken by the conservative step
    ``subspace_limit_hits``     number of subspace iterations of the dual solver that ended on their
                                iteration limit (the core's " WARNING IN SUBROUTINE SUBSPA", which
                                the driver counts instead of printing)
    ``subproblem``              the subproblem solver of the run, ``"dual"`` or ``"interior"`` (None
                                when no step was taken)
    ``subproblem_reason``       why: ``"the caller's choice"``, what ``subproblem="auto"`` saw
                                (``"auto: dfdx is sparse"``, ``"auto: m = 200 >= 50 constraints"``,
                                ...) or ``"the checkpoint's"``
    ``subproblem_failures``     number of subproblem solves that did not converge (the
                                interior-point solver at its iteration limit or after a numerical
                                failure)
    ``subproblem_retries``      number of those solved again by the dual solver (the others, too
                                large for its dense arrays, were taken as they were)
    ``subproblem_iterations``   Newton iterations of the interior-point solver, all solves together
    ``history``                 dict of per-iteration arrays: ``nit``, ``fun``, ``maxcv``, ``kkt``,
                                ``xchange``, ``time`` (row 0 is the starting design)
    ``last_checkpoint``         iteration of the last checkpoint this run wrote (None if none)
    ==========================  ====================================================================
    """

    def __getattr__(self, name: str) -> Any:
        try:
            return self[name]
        except KeyError as exc:
            raise AttributeError(name) from exc

    __setattr__ = dict.__setitem__
    __delattr__ = dict.__delitem__

    def __dir__(self) -> list[str]:
        return list(self.keys())

    def __repr__(self) -> str:
        if not self:
            return f"{type(self).__name__}()"
        width = max(map(len, self.keys())) + 1
        lines = []
        for key, value in self.items():
            text = repr(value).replace("\n", "\n" + " " * (width + 2))
            lines.append(f"{key.rjust(width)}: {text}")
        return "\n".join(lines)
