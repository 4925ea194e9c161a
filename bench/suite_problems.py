"""Smooth test problems with bounds and inequality constraints, with analytic gradients.

Every problem is stated in the driver's convention: minimise f0(x) subject to
f_i(x) <= 0 (i = 1..m) and xmin <= x <= xmax, with
``evaluate(x) -> (f0, df0dx, fval, dfdx)``, ``dfdx`` of shape (m, n).
Constraints published as g(x) >= 0 appear as f_i = -g(x); a double-sided
constraint lo <= u(x) <= hi as the two rows u - hi and lo - u.

The Hock-Schittkowski problems (W. Hock, K. Schittkowski, Test Examples for
Nonlinear Programming Codes, 1981) are those of the collection that have only
bounds and inequality constraints, in their published scaling, with their
published starting points. Where the published bounds leave a variable free,
the box here is a finite one that holds the start and the optimum (noted per
problem); where the published start lies outside the published bounds, the
start is its projection onto the box (noted). The engineering designs are the
continuous versions common in the literature.

``f_opt`` and ``x_opt`` are the optimum as re-computed here (``python
bench/suite_problems.py --verify``: SciPy's SLSQP from the start and from
random points of the box, polished, with the KKT residual of the best point);
the note of each problem gives the published value.
"""

import math
from dataclasses import dataclass

import numpy as np
from problem_checks import BoxProblem, kkt_residual, main, make, point_text
from problem_checks import verify as verify_optima

SQRT2 = math.sqrt(2.0)
SQRT3 = math.sqrt(3.0)


@dataclass
class Problem(BoxProblem):
    """A problem whose every constraint holds as f_i(x) <= 0."""

    m: int = 0

    def constraint_excess(self, fval):
        return (np.max(fval, initial=0.0),)

    def active_columns(self, fval, dfdx, active_tol):
        return [dfdx[i] for i in range(self.m) if fval[i] >= -active_tol]


PROBLEMS = []


def problem(name, x0, xmin, xmax, f_opt, x_opt, source):
    """Registers a problem whose function maps x to (f0, df0dx, fval, dfdx)."""

    def register(function):
        p = make(Problem, function, name, source, x0, xmin, xmax, f_opt, x_opt)
        p.m = p.evaluate(p.x0)[2].shape[0]
        PROBLEMS.append(p)
        return function

    return register


def none(n):
    return np.zeros(0), np.zeros((0, n))


def rosenbrock(x):
    f = 100.0 * (x[1] - x[0] ** 2) ** 2 + (1.0 - x[0]) ** 2
    g = [-400.0 * x[0] * (x[1] - x[0] ** 2) - 2.0 * (1.0 - x[0]), 200.0 * (x[1] - x[0] ** 2)]
    return f, np.array(g)


# ---------------------------------------------------------------- bounds only


@problem(
    "HS1", [-2, 1], [-10, -1.5], [10, 10], 0.0, [1, 1],
    "HS 1: Rosenbrock, x2 >= -1.5; box: |x| <= 10; published f* = 0",
)  # fmt: skip
def hs1(x):
    return (*rosenbrock(x), *none(2))


@problem(
    "HS2", [-2, 1.5], [-10, 1.5], [10, 10], 0.0504261879, [1.224370749, 1.5],
    "HS 2: Rosenbrock, x2 >= 1.5; start (-2, 1) projected; box: |x| <= 10; "
    "published f* = 0.0504261879; a local minimum 4.9412 at (-1.2210, 1.5)",
)  # fmt: skip
def hs2(x):
    return (*rosenbrock(x), *none(2))


@problem(
    "HS3", [10, 1], [-20, 0], [20, 20], 0.0, [0, 0],
    "HS 3: x2 + 1e-5 (x2 - x1)^2, x2 >= 0; box: |x| <= 20; published f* = 0",
)  # fmt: skip
def hs3(x):
    f = x[1] + 1e-5 * (x[1] - x[0]) ** 2
    g = [-2e-5 * (x[1] - x[0]), 1.0 + 2e-5 * (x[1] - x[0])]
    return f, np.array(g), *none(2)


@problem(
    "HS4", [1.125, 0.125], [1, 0], [10, 10], 8.0 / 3.0, [1, 0],
    "HS 4: (x1 + 1)^3 / 3 + x2, x1 >= 1, x2 >= 0; box: x <= 10; published f* = 8/3",
)  # fmt: skip
def hs4(x):
    return (x[0] + 1.0) ** 3 / 3.0 + x[1], np.array([(x[0] + 1.0) ** 2, 1.0]), *none(2)


@problem(
    "HS5", [0, 0], [-1.5, -3], [4, 3], -0.5 * SQRT3 - math.pi / 3,
    [0.5 - math.pi / 3, -0.5 - math.pi / 3],
    "HS 5: sin(x1 + x2) + (x1 - x2)^2 - 1.5 x1 + 2.5 x2 + 1 in its box; "
    "published f* = -sqrt(3)/2 - pi/3",
)  # fmt: skip
def hs5(x):
    s, c = math.sin(x[0] + x[1]), math.cos(x[0] + x[1])
    f = s + (x[0] - x[1]) ** 2 - 1.5 * x[0] + 2.5 * x[1] + 1.0
    g = [c + 2.0 * (x[0] - x[1]) - 1.5, c - 2.0 * (x[0] - x[1]) + 2.5]
    return f, np.array(g), *none(2)


@problem(
    "HS38", [-3, -1, -3, -1], -10, 10, 0.0, [1, 1, 1, 1],
    "HS 38: Colville's (Wood) function in |x| <= 10; published f* = 0",
)  # fmt: skip
def hs38(x):
    x1, x2, x3, x4 = x
    f = (
        100.0 * (x2 - x1**2) ** 2
        + (1.0 - x1) ** 2
        + 90.0 * (x4 - x3**2) ** 2
        + (1.0 - x3) ** 2
        + 10.1 * ((x2 - 1.0) ** 2 + (x4 - 1.0) ** 2)
        + 19.8 * (x2 - 1.0) * (x4 - 1.0)
    )
    g = [
        -400.0 * x1 * (x2 - x1**2) - 2.0 * (1.0 - x1),
        200.0 * (x2 - x1**2) + 20.2 * (x2 - 1.0) + 19.8 * (x4 - 1.0),
        -360.0 * x3 * (x4 - x3**2) - 2.0 * (1.0 - x3),
        180.0 * (x4 - x3**2) + 20.2 * (x4 - 1.0) + 19.8 * (x2 - 1.0),
    ]
    return f, np.array(g), *none(4)


@problem(
    "HS45", [1, 2, 2, 2, 2], 0, [1, 2, 3, 4, 5], 1.0, [1, 2, 3, 4, 5],
    "HS 45: 2 - x1 x2 x3 x4 x5 / 120, 0 <= x_i <= i; start (2, ..., 2) projected; "
    "published f* = 1",
)  # fmt: skip
def hs45(x):
    others = np.array([np.prod(np.delete(x, i)) for i in range(5)])
    return 2.0 - np.prod(x) / 120.0, -others / 120.0, *none(5)


@problem(
    "HS110", np.full(10, 9.0), 2.001, 9.999, -45.77846971, np.full(10, 9.3502658),
    "HS 110: sum of ln(x_i - 2)^2 + ln(10 - x_i)^2 minus (prod x_i)^0.2, n = 10; "
    "published f* = -45.77846971",
)  # fmt: skip
def hs110(x):
    a, b = np.log(x - 2.0), np.log(10.0 - x)
    p = np.prod(x) ** 0.2
    f = float(np.sum(a**2 + b**2)) - p
    g = 2.0 * a / (x - 2.0) - 2.0 * b / (10.0 - x) - 0.2 * p / x
    return f, g, *none(10)


# ------------------------------------------------- inequality constraints


@problem(
    "HS10", [-10, 10], -20, 20, -1.0, [0, 1],
    "HS 10: x1 - x2 s.t. -3 x1^2 + 2 x1 x2 - x2^2 + 1 >= 0; box: |x| <= 20; "
    "published f* = -1",
)  # fmt: skip
def hs10(x):
    x1, x2 = x
    c = [3.0 * x1**2 - 2.0 * x1 * x2 + x2**2 - 1.0]
    return x1 - x2, np.array([1.0, -1.0]), c, [[6.0 * x1 - 2.0 * x2, -2.0 * x1 + 2.0 * x2]]


@problem(
    "HS11", [4.9, 0.1], -10, 10, -8.498464223, [1.2347728116, 1.5246638962],
    "HS 11: (x1 - 5)^2 + x2^2 - 25 s.t. x2 - x1^2 >= 0; box: |x| <= 10; "
    "published f* = -8.498464223",
)  # fmt: skip
def hs11(x):
    x1, x2 = x
    f = (x1 - 5.0) ** 2 + x2**2 - 25.0
    return f, np.array([2.0 * (x1 - 5.0), 2.0 * x2]), [x1**2 - x2], [[2.0 * x1, -1.0]]


@problem(
    "HS12", [0, 0], -10, 10, -30.0, [2, 3],
    "HS 12: 0.5 x1^2 + x2^2 - x1 x2 - 7 x1 - 7 x2 s.t. 25 - 4 x1^2 - x2^2 >= 0; "
    "box: |x| <= 10; published f* = -30",
)  # fmt: skip
def hs12(x):
    x1, x2 = x
    f = 0.5 * x1**2 + x2**2 - x1 * x2 - 7.0 * x1 - 7.0 * x2
    g = [x1 - x2 - 7.0, 2.0 * x2 - x1 - 7.0]
    return f, np.array(g), [4.0 * x1**2 + x2**2 - 25.0], [[8.0 * x1, 2.0 * x2]]


@problem(
    "HS15", [-2, 1], [-10, -10], [0.5, 10], 306.5, [0.5, 2],
    "HS 15: Rosenbrock s.t. x1 x2 >= 1, x1 + x2^2 >= 0, x1 <= 0.5; "
    "box: |x| <= 10; published f* = 306.5; a local minimum 360.38 at (-0.7921, -1.2624)",
)  # fmt: skip
def hs15(x):
    x1, x2 = x
    c = [1.0 - x1 * x2, -x1 - x2**2]
    return (*rosenbrock(x), c, [[-x2, -x1], [-1.0, -2.0 * x2]])


@problem(
    "HS18", [2, 2], [2, 0], [50, 50], 5.0, [math.sqrt(250.0), math.sqrt(2.5)],
    "HS 18: 0.01 x1^2 + x2^2 s.t. x1 x2 >= 25, x1^2 + x2^2 >= 25; published f* = 5",
)  # fmt: skip
def hs18(x):
    x1, x2 = x
    c = [25.0 - x1 * x2, 25.0 - x1**2 - x2**2]
    J = [[-x2, -x1], [-2.0 * x1, -2.0 * x2]]
    return 0.01 * x1**2 + x2**2, np.array([0.02 * x1, 2.0 * x2]), c, J


@problem(
    "HS19", [20.1, 5.84], [13, 0], [100, 100], -6961.8138756, [14.095, 0.8429607892],
    "HS 19: (x1 - 10)^3 + (x2 - 20)^3 s.t. two circles; published f* = -6961.81381",
)  # fmt: skip
def hs19(x):
    x1, x2 = x
    f = (x1 - 10.0) ** 3 + (x2 - 20.0) ** 3
    g = [3.0 * (x1 - 10.0) ** 2, 3.0 * (x2 - 20.0) ** 2]
    c = [100.0 - (x1 - 5.0) ** 2 - (x2 - 5.0) ** 2, (x2 - 5.0) ** 2 + (x1 - 6.0) ** 2 - 82.81]
    J = [[-2.0 * (x1 - 5.0), -2.0 * (x2 - 5.0)], [2.0 * (x1 - 6.0), 2.0 * (x2 - 5.0)]]
    return f, np.array(g), c, J


@problem(
    "HS21", [2, -1], [2, -50], [50, 50], -99.96, [2, 0],
    "HS 21: 0.01 x1^2 + x2^2 - 100 s.t. 10 x1 - x2 >= 10; start (-1, -1) projected; "
    "published f* = -99.96",
)  # fmt: skip
def hs21(x):
    x1, x2 = x
    f = 0.01 * x1**2 + x2**2 - 100.0
    return f, np.array([0.02 * x1, 2.0 * x2]), [10.0 - 10.0 * x1 + x2], [[-10.0, 1.0]]


@problem(
    "HS22", [2, 2], -10, 10, 1.0, [1, 1],
    "HS 22: (x1 - 2)^2 + (x2 - 1)^2 s.t. x1 + x2 <= 2, x2 >= x1^2; box: |x| <= 10; "
    "published f* = 1",
)  # fmt: skip
def hs22(x):
    x1, x2 = x
    f = (x1 - 2.0) ** 2 + (x2 - 1.0) ** 2
    c = [x1 + x2 - 2.0, x1**2 - x2]
    J = [[1.0, 1.0], [2.0 * x1, -1.0]]
    return f, np.array([2.0 * (x1 - 2.0), 2.0 * (x2 - 1.0)]), c, J


@problem(
    "HS23", [3, 1], -50, 50, 2.0, [1, 1],
    "HS 23: x1^2 + x2^2 s.t. five quadratic constraints; published f* = 2",
)  # fmt: skip
def hs23(x):
    x1, x2 = x
    c = [1.0 - x1 - x2, 1.0 - x1**2 - x2**2, 9.0 - 9.0 * x1**2 - x2**2, x2 - x1**2, x1 - x2**2]
    J = [
        [-1.0, -1.0],
        [-2.0 * x1, -2.0 * x2],
        [-18.0 * x1, -2.0 * x2],
        [-2.0 * x1, 1.0],
        [1.0, -2.0 * x2],
    ]
    return x1**2 + x2**2, np.array([2.0 * x1, 2.0 * x2]), c, J


@problem(
    "HS24", [1, 0.5], 0, 10, -1.0, [3, SQRT3],
    "HS 24: ((x1 - 3)^2 - 9) x2^3 / (27 sqrt 3) s.t. three linear constraints, x >= 0; "
    "box: x <= 10; published f* = -1",
)  # fmt: skip
def hs24(x):
    x1, x2 = x
    k = 27.0 * SQRT3
    f = ((x1 - 3.0) ** 2 - 9.0) * x2**3 / k
    g = [2.0 * (x1 - 3.0) * x2**3 / k, 3.0 * ((x1 - 3.0) ** 2 - 9.0) * x2**2 / k]
    c = [x2 - x1 / SQRT3, -x1 - SQRT3 * x2, x1 + SQRT3 * x2 - 6.0]
    J = [[-1.0 / SQRT3, 1.0], [-1.0, -SQRT3], [1.0, SQRT3]]
    return f, np.array(g), c, J


@problem(
    "HS29", [1, 1, 1], -10, 10, -16.0 * SQRT2, [4, 2 * SQRT2, 2],
    "HS 29: -x1 x2 x3 s.t. x1^2 + 2 x2^2 + 4 x3^2 <= 48; box: |x| <= 10; "
    "published f* = -16 sqrt 2",
)  # fmt: skip
def hs29(x):
    x1, x2, x3 = x
    g = [-x2 * x3, -x1 * x3, -x1 * x2]
    c = [x1**2 + 2.0 * x2**2 + 4.0 * x3**2 - 48.0]
    return -x1 * x2 * x3, np.array(g), c, [[2.0 * x1, 4.0 * x2, 8.0 * x3]]


@problem(
    "HS30", [1, 1, 1], [1, -10, -10], 10, 1.0, [1, 0, 0],
    "HS 30: |x|^2 s.t. x1^2 + x2^2 >= 1; published f* = 1",
)  # fmt: skip
def hs30(x):
    c = [1.0 - x[0] ** 2 - x[1] ** 2]
    return float(x @ x), 2.0 * x, c, [[-2.0 * x[0], -2.0 * x[1], 0.0]]


@problem(
    "HS31", [1, 1, 1], [-10, 1, -10], [10, 10, 1], 6.0, [1 / SQRT3, SQRT3, 0],
    "HS 31: 9 x1^2 + x2^2 + 9 x3^2 s.t. x1 x2 >= 1; published f* = 6",
)  # fmt: skip
def hs31(x):
    x1, x2, x3 = x
    f = 9.0 * x1**2 + x2**2 + 9.0 * x3**2
    g = [18.0 * x1, 2.0 * x2, 18.0 * x3]
    return f, np.array(g), [1.0 - x1 * x2], [[-x2, -x1, 0.0]]


@problem(
    "HS33", [0, 0, 3], 0, [10, 10, 5], SQRT2 - 6.0, [0, SQRT2, SQRT2],
    "HS 33: (x1 - 1)(x1 - 2)(x1 - 3) + x3 s.t. two quadratic constraints; "
    "box: x1, x2 <= 10; published f* = sqrt 2 - 6; a local minimum -4 at (0, 0, 2)",
)  # fmt: skip
def hs33(x):
    x1, x2, x3 = x
    f = (x1 - 1.0) * (x1 - 2.0) * (x1 - 3.0) + x3
    g = [3.0 * x1**2 - 12.0 * x1 + 11.0, 0.0, 1.0]
    c = [x1**2 + x2**2 - x3**2, 4.0 - x1**2 - x2**2 - x3**2]
    J = [[2.0 * x1, 2.0 * x2, -2.0 * x3], [-2.0 * x1, -2.0 * x2, -2.0 * x3]]
    return f, np.array(g), c, J


def exponential_chain(x):
    """x2 >= exp(x1), x3 >= exp(x2) (HS 34 and HS 66)."""
    e1, e2 = math.exp(x[0]), math.exp(x[1])
    return [e1 - x[1], e2 - x[2]], [[e1, -1.0, 0.0], [0.0, e2, -1.0]]


@problem(
    "HS34", [0, 1.05, 2.9], 0, [100, 100, 10], -math.log(math.log(10.0)),
    [math.log(math.log(10.0)), math.log(10.0), 10],
    "HS 34: -x1 s.t. x2 >= exp(x1), x3 >= exp(x2); published f* = -ln ln 10",
)  # fmt: skip
def hs34(x):
    return (-x[0], np.array([-1.0, 0.0, 0.0]), *exponential_chain(x))


@problem(
    "HS35", [0.5, 0.5, 0.5], 0, 10, 1.0 / 9.0, [4 / 3, 7 / 9, 4 / 9],
    "HS 35: convex quadratic s.t. x1 + x2 + 2 x3 <= 3, x >= 0; box: x <= 10; "
    "published f* = 1/9",
)  # fmt: skip
def hs35(x):
    x1, x2, x3 = x
    f = (
        9.0 - 8.0 * x1 - 6.0 * x2 - 4.0 * x3
        + 2.0 * x1**2 + 2.0 * x2**2 + x3**2 + 2.0 * x1 * x2 + 2.0 * x1 * x3
    )  # fmt: skip
    g = [
        -8.0 + 4.0 * x1 + 2.0 * x2 + 2.0 * x3,
        -6.0 + 4.0 * x2 + 2.0 * x1,
        -4.0 + 2.0 * x3 + 2.0 * x1,
    ]
    return f, np.array(g), [x1 + x2 + 2.0 * x3 - 3.0], [[1.0, 1.0, 2.0]]


@problem(
    "HS36", [10, 10, 10], 0, [20, 11, 42], -3300.0, [20, 11, 15],
    "HS 36: -x1 x2 x3 s.t. x1 + 2 x2 + 2 x3 <= 72; published f* = -3300",
)  # fmt: skip
def hs36(x):
    x1, x2, x3 = x
    g = [-x2 * x3, -x1 * x3, -x1 * x2]
    return -x1 * x2 * x3, np.array(g), [x1 + 2.0 * x2 + 2.0 * x3 - 72.0], [[1.0, 2.0, 2.0]]


@problem(
    "HS37", [10, 10, 10], 0, 42, -3456.0, [24, 12, 12],
    "HS 37: -x1 x2 x3 s.t. 0 <= x1 + 2 x2 + 2 x3 <= 72; published f* = -3456",
)  # fmt: skip
def hs37(x):
    x1, x2, x3 = x
    g = [-x2 * x3, -x1 * x3, -x1 * x2]
    s = x1 + 2.0 * x2 + 2.0 * x3
    return -x1 * x2 * x3, np.array(g), [s - 72.0, -s], [[1.0, 2.0, 2.0], [-1.0, -2.0, -2.0]]


@problem(
    "HS43", [0, 0, 0, 0], -10, 10, -44.0, [0, 1, 2, -1],
    "HS 43: Rosen-Suzuki, three quadratic constraints; box: |x| <= 10; published f* = -44",
)  # fmt: skip
def hs43(x):
    x1, x2, x3, x4 = x
    f = x1**2 + x2**2 + 2.0 * x3**2 + x4**2 - 5.0 * x1 - 5.0 * x2 - 21.0 * x3 + 7.0 * x4
    g = [2.0 * x1 - 5.0, 2.0 * x2 - 5.0, 4.0 * x3 - 21.0, 2.0 * x4 + 7.0]
    c = [
        x1**2 + x2**2 + x3**2 + x4**2 + x1 - x2 + x3 - x4 - 8.0,
        x1**2 + 2.0 * x2**2 + x3**2 + 2.0 * x4**2 - x1 - x4 - 10.0,
        2.0 * x1**2 + x2**2 + x3**2 + 2.0 * x1 - x2 - x4 - 5.0,
    ]
    J = [
        [2.0 * x1 + 1.0, 2.0 * x2 - 1.0, 2.0 * x3 + 1.0, 2.0 * x4 - 1.0],
        [2.0 * x1 - 1.0, 4.0 * x2, 2.0 * x3, 4.0 * x4 - 1.0],
        [4.0 * x1 + 2.0, 2.0 * x2 - 1.0, 2.0 * x3, -1.0],
    ]
    return f, np.array(g), c, J


@problem(
    "HS44", [0, 0, 0, 0], 0, 10, -15.0, [0, 3, 0, 4],
    "HS 44: indefinite quadratic s.t. six linear constraints, x >= 0; box: x <= 10; "
    "published f* = -15",
)  # fmt: skip
def hs44(x):
    x1, x2, x3, x4 = x
    f = x1 - x2 - x3 - x1 * x3 + x1 * x4 + x2 * x3 - x2 * x4
    g = [1.0 - x3 + x4, -1.0 + x3 - x4, -1.0 - x1 + x2, x1 - x2]
    A = np.array(
        [[1, 2, 0, 0], [4, 1, 0, 0], [3, 4, 0, 0], [0, 0, 2, 1], [0, 0, 1, 2], [0, 0, 1, 1]],
        dtype=float,
    )
    b = np.array([8.0, 12.0, 12.0, 8.0, 8.0, 5.0])
    return f, np.array(g), A @ x - b, A


@problem(
    "HS64", [1, 1, 1], 1e-5, 1000, 6299.842428,
    [108.7347175, 85.12613942, 204.3247078],
    "HS 64: 5 x1 + 5e4/x1 + 20 x2 + 7.2e4/x2 + 10 x3 + 1.44e5/x3 "
    "s.t. 4/x1 + 32/x2 + 120/x3 <= 1; box: x <= 1000; published f* = 6299.842428",
)  # fmt: skip
def hs64(x):
    x1, x2, x3 = x
    f = 5.0 * x1 + 50000.0 / x1 + 20.0 * x2 + 72000.0 / x2 + 10.0 * x3 + 144000.0 / x3
    g = [5.0 - 50000.0 / x1**2, 20.0 - 72000.0 / x2**2, 10.0 - 144000.0 / x3**2]
    c = [4.0 / x1 + 32.0 / x2 + 120.0 / x3 - 1.0]
    J = [[-4.0 / x1**2, -32.0 / x2**2, -120.0 / x3**2]]
    return f, np.array(g), c, J


@problem(
    "HS65", [-4.5, 4.5, 0], [-4.5, -4.5, -5], [4.5, 4.5, 5], 0.9535288568,
    [3.6504617249, 3.6504617279, 4.6204175534],
    "HS 65: s.t. |x|^2 <= 48; start (-5, 5, 0) projected; published f* = 0.9535288567",
)  # fmt: skip
def hs65(x):
    x1, x2, x3 = x
    f = (x1 - x2) ** 2 + (x1 + x2 - 10.0) ** 2 / 9.0 + (x3 - 5.0) ** 2
    s = 2.0 * (x1 + x2 - 10.0) / 9.0
    g = [2.0 * (x1 - x2) + s, -2.0 * (x1 - x2) + s, 2.0 * (x3 - 5.0)]
    return f, np.array(g), [float(x @ x) - 48.0], [2.0 * x]


@problem(
    "HS66", [0, 1.05, 2.9], 0, [100, 100, 10], 0.5181632741,
    [0.1841264879, 1.202167873, 3.327322322],
    "HS 66: 0.2 x3 - 0.8 x1 s.t. x2 >= exp(x1), x3 >= exp(x2); "
    "published f* = 0.5181632741",
)  # fmt: skip
def hs66(x):
    return (0.2 * x[2] - 0.8 * x[0], np.array([-0.8, 0.0, 0.2]), *exponential_chain(x))


@problem(
    "HS72", [1, 1, 1, 1], 0.001, [4e5, 3e5, 2e5, 1e5], 727.67935779,
    [193.407415796, 179.5470994086, 185.0180486765, 168.7067939048],
    "HS 72: 1 + sum x s.t. two sums of a_ij / x_j <= b_i; published f* = 727.67937",
)  # fmt: skip
def hs72(x):
    a = np.array([[4.0, 2.25, 1.0, 0.25], [0.16, 0.36, 0.64, 0.64]])
    b = np.array([0.0401, 0.010085])
    return 1.0 + float(np.sum(x)), np.ones(4), a @ (1.0 / x) - b, -a / x**2


@problem(
    "HS76", [0.5, 0.5, 0.5, 0.5], 0, 5, -4.6818181818,
    [3 / 11, 23 / 11, 0.0, 6 / 11],
    "HS 76: convex quadratic s.t. three linear constraints, x >= 0; box: x <= 5; "
    "published f* = -4.681818181",
)  # fmt: skip
def hs76(x):
    x1, x2, x3, x4 = x
    f = (
        x1**2 + 0.5 * x2**2 + x3**2 + 0.5 * x4**2
        - x1 * x3 + x3 * x4 - x1 - 3.0 * x2 + x3 - x4
    )  # fmt: skip
    g = [2.0 * x1 - x3 - 1.0, x2 - 3.0, 2.0 * x3 - x1 + x4 + 1.0, x4 + x3 - 1.0]
    A = np.array([[1, 2, 1, 1], [3, 1, 2, -1], [0, -1, -4, 0]], dtype=float)
    b = np.array([5.0, 4.0, -1.5])
    return f, np.array(g), A @ x - b, A


@problem(
    "HS83", [78, 33, 27, 27, 27], [78, 33, 27, 27, 27], [102, 45, 45, 45, 45], -30665.538673,
    [78, 33, 29.9952560234, 45, 36.7758129053],
    "HS 83: Colville's problem 3, three double-sided constraints (six rows); "
    "published f* = -30665.53867",
)  # fmt: skip
def hs83(x):
    x1, x2, x3, x4, x5 = x
    f = 5.3578547 * x3**2 + 0.8356891 * x1 * x5 + 37.293239 * x1 - 40792.141
    g = [0.8356891 * x5 + 37.293239, 0.0, 2.0 * 5.3578547 * x3, 0.0, 0.8356891 * x1]
    u1 = 85.334407 + 0.0056858 * x2 * x5 + 0.0006262 * x1 * x4 - 0.0022053 * x3 * x5
    u2 = 80.51249 + 0.0071317 * x2 * x5 + 0.0029955 * x1 * x2 + 0.0021813 * x3**2
    u3 = 9.300961 + 0.0047026 * x3 * x5 + 0.0012547 * x1 * x3 + 0.0019085 * x3 * x4
    d1 = [0.0006262 * x4, 0.0056858 * x5, -0.0022053 * x5, 0.0006262 * x1,
          0.0056858 * x2 - 0.0022053 * x3]  # fmt: skip
    d2 = [0.0029955 * x2, 0.0071317 * x5 + 0.0029955 * x1, 2.0 * 0.0021813 * x3, 0.0,
          0.0071317 * x2]  # fmt: skip
    d3 = [0.0012547 * x3, 0.0, 0.0047026 * x5 + 0.0012547 * x1 + 0.0019085 * x4,
          0.0019085 * x3, 0.0047026 * x3]  # fmt: skip
    d1, d2, d3 = np.array(d1), np.array(d2), np.array(d3)
    c = [u1 - 92.0, -u1, u2 - 110.0, 90.0 - u2, u3 - 25.0, 20.0 - u3]
    return f, np.array(g), c, np.array([d1, -d1, d2, -d2, d3, -d3])


@problem(
    "HS93", [5.54, 4.4, 12.02, 11.82, 0.702, 0.852], 0, [20, 20, 20, 20, 5, 5], 135.0759628,
    [5.3326661987, 4.6567442917, 10.4329915479, 12.0823066007, 0.7526074349, 0.8786508687],
    "HS 93: transformer design, two constraints, x >= 0; box: x1..x4 <= 20, x5, x6 <= 5; "
    "published f* = 135.075961",
)  # fmt: skip
def hs93(x):
    x1, x2, x3, x4, x5, x6 = x
    s1, s2 = x1 + x2 + x3, x1 + 1.57 * x2 + x4
    A, B = x1 * x4 * s1, x2 * x3 * s2
    dA = np.array([x4 * s1 + x1 * x4, x1 * x4, x1 * x4, x1 * s1, 0.0, 0.0])
    dB = np.array([x2 * x3, x3 * s2 + 1.57 * x2 * x3, x2 * s2, x2 * x3, 0.0, 0.0])
    ka, kb = 0.0204 + 0.0607 * x5**2, 0.0187 + 0.0437 * x6**2
    f = ka * A + kb * B
    g = ka * dA + kb * dB
    g[4], g[5] = 2.0 * 0.0607 * x5 * A, 2.0 * 0.0437 * x6 * B
    others = np.array([np.prod(np.delete(x, i)) for i in range(6)])
    c2 = 0.00062 * x5**2 * A + 0.00058 * x6**2 * B - 1.0
    d2 = 0.00062 * x5**2 * dA + 0.00058 * x6**2 * dB
    d2[4], d2[5] = 2.0 * 0.00062 * x5 * A, 2.0 * 0.00058 * x6 * B
    return f, g, [2.07 - 0.001 * np.prod(x), c2], np.array([-0.001 * others, d2])


@problem(
    "HS100", [1, 2, 0, 4, 0, 1, 1], -5, 5, 680.63005737,
    [2.3304996411, 1.9513723333, -0.4775419035, 4.3657262842, -0.6244870141, 1.0381304525,
     1.5942268661],
    "HS 100: polynomial objective s.t. four polynomial constraints; box: |x| <= 5; "
    "published f* = 680.6300573",
)  # fmt: skip
def hs100(x):
    x1, x2, x3, x4, x5, x6, x7 = x
    f = (
        (x1 - 10.0) ** 2 + 5.0 * (x2 - 12.0) ** 2 + x3**4 + 3.0 * (x4 - 11.0) ** 2
        + 10.0 * x5**6 + 7.0 * x6**2 + x7**4 - 4.0 * x6 * x7 - 10.0 * x6 - 8.0 * x7
    )  # fmt: skip
    g = [
        2.0 * (x1 - 10.0), 10.0 * (x2 - 12.0), 4.0 * x3**3, 6.0 * (x4 - 11.0),
        60.0 * x5**5, 14.0 * x6 - 4.0 * x7 - 10.0, 4.0 * x7**3 - 4.0 * x6 - 8.0,
    ]  # fmt: skip
    c = [
        2.0 * x1**2 + 3.0 * x2**4 + x3 + 4.0 * x4**2 + 5.0 * x5 - 127.0,
        7.0 * x1 + 3.0 * x2 + 10.0 * x3**2 + x4 - x5 - 282.0,
        23.0 * x1 + x2**2 + 6.0 * x6**2 - 8.0 * x7 - 196.0,
        4.0 * x1**2 + x2**2 - 3.0 * x1 * x2 + 2.0 * x3**2 + 5.0 * x6 - 11.0 * x7,
    ]
    J = [
        [4.0 * x1, 12.0 * x2**3, 1.0, 8.0 * x4, 5.0, 0.0, 0.0],
        [7.0, 3.0, 20.0 * x3, 1.0, -1.0, 0.0, 0.0],
        [23.0, 2.0 * x2, 0.0, 0.0, 0.0, 12.0 * x6, -8.0],
        [8.0 * x1 - 3.0 * x2, 2.0 * x2 - 3.0 * x1, 4.0 * x3, 0.0, 0.0, 5.0, -11.0],
    ]
    return f, np.array(g), c, J


@problem(
    "HS113", [2, 3, 5, 5, 1, 2, 7, 3, 6, 10], 0, 20, 24.306209068,
    [2.1719963711, 2.3636829741, 8.7739257385, 5.095984488, 0.990654765, 1.4305739789,
     1.3216442079, 9.8287258077, 8.2800916691, 8.3759266625],
    "HS 113: convex quadratic s.t. three linear and five quadratic constraints; "
    "box: 0 <= x <= 20; published f* = 24.3062091",
)  # fmt: skip
def hs113(x):
    x1, x2, x3, x4, x5, x6, x7, x8, x9, x10 = x
    f = (
        x1**2 + x2**2 + x1 * x2 - 14.0 * x1 - 16.0 * x2 + (x3 - 10.0) ** 2
        + 4.0 * (x4 - 5.0) ** 2 + (x5 - 3.0) ** 2 + 2.0 * (x6 - 1.0) ** 2 + 5.0 * x7**2
        + 7.0 * (x8 - 11.0) ** 2 + 2.0 * (x9 - 10.0) ** 2 + (x10 - 7.0) ** 2 + 45.0
    )  # fmt: skip
    g = [
        2.0 * x1 + x2 - 14.0, 2.0 * x2 + x1 - 16.0, 2.0 * (x3 - 10.0), 8.0 * (x4 - 5.0),
        2.0 * (x5 - 3.0), 4.0 * (x6 - 1.0), 10.0 * x7, 14.0 * (x8 - 11.0),
        4.0 * (x9 - 10.0), 2.0 * (x10 - 7.0),
    ]  # fmt: skip
    c = [
        4.0 * x1 + 5.0 * x2 - 3.0 * x7 + 9.0 * x8 - 105.0,
        10.0 * x1 - 8.0 * x2 - 17.0 * x7 + 2.0 * x8,
        -8.0 * x1 + 2.0 * x2 + 5.0 * x9 - 2.0 * x10 - 12.0,
        3.0 * (x1 - 2.0) ** 2 + 4.0 * (x2 - 3.0) ** 2 + 2.0 * x3**2 - 7.0 * x4 - 120.0,
        5.0 * x1**2 + 8.0 * x2 + (x3 - 6.0) ** 2 - 2.0 * x4 - 40.0,
        0.5 * (x1 - 8.0) ** 2 + 2.0 * (x2 - 4.0) ** 2 + 3.0 * x5**2 - x6 - 30.0,
        x1**2 + 2.0 * (x2 - 2.0) ** 2 - 2.0 * x1 * x2 + 14.0 * x5 - 6.0 * x6,
        -3.0 * x1 + 6.0 * x2 + 12.0 * (x9 - 8.0) ** 2 - 7.0 * x10,
    ]
    J = np.zeros((8, 10))
    J[0, [0, 1, 6, 7]] = [4.0, 5.0, -3.0, 9.0]
    J[1, [0, 1, 6, 7]] = [10.0, -8.0, -17.0, 2.0]
    J[2, [0, 1, 8, 9]] = [-8.0, 2.0, 5.0, -2.0]
    J[3, [0, 1, 2, 3]] = [6.0 * (x1 - 2.0), 8.0 * (x2 - 3.0), 4.0 * x3, -7.0]
    J[4, [0, 1, 2, 3]] = [10.0 * x1, 8.0, 2.0 * (x3 - 6.0), -2.0]
    J[5, [0, 1, 4, 5]] = [x1 - 8.0, 4.0 * (x2 - 4.0), 6.0 * x5, -1.0]
    J[6, [0, 1, 4, 5]] = [2.0 * x1 - 2.0 * x2, 4.0 * (x2 - 2.0) - 2.0 * x1, 14.0, -6.0]
    J[7, [0, 1, 8, 9]] = [-3.0, 6.0, 24.0 * (x9 - 8.0), -7.0]
    return f, np.array(g), c, J


def hs118_rows():
    """Linear constraints of HS 118 as (A, b) with A x - b <= 0."""
    rows, rhs = [], []
    for j in range(1, 5):
        for k, hi in zip(range(3), (13.0, 14.0, 13.0)):
            row = np.zeros(15)
            row[3 * j + k], row[3 * j + k - 3] = 1.0, -1.0
            # 0 <= x_new - x_old + 7 <= hi
            rows += [row, -row]
            rhs += [hi - 7.0, 7.0]
    for k, total in enumerate((60.0, 50.0, 70.0, 85.0, 100.0)):
        row = np.zeros(15)
        row[3 * k : 3 * k + 3] = -1.0
        rows.append(row)
        rhs.append(-total)
    return np.array(rows), np.array(rhs)


HS118_A, HS118_B = hs118_rows()
HS118_LINEAR = np.tile([2.3, 1.7, 2.2], 5)
HS118_SQUARE = np.tile([1e-4, 1e-4, 1.5e-4], 5)


@problem(
    "HS118", [20, 55, 15] + [20, 60, 20] * 4, [8, 43, 3] + [0, 0, 0] * 4,
    [21, 57, 16] + [90, 120, 60] * 4, 664.8204500,
    [8, 49, 3, 1, 56, 0, 1, 63, 6, 3, 70, 12, 5, 77, 18],
    "HS 118: separable quadratic s.t. 29 linear constraints (ramp limits and demands); "
    "published f* = 664.8204500",
)  # fmt: skip
def hs118(x):
    f = float(HS118_LINEAR @ x + HS118_SQUARE @ (x * x))
    g = HS118_LINEAR + 2.0 * HS118_SQUARE * x
    return f, g, HS118_A @ x - HS118_B, HS118_A


# ------------------------------------------------------- engineering designs


@problem(
    "spring", [0.1, 0.8, 8], [0.05, 0.25, 2], [0.2, 1.3, 15], 0.012665232788,
    [0.0516890611, 0.35671774, 11.2889657381],
    "tension/compression spring (Arora 1989; Belegundu 1982): wire and coil diameters d, D "
    "and coil count N, four normalised constraints; d <= 0.2 (the literature has 2) keeps "
    "the box clear of the pole of the stress constraint at D = d; start chosen; "
    "published f* = 0.0126652",
)  # fmt: skip
def spring(x):
    d, D, N = x
    f = (N + 2.0) * D * d**2
    g = [2.0 * (N + 2.0) * D * d, (N + 2.0) * d**2, D * d**2]
    k1 = 71785.0
    c1 = 1.0 - D**3 * N / (k1 * d**4)
    j1 = [4.0 * D**3 * N / (k1 * d**5), -3.0 * D**2 * N / (k1 * d**4), -(D**3) / (k1 * d**4)]
    num, den = 4.0 * D**2 - d * D, 12566.0 * (D * d**3 - d**4)
    c2 = num / den + 1.0 / (5108.0 * d**2) - 1.0
    dden_dd, dden_dD = 12566.0 * (3.0 * D * d**2 - 4.0 * d**3), 12566.0 * d**3
    j2 = [
        (-D * den - num * dden_dd) / den**2 - 2.0 / (5108.0 * d**3),
        ((8.0 * D - d) * den - num * dden_dD) / den**2,
        0.0,
    ]
    k3 = 140.45
    c3 = 1.0 - k3 * d / (D**2 * N)
    j3 = [-k3 / (D**2 * N), 2.0 * k3 * d / (D**3 * N), k3 * d / (D**2 * N**2)]
    c4 = (D + d) / 1.5 - 1.0
    j4 = [1.0 / 1.5, 1.0 / 1.5, 0.0]
    return f, np.array(g), [c1, c2, c3, c4], [j1, j2, j3, j4]


@problem(
    "three-bar truss", [0.5, 0.5], 1e-3, 1, 263.8958434, [0.7886751346, 0.4082482905],
    "three-bar truss (Ray and Saini 2001): volume of two cross sections, three stress "
    "constraints (l = 100, P = sigma = 2); lower bound 1e-3 instead of 0 keeps the "
    "stresses finite; start chosen; published f* = 263.8958",
)  # fmt: skip
def three_bar_truss(x):
    x1, x2 = x
    length, load, stress = 100.0, 2.0, 2.0
    f = (2.0 * SQRT2 * x1 + x2) * length
    g = [2.0 * SQRT2 * length, length]
    den = SQRT2 * x1**2 + 2.0 * x1 * x2
    dden = np.array([2.0 * SQRT2 * x1 + 2.0 * x2, 2.0 * x1])
    num1 = SQRT2 * x1 + x2
    s3 = x1 + SQRT2 * x2
    c = [num1 / den * load - stress, x2 / den * load - stress, load / s3 - stress]
    J = [
        load * (np.array([SQRT2, 1.0]) * den - num1 * dden) / den**2,
        load * (np.array([0.0, 1.0]) * den - x2 * dden) / den**2,
        -load * np.array([1.0, SQRT2]) / s3**2,
    ]
    return f, np.array(g), c, J


def power_law(k, x, exponents):
    """k * prod x_j^a_j - 1 and its gradient."""
    value = k * np.prod(x**exponents)
    return value - 1.0, value * exponents / x


@problem(
    "speed reducer", [3.1, 0.75, 22.5, 7.8, 7.8, 3.4, 5.25],
    [2.6, 0.7, 17, 7.3, 7.3, 2.9, 5.0], [3.6, 0.8, 28, 8.3, 8.3, 3.9, 5.5], 2994.4710647,
    [3.5, 0.7, 17, 7.3, 7.715319911, 3.350214666, 5.286654465],
    "speed reducer (Golinski 1970), continuous, eleven normalised constraints; "
    "start: middle of the box; published f* = 2994.471",
)  # fmt: skip
def speed_reducer(x):
    x1, x2, x3, x4, x5, x6, x7 = x
    q = 3.3333 * x3**2 + 14.9334 * x3 - 43.0934
    f = (
        0.7854 * x1 * x2**2 * q
        - 1.508 * x1 * (x6**2 + x7**2)
        + 7.4777 * (x6**3 + x7**3)
        + 0.7854 * (x4 * x6**2 + x5 * x7**2)
    )
    g = [
        0.7854 * x2**2 * q - 1.508 * (x6**2 + x7**2),
        2.0 * 0.7854 * x1 * x2 * q,
        0.7854 * x1 * x2**2 * (6.6666 * x3 + 14.9334),
        0.7854 * x6**2,
        0.7854 * x7**2,
        -3.016 * x1 * x6 + 22.4331 * x6**2 + 1.5708 * x4 * x6,
        -3.016 * x1 * x7 + 22.4331 * x7**2 + 1.5708 * x5 * x7,
    ]
    rows = [
        power_law(27.0, x, np.array([-1.0, -2.0, -1.0, 0, 0, 0, 0])),
        power_law(397.5, x, np.array([-1.0, -2.0, -2.0, 0, 0, 0, 0])),
        power_law(1.93, x, np.array([0, -1.0, -1.0, 3.0, 0, -4.0, 0])),
        power_law(1.93, x, np.array([0, -1.0, -1.0, 0, 3.0, 0, -4.0])),
    ]
    for length, shaft, extra, divisor in ((3, 5, 16.9e6, 110.0), (4, 6, 157.5e6, 85.0)):
        t = 745.0 * x[length] / (x2 * x3)
        s = math.sqrt(t * t + extra)
        cube = divisor * x[shaft] ** 3
        grad = np.zeros(7)
        dt = t / s / cube  # d(value)/dt
        grad[1], grad[2], grad[length] = -dt * t / x2, -dt * t / x3, dt * t / x[length]
        grad[shaft] = -3.0 * s / (cube * x[shaft])
        rows.append((s / cube - 1.0, grad))
    rows += [
        power_law(1.0 / 40.0, x, np.array([0, 1.0, 1.0, 0, 0, 0, 0])),
        power_law(5.0, x, np.array([-1.0, 1.0, 0, 0, 0, 0, 0])),
        power_law(1.0 / 12.0, x, np.array([1.0, -1.0, 0, 0, 0, 0, 0])),
    ]
    for length, shaft, k in ((3, 5, 1.5), (4, 6, 1.1)):
        grad = np.zeros(7)
        grad[shaft] = k / x[length]
        grad[length] = -(k * x[shaft] + 1.9) / x[length] ** 2
        rows.append(((k * x[shaft] + 1.9) / x[length] - 1.0, grad))
    return f, np.array(g), [r[0] for r in rows], [r[1] for r in rows]


@problem(
    "pressure vessel", [1, 1, 50, 100], [0, 0, 10, 10], [99, 99, 200, 200], 5885.3327736,
    [0.7781686413, 0.3846491626, 40.31961872, 200],
    "pressure vessel (Sandgren 1990), continuous thicknesses; the volume constraint "
    "divided by its limit 1296000; start chosen; published f* = 5885.3328",
)  # fmt: skip
def pressure_vessel(x):
    x1, x2, x3, x4 = x
    f = 0.6224 * x1 * x3 * x4 + 1.7781 * x2 * x3**2 + 3.1661 * x1**2 * x4 + 19.84 * x1**2 * x3
    g = [
        0.6224 * x3 * x4 + 6.3322 * x1 * x4 + 39.68 * x1 * x3,
        1.7781 * x3**2,
        0.6224 * x1 * x4 + 3.5562 * x2 * x3 + 19.84 * x1**2,
        0.6224 * x1 * x3 + 3.1661 * x1**2,
    ]
    volume = math.pi * x3**2 * x4 + 4.0 / 3.0 * math.pi * x3**3
    c = [-x1 + 0.0193 * x3, -x2 + 0.00954 * x3, 1.0 - volume / 1296000.0, x4 - 240.0]
    J = [
        [-1.0, 0.0, 0.0193, 0.0],
        [0.0, -1.0, 0.00954, 0.0],
        [0.0, 0.0, -(2.0 * math.pi * x3 * x4 + 4.0 * math.pi * x3**2) / 1296000.0,
         -math.pi * x3**2 / 1296000.0],
        [0.0, 0.0, 0.0, 1.0],
    ]  # fmt: skip
    return f, np.array(g), c, J


BY_NAME = {p.name: p for p in PROBLEMS}


def scipy_constraints(p):
    """The constraints of p for SciPy's SLSQP: one 'ineq' row -f_i >= 0 each."""
    if not p.m:
        return []
    return [dict(type="ineq", fun=lambda x: -p.evaluate(x)[2], jac=lambda x: -p.evaluate(x)[3])]


def verify(starts=30, seed=0):
    """Re-computes every optimum by SLSQP from the start and random points of the box."""

    def report(p, f, x, gap):
        return (
            f"{p.name:16s} recorded {p.f_opt:.12g}  found {f:.12g}  gap {gap:.1e}  "
            f"kkt {kkt_residual(p, x):.1e}  viol {p.violation(x):.1e}  x {point_text(x)}"
        )

    verify_optima(PROBLEMS, scipy_constraints, report, starts, seed)


if __name__ == "__main__":
    main(
        PROBLEMS,
        verify,
        lambda p: f"{p.name:16s} n={p.n:3d} m={p.m:3d} f*={p.f_opt:.10g}  {p.source}",
    )
