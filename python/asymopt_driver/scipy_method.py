"""MMA as a custom method of ``scipy.optimize.minimize``.

Usage::

    scipy.optimize.minimize(fun, x0, method=asymopt_driver.scipy_mma, jac=True,
                            bounds=[(lo, hi), ...],
                            constraints=[{"type": "ineq", "fun": g, "jac": dg}])

SciPy's inequality constraints mean g(x) >= 0; MMA's constraints mean
f(x) <= 0, so each one becomes f = -g with gradient -dg. An equality
constraint ``{"type": "eq"}`` h(x) = 0 becomes f = h with fmin = fmax = 0, a
``NonlinearConstraint(fun, lb, ub, jac)`` or ``LinearConstraint(A, lb, ub)``
the constraints f = fun (or A x) with fmin = lb and fmax = ub (two-sided where
both are finite, an equality where lb == ub). Every constraint needs its
gradient as a callable (``jac``), and every variable finite bounds. A ``jac``
that returns a SciPy sparse matrix (or a sparse ``A``) makes the run's
constraint gradients sparse, kept on their pattern by the interior-point
solver that ``subproblem="auto"`` then picks. ``tol``
and the ``options`` of SciPy go to :func:`asymopt_driver.minimize`,
whose defaults hold otherwise: the step is ``method="auto"``;
``options={"method": "mma"}`` chooses the plain step and
``options={"method": "ccsa"}`` the conservative mode.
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
from .validate import is_sparse

if TYPE_CHECKING:
    import scipy.optimize

# A checked constraint: its values and gradients as functions of x, and their limits.
# The gradients are an (k, n) array or a SciPy sparse matrix.
_Constraint = tuple[
    Callable[[FloatArray], FloatArray], Callable[[FloatArray], Any], FloatArray, FloatArray
]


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


def _constraints(constraints: Any, x0: FloatArray) -> list[_Constraint]:
    """Each constraint as (values(x), gradients(x), fmin, fmax), in the driver's terms."""
    if constraints is None:
        return []
    if isinstance(constraints, dict) or not isinstance(constraints, (list, tuple)):
        constraints = [constraints]
    n = x0.shape[0]
    checked = []
    for k, con in enumerate(constraints):
        if isinstance(con, dict):
            kind = con.get("type")
            if kind not in ("eq", "ineq"):
                raise ValueError(f"constraint {k}: 'type' must be 'eq' or 'ineq'; got {kind!r}")
            if not callable(con.get("jac")):
                raise ValueError(
                    f"constraint {k}: MMA needs its gradient; give 'jac' as a callable"
                )
            fun, dg, extra = con["fun"], con["jac"], tuple(con.get("args", ()))
            width = np.atleast_1d(np.asarray(fun(x0, *extra))).shape[0]
            if kind == "eq":
                # h(x) = 0: the limits 0 <= h <= 0.
                checked.append(_rows(fun, dg, extra, n, 1.0, np.zeros(width), np.zeros(width)))
            else:
                # g(x) >= 0 is f = -g <= 0, the driver's own form.
                lower, upper = np.full(width, -np.inf), np.zeros(width)
                checked.append(_rows(fun, dg, extra, n, -1.0, lower, upper))
        elif hasattr(con, "A") and hasattr(con, "lb"):  # scipy.optimize.LinearConstraint
            matrix = con.A
            if not is_sparse(matrix):
                matrix = np.atleast_2d(np.asarray(matrix, dtype=np.float64))
            width = matrix.shape[0]
            checked.append(
                _rows(lambda x, a=matrix: a @ x, lambda x, a=matrix: a, (), n, 1.0,
                      *_limits(con, width, k))
            )  # fmt: skip
        elif hasattr(con, "fun") and hasattr(con, "lb"):  # scipy.optimize.NonlinearConstraint
            if not callable(con.jac):
                raise ValueError(
                    f"constraint {k}: MMA needs its gradient; give NonlinearConstraint a "
                    f"callable jac (got {con.jac!r})"
                )
            width = np.atleast_1d(np.asarray(con.fun(x0))).shape[0]
            checked.append(_rows(con.fun, con.jac, (), n, 1.0, *_limits(con, width, k)))
        else:
            raise TypeError(
                f"constraint {k}: expected a dict with 'type', 'fun' and 'jac', a "
                f"NonlinearConstraint or a LinearConstraint; got {type(con).__name__}"
            )
    return checked


def _limits(con: Any, width: int, k: int) -> tuple[FloatArray, FloatArray]:
    lower = np.broadcast_to(np.asarray(con.lb, dtype=np.float64), (width,)).copy()
    upper = np.broadcast_to(np.asarray(con.ub, dtype=np.float64), (width,)).copy()
    if (np.isinf(lower) & np.isinf(upper)).any():
        raise ValueError(f"constraint {k}: a component has neither a finite lb nor a finite ub")
    return lower, upper


def _rows(
    fun: Callable[..., Any],
    jac: Callable[..., Any],
    extra: tuple[Any, ...],
    n: int,
    sign: float,
    lower: FloatArray,
    upper: FloatArray,
) -> _Constraint:
    def values(x: FloatArray) -> FloatArray:
        return sign * np.atleast_1d(np.asarray(fun(x, *extra), dtype=np.float64))

    def gradients(x: FloatArray) -> Any:
        rows = jac(x, *extra)
        if is_sparse(rows):  # kept sparse: the run keeps it on its pattern
            return sign * rows
        return sign * np.asarray(rows, dtype=np.float64).reshape(-1, n)

    return values, gradients, lower, upper


def _evaluator(
    fun: Callable[..., Any],
    jac: Callable[..., Any],
    args: tuple[Any, ...],
    constraints: list[_Constraint],
    n: int,
) -> Evaluate:
    """evaluate(x) of :func:`minimize` from SciPy's callables."""

    def evaluate(x: FloatArray) -> Evaluation:
        f0 = fun(x, *args)
        df0dx = jac(x, *args)
        values, gradients = [np.zeros(0)], [np.zeros((0, n))]
        for value, gradient, _, _ in constraints:
            values.append(value(x))
            gradients.append(gradient(x))
        if any(is_sparse(rows) for rows in gradients):
            # A sparse Jacobian makes the whole dfdx sparse (the dense blocks too).
            import scipy.sparse

            return (
                f0,
                df0dx,
                np.concatenate(values),
                scipy.sparse.vstack([scipy.sparse.csr_matrix(g) for g in gradients], "csr"),
            )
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


# The options of minimize that SciPy's options dict may set: all of them but
# what scipy_mma forms from SciPy's own arguments.
_FORMED_HERE = ("evaluate", "x0", "xmin", "xmax", "callback")


def _check_options(options: dict[str, Any]) -> None:
    known = [name for name in inspect.signature(minimize).parameters if name not in _FORMED_HERE]
    unknown = sorted(set(options) - set(known))
    if unknown:
        raise TypeError(
            f"asymopt_driver.scipy_mma: unknown option(s) {', '.join(map(repr, unknown))} in "
            f"options=...; it takes the options of asymopt_driver.minimize: {', '.join(known)}"
        )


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
    """Run :func:`minimize` as a method of :func:`scipy.optimize.minimize`.

    Pass this function itself as the ``method``:
    ``scipy.optimize.minimize(fun, x0, method=scipy_mma, jac=True, bounds=..., constraints=...)``.
    SciPy calls it with the arguments below; the run is that of
    :func:`minimize`, and the result is SciPy's ``OptimizeResult`` with the
    driver's keys.

    Parameters
    ----------
    fun : callable
        The objective, ``fun(x, *args)``. With ``jac=True`` it returns the
        value and the gradient as a pair.
    x0 : array_like
        The starting design, a 1-D array of n values inside the bounds.
    args : tuple, optional
        Extra arguments passed to ``fun`` and ``jac``.
    jac : callable
        The gradient of the objective, ``jac(x, *args)``; SciPy turns
        ``jac=True`` into a callable before it calls this method. MMA needs
        the gradient: without it the call fails.
    hess, hessp : optional
        Not used; a warning says so when one is given.
    bounds : sequence of pairs or scipy.optimize.Bounds
        The box of every variable. MMA needs a finite lower and upper bound
        on every variable.
    constraints : dict or sequence of dicts, optional
        Inequality constraints ``{"type": "ineq", "fun": g, "jac": dg}`` with
        optional ``"args"``; SciPy's g(x) >= 0 becomes MMA's -g(x) <= 0.
        Every constraint needs its gradient ``jac``.
    callback : callable, optional
        SciPy's ``callback(xk)`` or ``callback(intermediate_result)``, called
        after every step; returning True or raising StopIteration stops the
        run.
    tol : float, optional
        The tolerance of the KKT residual, :func:`minimize`'s ``tol``.
    **options
        SciPy's ``options`` dict: any keyword of :func:`minimize` except
        ``evaluate``, ``x0``, ``xmin``, ``xmax`` and ``callback``, for
        instance ``maxiter``, ``method`` or ``disp``.

    Returns
    -------
    scipy.optimize.OptimizeResult
        The keys of :class:`OptimizeResult`: ``x``, ``fun``, ``jac``,
        ``success``, ``status``, ``message``, ``nit``, ``nfev`` and the
        driver's own (``ulam``, ``constr``, ``kkt``, ``stop``, ``history``,
        ...). ``constr`` holds MMA's constraint values, -g(x).

    Raises
    ------
    ValueError
        No callable gradient, a bound that is missing or not finite, an
        equality constraint (the message says how to write it as two
        inequalities), a constraint without ``jac``, or ``x0`` not 1-D.
    TypeError
        A constraint that is not a dict, or an option that :func:`minimize`
        does not take.

    See Also
    --------
    minimize : the same run with MMA's own conventions.
    scipy.optimize.minimize : the function that calls this method.

    Examples
    --------
    The five-segment cantilever: minimise the weight subject to a limit on
    the tip displacement, 1 - sum(s_j / x_j^3) >= 0.

    >>> import numpy as np
    >>> import scipy.optimize
    >>> from asymopt_driver import scipy_mma
    >>> s = np.array([61.0, 37.0, 19.0, 7.0, 1.0])
    >>> limit = {"type": "ineq", "fun": lambda x: 1.0 - np.sum(s / x**3),
    ...          "jac": lambda x: 3.0 * s / x**4}
    >>> result = scipy.optimize.minimize(
    ...     lambda x: (0.0624 * x.sum(), np.full(5, 0.0624)), np.full(5, 5.0),
    ...     method=scipy_mma, jac=True, bounds=[(1.0, 10.0)] * 5, constraints=[limit])
    >>> print(result.success, round(result.fun, 6), result.x.round(3))
    True 1.339956 [6.016 5.309 4.494 3.501 2.153]
    """
    import scipy.optimize

    _check_options(options)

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
    checked = _constraints(constraints, x0)
    evaluate = _evaluator(fun, jac, tuple(args), checked, n)
    if checked and ("fmin" in options or "fmax" in options):
        raise ValueError("the limits come from the constraints; do not pass fmin or fmax")
    if any(np.isfinite(lower).any() for _, _, lower, _ in checked):
        options["fmin"] = np.concatenate([lower for _, _, lower, _ in checked])
        options["fmax"] = np.concatenate([upper for _, _, _, upper in checked])
    if tol is not None:
        options["tol"] = tol
    result = minimize(evaluate, x0, lower, upper, callback=_scipy_callback(callback), **options)
    return scipy.optimize.OptimizeResult(**result)
