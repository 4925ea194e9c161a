"""``check_gradients``: the gradients that ``evaluate`` returns against finite differences.

A gradient that does not match its function misleads every step of a
gradient-based method, and the run then ends anywhere: infeasible, stalled,
or "solved" at a point that is no optimum. The check evaluates ``evaluate`` at
a design and around it and compares, for the objective and every constraint:

* entry by entry (every column for n up to :data:`ENTRYWISE_UP_TO`, or the
  columns asked for): the given entry against the forward difference
  (F(x + h e_j) - F(x)) / h and the central difference
  (F(x + h e_j) - F(x - h e_j)) / 2h, at each step h of a sweep. An entry is
  *wrong* when its central difference is farther from it than
  ``atol + rtol * max(|given|, |difference|)`` plus the difference's own
  rounding error (``10 eps |F(x)| / h``) at every step of the sweep: a right entry
  agrees at some step, once the step is small enough for the truncation
  error and large enough for the rounding error. An error below that
  rounding error cannot be seen at these steps;
* along random directions d, cheaply for any n: the given G d against
  (F(x + h d) - F(x - h d)) / 2h, two evaluations per direction and step;
* for a sparse ``dfdx``: the entries outside its pattern whose differences
  are not zero, which the run would take as structural zeros.

With ``comm`` every rank checks the columns of its own slice; every rank
makes the same evaluations, so an ``evaluate`` that communicates works as in
a run.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from . import validate
from ._types import Evaluate, FloatArray, Gradients, IntArray
from .distributed import global_sums
from .ranks import Ranks

#: The steps of the sweep, relative to ``max(1, |x_j|)`` (along a direction d:
#: to ``max(1, max |x|) / max |d|``).
DEFAULT_STEPS = (1e-4, 1e-6, 1e-8)
#: Up to this many variables every column is checked entry by entry by
#: default; above it only the random directions are, unless ``columns`` asks.
ENTRYWISE_UP_TO = 200
DEFAULT_RTOL = 1e-5
DEFAULT_ATOL = 1e-6
#: The rows shown in the text, those with the largest errors first.
SHOWN_ROWS = 20


@dataclasses.dataclass(frozen=True)
class Entry:
    """One entry (row, column) of the gradients: row 0 is the objective, row i + 1
    constraint i; the column is the variable's index in the whole design.

    ``difference`` is the central difference at the ``step`` of the sweep where
    it is closest to ``given``, and the errors are those at that step.
    """

    row: int
    column: int
    given: float
    difference: float
    step: float
    abs_error: float
    rel_error: float


@dataclasses.dataclass(frozen=True)
class GradientReport:
    """What :func:`check_gradients` found; ``str(report)`` is its readable text.

    Arrays hold one row per function (row 0 the objective, row i + 1 the
    constraint i) and one column per checked column of this rank
    (``columns``, indices in the whole design).
    """

    #: The names of the rows: "f0", "fval[0]", ...
    rows: list[str]
    #: The checked columns of this rank, as indices of the whole design.
    columns: IntArray
    #: The relative steps of the sweep.
    steps: tuple[float, ...]
    #: The given gradients at the checked columns, (1 + m, k).
    given: FloatArray
    #: Forward and central differences, (len(steps), 1 + m, k).
    forward: FloatArray
    central: FloatArray
    #: Per entry, the smallest error of a central difference over the sweep.
    abs_error: FloatArray
    rel_error: FloatArray
    #: The entries beyond the tolerance at every step, the worst first.
    wrong: list[Entry]
    #: Entries outside the pattern of a sparse dfdx whose differences are not 0.
    missing: list[Entry]
    #: Along each random direction, per row: the smallest error of the central
    #: difference over the sweep, (directions, 1 + m); and whether it is beyond
    #: the tolerance at every step.
    direction_abs_error: FloatArray
    direction_rel_error: FloatArray
    direction_wrong: npt.NDArray[np.bool_]
    rtol: float
    atol: float
    #: The calls of evaluate that the check made.
    nfev: int
    #: The number of variables of the whole design.
    n: int
    #: Whether no entry, no direction and no missing entry is wrong, on any rank.
    ok: bool

    def worst(self, row: int, count: int = 3) -> list[Entry]:
        """The ``count`` entries of ``row`` with the largest relative errors."""
        errors = np.array([float(f"{e:.3g}") for e in self.rel_error[row]])
        order = np.lexsort((self.columns, -errors))[:count]
        return [self._entry(row, int(k)) for k in order]

    def _entry(self, row: int, k: int) -> Entry:
        at = _best_step(self.central[:, row, k], self.given[row, k])
        difference = float(self.central[at, row, k])
        return Entry(
            row,
            int(self.columns[k]),
            float(self.given[row, k]),
            difference,
            self.steps[at],
            float(self.abs_error[row, k]),
            float(self.rel_error[row, k]),
        )

    def __str__(self) -> str:
        return "\n".join(self._lines())

    def _lines(self) -> list[str]:
        m = len(self.rows) - 1
        k = self.columns.shape[0]
        directions = self.direction_abs_error.shape[0]
        lines = [
            f"Gradient check: n = {self.n} variables, m = {m} constraints; "
            f"{k} column(s) entry by entry and {directions} random direction(s), "
            f"steps {', '.join(f'{s:.0e}' for s in self.steps)} (relative); "
            f"{self.nfev} evaluations.",
            f"An entry is wrong when its central difference differs from it by more than "
            f"{self.atol:.1e} + {self.rtol:.1e} * max(|given|, |difference|), plus the "
            "rounding error of the difference, at every step.",
        ]
        wrong = len(self.wrong)
        if k:
            lines.append(
                f"{wrong} wrong entr{'y' if wrong == 1 else 'ies'} of {k * (m + 1)} checked"
                + (":" if wrong else ".")
            )
            lines += _entry_table(self.wrong[:SHOWN_ROWS], self.rows, marks=False)
            if wrong > SHOWN_ROWS:
                lines.append(f"  ... and {wrong - SHOWN_ROWS} more (report.wrong has them all)")
            lines.append("Worst entries per row, by (row, column):")
            order = np.argsort(-self.rel_error.max(axis=1, initial=0.0), kind="stable")
            shown = [self.worst(int(row)) for row in order[:SHOWN_ROWS]]
            lines += _entry_table([e for entries in shown for e in entries], self.rows, True, self)
            if m + 1 > SHOWN_ROWS:
                lines.append(f"  ... {m + 1 - SHOWN_ROWS} more rows (report.worst(row))")
            lines.append("Step sweep, the largest error over the checked entries:")
            lines.append("    step   forward abs  forward rel  central abs  central rel")
            for s, step in enumerate(self.steps):
                f_abs, f_rel = _errors(self.forward[s], self.given)
                c_abs, c_rel = _errors(self.central[s], self.given)
                lines.append(
                    f"  {step:6.0e}   {_max(f_abs):10.3e}   {_max(f_rel):10.3e}"
                    f"   {_max(c_abs):10.3e}   {_max(c_rel):10.3e}"
                )
        else:
            lines.append(
                f"No column checked entry by entry (n > {ENTRYWISE_UP_TO}); pass columns= "
                "to check some."
            )
        if directions:
            bad = np.flatnonzero(self.direction_wrong.any(axis=0))
            lines.append(
                f"Random directions: {len(bad)} row(s) wrong along some direction"
                + (":" if bad.size else "; the largest relative error "
                   f"{_max(self.direction_rel_error):.3e}.")
            )  # fmt: skip
            for row in bad[:SHOWN_ROWS]:
                d = int(np.argmax(self.direction_rel_error[:, row]))
                lines.append(
                    f"  {self.rows[row]}: abs error {self.direction_abs_error[d, row]:.3e}, "
                    f"rel error {self.direction_rel_error[d, row]:.3e} (direction {d})"
                )
        if self.missing:
            lines.append(
                f"{len(self.missing)} entr{'y' if len(self.missing) == 1 else 'ies'} outside "
                "the sparse pattern of dfdx with a difference that is not 0 (the run takes "
                "them as 0):"
            )
            lines += _entry_table(self.missing[:SHOWN_ROWS], self.rows, marks=False)
        lines.append("OK: the gradients match their functions." if self.ok else "NOT OK.")
        return lines


def _max(values: FloatArray) -> float:
    return float(values.max()) if values.size else 0.0


def _errors(difference: FloatArray, given: FloatArray) -> tuple[FloatArray, FloatArray]:
    """|given - difference| and that relative to max(|given|, |difference|) (0 where both are 0)."""
    error = np.abs(given - difference)
    scale = np.maximum(np.abs(given), np.abs(difference))
    with np.errstate(invalid="ignore", divide="ignore"):
        relative = np.where(scale > 0.0, error / scale, 0.0)
    return error, relative


def _best_step(differences: FloatArray, given: float) -> int:
    return int(np.argmin(np.abs(differences - given)))


def _entry_table(
    entries: Sequence[Entry], rows: list[str], marks: bool, report: Any = None
) -> list[str]:
    if not entries:
        return []
    kinds = {}
    if marks and report is not None:
        kinds = {(e.row, e.column): "  WRONG" for e in report.wrong}
        kinds.update({(e.row, e.column): "  MISSING" for e in report.missing})
    lines = ["  (row, column)            given   central diff.    abs error  rel error   step"]
    for e in entries:
        label = f"({rows[e.row]}, {e.column})"
        mark = kinds.get((e.row, e.column), "")
        lines.append(
            f"  {label:18s} {e.given:12.5e}  {e.difference:12.5e}  {e.abs_error:11.3e}"
            f"  {e.rel_error:9.3e}  {e.step:5.0e}{mark}"
        )
    return lines


def check_gradients(
    evaluate: Evaluate,
    x: npt.ArrayLike,
    xmin: npt.ArrayLike | None = None,
    xmax: npt.ArrayLike | None = None,
    *,
    columns: Sequence[int] | None = None,
    directions: int = 2,
    steps: Sequence[float] = DEFAULT_STEPS,
    rtol: float = DEFAULT_RTOL,
    atol: float = DEFAULT_ATOL,
    seed: int = 0,
    comm: Any = None,
) -> GradientReport:
    """Compare the gradients that ``evaluate`` returns at ``x`` with finite differences.

    Parameters
    ----------
    evaluate : callable
        The function of :func:`minimize`: ``evaluate(x) -> (f0, df0dx, fval,
        dfdx)``, ``dfdx`` dense or a SciPy sparse matrix.
    x : array_like
        The design to check at (this rank's slice with ``comm``). Check at a
        typical design, not at a start where many terms vanish.
    xmin, xmax : array_like, optional
        The box: the steps stay inside it (at a bound the difference is taken
        on the inner side alone, forward or backward). Without them the
        steps go both ways.
    columns : sequence of int, optional
        The columns (variables, indices of the whole design) checked entry by
        entry: 2 evaluations per column and step. By default all of them for
        n up to 200 and none above, where the random directions still check
        every row.
    directions : int, optional
        The number of random directions (default 2): 2 evaluations each per
        step, whatever n.
    steps : sequence of float, optional
        The relative steps of the sweep, default (1e-4, 1e-6, 1e-8):
        ``h_j = step * max(1, |x_j|)``.
    rtol, atol : float, optional
        An entry (or a row along a direction) is wrong when the difference is
        farther from it than ``atol + rtol * max(|given|, |difference|)``,
        plus the rounding error of the difference (``10 eps |F(x)| / h``), at
        every step; defaults 1e-5 and 1e-6.
    seed : int, optional
        The seed of the random directions.
    comm : mpi4py communicator, optional
        As in :func:`minimize`: ``x`` is this rank's slice, ``evaluate``
        returns the global values and the local gradients, and every rank
        checks its own columns. Every rank must call with the same options.

    Returns
    -------
    GradientReport
        ``report.ok``, ``report.wrong`` (the wrong entries, worst first),
        ``report.missing``, ``report.worst(row)``, the differences and the
        errors as arrays, and ``str(report)``: the wrong entries, the worst
        entries per row by (row, column), the step sweep, the directions and
        the missing entries.

    Raises
    ------
    ValueError
        ``evaluate`` returned the wrong shapes or a value that is not finite
        at ``x``, or an option is out of range.

    See Also
    --------
    minimize : the run that the gradients feed.
    scipy.optimize.check_grad : one function's gradient, one number.

    Notes
    -----
    :class:`~asymopt_driver.openmdao.MMADriver` takes its derivatives from
    OpenMDAO: check them with OpenMDAO's own ``check_partials`` (each
    component) and ``check_totals`` (the model's total derivatives).

    Examples
    --------
    The second constraint's gradient below has a wrong sign in its last
    entry:

    >>> import numpy as np
    >>> from asymopt_driver import check_gradients
    >>> def evaluate(x):
    ...     fval = [x @ x - 1.0, x[0] * x[2]]
    ...     dfdx = [2.0 * x, [x[2], 0.0, -x[0]]]
    ...     return x.sum(), np.ones(3), fval, dfdx
    >>> report = check_gradients(evaluate, [0.5, 1.0, 2.0])
    >>> print(report.ok, [(e.row, e.column, e.given, round(e.difference, 6)) for e in report.wrong])
    False [(2, 2, -0.5, 0.5)]
    """
    ranks = Ranks(comm)
    x = np.array(x, dtype=np.float64).reshape(-1)
    n = x.shape[0]
    lower = np.full(n, -np.inf) if xmin is None else validate.vector(xmin, "xmin", n)
    upper = np.full(n, np.inf) if xmax is None else validate.vector(xmax, "xmax", n)
    steps = tuple(float(s) for s in steps)
    if not steps or not all(np.isfinite(s) and s > 0.0 for s in steps):
        raise ValueError(f"steps must be numbers > 0; got {steps!r}")
    if not (isinstance(directions, int) and directions >= 0):
        raise ValueError(f"directions must be an integer >= 0; got {directions!r}")
    for value, name in ((rtol, "rtol"), (atol, "atol")):
        if not (np.isfinite(value) and value >= 0.0):
            raise ValueError(f"{name} must be a number >= 0; got {value!r}")
    counts = ranks.counts(n)
    offset = sum(counts[: ranks.rank])
    n_total = sum(counts)
    wanted = _columns(columns, n_total)

    calls = [0]

    def values(point: FloatArray) -> FloatArray:
        calls[0] += 1
        f0, _, fval, _ = evaluate(point.copy())
        constraints = np.zeros(0) if fval is None else np.asarray(fval, dtype=np.float64)
        return np.concatenate(([float(np.asarray(f0).reshape(()))], constraints.reshape(-1)))

    calls[0] += 1
    try:
        f0, df0dx, fval, dfdx, m = validate.evaluation(evaluate(x.copy()), n, None, 0)
    except ValueError as exc:
        raise ValueError(str(exc).replace("at iteration 0", "at the checked design")) from None
    base = np.concatenate(([f0], fval))
    rows = ["f0"] + [f"fval[{i}]" for i in range(m)]

    mine = wanted[(wanted >= offset) & (wanted < offset + n)]
    local = mine - offset
    given = np.empty((1 + m, local.shape[0]))
    given[0] = df0dx[local]
    given[1:] = _dense_columns(dfdx, local)
    forward = np.empty((len(steps), 1 + m, local.shape[0]))
    central = np.empty_like(forward)
    # The width of each central difference's interval, for its rounding error.
    widths = np.ones((len(steps), 1, local.shape[0]))
    for s, step in enumerate(steps):
        for j in wanted:  # every rank evaluates for every column: evaluate may communicate
            plus, minus = x.copy(), x.copy()
            owned = offset <= j < offset + n
            if owned:
                at = int(j - offset)
                h = step * max(1.0, abs(x[at]))
                if x[at] + h <= upper[at]:
                    plus[at] = x[at] + h
                if x[at] - h >= lower[at]:
                    minus[at] = x[at] - h
            f_plus, f_minus = values(plus), values(minus)
            if not owned:
                continue
            k = int(np.searchsorted(local, at))
            # The steps as they are in floating point; at a bound one of them is 0
            # and the difference is the one-sided one into the box.
            up, down = plus[at] - x[at], x[at] - minus[at]
            if up > 0.0:
                forward[s, :, k] = (f_plus - base) / up
            elif down > 0.0:
                forward[s, :, k] = (base - f_minus) / down
            else:
                forward[s, :, k] = np.nan  # a box narrower than the step
            if up > 0.0 and down > 0.0:
                central[s, :, k] = (f_plus - f_minus) / (up + down)
                widths[s, 0, k] = up + down
            else:
                central[s, :, k] = forward[s, :, k]
                widths[s, 0, k] = max(up, down)
    noise = _rounding(base[np.newaxis, :, np.newaxis], widths)
    abs_error, rel_error, beyond = _judge(central, given, rtol, atol, noise)
    outside = _outside_pattern(dfdx, local)
    found = (central, given, local + offset, steps, abs_error, rel_error)
    wrong, missing = _entries(beyond & ~outside, *found), _entries(beyond & outside, *found)

    d_abs, d_rel, d_wrong = _directions(
        values, x, base, df0dx, dfdx, lower, upper, counts, offset, ranks, directions, steps,
        rtol, atol, seed,
    )  # fmt: skip
    bad = bool(wrong or missing or d_wrong.any())
    ok = not bool(ranks.max_words([int(bad)])[0])
    return GradientReport(
        rows=rows,
        columns=(local + offset).astype(np.int64),
        steps=steps,
        given=given,
        forward=forward,
        central=central,
        abs_error=abs_error,
        rel_error=rel_error,
        wrong=wrong,
        missing=missing,
        direction_abs_error=d_abs,
        direction_rel_error=d_rel,
        direction_wrong=d_wrong,
        rtol=float(rtol),
        atol=float(atol),
        nfev=calls[0],
        n=n_total,
        ok=ok,
    )


def _columns(columns: Sequence[int] | None, n_total: int) -> IntArray:
    if columns is None:
        return np.arange(n_total if n_total <= ENTRYWISE_UP_TO else 0, dtype=np.int64)
    wanted = np.unique(np.asarray(columns, dtype=np.int64).reshape(-1))
    if wanted.size and (wanted[0] < 0 or wanted[-1] >= n_total):
        raise ValueError(f"columns must be indices in [0, {n_total}); got {list(columns)!r}")
    return wanted


def _dense_columns(dfdx: Gradients, local: IntArray) -> FloatArray:
    if isinstance(dfdx, np.ndarray):
        return dfdx[:, local]
    return np.asarray(dfdx[:, local].toarray(), dtype=np.float64)


def _rounding(values: FloatArray, widths: FloatArray) -> FloatArray:
    """The rounding error that a difference of function values of this size over
    an interval of this width may carry, with a margin: 10 eps |F| / width."""
    with np.errstate(divide="ignore", invalid="ignore"):
        noise: FloatArray = 10.0 * np.finfo(np.float64).eps * np.abs(values) / widths
    return np.nan_to_num(noise, nan=np.inf, posinf=np.inf)


def _judge(
    differences: FloatArray, given: FloatArray, rtol: float, atol: float, noise: FloatArray
) -> tuple[FloatArray, FloatArray, npt.NDArray[np.bool_]]:
    """Per entry: the smallest errors over the steps, and whether every step is beyond
    the tolerance plus its rounding ``noise``. ``differences`` is (steps, ...),
    ``given`` (...)."""
    error, relative = _errors(differences, given[np.newaxis])
    scale = np.maximum(np.abs(given[np.newaxis]), np.abs(differences))
    beyond = ~(error <= atol + rtol * scale + noise)  # NaN (no difference possible) is not beyond
    beyond &= ~np.isnan(differences)
    error = np.where(np.isnan(error), np.inf, error)
    every: npt.NDArray[np.bool_] = np.asarray(beyond.all(axis=0))
    return error.min(axis=0), np.nan_to_num(relative, nan=np.inf).min(axis=0), every


def _entries(
    mask: npt.NDArray[np.bool_],
    central: FloatArray,
    given: FloatArray,
    columns: IntArray,
    steps: tuple[float, ...],
    abs_error: FloatArray,
    rel_error: FloatArray,
) -> list[Entry]:
    found = []
    for row, k in zip(*np.nonzero(mask)):
        at = _best_step(central[:, row, k], given[row, k])
        found.append(
            Entry(
                int(row),
                int(columns[k]),
                float(given[row, k]),
                float(central[at, row, k]),
                steps[at],
                float(abs_error[row, k]),
                float(rel_error[row, k]),
            )
        )
    # The largest relative errors first, to 3 digits; then by (row, column).
    found.sort(key=lambda e: (-float(f"{e.rel_error:.3g}"), e.row, e.column))
    return found


def _outside_pattern(dfdx: Gradients, local: IntArray) -> npt.NDArray[np.bool_]:
    """Which entries (1 + m, k) of the checked columns a sparse dfdx does not store."""
    outside = np.zeros((1 + dfdx.shape[0], local.shape[0]), dtype=bool)
    if not isinstance(dfdx, np.ndarray):
        sub = dfdx[:, local].tocoo()
        outside[1:] = True
        outside[1 + sub.row, sub.col] = False
    return outside


def _directions(
    values: Any,
    x: FloatArray,
    base: FloatArray,
    df0dx: FloatArray,
    dfdx: Gradients,
    lower: FloatArray,
    upper: FloatArray,
    counts: list[int],
    offset: int,
    ranks: Ranks,
    directions: int,
    steps: tuple[float, ...],
    rtol: float,
    atol: float,
    seed: int,
) -> tuple[FloatArray, FloatArray, npt.NDArray[np.bool_]]:
    """G d against central differences along random directions d, per row."""
    rows = base.shape[0]
    if directions == 0:
        empty = np.zeros((0, rows))
        return empty, empty, np.zeros((0, rows), dtype=bool)
    n = x.shape[0]
    # The directions of the whole design, cut to this rank's slice: the same
    # check whatever the split.
    rng = np.random.default_rng(seed)
    scale = float(ranks.max_doubles([np.abs(x).max(initial=0.0)])[0])
    differences = np.empty((len(steps), directions, rows))
    projected = np.empty((len(steps), directions, rows))
    widths = np.ones((len(steps), 1, 1))
    for d in range(directions):
        whole = rng.standard_normal(sum(counts))
        direction = whole[offset : offset + n]
        for s, step in enumerate(steps):
            h = step * max(1.0, scale) / float(np.abs(whole).max(initial=1.0))
            widths[s] = 2.0 * h
            # Variables whose step would leave the box stay where they are.
            inside = (x + h * np.abs(direction) <= upper) & (x - h * np.abs(direction) >= lower)
            along = np.where(inside, direction, 0.0)
            local = np.concatenate(([df0dx @ along], dfdx @ along))
            projected[s, d] = local if ranks.serial else global_sums(local[:, None], ranks.comm)
            differences[s, d] = (values(x + h * along) - values(x - h * along)) / (2.0 * h)
    error, relative = _errors(differences, projected)
    size = np.maximum(np.abs(projected), np.abs(differences))
    noise = _rounding(base[np.newaxis, np.newaxis, :], widths)
    beyond: npt.NDArray[np.bool_] = np.asarray((error > atol + rtol * size + noise).all(axis=0))
    return error.min(axis=0), relative.min(axis=0), beyond
