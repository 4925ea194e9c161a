"""Runs whose design vector is split over the processes of an MPI communicator.

Each process (rank) holds a contiguous slice of the design variables; the
objective and constraint values are global and the same on every rank. Every
sum over design variables is accumulated exactly in integer accumulators
(``asymopt_dist``) whose words are added over the ranks by an integer
``Allreduce``. Integer addition is associative, so each sum is the correctly
rounded value of the exact sum of all terms, whatever the number of ranks and
the split: every rank takes the same path through the dual solver, and a run
on any number of ranks gives the bits of the serial run with exact sums.
Maxima over design variables are exact too (one MAX reduction of doubles).
The exact sums are :class:`asymopt_driver.backend.ExactBackend`'s.

Faults do not leave a rank waiting in a collective that the others never
reach: every decision that could differ between ranks (an evaluation that
raised, a value that is not finite, global values that differ between ranks,
a callback's answer, a failed checkpoint write) is settled by one integer MAX
reduction that all ranks make, and all ranks then act alike. What happens
inside ``evaluate`` is the caller's own: an exception on one rank between two
collectives of its own leaves the other ranks in that collective (or makes MPI
abort), so an ``evaluate`` that communicates should finish its collectives
before it raises (:mod:`asymopt_driver.ranks` holds the agreement).

This module holds what a distributed program uses besides
:func:`asymopt_driver.minimize`: :func:`global_sums` for the global values of
``evaluate``, :func:`split` and :func:`mpiexec_command` to start the ranks
(from :mod:`asymopt_driver.launch`), and :class:`DistributedError`.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from ._types import FloatArray
from .backend import ExactBackend
from .launch import mpiexec_command, split
from .ranks import DistributedError, Ranks
from .settings import Counters

__all__ = ["DistributedError", "global_sums", "mpiexec_command", "split"]


def global_sums(terms: npt.ArrayLike, comm: Any = None) -> FloatArray:
    """Row sums of a (k, n_local) array over all ranks of ``comm``, correctly rounded.

    The same bits on every rank and for any split of the columns: the way for
    an ``evaluate`` to form the global objective and constraint values of a
    distributed run (one reduction for all k sums).

    Parameters
    ----------
    terms : array_like, shape (k, n_local) or (n_local,)
        The terms of k sums, one row per sum, with this rank's columns (its
        slice of the design variables). A 1-D array is one sum.
    comm : mpi4py communicator, optional
        The ranks to sum over; None, or a communicator of one process (such
        as OpenMDAO's serial stand-in), sums over this process alone (still
        exactly).

    Returns
    -------
    ndarray, shape (k,)
        The exact sums, each rounded once to the nearest double: the same on
        every rank, whatever the order and the split of the terms.

    See Also
    --------
    minimize : its ``comm`` option splits a run over the ranks.
    math.fsum : the same correctly rounded sum of one sequence, in one process.

    Examples
    --------
    An ordered sum rounds after every term; an exact one does not:

    >>> import numpy as np
    >>> from asymopt_driver import global_sums
    >>> terms = np.array([[1e16, 1.0, -1e16], [0.1, 0.2, 0.3]])
    >>> print(global_sums(terms), [sum(row) for row in terms.tolist()])
    [1.  0.6] [0.0, 0.6000000000000001]
    """
    terms = np.ascontiguousarray(np.atleast_2d(terms), dtype=np.float64)
    return ExactBackend(Ranks(comm), Counters()).sum_rows(terms)
