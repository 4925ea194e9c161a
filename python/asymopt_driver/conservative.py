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
:mod:`asymopt_driver.pattern`) the weight of constraint i goes on its
pattern only, like the regularising term of the coefficients: d(t) and the
rise of the right-hand side are then sums over the row's pattern, one per
row, and no work array has m x n elements. The rows are worked on through
:mod:`asymopt_driver.rows`; on a pattern that holds every entry this is the
dense step, bit for bit.
"""

from __future__ import annotations

import numpy as np

from .backend import Backend
from .rows import rows_of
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
        # The routines' own coefficients and right-hand sides of the step
        # (constraints in the rows' entry form, made at each step since a
        # pattern may grow).
        self.p0_base = np.zeros(n)
        self.q0_base = np.zeros(n)
        self.p_base = np.zeros(0)
        self.q_base = np.zeros(0)
        self.b_base = np.zeros(m)
        # Per row, the rise of the right-hand side per unit of weight:
        # sum_j (U_j - L_j)/w_j over the row's entries.
        self.spans = np.zeros(m)
        # The weight directions (U - x)^2/w, (x - L)^2/w of every variable, w
        # its floored box width.
        self.p_unit = np.zeros(n)
        self.q_unit = np.zeros(n)
        # Work arrays of length n: the objective's terms, the box widths, the
        # factors of the check and a scratch.
        self.row = np.zeros(n)
        self.width = np.zeros(n)
        self.upper_factor = np.zeros(n)
        self.lower_factor = np.zeros(n)
        self.scratch = np.zeros(n)

    def _widths(self) -> np.ndarray:
        """The floored box widths w_j."""
        s, n = self.state, self.state.n
        width = self.width
        np.subtract(s.xmax[:n], s.xmin[:n], out=width)
        np.maximum(width, WIDTH_FLOOR, out=width)
        return width

    def _objective_sum(self, terms: np.ndarray) -> float:
        """The sum over the design variables of one row of terms."""
        return float(self.backend.sum_rows(terms[np.newaxis, :])[0])

    def start_weights(self) -> None:
        """Floors r_i and weights rho_i = max(r_i, 0.1/n sum_j |df_i/dx_j| w_j) at ``xval``."""
        s, n = self.state, self.state.n
        rows = rows_of(s, self.backend)
        width = self._widths()
        np.multiply(np.abs(s.df0dx[:n]), width, out=self.row)
        objective = self._objective_sum(self.row)
        constraints = rows.sums(np.abs(rows.gradients) * rows.per_entry(width))
        scale = np.concatenate(([objective], constraints)) / s.n_total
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
        spans = self.row
        np.subtract(s.xupp[:n], s.xlow[:n], out=spans)
        spans /= width
        self.p0_base[:] = s.p0[:n]
        self.q0_base[:] = s.q0[:n]
        rows = rows_of(s, self.backend)
        self.p_base = rows.p.copy()
        self.q_base = rows.q.copy()
        self.spans = rows.totals(spans)
        self.b_base[:] = s.b[:m]

    def solve(self) -> None:
        """The subproblem with the current weights: the trial point lands in ``xmma``."""
        s, n, m = self.state, self.state.n, self.state.m
        rho = s.rho
        np.multiply(self.p_unit, rho[0], out=s.p0[:n])
        s.p0[:n] += self.p0_base
        np.multiply(self.q_unit, rho[0], out=s.q0[:n])
        s.q0[:n] += self.q0_base
        if m > 0:
            rows = rows_of(s, self.backend)
            weight = rows.per_row(rho[1:])
            np.multiply(weight, rows.per_entry(self.p_unit), out=rows.p)
            rows.p += self.p_base
            np.multiply(weight, rows.per_entry(self.q_unit), out=rows.q)
            rows.q += self.q_base
            # The weights add rho_i sum_j ((U-x)/w + (x-L)/w) over the row's
            # entries to sum_j (p/(U-x) + q/(x-L)); the right-hand side grows
            # by as much, so that each constraint's approximation keeps the
            # value f_i(x) at x.
            s.b[:m] = self.b_base + rho[1:] * self.spans
        self.solver.solve()

    def check(self, f0: float, fval: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Which approximations are conservative at the trial ``xmma``, and the misfits.

        ``f0``, ``fval`` are the functions' values at the trial point. Returns
        a boolean array (rows 0..m, True where f_i <= f~_i within the rounding
        allowance) and delta_i = (f_i - f~_i)/d_i, the weight that would have
        made f~_i exact at the trial point (inf when d_i = 0), with d_i the
        rise per unit of weight over row i's entries (d(t) for the objective).
        """
        s, n, m = self.state, self.state.n, self.state.m
        x, t = s.xval[:n], s.xmma[:n]
        row, scratch = self.row, self.scratch
        move = self.width  # free until the widths are needed again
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
        np.multiply(s.p0[:n], upper, out=row)
        np.multiply(s.q0[:n], lower, out=scratch)
        row -= scratch
        rows = rows_of(s, self.backend)
        terms = rows.p * rows.per_entry(upper)
        terms -= rows.q * rows.per_entry(lower)
        sums = np.concatenate(([self._objective_sum(row)], rows.sums(terms)))
        at_x = np.concatenate(([float(s.f0val)], s.fval[:m]))
        at_t = np.concatenate(([f0], np.asarray(fval, dtype=np.float64)))
        approximation = at_x + sums
        allowance = CHECK_RTOL * np.maximum(np.abs(at_x), np.abs(at_t))
        conservative = at_t <= approximation + allowance
        if conservative.all():
            return conservative, np.zeros(m + 1)
        # The same with the weight directions: d(t), the rise of f~_i(t) per
        # unit of rho_i, over every variable and over each row's entries.
        np.multiply(self.p_unit, upper, out=row)
        np.multiply(self.q_unit, lower, out=scratch)
        row -= scratch
        distances = np.concatenate(([self._objective_sum(row)], rows.totals(row)))
        with np.errstate(divide="ignore", invalid="ignore"):
            delta = np.where(distances > 0.0, (at_t - approximation) / distances, np.inf)
        return conservative, delta

    def raise_weights(self, conservative: np.ndarray, delta: np.ndarray) -> None:
        """rho_i = min(1.1 (rho_i + delta_i), 10 rho_i) for every i that failed the check."""
        rho = self.state.rho
        failed = ~conservative
        rho[failed] = np.minimum(1.1 * (rho[failed] + delta[failed]), 10.0 * rho[failed])
