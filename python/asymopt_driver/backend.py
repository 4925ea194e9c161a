"""Where a step's work across design variables is done: one object per run.

Every sum or maximum over the design variables that a step needs goes through
a backend, so that a backend whose sums are exact, or that spans the design
variables of several processes, can take the place of this one without any
change to the driver. :class:`OrderedBackend` works on one process and sums in
ascending order of the design variables, one term after the other, exactly as
the routines of ``asymopt.mma`` do: its results are the same on every machine.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import asymopt
import numpy as np

if TYPE_CHECKING:
    from .state import MMAState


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

    def gensub(self, state: MMAState) -> float:
        """Coefficients ``p0``, ``q0``, ``p_mma``, ``q`` and ``b`` at ``xval``; returns r0.

        r0 = f0(xval) - sum_j (p0_j/(U_j - x_j) + q0_j/(x_j - L_j)), the constant
        term of the objective's approximation.
        """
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
        # The module hands r0 back through a copy only; form it here.
        n = s.n
        x = s.xval[:n]
        terms = s.p0[:n] / (s.xupp[:n] - x) + s.q0[:n] / (x - s.xlow[:n])
        return float(s.f0val) - float(self.sum_rows(terms[np.newaxis, :])[0])

    def maxim(self, state: MMAState) -> float:
        """Solve the dual of the state's subproblem into ``xmma``, ``y``, ``ulam``; returns z.

        z = max(0, 10 (sum_i a_i ulam_i - 1)) over the free multipliers, the
        extra variable of the subproblem's solution.
        """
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
        m = s.m
        weighted = np.where(s.iyfree[:m] != 0, s.a[:m] * s.ulam[:m], 0.0)
        total = float(np.cumsum(weighted)[-1]) if m > 0 else 0.0
        return 10.0 * (total - 1.0) if total - 1.0 > 0.0 else 0.0

    def sum_rows(self, terms: np.ndarray) -> np.ndarray:
        """Sums of the rows of a (k, n) array over the design variables, in ascending order."""
        terms = np.asarray(terms, dtype=np.float64)
        if terms.shape[1] == 0:
            return np.zeros(terms.shape[0])
        if self._prefix.shape != terms.shape:
            self._prefix = np.empty(terms.shape)
        # Each prefix sum adds one term to the previous one: a sequential sum.
        np.add.accumulate(terms, axis=1, out=self._prefix)
        return self._prefix[:, -1].copy()

    def max(self, values: np.ndarray) -> float:
        """Largest of the values over the design variables; -inf for none."""
        return float(np.max(values, initial=-np.inf))
