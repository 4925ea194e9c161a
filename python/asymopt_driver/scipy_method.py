"""MMA as a custom method of ``scipy.optimize.minimize``.

Usage::

    scipy.optimize.minimize(fun, x0, method=asymopt_driver.scipy_mma, jac=True,
                            bounds=[(lo, hi), ...],
                            constraints=[{"type": "ineq", "fun": g, "jac": dg}])

The constraints, in every form SciPy accepts, become the driver's constraints
with limits fmin <= f <= fmax (:mod:`asymopt_driver.scipy_constraints`): every
limit is kept as given, one-sided, two-sided or an equality. A gradient that
is not a callable is formed by SciPy's finite differences. A ``jac`` that
returns a SciPy sparse matrix (or a sparse ``A``) makes the run's constraint
gradients sparse, kept on their pattern by the interior-point solver that
``subproblem="auto"`` then picks. ``tol`` and the ``options`` of SciPy go to
:func:`asymopt_driver.minimize`, whose defaults hold otherwise: the step is
``method="auto"``; ``options={"method": "mma"}`` chooses the plain step and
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
from .scipy_constraints import FINITE_DIFFERENCES, Block, blocks, finite_differences
from .validate import is_sparse

if TYPE_CHECKING:
    import scipy.optimize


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


def _evaluator(
    fun: Callable[..., Any],
    gradient: Callable[[FloatArray, float], Any],
    args: tuple[Any, ...],
    blocks: list[Block],
    n: int,
) -> Evaluate:
    """evaluate(x) of :func:`minimize` from SciPy's callables."""

    def evaluate(x: FloatArray) -> Evaluation:
        f0 = fun(x, *args)
        df0dx = gradient(x, f0)
        values, gradients = [np.zeros(0)], [np.zeros((0, n))]
        for block in blocks:
            value, rows = block.evaluate(x)
            values.append(value)
            gradients.append(rows)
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


def _objective_gradient(
    fun: Callable[..., Any],
    jac: Any,
    args: tuple[Any, ...],
    box: tuple[FloatArray, FloatArray],
    options: dict[str, Any],
) -> Callable[[FloatArray, float], Any]:
    """gradient(x, f0) of the objective: ``jac`` itself, or SciPy's finite differences."""
    method = options.pop("finite_diff_method", "2-point")
    rel_step = options.pop("finite_diff_rel_step", None)
    if callable(jac):
        return lambda x, f0: jac(x, *args)
    if jac is not None and jac not in FINITE_DIFFERENCES:
        raise ValueError(
            "jac must be True, a callable or one of "
            f"{', '.join(map(repr, FINITE_DIFFERENCES))}; got {jac!r}"
        )
    method = method if jac is None else jac
    if method not in FINITE_DIFFERENCES:
        raise ValueError(
            f"finite_diff_method must be one of {', '.join(map(repr, FINITE_DIFFERENCES))}; "
            f"got {method!r}"
        )
    differences = finite_differences(lambda x: fun(x, *args), method, box, rel_step)

    def gradient(x: FloatArray, f0: Any) -> Any:
        if isinstance(f0, (tuple, list)):
            raise ValueError(
                f"fun returned {type(f0).__name__} of {len(f0)} values and no jac was given; "
                "pass jac=True when fun returns (f, gradient), or make fun return f alone"
            )
        return differences(x, f0)

    return gradient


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
# The options of the objective's finite differences, SciPy's own names.
_FINITE_DIFF_OPTIONS = ("finite_diff_method", "finite_diff_rel_step")


def _check_options(options: dict[str, Any]) -> None:
    known = [name for name in inspect.signature(minimize).parameters if name not in _FORMED_HERE]
    known += _FINITE_DIFF_OPTIONS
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
    jac : callable, '2-point', '3-point' or None
        The gradient of the objective, ``jac(x, *args)``; SciPy turns
        ``jac=True`` into a callable before it calls this method. Without a
        callable the gradient is formed by SciPy's finite differences of
        ``fun`` inside the bounds: SciPy hands a custom method ``jac=None``
        for '2-point', '3-point' and None alike, so the scheme is the option
        ``finite_diff_method`` (default '2-point': n more calls of ``fun``
        per evaluation; '3-point': 2n more, and an error of order h^2
        instead of h).
    hess, hessp : optional
        Not used; a warning says so when one is given.
    bounds : sequence of pairs or scipy.optimize.Bounds
        The box of every variable. MMA needs a finite lower and upper bound
        on every variable.
    constraints : dict, LinearConstraint, NonlinearConstraint or a sequence of them
        ``{"type": "ineq", "fun": g, "jac": dg}`` (g(x) >= 0, which becomes
        MMA's -g(x) <= 0), ``{"type": "eq", ...}`` (h(x) = 0), with optional
        ``"args"``; ``LinearConstraint(A, lb, ub)`` and
        ``NonlinearConstraint(fun, lb, ub, jac)`` with limits of every kind
        (-inf to ub, lb to +inf, lb to ub, lb == ub), scalar or per
        component. A constraint's gradient is a callable (dense or SciPy
        sparse) or left to SciPy's finite differences: a dict without
        ``"jac"``, or a ``NonlinearConstraint`` with ``jac='2-point'``,
        ``'3-point'`` or ``'cs'``, whose ``finite_diff_jac_sparsity`` then
        groups the columns (one or two calls per group instead of per
        variable, and a sparse gradient) and whose ``finite_diff_rel_step``
        sets the step. ``keep_feasible`` is not kept (a warning says so).
    callback : callable, optional
        SciPy's ``callback(xk)`` or ``callback(intermediate_result)``, called
        after every step; returning True or raising StopIteration stops the
        run.
    tol : float, optional
        The tolerance of the KKT residual, :func:`minimize`'s ``tol``.
    **options
        SciPy's ``options`` dict: any keyword of :func:`minimize` except
        ``evaluate``, ``x0``, ``xmin``, ``xmax`` and ``callback``, for
        instance ``maxiter``, ``method`` or ``disp``; and, for the
        objective's finite differences, ``finite_diff_method`` and
        ``finite_diff_rel_step`` (SciPy's relative step, default its own).
        ``fmin`` and ``fmax`` come from the constraints when there are any.

    Returns
    -------
    scipy.optimize.OptimizeResult
        The keys of :class:`OptimizeResult`: ``x``, ``fun``, ``jac``,
        ``success``, ``status``, ``message``, ``nit``, ``nfev`` and the
        driver's own (``ulam``, ``constr``, ``kkt``, ``stop``, ``history``,
        ...). ``constr`` holds the constraint values in the driver's terms,
        one per component in the order given: -g(x) for an ``"ineq"``
        dict, h(x), ``A x`` or ``fun(x)`` for the others. ``nfev`` counts
        the evaluations of the problem, one per design; the calls of finite
        differences are not in it.

    Raises
    ------
    ValueError
        A bound that is missing or not finite, ``x0`` not 1-D, a ``fun``
        that returns a pair without ``jac=True``, or a constraint that does
        not fit (the message names it: an ``A`` without n columns, limits
        of the wrong length, crossed or without a finite one, a ``jac`` of
        the wrong shape or an unknown scheme).
    TypeError
        A constraint of another kind, or an option that :func:`minimize`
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

    if hess is not None or hessp is not None:
        warnings.warn("MMA does not use hess or hessp", RuntimeWarning, stacklevel=3)
    x0 = np.asarray(x0, dtype=np.float64)
    if x0.ndim != 1:
        raise ValueError(f"x0 must be a 1-D array; got shape {x0.shape}")
    n = x0.shape[0]
    box = _bounds(bounds, n)
    gradient = _objective_gradient(fun, jac, tuple(args), box, options)
    checked = blocks(constraints, x0, box)
    evaluate = _evaluator(fun, gradient, tuple(args), checked, n)
    if checked:
        if "fmin" in options or "fmax" in options:
            raise ValueError("the limits come from the constraints; do not pass fmin or fmax")
        # Every limit of every constraint, finite or not: an upper limit u of a
        # one-sided constraint is fmax = u, never the default 0.
        options["fmin"] = np.concatenate([block.fmin for block in checked])
        options["fmax"] = np.concatenate([block.fmax for block in checked])
    if tol is not None:
        options["tol"] = tol
    result = minimize(evaluate, x0, *box, callback=_scipy_callback(callback), **options)
    return scipy.optimize.OptimizeResult(**result)
