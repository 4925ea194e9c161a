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

from ._types import FloatArray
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
    dfdx: FloatArray,
    fmax: FloatArray,
    ulam: FloatArray,
    backend: MaxBackend | None = None,
) -> float:
    """KKT residual of the module docstring; ``dfdx`` is the (m, n) Jacobian.

    ``backend`` (see :mod:`asymopt_driver.backend`) takes the maximum over the
    design variables; by default NumPy's.
    """
    grad = df0dx + ulam @ dfdx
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
