"""Numerics of the conservative step: MMA approximations made conservative by curvature weights.

The plain step replaces each function f_i (i = 0 the objective, 1..m the
constraints) by a convex separable approximation around the design x,

    f~_i(t) = f_i(x) + sum_j p_ij (1/(U_j - t_j) - 1/(U_j - x_j))
                     + sum_j q_ij (1/(t_j - L_j) - 1/(x_j - L_j)),

and takes the minimiser of the subproblem as the next design, whatever the
functions do there. The conservative step adds to every function a weight
rho_i >= 0 of extra curvature,

    p_ij += rho_i (U_j - x_j)^2 / w_j,   q_ij += rho_i (x_j - L_j)^2 / w_j,

with w_j the width of the box (floored like the asymptotes' width), which
leaves value and gradient at x unchanged and adds exactly rho_i d(t) to f~_i(t),
where

    d(t) = sum_j (U_j - L_j)(t_j - x_j)^2 / ((U_j - t_j)(t_j - L_j) w_j).

A trial point t is accepted when every approximation is conservative there,
f_i(t) <= f~_i(t) (within a relative rounding allowance); otherwise each
failing weight grows to min(1.1 (rho_i + delta_i), 10 rho_i) with
delta_i = (f_i(t) - f~_i(t)) / d(t), which would have made f~_i exact at t,
and the subproblem is solved again with the same asymptotes and move limits.
Since f~_i grows without bound in rho_i away from x, a conservative point is
always reached. From a feasible design whose subproblem needs no elastic
variable, the subproblem's solution t has f~_0(t) <= f_0(x) and
f~_i(t) <= fmax_i, so an accepted t lowers the objective and keeps every
constraint met (up to the allowance and the dual tolerance): the method of
conservative convex separable approximations (CCSA), which converges to KKT
points from any start.

Weights start at max(r_i, 0.1/n sum_j |df_i/dx_j| w_j) and shrink to
max(r_i, 0.1 rho_i) after every accepted step, so that the step stays as long
as the plain one wherever the plain approximation is conservative anyway. The
floor r_i is 1e-5 for a function whose mean |df_i/dx_j| w_j at the start is 1
or more, and that mean times 1e-5 for a smaller one (1e-5 when it is 0): an
absolute floor would give a function of a small scale, such as a mean over a
million variables, an extra curvature far above its own, steps far shorter than
needed, and a subproblem whose constraint sums, large beside the function's
value, the dual solver can no longer resolve to its tolerance.

With sparse constraint gradients (a state with a pattern,
:mod:`asymopt_driver.sparse_rows`) the weight of constraint i goes on its
pattern only, like the regularising term of the coefficients: d(t) and the
rise of the right-hand side are then sums over the row's pattern, one per
row, and no work array has m x n elements. On a pattern that holds every
entry this is the dense step, bit for bit.
"""

from __future__ import annotations

import numpy as np

from .backend import Backend
from .state import MMAState
from .subproblem import SubproblemSolver

# Smallest curvature weight of a function whose gradient times the box width is
# of order one.
RHO_MIN = 1e-5
# Rounding allowance of the conservativeness check, relative to the size of the
# function's values at the design and at the trial point.
CHECK_RTOL = 1e-10
# Floor of the box width (that of the asymptote update, 1e-5 in single precision).
WIDTH_FLOOR = float(np.float32(1e-5))


class ConservativeApproximation:
    """Work arrays and stages of the conservative step on an :class:`MMAState`.

    :class:`asymopt_driver.steps.ConservativeStep` runs them in its inner loop.
    """

    def __init__(self, state: MMAState, backend: Backend, solver: SubproblemSolver) -> None:
        n, m = state.n, state.m
        self.state = state
        self.backend = backend
        self.solver = solver
        self.sparse = state.pattern is not None
        # The routines' own coefficients and right-hand sides of the step
        # (constraints: m x n, or one value per entry of the pattern, sized at
        # each step since the pattern may grow).
        self.p0_base = np.zeros(n)
        self.q0_base = np.zeros(n)
        self.p_base = np.zeros(0 if self.sparse else (m, n))
        self.q_base = np.zeros(0 if self.sparse else (m, n))
        self.b_base = np.zeros(m)
        # Sparse: per row, the rise of the right-hand side per unit of weight.
        self.spans = np.zeros(m)
        # The weight directions (U - x)^2/w, (x - L)^2/w of every variable, w
        # its floored box width; ``span`` is sum_j (U_j - L_j)/w_j, by which a
        # unit of weight raises the right-hand side.
        self.p_unit = np.zeros(n)
        self.q_unit = np.zeros(n)
        self.span = 0.0
        # Work arrays: one row per function and a last one (d(t) in the
        # check, the box widths elsewhere), and three more for the check.
        self.rows = np.zeros((m + 2 if not self.sparse else 3, n))
        self.upper_factor = np.zeros(n)
        self.lower_factor = np.zeros(n)
        self.scratch = np.zeros(n)

    def _widths(self) -> np.ndarray:
        """The floored box widths w_j, formed in the last work row."""
        s, n = self.state, self.state.n
        width: np.ndarray = self.rows[-1]
        np.subtract(s.xmax[:n], s.xmin[:n], out=width)
        np.maximum(width, WIDTH_FLOOR, out=width)
        return width

    def start_weights(self) -> None:
        """Floors r_i and weights rho_i = max(r_i, 0.1/n sum_j |df_i/dx_j| w_j) at ``xval``."""
        s, n, m = self.state, self.state.n, self.state.m
        # |df_i/dx_j| w_j, row by row in the check's work rows (free here).
        if self.sparse:
            assert s.pattern is not None
            width = self._widths()
            np.multiply(np.abs(s.df0dx[:n]), width, out=self.rows[0])
            objective = self.backend.sum_rows(self.rows[:1])
            terms = np.abs(s.dfdx[: s.pattern.nnz]) * width[s.pattern.indices]
            constraints = self.backend.sum_segments(terms, s.pattern.indptr)
            scale = np.concatenate((objective, constraints)) / s.n_total
        else:
            rows = self.rows[: m + 1]
            np.abs(s.df0dx[:n], out=rows[0])
            np.abs(s.dfdx_matrix(), out=rows[1:])
            rows *= self._widths()
            scale = self.backend.sum_rows(rows) / s.n_total
        s.rho_min[:] = np.where(scale > 0.0, RHO_MIN * np.minimum(1.0, scale), RHO_MIN)
        s.rho[:] = np.maximum(s.rho_min, 0.1 * scale)

    def relax_weights(self) -> None:
        """After an accepted step: rho_i = max(r_i, 0.1 rho_i)."""
        rho = self.state.rho
        np.maximum(self.state.rho_min, 0.1 * rho, out=rho)

    def prepare(self, iteration: int) -> None:
        """Asymptotes, move limits and the routines' coefficients at ``xval``."""
        s, n, m = self.state, self.state.n, self.state.m
        self.solver.begin(iteration)
        self.backend.asympt(s, iteration)
        self.backend.gensub(s)
        x, width, gap = s.xval[:n], self._widths(), self.scratch
        np.subtract(s.xupp[:n], x, out=gap)
        np.multiply(gap, gap, out=self.p_unit)
        self.p_unit /= width
        np.subtract(x, s.xlow[:n], out=gap)
        np.multiply(gap, gap, out=self.q_unit)
        self.q_unit /= width
        self.solver.weights(self.p_unit, self.q_unit)
        spans = self.rows[:1]  # the check's work row, free here
        np.subtract(s.xupp[:n], s.xlow[:n], out=spans[0])
        spans /= width
        self.span = float(self.backend.sum_rows(spans)[0])
        self.p0_base[:] = s.p0[:n]
        self.q0_base[:] = s.q0[:n]
        if self.sparse:
            assert s.pattern is not None
            nnz = s.pattern.nnz
            self.p_base = s.p_mma[:nnz].copy()
            self.q_base = s.q[:nnz].copy()
            self.spans = self.backend.sum_segments(spans[0][s.pattern.indices], s.pattern.indptr)
        else:
            p, q = s.coefficient_matrices()
            self.p_base[...] = p
            self.q_base[...] = q
        self.b_base[:] = s.b[:m]

    def solve(self) -> None:
        """The subproblem with the current weights: the trial point lands in ``xmma``."""
        s, n, m = self.state, self.state.n, self.state.m
        rho = s.rho
        np.multiply(self.p_unit, rho[0], out=s.p0[:n])
        s.p0[:n] += self.p0_base
        np.multiply(self.q_unit, rho[0], out=s.q0[:n])
        s.q0[:n] += self.q0_base
        if m > 0 and self.sparse:
            assert s.pattern is not None
            nnz, rows, columns = s.pattern.nnz, s.pattern.rows, s.pattern.indices
            weight = rho[1:][rows]
            np.multiply(weight, self.p_unit[columns], out=s.p_mma[:nnz])
            s.p_mma[:nnz] += self.p_base
            np.multiply(weight, self.q_unit[columns], out=s.q[:nnz])
            s.q[:nnz] += self.q_base
            # The weight of row i lies on its pattern: the right-hand side
            # grows by rho_i times the row's own span.
            s.b[:m] = self.b_base + rho[1:] * self.spans
        elif m > 0:
            p, q = s.coefficient_matrices()
            np.multiply(rho[1:, np.newaxis], self.p_unit, out=p)
            p += self.p_base
            np.multiply(rho[1:, np.newaxis], self.q_unit, out=q)
            q += self.q_base
            # The weights add rho_i sum_j ((U-x)/w + (x-L)/w) to sum_j (p/(U-x) +
            # q/(x-L)); the right-hand side grows by as much, so that each
            # constraint's approximation keeps the value f_i(x) at x.
            s.b[:m] = self.b_base + rho[1:] * self.span
        self.solver.solve()

    def check(self, f0: float, fval: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Which approximations are conservative at the trial ``xmma``, and the misfits.

        ``f0``, ``fval`` are the functions' values at the trial point. Returns
        a boolean array (rows 0..m, True where f_i <= f~_i within the rounding
        allowance) and delta_i = (f_i - f~_i)/d, the weight that would have
        made f~_i exact at the trial point (inf when d = 0).
        """
        s, n, m = self.state, self.state.n, self.state.m
        x, t = s.xval[:n], s.xmma[:n]
        rows, scratch = self.rows, self.scratch
        last = 1 if self.sparse else m + 1
        move = rows[last]  # free until d(t) below, which needs move no more
        np.subtract(t, x, out=move)
        # f~_i(t) - f_i(x) in the differences' own form, free of cancellation
        # for small steps: 1/(U-t) - 1/(U-x) = (t-x)/((U-t)(U-x)) and
        # 1/(t-L) - 1/(x-L) = -(t-x)/((t-L)(x-L)).
        upper, lower = self.upper_factor, self.lower_factor
        np.subtract(s.xupp[:n], t, out=upper)
        np.subtract(s.xupp[:n], x, out=scratch)
        upper *= scratch
        np.divide(move, upper, out=upper)
        np.subtract(t, s.xlow[:n], out=lower)
        np.subtract(x, s.xlow[:n], out=scratch)
        lower *= scratch
        np.divide(move, lower, out=lower)
        np.multiply(s.p0[:n], upper, out=rows[0])
        np.multiply(s.q0[:n], lower, out=scratch)
        rows[0] -= scratch
        if self.sparse:
            assert s.pattern is not None
            nnz, columns = s.pattern.nnz, s.pattern.indices
            terms = s.p_mma[:nnz] * upper[columns]
            terms -= s.q[:nnz] * lower[columns]
            sums = np.concatenate(
                (
                    self.backend.sum_rows(rows[:1]),
                    self.backend.sum_segments(terms, s.pattern.indptr),
                )
            )
        else:
            if m > 0:
                p, q = s.coefficient_matrices()
                for i in range(m):
                    np.multiply(p[i], upper, out=rows[1 + i])
                    np.multiply(q[i], lower, out=scratch)
                    rows[1 + i] -= scratch
            sums = self.backend.sum_rows(rows[: m + 1])
        at_x = np.concatenate(([float(s.f0val)], s.fval[:m]))
        at_t = np.concatenate(([f0], np.asarray(fval, dtype=np.float64)))
        approximation = at_x + sums
        allowance = CHECK_RTOL * np.maximum(np.abs(at_x), np.abs(at_t))
        conservative = at_t <= approximation + allowance
        if conservative.all():
            return conservative, np.zeros(m + 1)
        # The same with the weight directions: d(t), the rise of f~_i(t) per
        # unit of rho_i.
        np.multiply(self.p_unit, upper, out=rows[last])
        np.multiply(self.q_unit, lower, out=scratch)
        rows[last] -= scratch
        distance = float(self.backend.sum_rows(rows[last : last + 1])[0])
        if self.sparse:
            # Per row, over its pattern; the objective's over every variable.
            assert s.pattern is not None
            columns = s.pattern.indices
            rise = self.backend.sum_segments(rows[last][columns], s.pattern.indptr)
            distances = np.concatenate(([distance], rise))
            with np.errstate(divide="ignore", invalid="ignore"):
                delta = np.where(distances > 0.0, (at_t - approximation) / distances, np.inf)
            return conservative, delta
        if distance > 0.0:
            delta = (at_t - approximation) / distance
        else:
            delta = np.full(m + 1, np.inf)
        return conservative, delta

    def raise_weights(self, conservative: np.ndarray, delta: np.ndarray) -> None:
        """rho_i = min(1.1 (rho_i + delta_i), 10 rho_i) for every i that failed the check."""
        rho = self.state.rho
        failed = ~conservative
        rho[failed] = np.minimum(1.1 * (rho[failed] + delta[failed]), 10.0 * rho[failed])
