"""What the benchmark suites' problem collections share: the problem record, the
KKT residual at a point, and the re-computation of a recorded optimum.

A collection (``bench/suite_problems.py``, ``bench/eq_problems.py``) states its
problems as a subclass of ``BoxProblem`` that says how far a constraint value
lies outside its limits (``constraint_excess``) and which constraint gradients
are active at a point (``active_columns``); the rest is here.
"""

import sys
from dataclasses import dataclass, field

import numpy as np


@dataclass
class BoxProblem:
    """A smooth problem in a box xmin <= x <= xmax, with its start and its optimum."""

    name: str
    source: str
    x0: np.ndarray
    xmin: np.ndarray
    xmax: np.ndarray
    f_opt: float
    x_opt: np.ndarray
    function: object = field(repr=False)

    @property
    def n(self):
        return self.x0.shape[0]

    def evaluate(self, x):
        """(f0, df0dx (n,), fval (m,), dfdx (m, n)) at x."""
        x = np.asarray(x, dtype=float)
        f0, df0dx, fval, dfdx = self.function(x)
        n = x.shape[0]
        fval = np.asarray(fval, dtype=float).reshape(-1)
        dfdx = np.asarray(dfdx, dtype=float).reshape(fval.shape[0], n)
        return float(f0), np.asarray(df0dx, dtype=float).reshape(n), fval, dfdx

    def constraint_excess(self, fval):
        """The largest amounts (one per kind of limit, each >= 0) by which fval
        lies outside the constraints' limits."""
        raise NotImplementedError

    def active_columns(self, fval, dfdx, active_tol):
        """The gradients, each of the sign that pushes back from its limit, of the
        constraints within active_tol of a limit."""
        raise NotImplementedError

    def violation(self, x):
        """Largest violation of a constraint limit or a bound at x (0 when feasible)."""
        x = np.asarray(x, dtype=float)
        fval = self.evaluate(x)[2]
        return float(
            max(
                0.0,
                *self.constraint_excess(fval),
                np.max(self.xmin - x, initial=0.0),
                np.max(x - self.xmax, initial=0.0),
            )
        )


def make(cls, function, name, source, x0, xmin, xmax, f_opt, x_opt, **fields):
    """A problem of class cls, the start, the bounds and the optimum as float arrays (a
    scalar bound broadcast to every variable); fields are those of the class's own."""
    start = np.asarray(x0, dtype=float)
    n = start.shape[0]
    return cls(
        name=name,
        source=source,
        x0=start,
        xmin=np.broadcast_to(np.asarray(xmin, dtype=float), (n,)).copy(),
        xmax=np.broadcast_to(np.asarray(xmax, dtype=float), (n,)).copy(),
        f_opt=float(f_opt),
        x_opt=np.asarray(x_opt, dtype=float),
        function=function,
        **fields,
    )


def kkt_residual(p, x, active_tol=1e-6):
    """Smallest |grad f0 + sum lambda_i grad f_i - mu_lo + mu_up| over multipliers >= 0 of
    the constraints (``p.active_columns``: an equality gives both signs) and bounds
    active at x (within active_tol), relative to |grad f0|."""
    from scipy.optimize import nnls

    _, df0dx, fval, dfdx = p.evaluate(x)
    columns = p.active_columns(fval, dfdx, active_tol)
    width = p.xmax - p.xmin
    for j in range(p.n):
        if x[j] - p.xmin[j] <= active_tol * width[j]:
            columns.append(-np.eye(p.n)[j])
        if p.xmax[j] - x[j] <= active_tol * width[j]:
            columns.append(np.eye(p.n)[j])
    scale = max(1.0, float(np.linalg.norm(df0dx)))
    if not columns:
        return float(np.linalg.norm(df0dx)) / scale
    _, residual = nnls(np.array(columns).T, -df0dx)
    return residual / scale


def best_by_slsqp(p, constraints, starts):
    """(f, x): the lowest objective of a point within 1e-9 of feasible that SciPy's
    SLSQP (tight ftol) reaches from the starts; None when none is."""
    from scipy.optimize import minimize

    best = None
    for start in starts:
        try:
            with np.errstate(all="ignore"):
                r = minimize(
                    lambda x, p=p: p.evaluate(x)[0],
                    start,
                    jac=lambda x, p=p: p.evaluate(x)[1],
                    bounds=list(zip(p.xmin, p.xmax)),
                    constraints=constraints,
                    method="SLSQP",
                    options=dict(maxiter=2000, ftol=1e-15),
                )
            x = np.clip(r.x, p.xmin, p.xmax)
            f = p.evaluate(x)[0]
        except (ValueError, OverflowError, ZeroDivisionError):
            continue
        if np.isfinite(f) and p.violation(x) <= 1e-9 and (best is None or f < best[0]):
            best = (f, x)
    return best


def verify(problems, constraints, report, starts=30, seed=0):
    """Re-computes every optimum by SLSQP from the start, the recorded point and random
    points of the box; ``constraints(p)`` gives SciPy's constraints of p and
    ``report(p, f, x, gap)`` the line printed for the best point (f, x) found."""
    rng = np.random.default_rng(seed)
    for p in problems:
        points = [p.x0, p.x_opt] + [rng.uniform(p.xmin, p.xmax) for _ in range(starts)]
        f, x = best_by_slsqp(p, constraints(p), points)
        gap = abs(f - p.f_opt) / max(1.0, abs(p.f_opt))
        print(report(p, f, x, gap))


def point_text(x):
    return np.array2string(x, precision=10, separator=", ", max_line_width=1000)


def main(problems, verify, line):
    """A collection run as a script: with --verify, verify(); else line(p) for every problem."""
    if "--verify" in sys.argv:
        verify()
    else:
        for p in problems:
            print(line(p))
