"""``minimize``: a run of MMA around ``asymopt.mma.mmasub``, its options and their defaults.

This module checks the options, assembles a run from its parts (settings,
state, backend, evaluator, step, history; see :mod:`asymopt_driver.run`) at the
starting design or at a checkpoint, and runs its loop.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import checkpoint as ckpt
from . import options, progress, validate
from ._types import (
    Callback,
    Elastic,
    Evaluate,
    FloatArray,
    Method,
    PathLike,
    Subproblem,
    Summation,
)
from .assemble import Checkpoint, FreshStart, assemble, check_constants
from .history import failed_start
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
    OPTIONS,
)
from .ranks import OK, RAISED, Ranks
from .result import OptimizeResult

# The options' defaults and choices live in the option table (options.py);
# minimize's signature names them for editors and type checkers.


def minimize(
    evaluate: Evaluate,
    x0: npt.ArrayLike,
    xmin: npt.ArrayLike,
    xmax: npt.ArrayLike,
    *,
    method: Method = DEFAULT_METHOD,
    fmax: npt.ArrayLike | None = None,
    fmin: npt.ArrayLike | None = None,
    subproblem: Subproblem = DEFAULT_SUBPROBLEM,
    a: npt.ArrayLike = DEFAULT_A,
    c: npt.ArrayLike = DEFAULT_C,
    elastic: Elastic = DEFAULT_ELASTIC,
    c_max: float = DEFAULT_C_MAX,
    geps: float = DEFAULT_GEPS,
    tol: float = DEFAULT_TOL,
    xtol_rel: float = DEFAULT_XTOL_REL,
    ftol_rel: float = DEFAULT_FTOL_REL,
    ctol: float = DEFAULT_CTOL,
    maxiter: int = DEFAULT_MAXITER,
    maxfev: int | None = None,
    maxinner: int = DEFAULT_MAXINNER,
    callback: Callback | None = None,
    disp: bool = False,
    checkpoint: PathLike | None = None,
    checkpoint_every: int = DEFAULT_CHECKPOINT_EVERY,
    resume: PathLike | None = None,
    comm: Any = None,
    summation: Summation | None = None,
) -> OptimizeResult:
    """Minimise f0(x) subject to fmin_i <= f_i(x) <= fmax_i and xmin <= x <= xmax by MMA.

    Parameters
    ----------
    evaluate : callable
        ``evaluate(x) -> (f0, df0dx, fval, dfdx)``: the objective, its gradient
        (length n), the m constraint values and their gradients as an (m, n)
        array (row i is the gradient of f_i; a length-n vector is accepted when
        m = 1, and ``None`` for fval and dfdx when m = 0) or a SciPy sparse
        matrix of shape (m, n) in any format. With the interior-point
        solver (which ``subproblem="auto"`` picks for a sparse ``dfdx``) the
        run keeps a sparse ``dfdx`` sparse: the gradients, the coefficients
        of the approximations and every computation of the step, the
        conservative check and the KKT residual take O(nnz) memory, none
        m x n (:mod:`asymopt_driver.rows`). The pattern of the first
        evaluation is the run's; an evaluation with fewer entries has zeros
        at the others, one with entries outside the pattern makes it grow to
        the union (it never shrinks), so the memory follows the union of
        the patterns returned. Each row's approximation lives on its
        pattern: the small regularising term that the dense step puts on
        every variable, and the conservative step's curvature weights, go
        on the row's pattern only, so a run with a sparse ``dfdx`` differs
        from the dense run in those terms unless the pattern holds every
        entry. With ``subproblem="dual"`` (the dual solver is dense) a
        sparse ``dfdx`` is made dense for the step, O(m n) memory.
        ``x`` is a fresh copy.
    x0 : array_like
        The starting design, n values inside the box. With ``comm``, this
        rank's slice of it.
    xmin : float or array_like
        The lower bound of every variable: n finite values, or one value for
        all.
    xmax : float or array_like
        The upper bound of every variable, likewise; ``xmax`` >= ``xmin``. A
        box wider than ``validate.WIDE_BOX_LIMIT`` (1e6) times max(1,
        abs(x0_j)) is refused before the first evaluation: the asymptotes
        are placed from the box width, and in such a box the method does not
        converge (huge numbers that stand for "no bound", 1e20 or 1e30, are
        refused too).
    method : {"auto", "mma", "ccsa"}
        The step. ``"mma"`` is the plain MMA step, one evaluation per step,
        exactly the loop that calls ``asymopt.mma.mmasub`` once per design
        (with ``elastic="fixed"``, or as long as no elastic cost grows). It is
        the quickest where it converges, notably on problems whose optimum is
        held by active constraints (structural designs such as compliance
        minimisation), but it may cycle for ever around an optimum where a
        variable is free and no constraint is active (see below). ``"ccsa"``
        is the conservative mode (:mod:`asymopt_driver.conservative`): the
        same asymptotes, move limits and coefficients plus curvature weights
        that grow until the approximation of every function lies above the
        function at the trial point, so that it converges to a KKT point from
        any start, at the cost of an extra evaluation for each rejected trial
        point (an inner iteration). ``"auto"`` (default) starts every step
        with the plain step and keeps its design unless it raises the merit
        function phi(x) = f0(x) + sum_i (c_i v_i + v_i^2/2), v_i = max(0,
        f_i(x) - fmax_i), which no conservative step raises; otherwise it goes
        back to the design before, with its asymptotes, and takes a
        conservative step there (the rejected plain trial counts as an
        evaluation and an inner iteration); a plain trial whose evaluation is
        not finite is rejected too. Where the plain step lowers phi at every
        step, as on the MBB beam, ``"auto"`` is the plain run bit for bit;
        where it cycles, ``"auto"`` takes conservative steps. Without
        equalities, every design accepted by ``"ccsa"`` or ``"auto"`` has a
        merit no higher than the one before (up to the rounding allowances);
        ``"auto"`` keeps the convergence to KKT points of ``"ccsa"`` when,
        from some step on, every plain trial is rejected, and otherwise only
        this descent. With equalities the merit test weighs an equality's
        violation by twice the size of its multiplier in the plain trial (at
        most c_i) instead of c_i, the weight of an exact penalty function, so
        that a trial cannot buy a small violation with a large rise of f0;
        the conservative step with the interior-point solver holds an
        equality as its linearisation (see :mod:`asymopt_driver.interior`)
        and guarantees no descent of the merit there. It is the
        default because a problem of unknown kind should get a mode that
        converges. On some problems held by active constraints (the
        five-segment cantilever of ``examples/mmasub_loop.py``, for one) it
        rejects every plain step and needs about four times the plain step's
        evaluations; ``method="mma"`` gives the classic step.
    fmax : array_like, optional
        Upper limits of the constraints (default 0); +inf for none.
    fmin : array_like, optional
        Lower limits of the constraints (default -inf: none). ``fmin_i ==
        fmax_i`` makes constraint i an equality, both finite a range; every
        constraint needs at least one finite limit, ``fmin_i > fmax_i`` or NaN
        is an error. Each finite limit is one row of the subproblem (a lower
        limit as -f_i <= -fmin_i, see :mod:`asymopt_driver.limits`), with its
        own elastic variable and cost; ``result.ulam`` holds one signed
        multiplier per constraint, the lambda_i of the Lagrangian
        f0 + sum_i lambda_i f_i (positive where the upper limit holds,
        negative where the lower one does), and ``result.maxcv``, the KKT
        residual and the merit function count both sides. Without a finite
        ``fmin`` the run is the one-sided run bit for bit.
    subproblem : {"auto", "dual", "interior"}
        The solver of each step's subproblem (:mod:`asymopt_driver.solvers`).
        ``"dual"``: the core's dual solver (``maxim``), whose dense m x m dual
        Hessian makes it the choice for a few constraints; the plain step is
        then exactly the loop that calls ``asymopt.mma.mmasub``. ``"interior"``:
        the primal-dual interior-point solver of the package ``asymopt_ipm``,
        for many constraints; an equality enters its subproblem as its
        linearisation, its curvature weighted by its multiplier in the
        objective (a sequential quadratic step on the convex approximations).
        ``"auto"`` (default): ``"interior"`` where ``evaluate``
        returns ``dfdx`` as a SciPy sparse matrix, where the dense rows of
        the first ``dfdx`` are coupled (:func:`~asymopt_driver.solvers.auto_solver`:
        at least 5 constraints, m n at least 30,000 and the typical row's
        overlap with the others at least 0.65 of its own weight), or where a
        constraint is an equality and the method is ``"ccsa"`` or ``"auto"``;
        else ``"dual"`` (and ``"dual"`` in a distributed run, where
        ``"interior"`` is not supported yet). Every method takes either
        solver. ``result.subproblem`` is the solver of
        the run and ``result.subproblem_reason`` why; the log's header says
        both. A solve of the interior-point solver that ends on its iteration
        limit or fails numerically is counted (``result.subproblem_failures``)
        and solved again by the dual solver (``result.subproblem_retries``;
        for sparse rows while m <= 2,000 and m n <= 4e6, a larger one is kept
        as it is), and the run warns once at its end.
    a : float or array_like
        Coefficient of the subproblem's extra variable z in each constraint
        (one value, or m; default ``DEFAULT_A`` = 0, which keeps z out: the
        plain MMA approximation). Positive values are for min-max problems.
    c : float or array_like
        Starting cost of the elastic variable of each constraint (one value,
        or m; default ``DEFAULT_C`` = 1000). The elastic variables keep every
        subproblem feasible; a cost above the constraint's multiplier makes
        them 0 where the subproblem is feasible.
    elastic : {"adaptive", "fixed"}
        ``"adaptive"`` (default): after a step that leaves constraint i
        violated while its elastic variable is positive or its multiplier is
        at least ``c_i``, ``c_i`` grows tenfold (at most to ``c_max``) for the
        next steps, so that a constraint whose multiplier at the optimum
        exceeds ``c`` is met in the end. ``"fixed"``: ``c`` never changes. The
        final costs are ``result.c``.
    c_max : float
        Cap of the adaptive elastic costs (default 1e9); a ``c_i`` above it
        stays as it is.
    geps : float
        Dual tolerance of the subproblem solver (default 1e-9).
    tol : float
        Stop when the KKT residual (see :mod:`asymopt_driver.kkt`) is at most
        ``tol``; 0 switches this criterion off (as 0 does for the next two).
    xtol_rel : float
        The design change criterion: ``max|x_k - x_(k-1)| <= xtol_rel *
        max|x_k|``.
    ftol_rel : float
        The objective change criterion: ``|f0_k - f0_(k-1)| <= ftol_rel *
        |f0_k|``. With ``tol > 0`` a change criterion that holds does not end
        the run by itself: the run asked for a KKT residual of ``tol`` and
        goes on towards it; once a change criterion has held at
        ``stopping.CHANGE_PATIENCE`` (20) steps without the residual reaching
        ``tol``, the run ends with status STALLED, not a success. With
        ``tol = 0`` a change criterion ends the run (XTOL or FTOL), a success
        only at a KKT point (residual at most 1e-3 times the objective's
        gradient scale, :func:`asymopt_driver.stopping.solved_tolerance`),
        else STALLED.
    ctol : float
        A run that stops on one of the three criteria above is a success only
        if its largest constraint violation is at most ``ctol``; the design
        and objective change criteria do not hold while the violation is
        larger.
    maxiter : int
        Most steps (accepted designs).
    maxfev : int, optional
        Most calls of ``evaluate``, inner iterations included (None: no limit).
    maxinner : int
        Most inner iterations of one conservative step (default 20; a
        rejected plain trial of ``"auto"`` is the first). When a
        step reaches it, its last trial point is taken although one of its
        approximations is not conservative there; ``result.inner_limit_hits``
        counts such steps and the message says so.
    callback : callable, optional
        ``callback(intermediate_result)`` after every step, with an
        :class:`OptimizeResult` of the current design; returning True or
        raising StopIteration stops the run.
    disp : bool
        Log one line per iteration (iteration, objective, largest constraint
        violation, KKT residual, relative design change, elapsed seconds, and
        the subspace iterations so far that ended on their limit) on the
        logger ``asymopt_driver`` at level INFO.
    checkpoint : path, optional
        Save the whole state to this ``.npz`` file after every
        ``checkpoint_every``-th iteration. Its folder is checked before the
        first evaluation (it must exist and take a new file; the path must
        name a file). A save that fails later logs a warning with the path
        and the run goes on; ``result.last_checkpoint`` is the iteration of
        the last checkpoint written and the message says which save failed.
    checkpoint_every : int
        Steps between two checkpoints (default 10).
    resume : path, optional
        Continue the run saved in this checkpoint instead of starting at
        ``x0``; it continues bit for bit as if it had never stopped (except
        for the times). The bounds, fmin, fmax, a, c, geps, method and
        summation must be those of the saved run, and so must ``subproblem``
        unless it is "auto" (which takes the saved run's solver); the
        tolerances and the limits of the run may differ. The elastic costs
        and curvature weights continue from their saved values.
    comm : mpi4py communicator, optional
        Split the design variables over the ranks of ``comm``: every rank
        passes its own contiguous slice of ``x0``, ``xmin`` and ``xmax`` (in
        rank order; a slice may be empty) and the same options. An object
        without mpi4py's collectives that has one process (``size`` or
        ``Get_size()`` 1, as OpenMDAO's serial stand-in) runs as one rank;
        any other one is a TypeError.
        ``evaluate(x_local)`` gets the local slice and returns the objective and
        constraint values of the whole design, the same bits on every rank
        (form their sums with :func:`asymopt_driver.global_sums`), and the
        gradients of the local slice: ``df0dx`` of length n_local, ``dfdx`` of
        shape (m, n_local). The result's ``x`` and ``jac`` are the local slice,
        everything else is global and the same on every rank. Checkpoints are
        written as one file per rank plus the file ``checkpoint``, which
        records the split, all in the folder of ``checkpoint``, which every
        rank must see; a run may resume on another number of ranks. Options
        that differ between the ranks are refused on every rank before the
        first evaluation, naming the option. A rank whose ``evaluate`` or
        ``callback`` raises (``KeyboardInterrupt`` and ``SystemExit``
        included) re-raises its own exception and every other rank raises a
        :class:`asymopt_driver.DistributedError` that names it; global values
        that differ between the ranks end the run on every rank with a
        DistributedError that names the ranks; a non-finite value on any
        rank ends it with status NONFINITE on every rank. Start such programs
        as ``mpiexec -n P python -m mpi4py program.py``, so that an exception
        that ends one rank aborts the others instead of leaving them waiting.
    summation : {"ordered", "exact"}, optional
        How sums over design variables are formed. ``"ordered"`` (the default
        without ``comm``): in ascending order, as ``asymopt.mma`` does.
        ``"exact"`` (the default and the only choice with ``comm``): exactly,
        rounded once, so that a run gives the same bits on any number of ranks
        and for any split as the serial run with ``summation="exact"``.

    Returns
    -------
    OptimizeResult
        ``x``, ``fun``, ``constr``, ``ulam``, ``c``, ``success``, ``status``,
        ``stop``, ``message``, ``nit``, ``nfev``, ``ninner``,
        ``inner_limit_hits``, ``subspace_limit_hits``, ``history`` and more
        (see :class:`OptimizeResult`).

    Notes
    -----
    A variable that is free at the optimum gets no curvature from an active
    constraint; the plain step's asymptotes then stop at 0.01 of its box width
    from the design, and the variable may keep moving by about that much per
    step around the optimum, repeating the same two designs bit for bit. A run
    of the plain step that ends by ``maxiter`` or ``maxfev`` in such a cycle
    says so in its message; ``method="ccsa"`` and ``method="auto"`` (whose
    plain trials there raise the merit function) converge there.

    The stop is checked in this order after each step: a design of the step
    that is not finite (never evaluated) or a non-finite evaluation (the
    result keeps the last finite design), then the KKT residual, the design
    change, the objective change and the callback; before each step, the
    iteration and evaluation limits, and before each inner iteration the
    evaluation limit. The codes are those of :class:`asymopt_driver.Status`:
    KKT, XTOL and FTOL (convergence, a success if the design is feasible
    within ``ctol``; XTOL and FTOL only with ``tol = 0`` and at a KKT
    point), STALLED (the change criteria held at a feasible design whose KKT
    residual stayed above the tolerance of a solved run), MAXITER,
    MAXFEV, CALLBACK, NONFINITE and STEP_NONFINITE.

    The mathematics of the step, the conservative check, the merit function
    and the KKT residual are on the documentation site's page "The method".

    Raises
    ------
    ValueError
        An option out of its range (the message names it and its value), a
        design or bound that is not finite, ``x0`` outside its box, a box
        wider than 1e6 times the scale of its start, an unknown ``method``,
        ``elastic`` or ``summation``, lengths of ``fmax``,
        ``a`` or ``c`` that differ from the number of constraints, an
        evaluation of the wrong shape, or a checkpoint to resume that does
        not fit the run (:class:`~asymopt_driver.checkpoint.CheckpointError`,
        a ValueError that names the file). An objective value that is not a
        real number is refused the same way.
    asymopt_driver.checkpoint.CheckpointError
        Also for a ``checkpoint`` path that no save could write (checked
        before the first evaluation).
    asymopt_driver.DistributedError
        With ``comm``: another rank's ``evaluate`` or ``callback`` raised (the
        rank that raised re-raises its own exception, ``KeyboardInterrupt``
        and ``SystemExit`` included), the ranks were given different options,
        or their values disagree; the message names the ranks.

    An exception that ``evaluate`` or ``callback`` raises in a serial run
    reaches the caller unchanged; a value that is not finite ends the run
    with status NONFINITE instead.

    See Also
    --------
    scipy_mma : the same run as a method of :func:`scipy.optimize.minimize`.
    kkt_residual : the optimality measure of the stop on ``tol``.
    global_sums : the global sums of a distributed ``evaluate``.

    Examples
    --------
    Minimise x0^2 + x1^2 subject to x0 + x1 >= 1, written as
    1 - x0 - x1 <= 0, in the box [0, 2]^2:

    >>> import numpy as np
    >>> from asymopt_driver import minimize
    >>> def evaluate(x):
    ...     return x @ x, 2 * x, [1 - x.sum()], [[-1.0, -1.0]]
    >>> result = minimize(evaluate, x0=[1.0, 0.0], xmin=0.0, xmax=2.0)
    >>> print(result.x.round(6), round(result.fun, 6), result.ulam.round(6), result.stop)
    [0.5 0.5] 0.5 [1.] kkt

    A limit on the steps, and the reason of the stop:

    >>> short = minimize(evaluate, [1.0, 0.0], 0.0, 2.0, maxiter=2)
    >>> print(short.success, short.status.name, short.message)
    False MAXITER Maximum number of iterations reached (maxiter = 2).
    """
    # The options as given, by name (the table's names are the parameters').
    given = {name: value for name, value in locals().items() if name in OPTIONS}
    ranks = Ranks(comm)
    if comm is not None:
        # Before any check that could end one rank alone: the same options everywhere.
        ranks.agree_options(options.agreed(given))
    options.check(given)
    if comm is not None and subproblem == "interior":
        raise ValueError(
            "subproblem='interior' with comm= is not supported yet: distributed runs "
            "solve their subproblems with the dual solver (subproblem='dual' or 'auto')"
        )
    sums = validate.summation(summation, comm)
    if comm is None:
        x0, xmin, xmax = validate.design_and_bounds(x0, xmin, xmax)
        counts = [x0.shape[0]]
    else:
        x0, xmin, xmax, counts = _slices(ranks, x0, xmin, xmax)
    m_hint = validate.constraint_count(fmax, a, c, fmin)
    check_constants(m_hint, given)
    # A checkpoint path that cannot be written is refused before any evaluation.
    ckpt.on_every_rank(ranks, lambda: ckpt.check_target(checkpoint))
    with progress.visible(disp):
        reporter = progress.Reporter(disp)
        start: FreshStart | Checkpoint
        start = FreshStart(x0) if resume is None else Checkpoint(resume, ranks, counts)
        try:
            run = assemble(start, evaluate, given, (xmin, xmax), m_hint, ranks, counts, reporter,
                           summation=sums, c_max=float(c_max), geps=float(geps))  # fmt: skip
        except validate.NonFiniteEvaluation as exc:  # at a fresh start's x0
            shape = exc.m if exc.m is not None else m_hint
            return failed_start(x0, str(exc), 0 if shape is None else shape, method)
        # The state holds its own copies of the design and the box: the checked ones go.
        del x0, xmin, xmax
        return run.loop()


def _slices(
    ranks: Ranks, x0: npt.ArrayLike, xmin: npt.ArrayLike, xmax: npt.ArrayLike
) -> tuple[FloatArray, FloatArray, FloatArray, list[int]]:
    """This rank's checked slice of the design and box, and every rank's length.

    A slice that fails its checks ends the call on every rank with the message
    of the lowest such rank.
    """
    code, text = OK, ""
    x, lower, upper = np.zeros(0), np.zeros(0), np.zeros(0)
    try:
        x, lower, upper = validate.design_and_bounds(x0, xmin, xmax, allow_empty=True)
    except ValueError as exc:
        code, text = RAISED, str(exc)
    code, rank, text = ranks.settle(code, text)
    if code != OK:
        raise ValueError(f"{text} (in the slice of rank {rank} of {ranks.size})")
    counts = ranks.counts(x.shape[0])
    if sum(counts) == 0:
        raise ValueError("x0 is empty on every rank: the design needs at least one variable")
    return x, lower, upper, counts
