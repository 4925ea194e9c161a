"""The five-segment cantilever by a loop around asymopt.mma.mmasub, for CPython 2.7.

The same run as examples/mmasub_loop.py, written for the module as it builds
for CPython 2.7 with NumPy 1.16 (tools/py27.sh): 2.7's syntax, no driver
package (asymopt_driver is CPython 3 only). It runs on CPython 3 too.

    minimise    0.0624 * (x1 + ... + x5)
    subject to  61/x1**3 + 37/x2**3 + 19/x3**3 + 7/x4**3 + 1/x5**3 <= 1,  1 <= x <= 10

Run:  ~/env27/bin/python examples/mmasub_loop_py27.py
"""

from __future__ import print_function

import asymopt
import numpy as np

WEIGHT = 0.0624
STIFFNESS = np.array([61.0, 37.0, 19.0, 7.0, 1.0])


def main(iterations=30):
    # type: (int) -> np.ndarray
    m, n = 1, 5
    # Every state array float64 (iyfree int64) and contiguous: mmasub works on
    # them in place, and the new design arrives in xmma.
    xval = np.full(n, 5.0)
    xmin, xmax = np.ones(n), np.full(n, 10.0)
    xold1, xold2, xmma = xval.copy(), xval.copy(), np.zeros(n)
    xlow, xupp, alfa, beta, p0, q0 = [np.zeros(n) for _ in range(6)]
    p_mma, q = np.zeros(m * n), np.zeros(m * n)
    b, y, ulam, uu, gradf, dsrch = [np.zeros(m) for _ in range(6)]
    hessf = np.zeros(m * (m + 1) // 2)
    iyfree = np.zeros(m, dtype=np.int64)
    a, c, fmax = np.zeros(m), np.full(m, 1000.0), np.ones(m)
    for it in range(1, iterations + 1):
        f0val = WEIGHT * xval.sum()
        df0dx = np.full(n, WEIGHT)
        fval = np.array([np.sum(STIFFNESS / xval**3)])
        dfdx = -3.0 * STIFFNESS / xval**4  # column by column: one constraint
        asymopt.mma.mmasub(
            it, m, n, 1e-9, iyfree, xval, xmma, xmin, xmax, xold1, xold2, xlow, xupp,
            alfa, beta, a, b, c, y, 0.0, ulam, f0val, fval, fmax, df0dx, dfdx, p_mma,
            q, p0, q0, uu, gradf, dsrch, hessf,
        )  # fmt: skip
        xold2[:] = xold1
        xold1[:] = xval
        xval[:] = xmma
    print("weight %.6f at x = %s" % (WEIGHT * xval.sum(), np.round(xval, 3)))
    return xval


if __name__ == "__main__":
    main()
