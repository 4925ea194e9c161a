"""Two-sided constraint limits and the one-sided rows that the step works on.

The caller's problem has m constraints with limits fmin_i <= f_i(x) <= fmax_i
(fmin_i = -inf: no lower limit, fmax_i = +inf: no upper limit, fmin_i ==
fmax_i: an equality). The step's routines know one kind of constraint only,
g(x) <= gmax. Every finite limit becomes one such *row*:

* an upper limit fmax_i: the row f_i(x) <= fmax_i (sign +1);
* a lower limit fmin_i: the row -f_i(x) <= -fmin_i (sign -1).

The rows come in the order of the constraints, a constraint's upper row before
its lower row. With no finite lower limit (the default) the rows are the
constraints themselves, in order and with the same bits, so that the run is
the one-sided run exactly. A constraint with both limits finite (a range or
an equality) has a *pair* of rows; the dual subproblem solver takes the pair
as two rows, each with its own convex approximation, and so does the
interior-point solver for a range; it takes an equality as one linearised row
with both limits (:mod:`asymopt_driver.interior`).

The state, the elastic costs, the merit function, the KKT residual and the
checkpoints all work on the rows: a violated lower limit is a violated row,
its elastic cost grows like any other. The caller sees the constraints: one
value per constraint and one signed multiplier per constraint, the lambda_i of
the Lagrangian f0 + sum_i lambda_i f_i, that of the upper row minus that of
the lower row (positive when the upper limit is active, negative when the
lower one is).
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ._types import FloatArray, Gradients, IntArray
from .validate import vector


class Limits:
    """The rows of m constraints with limits fmin <= f <= fmax."""

    def __init__(self, fmin: FloatArray, fmax: FloatArray) -> None:
        self.m = fmax.shape[0]
        self.fmin = fmin
        self.fmax = fmax
        upper, lower = np.isfinite(fmax), np.isfinite(fmin)
        # Row k is constraint constraint[k] with sign sign[k] and limit sign*limit.
        per_constraint = upper.astype(np.int64) + lower.astype(np.int64)
        first = np.concatenate(([0], np.cumsum(per_constraint)))
        self.rows = int(first[-1])
        self.constraint: IntArray = np.repeat(np.arange(self.m, dtype=np.int64), per_constraint)
        self.sign: FloatArray = np.ones(self.rows)
        # The lower row of a constraint with both limits comes second.
        lower_rows = first[:-1][lower] + upper[lower].astype(np.int64)
        self.sign[lower_rows] = -1.0
        self.row_limit: FloatArray = np.where(
            self.sign > 0.0, fmax[self.constraint], -fmin[self.constraint]
        )
        both = upper & lower
        # Pairs: the constraints with both limits, their upper and lower rows.
        self.paired: IntArray = np.flatnonzero(both).astype(np.int64)
        self.upper_row: IntArray = first[:-1][both].astype(np.int64)
        self.lower_row: IntArray = self.upper_row + 1
        # The rows that are alone (one-sided constraints).
        single = np.ones(self.rows, dtype=bool)
        single[self.upper_row] = False
        single[self.lower_row] = False
        self.single_row: IntArray = np.flatnonzero(single).astype(np.int64)
        self.identity = bool(self.rows == self.m and not lower.any())
        # The same maps as the state keeps them (float64, for the checkpoint).
        self.row_sign: FloatArray = self.sign
        self.row_of: FloatArray = self.constraint.astype(np.float64)

    @property
    def equalities(self) -> bool:
        """Whether some constraint is an equality (fmin_i == fmax_i)."""
        return bool(np.any(self.fmin[self.paired] == self.fmax[self.paired]))

    def equality_rows(self) -> tuple[IntArray, IntArray]:
        """The upper rows and the lower rows of the equalities, in the constraints' order."""
        equal = self.fmin[self.paired] == self.fmax[self.paired]
        return self.upper_row[equal], self.lower_row[equal]

    @property
    def two_sided(self) -> bool:
        """Whether some constraint has a finite lower limit (a lower-only, range or equality)."""
        return not self.identity

    def row_values(self, fval: FloatArray) -> FloatArray:
        """The rows' values sign * f at the constraint values ``fval`` (m,)."""
        if self.identity:
            return fval
        return self.sign * fval[self.constraint]

    def row_gradients(self, dfdx: Gradients) -> Gradients:
        """The rows' gradients sign * grad f from the (m, n) ``dfdx`` (dense, or sparse CSR)."""
        if self.identity:
            return dfdx
        if not isinstance(dfdx, np.ndarray):
            rows = dfdx[self.constraint]
            rows.data *= np.repeat(self.sign, np.diff(rows.indptr))
            return rows
        return self.sign[:, np.newaxis] * dfdx[self.constraint]

    def multipliers(self, row_ulam: FloatArray) -> FloatArray:
        """One signed multiplier per constraint: upper row's minus lower row's."""
        if self.identity:
            return row_ulam.copy()
        signed = np.zeros(self.m)
        np.add.at(signed, self.constraint, self.sign * row_ulam[: self.rows])
        return signed

    def row_costs(self, c: FloatArray) -> FloatArray:
        """The elastic cost of every row: its constraint's c."""
        return c if self.identity else c[self.constraint]

    def constraint_values(self, row_values: FloatArray) -> FloatArray:
        """The constraints' values f from the rows' values sign * f."""
        if self.identity:
            return row_values[: self.m].copy()
        values = np.zeros(self.m)
        values[self.constraint] = self.sign * row_values[: self.rows]
        return values

    def constraint_costs(self, row_c: FloatArray) -> FloatArray:
        """Per constraint, the larger elastic cost of its rows."""
        if self.identity:
            return row_c[: self.m].copy()
        costs = np.zeros(self.m)
        np.maximum.at(costs, self.constraint, row_c[: self.rows])
        return costs


def from_rows(row_limit: FloatArray, row_sign: FloatArray, row_of: FloatArray) -> Limits:
    """The limits whose rows are these (a checkpoint's ``fmax``, ``row_sign``, ``row_of``)."""
    m = int(row_of.max()) + 1 if row_of.shape[0] else 0
    fmin, fmax = np.full(m, -np.inf), np.full(m, np.inf)
    index = row_of.astype(np.int64)
    upper = row_sign > 0.0
    fmax[index[upper]] = row_limit[upper]
    fmin[index[~upper]] = -row_limit[~upper]
    return Limits(fmin, fmax)


def two_sided(
    m: int, fmin: npt.ArrayLike | None, fmax: npt.ArrayLike | None
) -> tuple[FloatArray, FloatArray]:
    """fmin (default -inf) and fmax (default 0) as float64 vectors of length m, checked.

    NaN in either is an error, so is fmin_i > fmax_i, fmin_i = +inf or
    fmax_i = -inf (a limit nothing can meet).
    """
    lower = vector(-np.inf if fmin is None else fmin, "fmin", m)
    upper = vector(0.0 if fmax is None else fmax, "fmax", m)
    for array, name, bad_value in ((lower, "fmin", np.inf), (upper, "fmax", -np.inf)):
        bad = np.isnan(array) | (array == bad_value)
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise ValueError(f"{name}[{i}] = {float(array[i])!r} is not a limit a value can meet")
    free = np.isinf(lower) & np.isinf(upper)
    if free.any():
        i = int(np.flatnonzero(free)[0])
        raise ValueError(f"constraint {i} has neither a finite fmin nor a finite fmax")
    crossed = lower > upper
    if crossed.any():
        i = int(np.flatnonzero(crossed)[0])
        raise ValueError(
            f"fmin[{i}] = {float(lower[i])!r} > fmax[{i}] = {float(upper[i])!r}: "
            "no value of the constraint meets both limits"
        )
    return lower, upper
