"""The conservative step: MMA approximations made conservative by curvature weights.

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
always reached, and with it every accepted design decreases the objective of a
feasible run and keeps feasible constraints feasible: the method of
conservative convex separable approximations (CCSA), which converges to KKT
points from any start.

Weights start at max(1e-5, 0.1/n sum_j |df_i/dx_j| w_j) and shrink to
max(1e-5, 0.1 rho_i) after every accepted step, so that the step stays as long
as the plain one wherever the plain approximation is conservative anyway.
"""

from __future__ import annotations

import numpy as np

from .state import MMAState

# Smallest curvature weight.
RHO_MIN = 1e-5
# Rounding allowance of the conservativeness check, relative to the size of the
# function's values at the design and at the trial point.
CHECK_RTOL = 1e-10
# Floor of the box width (that of the asymptote update, 1e-5 in single precision).
WIDTH_FLOOR = float(np.float32(1e-5))


class ConservativeStep:
    """Work arrays and stages of one conservative step on an :class:`MMAState`."""

    def __init__(self, state: MMAState, backend) -> None:
        n, m = state.n, state.m
        self.state = state
        self.backend = backend
        self.width = np.maximum(state.xmax[:n] - state.xmin[:n], WIDTH_FLOOR)
        # The routines' own coefficients of the step, rows 0 (objective) to m.
        self.p_base = np.zeros((m + 1, n))
        self.q_base = np.zeros((m + 1, n))
        # Per-variable quantities of the step: U - x, x - L and the weight
        # directions (U - x)^2/w, (x - L)^2/w.
        self.upper_gap = np.zeros(n)
        self.lower_gap = np.zeros(n)
        self.p_unit = np.zeros(n)
        self.q_unit = np.zeros(n)
        # Coefficients with the weights added, rows 0..m.
        self.p_all = np.zeros((m + 1, n))
        self.q_all = np.zeros((m + 1, n))

    def start_weights(self) -> None:
        """rho_i = max(1e-5, 0.1/n sum_j |df_i/dx_j| w_j) from the gradients at ``xval``."""
        s, n = self.state, self.state.n
        gradients = np.vstack([s.df0dx[:n], s.dfdx_matrix()])
        sums = self.backend.sum_rows(np.abs(gradients) * self.width)
        s.rho[:] = np.maximum(RHO_MIN, 0.1 / n * sums)

    def relax_weights(self) -> None:
        """After an accepted step: rho_i = max(1e-5, 0.1 rho_i)."""
        rho = self.state.rho
        np.maximum(RHO_MIN, 0.1 * rho, out=rho)

    def prepare(self, iteration: int) -> None:
        """Asymptotes, move limits and the routines' coefficients at ``xval``."""
        s, n, m = self.state, self.state.n, self.state.m
        self.backend.asympt(s, iteration)
        self.backend.gensub(s)
        x = s.xval[:n]
        np.subtract(s.xupp[:n], x, out=self.upper_gap)
        np.subtract(x, s.xlow[:n], out=self.lower_gap)
        np.divide(self.upper_gap * self.upper_gap, self.width, out=self.p_unit)
        np.divide(self.lower_gap * self.lower_gap, self.width, out=self.q_unit)
        self.p_base[0] = s.p0[:n]
        self.q_base[0] = s.q0[:n]
        self.p_base[1:] = s.p_mma[: m * n].reshape((m, n), order="F")
        self.q_base[1:] = s.q[: m * n].reshape((m, n), order="F")

    def solve(self) -> None:
        """The subproblem with the current weights: the trial point lands in ``xmma``."""
        s, n, m = self.state, self.state.n, self.state.m
        rho = s.rho[:, np.newaxis]
        np.add(self.p_base, rho * self.p_unit, out=self.p_all)
        np.add(self.q_base, rho * self.q_unit, out=self.q_all)
        s.p0[:n] = self.p_all[0]
        s.q0[:n] = self.q_all[0]
        if m > 0:
            s.p_mma[: m * n].reshape((m, n), order="F")[...] = self.p_all[1:]
            s.q[: m * n].reshape((m, n), order="F")[...] = self.q_all[1:]
            # Right-hand sides that keep each constraint's approximation equal
            # to f_i at x: b_i = fmax_i - f_i(x) + sum_j (p_ij/(U-x) + q_ij/(x-L)).
            terms = self.p_all[1:] / self.upper_gap + self.q_all[1:] / self.lower_gap
            s.b[:m] = (s.fmax[:m] - s.fval[:m]) + self.backend.sum_rows(terms)
        self.backend.maxim(s)

    def check(self, f0: float, fval: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Which approximations are conservative at the trial ``xmma``, and the misfits.

        ``f0``, ``fval`` are the functions' values at the trial point. Returns
        a boolean array (rows 0..m, True where f_i <= f~_i within the rounding
        allowance) and delta_i = (f_i - f~_i)/d, the weight that would have
        made f~_i exact at the trial point (inf when d = 0).
        """
        s, n, m = self.state, self.state.n, self.state.m
        x, t = s.xval[:n], s.xmma[:n]
        move = t - x
        upper_t = s.xupp[:n] - t
        lower_t = t - s.xlow[:n]
        # f~_i(t) - f_i(x) in the differences' own form, which keeps small
        # steps free of cancellation: 1/(U-t) - 1/(U-x) = (t-x)/((U-t)(U-x)).
        upper_factor = move / (upper_t * self.upper_gap)
        lower_factor = -move / (lower_t * self.lower_gap)
        rows = np.empty((m + 2, n))
        np.multiply(self.p_all, upper_factor, out=rows[: m + 1])
        rows[: m + 1] += self.q_all * lower_factor
        rows[m + 1] = (s.xupp[:n] - s.xlow[:n]) * move * move / (upper_t * lower_t * self.width)
        sums = self.backend.sum_rows(rows)
        at_x = np.concatenate(([float(s.f0val)], s.fval[:m]))
        at_t = np.concatenate(([f0], np.asarray(fval, dtype=np.float64)))
        approximation = at_x + sums[: m + 1]
        allowance = CHECK_RTOL * np.maximum(np.abs(at_x), np.abs(at_t))
        conservative = at_t <= approximation + allowance
        distance = sums[m + 1]
        with np.errstate(divide="ignore", invalid="ignore"):
            delta = (at_t - approximation) / distance if distance > 0.0 else np.full(m + 1, np.inf)
        return conservative, delta

    def raise_weights(self, conservative: np.ndarray, delta: np.ndarray) -> None:
        """rho_i = min(1.1 (rho_i + delta_i), 10 rho_i) for every i that failed the check."""
        rho = self.state.rho
        failed = ~conservative
        rho[failed] = np.minimum(1.1 * (rho[failed] + delta[failed]), 10.0 * rho[failed])
