"""The constraint rows of a step, dense or on a sparse pattern, behind one interface.

The state keeps the gradients ``dfdx`` and the coefficients ``p_mma``, ``q``
of its m rows either dense (m x n, by columns, as the core's routines take
them) or as one value per entry of a :class:`~asymopt_driver.pattern.Pattern`.
:func:`rows_of` gives the steps one object over them, :class:`DenseRows` or
:class:`PatternRows`, and the steps work in its *entry form*: an (m, n) array,
or one value per entry. Everything the steps do with rows goes through it:
values per column or per row spread over the entries, each row's sum of its
entries (through the backend, in ascending column order or exactly), sums over
the rows per column, a selection of rows, and the form the interior-point
solver takes. On a pattern that holds every entry both give the same numbers
bit for bit.
"""

from __future__ import annotations

from typing import Any, Protocol

import numpy as np

from ._types import FloatArray, IntArray
from .backend import Backend
from .pattern import Pattern
from .state import MMAState


class Rows(Protocol):
    """The rows of a step in their entry form."""

    m: int
    n: int
    gradients: FloatArray
    p: FloatArray
    q: FloatArray

    def per_entry(self, columns: FloatArray) -> FloatArray:
        """A value per column, at every entry (broadcast where the form allows)."""

    def per_row(self, rows: Any) -> Any:
        """A value per row, at every entry (broadcast where the form allows)."""

    def sums(self, terms: FloatArray) -> FloatArray:
        """Each row's sum of its entries of ``terms`` (in entry form)."""

    def totals(self, columns: FloatArray) -> FloatArray:
        """Each row's sum of a value per column over its entries."""

    def column_sums(self, weights: FloatArray, terms: FloatArray) -> FloatArray:
        """sum_i weights_i terms_ij for every column j, rows in ascending order."""

    def select(self, rows: IntArray) -> Rows:
        """The rows ``rows`` (ascending) with copies of their values."""

    def dense(self, values: FloatArray) -> FloatArray:
        """Values in entry form as an (m, n) array, zeros off the pattern."""

    def solver_form(
        self, p: FloatArray, q: FloatArray, r: FloatArray | None = None
    ) -> tuple[Any, Any, Any]:
        """p, q and r (None: none) as the interior-point solver takes them."""


class DenseRows:
    """Rows as (m, n) arrays: every variable is an entry of every row."""

    def __init__(
        self, gradients: FloatArray, p: FloatArray, q: FloatArray, backend: Backend
    ) -> None:
        self.m, self.n = gradients.shape
        self.gradients, self.p, self.q = gradients, p, q
        self.backend = backend

    def per_entry(self, columns: FloatArray) -> FloatArray:
        return columns[np.newaxis, :]

    def per_row(self, rows: Any) -> Any:
        return np.asarray(rows)[:, np.newaxis]

    def sums(self, terms: FloatArray) -> FloatArray:
        return self.backend.sum_rows(terms)

    def totals(self, columns: FloatArray) -> FloatArray:
        # The same sum for every row, formed once.
        return np.full(self.m, self.backend.sum_rows(columns[np.newaxis, :])[0])

    def column_sums(self, weights: FloatArray, terms: FloatArray) -> FloatArray:
        total = np.zeros(self.n)
        for i in np.flatnonzero(weights):
            total += weights[i] * terms[i]
        return total

    def select(self, rows: IntArray) -> DenseRows:
        return DenseRows(self.gradients[rows], self.p[rows], self.q[rows], self.backend)

    def dense(self, values: FloatArray) -> FloatArray:
        return values

    def solver_form(
        self, p: FloatArray, q: FloatArray, r: FloatArray | None = None
    ) -> tuple[Any, Any, Any]:
        return p, q, r


class PatternRows:
    """Rows on a pattern: one value per entry, O(nnz) memory."""

    def __init__(
        self,
        pattern: Pattern,
        gradients: FloatArray,
        p: FloatArray,
        q: FloatArray,
        backend: Backend,
    ) -> None:
        self.m, self.n = pattern.m, pattern.n
        self.pattern = pattern
        self.gradients, self.p, self.q = gradients, p, q
        self.backend = backend

    def per_entry(self, columns: FloatArray) -> FloatArray:
        return columns[self.pattern.indices]

    def per_row(self, rows: Any) -> Any:
        return np.asarray(rows)[self.pattern.rows]

    def sums(self, terms: FloatArray) -> FloatArray:
        return self.backend.sum_segments(terms, self.pattern.indptr)

    def totals(self, columns: FloatArray) -> FloatArray:
        return self.sums(self.per_entry(columns))

    def column_sums(self, weights: FloatArray, terms: FloatArray) -> FloatArray:
        total = np.bincount(
            self.pattern.indices, self.per_row(weights) * terms, minlength=self.n
        ).astype(np.float64, copy=False)
        return total

    def select(self, rows: IntArray) -> PatternRows:
        indptr, indices, taken = self.pattern.select_rows(rows)
        chosen = Pattern(rows.shape[0], self.n, indptr, indices)
        values = (self.gradients[taken], self.p[taken], self.q[taken])
        return PatternRows(chosen, *values, backend=self.backend)

    def dense(self, values: FloatArray) -> FloatArray:
        matrix = np.zeros((self.m, self.n))
        matrix[self.pattern.rows, self.pattern.indices] = values
        return matrix

    def solver_form(
        self, p: FloatArray, q: FloatArray, r: FloatArray | None = None
    ) -> tuple[Any, Any, Any]:
        pattern = self.pattern
        return ("csr", pattern.indptr, pattern.indices, p, (self.m, self.n)), q, r


def rows_of(state: MMAState, backend: Backend) -> Rows:
    """The state's rows as they are now (a pattern may have grown since the last call)."""
    pattern = state.pattern
    if pattern is None:
        p, q = state.coefficient_matrices()
        return DenseRows(state.dfdx_matrix(), p, q, backend)
    nnz = pattern.nnz
    values = (state.dfdx[:nnz], state.p_mma[:nnz], state.q[:nnz])
    return PatternRows(pattern, *values, backend=backend)
