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
from typing import TYPE_CHECKING, Any, Callable, cast

import numpy as np

from ._types import FloatArray, IntArray
from .subproblem import Solved, SolveStatus

if TYPE_CHECKING:
    from .backend import Backend
    from .limits import Limits
    from .state import MMAState

# Most equalities whose first multipliers come from the least-squares problem
# (a k x k system from k dense gradient rows); above, each equality's own.
LEAST_SQUARES_MAX = 32


def interior_available() -> bool:
    """Whether the interior-point solver's package can be imported."""
    return importlib.util.find_spec("asymopt_ipm") is not None


def interior_solver() -> Callable[..., Any]:
    """``asymopt_ipm.solve``; a clear error where the package is missing."""
    try:
        module = importlib.import_module("asymopt_ipm")
    except ImportError as exc:
        raise ImportError(
            "subproblem='interior' needs the package asymopt_ipm, which is not installed"
        ) from exc
    return cast(Callable[..., Any], module.solve)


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
        p: Any
        q: Any
        if s.pattern is not None:
            # The coefficients on the pattern, as the solver's CSR form (no copy).
            pattern, nnz = s.pattern, s.pattern.nnz
            p = ("csr", pattern.indptr, pattern.indices, s.p_mma[:nnz], (rows, n))
            q = s.q[:nnz]
        else:
            p, q = s.coefficient_matrices()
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
        # Per equality: grad f_i . x and |grad f_i|^2; grad f_i's entries and
        # every row's p and q as the solver will take them.
        if s.pattern is not None:
            pattern, nnz = s.pattern, s.pattern.nnz
            indptr, indices, taken = pattern.select_rows(up)
            values = s.dfdx[:nnz][taken]
            dot = backend.sum_segments(values * x[indices], indptr)
            square = backend.sum_segments(values * values, indptr)
            kept_indptr, kept_indices, kept_taken = pattern.select_rows(kept)
            kept_rows = np.repeat(np.arange(kept.shape[0]), np.diff(kept_indptr))
            on_equality = np.zeros(kept.shape[0], dtype=bool)
            on_equality[at] = True
            linear = on_equality[kept_rows]
            p_kept = np.where(linear, 0.0, s.p_mma[:nnz][kept_taken])
            q_kept: Any = np.where(linear, 0.0, s.q[:nnz][kept_taken])
            r_kept: Any = np.where(linear, s.dfdx[:nnz][kept_taken], 0.0)
            p_kept_form: Any = ("csr", kept_indptr, kept_indices, p_kept, (kept.shape[0], n))
        else:
            p_rows, q_rows = s.coefficient_matrices()
            gradients = s.dfdx_matrix()[up]
            dot = backend.sum_rows(gradients * x)
            square = backend.sum_rows(gradients * gradients)
            p_kept_form = np.array(p_rows[kept], order="F")
            q_kept = np.array(q_rows[kept], order="F")
            r_kept = np.zeros_like(p_kept_form)
            p_kept_form[at], q_kept[at], r_kept[at] = 0.0, 0.0, gradients
        mu = self.multipliers_before(square)
        # mu within the elastic costs, so that the shifted costs stay >= 0.
        mu = np.clip(mu, -s.c[lo], s.c[up])
        p0, q0 = self.objective(mu, square)
        bhi = s.b[kept]
        bhi[at] = s.fmax[up] - s.fval[up] + dot
        blo = np.full(kept.shape[0], -np.inf)
        blo[at] = bhi[at]
        c, cl, a = s.c[kept], np.zeros(kept.shape[0]), s.a[kept]
        c[at], cl[at], a[at] = s.c[up] - mu, s.c[lo] + mu, 0.0
        solution = self.solve_function(
            s.xlow[:n], s.xupp[:n], s.alfa[:n], s.beta[:n], p0, q0, p_kept_form, q_kept,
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

    def multipliers_before(self, square: FloatArray) -> FloatArray:
        """mu: each equality's signed multiplier of the step before; at the first step the
        least-squares solution of grad f0 + sum_i mu_i grad f_i = 0 over the equalities
        (by the normal equations; with more than LEAST_SQUARES_MAX equalities, each
        equality's own: -grad f_i . grad f0 / |grad f_i|^2)."""
        s, n, up, lo = self.state, self.state.n, self.eq_upper, self.eq_lower
        if self.iteration != 1:
            return cast(FloatArray, s.ulam[up] - s.ulam[lo])
        sum_rows, k = self.backend.sum_rows, up.shape[0]
        if s.pattern is not None:
            indptr, indices, taken = s.pattern.select_rows(up)
            values = s.dfdx[: s.pattern.nnz][taken]
            if k > LEAST_SQUARES_MAX:
                along = self.backend.sum_segments(values * s.df0dx[:n][indices], indptr)
                return _ratio(-along, square)
            gradients = np.zeros((k, n))
            gradients[np.repeat(np.arange(k), np.diff(indptr)), indices] = values
        else:
            gradients = s.dfdx_matrix()[up]
        along = sum_rows(gradients * s.df0dx[:n])
        if k > LEAST_SQUARES_MAX:
            return _ratio(-along, square)
        gram = np.zeros((k, k))
        for i in range(k):
            gram[i, i:] = sum_rows(gradients[i] * gradients[i:])
            gram[i:, i] = gram[i, i:]
        return cast(FloatArray, np.linalg.lstsq(gram, -along, rcond=None)[0])

    def objective(self, mu: FloatArray, square: FloatArray) -> tuple[FloatArray, FloatArray]:
        """p0 and q0 with the equalities' curvature: mu_i times the upper row's p and q
        (mu_i > 0) or |mu_i| times the lower row's (mu_i < 0), plus in a conservative
        step the equalities' weights as a proximal term."""
        s, n, rows = self.state, self.state.n, self.limits.rows
        up, lo = self.eq_upper, self.eq_lower
        weight = np.zeros(rows)
        weight[up] = np.maximum(mu, 0.0)
        weight[lo] = np.maximum(-mu, 0.0)
        # The added curvature, row after row in the rows' order.
        p_extra: FloatArray
        q_extra: FloatArray
        if s.pattern is not None:
            pattern, nnz = s.pattern, s.pattern.nnz
            entry_weight = weight[pattern.rows]
            p_extra = np.bincount(
                pattern.indices, entry_weight * s.p_mma[:nnz], minlength=n
            ).astype(np.float64, copy=False)
            q_extra = np.bincount(pattern.indices, entry_weight * s.q[:nnz], minlength=n).astype(
                np.float64, copy=False
            )
        else:
            p_rows, q_rows = s.coefficient_matrices()
            p_extra, q_extra = np.zeros(n), np.zeros(n)
            for i in np.sort(np.concatenate((up, lo))):
                p_extra += weight[i] * p_rows[i]
                q_extra += weight[i] * q_rows[i]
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
