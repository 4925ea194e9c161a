"""Where a step's work across design variables is done: one object per run.

Every sum or maximum over the design variables that a step needs goes through
a backend (the :class:`Backend` protocol), so that the driver's steps are the
same whatever the sums are. :class:`OrderedBackend` works on one process and
sums in ascending order of the design variables, one term after the other,
exactly as the routines of ``asymopt.mma`` do: its results are the same on
every machine. :class:`ExactBackend` forms every sum exactly, rounded once,
over the design variables of all ranks of a run (``asymopt_dist``): its
results are the same bits for any number of ranks and any split.
"""

from __future__ import annotations

from typing import Protocol

import asymopt
import numpy as np
import numpy.typing as npt

from ._types import FloatArray
from .ranks import Ranks
from .state import MMAState

try:
    import asymopt_dist
except ImportError:  # built beside asymopt; absent only in a partial install
    asymopt_dist = None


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


class OrderedBackend:
    """Serial backend: the routines of ``asymopt.mma`` and ascending sequential sums."""

    def __init__(self) -> None:
        # Prefix sums of the last shape summed, kept so that large sums
        # allocate no memory.
        self._prefix = np.zeros((0, 0))

    def mmasub(self, state: MMAState, iteration: int) -> None:
        """The plain step on the state's arrays: the new design lands in ``xmma``."""
        s = state
        asymopt.mma.mmasub(
            iteration,
            s.m,
            s.n,
            s.geps,
            s.iyfree,
            s.xval,
            s.xmma,
            s.xmin,
            s.xmax,
            s.xold1,
            s.xold2,
            s.xlow,
            s.xupp,
            s.alfa,
            s.beta,
            s.a,
            s.b,
            s.c,
            s.y,
            0.0,
            s.ulam,
            float(s.f0val),
            s.fval,
            s.fmax,
            s.df0dx,
            s.dfdx,
            s.p_mma,
            s.q,
            s.p0,
            s.q0,
            s.uu,
            s.gradf,
            s.dsrch,
            s.hessf,
        )

    def asympt(self, state: MMAState, iteration: int) -> None:
        """Asymptotes ``xlow``, ``xupp`` and move limits ``alfa``, ``beta`` at ``xval``."""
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

    def gensub(self, state: MMAState) -> None:
        """Coefficients ``p0``, ``q0``, ``p_mma``, ``q`` and ``b`` at ``xval``."""
        s = state
        asymopt.mma.gensub(
            s.m,
            s.n,
            s.xval,
            s.xmin,
            s.xmax,
            float(s.f0val),
            s.df0dx,
            s.fmax,
            s.fval,
            s.dfdx,
            s.p_mma,
            s.q,
            s.b,
            s.p0,
            s.q0,
            0.0,
            s.xlow,
            s.xupp,
        )

    def maxim(self, state: MMAState) -> None:
        """Solve the dual of the state's subproblem into ``xmma``, ``y``, ``ulam``."""
        s = state
        asymopt.mma.maxim(
            s.m,
            s.n,
            s.geps,
            s.iyfree,
            s.gradf,
            s.dsrch,
            s.hessf,
            s.xmma,
            s.y,
            0.0,
            s.ulam,
            s.uu,
            s.xlow,
            s.xupp,
            s.alfa,
            s.beta,
            s.a,
            s.b,
            s.c,
            s.p_mma,
            s.q,
            s.p0,
            s.q0,
        )

    def sum_rows(self, terms: FloatArray) -> FloatArray:
        """Sums of the rows of a (k, n) array over the design variables, in ascending order."""
        terms = np.asarray(terms, dtype=np.float64)
        if terms.shape[1] == 0:
            return np.zeros(terms.shape[0])
        if self._prefix.shape != terms.shape:
            self._prefix = np.empty(terms.shape)
        # Each prefix sum adds one term to the previous one: a sequential sum.
        np.add.accumulate(terms, axis=1, out=self._prefix)
        return self._prefix[:, -1].copy()

    def max(self, values: FloatArray) -> float:
        """Largest of the values over the design variables; -inf for none."""
        return float(np.max(values, initial=-np.inf))


class ExactBackend:
    """Exact sums over design variables, over all ranks of ``comm`` (or one process).

    The step's stages run in ``asymopt_dist`` on the local slices; the
    asymptote stage has no sums and runs in ``asymopt.mma.asympt``. Results
    are the same bits for any number of ranks and any split.
    """

    def __init__(self, ranks: Ranks) -> None:
        if asymopt_dist is None:
            raise ImportError("exact sums need the module asymopt_dist, built with asymopt")
        self.ranks = ranks
        self.reduce = ranks.reducer()
        self._ordered = OrderedBackend()

    def mmasub(self, state: MMAState, iteration: int) -> None:
        s, n, mn = state, state.n, state.m * state.n
        asymopt_dist.mmasub(
            iteration,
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
            reduce=self.reduce,
        )

    def asympt(self, state: MMAState, iteration: int) -> None:
        """Asymptotes and move limits: no sums, the same on every rank and in serial."""
        self._ordered.asympt(state, iteration)

    def gensub(self, state: MMAState) -> None:
        s, n, mn = state, state.n, state.m * state.n
        asymopt_dist.gensub(
            s.m,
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
            reduce=self.reduce,
        )

    def maxim(self, state: MMAState) -> None:
        s, n, mn = state, state.n, state.m * state.n
        asymopt_dist.maxim(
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
            reduce=self.reduce,
        )

    def sum_rows(self, terms: npt.ArrayLike) -> FloatArray:
        """Correctly rounded sums of the rows of a (k, n_local) array over all ranks."""
        rows = np.ascontiguousarray(terms, dtype=np.float64)
        sums: FloatArray = asymopt_dist.sums(rows, reduce=self.reduce)
        return sums

    def max(self, values: npt.ArrayLike) -> float:
        """Largest value over the design variables of all ranks; -inf for none."""
        local = float(np.max(values, initial=-np.inf))
        return float(self.ranks.max_doubles([local])[0])
