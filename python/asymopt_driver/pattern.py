"""The entries of a sparse m x n matrix, row by row: the pattern of sparse constraint gradients.

When ``evaluate`` returns ``dfdx`` as a SciPy sparse matrix and the subproblem
is solved by the interior-point solver, the state holds the constraint
gradients and the approximation coefficients ``p``, ``q`` of the step as value
arrays on one :class:`Pattern`: the rows' pointers and column indices (sorted
in each row, int64, as the solver takes them). No array of m x n numbers is
made.

The pattern of a run is the union of the patterns of every evaluation so far:
the first evaluation sets it, an evaluation whose matrix has fewer entries
stores zeros at the others, and one with entries outside it makes the pattern
grow (it never shrinks).
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ._types import FloatArray, IntArray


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
