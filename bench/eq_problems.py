"""Smooth test problems with equality constraints, with analytic gradients.

Every problem is stated with two-sided limits: minimise f0(x) subject to
fmin_i <= f_i(x) <= fmax_i (i = 1..m) and xmin <= x <= xmax, with
``evaluate(x) -> (f0, df0dx, fval, dfdx)``, ``dfdx`` of shape (m, n). An
equality has fmin_i == fmax_i, a published g(x) >= 0 has the limits (0, inf),
and a range lo <= u(x) <= hi is one row with both limits finite.
``split_evaluate`` gives the same problem with inequalities f_i <= 0 only,
every equality as two rows, for a method that takes nothing else.

The problems are those of the Hock-Schittkowski collection (W. Hock,
K. Schittkowski, Test Examples for Nonlinear Programming Codes, 1981) that
have equality constraints, alone or with inequalities (HS 14, 32, 71, 73) and
ranges (HS 74, 75: the published pair x4 - x3 + a >= 0, x3 - x4 + a >= 0 is
the range -a <= x4 - x3 <= a), in their published scaling and from their
published starting points. Where the published bounds leave a variable free,
the box here is a finite one that holds the start and the optimum (noted per
problem); where the published start lies outside the published bounds, the
start is its projection onto the box (noted).

``f_opt`` and ``x_opt`` are the optimum as re-computed here (``python
bench/eq_problems.py --verify``: SciPy's SLSQP from the start, the recorded
point and random points of the box, the best feasible point polished, with
the KKT residual of the recorded point); the note of each problem gives the
published value.
"""

import math
from dataclasses import dataclass

import numpy as np
from problem_checks import BoxProblem, kkt_residual, main, make, point_text
from problem_checks import verify as verify_optima

SQRT2 = math.sqrt(2.0)
SQRT3 = math.sqrt(3.0)
SQRT7 = math.sqrt(7.0)
INF = math.inf


@dataclass
class Problem(BoxProblem):
    """A problem whose constraints hold as fmin_i <= f_i(x) <= fmax_i."""

    fmin: np.ndarray
    fmax: np.ndarray

    @property
    def m(self):
        return self.fmin.shape[0]

    @property
    def equalities(self):
        return int(np.sum(self.fmin == self.fmax))

    @property
    def ranges(self):
        return int(
            np.sum((self.fmin < self.fmax) & np.isfinite(self.fmin) & np.isfinite(self.fmax))
        )

    @property
    def inequalities(self):
        return self.m - self.equalities - self.ranges

    def split_rows(self):
        """(rows, signs, limits): the inequality rows sign * (f_i - limit) <= 0."""
        rows, signs, limits = [], [], []
        for i in range(self.m):
            if np.isfinite(self.fmax[i]):
                rows.append(i), signs.append(1.0), limits.append(self.fmax[i])
            if np.isfinite(self.fmin[i]):
                rows.append(i), signs.append(-1.0), limits.append(self.fmin[i])
        return np.array(rows, dtype=int), np.array(signs), np.array(limits)

    def split_evaluate(self, x):
        """The problem with inequalities only: each finite limit one row f <= 0."""
        f0, df0dx, fval, dfdx = self.evaluate(x)
        rows, signs, limits = self.split_rows()
        return f0, df0dx, signs * (fval[rows] - limits), signs[:, None] * dfdx[rows]

    def constraint_excess(self, fval):
        return np.max(fval - self.fmax, initial=0.0), np.max(self.fmin - fval, initial=0.0)

    def active_columns(self, fval, dfdx, active_tol):
        columns = []
        for i in range(self.m):
            if fval[i] >= self.fmax[i] - active_tol:
                columns.append(dfdx[i])
            if fval[i] <= self.fmin[i] + active_tol:
                columns.append(-dfdx[i])
        return columns


PROBLEMS = []
EQ, GE = (0.0, 0.0), (0.0, INF)


def problem(name, x0, xmin, xmax, limits, f_opt, x_opt, source):
    """Registers a problem whose function maps x to (f0, df0dx, fval, dfdx);
    ``limits`` holds one (fmin_i, fmax_i) per constraint."""

    def register(function):
        lo, hi = np.array(limits, dtype=float).reshape(-1, 2).T
        fields = dict(fmin=lo.copy(), fmax=hi.copy())
        p = make(Problem, function, name, source, x0, xmin, xmax, f_opt, x_opt, **fields)
        PROBLEMS.append(p)
        return function

    return register


# ----------------------------------------------------- equality constraints only


@problem(
    "HS6", [-1.2, 1], -10, 10, [EQ], 0.0, [1, 1],
    "HS 6: (1 - x1)^2 s.t. 10 (x2 - x1^2) = 0; box: |x| <= 10; published f* = 0",
)  # fmt: skip
def hs6(x):
    x1, x2 = x
    return (1.0 - x1) ** 2, [-2.0 * (1.0 - x1), 0.0], [10.0 * (x2 - x1**2)], [[-20.0 * x1, 10.0]]


@problem(
    "HS7", [2, 2], -10, 10, [EQ], -SQRT3, [0, SQRT3],
    "HS 7: ln(1 + x1^2) - x2 s.t. (1 + x1^2)^2 + x2^2 = 4; box: |x| <= 10; "
    "published f* = -sqrt 3",
)  # fmt: skip
def hs7(x):
    x1, x2 = x
    q = 1.0 + x1**2
    return math.log(q) - x2, [2.0 * x1 / q, -1.0], [q**2 + x2**2 - 4.0], [[4.0 * x1 * q, 2.0 * x2]]


@problem(
    "HS8", [2, 1], -10, 10, [EQ, EQ], -1.0,
    [(math.sqrt(43.0) + SQRT7) / 2, (math.sqrt(43.0) - SQRT7) / 2],
    "HS 8: constant -1 s.t. x1^2 + x2^2 = 25, x1 x2 = 9 (a feasibility problem); "
    "box: |x| <= 10; published f* = -1",
)  # fmt: skip
def hs8(x):
    x1, x2 = x
    c = [x1**2 + x2**2 - 25.0, x1 * x2 - 9.0]
    return -1.0, [0.0, 0.0], c, [[2.0 * x1, 2.0 * x2], [x2, x1]]


@problem(
    "HS9", [0, 0], -10, 10, [EQ], -0.5, [-3, -4],
    "HS 9: sin(pi x1 / 12) cos(pi x2 / 16) s.t. 4 x1 = 3 x2; box: |x| <= 10 (holds the "
    "one minimiser (-3, -4) of the published family (12k - 3, 16k - 4)); published f* = -0.5",
)  # fmt: skip
def hs9(x):
    x1, x2 = x
    a, b = math.pi * x1 / 12.0, math.pi * x2 / 16.0
    f = math.sin(a) * math.cos(b)
    g = [math.pi / 12.0 * math.cos(a) * math.cos(b), -math.pi / 16.0 * math.sin(a) * math.sin(b)]
    return f, g, [4.0 * x1 - 3.0 * x2], [[4.0, -3.0]]


@problem(
    "HS26", [-2.6, 2, 2], -10, 10, [EQ], 0.0, [1, 1, 1],
    "HS 26: (x1 - x2)^2 + (x2 - x3)^4 s.t. (1 + x2^2) x1 + x3^4 = 3; box: |x| <= 10; "
    "published f* = 0",
)  # fmt: skip
def hs26(x):
    x1, x2, x3 = x
    f = (x1 - x2) ** 2 + (x2 - x3) ** 4
    g = [2.0 * (x1 - x2), -2.0 * (x1 - x2) + 4.0 * (x2 - x3) ** 3, -4.0 * (x2 - x3) ** 3]
    c = [(1.0 + x2**2) * x1 + x3**4 - 3.0]
    return f, g, c, [[1.0 + x2**2, 2.0 * x1 * x2, 4.0 * x3**3]]


@problem(
    "HS27", [2, 2, 2], -10, 10, [EQ], 0.04, [-1, 1, 0],
    "HS 27: 0.01 (x1 - 1)^2 + (x2 - x1^2)^2 s.t. x1 + x3^2 + 1 = 0; box: |x| <= 10; "
    "published f* = 0.04",
)  # fmt: skip
def hs27(x):
    x1, x2, x3 = x
    f = 0.01 * (x1 - 1.0) ** 2 + (x2 - x1**2) ** 2
    g = [0.02 * (x1 - 1.0) - 4.0 * x1 * (x2 - x1**2), 2.0 * (x2 - x1**2), 0.0]
    return f, g, [x1 + x3**2 + 1.0], [[1.0, 0.0, 2.0 * x3]]


@problem(
    "HS28", [-4, 1, 1], -10, 10, [EQ], 0.0, [0.5, -0.5, 0.5],
    "HS 28: (x1 + x2)^2 + (x2 + x3)^2 s.t. x1 + 2 x2 + 3 x3 = 1; box: |x| <= 10; "
    "published f* = 0",
)  # fmt: skip
def hs28(x):
    x1, x2, x3 = x
    f = (x1 + x2) ** 2 + (x2 + x3) ** 2
    g = [2.0 * (x1 + x2), 2.0 * (x1 + x2) + 2.0 * (x2 + x3), 2.0 * (x2 + x3)]
    return f, g, [x1 + 2.0 * x2 + 3.0 * x3 - 1.0], [[1.0, 2.0, 3.0]]


@problem(
    "HS39", [2, 2, 2, 2], -10, 10, [EQ, EQ], -1.0, [1, 1, 0, 0],
    "HS 39: -x1 s.t. x2 - x1^3 - x3^2 = 0, x1^2 - x2 - x4^2 = 0; box: |x| <= 10; "
    "published f* = -1",
)  # fmt: skip
def hs39(x):
    x1, x2, x3, x4 = x
    c = [x2 - x1**3 - x3**2, x1**2 - x2 - x4**2]
    J = [[-3.0 * x1**2, 1.0, -2.0 * x3, 0.0], [2.0 * x1, -1.0, 0.0, -2.0 * x4]]
    return -x1, [-1.0, 0.0, 0.0, 0.0], c, J


@problem(
    "HS40", [0.8, 0.8, 0.8, 0.8], -10, 10, [EQ, EQ, EQ], -0.25,
    [2 ** (-1 / 3), 2 ** (-1 / 2), 2 ** (-11 / 12), 2 ** (-1 / 4)],
    "HS 40: -x1 x2 x3 x4 s.t. x1^3 + x2^2 = 1, x1^2 x4 = x3, x4^2 = x2; box: |x| <= 10; "
    "published f* = -0.25",
)  # fmt: skip
def hs40(x):
    x1, x2, x3, x4 = x
    g = [-x2 * x3 * x4, -x1 * x3 * x4, -x1 * x2 * x4, -x1 * x2 * x3]
    c = [x1**3 + x2**2 - 1.0, x1**2 * x4 - x3, x4**2 - x2]
    J = [
        [3.0 * x1**2, 2.0 * x2, 0.0, 0.0],
        [2.0 * x1 * x4, 0.0, -1.0, x1**2],
        [0.0, -1.0, 0.0, 2.0 * x4],
    ]
    return -x1 * x2 * x3 * x4, g, c, J


@problem(
    "HS41", [1, 1, 1, 2], 0, [1, 1, 1, 2], [EQ], 52.0 / 27.0, [2 / 3, 1 / 3, 1 / 3, 2],
    "HS 41: 2 - x1 x2 x3 s.t. x1 + 2 x2 + 2 x3 = x4, 0 <= x <= (1, 1, 1, 2); start "
    "(2, 2, 2, 2) projected; published f* = 52/27",
)  # fmt: skip
def hs41(x):
    x1, x2, x3, x4 = x
    g = [-x2 * x3, -x1 * x3, -x1 * x2, 0.0]
    return 2.0 - x1 * x2 * x3, g, [x1 + 2.0 * x2 + 2.0 * x3 - x4], [[1.0, 2.0, 2.0, -1.0]]


@problem(
    "HS42", [1, 1, 1, 1], -10, 10, [EQ, EQ], 28.0 - 10.0 * SQRT2,
    [2, 2, 0.6 * SQRT2, 0.8 * SQRT2],
    "HS 42: sum (x_i - i)^2 s.t. x1 = 2, x3^2 + x4^2 = 2; box: |x| <= 10; "
    "published f* = 28 - 10 sqrt 2",
)  # fmt: skip
def hs42(x):
    shift = x - np.arange(1.0, 5.0)
    c = [x[0] - 2.0, x[2] ** 2 + x[3] ** 2 - 2.0]
    J = [[1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 2.0 * x[2], 2.0 * x[3]]]
    return float(shift @ shift), 2.0 * shift, c, J


def hs46_77(x):
    """Objective of HS 46 without its first term, shared by HS 77."""
    x1, x2, x3, x4, x5 = x
    f = (x3 - 1.0) ** 2 + (x4 - 1.0) ** 4 + (x5 - 1.0) ** 6
    g = np.array([0.0, 0.0, 2.0 * (x3 - 1.0), 4.0 * (x4 - 1.0) ** 3, 6.0 * (x5 - 1.0) ** 5])
    return f, g


@problem(
    "HS46", [0.5 * SQRT2, 1.75, 0.5, 2, 2], -10, 10, [EQ, EQ], 0.0, [1, 1, 1, 1, 1],
    "HS 46: (x1 - x2)^2 + (x3 - 1)^2 + (x4 - 1)^4 + (x5 - 1)^6 s.t. "
    "x1^2 x4 + sin(x4 - x5) = 1, x2 + x3^4 x4^2 = 2; box: |x| <= 10; published f* = 0",
)  # fmt: skip
def hs46(x):
    x1, x2, x3, x4, x5 = x
    f, g = hs46_77(x)
    f += (x1 - x2) ** 2
    g[0] += 2.0 * (x1 - x2)
    g[1] -= 2.0 * (x1 - x2)
    s = math.cos(x4 - x5)
    c = [x1**2 * x4 + math.sin(x4 - x5) - 1.0, x2 + x3**4 * x4**2 - 2.0]
    J = [
        [2.0 * x1 * x4, 0.0, 0.0, x1**2 + s, -s],
        [0.0, 1.0, 4.0 * x3**3 * x4**2, 2.0 * x3**4 * x4, 0.0],
    ]
    return f, g, c, J


@problem(
    "HS47", [2, SQRT2, -1, 2 - SQRT2, 0.5], -5, 5, [EQ, EQ, EQ], -0.0267141826939,
    [0.6770043948, 0.7260894726, 1.2154912143, 1.7513294194, 1.4770952858],
    "HS 47: (x1 - x2)^2 + (x2 - x3)^3 + (x3 - x4)^4 + (x4 - x5)^4 s.t. "
    "x1 + x2^2 + x3^3 = 3, x2 - x3^2 + x4 = 1, x1 x5 = 1; box: |x| <= 5; "
    "published f* = 0 at (1, ..., 1), a KKT point but no minimum: along the feasible "
    "direction (t, t, -t, ...) f falls like 8 t^3",
)  # fmt: skip
def hs47(x):
    x1, x2, x3, x4, x5 = x
    f = (x1 - x2) ** 2 + (x2 - x3) ** 3 + (x3 - x4) ** 4 + (x4 - x5) ** 4
    a, b, d, e = 2.0 * (x1 - x2), 3.0 * (x2 - x3) ** 2, 4.0 * (x3 - x4) ** 3, 4.0 * (x4 - x5) ** 3
    g = [a, -a + b, -b + d, -d + e, -e]
    c = [x1 + x2**2 + x3**3 - 3.0, x2 - x3**2 + x4 - 1.0, x1 * x5 - 1.0]
    J = [
        [1.0, 2.0 * x2, 3.0 * x3**2, 0.0, 0.0],
        [0.0, 1.0, -2.0 * x3, 1.0, 0.0],
        [x5, 0.0, 0.0, 0.0, x1],
    ]
    return f, g, c, J


@problem(
    "HS48", [3, 5, -3, 2, -2], -10, 10, [EQ, EQ], 0.0, [1, 1, 1, 1, 1],
    "HS 48: (x1 - 1)^2 + (x2 - x3)^2 + (x4 - x5)^2 s.t. sum x = 5, "
    "x3 - 2 (x4 + x5) = -3; box: |x| <= 10; published f* = 0",
)  # fmt: skip
def hs48(x):
    x1, x2, x3, x4, x5 = x
    f = (x1 - 1.0) ** 2 + (x2 - x3) ** 2 + (x4 - x5) ** 2
    g = [2.0 * (x1 - 1.0), 2.0 * (x2 - x3), -2.0 * (x2 - x3), 2.0 * (x4 - x5), -2.0 * (x4 - x5)]
    A = np.array([[1.0, 1.0, 1.0, 1.0, 1.0], [0.0, 0.0, 1.0, -2.0, -2.0]])
    return f, g, A @ x - [5.0, -3.0], A


@problem(
    "HS49", [10, 7, 2, -3, 0.8], -20, 20, [EQ, EQ], 0.0, [1, 1, 1, 1, 1],
    "HS 49: (x1 - x2)^2 + (x3 - 1)^2 + (x4 - 1)^4 + (x5 - 1)^6 s.t. "
    "x1 + x2 + x3 + 4 x4 = 7, x3 + 5 x5 = 6; box: |x| <= 20; published f* = 0",
)  # fmt: skip
def hs49(x):
    x1, x2 = x[0], x[1]
    f, g = hs46_77(x)
    f += (x1 - x2) ** 2
    g[0] += 2.0 * (x1 - x2)
    g[1] -= 2.0 * (x1 - x2)
    A = np.array([[1.0, 1.0, 1.0, 4.0, 0.0], [0.0, 0.0, 1.0, 0.0, 5.0]])
    return f, g, A @ x - [7.0, 6.0], A


@problem(
    "HS50", [35, -31, 11, 5, -5], -50, 50, [EQ, EQ, EQ], 0.0, [1, 1, 1, 1, 1],
    "HS 50: (x1 - x2)^2 + (x2 - x3)^2 + (x3 - x4)^4 + (x4 - x5)^2 s.t. three linear "
    "equalities; box: |x| <= 50; published f* = 0",
)  # fmt: skip
def hs50(x):
    x1, x2, x3, x4, x5 = x
    f = (x1 - x2) ** 2 + (x2 - x3) ** 2 + (x3 - x4) ** 4 + (x4 - x5) ** 2
    a, b, d, e = 2.0 * (x1 - x2), 2.0 * (x2 - x3), 4.0 * (x3 - x4) ** 3, 2.0 * (x4 - x5)
    g = [a, -a + b, -b + d, -d + e, -e]
    A = np.array([[1.0, 2.0, 3.0, 0.0, 0.0], [0.0, 1.0, 2.0, 3.0, 0.0], [0.0, 0.0, 1.0, 2.0, 3.0]])
    return f, g, A @ x - 6.0, A


def hs51_objective(x):
    """(x1 - x2)^2 + (x2 + x3 - 2)^2 + (x4 - 1)^2 + (x5 - 1)^2 (HS 51 and HS 53)."""
    x1, x2, x3, x4, x5 = x
    f = (x1 - x2) ** 2 + (x2 + x3 - 2.0) ** 2 + (x4 - 1.0) ** 2 + (x5 - 1.0) ** 2
    a, b = 2.0 * (x1 - x2), 2.0 * (x2 + x3 - 2.0)
    return f, [a, -a + b, b, 2.0 * (x4 - 1.0), 2.0 * (x5 - 1.0)]


HS52_A = np.array(
    [[1.0, 3.0, 0.0, 0.0, 0.0], [0.0, 0.0, 1.0, 1.0, -2.0], [0.0, 1.0, 0.0, 0.0, -1.0]]
)


@problem(
    "HS51", [2.5, 0.5, 2, -1, 0.5], -10, 10, [EQ, EQ, EQ], 0.0, [1, 1, 1, 1, 1],
    "HS 51: (x1 - x2)^2 + (x2 + x3 - 2)^2 + (x4 - 1)^2 + (x5 - 1)^2 s.t. x1 + 3 x2 = 4, "
    "x3 + x4 = 2 x5, x2 = x5; box: |x| <= 10; published f* = 0",
)  # fmt: skip
def hs51(x):
    return *hs51_objective(x), HS52_A @ x - [4.0, 0.0, 0.0], HS52_A


@problem(
    "HS52", [2, 2, 2, 2, 2], -10, 10, [EQ, EQ, EQ], 1859.0 / 349.0,
    np.array([-33, 11, 180, -158, 11]) / 349.0,
    "HS 52: (4 x1 - x2)^2 + (x2 + x3 - 2)^2 + (x4 - 1)^2 + (x5 - 1)^2 s.t. x1 + 3 x2 = 0, "
    "x3 + x4 = 2 x5, x2 = x5; box: |x| <= 10; published f* = 1859/349",
)  # fmt: skip
def hs52(x):
    x1, x2, x3, x4, x5 = x
    f = (4.0 * x1 - x2) ** 2 + (x2 + x3 - 2.0) ** 2 + (x4 - 1.0) ** 2 + (x5 - 1.0) ** 2
    a, b = 2.0 * (4.0 * x1 - x2), 2.0 * (x2 + x3 - 2.0)
    g = [4.0 * a, -a + b, b, 2.0 * (x4 - 1.0), 2.0 * (x5 - 1.0)]
    return f, g, HS52_A @ x, HS52_A


@problem(
    "HS53", [2, 2, 2, 2, 2], -10, 10, [EQ, EQ, EQ], 176.0 / 43.0,
    np.array([-33, 11, 27, -5, 11]) / 43.0,
    "HS 53: the objective of HS 51 with the constraints of HS 52 and -10 <= x <= 10; "
    "published f* = 176/43",
)  # fmt: skip
def hs53(x):
    return *hs51_objective(x), HS52_A @ x, HS52_A


HS55_A = np.array(
    [
        [1.0, 2.0, 0.0, 0.0, 5.0, 0.0],
        [1.0, 1.0, 1.0, 0.0, 0.0, 0.0],
        [0.0, 0.0, 0.0, 1.0, 1.0, 1.0],
        [1.0, 0.0, 0.0, 1.0, 0.0, 0.0],
        [0.0, 1.0, 0.0, 0.0, 1.0, 0.0],
        [0.0, 0.0, 1.0, 0.0, 0.0, 1.0],
    ]
)


@problem(
    "HS55", [1, 2, 0, 0, 0, 2], 0, [1, 10, 10, 1, 10, 10], [EQ] * 6, 19.0 / 3.0,
    [0, 4 / 3, 5 / 3, 1, 2 / 3, 1 / 3],
    "HS 55: x1 + 2 x2 + 4 x5 + exp(x1 x4) s.t. six linear equalities (one of them "
    "redundant), x >= 0, x1, x4 <= 1; box: x <= 10; published f* = 19/3",
)  # fmt: skip
def hs55(x):
    x1, x2, x3, x4, x5, x6 = x
    e = math.exp(x1 * x4)
    g = [1.0 + x4 * e, 2.0, 0.0, x1 * e, 4.0, 0.0]
    return x1 + 2.0 * x2 + 4.0 * x5 + e, g, HS55_A @ x - [6, 3, 2, 1, 2, 2], HS55_A


HS56_A = math.asin(math.sqrt(1.0 / 4.2))
HS56_B = math.asin(math.sqrt(5.0 / 7.2))


@problem(
    "HS56", [1, 1, 1, HS56_A, HS56_A, HS56_A, HS56_B], [-10, -10, -10, -4, -4, -4, -4],
    [10, 10, 10, 4, 4, 4, 4], [EQ] * 4, -3.456,
    [2.4, 1.2, 1.2, math.asin(math.sqrt(4 / 7)), math.asin(math.sqrt(2 / 7)),
     math.asin(math.sqrt(2 / 7)), math.pi / 2],
    "HS 56: -x1 x2 x3 s.t. x_i = 4.2 sin^2 x_{i+3} (i = 1..3), x1 + 2 x2 + 2 x3 = "
    "7.2 sin^2 x7; box: |x_i| <= 10, |angles| <= 4; published f* = -3.456",
)  # fmt: skip
def hs56(x):
    x1, x2, x3 = x[:3]
    s, d = np.sin(x[3:]) ** 2, np.sin(2.0 * x[3:])  # d sin^2(t) / dt = sin 2t
    g = [-x2 * x3, -x1 * x3, -x1 * x2, 0.0, 0.0, 0.0, 0.0]
    c = [x1 - 4.2 * s[0], x2 - 4.2 * s[1], x3 - 4.2 * s[2], x1 + 2.0 * x2 + 2.0 * x3 - 7.2 * s[3]]
    J = np.zeros((4, 7))
    J[:3, :3] = np.eye(3)
    J[3, :3] = [1.0, 2.0, 2.0]
    J[[0, 1, 2], [3, 4, 5]] = -4.2 * d[:3]
    J[3, 6] = -7.2 * d[3]
    return -x1 * x2 * x3, g, c, J


@problem(
    "HS60", [2, 2, 2], -10, 10, [EQ], 0.0325682002551,
    [1.1048590197, 1.1966741822, 1.5352622603],
    "HS 60: (x1 - 1)^2 + (x1 - x2)^2 + (x2 - x3)^4 s.t. x1 (1 + x2^2) + x3^4 = "
    "4 + 3 sqrt 2, |x| <= 10; published f* = 0.0325682003",
)  # fmt: skip
def hs60(x):
    x1, x2, x3 = x
    f = (x1 - 1.0) ** 2 + (x1 - x2) ** 2 + (x2 - x3) ** 4
    a, b = 2.0 * (x1 - x2), 4.0 * (x2 - x3) ** 3
    g = [2.0 * (x1 - 1.0) + a, -a + b, -b]
    c = [x1 * (1.0 + x2**2) + x3**4 - 4.0 - 3.0 * SQRT2]
    return f, g, c, [[1.0 + x2**2, 2.0 * x1 * x2, 4.0 * x3**3]]


@problem(
    "HS61", [0, 0, 0], -10, 10, [EQ, EQ], -143.646142198,
    [5.3267701356, -2.1189986322, 3.2104642254],
    "HS 61: 4 x1^2 + 2 x2^2 + 2 x3^2 - 33 x1 + 16 x2 - 24 x3 s.t. 3 x1 - 2 x2^2 = 7, "
    "4 x1 - x3^2 = 11; box: |x| <= 10; published f* = -143.6461422",
)  # fmt: skip
def hs61(x):
    x1, x2, x3 = x
    f = 4.0 * x1**2 + 2.0 * x2**2 + 2.0 * x3**2 - 33.0 * x1 + 16.0 * x2 - 24.0 * x3
    g = [8.0 * x1 - 33.0, 4.0 * x2 + 16.0, 4.0 * x3 - 24.0]
    c = [3.0 * x1 - 2.0 * x2**2 - 7.0, 4.0 * x1 - x3**2 - 11.0]
    return f, g, c, [[3.0, -4.0 * x2, 0.0], [4.0, 0.0, -2.0 * x3]]


@problem(
    "HS62", [0.7, 0.2, 0.1], 0, 1, [EQ], -26272.5144873,
    [0.6178126902, 0.3282022231, 0.0539850867],
    "HS 62: a sum of logarithms (a three-stage process) s.t. x1 + x2 + x3 = 1, "
    "0 <= x <= 1; published f* = -26272.51448",
)  # fmt: skip
def hs62(x):
    x1, x2, x3 = x
    a, b = x1 + x2 + x3 + 0.03, 0.09 * x1 + x2 + x3 + 0.03
    c, d = x2 + x3 + 0.03, 0.07 * x2 + x3 + 0.03
    e, h = x3 + 0.03, 0.13 * x3 + 0.03
    k = -32.174
    f = k * (
        255.0 * math.log(a / b) + 280.0 * math.log(c / d) + 290.0 * math.log(e / h)
    )  # fmt: skip
    t1 = 255.0 * (1.0 / a - 1.0 / b)
    t2 = 280.0 * (1.0 / c - 1.0 / d)
    g = [
        k * 255.0 * (1.0 / a - 0.09 / b),
        k * (t1 + 280.0 * (1.0 / c - 0.07 / d)),
        k * (t1 + t2 + 290.0 * (1.0 / e - 0.13 / h)),
    ]
    return f, g, [x1 + x2 + x3 - 1.0], [[1.0, 1.0, 1.0]]


@problem(
    "HS63", [2, 2, 2], 0, 10, [EQ, EQ], 961.71517213,
    [3.5121213419, 0.2169879415, 3.5521711548],
    "HS 63: 1000 - x1^2 - 2 x2^2 - x3^2 - x1 x2 - x1 x3 s.t. 8 x1 + 14 x2 + 7 x3 = 56, "
    "|x|^2 = 25, x >= 0; box: x <= 10; published f* = 961.7151721",
)  # fmt: skip
def hs63(x):
    x1, x2, x3 = x
    f = 1000.0 - x1**2 - 2.0 * x2**2 - x3**2 - x1 * x2 - x1 * x3
    g = [-2.0 * x1 - x2 - x3, -4.0 * x2 - x1, -2.0 * x3 - x1]
    c = [8.0 * x1 + 14.0 * x2 + 7.0 * x3 - 56.0, float(x @ x) - 25.0]
    return f, g, c, [[8.0, 14.0, 7.0], 2.0 * x]


def hs77_79_objective(x):
    """(x1 - 1)^2 + (x1 - x2)^2 + (x2 - x3)^2 + (x3 - x4)^4 + (x4 - x5)^4 (HS 79)."""
    x1, x2, x3, x4, x5 = x
    f = (x1 - 1.0) ** 2 + (x1 - x2) ** 2 + (x2 - x3) ** 2 + (x3 - x4) ** 4 + (x4 - x5) ** 4
    a, b, d, e = 2.0 * (x1 - x2), 2.0 * (x2 - x3), 4.0 * (x3 - x4) ** 3, 4.0 * (x4 - x5) ** 3
    return f, [2.0 * (x1 - 1.0) + a, -a + b, -b + d, -d + e, -e]


@problem(
    "HS77", [2, 2, 2, 2, 2], -10, 10, [EQ, EQ], 0.24150512879,
    [1.1661721897, 1.1821113888, 1.3802570431, 1.5060362736, 0.610920196],
    "HS 77: (x1 - 1)^2 + (x1 - x2)^2 + (x3 - 1)^2 + (x4 - 1)^4 + (x5 - 1)^6 s.t. "
    "x1^2 x4 + sin(x4 - x5) = 2 sqrt 2, x2 + x3^4 x4^2 = 8 + sqrt 2; box: |x| <= 10; "
    "published f* = 0.24150513",
)  # fmt: skip
def hs77(x):
    x1, x2, x3, x4, x5 = x
    f, g = hs46_77(x)
    f += (x1 - 1.0) ** 2 + (x1 - x2) ** 2
    g[0] += 2.0 * (x1 - 1.0) + 2.0 * (x1 - x2)
    g[1] -= 2.0 * (x1 - x2)
    s = math.cos(x4 - x5)
    c = [x1**2 * x4 + math.sin(x4 - x5) - 2.0 * SQRT2, x2 + x3**4 * x4**2 - 8.0 - SQRT2]
    J = [
        [2.0 * x1 * x4, 0.0, 0.0, x1**2 + s, -s],
        [0.0, 1.0, 4.0 * x3**3 * x4**2, 2.0 * x3**4 * x4, 0.0],
    ]
    return f, g, c, J


def hs78_constraints(x):
    """|x|^2 = 10, x2 x3 = 5 x4 x5, x1^3 + x2^3 = -1 (HS 78, 80, 81)."""
    x1, x2, x3, x4, x5 = x
    c = [float(x @ x) - 10.0, x2 * x3 - 5.0 * x4 * x5, x1**3 + x2**3 + 1.0]
    J = [
        2.0 * x,
        [0.0, x3, x2, -5.0 * x5, -5.0 * x4],
        [3.0 * x1**2, 3.0 * x2**2, 0.0, 0.0, 0.0],
    ]
    return c, J


def product_gradient(x):
    return np.array([np.prod(np.delete(x, i)) for i in range(x.shape[0])])


HS78_X = [-1.7171435704, 1.5957096902, 1.8272457529, -0.7636430782, -0.7636430782]


@problem(
    "HS78", [-2, 1.5, 2, -1, -1], -10, 10, [EQ, EQ, EQ], -2.91970040896,
    HS78_X,
    "HS 78: x1 x2 x3 x4 x5 s.t. |x|^2 = 10, x2 x3 = 5 x4 x5, x1^3 + x2^3 = -1; "
    "box: |x| <= 10; published f* = -2.91970041",
)  # fmt: skip
def hs78(x):
    return float(np.prod(x)), product_gradient(x), *hs78_constraints(x)


@problem(
    "HS79", [2, 2, 2, 2, 2], -10, 10, [EQ, EQ, EQ], 0.0787768208711,
    [1.1911274563, 1.3626031654, 1.4728179313, 1.6350166182, 1.6790814362],
    "HS 79: (x1 - 1)^2 + (x1 - x2)^2 + (x2 - x3)^2 + (x3 - x4)^4 + (x4 - x5)^4 s.t. "
    "x1 + x2^2 + x3^3 = 2 + 3 sqrt 2, x2 - x3^2 + x4 = -2 + 2 sqrt 2, x1 x5 = 2; "
    "box: |x| <= 10; published f* = 0.0787768209",
)  # fmt: skip
def hs79(x):
    x1, x2, x3, x4, x5 = x
    c = [
        x1 + x2**2 + x3**3 - 2.0 - 3.0 * SQRT2,
        x2 - x3**2 + x4 + 2.0 - 2.0 * SQRT2,
        x1 * x5 - 2.0,
    ]
    J = [
        [1.0, 2.0 * x2, 3.0 * x3**2, 0.0, 0.0],
        [0.0, 1.0, -2.0 * x3, 1.0, 0.0],
        [x5, 0.0, 0.0, 0.0, x1],
    ]
    return *hs77_79_objective(x), c, J


@problem(
    "HS80", [-2, 2, 2, -1, -1], [-2.3, -2.3, -3.2, -3.2, -3.2], [2.3, 2.3, 3.2, 3.2, 3.2],
    [EQ, EQ, EQ], 0.0539498477703, HS78_X,
    "HS 80: exp(x1 x2 x3 x4 x5) s.t. the constraints of HS 78 and its published box; "
    "published f* = 0.0539498478",
)  # fmt: skip
def hs80(x):
    e = math.exp(float(np.prod(x)))
    return e, e * product_gradient(x), *hs78_constraints(x)


@problem(
    "HS81", [-2, 2, 2, -1, -1], [-2.3, -2.3, -3.2, -3.2, -3.2], [2.3, 2.3, 3.2, 3.2, 3.2],
    [EQ, EQ, EQ], 0.0539498477703, HS78_X,
    "HS 81: exp(x1 x2 x3 x4 x5) - (x1^3 + x2^3 + 1)^2 / 2 s.t. the constraints of HS 78 "
    "and the box of HS 80; published f* = 0.0539498478",
)  # fmt: skip
def hs81(x):
    x1, x2 = x[0], x[1]
    e = math.exp(float(np.prod(x)))
    q = x1**3 + x2**3 + 1.0
    g = e * product_gradient(x)
    g[0] -= 3.0 * x1**2 * q
    g[1] -= 3.0 * x2**2 * q
    return e - 0.5 * q**2, g, *hs78_constraints(x)


HS111_C = np.array(
    [-6.089, -17.164, -34.054, -5.914, -24.721, -14.986, -24.100, -10.708, -26.662, -22.179]
)
# The three balances of HS 111 and HS 112: B @ w = (2, 1, 1) with w = exp(x) or x.
HS111_B = np.array(
    [
        [1.0, 2.0, 2.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0],
        [0.0, 0.0, 0.0, 1.0, 2.0, 1.0, 1.0, 0.0, 0.0, 0.0],
        [0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 1.0, 2.0, 1.0],
    ]
)
HS111_RHS = np.array([2.0, 1.0, 1.0])


@problem(
    "HS111", np.full(10, -2.3), -100, 100, [EQ] * 3, -47.7610908594,
    [-3.2023116011, -1.9123665976, -0.244426747, -6.5611772124, -0.723097964,
     -7.2742322673, -3.5972373996, -4.0203167139, -3.2883768949, -2.3343717441],
    "HS 111: chemical equilibrium in exponential variables, sum exp(x_j) (c_j + x_j - "
    "ln sum exp(x_k)) s.t. three balances, |x| <= 100; published f* = -47.76109026",
)  # fmt: skip
def hs111(x):
    e = np.exp(x)
    terms = e * (HS111_C + x - math.log(float(np.sum(e))))
    # d/dx_i of sum_j e_j (c_j + x_j - ln S) is e_i (c_i + x_i - ln S): the e_i from
    # the x_i term cancels the e_i from the logarithm.
    return float(np.sum(terms)), terms, HS111_B @ e - HS111_RHS, HS111_B * e


@problem(
    "HS112", np.full(10, 0.1), 1e-6, 10, [EQ] * 3, -47.7610908594,
    [4.0668086545e-02, 1.4773035505e-01, 7.8315335397e-01, 1.4142200995e-03,
     4.8524664850e-01, 6.9317192675e-04, 2.7399310972e-02, 1.7947279531e-02,
     3.7314366022e-02, 9.6871323487e-02],
    "HS 112: the chemical equilibrium of HS 111 in the mole numbers, sum x_j (c_j + "
    "ln(x_j / sum x)) s.t. three balances, x >= 1e-6; box: x <= 10; "
    "the optimum is HS 111's, x_j = exp(y_j)",
)  # fmt: skip
def hs112(x):
    logs = HS111_C + np.log(x / float(np.sum(x)))
    # d/dx_i of sum_j x_j (c_j + ln x_j - ln S) is c_i + ln(x_i / S) + 1 - 1.
    return float(x @ logs), logs, HS111_B @ x - HS111_RHS, HS111_B


# ------------------------------------------- equalities with inequalities and ranges


@problem(
    "HS14", [2, 2], -10, 10, [GE, EQ], 9.0 - 23.0 * SQRT7 / 8.0,
    [0.5 * (SQRT7 - 1.0), 0.25 * (SQRT7 + 1.0)],
    "HS 14: (x1 - 2)^2 + (x2 - 1)^2 s.t. 1 - x1^2 / 4 - x2^2 >= 0, x1 - 2 x2 + 1 = 0; "
    "box: |x| <= 10; published f* = 9 - 23 sqrt 7 / 8",
)  # fmt: skip
def hs14(x):
    x1, x2 = x
    f = (x1 - 2.0) ** 2 + (x2 - 1.0) ** 2
    c = [1.0 - 0.25 * x1**2 - x2**2, x1 - 2.0 * x2 + 1.0]
    return f, [2.0 * (x1 - 2.0), 2.0 * (x2 - 1.0)], c, [[-0.5 * x1, -2.0 * x2], [1.0, -2.0]]


@problem(
    "HS32", [0.1, 0.7, 0.2], 0, 10, [GE, EQ], 1.0, [0, 0, 1],
    "HS 32: (x1 + 3 x2 + x3)^2 + 4 (x1 - x2)^2 s.t. 6 x2 + 4 x3 - x1^3 - 3 >= 0, "
    "x1 + x2 + x3 = 1, x >= 0; box: x <= 10; published f* = 1",
)  # fmt: skip
def hs32(x):
    x1, x2, x3 = x
    s = 2.0 * (x1 + 3.0 * x2 + x3)
    f = (x1 + 3.0 * x2 + x3) ** 2 + 4.0 * (x1 - x2) ** 2
    g = [s + 8.0 * (x1 - x2), 3.0 * s - 8.0 * (x1 - x2), s]
    c = [6.0 * x2 + 4.0 * x3 - x1**3 - 3.0, x1 + x2 + x3 - 1.0]
    return f, g, c, [[-3.0 * x1**2, 6.0, 4.0], [1.0, 1.0, 1.0]]


@problem(
    "HS71", [1, 5, 5, 1], 1, 5, [GE, EQ], 17.0140172891,
    [1, 4.7429996861, 3.8211499204, 1.379408302],
    "HS 71: x1 x4 (x1 + x2 + x3) + x3 s.t. x1 x2 x3 x4 >= 25, |x|^2 = 40, 1 <= x <= 5; "
    "published f* = 17.0140173",
)  # fmt: skip
def hs71(x):
    x1, x2, x3, x4 = x
    s = x1 + x2 + x3
    f = x1 * x4 * s + x3
    g = [x4 * (s + x1), x1 * x4, x1 * x4 + 1.0, x1 * s]
    c = [x1 * x2 * x3 * x4 - 25.0, float(x @ x) - 40.0]
    return f, g, c, [product_gradient(x), 2.0 * x]


@problem(
    "HS73", [1, 1, 1, 1], 0, 10, [GE, GE, EQ], 29.8943781588,
    [0.6355215687, 0.0, 0.3127018807, 0.0517765506],
    "HS 73: cattle feed, linear cost s.t. a linear and a chance constraint (>= 0), "
    "sum x = 1, x >= 0; box: x <= 10; published f* = 29.894378",
)  # fmt: skip
def hs73(x):
    x1, x2, x3, x4 = x
    w = np.array([0.28, 0.19, 20.5, 0.62])
    r = math.sqrt(float(w @ (x * x)))
    a = np.array([12.0, 11.9, 41.8, 52.1])
    c = [
        2.3 * x1 + 5.6 * x2 + 11.1 * x3 + 1.3 * x4 - 5.0,
        float(a @ x) - 21.0 - 1.645 * r,
        float(np.sum(x)) - 1.0,
    ]
    J = [[2.3, 5.6, 11.1, 1.3], a - 1.645 * w * x / r, [1.0, 1.0, 1.0, 1.0]]
    return 24.55 * x1 + 26.75 * x2 + 39.0 * x3 + 40.5 * x4, [24.55, 26.75, 39.0, 40.5], c, J


def hs74_75(x, a):
    """Objective and constraints of HS 74 (a = 0.55) and HS 75 (a = 0.48): the range
    |x4 - x3| <= a as one row, then three equalities of a power network."""
    x1, x2, x3, x4 = x
    f = 3.0 * x1 + 1e-6 * x1**3 + 2.0 * x2 + 2e-6 / 3.0 * x2**3
    g = [3.0 + 3e-6 * x1**2, 2.0 + 2e-6 * x2**2, 0.0, 0.0]
    s1, s2 = math.sin(-x3 - 0.25), math.sin(-x4 - 0.25)
    k1, k2 = math.cos(-x3 - 0.25), math.cos(-x4 - 0.25)
    s3, s4 = math.sin(x3 - 0.25), math.sin(x3 - x4 - 0.25)
    k3, k4 = math.cos(x3 - 0.25), math.cos(x3 - x4 - 0.25)
    s5, s6 = math.sin(x4 - 0.25), math.sin(x4 - x3 - 0.25)
    k5, k6 = math.cos(x4 - 0.25), math.cos(x4 - x3 - 0.25)
    c = [
        x4 - x3,
        1000.0 * (s1 + s2) + 894.8 - x1,
        1000.0 * (s3 + s4) + 894.8 - x2,
        1000.0 * (s5 + s6) + 1294.8,
    ]
    J = [
        [0.0, 0.0, -1.0, 1.0],
        [-1.0, 0.0, -1000.0 * k1, -1000.0 * k2],
        [0.0, -1.0, 1000.0 * (k3 + k4), -1000.0 * k4],
        [0.0, 0.0, -1000.0 * k6, 1000.0 * (k5 + k6)],
    ]
    return f, g, c, J


@problem(
    "HS74", [0, 0, 0, 0], [0, 0, -0.55, -0.55], [1200, 1200, 0.55, 0.55],
    [(-0.55, 0.55), EQ, EQ, EQ], 5126.4981096,
    [679.94531983, 1026.0671326, 0.11887636451, -0.3962335532],
    "HS 74: cubic cost of two generators s.t. -0.55 <= x4 - x3 <= 0.55 (a range) and "
    "three power balances (equalities); published f* = 5126.4981",
)  # fmt: skip
def hs74(x):
    return hs74_75(x, 0.55)


@problem(
    "HS75", [0, 0, 0, 0], [0, 0, -0.48, -0.48], [1200, 1200, 0.48, 0.48],
    [(-0.48, 0.48), EQ, EQ, EQ], 5174.41269538,
    [776.15902659, 925.19513847, 0.051108928538, -0.42889107146],
    "HS 75: HS 74 with the tighter range -0.48 <= x4 - x3 <= 0.48 and box; "
    "published f* = 5174.4129",
)  # fmt: skip
def hs75(x):
    return hs74_75(x, 0.48)


BY_NAME = {p.name: p for p in PROBLEMS}


def scipy_constraints(p, values=None, jacobian=None):
    """The constraints of p for SciPy's SLSQP: the equalities as 'eq', each other
    finite limit as one 'ineq' row; values(x) and jacobian(x) give the constraint
    values and their Jacobian (by default p.evaluate's)."""
    if values is None:
        values = lambda x: p.evaluate(x)[2]  # noqa: E731
    if jacobian is None:
        jacobian = lambda x: p.evaluate(x)[3]  # noqa: E731
    eq = np.flatnonzero(p.fmin == p.fmax)
    rows, signs, limits = p.split_rows()
    keep = ~np.isin(rows, eq)
    rows, signs, limits = rows[keep], signs[keep], limits[keep]
    cons = []
    if eq.size:
        cons.append(
            dict(
                type="eq",
                fun=lambda x: values(x)[eq] - p.fmax[eq],
                jac=lambda x: jacobian(x)[eq],
            )
        )
    if rows.size:
        cons.append(
            dict(
                type="ineq",
                fun=lambda x: -signs * (values(x)[rows] - limits),
                jac=lambda x: -signs[:, None] * jacobian(x)[rows],
            )
        )
    return cons


def verify(starts=30, seed=0):
    """Re-computes every optimum by SLSQP from the start, the recorded point and random
    points of the box; prints the best feasible point and the recorded point's KKT residual."""

    def report(p, f, x, gap):
        return (
            f"{p.name:6s} recorded {p.f_opt:.12g}  found {f:.12g}  gap {gap:.1e}  "
            f"kkt(found) {kkt_residual(p, x):.1e}  kkt(recorded) {kkt_residual(p, p.x_opt):.1e} "
            f"viol(recorded) {p.violation(p.x_opt):.1e}  x {point_text(x)}"
        )

    verify_optima(PROBLEMS, scipy_constraints, report, starts, seed)


if __name__ == "__main__":
    main(
        PROBLEMS,
        verify,
        lambda p: (
            f"{p.name:6s} n={p.n:3d} m={p.m:3d} (eq {p.equalities}, ranges {p.ranges}, "
            f"ineq {p.inequalities}) f*={p.f_opt:.10g}  {p.source}"
        ),
    )
