"""The interior-point solver of the step's subproblem (:mod:`asymopt_ipm`).

:class:`InteriorSolver` hands the subproblem that the state holds to the
primal-dual interior-point solver, whose linear system is of order min(m, n),
and its solution back (see :mod:`asymopt_driver.subproblem`); each solve
reports the solver's status and its Newton iterations.

Equalities. A constraint fmin_i == fmax_i has two rows, f_i <= fmax_i and
-f_i <= -fmin_i. The dual solver (:mod:`asymopt_driver.dual`) takes both, each
with its convex approximation; the two approximations match f_i in value and
gradient at the design x and lie on either side of it, so that they leave the
design little room to move along the constraint. This subproblem instead takes
an equality as its linearisation, one row with both limits,

    grad f_i(x) . t  =  e_i - f_i(x) + grad f_i(x) . x     (e_i = fmin_i = fmax_i),

relaxed by an elastic variable on either side, and the curvature of the
equality goes into the objective: with mu_i the signed multiplier of the step
before (at the first step the least-squares estimate of grad f0 + mu grad f = 0),
mu_i > 0 adds mu_i f~_i (the convex approximation of f_i, the upper row's)
and mu_i < 0 adds |mu_i| times that of -f_i (the lower row's). This is the
subproblem of a sequential quadratic step whose Lagrangian takes its curvature
from the convex approximations: strictly convex, and with a linear equality
held exactly. Both added terms bring mu_i grad f_i . (t - x) into the
objective's first order, which on the linear row equals mu_i (y_i - w_i) plus
a constant (y_i, w_i the upper and lower elastic variables); the elastic costs
are shifted by -mu_i and +mu_i to take it back, and the Lagrangian's multiplier
is the subproblem's plus mu_i.

In a conservative step both rows keep their curvature weights and their
checks, f_i(t) <= f~_up(t) and -f_i(t) <= f~_lo(t): f_i at the trial point
must lie between the two approximations. The weights of an equality's rows, which that check raises,
act on the objective as the extra curvature rho d(t) times
max(|mu_i|, |grad f0| / |grad f_i|) (the multiplier, or where that is small
the multiplier that balances the two gradients), a proximal term that shortens
the step until the linearisation's error fits the bracket.
"""

from __future__ import annotations

import importlib
import importlib.util
from typing import Any, Callable, cast

import numpy as np

from ._types import FloatArray, IntArray
from .backend import Backend
from .limits import Limits
from .rows import Rows, rows_of
from .state import MMAState
from .subproblem import Solved, SolveStatus

# Most equalities whose first multipliers come from the least-squares problem
# (a k x k system from k dense gradient rows); above, each equality's own.
LEAST_SQUARES_MAX = 32


def interior_available() -> bool:
    """Whether the interior-point solver's package can be imported."""
    return importlib.util.find_spec("asymopt_ipm") is not None


def interior_solver() -> Callable[..., Any]:
    """The solve of a new ``asymopt_ipm.Solver``, which keeps the coefficients' pattern and
    the reduced systems' symbolic factorization from one step of a run to the next (its
    results are those of ``asymopt_ipm.solve``); a clear error where the package is
    missing."""
    try:
        module = importlib.import_module("asymopt_ipm")
    except ImportError as exc:
        raise ImportError(
            "subproblem='interior' needs the package asymopt_ipm, which is not installed"
        ) from exc
    return cast(Callable[..., Any], module.Solver().solve)


class InteriorSolver:
    """The state's subproblem handed to the interior-point solver, and its solution back.

    Every equality as its linearisation with its curvature in the objective
    (see the module's text); every other row as the state holds it, dense
    (m x n) or, for a state with a sparse pattern, in CSR form on the pattern.
    """

    name = "interior"

    def __init__(
        self,
        state: MMAState,
        limits: Limits,
        backend: Backend,
        solve: Callable[..., Any] | None = None,
    ) -> None:
        self.state = state
        self.limits = limits
        self.backend = backend
        self.solve_function = solve if solve is not None else interior_solver()
        self.eq_upper, self.eq_lower = limits.equality_rows()
        # The rows of the subproblem: all but the lower rows of the equalities,
        # whose upper rows stand for both limits; where each equality's row is.
        keep = np.ones(limits.rows, dtype=bool)
        keep[self.eq_lower] = False
        self.kept: IntArray = np.flatnonzero(keep)
        self.eq_at: IntArray = np.searchsorted(self.kept, self.eq_upper)
        # The conservative step's weight directions (U - x)^2/w and (x - L)^2/w,
        # which it sets; None in a plain step (no weights).
        self.units: tuple[FloatArray, FloatArray] | None = None
        self.iteration = -1

    def plain(self, iteration: int) -> Solved:
        self.begin(iteration)
        self.backend.asympt(self.state, iteration)
        self.backend.gensub(self.state)
        return self.solve()

    def begin(self, iteration: int) -> None:
        self.iteration = iteration

    def weights(self, p_unit: FloatArray, q_unit: FloatArray) -> None:
        self.units = (p_unit, q_unit)

    def solve(self) -> Solved:
        if self.eq_upper.shape[0] > 0:
            return self.solve_linearised()
        s, n, rows = self.state, self.state.n, self.limits.rows
        every = rows_of(s, self.backend)
        p, q, _ = every.solver_form(every.p, every.q)
        solution = self.solve_function(
            s.xlow[:n], s.xupp[:n], s.alfa[:n], s.beta[:n], s.p0[:n], s.q0[:n], p, q,
            a=s.a[:rows], c=s.c[:rows], bhi=s.b[:rows],
        )  # fmt: skip
        s.xmma[:n] = solution.x
        s.ulam[:rows] = solution.lam
        s.y[:rows] = solution.y
        return _report(solution)

    def solve_linearised(self) -> Solved:
        """The subproblem with every equality as its linearisation (the module's text)."""
        s, n, backend = self.state, self.state.n, self.backend
        kept, up, lo, at = self.kept, self.eq_upper, self.eq_lower, self.eq_at
        x = s.xval[:n]
        # Per equality: grad f_i . x and |grad f_i|^2; every kept row's p and
        # q as the solver will take them, an equality's row linear (r only).
        every = rows_of(s, backend)
        equalities = every.select(up)
        dot = equalities.sums(equalities.gradients * equalities.per_entry(x))
        square = equalities.sums(equalities.gradients * equalities.gradients)
        rows = every.select(kept)
        on_equality = np.zeros(kept.shape[0], dtype=bool)
        on_equality[at] = True
        linear = rows.per_row(on_equality)
        p_kept, q_kept, r_kept = rows.solver_form(
            np.where(linear, 0.0, rows.p),
            np.where(linear, 0.0, rows.q),
            np.where(linear, rows.gradients, 0.0),
        )
        mu = self.multipliers_before(equalities, square)
        # mu within the elastic costs, so that the shifted costs stay >= 0.
        mu = np.clip(mu, -s.c[lo], s.c[up])
        p0, q0 = self.objective(every, mu, square)
        bhi = s.b[kept]
        bhi[at] = s.fmax[up] - s.fval[up] + dot
        blo = np.full(kept.shape[0], -np.inf)
        blo[at] = bhi[at]
        c, cl, a = s.c[kept], np.zeros(kept.shape[0]), s.a[kept]
        c[at], cl[at], a[at] = s.c[up] - mu, s.c[lo] + mu, 0.0
        solution = self.solve_function(
            s.xlow[:n], s.xupp[:n], s.alfa[:n], s.beta[:n], p0, q0, p_kept, q_kept,
            r=r_kept, a=a, c=c, cl=cl, blo=blo, bhi=bhi,
        )  # fmt: skip
        s.xmma[:n] = solution.x
        lam = np.asarray(solution.lam, dtype=np.float64)
        s.ulam[kept] = lam
        s.y[kept] = solution.y
        signed = lam[at] + mu
        s.ulam[up], s.ulam[lo] = np.maximum(signed, 0.0), np.maximum(-signed, 0.0)
        s.y[up], s.y[lo] = solution.y[at], solution.w[at]
        return _report(solution)

    def multipliers_before(self, equalities: Rows, square: FloatArray) -> FloatArray:
        """mu: each equality's signed multiplier of the step before; at the first step the
        least-squares solution of grad f0 + sum_i mu_i grad f_i = 0 over the equalities
        (by the normal equations; with more than LEAST_SQUARES_MAX equalities, each
        equality's own: -grad f_i . grad f0 / |grad f_i|^2)."""
        s, n, up, lo = self.state, self.state.n, self.eq_upper, self.eq_lower
        if self.iteration != 1:
            return cast(FloatArray, s.ulam[up] - s.ulam[lo])
        k = up.shape[0]
        if k > LEAST_SQUARES_MAX:
            along = equalities.sums(equalities.gradients * equalities.per_entry(s.df0dx[:n]))
            return _ratio(-along, square)
        sum_rows = self.backend.sum_rows
        gradients = equalities.dense(equalities.gradients)
        along = sum_rows(gradients * s.df0dx[:n])
        gram = np.zeros((k, k))
        for i in range(k):
            gram[i, i:] = sum_rows(gradients[i] * gradients[i:])
            gram[i:, i] = gram[i, i:]
        return cast(FloatArray, np.linalg.lstsq(gram, -along, rcond=None)[0])

    def objective(
        self, rows: Rows, mu: FloatArray, square: FloatArray
    ) -> tuple[FloatArray, FloatArray]:
        """p0 and q0 with the equalities' curvature: mu_i times the upper row's p and q
        (mu_i > 0) or |mu_i| times the lower row's (mu_i < 0), plus in a conservative
        step the equalities' weights as a proximal term."""
        s, n = self.state, self.state.n
        up, lo = self.eq_upper, self.eq_lower
        weight = np.zeros(rows.m)
        weight[up] = np.maximum(mu, 0.0)
        weight[lo] = np.maximum(-mu, 0.0)
        # The added curvature, row after row in the rows' order.
        p_extra = rows.column_sums(weight, rows.p)
        q_extra = rows.column_sums(weight, rows.q)
        p0 = s.p0[:n] + p_extra
        q0 = s.q0[:n] + q_extra
        if self.units is not None:
            # The equalities' weights, times the multiplier or, where that is
            # smaller, the multiplier |grad f0| / |grad f_i| that balances the
            # gradients' sizes.
            objective = float(self.backend.sum_rows((s.df0dx[:n] * s.df0dx[:n])[np.newaxis])[0])
            balance = np.sqrt(objective / np.where(square > 0.0, square, np.inf))
            rho = s.rho[1 + up] + s.rho[1 + lo]
            proximal = float(np.sum(rho * np.maximum(np.abs(mu), balance)))
            p0 += proximal * self.units[0]
            q0 += proximal * self.units[1]
        return p0, q0


def _report(solution: Any) -> Solved:
    """The solver's status and Newton iterations; a code it does not document is a failure."""
    try:
        status = SolveStatus(int(solution.status))
    except ValueError:
        status = SolveStatus.NUMERICAL_FAILURE
    return Solved(status, int(solution.iterations))


def _ratio(numerator: FloatArray, denominator: FloatArray) -> FloatArray:
    """numerator / denominator, 0 where the denominator is 0."""
    safe = np.where(denominator > 0.0, denominator, 1.0)
    ratio: FloatArray = np.where(denominator > 0.0, numerator / safe, 0.0)
    return ratio
