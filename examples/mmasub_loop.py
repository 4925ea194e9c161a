"""Drive a whole MMA optimization from Python with asymopt.mma.mmasub.

The problem is the classic five-segment cantilever beam: minimise its weight
0.0624*(x1 + ... + x5) subject to one compliance constraint

    61/x1**3 + 37/x2**3 + 19/x3**3 + 7/x4**3 + 1/x5**3 <= 1,   1 <= x <= 10,

starting from x = 5. The optimum weight is about 1.340.

The caller owns the loop. Every state array is allocated once, as float64
(int64 for iyfree) and contiguous, so that mmasub works on it in place: the
new design arrives in xmma and the asymptotes stay in xlow and xupp from one
call to the next. After each call the design history is shifted by hand:
xold2 <- xold1 <- xval <- xmma.

Run:  python examples/mmasub_loop.py
"""

from __future__ import annotations

from typing import Any, Callable

import asymopt
import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

WEIGHT = 0.0624
STIFFNESS = np.array([61.0, 37.0, 19.0, 7.0, 1.0])


def evaluate(x: FloatArray) -> tuple[float, FloatArray, FloatArray, FloatArray]:
    """Objective, constraint value and their gradients at the design x."""
    f0val = WEIGHT * float(x.sum())
    df0dx = np.full_like(x, WEIGHT)
    fval = np.array([np.sum(STIFFNESS / x**3)])
    dfdx = -3.0 * STIFFNESS / x**4  # the 1 x n constraint gradient
    return f0val, df0dx, fval, dfdx


def mmasub_loop(
    evaluate: Callable[[FloatArray], tuple[float, Any, Any, Any]],
    x0: FloatArray,
    xmin: FloatArray,
    xmax: FloatArray,
    fmax: FloatArray,
    a: FloatArray,
    c: FloatArray,
    geps: float,
    max_iter: int,
    tol: float = 0.0,
    report: Callable[[int, float, FloatArray, float, FloatArray], None] | None = None,
) -> list[FloatArray]:
    """The designs of max_iter calls of mmasub (x0 first), or fewer once a step is below tol.

    ``evaluate(x)`` returns f0, its gradient, the m constraint values and
    their (m, n) gradients; ``report(it, f0val, fval, step, xval)`` sees each
    step.
    """
    m, n = fmax.shape[0], x0.shape[0]

    def f64(size: int) -> FloatArray:
        return np.zeros(size, dtype=np.float64)

    # The state, used in place by every call.
    xval = np.array(x0, dtype=np.float64)
    xmma, xold1, xold2 = f64(n), xval.copy(), xval.copy()
    xlow, xupp, alfa, beta = f64(n), f64(n), f64(n), f64(n)
    p0, q0 = f64(n), f64(n)
    p_mma, q = f64(m * n), f64(m * n)
    b, y, ulam, uu, gradf, dsrch = (f64(m) for _ in range(6))
    hessf = f64(m * (m + 1) // 2)
    iyfree = np.zeros(m, dtype=np.int64)

    designs = [xval.copy()]
    for it in range(1, max_iter + 1):
        f0val, df0dx, fval, dfdx = evaluate(xval)
        fval = np.asarray(fval, dtype=np.float64).reshape(m)
        # mmasub takes the constraint gradients column by column: dfdx[i, j] at j*m + i.
        dfdx = np.asarray(dfdx, dtype=np.float64).reshape(m, n).ravel(order="F")
        asymopt.mma.mmasub(
            it,
            m,
            n,
            geps,
            iyfree,
            xval,
            xmma,
            xmin,
            xmax,
            xold1,
            xold2,
            xlow,
            xupp,
            alfa,
            beta,
            a,
            b,
            c,
            y,
            0.0,
            ulam,
            f0val,
            fval,
            fmax,
            np.asarray(df0dx, dtype=np.float64),
            dfdx,
            p_mma,
            q,
            p0,
            q0,
            uu,
            gradf,
            dsrch,
            hessf,
        )
        step = float(np.max(np.abs(xmma - xval)))
        xold2[:] = xold1
        xold1[:] = xval
        xval[:] = xmma
        designs.append(xval.copy())
        if report is not None:
            report(it, f0val, fval, step, xval)
        if step < tol:
            break
    return designs


def optimize(
    max_iter: int = 30, tol: float = 1e-7, verbose: bool = True
) -> tuple[FloatArray, float, float]:
    n = 5

    def report(it: int, f0val: float, fval: FloatArray, step: float, xval: FloatArray) -> None:
        print(
            f"iter {it:2d}  weight {f0val:.6f}  "
            f"constraint {fval[0]:.6f}  max step {step:.3e}  "
            f"x = {np.array2string(xval, precision=4)}"
        )

    # The problem: box, limits, subproblem coefficients a (of z) and c (of y).
    designs = mmasub_loop(
        evaluate,
        x0=np.full(n, 5.0),
        xmin=np.full(n, 1.0),
        xmax=np.full(n, 10.0),
        fmax=np.array([1.0]),
        a=np.zeros(1),
        c=np.full(1, 1000.0),
        geps=1e-7,
        max_iter=max_iter,
        tol=tol,
        report=report if verbose else None,
    )
    xval = designs[-1]
    f0val, _, fval, _ = evaluate(xval)
    return xval, f0val, float(fval[0])


if __name__ == "__main__":
    x, weight, constraint = optimize()
    print(
        f"optimum weight {weight:.4f} at x = {np.array2string(x, precision=4)}"
        f" (constraint {constraint:.6f})"
    )
