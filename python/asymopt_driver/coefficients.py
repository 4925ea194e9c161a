"""The coefficient rule of the step's approximations on a sparse pattern, written once.

For the gradient g of a function at variable j, with
eps_j = 5e-7 / (xupp_j - xlow_j)::

    P = 1.001 g + eps_j,  Q = 0.001 g + eps_j       (g > 0)
    P = eps_j - 0.001 g,  Q = eps_j - 1.001 g       (g < 0; eps_j both otherwise)
    p = P (xupp_j - x_j)^2,  q = Q (x_j - xlow_j)^2

and the right-hand side of row i is b_i = (fmax_i - f_i) + the sum over the
row's entries of p/(xupp - x) + q/(x - xlow), the P term before the Q term:
the rule of ``asymopt.mma.gensub`` with its single-precision constants and its
order of operations per entry and per row. On a pattern that holds every
entry, with sums in ascending order, the coefficients and right-hand sides are
``gensub``'s bit for bit. Here eps_j goes on the pattern's entries only, so a
variable outside row i's pattern does not enter row i's approximation and the
rows stay as sparse as their gradients.

The driver's sparse rows (:mod:`asymopt_driver.rows`) and
``asymopt_ipm.sparse_coefficients`` both use :func:`on_pattern`.
"""

from __future__ import annotations

from typing import Callable

import numpy as np

from ._types import FloatArray, IntArray

# The rule's constants, single-precision values widened to double as the core has them.
HEAVY = float(np.float32(1.001))
LIGHT = float(np.float32(0.001))
REGULARISATION = float(np.float32(5e-7))

# Sums of the segments terms[indptr[i]:indptr[i+1]] of a flat array.
SegmentSums = Callable[[FloatArray, IntArray], FloatArray]


def sequential_segments(terms: FloatArray, indptr: IntArray) -> FloatArray:
    """Sums of the segments terms[indptr[i]:indptr[i+1]], each term after the other.

    ``np.bincount`` adds the weights one after the other in their order: each
    segment's sum is the sequential sum of its terms.
    """
    k = indptr.shape[0] - 1
    owner = np.repeat(np.arange(k), np.diff(indptr))
    return np.bincount(owner, weights=terms, minlength=k).astype(np.float64, copy=False)


def on_pattern(
    x: FloatArray,
    lower: FloatArray,
    upper: FloatArray,
    indptr: IntArray,
    indices: IntArray,
    g: FloatArray,
    fmax: FloatArray,
    fval: FloatArray,
    p: FloatArray,
    q: FloatArray,
    sum_segments: SegmentSums = sequential_segments,
) -> FloatArray:
    """The coefficients ``p``, ``q`` (written, one per entry of g) and the rows' b (returned).

    ``indptr``, ``indices`` are the pattern's rows (columns ascending in each
    row), ``g`` the gradients on it, ``lower``, ``upper`` the asymptotes and
    ``sum_segments`` forms each row's sum of its terms in their order.
    """
    m, nnz = indptr.shape[0] - 1, indices.shape[0]
    ux, xl = upper - x, x - lower
    eps = (REGULARISATION / (upper - lower))[indices]
    plus, minus = g > 0.0, g < 0.0
    big = np.where(plus, HEAVY * g + eps, np.where(minus, eps - g * LIGHT, eps))
    small = np.where(plus, LIGHT * g + eps, np.where(minus, eps - HEAVY * g, eps))
    np.multiply(big, (ux * ux)[indices], out=p)
    np.multiply(small, (xl * xl)[indices], out=q)
    # Each row's terms in the order of the dense rule: its start fmax - f,
    # then for every entry its P term and its Q term (entry k of row i at
    # 2k + i + 1 and 2k + i + 2).
    rows = np.repeat(np.arange(m), np.diff(indptr))
    terms = np.empty(m + 2 * nnz)
    terms[2 * indptr[:-1] + np.arange(m)] = fmax - fval
    at = 2 * np.arange(nnz) + rows + 1
    terms[at] = p / ux[indices]
    terms[at + 1] = q / xl[indices]
    return sum_segments(terms, 2 * indptr + np.arange(m + 1))
