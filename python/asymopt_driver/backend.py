"""Where a step's work across design variables is done: one object per run.

Every sum or maximum over the design variables that a step needs goes through
a backend (the :class:`Backend` protocol), so that the driver's steps are the
same whatever the sums are. :class:`OrderedBackend` works on one process and
sums in ascending order of the design variables, one term after the other,
exactly as the routines of ``asymopt.mma`` do: its results are the same on
every machine. :class:`ExactBackend` forms every sum exactly, rounded once,
over the design variables of all ranks of a run (``asymopt_dist``): its
results are the same bits for any number of ranks and any split.

Both run the step's stages through the entries of ``asymopt_dist``, which
count the subspace iterations of the dual solver that end on their iteration
limit instead of printing the core's " WARNING IN SUBROUTINE SUBSPA" line
(as the routines of ``asymopt.mma`` do) into the output of the caller's
program: the backend adds them to the run's ``Counters.subspace_limit_hits``.
"""

from __future__ import annotations

import math
from typing import Protocol

import asymopt
import numpy as np
import numpy.typing as npt

from ._types import FloatArray, IntArray
from .coefficients import on_pattern, sequential_segments
from .ranks import Ranks
from .settings import Counters
from .state import MMAState

try:
    import asymopt_dist
except ImportError:  # built beside asymopt; absent only in a partial install
    asymopt_dist = None


# Columns of the work array of the ordered row sums (a sequential sum needs a
# running total only; its blocks keep the work array small for any n).
SUM_BLOCK = 1 << 16


class MaxBackend(Protocol):
    """What the KKT residual needs of a backend: the maximum over the design."""

    def max(self, values: FloatArray) -> float: ...


class Backend(MaxBackend, Protocol):
    """The stages of a step on an :class:`MMAState`, and sums over the design variables."""

    def mmasub(self, state: MMAState, iteration: int) -> None:
        """The plain step from ``xval``: the new design lands in ``xmma``."""

    def asympt(self, state: MMAState, iteration: int) -> None:
        """Asymptotes ``xlow``, ``xupp`` and move limits ``alfa``, ``beta`` at ``xval``."""

    def gensub(self, state: MMAState) -> None:
        """Coefficients ``p0``, ``q0``, ``p_mma``, ``q`` and ``b`` at ``xval``."""

    def maxim(self, state: MMAState) -> None:
        """The dual of the state's subproblem solved into ``xmma``, ``y``, ``ulam``."""

    def sum_rows(self, terms: FloatArray) -> FloatArray:
        """Sums of the rows of a (k, n) array over the design variables."""

    def sum_segments(self, terms: FloatArray, indptr: IntArray) -> FloatArray:
        """Sums of the segments terms[indptr[i]:indptr[i+1]], each in its order (one process)."""


class _Counting:
    """Where the step entries put their count of subspace iterations that hit the limit."""

    def __init__(self, counters: Counters) -> None:
        if asymopt_dist is None:
            raise ImportError("the driver needs the module asymopt_dist, built with asymopt")
        self.counters = counters
        # The entries set element 0 to the count of one call.
        self.limit_hits = np.zeros(1, dtype=np.int64)

    def _count(self) -> None:
        self.counters.subspace_limit_hits += int(self.limit_hits[0])


def _step_arguments(state: MMAState) -> tuple[object, ...]:
    """The arguments of ``asymopt_dist``'s mmasub entries after ``iter``, for the local slice."""
    s, n, mn = state, state.n, state.m * state.n
    return (
        s.m,
        s.geps,
        s.iyfree,
        s.xval[:n],
        s.xmma[:n],
        s.xmin[:n],
        s.xmax[:n],
        s.xold1[:n],
        s.xold2[:n],
        s.xlow[:n],
        s.xupp[:n],
        s.alfa[:n],
        s.beta[:n],
        s.a,
        s.b,
        s.c,
        s.y,
        s.ulam,
        float(s.f0val),
        s.fval,
        s.fmax,
        s.df0dx[:n],
        s.dfdx[:mn],
        s.p_mma[:mn],
        s.q[:mn],
        s.p0[:n],
        s.q0[:n],
        s.uu,
        s.gradf,
        s.dsrch,
        s.hessf,
    )


def _gensub_arguments(state: MMAState) -> tuple[object, ...]:
    """The arguments of ``asymopt_dist``'s gensub entries, for the local slice.

    With a pattern (sparse constraint gradients) the entries make the
    objective's coefficients only (m = 0); :func:`pattern_coefficients` makes
    the constraints'.
    """
    s, n, mn = state, state.n, state.m * state.n
    return (
        s.m if s.pattern is None else 0,
        s.xval[:n],
        float(s.f0val),
        s.df0dx[:n],
        s.fmax,
        s.fval,
        s.dfdx[:mn],
        s.p_mma[:mn],
        s.q[:mn],
        s.b,
        s.p0[:n],
        s.q0[:n],
        s.xlow[:n],
        s.xupp[:n],
    )


def pattern_coefficients(state: MMAState, backend: Backend) -> None:
    """The constraints' ``p_mma``, ``q`` and ``b`` at ``xval`` on the state's pattern, by the
    rule of :mod:`asymopt_driver.coefficients`, each row's sum through the backend."""
    s, n, m, pattern = state, state.n, state.m, state.pattern
    assert pattern is not None
    nnz = pattern.nnz
    s.b[:m] = on_pattern(
        s.xval[:n], s.xlow[:n], s.xupp[:n], pattern.indptr, pattern.indices, s.dfdx[:nnz],
        s.fmax[:m], s.fval[:m], s.p_mma[:nnz], s.q[:nnz], backend.sum_segments,
    )  # fmt: skip


def _maxim_arguments(state: MMAState) -> tuple[object, ...]:
    """The arguments of ``asymopt_dist``'s maxim entries, for the local slice."""
    s, n, mn = state, state.n, state.m * state.n
    return (
        s.m,
        s.geps,
        s.iyfree,
        s.gradf,
        s.dsrch,
        s.hessf,
        s.xmma[:n],
        s.y,
        s.ulam,
        s.uu,
        s.xlow[:n],
        s.xupp[:n],
        s.alfa[:n],
        s.beta[:n],
        s.a,
        s.b,
        s.c,
        s.p_mma[:mn],
        s.q[:mn],
        s.p0[:n],
        s.q0[:n],
    )


def _asympt(state: MMAState, iteration: int) -> None:
    """Asymptotes and move limits: no sums, the same on every rank and in serial."""
    s = state
    asymopt.mma.asympt(
        iteration,
        s.m,
        s.n,
        s.xval,
        s.xmin,
        s.xmax,
        s.xold1,
        s.xold2,
        s.xlow,
        s.xupp,
        s.alfa,
        s.beta,
    )


class OrderedBackend(_Counting):
    """Serial backend: ascending sequential sums, the bits of the routines of ``asymopt.mma``."""

    def __init__(self, counters: Counters) -> None:
        super().__init__(counters)
        # Prefix sums of the last shape summed, kept so that large sums
        # allocate no memory.
        self._prefix = np.zeros((0, 0))

    def mmasub(self, state: MMAState, iteration: int) -> None:
        """The plain step on the state's arrays: the new design lands in ``xmma``."""
        asymopt_dist.ordered_mmasub(iteration, *_step_arguments(state), limit_hits=self.limit_hits)
        self._count()

    def asympt(self, state: MMAState, iteration: int) -> None:
        """Asymptotes ``xlow``, ``xupp`` and move limits ``alfa``, ``beta`` at ``xval``."""
        _asympt(state, iteration)

    def gensub(self, state: MMAState) -> None:
        """Coefficients ``p0``, ``q0``, ``p_mma``, ``q`` and ``b`` at ``xval``."""
        asymopt_dist.ordered_gensub(*_gensub_arguments(state))
        if state.pattern is not None:
            pattern_coefficients(state, self)

    def maxim(self, state: MMAState) -> None:
        """Solve the dual of the state's subproblem into ``xmma``, ``y``, ``ulam``."""
        asymopt_dist.ordered_maxim(*_maxim_arguments(state), limit_hits=self.limit_hits)
        self._count()

    def sum_rows(self, terms: FloatArray) -> FloatArray:
        """Sums of the rows of a (k, n) array over the design variables, in ascending order.

        Each prefix sum adds one term to the previous one: a sequential sum,
        formed block by block (the last sum of a block leads the next block),
        so that the work array holds SUM_BLOCK columns whatever n is.
        """
        terms = np.asarray(terms, dtype=np.float64)
        k, n = terms.shape
        if n == 0:
            return np.zeros(k)
        width = min(n, SUM_BLOCK)
        if self._prefix.shape != (k, width + 1):
            self._prefix = np.empty((k, width + 1))
        sums = None
        for start in range(0, n, width):
            block = terms[:, start : start + width]
            columns = block.shape[1]
            if sums is None:
                work = self._prefix[:, :columns]
                np.add.accumulate(block, axis=1, out=work)
            else:
                work = self._prefix[:, : columns + 1]
                work[:, 0] = sums
                work[:, 1:] = block
                np.add.accumulate(work, axis=1, out=work)
            sums = work[:, -1].copy()
        assert sums is not None
        return sums

    def sum_segments(self, terms: FloatArray, indptr: IntArray) -> FloatArray:
        """Sums of the segments terms[indptr[i]:indptr[i+1]], each term after the other."""
        return sequential_segments(terms, indptr)

    def max(self, values: FloatArray) -> float:
        """Largest of the values over the design variables; -inf for none."""
        return float(np.max(values, initial=-np.inf))


class ExactBackend(_Counting):
    """Exact sums over design variables, over all ranks of ``ranks`` (or one process).

    The step's stages run in ``asymopt_dist`` on the local slices; the
    asymptote stage has no sums and runs in ``asymopt.mma.asympt``. Results
    are the same bits for any number of ranks and any split; so is the count
    of subspace iterations that hit their limit, since every rank takes the
    same path through the dual solver.
    """

    def __init__(self, ranks: Ranks, counters: Counters) -> None:
        super().__init__(counters)
        self.ranks = ranks
        self.reduce = ranks.reducer()

    def mmasub(self, state: MMAState, iteration: int) -> None:
        asymopt_dist.mmasub(
            iteration, *_step_arguments(state), reduce=self.reduce, limit_hits=self.limit_hits
        )
        self._count()

    def asympt(self, state: MMAState, iteration: int) -> None:
        _asympt(state, iteration)

    def gensub(self, state: MMAState) -> None:
        asymopt_dist.gensub(*_gensub_arguments(state), reduce=self.reduce)
        if state.pattern is not None:
            pattern_coefficients(state, self)

    def maxim(self, state: MMAState) -> None:
        asymopt_dist.maxim(*_maxim_arguments(state), reduce=self.reduce, limit_hits=self.limit_hits)
        self._count()

    def sum_rows(self, terms: npt.ArrayLike) -> FloatArray:
        """Correctly rounded sums of the rows of a (k, n_local) array over all ranks."""
        rows = np.ascontiguousarray(terms, dtype=np.float64)
        sums: FloatArray = asymopt_dist.sums(rows, reduce=self.reduce)
        return sums

    def sum_segments(self, terms: FloatArray, indptr: IntArray) -> FloatArray:
        """Correctly rounded sums of the segments terms[indptr[i]:indptr[i+1]] (``math.fsum``).

        For the sparse constraint rows, which only a run on one process keeps.
        """
        bounds = indptr.tolist()
        return np.array([math.fsum(terms[a:b]) for a, b in zip(bounds[:-1], bounds[1:])])

    def max(self, values: npt.ArrayLike) -> float:
        """Largest value over the design variables of all ranks; -inf for none."""
        local = float(np.max(values, initial=-np.inf))
        return float(self.ranks.max_doubles([local])[0])
