"""Type aliases of the driver's annotations."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, Literal, Protocol, Union

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from .result import OptimizeResult
    from .state import MMAState

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
# A scalar or array that the driver converts with float() or numpy.asarray.
Real = Union[float, np.floating[Any]]
# What evaluate(x) returns: f0, its gradient, the constraint values and their
# (m, n) gradients (None for both when there are no constraints).
Evaluation = tuple[Any, npt.ArrayLike, Union[npt.ArrayLike, None], Union[npt.ArrayLike, None]]
Evaluate = Callable[[FloatArray], Evaluation]
PathLike = Union[str, "os.PathLike[str]"]
# The driver's choices: the step, the rule of the elastic costs, the sums.
Method = Literal["auto", "mma", "ccsa"]
Elastic = Literal["adaptive", "fixed"]
Summation = Literal["ordered", "exact"]
# What the driver calls after every step with the intermediate result.
Callback = Callable[["OptimizeResult"], Any]


class MaxBackend(Protocol):
    """What the KKT residual needs of a summation backend: the maximum over the design."""

    def max(self, values: FloatArray) -> float: ...


class Backend(MaxBackend, Protocol):
    """Where a step's sums and maxima over the design variables are made (backend.py)."""

    def mmasub(self, state: MMAState, iteration: int) -> None: ...

    def asympt(self, state: MMAState, iteration: int) -> None: ...

    def gensub(self, state: MMAState) -> float: ...

    def maxim(self, state: MMAState) -> float: ...

    def sum_rows(self, terms: FloatArray) -> FloatArray: ...
