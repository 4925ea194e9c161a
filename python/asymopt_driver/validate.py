"""Checks of the user's input and of every evaluation, with messages that name the culprit."""

from __future__ import annotations

import numbers
import sys
from typing import Any

import numpy as np
import numpy.typing as npt

from ._types import FloatArray, Gradients, Summation
from .pattern import canonical

#: Widest box a variable may have, relative to the scale max(1, abs(x0_j)) of its
#: start. The step places its first asymptotes half a box width from the
#: design and never lets them closer than 0.01 of the width, so in a box much
#: wider than the design's scale the approximations are nearly linear: the
#: plain step jumps between far ends of the box, and beyond about 1e7 times
#: the scale the conservative and automatic steps stop converging too (a step
#: that leaves x unchanged in rounding, or designs that overflow); see
#: "Wide boxes" in bench/README.md for the measurement. Wider boxes, and the
#: huge numbers that stand for "no bound" (1e20, OpenMDAO's 1e30), are
#: refused before the first evaluation.
WIDE_BOX_LIMIT = 1e6


class NonFiniteEvaluation(Exception):
    """``evaluate`` returned a value that is not finite: the run stops, nothing is raised.

    ``m`` is the number of constraint values that the evaluation returned,
    when its shapes were checked before the value was found (else None).
    """

    def __init__(self, message: str, m: int | None = None) -> None:
        super().__init__(message)
        self.m = m


def vector(value: npt.ArrayLike, name: str, n: int) -> FloatArray:
    """A float64 vector of length n from an array or a scalar (broadcast)."""
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name} must be numbers: {exc}") from None
    if array.ndim == 0:
        return np.full(n, float(array))
    if array.ndim != 1 or array.shape[0] != n:
        raise ValueError(f"{name} must be a scalar or have shape ({n},); got shape {array.shape}")
    return array.copy()


def _first_bad(mask: npt.NDArray[np.bool_]) -> int:
    return int(np.flatnonzero(mask)[0])


def _require_finite(array: FloatArray, name: str) -> None:
    bad = ~np.isfinite(array)
    if bad.any():
        j = _first_bad(bad)
        raise ValueError(f"{name}[{j}] = {float(array[j])!r} is not a finite number")


def design_and_bounds(
    x0: npt.ArrayLike, xmin: npt.ArrayLike, xmax: npt.ArrayLike, allow_empty: bool = False
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """x0, xmin, xmax as float64 vectors of one length n >= 1, x0 inside its box.

    ``allow_empty``: n = 0 is accepted (one rank's slice of a distributed run).
    """
    start = np.asarray(x0, dtype=np.float64)
    if start.ndim != 1 or (start.shape[0] == 0 and not allow_empty):
        raise ValueError(f"x0 must be a non-empty 1-D array; got shape {start.shape}")
    n = start.shape[0]
    x = start.copy()
    lower = vector(xmin, "xmin", n)
    upper = vector(xmax, "xmax", n)
    _require_finite(x, "x0")
    for array, name in ((lower, "xmin"), (upper, "xmax")):
        bad = ~np.isfinite(array)
        if bad.any():
            j = _first_bad(bad)
            raise ValueError(
                f"{name}[{j}] = {float(array[j])!r} is not a finite number: the method needs a"
                " finite box; give each variable bounds of the size of its values"
            )
    crossed = lower > upper
    if crossed.any():
        j = _first_bad(crossed)
        raise ValueError(
            f"xmin[{j}] = {float(lower[j])!r} is greater than xmax[{j}] = {float(upper[j])!r}"
        )
    outside = (x < lower) | (x > upper)
    if outside.any():
        j = _first_bad(outside)
        raise ValueError(
            f"x0[{j}] = {float(x[j])!r} lies outside its bounds "
            f"[{float(lower[j])!r}, {float(upper[j])!r}]"
        )
    _refuse_wide_box(x, lower, upper)
    return x, lower, upper


def _refuse_wide_box(x: FloatArray, lower: FloatArray, upper: FloatArray) -> None:
    """Refuse a variable whose box is wider than WIDE_BOX_LIMIT times its start's scale."""
    scale = np.maximum(1.0, np.abs(x))
    wide = (upper - lower) > WIDE_BOX_LIMIT * scale
    if wide.any():
        j = _first_bad(wide)
        raise ValueError(
            f"the box of variable {j}, [{float(lower[j])!r}, {float(upper[j])!r}], is wider "
            f"than {WIDE_BOX_LIMIT:g} times the scale max(1, |x0[{j}]|) = {float(scale[j])!r}: "
            "the method cannot converge in such a box (its asymptotes are placed from the "
            "box width); give bounds of the size of the design's values (or rescale the "
            "variable) instead of a huge number that stands for no bound"
        )


def elastic_constants(m: int, a: npt.ArrayLike, c: npt.ArrayLike) -> tuple[FloatArray, FloatArray]:
    """a and c as float64 vectors of length m, finite and not negative."""
    coefficients = vector(a, "a", m)
    costs = vector(c, "c", m)
    for array, name in ((coefficients, "a"), (costs, "c")):
        _require_finite(array, name)
    for array, name in ((coefficients, "a"), (costs, "c")):
        negative = array < 0
        if negative.any():
            j = _first_bad(negative)
            raise ValueError(f"{name}[{j}] = {float(array[j])!r} must not be negative")
    return coefficients, costs


def constraint_count(
    fmax: npt.ArrayLike | None,
    a: npt.ArrayLike,
    c: npt.ArrayLike,
    fmin: npt.ArrayLike | None = None,
) -> int | None:
    """m as far as the optional arrays tell it before any evaluation, else None."""
    lengths = {
        name: np.shape(value)[0]
        for name, value in (("fmin", fmin), ("fmax", fmax), ("a", a), ("c", c))
        if value is not None and np.ndim(value) == 1
    }
    if len(set(lengths.values())) > 1:
        listed = ", ".join(
            f"{name} has {length} value{'' if length == 1 else 's'}"
            for name, length in lengths.items()
        )
        raise ValueError(f"fmin, fmax, a and c must have one length m; {listed}")
    return next(iter(lengths.values()), None)


def is_sparse(value: Any) -> bool:
    """Whether ``value`` is a SciPy sparse matrix or array (without importing SciPy)."""
    issparse = getattr(sys.modules.get("scipy.sparse"), "issparse", None)
    return bool(issparse is not None and issparse(value))


def evaluation(
    result: Any, n: int, m: int | None, iteration: int
) -> tuple[float, FloatArray, FloatArray, Gradients, int]:
    """Check what ``evaluate`` returned: (f0, df0dx (n,), fval (m,), dfdx (m, n)).

    A sparse ``dfdx`` is returned as a canonical CSR matrix of float64.

    ``m`` is None at the first evaluation, where it is read off ``fval``.
    Returns the four as float64 (f0 a Python float) and m. A wrong shape raises
    ValueError; a value that is not finite raises NonFiniteEvaluation, both
    naming the iteration and the quantity.
    """
    where = f"at iteration {iteration}"
    if not isinstance(result, (tuple, list)) or len(result) != 4:
        raise ValueError(
            f"evaluate must return (f0, df0dx, fval, dfdx) {where}; got {type(result).__name__}"
        )
    f0, df0dx, fval, dfdx = result
    f0 = _real_scalar(f0, where)
    df0dx = np.asarray(df0dx, dtype=np.float64)
    if df0dx.shape != (n,):
        raise ValueError(f"evaluate returned df0dx of shape {df0dx.shape} {where}; expected ({n},)")
    fval = np.zeros(0) if fval is None else np.asarray(fval, dtype=np.float64).reshape(-1)
    if m is None:
        m = fval.shape[0]
    if fval.shape != (m,):
        raise ValueError(f"evaluate returned fval of shape {fval.shape} {where}; expected ({m},)")
    sparse = is_sparse(dfdx)
    if sparse:
        # A SciPy sparse matrix (any format): its shape must be (m, n) as it is;
        # it stays sparse (CSR), the state decides whether to make it dense.
        if tuple(dfdx.shape) != (m, n):
            raise ValueError(
                f"evaluate returned a sparse dfdx of shape {tuple(dfdx.shape)} {where}; "
                f"expected (m, n) = ({m}, {n})"
            )
        dfdx = canonical(dfdx)
    else:
        dfdx = np.zeros((0, n)) if dfdx is None and m == 0 else np.asarray(dfdx, dtype=np.float64)
        if m == 1 and dfdx.shape == (n,):
            dfdx = dfdx.reshape(1, n)
        if m == 0 and dfdx.size == 0:
            dfdx = dfdx.reshape(0, n)
        if dfdx.shape != (m, n):
            raise ValueError(
                f"evaluate returned dfdx of shape {dfdx.shape} {where}; "
                f"expected (m, n) = ({m}, {n})"
            )
    if not np.isfinite(f0):
        raise NonFiniteEvaluation(f"evaluate returned f0 = {f0!r} {where}", m)
    for array, name in ((df0dx, "df0dx"), (fval, "fval"), (dfdx.data if sparse else dfdx, "dfdx")):
        bad = ~np.isfinite(array)
        if bad.any():
            index = tuple(int(k) for k in np.argwhere(bad)[0])
            value = float(array[index])
            if sparse and name == "dfdx":
                k = index[0]
                row = int(np.searchsorted(dfdx.indptr, k, side="right")) - 1
                index = (row, int(dfdx.indices[k]))
            label = ", ".join(map(str, index))
            raise NonFiniteEvaluation(f"evaluate returned {name}[{label}] = {value!r} {where}", m)
    return f0, df0dx, fval, dfdx, m


def _real_scalar(value: Any, where: str) -> float:
    """f0 as a float: a real number, or an array of one real number (not None, not a string)."""
    if isinstance(value, numbers.Real):
        return float(value)
    array = None if isinstance(value, (str, bytes)) else np.asarray(value)
    if array is None or array.dtype.kind not in "biuf":
        kind = type(value).__name__ + ("" if array is None else f" of dtype {array.dtype}")
        raise ValueError(f"evaluate returned f0 of type {kind} {where}; expected a real number")
    if array.size != 1:
        raise ValueError(f"evaluate returned f0 of shape {array.shape} {where}; expected a scalar")
    return float(array.reshape(()))


def summation(summation: str | None, comm: Any) -> Summation:
    """The summation mode: "ordered" by default in serial, "exact" with a communicator."""
    if summation is None:
        return "ordered" if comm is None else "exact"
    if comm is not None and summation != "exact":
        raise ValueError(
            "summation must be 'exact' with a communicator: only exact sums are the same "
            "on every rank"
        )
    return "exact" if summation == "exact" else "ordered"
