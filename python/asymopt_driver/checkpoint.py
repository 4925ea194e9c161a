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
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._types import PathLike
from .state import CONSTANTS

if TYPE_CHECKING:
    from .state import MMAState

FORMAT = 2
HISTORY = ("nit", "fun", "maxcv", "kkt", "xchange", "time")


def save(
    path: PathLike,
    state: MMAState,
    nit: int,
    nfev: int,
    history: Mapping[str, Sequence[float]],
    method: str = "mma",
    extra: Mapping[str, int] | None = None,
) -> None:
    """Write the state atomically: to a temporary file first, then renamed over ``path``.

    ``extra`` holds further counters of the run by name (integers).

    The temporary file reaches the disk before the rename and the rename
    before the return, so that ``path`` holds the previous checkpoint or this
    one, complete, whenever the process or the machine stops.
    """
    contents: dict[str, Any] = state.snapshot()
    contents.update(format=FORMAT, n=state.n, m=state.m, geps=state.geps, nit=nit, nfev=nfev)
    contents.update(method=np.str_(method), **(extra or {}))
    for key in HISTORY:
        contents["history_" + key] = np.asarray(history[key], dtype=np.float64)
    write_atomically(path, contents)


def write_atomically(path: PathLike, contents: Mapping[str, Any]) -> None:
    """``np.savez`` to a temporary file that reaches the disk, then renamed over ``path``."""
    temporary = os.fspath(path) + ".tmp"
    with open(temporary, "wb") as handle:
        np.savez(handle, **contents)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)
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


def load(
    path: PathLike,
) -> tuple[dict[str, npt.NDArray[Any]], int, int, dict[str, list[Any]]]:
    """The state written by :func:`save`: (arrays, nit, nfev, history).

    ``arrays`` holds the state arrays and the problem's constants by name,
    ``n``, ``m``, ``geps`` and ``method`` among them.
    """
    with np.load(path, allow_pickle=False) as data:
        if "format" not in data.files:
            raise ValueError(f"{os.fspath(path)!r} is not a checkpoint of asymopt_driver")
        if int(data["format"]) != FORMAT:
            raise ValueError(
                f"{os.fspath(path)!r} is a checkpoint of format {int(data['format'])}; "
                f"this version of asymopt_driver reads format {FORMAT}"
            )
        contents = {key: data[key] for key in data.files}
    history = {key: [float(v) for v in contents.pop("history_" + key)] for key in HISTORY}
    history["nit"] = [int(v) for v in history["nit"]]
    nit = int(contents.pop("nit"))
    nfev = int(contents.pop("nfev"))
    contents.pop("format")
    return contents, nit, nfev, history


def check_same_problem(
    path: PathLike, stored: Mapping[str, npt.NDArray[Any]], state: MMAState, method: str = "mma"
) -> None:
    """Refuse to resume a checkpoint of a different problem, constants or method."""
    n, m = int(stored["n"]), int(stored["m"])
    if (n, m) != (state.n, state.m):
        raise ValueError(
            f"checkpoint {os.fspath(path)!r} has n = {n}, m = {m}; "
            f"this run has n = {state.n}, m = {state.m}"
        )
    for name in CONSTANTS:
        if not np.array_equal(stored[name], getattr(state, name)):
            label = "c" if name == "c_start" else name
            raise ValueError(f"checkpoint {os.fspath(path)!r} was written with another {label}")
    if str(stored["method"]) != method:
        raise ValueError(
            f"checkpoint {os.fspath(path)!r} was written with method = "
            f"{str(stored['method'])!r}, this run has method = {method!r}"
        )
    if float(stored["geps"]) != state.geps:
        raise ValueError(
            f"checkpoint {os.fspath(path)!r} was written with geps = "
            f"{float(stored['geps'])!r}, this run has geps = {state.geps!r}"
        )
