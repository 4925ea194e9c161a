"""Convex separable test problems with many local constraints, and a plain
MMA loop that solves their subproblems with asymopt_ipm.

Each problem: minimise sum_j v_j x_j subject to, for every row i,
f_i(x) = (kappa_i / |S_i|) sum_{j in S_i} u_ij / x_j <= 1 and
0.05 <= x_j <= 1, where S_i is a window of neighbouring variables (a band of
10-30 variables, a square patch of a 2-D grid, or the 3 x 3 neighbourhood of a
grid cell). Minimising the weighted sum drives the variables down until the
local constraints hold them: many rows are active and they overlap.
"""

from __future__ import annotations

import time
from dataclasses import dataclass

import asymopt
import asymopt_ipm
import numpy as np
import scipy.sparse as sp

XMIN, XMAX = 0.05, 1.0


@dataclass
class Problem:
    name: str
    v: np.ndarray  # objective weights (n)
    w: sp.csr_matrix  # (m, n): kappa_i u_ij / |S_i| on the pattern

    @property
    def shape(self) -> tuple[int, int]:
        return self.w.shape

    def evaluate(self, x: np.ndarray):
        """f0, df0dx, f, dfdx (sparse, the pattern of w)."""
        f = self.w @ (1.0 / x)
        dfdx = self.w.copy()
        dfdx.data = -self.w.data / x[self.w.indices] ** 2
        return float(self.v @ x), self.v, f, dfdx


def _rows(n: int, windows: list[np.ndarray], rng) -> sp.csr_matrix:
    lengths = np.array([len(s) for s in windows])
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    indices = np.concatenate(windows).astype(np.int64)
    kappa = np.repeat(rng.uniform(0.2, 0.6, len(windows)) / lengths, lengths)
    data = kappa * rng.uniform(0.5, 1.5, indices.size)
    w = sp.csr_matrix((data, indices, indptr), shape=(len(windows), n))
    w.sum_duplicates()
    w.sort_indices()
    return w


def banded(n: int, m: int, seed: int = 0) -> Problem:
    """m windows of 10-30 neighbouring variables at random places."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(10, 31, m)
    starts = rng.integers(0, n - 30, m)
    windows = [np.arange(s, s + k) for s, k in zip(starts, lengths)]
    return Problem(f"banded windows n={n} m={m}", rng.uniform(0.5, 1.5, n), _rows(n, windows, rng))


def patches(side: int, m: int, seed: int = 0) -> Problem:
    """m square patches (3 x 3 to 5 x 5 cells) of a side x side grid."""
    rng = np.random.default_rng(seed)
    n = side * side
    windows = []
    for _ in range(m):
        k = int(rng.integers(3, 6))
        r0, c0 = rng.integers(0, side - k, 2)
        rr, cc = np.meshgrid(np.arange(r0, r0 + k), np.arange(c0, c0 + k), indexing="ij")
        windows.append((rr * side + cc).ravel())
    return Problem(
        f"2-D patches {side}x{side} m={m}", rng.uniform(0.5, 1.5, n), _rows(n, windows, rng)
    )


def grid_neighbourhoods(side: int, seed: int = 0) -> Problem:
    """One row per cell of a side x side grid over its 3 x 3 neighbourhood (m = n)."""
    rng = np.random.default_rng(seed)
    n = side * side
    r, c = np.divmod(np.arange(n), side)
    windows = []
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            windows.append((np.clip(r + dr, 0, side - 1), np.clip(c + dc, 0, side - 1)))
    cols = np.stack([rr * side + cc for rr, cc in windows], axis=1)  # (n, 9)
    rows = [np.unique(cols[i]) for i in range(n)]
    return Problem(f"grid m=n {side}x{side}", rng.uniform(0.5, 1.5, n), _rows(n, rows, rng))


@dataclass
class Step:
    """One MMA step's subproblem and its solution."""

    seconds: float
    cpu: float
    iterations: int
    kkt: float
    status: int
    x: np.ndarray


class SparseMMA:
    """The plain MMA loop with asymopt's asymptote update and the step's
    coefficient rule on the sparse pattern, the subproblem solved by asymopt_ipm."""

    def __init__(self, prob: Problem, x0: np.ndarray, c: float = 1000.0):
        m, n = prob.shape
        self.prob, self.m, self.n = prob, m, n
        self.x = x0.copy()
        self.xold1, self.xold2 = x0.copy(), x0.copy()
        self.xlow, self.xupp = np.zeros(n), np.zeros(n)
        self.alfa, self.beta = np.zeros(n), np.zeros(n)
        self.xmin, self.xmax = np.full(n, XMIN), np.full(n, XMAX)
        self.c = np.full(m, c)
        self.k = 0

    def subproblem(self):
        self.k += 1
        f0, df0, f, dfdx = self.prob.evaluate(self.x)
        asymopt.mma.asympt(
            self.k, self.m, self.n, self.x, self.xmin, self.xmax, self.xold1, self.xold2,
            self.xlow, self.xupp, self.alfa, self.beta,
        )  # fmt: skip
        p0, q0 = np.zeros(self.n), np.zeros(self.n)
        asymopt.mma.gensub(
            0, self.n, self.x, self.xmin, self.xmax, f0, df0, np.zeros(0), np.zeros(0),
            np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0), p0, q0, 0.0, self.xlow, self.xupp,
        )  # fmt: skip
        p, q, b = asymopt_ipm.sparse_coefficients(
            self.x, self.xlow, self.xupp, dfdx, f, np.ones(self.m)
        )
        return f0, p0, q0, p, q, b

    def step(self, **solve_options) -> Step:
        f0, p0, q0, p, q, b = self.subproblem()
        t, c = time.perf_counter(), time.process_time()
        sol = asymopt_ipm.solve(
            self.xlow, self.xupp, self.alfa, self.beta, p0, q0, p, q, c=self.c, bhi=b,
            **solve_options,
        )  # fmt: skip
        seconds, cpu = time.perf_counter() - t, time.process_time() - c
        self.xold2, self.xold1, self.x = self.xold1, self.x, sol.x
        return Step(seconds, cpu, sol.iterations, sol.kkt, sol.status, sol.x)
