"""The five-segment cantilever beam, the classic first test of MMA.

A cantilever of five hollow square segments of given wall thickness carries a
load at its tip. The outer size x_j of each segment is chosen to minimise the
weight, proportional to the sum of the sizes, under a limit on the tip
displacement, which is a sum of c_j / x_j^3:

    minimise    0.0624 * (x1 + x2 + x3 + x4 + x5)
    subject to  61/x1^3 + 37/x2^3 + 19/x3^3 + 7/x4^3 + 1/x5^3 <= 1
                1 <= xj <= 10,  starting at xj = 5.

The optimum is x* = (6.016, 5.309, 4.494, 3.501, 2.153) with weight
f* = 1.339956 (SciPy's SLSQP finds the same).

Run:  python examples/cantilever.py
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

WEIGHT = 0.0624
COMPLIANCES = np.array([61.0, 37.0, 19.0, 7.0, 1.0])
X0 = np.full(5, 5.0)
XMIN, XMAX = 1.0, 10.0
X_OPT = np.array([6.0160159, 5.3091739, 4.4943296, 3.5014750, 2.1526653])
F_OPT = 1.3399564


def evaluate(x: FloatArray) -> tuple[Any, FloatArray, list[Any], list[FloatArray]]:
    """Weight, its gradient, the displacement constraint (<= 0) and its gradient."""
    displacement = np.sum(COMPLIANCES / x**3)
    gradient = -3.0 * COMPLIANCES / x**4
    return WEIGHT * np.sum(x), np.full(x.shape, WEIGHT), [displacement - 1.0], [gradient]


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
    print(f"x = {result.x}, weight = {result.fun:.10g}, multiplier = {result.ulam}")
    print(f"distance to the known optimum: {np.max(np.abs(result.x - X_OPT)):.2e}")
    return 0 if result.success else 1


if __name__ == "__main__":
    sys.exit(main())
