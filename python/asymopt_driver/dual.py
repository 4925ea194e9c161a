"""The core's dual solver as a subproblem solver: ``maxim``, through the run's backend.

It maximises the subproblem's dual over the multipliers with a dense m x m
dual Hessian, on every row (an equality as its two rows, each with its convex
approximation). Its plain step is the fused ``mmasub``, the bits of the loop
that calls ``asymopt.mma.mmasub`` once per design. Subspace iterations that
end on their iteration limit are counted by the backend
(``Counters.subspace_limit_hits``) and the solve goes on as the core does:
every solve reports CONVERGED.

A state whose constraint gradients are kept on a sparse pattern has no dense
coefficient arrays: the solver then works on a dense copy of the subproblem
(the interior-point solver's retry, :mod:`asymopt_driver.solvers`).
"""

from __future__ import annotations

import numpy as np

from ._types import FloatArray
from .backend import Backend
from .state import MMAState
from .subproblem import CONVERGED, Solved


class DualSolver:
    """``maxim`` on the state's subproblem; ``mmasub`` for a plain step."""

    name = "dual"

    def __init__(self, state: MMAState, backend: Backend) -> None:
        self.state = state
        self.backend = backend

    def plain(self, iteration: int) -> Solved:
        self.backend.mmasub(self.state, iteration)
        return CONVERGED

    def begin(self, iteration: int) -> None:
        pass

    def weights(self, p_unit: FloatArray, q_unit: FloatArray) -> None:
        pass  # the weights are in the state's coefficients already

    def solve(self) -> Solved:
        s = self.state
        if s.pattern is None:
            self.backend.maxim(s)
            return CONVERGED
        dense = dense_copy(s)
        self.backend.maxim(dense)
        n, m = s.n, s.m
        s.xmma[:n] = dense.xmma[:n]
        s.y[:m] = dense.y[:m]
        s.ulam[:m] = dense.ulam[:m]
        return CONVERGED


def dense_copy(state: MMAState) -> MMAState:
    """The subproblem of a state with a sparse pattern in a dense state (m x n arrays)."""
    s, n, m, pattern = state, state.n, state.m, state.pattern
    assert pattern is not None
    dense = MMAState(n, m, s.xmin[:n], s.xmax[:n], s.fmax[:m], s.a[:m], s.c[:m], s.geps, s.n_total)
    for name in ("xval", "xlow", "xupp", "alfa", "beta", "p0", "q0", "b", "y", "ulam"):
        np.copyto(getattr(dense, name), getattr(s, name))
    p, q = dense.coefficient_matrices()
    nnz = pattern.nnz
    p[pattern.rows, pattern.indices] = s.p_mma[:nnz]
    q[pattern.rows, pattern.indices] = s.q[:nnz]
    return dense
