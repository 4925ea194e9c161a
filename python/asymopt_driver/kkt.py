"""Optimality measures of the original problem at an evaluated design.

The problem is: minimise f0(x) subject to f_i(x) <= fmax_i (i = 1..m) and
xmin <= x <= xmax. With multipliers lam >= 0 (those of the MMA step that
produced x) the KKT residual is the largest of three groups of numbers:

* projected gradient of the Lagrangian, for every variable j:
  ``|x_j - clip(x_j - g_j, xmin_j, xmax_j)|`` with g = grad f0 + sum_i lam_i grad f_i.
  It is zero exactly when g_j = 0 inside the box, g_j >= 0 at the lower bound
  and g_j <= 0 at the upper bound, so the bound multipliers need not be known;
* constraint violation, for every i: max(0, f_i(x) - fmax_i);
* complementarity, for every i: ``lam_i * |f_i(x) - fmax_i|``.

That is the infinity norm of the concatenated vector of n + 2m entries; it is
zero exactly at a KKT point whose multipliers are lam. It is absolute: scale
the objective and constraints so that their gradients are of order one.
"""

from __future__ import annotations

import numpy as np

from ._types import FloatArray, Gradients
from .backend import MaxBackend


def max_violation(fval: FloatArray, fmax: FloatArray) -> float:
    """Largest constraint violation max(0, max_i fval_i - fmax_i); 0 when m = 0.

    Never -0.0: a constraint value of -0.0 at a limit of 0 gives the difference
    -0.0, which the maximum may keep; adding +0.0 turns it into 0.0.
    """
    return float(np.max(fval - fmax, initial=0.0)) + 0.0


def kkt_residual(
    x: FloatArray,
    xmin: FloatArray,
    xmax: FloatArray,
    df0dx: FloatArray,
    fval: FloatArray,
    dfdx: Gradients,
    fmax: FloatArray,
    ulam: FloatArray,
    backend: MaxBackend | None = None,
) -> float:
    """The KKT residual of a design with multipliers: how far it is from a KKT point.

    The largest of the projected gradient of the Lagrangian, the constraint
    violations and the complementarity products (see the module docstring);
    0 exactly at a KKT point whose multipliers are ``ulam``. This is the
    measure that :func:`minimize` compares with ``tol``.

    Parameters
    ----------
    x : ndarray, shape (n,)
        The design.
    xmin, xmax : ndarray, shape (n,)
        The lower and the upper bound of every variable.
    df0dx : ndarray, shape (n,)
        The gradient of the objective at ``x``.
    fval : ndarray, shape (m,)
        The constraint values f_i(x).
    dfdx : ndarray or SciPy sparse matrix, shape (m, n)
        The constraint gradients, row i the gradient of f_i.
    fmax : ndarray, shape (m,)
        The limits of the constraints, f_i(x) <= fmax_i.
    ulam : ndarray, shape (m,)
        The multipliers, one per constraint, not negative (those of the MMA
        step that produced ``x``, ``result.ulam``).
    backend : optional
        Takes the maximum over the design variables (a distributed run's
        maximum over all ranks); NumPy's by default.

    Returns
    -------
    float
        The residual, 0 or positive. It is absolute: scale the functions so
        that their gradients are of order one.

    See Also
    --------
    minimize : stops when this residual is at most ``tol``.

    Examples
    --------
    At the optimum (0.5, 0.5) of x0^2 + x1^2 subject to 1 - x0 - x1 <= 0,
    with the multiplier 1, the residual is 0; with the multiplier 0 the
    gradient of the Lagrangian, (1, 1), shows:

    >>> import numpy as np
    >>> from asymopt_driver import kkt_residual
    >>> x = np.array([0.5, 0.5])
    >>> box = (np.zeros(2), np.full(2, 2.0))
    >>> args = (2 * x, np.array([0.0]), np.array([[-1.0, -1.0]]), np.array([0.0]))
    >>> kkt_residual(x, *box, *args, ulam=np.array([1.0]))
    0.0
    >>> kkt_residual(x, *box, *args, ulam=np.array([0.0]))
    0.5
    """
    if isinstance(dfdx, np.ndarray):
        grad = df0dx + ulam @ dfdx
    else:  # a SciPy sparse matrix
        grad = df0dx + dfdx.T @ ulam
    gaps = np.abs(x - np.clip(x - grad, xmin, xmax))
    projected = max(0.0, backend.max(gaps)) if backend is not None else np.max(gaps, initial=0.0)
    slack = fval - fmax
    complementarity = np.max(np.abs(ulam * slack), initial=0.0)
    return float(max(projected, max_violation(fval, fmax), complementarity))


def relative_change(change: float, scale: float) -> float:
    """change / scale for a change and a scale >= 0, with 0/0 counted as 0.

    The relative design change is max|x_k - x_(k-1)| / max|x_k|, the relative
    objective change |f_k - f_(k-1)| / |f_k|.
    """
    if change == 0.0:
        return 0.0
    return change / scale if scale > 0.0 else float("inf")
