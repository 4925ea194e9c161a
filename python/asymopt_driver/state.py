"""The arrays of one MMA run, allocated once, and the step that works on them.

``asymopt.mma.mmasub`` returns nothing: its results reach the caller only
through arrays that it receives without a copy, that is float64 (int64 for
``iyfree``) arrays in native byte order that are aligned, writeable and
contiguous. Every array here is allocated once with exactly that dtype and
layout and passed to every step, so all of them are used in place. Each array
has at least one element, even when m = 0, because the binding rejects arrays
shorter than m, n, m*n or m(m+1)/2 demand and a zero-length buffer is a needless
corner case.
"""

import asymopt
import numpy as np

# The arrays that carry the run from one step to the next. Together with the
# iteration counter, the evaluation count and the history they are the whole
# state of a run, which is what a checkpoint stores.
CARRIED = ("xval", "xold1", "xold2", "xlow", "xupp")
# The evaluation at ``xval`` and the multipliers of the step that produced it.
EVALUATED = ("f0val", "df0dx", "fval", "dfdx", "ulam")


def _doubles(length):
    return np.zeros(max(length, 1), dtype=np.float64)


class MMAState:
    """Every array that ``mmasub`` takes, for n variables and m constraints."""

    def __init__(self, n, m, xmin, xmax, fmax, a, c, geps):
        self.n = n
        self.m = m
        self.geps = float(geps)
        mn = m * n
        for name in (
            "xval",
            "xmma",
            "xmin",
            "xmax",
            "xold1",
            "xold2",
            "xlow",
            "xupp",
            "alfa",
            "beta",
            "df0dx",
            "p0",
            "q0",
        ):
            setattr(self, name, _doubles(n))
        for name in ("a", "b", "c", "y", "ulam", "fval", "fmax", "uu", "gradf", "dsrch"):
            setattr(self, name, _doubles(m))
        for name in ("dfdx", "p_mma", "q"):
            setattr(self, name, _doubles(mn))
        self.hessf = _doubles(m * (m + 1) // 2)
        self.iyfree = np.zeros(max(m, 1), dtype=np.int64)
        # f0val is a scalar argument; a 0-d array keeps it with the state.
        self.f0val = np.zeros((), dtype=np.float64)
        self.xmin[:n] = xmin
        self.xmax[:n] = xmax
        self.fmax[:m] = fmax
        self.a[:m] = a
        self.c[:m] = c

    # Views of the first n, m or m*n elements, shaped for the caller.
    def design(self):
        """The current design ``xval`` as a length-n view."""
        return self.xval[: self.n]

    def dfdx_matrix(self):
        """``dfdx`` as an (m, n) view in column-major order: element (i, j) at j*m + i."""
        return self.dfdx[: self.m * self.n].reshape((self.m, self.n), order="F")

    def store_evaluation(self, f0, df0dx, fval, dfdx):
        """Copy a checked evaluation at ``xval`` into the state arrays."""
        self.f0val[()] = f0
        self.df0dx[: self.n] = df0dx
        self.fval[: self.m] = fval
        self.dfdx_matrix()[...] = dfdx

    def step(self, iteration):
        """One MMA step from ``xval``: the new design lands in ``xmma``.

        ``iteration`` is 1 for the first step, 2 for the second and so on; the
        asymptotes use the history ``xold1``, ``xold2`` only from the third on.
        """
        asymopt.mma.mmasub(
            iteration,
            self.m,
            self.n,
            self.geps,
            self.iyfree,
            self.xval,
            self.xmma,
            self.xmin,
            self.xmax,
            self.xold1,
            self.xold2,
            self.xlow,
            self.xupp,
            self.alfa,
            self.beta,
            self.a,
            self.b,
            self.c,
            self.y,
            0.0,
            self.ulam,
            float(self.f0val),
            self.fval,
            self.fmax,
            self.df0dx,
            self.dfdx,
            self.p_mma,
            self.q,
            self.p0,
            self.q0,
            self.uu,
            self.gradf,
            self.dsrch,
            self.hessf,
        )

    def shift(self):
        """Move the history on by one design: xold2 <- xold1 <- xval <- xmma."""
        np.copyto(self.xold2, self.xold1)
        np.copyto(self.xold1, self.xval)
        np.copyto(self.xval, self.xmma)

    def snapshot(self):
        """Copies of the arrays that a checkpoint must keep, by name."""
        names = CARRIED + EVALUATED + ("xmin", "xmax", "fmax", "a", "c")
        return {name: getattr(self, name).copy() for name in names}

    def restore(self, arrays):
        """Put back the arrays of :meth:`snapshot`, element for element."""
        for name in CARRIED + EVALUATED:
            np.copyto(getattr(self, name), arrays[name])
