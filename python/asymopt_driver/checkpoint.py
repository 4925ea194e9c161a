"""Saving and loading the whole state of a run as one ``.npz`` file.

The state of a run is nothing but arrays: the design history and asymptotes
(``xval``, ``xold1``, ``xold2``, ``xlow``, ``xupp``), the elastic costs ``c``
and curvature weights ``rho`` as they are now, the evaluation at ``xval`` and
the multipliers of the step that led there, the counters ``nit`` and ``nfev``,
and the per-iteration history. The problem's constants (bounds, ``fmax``,
``a``, the starting ``c``, ``geps``) and the method are stored too, so that a
resumed run can check that it continues the same problem the same way.
NumPy's format keeps every double exactly, so a resumed run continues bit for
bit.
"""

from __future__ import annotations

import os
import tempfile
import zipfile
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._types import PathLike
from .state import CARRIED, CONSTANTS, EVALUATED

if TYPE_CHECKING:
    from .state import MMAState

FORMAT = 2
HISTORY = ("nit", "fun", "maxcv", "kkt", "xchange", "time")
# Every array of the state, by name, and the scalars that a checkpoint holds.
ARRAYS = CARRIED + EVALUATED + CONSTANTS
SCALARS = ("format", "n", "m", "geps", "nit", "nfev", "method")
# Counters of the run that every checkpoint of the driver holds besides nit and nfev.
COUNTERS = ("ninner", "inner_limit_hits")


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
    nit: int,
    nfev: int,
    history: Mapping[str, Sequence[float]],
    method: str = "mma",
    extra: Mapping[str, int] | None = None,
    summation: str | None = None,
) -> None:
    """Write the state atomically: to a temporary file first, then renamed over ``path``.

    ``extra`` holds further counters of the run by name (integers),
    ``summation`` the run's way of forming sums (recorded when given, so that
    a resumed run with other sums is refused).

    The temporary file reaches the disk before the rename and the rename
    before the return, so that ``path`` holds the previous checkpoint or this
    one, complete, whenever the process or the machine stops.
    """
    contents: dict[str, Any] = state.snapshot()
    contents.update(format=FORMAT, n=state.n, m=state.m, geps=state.geps, nit=nit, nfev=nfev)
    contents.update(method=np.str_(method), **(extra or {}))
    if summation is not None:
        contents.update(summation=np.str_(summation))
    for key in HISTORY:
        contents["history_" + key] = np.asarray(history[key], dtype=np.float64)
    write_atomically(path, contents)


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


def load(
    path: PathLike, sliced: Sequence[str] = ()
) -> tuple[dict[str, npt.NDArray[Any]], int, int, dict[str, list[Any]]]:
    """The state written by :func:`save`: (arrays, nit, nfev, history).

    ``arrays`` holds the state arrays and the problem's constants by name,
    ``n``, ``m``, ``geps`` and ``method`` among them. A file that lacks one
    of them, or whose scalars, history or counters do not fit together,
    raises CheckpointError naming it. ``sliced`` names the arrays that the
    manifest of a distributed checkpoint (a file with a ``partition``) keeps
    in the slice files instead.
    """
    name = os.fspath(path)
    contents = read(path)
    if "format" not in contents:
        raise CheckpointError(f"{name!r} is not a checkpoint of asymopt_driver")
    written = contents["format"]
    if written.shape != () or written.dtype.kind not in "iu" or int(written) != FORMAT:
        raise CheckpointError(
            f"{name!r} is a checkpoint of format {written.tolist()!r}; "
            f"this version of asymopt_driver reads format {FORMAT}"
        )
    arrays = [key for key in ARRAYS if "partition" not in contents or key not in sliced]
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
    nit = int(contents.pop("nit"))
    nfev = int(contents.pop("nfev"))
    if not 0 <= nit < nfev or history["nit"][-1:] != [nit]:
        raise CheckpointError(f"checkpoint {name!r} holds inconsistent counters (nit = {nit})")
    contents.pop("format")
    contents["nit"] = np.asarray(nit)
    return contents, nit, nfev, history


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
    method: str = "mma",
    summation: str | None = None,
) -> None:
    """Refuse to resume a checkpoint of a different problem, constants, method or sums.

    The loaded arrays are checked by :func:`check_state` first. ``summation``
    is the run's; a checkpoint written before its summation was recorded is
    taken as it is.
    """
    n, m = int(stored["n"]), int(stored["m"])
    if (n, m) != (state.n, state.m):
        raise CheckpointError(
            f"checkpoint {os.fspath(path)!r} has n = {n}, m = {m}; "
            f"this run has n = {state.n}, m = {state.m}"
        )
    check_state(path, stored, state)
    for name in CONSTANTS:
        if not np.array_equal(stored[name], getattr(state, name)):
            label = "c" if name == "c_start" else name
            raise CheckpointError(
                f"checkpoint {os.fspath(path)!r} was written with another {label}"
            )
    if str(stored["method"]) != method:
        raise CheckpointError(
            f"checkpoint {os.fspath(path)!r} was written with method = "
            f"{str(stored['method'])!r}, this run has method = {method!r}"
        )
    written = str(stored["summation"]) if "summation" in stored else None
    if summation is not None and written is not None and written != summation:
        raise CheckpointError(
            f"checkpoint {os.fspath(path)!r} was written with summation = {written!r}, this run"
            f" has summation = {summation!r}: the sums would change the bits of the run"
        )
    if float(stored["geps"]) != state.geps:
        raise CheckpointError(
            f"checkpoint {os.fspath(path)!r} was written with geps = "
            f"{float(stored['geps'])!r}, this run has geps = {state.geps!r}"
        )
