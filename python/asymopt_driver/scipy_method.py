"""MMA as a custom method of ``scipy.optimize.minimize``.

Usage::

    scipy.optimize.minimize(fun, x0, method=asymopt_driver.scipy_mma, jac=True,
                            bounds=[(lo, hi), ...],
                            constraints=[{"type": "ineq", "fun": g, "jac": dg}])

SciPy's inequality constraints mean g(x) >= 0; MMA's constraints mean
f(x) <= 0, so each one becomes f = -g with gradient -dg. Only inequality
constraints given as dicts with a ``jac`` are accepted, and every variable
needs finite bounds. ``tol`` and the ``options`` of SciPy go to
:func:`asymopt_driver.minimize`; ``options={"method": "ccsa"}`` chooses the
conservative mode.
"""

from __future__ import annotations

import inspect
import warnings
from typing import TYPE_CHECKING, Any, Callable

import numpy as np
import numpy.typing as npt

from ._types import Evaluate, Evaluation, FloatArray
from .driver import minimize
from .result import OptimizeResult

if TYPE_CHECKING:
    import scipy.optimize

# A checked constraint: g, its gradient dg and their extra arguments.
_Constraint = tuple[Callable[..., Any], Callable[..., Any], tuple[Any, ...]]


def _bounds(bounds: Any, n: int) -> tuple[FloatArray, FloatArray]:
    if bounds is None:
        raise ValueError("MMA needs finite bounds on every variable; pass bounds=...")
    if hasattr(bounds, "lb") and hasattr(bounds, "ub"):
        lower, upper = bounds.lb, bounds.ub
    else:
        pairs = list(bounds)
        if len(pairs) != n:
            raise ValueError(f"bounds has {len(pairs)} pairs for {n} variables")
        if any(lo is None or hi is None for lo, hi in pairs):
            raise ValueError("MMA needs finite bounds on every variable; got None in bounds")
        lower, upper = zip(*pairs) if pairs else ((), ())
    return (
        np.broadcast_to(np.asarray(lower, dtype=np.float64), (n,)),
        np.broadcast_to(np.asarray(upper, dtype=np.float64), (n,)),
    )


def _constraints(constraints: Any) -> list[_Constraint]:
    if constraints is None:
        return []
    if isinstance(constraints, dict):
        constraints = [constraints]
    checked = []
    for k, con in enumerate(constraints):
        if not isinstance(con, dict):
            raise TypeError(
                f"constraint {k}: only dicts with 'type', 'fun' and 'jac' are "
                f"accepted; got {type(con).__name__}"
            )
        if con.get("type") != "ineq":
            raise ValueError(
                f"constraint {k}: MMA handles only 'ineq' constraints; got type {con.get('type')!r}"
            )
        if not callable(con.get("jac")):
            raise ValueError(f"constraint {k}: MMA needs its gradient; give 'jac' as a callable")
        checked.append((con["fun"], con["jac"], tuple(con.get("args", ()))))
    return checked


def _evaluator(
    fun: Callable[..., Any],
    jac: Callable[..., Any],
    args: tuple[Any, ...],
    constraints: list[_Constraint],
    n: int,
) -> Evaluate:
    """evaluate(x) of :func:`minimize` from SciPy's callables, with f = -g per constraint."""

    def evaluate(x: FloatArray) -> Evaluation:
        f0 = fun(x, *args)
        df0dx = jac(x, *args)
        values, gradients = [np.zeros(0)], [np.zeros((0, n))]
        for g, dg, con_args in constraints:
            values.append(-np.atleast_1d(np.asarray(g(x, *con_args), dtype=np.float64)))
            gradients.append(-np.asarray(dg(x, *con_args), dtype=np.float64).reshape(-1, n))
        return f0, df0dx, np.concatenate(values), np.concatenate(gradients)

    return evaluate


def _scipy_callback(
    callback: Callable[..., Any] | None,
) -> Callable[[OptimizeResult], Any] | None:
    """Adapt SciPy's callback(xk) or callback(intermediate_result) to the driver's."""
    if callback is None:
        return None
    try:
        parameters = set(inspect.signature(callback).parameters)
    except (TypeError, ValueError):
        parameters = set()
    if parameters == {"intermediate_result"}:
        return callback
    return lambda intermediate: callback(np.copy(intermediate.x))


def scipy_mma(
    fun: Callable[..., Any],
    x0: npt.ArrayLike,
    args: tuple[Any, ...] = (),
    jac: Callable[..., Any] | None = None,
    hess: Any = None,
    hessp: Any = None,
    bounds: Any = None,
    constraints: Any = (),
    callback: Callable[..., Any] | None = None,
    tol: float | None = None,
    **options: Any,
) -> scipy.optimize.OptimizeResult:
    """Custom method for ``scipy.optimize.minimize``; see the module docstring."""
    import scipy.optimize

    if not callable(jac):
        raise ValueError(
            "MMA needs the gradient: pass jac=True (fun returns (f, g)) or jac=<callable>"
        )
    if hess is not None or hessp is not None:
        warnings.warn("MMA does not use hess or hessp", RuntimeWarning, stacklevel=3)
    x0 = np.asarray(x0, dtype=np.float64)
    if x0.ndim != 1:
        raise ValueError(f"x0 must be a 1-D array; got shape {x0.shape}")
    n = x0.shape[0]
    lower, upper = _bounds(bounds, n)
    evaluate = _evaluator(fun, jac, tuple(args), _constraints(constraints), n)
    if tol is not None:
        options["tol"] = tol
    result = minimize(evaluate, x0, lower, upper, callback=_scipy_callback(callback), **options)
    return scipy.optimize.OptimizeResult(**result)
