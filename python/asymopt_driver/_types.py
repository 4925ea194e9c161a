"""Type aliases of the driver's annotations."""

from __future__ import annotations

import os
from typing import Any, Callable, Literal, Union

import numpy as np
import numpy.typing as npt

from .result import OptimizeResult

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
# What evaluate(x) returns: f0, its gradient, the constraint values and their
# (m, n) gradients (None for both when there are no constraints), the
# gradients as an array or a SciPy sparse matrix (Any: SciPy has no types here).
Evaluation = tuple[Any, npt.ArrayLike, Union[npt.ArrayLike, None], Any]
Evaluate = Callable[[FloatArray], Evaluation]
# Constraint gradients after their checks: an (m, n) array, or a canonical
# SciPy CSR matrix where evaluate returned a sparse one.
Gradients = Any
# An evaluation after its checks: f0, df0dx (n,), fval (m,), dfdx (m, n).
Checked = tuple[float, FloatArray, FloatArray, Gradients]
PathLike = Union[str, "os.PathLike[str]"]
# The driver's choices: the step, the rule of the elastic costs, the sums.
Method = Literal["auto", "mma", "ccsa"]
Subproblem = Literal["auto", "dual", "interior"]
# The solver that a run uses (a name of solvers.SOLVERS).
Solver = Literal["dual", "interior"]
Elastic = Literal["adaptive", "fixed"]
Summation = Literal["ordered", "exact"]
# What the driver calls after every step with the intermediate result.
Callback = Callable[[OptimizeResult], Any]
