"""A driver for the MMA step of the extension module ``asymopt``.

``asymopt.mma.mmasub`` performs one step of the method of moving asymptotes and
leaves the rest to its caller. This package is that caller, written once:

* :func:`minimize` runs a whole optimization of an ``evaluate(x)`` function
  that returns the objective, its gradient, the constraint values and their
  gradients, with the plain MMA step (``method="mma"``), its conservative,
  globally convergent form (``method="ccsa"``) or, by default, the plain step
  wherever it lowers the merit function and the conservative one elsewhere
  (``method="auto"``), elastic costs that grow when a constraint's multiplier
  needs it, stopping criteria, progress logging, a callback, and checkpoints
  that a later run resumes bit for bit;
* :func:`scipy_mma` is the same run as a method of ``scipy.optimize.minimize``;
* :func:`kkt_residual` is the optimality measure that the stop on ``tol`` uses;
* :func:`check_gradients` compares the gradients that an ``evaluate``
  returns with finite differences of its values;
* :data:`AsymoptError` is the exception class of the extension module
  ``asymopt``, which that module does not name itself;
* ``__version__`` is the version of the installed package.

Example::

    import numpy as np
    from asymopt_driver import minimize

    def evaluate(x):  # min x0^2 + x1^2  s.t.  1 - x0 - x1 <= 0
        return x @ x, 2 * x, [1 - x.sum()], [[-1.0, -1.0]]

    result = minimize(evaluate, [1.0, 0.0], 0.0, 2.0)
    result.x, result.fun, result.message
"""

from importlib import metadata as _metadata

from .distributed import global_sums
from .driver import minimize
from .errors import AsymoptError
from .gradient_check import GradientReport, check_gradients
from .kkt import kkt_residual
from .options import (
    DEFAULT_A,
    DEFAULT_C,
    DEFAULT_C_MAX,
    DEFAULT_CHECKPOINT_EVERY,
    DEFAULT_CTOL,
    DEFAULT_ELASTIC,
    DEFAULT_FTOL_REL,
    DEFAULT_GEPS,
    DEFAULT_MAXINNER,
    DEFAULT_MAXITER,
    DEFAULT_METHOD,
    DEFAULT_SUBPROBLEM,
    DEFAULT_TOL,
    DEFAULT_XTOL_REL,
)
from .ranks import DistributedError
from .result import OptimizeResult
from .scipy_method import scipy_mma
from .stopping import Status

try:
    __version__: str = _metadata.version("asymopt")
except _metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "AsymoptError",
    "DEFAULT_A",
    "DEFAULT_C",
    "DEFAULT_C_MAX",
    "DEFAULT_CHECKPOINT_EVERY",
    "DEFAULT_CTOL",
    "DEFAULT_ELASTIC",
    "DEFAULT_FTOL_REL",
    "DEFAULT_GEPS",
    "DEFAULT_MAXINNER",
    "DEFAULT_MAXITER",
    "DEFAULT_METHOD",
    "DEFAULT_SUBPROBLEM",
    "DEFAULT_TOL",
    "DEFAULT_XTOL_REL",
    "DistributedError",
    "GradientReport",
    "OptimizeResult",
    "Status",
    "check_gradients",
    "global_sums",
    "kkt_residual",
    "minimize",
    "scipy_mma",
]
