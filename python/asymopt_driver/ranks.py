"""How the ranks of a run agree: reductions, outcome codes and the shared error.

Faults do not leave a rank waiting in a collective that the others never
reach: every decision that could differ between ranks (an evaluation that
raised, a value that is not finite, global values that differ between ranks,
a callback's answer, a failed checkpoint write) is settled by one integer MAX
reduction that all ranks make, and all ranks then act alike. With one process
(``comm=None``) every reduction is the identity.
"""

from __future__ import annotations

import hashlib
import numbers
from collections.abc import Mapping, Sequence
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

from ._types import FloatArray, IntArray

# Outcome codes of one rank, in increasing precedence: a MAX reduction over
# code * size + (size - 1 - rank) gives the most serious outcome and, among the
# ranks that share it, the lowest rank.
OK = 0
STOP = 1  # a callback asked to stop
NONFINITE = 2  # evaluate returned a value that is not finite (or the step a design)
INVALID = 3  # what evaluate returned failed the driver's checks (a shape, a type)
RAISED = 4  # an exception (in evaluate, the callback, a file), interrupts and exits included


class DistributedError(RuntimeError):
    """A fault on one rank that ended the run on every rank, with the same message."""


# What a run calls on its communicator: mpi4py's methods.
_COLLECTIVES = ("Get_rank", "Get_size", "Allreduce", "allgather", "bcast")


def communicator(comm: Any) -> Any:
    """The mpi4py communicator that a run reduces over, or None for one process.

    An object with mpi4py's collectives is taken as it is. Another one that
    says it has one process (``Get_size()`` or ``size`` is 1, as OpenMDAO's
    serial stand-in communicator does where mpi4py is missing) is one process.
    Anything else is refused: run serially on every rank of a real job, it
    would give each rank its own answer.
    """
    if comm is None or all(callable(getattr(comm, name, None)) for name in _COLLECTIVES):
        return comm
    get_size = getattr(comm, "Get_size", None)
    try:
        size = get_size() if callable(get_size) else getattr(comm, "size", None)
    except Exception:  # noqa: BLE001 - any failure means no size to go by
        size = None
    if isinstance(size, numbers.Integral) and not isinstance(size, bool) and size == 1:
        return None
    told = "no size" if size is None else f"size {size!r}"
    raise TypeError(
        "comm must be an mpi4py communicator, or one of a single process (such as "
        f"OpenMDAO's serial stand-in); got {type(comm).__name__} with {told} and without "
        "mpi4py's collectives, whose ranks could not share one run"
    )


class Ranks:
    """The collectives of one run over ``comm`` (an mpi4py communicator), or of one process.

    With ``comm=None`` every reduction is the identity and nothing is sent.
    """

    def __init__(self, comm: Any = None) -> None:
        comm = communicator(comm)
        self.comm = comm
        self.rank = 0 if comm is None else comm.Get_rank()
        self.size = 1 if comm is None else comm.Get_size()
        if comm is not None:
            from mpi4py import MPI

            self._mpi = MPI

    @property
    def serial(self) -> bool:
        return self.size == 1

    def sum_words(self, words: IntArray) -> None:
        """Replace int64 ``words`` in place by their sum over the ranks."""
        if self.comm is not None:
            self.comm.Allreduce(self._mpi.IN_PLACE, words, op=self._mpi.SUM)

    def reducer(self) -> Callable[[IntArray], None] | None:
        """The ``reduce`` argument of ``asymopt_dist``: None for one process."""
        return None if self.comm is None else self.sum_words

    def max_doubles(self, values: npt.ArrayLike) -> FloatArray:
        """Element-wise maxima over the ranks of a float64 vector (one reduction)."""
        maxima = np.array(values, dtype=np.float64)
        if self.comm is not None:
            self.comm.Allreduce(self._mpi.IN_PLACE, maxima, op=self._mpi.MAX)
        return maxima

    def max_words(self, words: npt.ArrayLike) -> IntArray:
        """Element-wise maxima over the ranks of an int64 vector (one reduction)."""
        maxima = np.array(words, dtype=np.int64)
        if self.comm is not None:
            self.comm.Allreduce(self._mpi.IN_PLACE, maxima, op=self._mpi.MAX)
        return maxima

    def counts(self, n_local: int) -> list[int]:
        """The number of design variables of every rank, in rank order."""
        if self.comm is None:
            return [n_local]
        return [int(k) for k in self.comm.allgather(int(n_local))]

    # Agreement on outcomes.
    def _flag(self, code: int) -> int:
        return code * self.size + (self.size - 1 - self.rank)

    def _decode(self, flag: int) -> tuple[int, int]:
        return flag // self.size, self.size - 1 - flag % self.size

    def _text_of(self, rank: int, text: str) -> str:
        if self.comm is None:
            return text
        sent: str = self.comm.bcast(text if self.rank == rank else None, root=rank)
        return sent

    def settle(self, code: int, text: str = "") -> tuple[int, int, str]:
        """The most serious outcome over the ranks: (code, rank, text of that rank).

        One MAX reduction, plus a broadcast of the text when the code is not OK.
        """
        flag = int(self.max_words([self._flag(code)])[0])
        code, rank = self._decode(flag)
        return code, rank, (self._text_of(rank, text) if code != OK else "")

    def raise_if_any_raised(self, code: int, text: str, what: str) -> None:
        """End the run on every rank with the same error when one rank reports RAISED."""
        code, rank, text = self.settle(code, text)
        if code == RAISED:
            raise fault(f"{what}{self.where(rank)}: {text}", self.size)

    def where(self, rank: int) -> str:
        return "" if self.serial else f" on rank {rank} of {self.size}"

    def agree_options(self, options: Mapping[str, Any]) -> None:
        """Refuse options that differ between the ranks, naming the option and the ranks.

        One int64 MAX reduction over a digest of every option and its
        complement: the digests agree everywhere exactly when max(d) = ~max(~d).
        Only when they do not, a gather finds which ranks hold which value.
        """
        names = sorted(options)
        digests = np.array([_digest(options[name]) for name in names], dtype=np.int64)
        words = self.max_words(np.concatenate((digests, ~digests)))
        k = len(names)
        differ = np.flatnonzero(words[:k] != ~words[k:])
        if not differ.size:
            return
        name = names[int(differ[0])]
        shown = repr(options[name])
        held = self.comm.allgather(shown) if self.comm is not None else [shown]
        raise fault(
            f"the ranks were given different values of option {name!r} ({_by_rank(held)});"
            " every rank must pass the same options",
            self.size,
        )

    def agree_count(self, code: int, text: str, m: int) -> tuple[int, str, int]:
        """The first evaluation's outcome and its number m of constraints, agreed.

        One int64 MAX reduction over [flag, m, ~m]: returns (code, text, m);
        raises DistributedError when the ranks return different m. When the
        outcome is not OK, m is the number that every rank reported (-1 when
        they differ or some rank could not tell).
        """
        words = self.max_words([self._flag(code), m, ~m])
        code, rank = self._decode(int(words[0]))
        if code != OK:
            agreed = int(words[1]) if words[1] == ~words[2] else -1
            return code, self._text_of(rank, text) + self.where(rank), agreed
        if words[1] != ~words[2]:
            held = self.comm.allgather(str(m)) if self.comm is not None else [str(m)]
            raise fault(
                "the number of constraint values that evaluate returned differs between the"
                f" ranks: {_by_rank(held)}",
                self.size,
            )
        return OK, "", m

    def check_evaluation(
        self, code: int, text: str, values: npt.ArrayLike, iteration: int
    ) -> tuple[int, str]:
        """Agree on one evaluation: its outcome on every rank and its global values.

        ``values`` are the global numbers the rank computed (f0 and the
        constraint values); they must have the same bits on every rank. One
        int64 MAX reduction over [flag, bits, ~bits] finds both: the bits agree
        everywhere exactly when max(bits) = ~max(~bits). Returns (code, text)
        with the text of the reporting rank; raises DistributedError when the
        values differ.
        """
        bits = np.ascontiguousarray(values, dtype=np.float64).view(np.int64)
        words = np.concatenate(([self._flag(code)], bits, ~bits))
        words = self.max_words(words)
        code, rank = self._decode(int(words[0]))
        if code != OK:
            return code, self._text_of(rank, text) + self.where(rank)
        k = bits.shape[0]
        high, low = words[1 : 1 + k], ~words[1 + k :]
        differ = np.flatnonzero(high != low)
        if differ.size:
            i = int(differ[0])
            name = "f0" if i == 0 else f"fval[{i - 1}]"
            mine = repr(float(bits[i : i + 1].view(np.float64)[0]))
            held = self.comm.allgather(mine) if self.comm is not None else [mine]
            raise DistributedError(
                f"evaluate returned {name} = {_by_rank(held)} at iteration {iteration}: the"
                " objective and constraint values must be the same on every rank; the run"
                f" stopped on all {self.size} ranks"
            )
        return OK, ""


def fault(message: str, size: int) -> DistributedError:
    return DistributedError(f"{message}; the run stopped on all {size} ranks")


def _digest(value: Any) -> int:
    """A 64-bit digest of an option's value: its numbers (as doubles, with their shape) or text."""
    if value is None or isinstance(value, (str, bytes)):
        text = b"text:" + repr(value).encode()
    else:
        try:
            array = np.asarray(value, dtype=np.float64)
            text = b"numbers:" + repr(array.shape).encode() + array.tobytes()
        except (TypeError, ValueError):
            text = b"other:" + repr(value).encode()
    return int.from_bytes(hashlib.blake2b(text, digest_size=8).digest(), "little", signed=True)


def _by_rank(values: Sequence[str]) -> str:
    """ "a on ranks 0, 2 and b on rank 1": which rank holds which value."""
    groups: dict[str, list[int]] = {}
    for rank, value in enumerate(values):
        groups.setdefault(value, []).append(rank)
    parts = []
    for value, ranks in groups.items():
        label = "rank" if len(ranks) == 1 else "ranks"
        parts.append(f"{value} on {label} {', '.join(map(str, ranks))}")
    return " and ".join(parts)
