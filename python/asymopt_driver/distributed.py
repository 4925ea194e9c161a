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

Faults do not leave a rank waiting in a collective that the others never
reach: every decision that could differ between ranks (an evaluation that
raised, a value that is not finite, global values that differ between ranks,
a callback's answer, a failed checkpoint write) is settled by one integer MAX
reduction that all ranks make, and all ranks then act alike. What happens
inside ``evaluate`` is the caller's own: an exception on one rank between two
collectives of its own leaves the other ranks in that collective (or makes MPI
abort), so an ``evaluate`` that communicates should finish its collectives
before it raises.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import types
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Callable

import numpy as np
import numpy.typing as npt

from ._types import FloatArray, IntArray, PathLike
from .backend import OrderedBackend

if TYPE_CHECKING:
    from .state import MMAState

# This rank's part of a checkpoint: the arrays by name, nit, nfev, the history.
Stored = tuple[dict[str, npt.NDArray[Any]], int, int, dict[str, list[Any]]]

try:
    import asymopt_dist
except ImportError:  # built beside asymopt; absent only in a partial install
    asymopt_dist = None

# Outcome codes of one rank, in increasing precedence: a MAX reduction over
# code * size + (size - 1 - rank) gives the most serious outcome and, among the
# ranks that share it, the lowest rank.
OK = 0
STOP = 1  # a callback asked to stop
NONFINITE = 2  # evaluate returned a value that is not finite
RAISED = 3  # an exception (in evaluate, its checks, the callback, a file write)


_ORDERED = OrderedBackend()


class DistributedError(RuntimeError):
    """A fault on one rank that ended the run on every rank, with the same message."""


class Ranks:
    """The collectives of one run over ``comm`` (an mpi4py communicator), or of one process.

    With ``comm=None`` every reduction is the identity and nothing is sent.
    ``reductions`` counts the reductions made, for performance models.
    """

    def __init__(self, comm: Any = None) -> None:
        self.comm = comm
        self.rank = 0 if comm is None else comm.Get_rank()
        self.size = 1 if comm is None else comm.Get_size()
        self.reductions = 0
        if comm is not None:
            from mpi4py import MPI

            self._mpi = MPI

    @property
    def serial(self) -> bool:
        return self.size == 1

    def sum_words(self, words: IntArray) -> None:
        """Replace int64 ``words`` in place by their sum over the ranks."""
        self.reductions += 1
        if self.comm is not None:
            self.comm.Allreduce(self._mpi.IN_PLACE, words, op=self._mpi.SUM)

    def reducer(self) -> Callable[[IntArray], None] | None:
        """The ``reduce`` argument of ``asymopt_dist``: None for one process."""
        return None if self.comm is None else self.sum_words

    def max_doubles(self, values: npt.ArrayLike) -> FloatArray:
        """Element-wise maxima over the ranks of a float64 vector (one reduction)."""
        maxima = np.array(values, dtype=np.float64)
        self.reductions += 1
        if self.comm is not None:
            self.comm.Allreduce(self._mpi.IN_PLACE, maxima, op=self._mpi.MAX)
        return maxima

    def max_words(self, words: npt.ArrayLike) -> IntArray:
        """Element-wise maxima over the ranks of an int64 vector (one reduction)."""
        maxima = np.array(words, dtype=np.int64)
        self.reductions += 1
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

    def where(self, rank: int) -> str:
        return "" if self.serial else f" on rank {rank} of {self.size}"

    def agree_count(self, code: int, text: str, m: int) -> tuple[int, str, int]:
        """The first evaluation's outcome and its number m of constraints, agreed.

        One int64 MAX reduction over [flag, m, ~m]: returns (code, text, m);
        raises DistributedError when the ranks return different m.
        """
        words = self.max_words([self._flag(code), m, ~m])
        code, rank = self._decode(int(words[0]))
        if code != OK:
            return code, self._text_of(rank, text) + self.where(rank), m
        if words[1] != ~words[2]:
            raise fault(
                f"evaluate returned {~words[2]} constraint values on one rank and "
                f"{words[1]} on another",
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
            one, other = (float(np.int64(w).view(np.float64)) for w in (low[i], high[i]))
            raise DistributedError(
                f"evaluate returned {name} = {one!r} on one rank and {other!r} on another "
                f"at iteration {iteration}: the objective and constraint values must be "
                f"the same on every rank; the run stopped on all {self.size} ranks"
            )
        return OK, ""


def fault(message: str, size: int) -> DistributedError:
    return DistributedError(f"{message}; the run stopped on all {size} ranks")


class ExactBackend:
    """Exact sums over design variables, over all ranks of ``comm`` (or one process).

    The step's stages run in ``asymopt_dist`` on the local slices; the
    asymptote stage has no sums and runs in ``asymopt.mma.asympt``. Results
    are the same bits for any number of ranks and any split.
    """

    def __init__(self, comm: Any = None, ranks: Ranks | None = None) -> None:
        if asymopt_dist is None:
            raise ImportError("exact sums need the module asymopt_dist, built with asymopt")
        self.ranks = ranks if ranks is not None else Ranks(comm)
        self.reduce = self.ranks.reducer()

    def mmasub(self, state: MMAState, iteration: int) -> None:
        s, n, mn = state, state.n, state.m * state.n
        asymopt_dist.mmasub(
            iteration,
            s.m,
            s.geps,
            s.iyfree,
            s.xval[:n],
            s.xmma[:n],
            s.xmin[:n],
            s.xmax[:n],
            s.xold1[:n],
            s.xold2[:n],
            s.xlow[:n],
            s.xupp[:n],
            s.alfa[:n],
            s.beta[:n],
            s.a,
            s.b,
            s.c,
            s.y,
            s.ulam,
            float(s.f0val),
            s.fval,
            s.fmax,
            s.df0dx[:n],
            s.dfdx[:mn],
            s.p_mma[:mn],
            s.q[:mn],
            s.p0[:n],
            s.q0[:n],
            s.uu,
            s.gradf,
            s.dsrch,
            s.hessf,
            reduce=self.reduce,
        )

    def asympt(self, state: MMAState, iteration: int) -> None:
        """Asymptotes and move limits: no sums, the same on every rank and in serial."""
        _ORDERED.asympt(state, iteration)

    def gensub(self, state: MMAState) -> float:
        s, n, mn = state, state.n, state.m * state.n
        r0: float = asymopt_dist.gensub(
            s.m,
            s.xval[:n],
            float(s.f0val),
            s.df0dx[:n],
            s.fmax,
            s.fval,
            s.dfdx[:mn],
            s.p_mma[:mn],
            s.q[:mn],
            s.b,
            s.p0[:n],
            s.q0[:n],
            s.xlow[:n],
            s.xupp[:n],
            reduce=self.reduce,
        )
        return r0

    def maxim(self, state: MMAState) -> float:
        s, n, mn = state, state.n, state.m * state.n
        z: float = asymopt_dist.maxim(
            s.m,
            s.geps,
            s.iyfree,
            s.gradf,
            s.dsrch,
            s.hessf,
            s.xmma[:n],
            s.y,
            s.ulam,
            s.uu,
            s.xlow[:n],
            s.xupp[:n],
            s.alfa[:n],
            s.beta[:n],
            s.a,
            s.b,
            s.c,
            s.p_mma[:mn],
            s.q[:mn],
            s.p0[:n],
            s.q0[:n],
            reduce=self.reduce,
        )
        return z

    def sum_rows(self, terms: npt.ArrayLike) -> FloatArray:
        """Correctly rounded sums of the rows of a (k, n_local) array over all ranks."""
        rows = np.ascontiguousarray(terms, dtype=np.float64)
        sums: FloatArray = asymopt_dist.sums(rows, reduce=self.reduce)
        return sums

    def max(self, values: npt.ArrayLike) -> float:
        """Largest value over the design variables of all ranks; -inf for none."""
        local = float(np.max(values, initial=-np.inf))
        return float(self.ranks.max_doubles([local])[0])


# Checkpoints of a distributed run: every rank writes the n-sized arrays of its
# slice into a file of its own, then rank 0 writes the file the caller named
# (the manifest) with the global arrays, the counters, the history and the
# partition (variables per rank, in rank order) and the names of the slice
# files. The manifest is replaced last, atomically, so it always names a
# complete set. A run on any number of ranks reads the pieces of the old
# slices that overlap its own.
SLICED = ("xval", "xold1", "xold2", "xlow", "xupp", "df0dx", "xmin", "xmax")
COLUMNS = ("dfdx",)  # m values per design variable, variable after variable


def is_sliced(path: PathLike) -> bool:
    """Whether ``path`` is the manifest of a checkpoint written by a distributed run."""
    from . import checkpoint as ckpt

    return "partition" in ckpt.read(path)


def _agree(ranks: Ranks, code: int, text: str, what: str) -> None:
    code, rank, text = ranks.settle(code, text)
    if code == RAISED:
        raise fault(f"{what}{ranks.where(rank)}: {text}", ranks.size)


def save(
    path: PathLike,
    ranks: Ranks,
    counts: Sequence[int],
    state: MMAState,
    nit: int,
    nfev: int,
    history: Mapping[str, Sequence[float]],
    method: str,
    extra: Mapping[str, int] | None = None,
) -> None:
    """Write the checkpoint of a distributed run (all ranks call this together)."""
    from . import checkpoint as ckpt

    path = os.fspath(path)
    n, m, rank = state.n, state.m, ranks.rank
    snapshot = state.snapshot()
    names = [f"{os.path.basename(path)}.{nit}.{r}-of-{ranks.size}.npz" for r in range(ranks.size)]
    directory = os.path.dirname(path)
    code, text = OK, ""
    try:
        local = {name: snapshot[name][:n] for name in SLICED}
        local.update({name: snapshot[name][: m * n] for name in COLUMNS})
        ckpt.write_atomically(os.path.join(directory, names[rank]), dict(local, nit=nit, count=n))
    except OSError as exc:
        code, text = RAISED, repr(exc)
    _agree(ranks, code, text, "writing the checkpoint's slice failed")
    if rank == 0:
        try:
            stale = _slice_files(path) if os.path.exists(path) else []
            manifest: dict[str, Any] = {
                k: v for k, v in snapshot.items() if k not in SLICED + COLUMNS
            }
            manifest.update(format=ckpt.FORMAT, n=sum(counts), m=m, geps=state.geps)
            manifest.update(nit=nit, nfev=nfev, method=np.str_(method), **(extra or {}))
            manifest.update(summation=np.str_("exact"))
            manifest.update(partition=np.asarray(counts, dtype=np.int64), slices=np.array(names))
            for key in ckpt.HISTORY:
                manifest["history_" + key] = np.asarray(history[key], dtype=np.float64)
            ckpt.write_atomically(path, manifest)
            for name in set(stale) - set(names):
                try:
                    os.remove(os.path.join(directory, name))
                except OSError:
                    pass
        except Exception as exc:  # noqa: BLE001 - every rank must hear of it
            code, text = RAISED, repr(exc)
    _agree(ranks, code, text, "writing the checkpoint failed")


def _slice_files(path: PathLike) -> list[str]:
    try:
        with np.load(path, allow_pickle=False) as data:
            return [str(name) for name in data["slices"]] if "slices" in data.files else []
    except (OSError, ValueError):
        return []


def load(path: PathLike, ranks: Ranks, counts: Sequence[int]) -> Stored:
    """This rank's part of a checkpoint, for the split ``counts``: (arrays, nit, nfev, history).

    Reads both a distributed checkpoint, written on any number of ranks, and a
    serial one. ``arrays`` is shaped like the state's snapshot for this rank's
    slice, with ``n`` its local length.
    """
    from . import checkpoint as ckpt

    code, text = OK, ""
    result: Stored | None = None
    try:
        result = _load(os.fspath(path), ranks.rank, counts, ckpt)
    except Exception as exc:  # noqa: BLE001 - every rank must hear of it
        code, text = RAISED, str(exc)
        if os.fspath(path) not in text:
            text = f"checkpoint {os.fspath(path)!r}: {type(exc).__name__}: {exc}"
    _agree(ranks, code, text, "reading the checkpoint failed")
    assert result is not None  # a rank that failed made every rank raise above
    return result


def _load(path: str, rank: int, counts: Sequence[int], ckpt: types.ModuleType) -> Stored:
    stored: dict[str, Any]
    stored, nit, nfev, history = ckpt.load(path, sliced=SLICED + COLUMNS)
    n_total, m = int(stored["n"]), int(stored["m"])
    if sum(counts) != n_total:
        raise ValueError(
            f"checkpoint {path!r} has n = {n_total} design variables; "
            f"the ranks of this run hold {sum(counts)}"
        )
    start = sum(counts[:rank])
    stop = start + counts[rank]
    n = stop - start
    local = {name: np.zeros(max(n, 1)) for name in SLICED}
    local.update({name: np.zeros(max(m * n, 1)) for name in COLUMNS})
    if "partition" in stored:
        partition, slices = stored["partition"], stored["slices"]
        if partition.ndim != 1 or slices.shape != partition.shape or partition.sum() != n_total:
            raise ValueError(f"checkpoint {path!r} holds a partition that does not fit its n")
        directory = os.path.dirname(path)
        bounds = np.concatenate(([0], np.cumsum(stored["partition"])))
        pieces: list[tuple[str | None, int, int]] = [
            (os.path.join(directory, str(name)), int(lo), int(hi))
            for name, lo, hi in zip(stored["slices"], bounds[:-1], bounds[1:])
        ]
    else:
        pieces = [(None, 0, n_total)]
    for name, lo, hi in pieces:
        first, last = max(lo, start), min(hi, stop)
        if first >= last:
            continue
        if name is None:
            _copy_piece(local, stored, first - start, first - lo, last - first, m)
            continue
        data = ckpt.read(name)
        missing = [key for key in ("nit", "count", *SLICED, *COLUMNS) if key not in data]
        if missing or int(data["count"]) != hi - lo:
            raise ValueError(f"slice {name!r} of checkpoint {path!r} is incomplete")
        if int(data["nit"]) != nit:
            raise ValueError(f"slice {name!r} is of iteration {int(data['nit'])}, not {nit}")
        for key in SLICED + COLUMNS:
            if data[key].shape[0] < (hi - lo) * (m if key in COLUMNS else 1):
                raise ValueError(f"slice {name!r} of checkpoint {path!r} holds a short {key}")
        _copy_piece(local, data, first - start, first - lo, last - first, m)
    stored.update(local)
    stored["n"] = n
    return stored, nit, nfev, history


def _copy_piece(
    local: Mapping[str, FloatArray],
    data: Mapping[str, npt.NDArray[Any]],
    to: int,
    frm: int,
    count: int,
    m: int,
) -> None:
    """Copy ``count`` design variables of ``data`` from ``frm`` into ``local`` at ``to``."""
    for key in SLICED:
        local[key][to : to + count] = data[key][frm : frm + count]
    for key in COLUMNS:
        local[key][m * to : m * (to + count)] = data[key][m * frm : m * (frm + count)]


def check_same_problem(
    path: PathLike,
    stored: Mapping[str, npt.NDArray[Any]],
    state: MMAState,
    method: str,
    ranks: Ranks,
) -> None:
    """The serial check of the problem's constants, agreed by all ranks."""
    from . import checkpoint as ckpt

    code, text = OK, ""
    try:
        ckpt.check_same_problem(path, stored, state, method, "exact")
    except ValueError as exc:
        code, text = RAISED, str(exc)
    code, rank, text = ranks.settle(code, text)
    if code != OK:
        raise ValueError(text + ranks.where(rank))


def global_sums(terms: npt.ArrayLike, comm: Any = None) -> FloatArray:
    """Row sums of a (k, n_local) array over all ranks of ``comm``, correctly rounded.

    The same bits on every rank and for any split of the columns: the way for
    an ``evaluate`` to form the global objective and constraint values of a
    distributed run (one reduction for all k sums).
    """
    terms = np.ascontiguousarray(np.atleast_2d(terms), dtype=np.float64)
    return ExactBackend(comm).sum_rows(terms)


def split(n: int, size: int, rank: int) -> slice:
    """The contiguous block of ``range(n)`` that rank ``rank`` of ``size`` holds.

    The first n mod size ranks hold one variable more than the others.
    """
    base, extra = divmod(n, size)
    start = rank * base + min(rank, extra)
    return slice(start, start + base + (rank < extra))


def mpiexec_command(nprocs: int, mpiexec: str | None = None) -> list[str]:
    """The command prefix that starts ``nprocs`` processes with this Python's MPI.

    Prefers the ``mpiexec`` beside the running interpreter (the one that comes
    with a pip-installed MPI), then the first on PATH. Open MPI's needs
    ``--allow-run-as-root`` for root and ``--oversubscribe`` for more ranks
    than cores; MPICH's needs neither.
    """
    if mpiexec is None:
        here = os.path.dirname(sys.executable)
        mpiexec = shutil.which("mpiexec", path=here) or shutil.which("mpiexec")
    if mpiexec is None:
        raise FileNotFoundError("no mpiexec found beside this Python or on PATH")
    command = [mpiexec]
    try:
        version = subprocess.run(
            [mpiexec, "--version"], capture_output=True, text=True, timeout=30
        ).stdout
    except (OSError, subprocess.TimeoutExpired):
        version = ""
    if "Open MPI" in version or "OpenRTE" in version:
        command += ["--oversubscribe"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command += ["--allow-run-as-root"]
    return command + ["-n", str(nprocs)]
