"""Saving and loading the whole state of a run: one ``.npz`` file, or one per rank.

The state of a run is nothing but arrays: the design history and asymptotes
(``xval``, ``xold1``, ``xold2``, ``xlow``, ``xupp``), the elastic costs ``c``
and curvature weights ``rho`` as they are now, the evaluation at ``xval`` and
the multipliers of the step that led there, the counters and the
per-iteration history. The problem's constants (bounds, ``fmax``, ``a``, the
starting ``c``, ``geps``) and the method are stored too, so that a resumed run
can check that it continues the same problem the same way. NumPy's format
keeps every double exactly, so a resumed run continues bit for bit.

A run on one process writes one file. A distributed run writes one file per
rank with the n-sized arrays of its slice, then rank 0 writes the file the
caller named (the manifest) with the global arrays, the counters, the history,
the partition (variables per rank, in rank order) and the names of the slice
files. The manifest is replaced last, atomically, so it always names a
complete set. :func:`load` reads both kinds for any split of the design: a
run on any number of ranks reads the pieces of the old slices that overlap its
own.

A run that keeps sparse constraint gradients (one process only) stores
``dfdx`` as the values on its pattern and the pattern itself
(``dfdx_indptr``, ``dfdx_indices``), so that the resumed run starts from the
same pattern.
"""

from __future__ import annotations

import os
import tempfile
import zipfile
from collections.abc import Mapping, Sequence
from typing import Any, Callable, cast

import numpy as np
import numpy.typing as npt

from ._types import FloatArray, PathLike, Solver
from .history import HISTORY
from .limits import from_rows
from .options import FIXED_BY_CHECKPOINT
from .pattern import Pattern
from .ranks import INVALID, OK, RAISED, Ranks, fault
from .settings import Counters, Settings
from .solvers import SOLVERS
from .state import CARRIED, CONSTANTS, EVALUATED, MMAState

FORMAT = 2
# Every array of the state, by name, and the scalars that a checkpoint holds.
ARRAYS = CARRIED + EVALUATED + CONSTANTS
SCALARS = ("format", "n", "m", "geps", "nit", "nfev", "method")
# Counters of the run that every checkpoint of the driver holds besides nit and nfev.
COUNTERS = ("ninner", "inner_limit_hits")
# The arrays of a distributed checkpoint that each rank writes for its slice:
# n values, or m values per design variable (variable after variable).
SLICED = ("xval", "xold1", "xold2", "xlow", "xupp", "df0dx", "xmin", "xmax")
COLUMNS = ("dfdx",)
# The pattern of sparse constraint gradients (pattern.Pattern), when the run keeps one.
PATTERN = ("dfdx_indptr", "dfdx_indices")

# What load returns: the arrays by name (``n`` the local length), the counters,
# the history.
Stored = tuple[dict[str, npt.NDArray[Any]], Counters, dict[str, list[Any]]]


class CheckpointError(ValueError):
    """A checkpoint that cannot be read, is incomplete or does not fit the run.

    The message names the file.
    """


def check_target(path: PathLike | None) -> None:
    """Refuse a checkpoint path that no save could write, before the run starts.

    The path must name a file (not "" and not a folder) in a folder that
    exists and where a file can be made; a probe file is made and removed.
    """
    if path is None:
        return
    name = os.fspath(path)
    if not isinstance(name, str) or name == "" or name.endswith(("/", os.sep)):
        raise CheckpointError(f"checkpoint must name a file; got {name!r}")
    if os.path.isdir(name):
        raise CheckpointError(f"checkpoint {name!r} is a folder; it must name a file")
    folder = os.path.dirname(os.path.abspath(name))
    if not os.path.isdir(folder):
        raise CheckpointError(f"the folder of checkpoint {name!r} does not exist: {folder!r}")
    try:
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".asymopt-probe-"):
            pass
    except OSError as exc:
        raise CheckpointError(
            f"no file can be written in the folder of checkpoint {name!r}: {exc}"
        ) from None


def save(
    path: PathLike,
    state: MMAState,
    counters: Counters,
    history: Mapping[str, Sequence[float]],
    settings: Settings,
    ranks: Ranks,
    counts: Sequence[int],
) -> str | None:
    """Write the run's checkpoint: one file, or a set of slices (all ranks call this together).

    Returns None when every file was written, else why not (the file, the
    error and, over several ranks, the rank), the same on every rank; a
    failed save leaves no file of its own behind.

    Every file goes to a temporary file first, which reaches the disk before it
    is renamed over its name, and the rename before the return, so that
    ``path`` holds the previous checkpoint or this one, complete, whenever the
    process or the machine stops.
    """
    contents: dict[str, Any] = state.snapshot()
    contents.update(format=FORMAT, n=sum(counts), m=state.m, geps=settings.geps)
    contents.update(nit=counters.nit, nfev=counters.nfev, **counters.extra())
    contents.update(method=np.str_(settings.method), summation=np.str_(settings.summation))
    contents.update(subproblem=np.str_(settings.subproblem))
    for key in HISTORY:
        contents["history_" + key] = np.asarray(history[key], dtype=np.float64)
    if ranks.comm is not None:
        return _save_slices(os.fspath(path), contents, state, counters.nit, ranks, counts)
    try:
        write_atomically(path, contents)
    except Exception as exc:  # noqa: BLE001 - the caller decides; the run need not end
        return f"writing {os.fspath(path)!r} failed: {exc!r}"
    return None


def _save_slices(
    path: str,
    contents: dict[str, Any],
    state: MMAState,
    nit: int,
    ranks: Ranks,
    counts: Sequence[int],
) -> str | None:
    """Every rank's slice, then rank 0's manifest; None, or why not (the same on every rank).

    The slice files that the previous manifest named are removed once the new
    one is in place; when a save fails, each rank removes its own new slice,
    which no manifest names, so no orphan is left.
    """
    n, m, rank = state.n, state.m, ranks.rank
    names = [f"{os.path.basename(path)}.{nit}.{r}-of-{ranks.size}.npz" for r in range(ranks.size)]
    directory = os.path.dirname(path)
    mine = os.path.join(directory, names[rank])
    code, text = OK, ""
    error: BaseException | None = None
    try:
        local = {name: contents[name][:n] for name in SLICED}
        local.update({name: contents[name][: m * n] for name in COLUMNS})
        write_atomically(mine, dict(local, nit=nit, count=n))
    except BaseException as exc:  # noqa: BLE001 - every rank must hear of it
        code, text, error = _failure(mine, exc)
    code, failed, text = ranks.settle(code, text)
    if code == OK and rank == 0:
        try:
            stale = _slice_files(path) if os.path.exists(path) else []
            manifest = {k: v for k, v in contents.items() if k not in SLICED + COLUMNS}
            manifest.update(partition=np.asarray(counts, dtype=np.int64), slices=np.array(names))
            write_atomically(path, manifest)
            for name in set(stale) - set(names):
                try:
                    os.remove(os.path.join(directory, name))
                except OSError:
                    pass
        except BaseException as exc:  # noqa: BLE001 - every rank must hear of it
            code, text, error = _failure(path, exc)
    if code == OK:
        code, failed, text = ranks.settle(code, text)
    if code == OK:
        return None
    if names[rank] not in _slice_files(path):
        try:  # this save's slice, which no manifest names
            os.remove(mine)
        except OSError:
            pass
    if code == RAISED:
        # An interrupt or an exit during the save ends the run on every rank:
        # its rank re-raises it, the others hear of it.
        if error is not None and not isinstance(error, Exception):
            raise error
        raise fault(f"{text}{ranks.where(failed)}", ranks.size)
    return f"{text}{ranks.where(failed)}"


def _failure(name: str, exc: BaseException) -> tuple[int, str, BaseException]:
    """The outcome of a failed write: INVALID for an error (the run may go on), RAISED for an
    interrupt or an exit (it may not)."""
    code = INVALID if isinstance(exc, Exception) else RAISED
    return code, f"writing {name!r} failed: {exc!r}", exc


def _slice_files(path: PathLike) -> list[str]:
    """The slice files that the manifest at ``path`` names; none if it cannot be read."""
    try:
        data = read(path)
    except Exception:  # noqa: BLE001 - a missing or damaged manifest names no slice
        return []
    return [str(name) for name in data["slices"]] if "slices" in data else []


def write_atomically(path: PathLike, contents: Mapping[str, Any]) -> None:
    """``np.savez`` to a temporary file that reaches the disk, then renamed over ``path``."""
    temporary = os.fspath(path) + ".tmp"
    try:
        with open(temporary, "wb") as handle:
            np.savez(handle, **contents)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        # Whatever stopped the save (a full disk, an interrupt), the
        # temporary file goes; ``path`` still holds the previous checkpoint.
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise
    _sync_folder(os.path.dirname(os.path.abspath(path)))


def _sync_folder(folder: str) -> None:
    """Flush a folder's entries (the rename) to disk where folders can be opened (POSIX)."""
    if os.name != "posix":
        return
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def read(path: PathLike) -> dict[str, npt.NDArray[Any]]:
    """Every array of the ``.npz`` file at ``path``, by name.

    Loads with ``allow_pickle=False``; a file that is not a complete ``.npz``
    archive of plain arrays (truncated, empty, corrupt, or holding objects)
    raises CheckpointError naming it. A missing file raises FileNotFoundError.
    """
    name = os.fspath(path)
    try:
        data = np.load(name, allow_pickle=False)
        if not isinstance(data, np.lib.npyio.NpzFile):
            raise CheckpointError(f"checkpoint {name!r} is not an .npz archive")
        with data:
            return {key: data[key] for key in data.files}
    except (CheckpointError, FileNotFoundError):
        raise
    except OSError as exc:
        raise CheckpointError(f"checkpoint {name!r} cannot be read: {exc}") from None
    except (ValueError, EOFError, zipfile.BadZipFile, KeyError, IndexError) as exc:
        raise CheckpointError(
            f"checkpoint {name!r} is not a complete checkpoint of asymopt_driver: the file is"
            f" truncated or corrupt ({type(exc).__name__})"
        ) from None


def load(path: PathLike, ranks: Ranks, counts: Sequence[int]) -> Stored:
    """This rank's part of a checkpoint of either kind, for the split ``counts``.

    Returns the arrays (shaped like the state's snapshot for this rank's
    slice, ``n`` its local length, ``m``, ``geps`` and ``method`` among them),
    the counters and the history. A file that lacks one of them, or whose
    scalars, history or counters do not fit together, raises CheckpointError
    naming it (a missing file FileNotFoundError). On one process the error
    raises as it is; on several, every rank raises the same DistributedError.
    """
    name = os.fspath(path)
    if ranks.comm is None:
        return _read(name, 0, counts)
    code, text = OK, ""
    result: Stored | None = None
    try:
        result = _read(name, ranks.rank, counts)
    except Exception as exc:  # noqa: BLE001 - every rank must hear of it
        code, text = RAISED, str(exc)
        if name not in text:
            text = f"checkpoint {name!r}: {type(exc).__name__}: {exc}"
    ranks.raise_if_any_raised(code, text, "reading the checkpoint failed")
    assert result is not None  # a rank that failed made every rank raise above
    return result


def _read_checked(name: str) -> tuple[dict[str, npt.NDArray[Any]], dict[str, list[Any]]]:
    """The arrays and the history of the file ``name``, checked to fit together.

    The manifest of a distributed checkpoint (a file with a ``partition``)
    keeps the SLICED and COLUMNS arrays in the slice files instead.
    """
    contents = read(name)
    if "format" not in contents:
        raise CheckpointError(f"{name!r} is not a checkpoint of asymopt_driver")
    written = contents["format"]
    if written.shape != () or written.dtype.kind not in "iu" or int(written) != FORMAT:
        raise CheckpointError(
            f"{name!r} is a checkpoint of format {written.tolist()!r}; "
            f"this version of asymopt_driver reads format {FORMAT}"
        )
    sliced = SLICED + COLUMNS if "partition" in contents else ()
    arrays = [key for key in ARRAYS if key not in sliced]
    needed = (*SCALARS, *COUNTERS, *arrays, *("history_" + key for key in HISTORY))
    missing = [key for key in needed if key not in contents]
    if missing:
        raise CheckpointError(
            f"checkpoint {name!r} is incomplete: it lacks {', '.join(map(repr, missing))}"
        )
    for key in SCALARS + COUNTERS:
        if contents[key].shape != ():
            raise CheckpointError(f"checkpoint {name!r} holds {key} of shape {contents[key].shape}")
    lengths = {len(contents["history_" + key]) for key in HISTORY}
    if len(lengths) != 1 or not np.isfinite(contents["history_nit"]).all():
        raise CheckpointError(f"checkpoint {name!r} holds an inconsistent history")
    history = {key: [float(v) for v in contents.pop("history_" + key)] for key in HISTORY}
    history["nit"] = [int(v) for v in history["nit"]]
    nit, nfev = int(contents["nit"]), int(contents["nfev"])
    if not 0 <= nit < nfev or history["nit"][-1:] != [nit]:
        raise CheckpointError(f"checkpoint {name!r} holds inconsistent counters (nit = {nit})")
    return contents, history


def _read(name: str, rank: int, counts: Sequence[int]) -> Stored:
    stored, history = _read_checked(name)
    counters = Counters(
        nit=int(stored.pop("nit")),
        nfev=int(stored.pop("nfev")),
        ninner=int(stored["ninner"]),
        inner_limit_hits=int(stored["inner_limit_hits"]),
        fallbacks=int(stored["fallbacks"]) if "fallbacks" in stored else 0,
        subspace_limit_hits=int(stored.get("subspace_limit_hits", 0)),
        subproblem_failures=int(stored.get("subproblem_failures", 0)),
        subproblem_retries=int(stored.get("subproblem_retries", 0)),
        subproblem_iterations=int(stored.get("subproblem_iterations", 0)),
        change_holds=int(stored.get("change_holds", 0)),
    )
    stored.pop("format")
    stored["nit"] = np.asarray(counters.nit)
    n_total, m = int(stored["n"]), int(stored["m"])
    if sum(counts) != n_total:
        raise CheckpointError(
            f"checkpoint {name!r} has n = {n_total} design variables; this run has {sum(counts)}"
        )
    start = sum(counts[:rank])
    stop = start + counts[rank]
    n = stop - start
    sparse = PATTERN[0] in stored
    if sparse:
        _check_pattern(name, stored, n_total, m)
    columns = () if sparse else COLUMNS
    local = {key: np.zeros(max(n, 1)) for key in SLICED}
    local.update({key: np.zeros(max(m * n, 1)) for key in columns})
    if "partition" in stored:
        if sparse:
            raise CheckpointError(f"checkpoint {name!r} holds a sparse pattern and slices")
        partition, slices = stored["partition"], stored["slices"]
        if partition.ndim != 1 or slices.shape != partition.shape or partition.sum() != n_total:
            raise CheckpointError(f"checkpoint {name!r} holds a partition that does not fit its n")
        directory = os.path.dirname(name)
        bounds = np.concatenate(([0], np.cumsum(partition)))
        pieces: list[tuple[str | None, int, int]] = [
            (os.path.join(directory, str(piece)), int(lo), int(hi))
            for piece, lo, hi in zip(slices, bounds[:-1], bounds[1:])
        ]
    else:
        _check_whole(name, stored, n_total, m)
        pieces = [(None, 0, n_total)]
    for piece, lo, hi in pieces:
        first, last = max(lo, start), min(hi, stop)
        if first >= last:
            continue
        if piece is None:
            _copy_piece(local, stored, first - start, first - lo, last - first, m, columns)
            continue
        data = read(piece)
        missing = [key for key in ("nit", "count", *SLICED, *COLUMNS) if key not in data]
        if missing or int(data["count"]) != hi - lo:
            raise CheckpointError(f"slice {piece!r} of checkpoint {name!r} is incomplete")
        if int(data["nit"]) != counters.nit:
            raise CheckpointError(
                f"slice {piece!r} is of iteration {int(data['nit'])}, not {counters.nit}"
            )
        for key in SLICED + COLUMNS:
            if data[key].shape[0] < (hi - lo) * (m if key in COLUMNS else 1):
                raise CheckpointError(f"slice {piece!r} of checkpoint {name!r} holds a short {key}")
        _copy_piece(local, data, first - start, first - lo, last - first, m, columns)
    stored.update(local)
    stored["n"] = np.asarray(n)
    return stored, counters, history


def _check_whole(name: str, stored: Mapping[str, npt.NDArray[Any]], n: int, m: int) -> None:
    """The per-variable arrays of a one-file checkpoint have the lengths of its n and m
    (``dfdx`` that of its pattern, when it has one)."""
    for key in SLICED + COLUMNS:
        array = stored[key]
        expected = (max(m * n if key in COLUMNS else n, 1),)
        if key in COLUMNS and PATTERN[0] in stored:
            expected = (max(stored[PATTERN[1]].shape[0], 1),)
        if array.shape != expected or array.dtype != np.float64:
            raise CheckpointError(
                f"checkpoint {name!r} holds {key} of shape {array.shape} and type {array.dtype};"
                f" this run needs shape {expected} and float64"
            )


def _check_pattern(name: str, stored: Mapping[str, npt.NDArray[Any]], n: int, m: int) -> None:
    """A stored sparse pattern is one of an m x n matrix: pointers, sorted columns in range."""
    indptr, indices = stored[PATTERN[0]], stored[PATTERN[1]]
    fits = (
        indptr.dtype == np.int64
        and indices.dtype == np.int64
        and indptr.shape == (m + 1,)
        and indices.ndim == 1
        and indptr[0] == 0
        and indptr[-1] == indices.shape[0]
        and bool(np.all(np.diff(indptr) >= 0))
        and bool(np.all((indices >= 0) & (indices < n)))
    )
    if fits and indices.shape[0] > 1:
        rows = np.repeat(np.arange(m), np.diff(indptr))
        keys = rows * n + indices
        fits = bool(np.all(np.diff(keys) > 0))
    if not fits:
        raise CheckpointError(
            f"checkpoint {name!r} holds a sparse pattern of dfdx that is not one of an"
            f" {m} x {n} matrix"
        )


def pattern(stored: Mapping[str, npt.NDArray[Any]]) -> Pattern | None:
    """The sparse pattern of the constraint gradients that a loaded checkpoint keeps, if any."""
    if PATTERN[0] not in stored:
        return None
    n, m = int(stored["n"]), int(stored["m"])
    return Pattern(m, n, stored[PATTERN[0]], stored[PATTERN[1]])


def _copy_piece(
    local: Mapping[str, FloatArray],
    data: Mapping[str, npt.NDArray[Any]],
    to: int,
    frm: int,
    count: int,
    m: int,
    columns: Sequence[str] = COLUMNS,
) -> None:
    """Copy ``count`` design variables of ``data`` from ``frm`` into ``local`` at ``to``."""
    for key in SLICED:
        local[key][to : to + count] = data[key][frm : frm + count]
    for key in columns:
        local[key][m * to : m * (to + count)] = data[key][m * frm : m * (frm + count)]


def check_state(path: PathLike, stored: Mapping[str, npt.NDArray[Any]], state: MMAState) -> None:
    """Refuse loaded arrays that cannot be the state of a run of ``state``'s size.

    Every array must have the shape of the state's own, hold finite numbers,
    and the designs (``xval``, ``xold1``, and ``xold2`` after two steps) must
    lie in the stored box between their asymptotes.
    """
    name = os.fspath(path)
    for key in ARRAYS:
        array = stored[key]
        expected = getattr(state, key).shape
        if array.shape != expected or array.dtype != np.float64:
            raise CheckpointError(
                f"checkpoint {name!r} holds {key} of shape {array.shape} and type {array.dtype};"
                f" this run needs shape {expected} and float64"
            )
        bad = ~np.isfinite(array)
        if bad.any():
            index = tuple(int(k) for k in np.argwhere(bad)[0])
            raise CheckpointError(
                f"checkpoint {name!r} holds {key}{list(index)} = {float(array[index])!r},"
                " which is not a finite number"
            )
    n = state.n
    lower, upper = stored["xmin"][:n], stored["xmax"][:n]
    designs = ["xval", "xold1"] + (["xold2"] if int(stored["nit"]) >= 2 else [])
    for key in designs:
        x = stored[key][:n]
        outside = (x < lower) | (x > upper)
        if int(stored["nit"]) >= 1 and key == "xval":
            outside |= (x < stored["xlow"][:n]) | (x > stored["xupp"][:n])
        if outside.any():
            j = int(np.flatnonzero(outside)[0])
            raise CheckpointError(
                f"checkpoint {name!r} holds {key}[{j}] = {float(x[j])!r} outside its box"
                f" [{float(lower[j])!r}, {float(upper[j])!r}] or its asymptotes: the state is"
                " not one that a run can reach"
            )


def check_same_problem(
    path: PathLike,
    stored: Mapping[str, npt.NDArray[Any]],
    state: MMAState,
    settings: Settings,
    ranks: Ranks,
) -> None:
    """Refuse to resume a checkpoint of a different problem, constants, method or sums.

    The loaded arrays are checked by :func:`check_state` first; a checkpoint
    written before its summation was recorded is taken as it is. On one
    process the CheckpointError raises as it is; on several, every rank
    raises a CheckpointError with the message of the lowest rank that found one.
    """
    on_every_rank(ranks, lambda: _check_same_problem(path, stored, state, settings))


def stored_solver(stored: Mapping[str, npt.NDArray[Any]]) -> Solver:
    """The subproblem solver of the run that wrote a checkpoint (one written before the
    choice existed used the dual solver)."""
    solver = str(stored["subproblem"]) if "subproblem" in stored else "dual"
    if solver not in SOLVERS:
        known = ", ".join(map(repr, SOLVERS))
        raise CheckpointError(f"checkpoint names subproblem solver {solver!r}; known: {known}")
    return cast(Solver, solver)


def on_every_rank(ranks: Ranks, check: Callable[[], None]) -> None:
    """Run a check on every rank: a CheckpointError on one raises on every rank.

    On one process the CheckpointError raises as it is; on several, every
    rank raises one with the message of the lowest rank that found one.
    """
    if ranks.comm is None:
        check()
        return
    code, text = OK, ""
    try:
        check()
    except CheckpointError as exc:
        code, text = RAISED, str(exc)
    code, rank, text = ranks.settle(code, text)
    if code != OK:
        raise CheckpointError(text + ranks.where(rank))


def _check_same_limits(
    path: PathLike, stored: Mapping[str, npt.NDArray[Any]], state: MMAState
) -> None:
    """Refuse another number of constraints or other limits, in the caller's terms.

    The state keeps one row per finite limit; the caller wrote m constraints
    with fmin and fmax, and the message speaks of those.
    """
    m = int(stored["m"])
    try:
        saved = from_rows(stored["fmax"][:m], stored["row_sign"][:m], stored["row_of"][:m])
    except (ValueError, IndexError):
        return  # a damaged checkpoint: check_state says what is wrong with it
    rows = state.m
    this = from_rows(state.fmax[:rows], state.row_sign[:rows], state.row_of[:rows])
    if saved.m != this.m:
        raise CheckpointError(
            f"checkpoint {os.fspath(path)!r} was written by a run with {saved.m} constraints; "
            f"this run has {this.m}"
        )
    for label, there, here in (("fmin", saved.fmin, this.fmin), ("fmax", saved.fmax, this.fmax)):
        differ = np.flatnonzero(there != here)
        if differ.size:
            i = int(differ[0])
            raise CheckpointError(
                f"checkpoint {os.fspath(path)!r} was written with another {label}: "
                f"{label}[{i}] = {float(there[i])!r} there, {float(here[i])!r} in this run"
            )


def _check_same_problem(
    path: PathLike, stored: Mapping[str, npt.NDArray[Any]], state: MMAState, settings: Settings
) -> None:
    n, m = int(stored["n"]), int(stored["m"])
    if n != state.n:
        raise CheckpointError(
            f"checkpoint {os.fspath(path)!r} has n = {n} design variables; this run has "
            f"n = {state.n}"
        )
    _check_same_limits(path, stored, state)
    if m != state.m:  # the limits agree: only a damaged checkpoint gets here
        raise CheckpointError(
            f"checkpoint {os.fspath(path)!r} holds {m} constraint rows; this run has {state.m}"
        )
    check_state(path, stored, state)
    for name in CONSTANTS:
        if not np.array_equal(stored[name], getattr(state, name)):
            label = "c" if name == "c_start" else name
            raise CheckpointError(
                f"checkpoint {os.fspath(path)!r} was written with another {label}"
            )
    # The options that fix the bits of a run (the option table's flag): the
    # per-constraint ones are in the state's constants, compared above; the
    # others are the settings that the checkpoint names.
    for name in FIXED_BY_CHECKPOINT:
        if not hasattr(settings, name):
            continue
        value = getattr(settings, name)
        written = _stored_option(stored, name, type(value))
        if written is not None and written != value:
            raise CheckpointError(
                f"checkpoint {os.fspath(path)!r} was written with {name} = {written!r}, this run"
                f" has {name} = {value!r}: a resumed run keeps every option that fixes its bits"
            )


def _stored_option(stored: Mapping[str, npt.NDArray[Any]], name: str, kind: type) -> Any:
    """The value of an option that a checkpoint holds, as the run's type; None where a
    checkpoint written before the option was recorded lacks it (the dual solver then)."""
    if name == "subproblem":
        return stored_solver(stored)
    if name not in stored:
        return None
    return float(stored[name]) if kind is float else str(stored[name])
