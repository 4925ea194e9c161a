"""The arrays of one MMA run, allocated once.

``asymopt.mma.mmasub`` returns nothing: its results reach the caller only
through arrays that it receives without a copy, that is float64 (int64 for
``iyfree``) arrays in native byte order that are aligned, writeable and
contiguous. Every array here is allocated once with exactly that dtype and
layout and passed to every step, so all of them are used in place. Each array
has at least one element, even when m = 0, because the binding rejects arrays
shorter than m, n, m*n or m(m+1)/2 demand and a zero-length buffer is a needless
corner case.

With a :class:`~asymopt_driver.pattern.Pattern` (sparse constraint
gradients and the interior-point solver) ``dfdx``, ``p_mma`` and ``q`` hold
one value per entry of the pattern instead of m x n, and the dual solver's
packed Hessian is not made: no array of the state has m x n or m^2 elements.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from .pattern import Pattern, canonical

# The arrays that carry the run from one step to the next. Together with the
# iteration counter, the evaluation count and the history they are the whole
# state of a run, which is what a checkpoint stores. ``c`` is carried because
# the elastic costs may grow during a run; ``rho`` holds the curvature weights
# of the conservative mode (objective first, then one per constraint) and
# ``rho_min`` their floors.
CARRIED = ("xval", "xold1", "xold2", "xlow", "xupp", "c", "rho", "rho_min")
# The evaluation at ``xval`` and the multipliers of the step that produced it.
EVALUATED = ("f0val", "df0dx", "fval", "dfdx", "ulam")
# The problem's constants; ``c_start`` is the caller's ``c``. The state's m
# constraints are the rows of :mod:`asymopt_driver.limits`: row i is
# ``row_sign[i]`` times the caller's constraint ``row_of[i]``, ``fmax`` its limit.
CONSTANTS = ("xmin", "xmax", "fmax", "a", "c_start", "row_sign", "row_of")
# What a step changes of the design, its history and asymptotes and its
# evaluation, and what :meth:`MMAState.rewind` puts back: the state of a design
# from which a step can start again.
MARKED = ("xold2", "xlow", "xupp", "f0val", "df0dx", "fval", "dfdx")


def _doubles(length: int) -> np.ndarray:
    return np.zeros(max(length, 1), dtype=np.float64)


class MMAState:
    """Every array that ``mmasub`` takes, for n variables and m constraints."""

    def __init__(
        self,
        n: int,
        m: int,
        xmin: npt.ArrayLike,
        xmax: npt.ArrayLike,
        fmax: npt.ArrayLike,
        a: npt.ArrayLike,
        c: npt.ArrayLike,
        geps: float,
        n_total: int | None = None,
        row_sign: npt.ArrayLike | None = None,
        row_of: npt.ArrayLike | None = None,
        pattern: Pattern | None = None,
    ) -> None:
        self.n = n
        # Number of design variables over all ranks of a distributed run, of
        # which this state holds the n in its slice.
        self.n_total = n if n_total is None else n_total
        self.m = m
        self.geps = float(geps)
        # The pattern of the constraint gradients; None: dense, m x n by columns.
        self.pattern = pattern
        mn = m * n if pattern is None else pattern.nnz
        # Design history, box, asymptotes and move limits (length n).
        self.xval = _doubles(n)
        self.xmma = _doubles(n)
        self.xmin = _doubles(n)
        self.xmax = _doubles(n)
        self.xold1 = _doubles(n)
        self.xold2 = _doubles(n)
        self.xlow = _doubles(n)
        self.xupp = _doubles(n)
        self.alfa = _doubles(n)
        self.beta = _doubles(n)
        # Objective: gradient and approximation coefficients (length n).
        self.df0dx = _doubles(n)
        self.p0 = _doubles(n)
        self.q0 = _doubles(n)
        # Constraints and dual variables (length m).
        self.a = _doubles(m)
        self.b = _doubles(m)
        self.c = _doubles(m)
        self.c_start = _doubles(m)
        self.y = _doubles(m)
        self.ulam = _doubles(m)
        self.fval = _doubles(m)
        self.fmax = _doubles(m)
        self.uu = _doubles(m)
        self.gradf = _doubles(m)
        self.dsrch = _doubles(m)
        self.iyfree = np.zeros(max(m, 1), dtype=np.int64)
        # Constraint gradients and coefficients, m x n by columns (or on the pattern).
        self.dfdx = _doubles(mn)
        self.p_mma = _doubles(mn)
        self.q = _doubles(mn)
        # Packed dual Hessian of order m (the dual solver's; none with a pattern).
        self.hessf = _doubles(m * (m + 1) // 2 if pattern is None else 0)
        # f0val is a scalar argument; a 0-d array keeps it with the state.
        self.f0val = np.zeros((), dtype=np.float64)
        # Curvature weights of the conservative mode and their floors,
        # i = 0..m (unused in the plain mode).
        self.rho = np.zeros(m + 1, dtype=np.float64)
        self.rho_min = np.zeros(m + 1, dtype=np.float64)
        self.xmin[:n] = xmin
        self.xmax[:n] = xmax
        self.fmax[:m] = fmax
        self.a[:m] = a
        self.c[:m] = c
        self.c_start[:m] = c
        self.row_sign = _doubles(m)
        self.row_of = _doubles(m)
        self.row_sign[:m] = 1.0 if row_sign is None else row_sign
        self.row_of[:m] = np.arange(m) if row_of is None else row_of
        # Copies of the MARKED arrays, made at the first mark().
        self._marked: dict[str, np.ndarray] = {}

    # Views of the first n, m or m*n elements, shaped for the caller.
    def design(self) -> np.ndarray:
        """The current design ``xval`` as a length-n view."""
        return self.xval[: self.n]

    def dfdx_matrix(self) -> np.ndarray:
        """``dfdx`` as an (m, n) view in column-major order: element (i, j) at j*m + i."""
        return self.dfdx[: self.m * self.n].reshape((self.m, self.n), order="F")

    def coefficient_matrices(self) -> tuple[np.ndarray, np.ndarray]:
        """``p_mma`` and ``q`` as (m, n) views in column-major order (a dense state's)."""
        shape, mn = (self.m, self.n), self.m * self.n
        return self.p_mma[:mn].reshape(shape, order="F"), self.q[:mn].reshape(shape, order="F")

    def gradients(self) -> Any:
        """The constraint gradients (m, n): the dense view, or a CSR matrix over the pattern."""
        if self.pattern is None:
            return self.dfdx_matrix()
        return self.pattern.matrix(self.dfdx)

    def store_evaluation(
        self, f0: float, df0dx: npt.ArrayLike, fval: npt.ArrayLike, dfdx: Any
    ) -> None:
        """Copy a checked evaluation at ``xval`` into the state arrays.

        ``dfdx`` is an (m, n) array or a SciPy sparse matrix: a dense state
        makes a sparse one dense; a state with a pattern takes the values on
        its pattern, grown by the entries of ``dfdx`` outside it
        (:mod:`asymopt_driver.pattern`).
        """
        self.f0val[()] = f0
        self.df0dx[: self.n] = df0dx
        self.fval[: self.m] = fval
        if self.pattern is None:
            self.dfdx_matrix()[...] = dfdx.toarray() if hasattr(dfdx, "toarray") else dfdx
            return
        matrix = canonical(dfdx)
        if not self.pattern.values_of(matrix, self.dfdx):
            self._grow(self.pattern.union(matrix))
            self.pattern.values_of(matrix, self.dfdx)

    def _grow(self, pattern: Pattern) -> None:
        """Move to a larger pattern: the remembered gradients go to their places in it."""
        assert self.pattern is not None
        old, size = self.pattern, max(pattern.nnz, 1)
        where = pattern.positions(old)
        marked = self._marked.get("dfdx")
        if marked is not None:
            self._marked["dfdx"] = np.zeros(size)
            self._marked["dfdx"][where] = marked[: old.nnz]
        self.pattern = pattern
        # The coefficients are made anew at the next step; the values follow.
        self.dfdx, self.p_mma, self.q = np.zeros(size), np.zeros(size), np.zeros(size)

    def shift(self) -> None:
        """Move the history on by one design: xold2 <- xold1 <- xval <- xmma."""
        np.copyto(self.xold2, self.xold1)
        np.copyto(self.xold1, self.xval)
        np.copyto(self.xval, self.xmma)

    def mark(self) -> None:
        """Remember the design, its history, asymptotes and evaluation, for :meth:`rewind`.

        The design and the last one need no copies: the one :meth:`shift` that
        a step makes before its rewind keeps them in ``xold1`` and ``xold2``.
        """
        for name in MARKED:
            copy = self._marked.get(name)
            if copy is None:
                self._marked[name] = getattr(self, name).copy()
            else:
                np.copyto(copy, getattr(self, name))

    def rewind(self) -> None:
        """Back to the state of the last :meth:`mark`, which one :meth:`shift` has moved on.

        Undoes the shift (xval <- xold1 <- xold2) and puts back what the mark
        remembered, element for element.
        """
        np.copyto(self.xval, self.xold1)
        np.copyto(self.xold1, self.xold2)
        for name in MARKED:
            np.copyto(getattr(self, name), self._marked[name])

    def snapshot(self) -> dict[str, np.ndarray]:
        """Copies of the arrays that a checkpoint must keep, by name (and the pattern's)."""
        arrays = {name: getattr(self, name).copy() for name in CARRIED + EVALUATED + CONSTANTS}
        if self.pattern is not None:
            arrays.update(dfdx_indptr=self.pattern.indptr, dfdx_indices=self.pattern.indices)
        return arrays

    def restore(self, arrays: Mapping[str, npt.ArrayLike]) -> None:
        """Put back the arrays of :meth:`snapshot`, element for element."""
        for name in CARRIED + EVALUATED:
            np.copyto(getattr(self, name), arrays[name])
