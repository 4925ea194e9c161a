"""A three-variable toy problem with two quadratic constraints, solved by MMA.

    minimise    x1^2 + x2^2 + x3^2
    subject to  (x1 - 5)^2 + (x2 - 2)^2 + (x3 - 1)^2 <= 9
                (x1 - 3)^2 + (x2 - 4)^2 + (x3 - 3)^2 <= 9
                0 <= xj <= 5,  starting at x = (4, 3, 2).

Both constraints are active at the optimum, x* = (2.0175186, 1.7800114,
1.2375072) with f* = 8.7702459 (as SciPy's SLSQP and trust-constr also find).

Run:  python examples/toy.py
"""

from __future__ import annotations

import argparse
import logging
import sys
from typing import Any

import numpy as np
import numpy.typing as npt
from asymopt_driver import OptimizeResult, minimize

FloatArray = npt.NDArray[np.float64]

X0 = np.array([4.0, 3.0, 2.0])
XMIN, XMAX = 0.0, 5.0
CENTRES = np.array([[5.0, 2.0, 1.0], [3.0, 4.0, 3.0]])
RADIUS_SQUARED = 9.0
X_OPT = np.array([2.0175186, 1.7800114, 1.2375072])
F_OPT = 8.7702459


def evaluate(x: FloatArray) -> tuple[Any, FloatArray, FloatArray, FloatArray]:
    """Objective, its gradient, the two constraint values (<= 0) and their gradients."""
    offsets = x - CENTRES
    fval = np.sum(offsets**2, axis=1) - RADIUS_SQUARED
    return x @ x, 2.0 * x, fval, 2.0 * offsets


def solve(**options: Any) -> OptimizeResult:
    return minimize(evaluate, X0, XMIN, XMAX, **options)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], formatter_class=argparse.ArgumentDefaultsHelpFormatter
    )
    parser.add_argument("--tol", type=float, default=1e-6, help="KKT tolerance")
    parser.add_argument("--maxiter", type=int, default=100, help="most steps")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stdout)
    result = solve(tol=args.tol, maxiter=args.maxiter, disp=True)
    print(f"x = {result.x}, f = {result.fun:.10g}, multipliers = {result.ulam}")
    print(f"distance to the known optimum: {np.max(np.abs(result.x - X_OPT)):.2e}")
    return 0 if result.success else 1


if __name__ == "__main__":
    sys.exit(main())
