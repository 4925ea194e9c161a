"""Interior-point solver for the MMA subproblem with many, sparse or two-sided rows.

``solve`` minimises, over x, z >= 0, y >= 0, w >= 0::

    sum_j [p0_j/(xupp_j - x_j) + q0_j/(x_j - xlow_j)]
      + z + z**2/20 + sum_i [c_i y_i + y_i**2/2 + cl_i w_i + w_i**2/2]

subject to ``alfa <= x <= beta`` and, for every row i,
``blo_i <= h_i(x) - a_i z - y_i + w_i <= bhi_i`` with
``h_i(x) = sum_j [p_ij/(xupp_j - x_j) + q_ij/(x_j - xlow_j) + r_ij x_j]``.
y_i exists on rows with a finite ``bhi_i``, w_i on rows with a finite ``blo_i``.
A row with a finite upper limit needs ``p, q >= 0`` (convex), one with a finite
lower limit ``p, q <= 0`` (concave), so ranges and equalities are linear rows
(``r`` only); ``a`` must be 0 on rows with a finite lower limit. The multiplier
``lam_i`` is the one of ``h_i`` in the Lagrangian: positive when the upper
limit is active, negative when the lower one is.

A row without a nonzero coefficient (a constant constraint) is solved
directly: its multiplier and elastic variables are set in closed form
(``y_i = -bhi_i`` when ``bhi_i < 0``, ``w_i = blo_i`` when ``blo_i > 0``, else
0; ``lam_i`` is ``c_i + y_i``, ``-(cl_i + w_i)`` or 0) and the Newton
iteration leaves it out (a row whose ``a_i z`` can bind, ``a_i > 0`` and
``bhi_i < 0``, stays in).

``Solution.status`` is one of:

* 0, converged: every relative KKT residual is at most ``tol``.
* 1, iteration limit reached: the solution is the last iterate's point (x
  within the move limits), as accurate as ``kkt`` says; use it as an
  approximation or solve again by other means (the driver solves again with
  the dual solver).
* 2, numerical failure: the reduced system could not be factorized, or no
  step stayed strictly inside, in either reduced form; the point may be
  inaccurate or, where ``kkt`` is NaN, not finite. Solve again by other means.
* 3, out of memory: nothing was solved; x, y, w, z and lam are NaN.

Dense coefficients are factorized with LAPACK, sparse ones with the sparse
symmetric factorization the package was built with: by default Eigen's
simplicial LDL^T (MPL-2.0) where one factorization needs few flops and MUMPS's
multifrontal LDL^T (its sequential library, CeCILL-C) where it needs many, or
CHOLMOD's supernodal Cholesky
factorization in a build made with the CMake option ``ASYMOPT_GPL_CHOLMOD``
(GPL-2+: such a build may not be shipped under the BSD licence alone).
:func:`build_info` tells which, with the BLAS and the thread settings. Both
run on the system's BLAS (OpenBLAS on Debian). Unless the environment
sets ``OPENBLAS_NUM_THREADS`` (read at every call), each solve runs OpenBLAS
on one thread and restores its previous thread count when it returns; the
environment is not changed. The factorizations here are small per call and a
threaded BLAS that waits on a busy machine made them up to 70 times slower.
With ``OPENBLAS_NUM_THREADS`` set, OpenBLAS runs as that setting says. Other
BLAS libraries are left as they are. Likewise, where the sparse factorization
or the BLAS uses OpenMP, its parallel regions run on one thread during a solve
unless ``OMP_NUM_THREADS`` asks for more than one: CHOLMOD's supernodal loops
run on four threads whatever the machine has and whatever ``OMP_NUM_THREADS``
says (only OpenMP's limit of active levels, which the solver sets to 0 and
restores, or ``OMP_THREAD_LIMIT`` holds it), and on two busy cores those
threads took up to half of the solve in thread switches. Both are settings of
the whole process: solves may run at once in several threads (each releases
the interpreter lock), and the first of them to start sets the two settings
and the last to finish restores them.
"""

from __future__ import annotations

import os
from typing import Any, NamedTuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

from . import _solver

__all__ = [
    "DEFAULT_MAX_ITER",
    "DEFAULT_TOL",
    "STATUS_MESSAGES",
    "BuildInfo",
    "Solution",
    "Solver",
    "build_info",
    "solve",
    "sparse_coefficients",
]

#: The default relative KKT tolerance and Newton iteration limit (the C header's).
DEFAULT_TOL: float = _solver.DEFAULT_TOL
DEFAULT_MAX_ITER: int = _solver.DEFAULT_MAX_ITER

#: The message of each ``Solution.status``.
STATUS_MESSAGES = {
    0: "converged",
    1: "iteration limit reached",
    2: "numerical failure (factorization or vanishing step)",
    3: "out of memory",
}
_LAYOUTS = {"dense": 0, "csr": 1, "csc": 2}
_SYSTEMS = {"auto": 0, "rows": 1, "columns": 2}

FloatArray = npt.NDArray[np.float64]
Coefficients = Union[npt.ArrayLike, Any]


class Solution(NamedTuple):
    """Result of :func:`solve`."""

    x: FloatArray
    y: FloatArray
    w: FloatArray
    z: float
    lam: FloatArray
    iterations: int
    status: int
    message: str
    kkt: float
    system: str
    factor_seconds: float
    seconds: float
    warm_start: bool = False


class BuildInfo(TypedDict):
    """Result of :func:`build_info`."""

    factorization: str
    """The sparse factorization: ``"Eigen+MUMPS"`` (the default build) or ``"CHOLMOD"``."""
    method: str
    """How it factorizes."""
    version: str
    """The version of the factorization library loaded (MUMPS or CHOLMOD)."""
    licence: str
    """The licences of what the build links for the sparse factorization."""
    gpl: bool
    """Whether the build links GPL code (the option ``ASYMOPT_GPL_CHOLMOD``)."""
    blas: str
    """The file of the BLAS library in use (``""`` if it cannot be told)."""
    blas_config: str
    """OpenBLAS's configuration string, ``""`` for another BLAS."""
    blas_threads: int
    """OpenBLAS's thread count now, -1 for another BLAS."""
    openmp_threads: int
    """OpenMP's maximum thread count where the factorization or the BLAS uses
    OpenMP, -1 where neither does."""
    solve_holds_blas: bool
    """Whether a solve now would hold OpenBLAS at one thread (no
    ``OPENBLAS_NUM_THREADS`` in the environment)."""
    solve_holds_openmp: bool
    """Whether a solve now would hold OpenMP at one thread (``OMP_NUM_THREADS``
    unset or 1)."""


def _holds_blas() -> bool:
    return "OPENBLAS_NUM_THREADS" not in os.environ


def _holds_openmp() -> bool:
    return os.environ.get("OMP_NUM_THREADS", "1").strip() == "1"


def build_info() -> BuildInfo:
    """What the solver was built with and runs on: the sparse factorization,
    its version and licence, whether GPL code is built in, the BLAS, and the
    thread settings (now, and whether a solve would hold them at one thread).
    """
    raw = _solver.build_info()
    return BuildInfo(
        factorization=str(raw["factorization"]),
        method=str(raw["method"]),
        version=str(raw["version"]),
        licence=str(raw["licence"]),
        gpl=bool(raw["gpl"]),
        blas=str(raw["blas"]),
        blas_config=str(raw["blas_config"]),
        blas_threads=int(raw["blas_threads"]),
        openmp_threads=int(raw["openmp_threads"]),
        solve_holds_blas=_holds_blas(),
        solve_holds_openmp=_holds_openmp(),
    )


def _vector(value: npt.ArrayLike, name: str, length: int) -> FloatArray:
    try:
        arr = np.ascontiguousarray(value, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{name}: expected an array of numbers ({exc})") from None
    if arr.shape != (length,):
        raise ValueError(f"{name}: expected shape ({length},), got {arr.shape}")
    return arr


def _is_sparse(value: Any) -> bool:
    return hasattr(value, "tocsr") and hasattr(value, "nnz")


def _pattern(
    p: Any,
) -> tuple[str, npt.NDArray[np.int64], npt.NDArray[np.int64], FloatArray, tuple[int, int]]:
    """The layout, pointers, indices, values and shape of a sparse p."""
    if isinstance(p, tuple):
        if len(p) != 5 or p[0] not in ("csr", "csc"):
            raise ValueError("p as a tuple must be ('csr' | 'csc', indptr, indices, data, (m, n))")
        fmt, indptr, indices, data, shape = p
        m, n = (int(v) for v in shape)
        if m < 0 or n < 0:
            raise ValueError(f"sparse p: its shape must be two sizes >= 0; got {(m, n)}")
    else:
        fmt = p.format if p.format in ("csr", "csc") else "csr"
        mat = p if p.format == fmt else p.tocsr()
        if not mat.has_sorted_indices:
            mat = mat.sorted_indices()
        indptr, indices, data = mat.indptr, mat.indices, mat.data
        m, n = (int(v) for v in mat.shape)
    ptr = np.ascontiguousarray(indptr, dtype=np.int64)
    idx = np.ascontiguousarray(indices, dtype=np.int64)
    vals = np.ascontiguousarray(data, dtype=np.float64)
    outer = m if fmt == "csr" else n
    if ptr.shape != (outer + 1,) or idx.ndim != 1 or vals.shape != idx.shape:
        raise ValueError("sparse p: indptr, indices and data do not fit its shape")
    if ptr[-1] != idx.size:
        raise ValueError("sparse p: indptr[-1] must equal the number of entries")
    return fmt, ptr, idx, vals, (m, n)


def _same_pattern(
    value: Any, name: str, fmt: str, ptr: npt.NDArray[np.int64], idx: npt.NDArray[np.int64]
) -> FloatArray:
    """Values of q or r in p's entry order."""
    if _is_sparse(value):
        mat = value if value.format == fmt else (value.tocsr() if fmt == "csr" else value.tocsc())
        if not mat.has_sorted_indices:
            mat = mat.sorted_indices()
        if not (np.array_equal(mat.indptr, ptr) and np.array_equal(mat.indices, idx)):
            raise ValueError(f"{name}: its sparse pattern differs from p's")
        return np.ascontiguousarray(mat.data, dtype=np.float64)
    return _vector(value, name, idx.size)


def solve(
    xlow: npt.ArrayLike,
    xupp: npt.ArrayLike,
    alfa: npt.ArrayLike,
    beta: npt.ArrayLike,
    p0: npt.ArrayLike,
    q0: npt.ArrayLike,
    p: Coefficients,
    q: Coefficients,
    r: Coefficients | None = None,
    *,
    a: npt.ArrayLike | None = None,
    c: npt.ArrayLike,
    cl: npt.ArrayLike | None = None,
    blo: npt.ArrayLike | None = None,
    bhi: npt.ArrayLike,
    tol: float = DEFAULT_TOL,
    max_iter: int = DEFAULT_MAX_ITER,
    system: str = "auto",
) -> Solution:
    """Solve the subproblem; see the module's documentation.

    ``p``, ``q``, ``r`` are dense ``(m, n)`` arrays, or ``p`` is a scipy.sparse
    matrix (or the tuple ``("csr" | "csc", indptr, indices, data, (m, n))``) and
    ``q``, ``r`` are sparse matrices of the same pattern or arrays of ``p``'s
    values in its entry order. ``system`` picks the reduced system: ``"rows"``
    (order m), ``"columns"`` (order n) or ``"auto"`` (rows when m <= n, and
    for sparse coefficients with a few dense rows among sparse ones, such as a
    global volume beside local rows, whose columns form would be dense).
    """
    return _solve(
        None,
        False,
        xlow,
        xupp,
        alfa,
        beta,
        p0,
        q0,
        p,
        q,
        r,
        a=a,
        c=c,
        cl=cl,
        blo=blo,
        bhi=bhi,
        tol=tol,
        max_iter=max_iter,
        system=system,
    )


def _solve(
    workspace: Any,
    warm: bool,
    xlow: npt.ArrayLike,
    xupp: npt.ArrayLike,
    alfa: npt.ArrayLike,
    beta: npt.ArrayLike,
    p0: npt.ArrayLike,
    q0: npt.ArrayLike,
    p: Coefficients,
    q: Coefficients,
    r: Coefficients | None = None,
    *,
    a: npt.ArrayLike | None = None,
    c: npt.ArrayLike,
    cl: npt.ArrayLike | None = None,
    blo: npt.ArrayLike | None = None,
    bhi: npt.ArrayLike,
    tol: float = DEFAULT_TOL,
    max_iter: int = DEFAULT_MAX_ITER,
    system: str = "auto",
) -> Solution:
    if system not in _SYSTEMS:
        raise ValueError(f"system must be one of {sorted(_SYSTEMS)}, got {system!r}")
    if not (isinstance(tol, (int, float)) and np.isfinite(tol) and tol > 0):
        raise ValueError(f"tol must be a positive number, got {tol!r}")
    if not isinstance(max_iter, (int, np.integer)) or max_iter < 0:
        raise ValueError(f"max_iter must be a non-negative integer, got {max_iter!r}")
    n = np.asarray(xlow).size
    ptr: npt.NDArray[np.int64] | None = None
    idx: npt.NDArray[np.int64] | None = None
    r_vals: FloatArray | None = None
    if isinstance(p, tuple) or _is_sparse(p):
        fmt, ptr, idx, p_vals, (m, n_p) = _pattern(p)
        if n_p != n:
            raise ValueError(f"p: expected {n} columns, got shape {(m, n_p)}")
        q_vals = _same_pattern(q, "q", fmt, ptr, idx)
        if r is not None:
            r_vals = _same_pattern(r, "r", fmt, ptr, idx)
        layout = _LAYOUTS[fmt]
        nnz = idx.size
    else:
        parr = np.asarray(p, dtype=np.float64)
        if parr.ndim != 2 or parr.shape[1] != n:
            raise ValueError(f"p: expected shape (m, {n}), got {parr.shape}")
        m = parr.shape[0]

        def dense(value: npt.ArrayLike, name: str) -> FloatArray:
            arr = np.asarray(value, dtype=np.float64)
            if arr.shape != (m, n):
                raise ValueError(f"{name}: expected shape {(m, n)}, got {arr.shape}")
            # m x n by columns, i.e. the transpose in row-major order
            return np.ascontiguousarray(arr.T)

        p_vals, q_vals = dense(parr, "p"), dense(q, "q")
        if r is not None:
            r_vals = dense(r, "r")
        layout, nnz = 0, m * n
    vec = {
        name: _vector(value, name, n)
        for name, value in (
            ("xlow", xlow),
            ("xupp", xupp),
            ("alfa", alfa),
            ("beta", beta),
            ("p0", p0),
            ("q0", q0),
        )
    }
    c_arr = _vector(c, "c", m)
    cl_arr = None if cl is None else _vector(cl, "cl", m)
    a_arr = None if a is None else _vector(a, "a", m)
    blo_arr = np.full(m, -np.inf) if blo is None else _vector(blo, "blo", m)
    bhi_arr = _vector(bhi, "bhi", m)
    # NaN until the solver writes them (it does not when out of memory).
    x = np.full(n, np.nan)
    y = np.full(m, np.nan)
    w = np.full(m, np.nan)
    lam = np.full(m, np.nan)
    z = np.full(1, np.nan)
    status, iterations, used, kkt, tfac, tall, warmed = _solver.solve(
        n,
        m,
        layout,
        _SYSTEMS[system],
        float(tol),
        int(max_iter),
        1 if _holds_blas() else 0,
        1 if _holds_openmp() else 0,
        nnz,
        vec["xlow"],
        vec["xupp"],
        vec["alfa"],
        vec["beta"],
        vec["p0"],
        vec["q0"],
        a_arr,
        c_arr,
        cl_arr,
        blo_arr,
        bhi_arr,
        ptr,
        idx,
        p_vals,
        q_vals,
        r_vals,
        x,
        y,
        w,
        lam,
        z,
        workspace,
        int(warm),
    )
    return Solution(
        x=x,
        y=y,
        w=w,
        z=float(z[0]),
        lam=lam,
        iterations=iterations,
        status=status,
        message=STATUS_MESSAGES.get(status, "unknown"),
        kkt=kkt,
        system="rows" if used == 1 else "columns",
        factor_seconds=tfac,
        seconds=tall,
        warm_start=bool(warmed),
    )


class Solver:
    """A solver that keeps what one solve leaves for the next, for the steps of one run.

    It holds a workspace of the C library: the coefficients' pattern in the
    solver's order and the reduced systems' ordering and symbolic
    factorization, made again only when the sizes, the layout or the sparse
    pattern change, and the iteration's work space. :meth:`solve` takes the
    arguments of :func:`solve` and, without warm starts, returns its results
    to the bit.

    With ``warm_start=True`` each solve holds an iterate of its way to the
    solution (the first whose KKT measure is at most 1e-4) and the next solve
    of the same sizes starts from it, moved strictly inside the new limits and
    re-centred. On the steps of the benchmark runs
    (``bench/subproblem_workspace.py``) this saved up to a sixth of the Newton
    iterations on some and stalled at the iteration limit on others (two steps'
    subproblems differ much), so it is off by default. The results then depend only on the
    problem and the held iterate: :meth:`state` (for a checkpoint) and
    :meth:`set_state` resume a sequence of solves to the same bits. A solver is
    not for two threads at once.
    """

    def __init__(self, *, warm_start: bool = False) -> None:
        self.warm_start = bool(warm_start)
        self._workspace = _solver.workspace()

    def solve(self, *args: Any, **kwargs: Any) -> Solution:
        """Solve a subproblem (the arguments of :func:`solve`) in this solver's workspace."""
        return _solve(self._workspace, self.warm_start, *args, **kwargs)

    def state(self) -> FloatArray:
        """The held iterate as one float64 array (empty when none is held): ``[1, n, m,
        mu, z, zeta]`` and the iterate's vectors (``6 + 5 n + 10 m`` values)."""
        return np.frombuffer(_solver.workspace_state(self._workspace), dtype=np.float64).copy()

    def set_state(self, state: npt.ArrayLike) -> None:
        """Hold the iterate of an array written by :meth:`state` (an empty one: none).

        Raises ValueError when ``state`` is not such an array; then none is held.
        """
        values = np.ascontiguousarray(state, dtype=np.float64)
        if values.ndim != 1:
            raise ValueError(f"state: expected a 1-d array, got shape {values.shape}")
        if not _solver.workspace_set_state(self._workspace, values):
            raise ValueError(
                "state: not an iterate written by Solver.state() (format 1, sizes n and m, "
                "then 3 + 5 n + 10 m values, none NaN)"
            )


def sparse_coefficients(
    xval: npt.ArrayLike,
    xlow: npt.ArrayLike,
    xupp: npt.ArrayLike,
    dfdx: Any,
    fval: npt.ArrayLike,
    fmax: npt.ArrayLike,
) -> tuple[Any, Any, FloatArray]:
    """The step's constraint coefficients for a sparse gradient matrix.

    The step's own rule on ``dfdx``'s pattern (``asymopt_driver.coefficients``,
    that of ``asymopt.mma.gensub`` entry by entry): for a gradient g at
    variable j, with eps_j = 5e-7 / (xupp_j - xlow_j)::

        P = 1.001 g+ + 0.001 g- + eps_j,   p = P (xupp_j - xval_j)**2
        Q = 0.001 g+ + 1.001 g- + eps_j,   q = Q (xval_j - xlow_j)**2

    and ``b = fmax - fval + sum_j (p/(xupp - xval) + q/(xval - xlow))``, each
    row's sum in ascending column order. The regularising term eps_j, which
    the dense rule puts on every variable of every row, goes only on the row's
    pattern (entries outside it stay 0), so the rows stay as sparse as their
    gradients; on a pattern that stores every entry the results are
    ``gensub``'s bit for bit. Returns ``(p, q, b)``, p and q scipy.sparse CSR
    matrices of ``dfdx``'s pattern (explicit zeros kept).
    """
    import scipy.sparse as sparse
    from asymopt_driver.coefficients import on_pattern

    g = sparse.csr_matrix(dfdx, dtype=np.float64, copy=True)
    g.sum_duplicates()
    g.sort_indices()
    indptr = g.indptr.astype(np.int64)
    indices = g.indices.astype(np.int64)
    p, q = g.copy(), g.copy()
    b = on_pattern(
        np.asarray(xval, dtype=np.float64),
        np.asarray(xlow, dtype=np.float64),
        np.asarray(xupp, dtype=np.float64),
        indptr,
        indices,
        g.data,
        np.asarray(fmax, dtype=np.float64),
        np.asarray(fval, dtype=np.float64),
        p.data,
        q.data,
    )
    return p, q, b
