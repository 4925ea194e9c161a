"""SciPy's constraint forms as the driver's constraints with limits fmin <= f <= fmax.

``scipy.optimize.minimize`` takes constraints as dicts ``{"type": "ineq" or
"eq", "fun", "jac", "args"}`` (g(x) >= 0 and h(x) = 0), as
``LinearConstraint(A, lb, ub)`` and as ``NonlinearConstraint(fun, lb, ub,
jac)``, one or a list of them in any mix. Each becomes one *block*: a function
that gives its k values and their (k, n) gradients at x, and its k lower and
upper limits:

* ``"ineq"``: f = -g with the limits (-inf, 0], the driver's own one-sided form,
  so that a run of such dicts is exactly the run of :func:`minimize` with its
  default limits;
* ``"eq"``: f = h with the limits [0, 0];
* ``LinearConstraint``: f = A x, and ``NonlinearConstraint``: f = fun(x), both
  with their lb and ub as they are (each may be -inf or +inf, lb == ub is an
  equality).

A gradient that is not given as a callable (a missing ``"jac"``, or
``"2-point"``, ``"3-point"`` or ``"cs"``) is formed by SciPy's own finite
differences, held inside the variables' box; a ``NonlinearConstraint``'s
``finite_diff_jac_sparsity`` groups the columns and gives a sparse gradient,
and its ``finite_diff_rel_step`` sets the step.
"""

from __future__ import annotations

import dataclasses
import warnings
from typing import Any, Callable

import numpy as np

from ._types import FloatArray
from .validate import is_sparse

# The finite-difference schemes of scipy.optimize, by the names it gives them.
FINITE_DIFFERENCES = ("2-point", "3-point", "cs")


@dataclasses.dataclass(frozen=True)
class Block:
    """k constraints of the run: ``evaluate(x) -> (values (k,), gradients (k, n))``,
    their limits ``fmin`` and ``fmax``, and a ``name`` for messages.

    The gradients are a float64 array or a SciPy sparse matrix.
    """

    evaluate: Callable[[FloatArray], tuple[FloatArray, Any]]
    fmin: FloatArray
    fmax: FloatArray
    name: str


def finite_differences(
    fun: Callable[[FloatArray], Any],
    method: str,
    box: tuple[FloatArray, FloatArray],
    rel_step: Any = None,
    sparsity: Any = None,
) -> Callable[[FloatArray, Any], Any]:
    """``gradient(x, f0)`` by SciPy's finite differences of ``fun``, steps kept in ``box``.

    ``f0`` is ``fun(x)``, which the forward scheme reuses. Forward differences
    ('2-point') call ``fun`` n more times per gradient, central ones
    ('3-point') 2n times, the complex step ('cs') n times with a complex x;
    with a ``sparsity`` pattern, once or twice per group of columns that share
    no row, and the gradient is a sparse matrix.
    """
    from scipy.optimize._numdiff import approx_derivative

    def gradient(x: FloatArray, f0: Any) -> Any:
        if sparsity is None:
            return approx_derivative(  # type: ignore[call-overload]
                fun, x, method=method, rel_step=rel_step, f0=f0, bounds=box
            )
        return approx_derivative(  # type: ignore[call-overload]
            fun, x, method=method, rel_step=rel_step, f0=f0, bounds=box, sparsity=sparsity
        )

    return gradient


def blocks(constraints: Any, x0: FloatArray, box: tuple[FloatArray, FloatArray]) -> list[Block]:
    """The blocks of SciPy's ``constraints`` (one, a list, or None) for a design of length n.

    Each function constraint is evaluated once at ``x0`` to learn its length.
    A constraint that SciPy would not take either (an unknown type, a
    ``LinearConstraint`` whose ``A`` does not have n columns, limits of the
    wrong length, a component without a finite limit) raises a ValueError or
    TypeError that names it.
    """
    if constraints is None:
        return []
    if isinstance(constraints, dict) or not isinstance(constraints, (list, tuple)):
        constraints = [constraints]
    return [_block(con, k, x0, box) for k, con in enumerate(constraints)]


def _block(con: Any, k: int, x0: FloatArray, box: tuple[FloatArray, FloatArray]) -> Block:
    n = x0.shape[0]
    if isinstance(con, dict):
        name = f"constraint {k} ({con.get('type')!r} dict)"
        kind = con.get("type")
        if kind not in ("eq", "ineq"):
            raise ValueError(f"constraint {k}: 'type' must be 'eq' or 'ineq'; got {kind!r}")
        if not callable(con.get("fun")):
            raise ValueError(f"{name}: 'fun' must be a callable; got {con.get('fun')!r}")
        extra = tuple(con.get("args", ()))
        fun = con["fun"]
        width = _width(fun(x0, *extra), name)
        # g(x) >= 0 is f = -g <= 0; h(x) = 0 is 0 <= h <= 0.
        sign = -1.0 if kind == "ineq" else 1.0
        lower = np.full(width, -np.inf) if kind == "ineq" else np.zeros(width)
        return _function_block(
            lambda x: fun(x, *extra), _with_args(con.get("jac"), extra), sign, lower,
            np.zeros(width), n, name, box,
        )  # fmt: skip
    if hasattr(con, "A") and hasattr(con, "lb"):  # scipy.optimize.LinearConstraint
        name = f"constraint {k} (LinearConstraint)"
        _warn_keep_feasible(con, name)
        matrix: Any = con.A
        if not is_sparse(matrix):
            matrix = np.atleast_2d(np.asarray(matrix, dtype=np.float64))
        if matrix.ndim != 2 or matrix.shape[1] != n:
            raise ValueError(
                f"{name}: A has shape {tuple(matrix.shape)}; expected (k, {n}) for the "
                f"{n} variables"
            )
        if is_sparse(matrix):
            matrix = matrix.tocsr().astype(np.float64)
        lower, upper = _limits(con, matrix.shape[0], name)

        def linear(x: FloatArray, a: Any = matrix) -> tuple[FloatArray, Any]:
            return np.asarray(a @ x, dtype=np.float64).reshape(-1), a

        return Block(linear, lower, upper, name)
    if hasattr(con, "fun") and hasattr(con, "lb"):  # scipy.optimize.NonlinearConstraint
        name = f"constraint {k} (NonlinearConstraint)"
        _warn_keep_feasible(con, name)
        width = _width(con.fun(x0), name)
        lower, upper = _limits(con, width, name)
        return _function_block(
            con.fun, con.jac, 1.0, lower, upper, n, name, box,
            getattr(con, "finite_diff_rel_step", None),
            getattr(con, "finite_diff_jac_sparsity", None),
        )  # fmt: skip
    raise TypeError(
        f"constraint {k}: expected a dict with 'type' and 'fun', a NonlinearConstraint or a "
        f"LinearConstraint; got {type(con).__name__}"
    )


def _with_args(jac: Any, extra: tuple[Any, ...]) -> Any:
    """A dict's callable ``jac`` with its ``args`` bound; anything else as it is."""
    if callable(jac) and extra:
        return lambda x: jac(x, *extra)
    return jac


def _function_block(
    fun: Callable[[FloatArray], Any],
    jac: Any,
    sign: float,
    lower: FloatArray,
    upper: FloatArray,
    n: int,
    name: str,
    box: tuple[FloatArray, FloatArray],
    rel_step: Any = None,
    sparsity: Any = None,
) -> Block:
    """The block of k = len(lower) constraints sign * fun(x) with the gradient ``jac``: a
    callable, or a finite-difference scheme (None: forward differences)."""
    width = lower.shape[0]
    gradient: Callable[[FloatArray, FloatArray], Any]
    if callable(jac):
        gradient = lambda x, values: jac(x)  # noqa: E731
    else:
        method = "2-point" if jac is None else jac
        if method not in FINITE_DIFFERENCES:
            raise ValueError(
                f"{name}: jac must be a callable or one of "
                f"{', '.join(map(repr, FINITE_DIFFERENCES))} (or left out); got {jac!r}"
            )
        # The function as SciPy differences it: its own dtype (complex for 'cs').
        gradient = finite_differences(
            lambda x: np.atleast_1d(np.asarray(fun(x))), method, box, rel_step, sparsity
        )

    def evaluate(x: FloatArray) -> tuple[FloatArray, Any]:
        values = np.atleast_1d(np.asarray(fun(x), dtype=np.float64))
        if values.shape != (width,):
            raise ValueError(
                f"{name}: fun returned shape {values.shape}; expected ({width},) as at the start"
            )
        rows = gradient(x, values)
        if is_sparse(rows):  # kept sparse: the run keeps it on its pattern
            if tuple(rows.shape) != (width, n):
                raise ValueError(
                    f"{name}: jac returned a sparse matrix of shape {tuple(rows.shape)}; "
                    f"expected ({width}, {n})"
                )
            return sign * values, sign * rows.tocsr()
        rows = np.asarray(rows, dtype=np.float64)
        if rows.shape == (n,) and width == 1:
            rows = rows.reshape(1, n)
        if rows.shape != (width, n):
            raise ValueError(f"{name}: jac returned shape {rows.shape}; expected ({width}, {n})")
        return sign * values, sign * rows

    return Block(evaluate, lower, upper, name)


def _width(value: Any, name: str) -> int:
    values = np.atleast_1d(np.asarray(value, dtype=np.float64))
    if values.ndim != 1:
        raise ValueError(f"{name}: fun returned shape {values.shape}; expected a scalar or (k,)")
    return int(values.shape[0])


def _limits(con: Any, width: int, name: str) -> tuple[FloatArray, FloatArray]:
    """lb and ub of a Linear- or NonlinearConstraint as vectors of its width, checked."""
    limits = []
    for label in ("lb", "ub"):
        value = np.asarray(getattr(con, label), dtype=np.float64)
        try:
            limits.append(np.broadcast_to(value, (width,)).copy())
        except ValueError:
            raise ValueError(
                f"{name}: {label} has shape {value.shape}; expected a scalar or ({width},)"
            ) from None
    lower, upper = limits
    for bad, text in (
        (np.isnan(lower) | np.isnan(upper), "a limit that is NaN"),
        ((lower == np.inf) | (upper == -np.inf), "a limit that no value meets"),
        (np.isinf(lower) & np.isinf(upper), "neither a finite lb nor a finite ub"),
        (lower > upper, "lb > ub, which no value meets"),
    ):
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise ValueError(
                f"{name}: component {i} has {text} (lb = {lower[i]!r}, ub = {upper[i]!r})"
            )
    return lower, upper


def _warn_keep_feasible(con: Any, name: str) -> None:
    if np.any(getattr(con, "keep_feasible", False)):
        warnings.warn(
            f"{name}: keep_feasible is not kept; MMA's designs may violate a constraint "
            "before the run ends",
            RuntimeWarning,
            stacklevel=4,
        )
