"""Constraint gradients and coefficients kept on a sparse pattern (CSR), O(nnz) memory.

When ``evaluate`` returns ``dfdx`` as a SciPy sparse matrix and the subproblem
is solved by the interior-point solver, the state holds the constraint
gradients and the approximation coefficients ``p``, ``q`` of the step as value
arrays on one pattern: :class:`Pattern`, the rows' pointers and column
indices (sorted in each row, int64, as the solver takes them). No array of
m x n numbers is made.

The pattern of a run is the union of the patterns of every evaluation so far:
the first evaluation sets it, an evaluation whose matrix has fewer entries
stores zeros at the others, and one with entries outside it makes the pattern
grow (it never shrinks). An entry of the pattern is an entry of every row's
approximation (with the regularising term of :func:`coefficients`), so a
pattern that stays the same from evaluation to evaluation, explicit zeros
included, gives the same approximations as the dense matrix with zeros
elsewhere would, except for that term.

:func:`coefficients` is the step's coefficient rule (that of
``asymopt.mma.gensub``, the same single-precision constants and the same
order of operations per entry) on the pattern; sums over a row's entries go
through the backend's ``sum_segments`` (in ascending column order, or exactly),
so on a pattern that holds every entry the coefficients and right-hand sides
are those of the dense rule bit for bit.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from ._types import FloatArray, IntArray

if TYPE_CHECKING:
    from .backend import Backend
    from .state import MMAState

# The rule's constants, single-precision values widened to double as the core has them.
HEAVY = float(np.float32(1.001))
LIGHT = float(np.float32(0.001))
REGULARISATION = float(np.float32(5e-7))


def canonical(matrix: Any) -> Any:
    """A SciPy sparse matrix as CSR of float64 with sorted indices and no duplicates."""
    import scipy.sparse

    csr = scipy.sparse.csr_matrix(matrix, dtype=np.float64)
    if not csr.has_canonical_format:
        csr = csr.copy()
        csr.sum_duplicates()
    return csr


class Pattern:
    """The entries (i, j) of an m x n matrix, row by row, columns ascending in each row."""

    def __init__(self, m: int, n: int, indptr: Any, indices: Any) -> None:
        self.m, self.n = m, n
        self.indptr: IntArray = np.ascontiguousarray(indptr, dtype=np.int64)
        self.indices: IntArray = np.ascontiguousarray(indices, dtype=np.int64)
        # The row of every entry.
        self.rows: IntArray = np.repeat(np.arange(m, dtype=np.int64), np.diff(self.indptr))

    @property
    def nnz(self) -> int:
        return int(self.indices.shape[0])

    @classmethod
    def of(cls, matrix: Any) -> Pattern:
        """The pattern of a canonical CSR matrix (:func:`canonical`)."""
        m, n = matrix.shape
        return cls(m, n, matrix.indptr, matrix.indices)

    def keys(self) -> IntArray:
        """Entry (i, j) as the number i n + j, ascending over the pattern."""
        return self.rows * self.n + self.indices

    def same(self, matrix: Any) -> bool:
        """Whether a canonical CSR matrix has exactly this pattern."""
        return bool(
            np.array_equal(matrix.indptr, self.indptr)
            and np.array_equal(matrix.indices, self.indices)
        )

    def union(self, matrix: Any) -> Pattern:
        """This pattern with the entries of a canonical CSR matrix added."""
        other = Pattern.of(matrix)
        keys = np.union1d(self.keys(), other.keys())
        rows, columns = np.divmod(keys, self.n)
        counts = np.bincount(rows, minlength=self.m)
        indptr = np.concatenate(([0], np.cumsum(counts)))
        return Pattern(self.m, self.n, indptr, columns)

    def positions(self, other: Pattern) -> IntArray:
        """Where the entries of ``other`` (a part of this pattern) are in this one."""
        found: IntArray = np.searchsorted(self.keys(), other.keys())
        return found

    def values_of(self, matrix: Any, out: FloatArray) -> bool:
        """The values of a canonical CSR matrix on this pattern into ``out`` (zeros elsewhere).

        Returns False, leaving ``out`` alone, when the matrix has an entry
        outside the pattern.
        """
        if self.same(matrix):
            np.copyto(out[: self.nnz], matrix.data)
            return True
        keys, theirs = self.keys(), Pattern.of(matrix).keys()
        where = np.searchsorted(keys, theirs)
        inside = where < keys.shape[0]
        if not (inside.all() and np.array_equal(keys[where], theirs)):
            return False
        out[: self.nnz] = 0.0
        out[where] = matrix.data
        return True

    def select_rows(self, rows: IntArray) -> tuple[IntArray, IntArray, IntArray]:
        """The rows ``rows`` (ascending) as their own pattern: (indptr, indices, entries taken)."""
        starts, stops = self.indptr[rows], self.indptr[rows + 1]
        lengths = stops - starts
        indptr = np.concatenate(([0], np.cumsum(lengths))).astype(np.int64)
        offsets = np.repeat(starts - indptr[:-1], lengths)
        taken = np.arange(int(indptr[-1]), dtype=np.int64) + offsets
        return indptr, self.indices[taken], taken

    def matrix(self, values: FloatArray) -> Any:
        """A SciPy CSR matrix over this pattern with these values (no copy of them)."""
        import scipy.sparse

        return scipy.sparse.csr_matrix(
            (values[: self.nnz], self.indices, self.indptr), shape=(self.m, self.n), copy=False
        )


def coefficients(state: MMAState, backend: Backend) -> None:
    """The constraints' ``p_mma``, ``q`` and ``b`` at ``xval`` on the state's pattern.

    For the gradient g of row i at variable j of the pattern, with
    eps_j = 5e-7 / (xupp_j - xlow_j)::

        P = 1.001 g + eps_j,  Q = 0.001 g + eps_j       (g > 0)
        P = eps_j - 0.001 g,  Q = eps_j - 1.001 g       (g < 0; eps_j both for g = 0)
        p = P (xupp_j - x_j)^2,  q = Q (x_j - xlow_j)^2

    and b_i = (fmax_i - f_i) + sum over the row's entries of
    p/(xupp - x) + q/(x - xlow), the P term before the Q term. The dense rule
    puts eps_j on every variable of every row; here it goes on the pattern
    only, so that a variable outside row i's pattern does not enter row i's
    approximation and the rows stay as sparse as their gradients.
    """
    s, n, m, pattern = state, state.n, state.m, state.pattern
    assert pattern is not None
    columns = pattern.indices
    x, lower, upper = s.xval[:n], s.xlow[:n], s.xupp[:n]
    ux, xl = upper - x, x - lower
    eps = (REGULARISATION / (upper - lower))[columns]
    g = s.dfdx[: pattern.nnz]
    plus, minus = g > 0.0, g < 0.0
    big = np.where(plus, HEAVY * g + eps, np.where(minus, eps - g * LIGHT, eps))
    small = np.where(plus, LIGHT * g + eps, np.where(minus, eps - HEAVY * g, eps))
    p, q = s.p_mma[: pattern.nnz], s.q[: pattern.nnz]
    np.multiply(big, (ux * ux)[columns], out=p)
    np.multiply(small, (xl * xl)[columns], out=q)
    # Each row's terms in the order of the dense rule: its start fmax - f,
    # then for every entry its P term and its Q term (entry k of row i at
    # 2k + i + 1 and 2k + i + 2).
    terms = np.empty(m + 2 * pattern.nnz)
    terms[2 * pattern.indptr[:-1] + np.arange(m)] = s.fmax[:m] - s.fval[:m]
    at = 2 * np.arange(pattern.nnz) + pattern.rows + 1
    terms[at] = p / ux[columns]
    terms[at + 1] = q / xl[columns]
    indptr = 2 * pattern.indptr + np.arange(m + 1)
    s.b[:m] = backend.sum_segments(terms, indptr)
