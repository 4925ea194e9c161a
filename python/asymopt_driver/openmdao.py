"""An OpenMDAO driver that optimizes a Problem's model with :func:`asymopt_driver.minimize`.

Set it as the problem's driver (OpenMDAO comes with the extra ``openmdao``:
``pip install 'asymopt[openmdao]'``)::

    import openmdao.api as om
    from asymopt_driver.openmdao import MMADriver

    prob = om.Problem(model)
    prob.driver = MMADriver(method="auto", tol=1e-8)
    prob.setup()
    outcome = prob.run_driver()  # OpenMDAO's DriverResult: outcome.success, ...
    prob.driver.result.optimize_result  # the run's OptimizeResult

The driver reads the model's design variables, objective and constraints in
OpenMDAO's driver scaling (``ref``/``ref0``, ``scaler``/``adder``) and hands
``minimize`` one ``evaluate`` that runs the model and computes the total
derivatives. Every design variable needs finite bounds: the method moves its
asymptotes inside the box. Constraints may have an upper limit, a lower limit,
both, or ``equals``: every constraint entry with a finite limit is one
constraint ``fmin_i <= f_i(x) <= fmax_i`` of the run (:class:`_Limits`), an
equality one with ``fmin_i == fmax_i``. Linear constraints take their Jacobian
from one computation at the start. Where OpenMDAO knows the sparsity of the
total Jacobian (a total coloring, from ``declare_coloring`` or
``use_fixed_coloring``), the constraint gradients go to ``minimize`` as a
SciPy sparse matrix, which takes a model with many local constraints to the
interior-point subproblem solver.

The recorders attached to the driver get one case per iteration of the run:
the starting design as iteration 0, then the design accepted by each step
(trial points that a conservative step rejects are not recorded).
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np
import numpy.typing as npt
from openmdao.core.analysis_error import AnalysisError
from openmdao.core.driver import Driver, DriverResult
from openmdao.core.total_jac import _TotalJacInfo
from openmdao.recorders.recording_iteration_stack import Recording
from openmdao.utils.mpi import MPI
from openmdao.utils.om_warnings import DriverWarning, issue_warning

from ._types import FloatArray
from .driver import minimize
from .options import CHOICE, FLAG, INTEGER, PATH, PER_CONSTRAINT, REAL, Option, driver_options
from .result import OptimizeResult

__all__ = ["MMADriver", "MMADriverResult"]

IndexArray = npt.NDArray[np.intp]

#: Bounds of this magnitude or more count as absent: OpenMDAO's finite stand-in
#: for an infinite bound.
INFINITE_BOUND = 1e30


class MMADriverResult(DriverResult):  # type: ignore[misc]
    """OpenMDAO's record of a driver run, with the run's :class:`OptimizeResult`.

    ``success`` comes from the stop of the run; ``optimize_result`` is what
    :func:`asymopt_driver.minimize` returned (None before a run): the design in
    driver scaling, the values ``constr`` and signed multipliers ``ulam`` of
    the constraint entries with a finite limit (in the driver's order of
    constraints; positive where the upper limit holds, negative where the lower
    one does), the KKT residual ``kkt``, the stop and its ``message``, the
    counts and the history.
    """

    def __init__(self, driver: Driver) -> None:
        super().__init__(driver)
        self.optimize_result: OptimizeResult | None = None

    def reset(self) -> None:
        super().reset()
        self.optimize_result = None

    def __repr__(self) -> str:
        text = str(super().__repr__())
        if self.optimize_result is not None:
            text += f"\n  message     : {self.optimize_result.message}"
        return text


class _Limits:
    """The constraints fmin_i <= f_i(x) <= fmax_i of the run, made of OpenMDAO's constraints.

    Constraint i is entry ``index_i`` of the stacked vector g of every
    constraint in driver scaling, with its lower and upper limit (``equals``:
    both the same); an entry without a finite limit is left out.
    """

    def __init__(self, lower: FloatArray, upper: FloatArray) -> None:
        self.index = np.flatnonzero(np.isfinite(lower) | np.isfinite(upper))
        self.fmin = lower[self.index]
        self.fmax = upper[self.index]

    def values(self, g: FloatArray) -> FloatArray:
        return g[self.index]

    def gradients(self, jac: Any) -> Any:
        """The rows of the run's constraints: a dense array or a SciPy sparse matrix."""
        return jac[self.index]

    def per_constraint(self, value: Any, count: int, name: str) -> Any:
        """A scalar option as it is, or one value per constraint entry for the run's constraints."""
        if np.ndim(value) == 0:
            return value
        array = np.asarray(value, dtype=float).ravel()
        if array.shape[0] != count:
            raise ValueError(
                f"MMADriver: option {name!r} has {array.shape[0]} values but the constraints "
                f"have {count} entries (one value per entry, or a scalar)"
            )
        return array[self.index]


def _finite(bound: Any, size: int, sign: float) -> FloatArray:
    """A scaled bound as an array of its size; absent or huge values as sign * inf."""
    if bound is None:
        return np.full(size, sign * np.inf)
    array = np.broadcast_to(np.asarray(bound, dtype=float), (size,)).copy()
    array[~(np.abs(array) < INFINITE_BOUND)] = sign * np.inf
    return array


def _oriented(lower: FloatArray, upper: FloatArray, scaler: Any) -> tuple[FloatArray, FloatArray]:
    """The scaled interval of a variable whose scaler may be negative.

    OpenMDAO scales each bound on its own and keeps an absent (infinite) bound
    as it is. Where the scaler is negative, the scaled upper bound is the lower
    one, and an absent bound changes side.
    """
    factor = np.asarray(1.0 if scaler is None else scaler, dtype=float)
    flip = np.broadcast_to(factor < 0.0, lower.shape)
    flipped_lower = np.where(np.isinf(upper), -np.inf, upper)
    flipped_upper = np.where(np.isinf(lower), np.inf, lower)
    return np.where(flip, flipped_lower, lower), np.where(flip, flipped_upper, upper)


class _JacobianLayout:
    """Where each constraint entry's gradient comes from, and whether it is sparse.

    The total Jacobian of every evaluation has the objective in row 0 and the
    nonlinear constraints below it, in the driver's order; the linear
    constraints' rows come from the Jacobian computed once at the start. With
    a total coloring, OpenMDAO knows which entries of the evaluation's Jacobian
    can be non-zero; the constraint gradients are then a SciPy CSR matrix of
    those entries and the linear rows' non-zeros.
    """

    def __init__(
        self,
        constraints: dict[str, Any],
        linear_jac: FloatArray,
        coloring: Any,
        n: int,
        count: int,
    ) -> None:
        self.n, self.count = n, count
        entry, nonlinear_row, linear_row = 0, 1, 0
        nonlinear: list[IndexArray] = [np.zeros(0, dtype=np.intp)]
        linear: list[IndexArray] = [np.zeros(0, dtype=np.intp)]
        nonlinear_rows: list[IndexArray] = [np.zeros(0, dtype=np.intp)]
        linear_rows: list[IndexArray] = [np.zeros(0, dtype=np.intp)]
        for meta in constraints.values():
            size = meta["size"]
            entries = np.arange(entry, entry + size)
            if meta["linear"]:
                linear.append(entries)
                linear_rows.append(np.arange(linear_row, linear_row + size))
                linear_row += size
            else:
                nonlinear.append(entries)
                nonlinear_rows.append(np.arange(nonlinear_row, nonlinear_row + size))
                nonlinear_row += size
            entry += size
        self.nonlinear, self.nonlinear_rows = (
            np.concatenate(nonlinear),
            np.concatenate(nonlinear_rows),
        )
        self.linear, self.linear_rows = np.concatenate(linear), np.concatenate(linear_rows)
        self.linear_jac = linear_jac
        self.pattern: tuple[Any, Any, Any, Any, FloatArray] | None = None
        if coloring is not None and tuple(coloring._shape) == (nonlinear_row, n):
            self.pattern = self._sparse_pattern(coloring)

    def _sparse_pattern(self, coloring: Any) -> tuple[Any, Any, Any, Any, FloatArray]:
        """Rows and columns of the non-zeros: where to read them, and where they go."""
        rows, cols = np.asarray(coloring._nzrows), np.asarray(coloring._nzcols)
        keep = rows >= 1  # row 0 is the objective
        entry_of_row = np.empty(self.nonlinear_rows.shape[0] + 1, dtype=np.intp)
        entry_of_row[self.nonlinear_rows] = self.nonlinear
        read_rows, read_cols = rows[keep], cols[keep]
        linear = self.linear_jac[self.linear_rows] if self.linear.shape[0] else np.zeros((0, 1))
        lin_r, lin_c = np.nonzero(linear)
        out_rows = np.concatenate([entry_of_row[read_rows], self.linear[lin_r]])
        out_cols = np.concatenate([read_cols, lin_c])
        return read_rows, read_cols, out_rows, out_cols, linear[lin_r, lin_c]

    def constraints(self, jac: FloatArray) -> Any:
        """The gradients of every constraint entry, dense or as a CSR matrix."""
        if self.pattern is not None:
            import scipy.sparse

            read_rows, read_cols, out_rows, out_cols, linear_values = self.pattern
            data = np.concatenate([jac[read_rows, read_cols], linear_values])
            shape = (self.count, self.n)
            return scipy.sparse.csr_matrix((data, (out_rows, out_cols)), shape=shape)
        dense = np.empty((self.count, self.n))
        dense[self.nonlinear] = jac[self.nonlinear_rows]
        if self.linear.shape[0]:
            dense[self.linear] = self.linear_jac[self.linear_rows]
        return dense


class _DistributedDesign:
    """This rank's slice of a design that has distributed design variables.

    A distributed design variable (a ``distributed=True`` output of a
    distributed component) has its entries spread over the ranks; each rank
    holds the entries that live on it, in rank order, as OpenMDAO lays out the
    variable's global vector. The non-distributed design variables have the
    same value on every rank and belong to rank 0's slice. A rank's slice is

        [its entries of each distributed design variable, in the driver's order]
        + on rank 0 only: [each non-distributed design variable, in the driver's order]

    in driver scaling. The whole design vector is never formed: each rank reads
    and sets its own entries, and rank 0 broadcasts the non-distributed values
    when it sets a design. The columns of the total Jacobian follow the same
    layout: OpenMDAO computes the distributed variables' columns on their own
    ranks (a total Jacobian of local columns), and rank 0 appends the columns
    of the non-distributed ones.
    """

    def __init__(self, driver: Driver, comm: Any) -> None:
        self.comm = comm
        self.rank = 0 if comm is None else int(comm.rank)
        designvars = driver._designvars
        self.distributed = [name for name, meta in designvars.items() if meta["distributed"]]
        self.replicated = [name for name, meta in designvars.items() if not meta["distributed"]]
        self.owned = self.replicated if self.rank == 0 else []
        # Each distributed variable's entries on this rank: where they sit in
        # the variable's global vector (OpenMDAO gathers it in rank order).
        self.positions: dict[str, slice] = {}
        self.global_size: dict[str, int] = {}
        for name in designvars:
            meta = designvars[name]
            self.global_size[name] = int(
                meta["global_size"] if meta["distributed"] else meta["size"]
            )
            self.positions[name] = slice(None)
            if name in self.distributed and name in driver._dist_driver_vars:
                sizes = np.asarray(driver._dist_driver_vars[name][1])
                start = int(np.sum(sizes[: self.rank]))
                self.positions[name] = slice(start, start + int(sizes[self.rank]))

    def names(self) -> list[str]:
        """The design variables in this rank's slice, in its order."""
        return self.distributed + self.owned

    def local(self, value: Any, name: str) -> Any:
        """A scaler, adder or bound of a variable at this rank's entries (None stays None).

        An array of a distributed variable's global size (such as OpenMDAO's
        scaled bounds) is taken at this rank's entries; a scalar stays as it is.
        """
        if value is None:
            return None
        array = np.asarray(value, dtype=float)
        if array.ndim == 0:
            return array
        array = array.ravel()
        if name in self.distributed and array.shape[0] == self.global_size[name]:
            return array[self.positions[name]]
        return array

    def scaling(self, meta: dict[str, Any], name: str) -> tuple[Any, Any]:
        """The total scaler and adder of a variable's entries on this rank."""
        return self.local(meta["total_scaler"], name), self.local(meta["total_adder"], name)

    def read(self, driver: Driver) -> FloatArray:
        """This rank's slice of the model's design, driver-scaled."""
        pieces = [np.zeros(0)]
        for name in self.distributed + self.replicated:
            meta = driver._designvars[name]
            # Every rank reads a non-distributed variable (it may be remote
            # and then needs every rank); rank 0 keeps it.
            value = driver._get_voi_val(
                name,
                meta,
                driver._remote_dvs,
                get_remote=name in self.replicated,
                driver_units=True,
            )
            if name in self.replicated and self.rank != 0:
                continue
            scaler, adder = self.scaling(meta, name)
            value = np.array(value, dtype=float).ravel()
            if adder is not None:
                value = value + adder
            if scaler is not None:
                value = value * scaler
            pieces.append(value)
        return np.concatenate(pieces)

    def write(self, driver: Driver, x: FloatArray) -> None:
        """Set this rank's slice x (driver-scaled) into the model; rank 0's also sets the rest."""
        start = 0
        owned: dict[str, FloatArray] = {}
        for name in self.names():
            size = self.count(name)
            owned[name] = x[start : start + size]
            start += size
        if self.comm is not None and self.replicated:
            shared = {name: owned.get(name) for name in self.replicated}
            owned.update(self.comm.bcast(shared, root=0))
        for name in self.distributed + self.replicated:
            meta = driver._designvars[name]
            scaler, adder = self.scaling(meta, name)
            value = np.array(owned[name], dtype=float)
            if scaler is not None:
                value = value / scaler
            if adder is not None:
                value = value - adder
            driver._set_design_var(
                name, value, set_remote=name in self.replicated, units=meta.get("units")
            )

    def count(self, name: str) -> int:
        """How many entries of a variable this rank's slice holds."""
        if name in self.replicated:
            return self.global_size[name] if self.rank == 0 else 0
        positions = self.positions[name]
        if positions == slice(None):
            return self.global_size[name]
        return int(positions.stop - positions.start)

    def any(self, flag: bool) -> bool:
        """True on every rank when the flag is True on some rank."""
        if self.comm is None:
            return flag
        return bool(self.comm.allreduce(int(flag), op=MPI.MAX))


def _accepted(option: Option) -> dict[str, Any]:
    """What OpenMDAO's declaration of an option of minimize accepts (minimize checks the
    rest: an open lower bound, a finite value)."""
    if option.kind == CHOICE:
        return dict(values=option.choices)
    types: dict[str, tuple[type, ...]] = {
        REAL: (float, int),
        INTEGER: (int,),
        FLAG: (bool,),
        PATH: (str,),
        PER_CONSTRAINT: (float, int, list, tuple, np.ndarray),
    }
    accepted: dict[str, Any] = dict(types=types[option.kind])
    if option.lower is not None:
        accepted["lower"] = option.lower
    return accepted


class MMADriver(Driver):  # type: ignore[misc]
    """OpenMDAO driver for the method of moving asymptotes of :func:`asymopt_driver.minimize`.

    The options are those of ``minimize`` (see its documentation), made from
    the same table (:mod:`asymopt_driver.options`) with the same defaults,
    except the constraints' limits, the callback and the communicator, which
    come from the model; plus OpenMDAO's own ``debug_print`` and
    ``invalid_desvar_behavior``. ``a`` and ``c`` are a scalar or one value
    per constraint entry, in the order of the driver's constraints;
    tolerances and costs are in driver scaling. ``summation`` defaults to
    ``"exact"`` for a model with distributed design variables.

    After ``run_driver``, ``driver.result`` is an :class:`MMADriverResult`
    (OpenMDAO's ``DriverResult`` with ``success`` from the stop of the run and
    ``optimize_result``, the run's :class:`OptimizeResult`) and
    ``driver.iter_count`` is the number of steps taken.
    """

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        supports = self.supports
        supports["optimization"] = True
        supports["gradients"] = True
        supports["inequality_constraints"] = True
        supports["equality_constraints"] = True
        supports["two_sided_constraints"] = True
        supports["linear_constraints"] = True
        supports["simultaneous_derivatives"] = True
        supports["multiple_objectives"] = False
        supports["active_set"] = False
        supports["integer_design_vars"] = False
        supports["distributed_design_vars"] = True
        supports._read_only = True
        self.result = MMADriverResult(self)
        self._total_jac_format = "array"
        self.iter_count = 0
        self._limits: _Limits | None = None
        self._con_size = 0
        self._linear: list[str] = []
        self._nonlinear: list[str] = []
        self._linear_jac = np.zeros((0, 0))
        self._layout: _JacobianLayout | None = None
        # This rank's slice of the design when design variables are distributed.
        self._split: _DistributedDesign | None = None
        self._local_jacs: dict[tuple[str, ...], tuple[Any, Any]] = {}
        self._exact = False
        # The driver-scaled design at which the model last ran (None: unknown).
        self._model_x: FloatArray | None = None

    def _declare_options(self) -> None:
        # The options of minimize that a driver takes, from its table: the
        # constraints' limits, the callback and the communicator come from
        # the model. Tolerances and costs are in driver scaling.
        for option in driver_options():
            self.options.declare(
                option.name,
                default=option.default,
                allow_none=option.optional,
                desc=option.doc[0].upper() + option.doc[1:] + ".",
                **_accepted(option),
            )

    def _get_name(self) -> str:
        return "MMADriver"

    def _setup_driver(self, problem: Any) -> None:
        """Check the problem's shape for the method and lay out its constraints."""
        super()._setup_driver(problem)
        if len(self._objs) > 1:
            raise RuntimeError(
                f"{self.msginfo}: the problem has {len(self._objs)} objectives "
                f"({', '.join(self._objs)}); MMADriver minimizes one objective"
            )
        for name, meta in self._objs.items():
            if meta["size"] != 1:
                raise RuntimeError(
                    f"{self.msginfo}: objective {name!r} has {meta['size']} entries; the "
                    "objective must be one value (use the objective's index argument)"
                )
        model = problem.model
        self._split = None
        self._local_jacs = {}
        if any(meta["distributed"] for meta in self._designvars.values()):
            distributed = [
                name for name, meta in {**self._objs, **self._cons}.items() if meta["distributed"]
            ]
            if distributed:
                raise RuntimeError(
                    f"{self.msginfo}: the objective and constraints must be non-distributed "
                    "outputs (the same global value on every rank) when design variables are "
                    f"distributed, but {', '.join(distributed)} are distributed; reduce them "
                    "over the ranks in the model (for instance with an allreduce) instead"
                )
            self._split = _DistributedDesign(self, model.comm if MPI is not None else None)
        # A model with distributed components runs with exact sums on any
        # number of processes, one included (where OpenMDAO makes its
        # distributed variables plain ones): its result is then the same bits
        # on any number of ranks.
        self._exact = self._split is not None or bool(model._has_distrib_vars)
        self._xmin, self._xmax = self._design_box()
        lower, upper = self._constraint_limits()
        self._limits = _Limits(lower, upper)
        self._con_size = lower.shape[0]
        self._linear = [name for name, meta in self._cons.items() if meta["linear"]]
        self._nonlinear = [name for name, meta in self._cons.items() if not meta["linear"]]

    def _design_box(self) -> tuple[FloatArray, FloatArray]:
        """Driver-scaled bounds of the design (this rank's slice); an unbounded one is an error.

        The bounds of every design variable are known on every rank, so every
        rank finds the same unbounded variables.
        """
        bounds = self._autoscaler.get_bounds_scaling("design_var")
        split = self._split
        box, unbounded = {}, []
        for name, meta in self._designvars.items():
            lower, upper, scaler = bounds[name].lower, bounds[name].upper, meta["total_scaler"]
            size = meta["size"]
            if split is not None and name in split.distributed:
                lower, upper = split.local(lower, name), split.local(upper, name)
                scaler, size = split.local(scaler, name), split.count(name)
            lower = _finite(lower, size, -1.0)
            upper = _finite(upper, size, 1.0)
            box[name] = _oriented(lower, upper, scaler)
            missing = not (np.isfinite(box[name][0]).all() and np.isfinite(box[name][1]).all())
            # A distributed variable's bounds may differ between the ranks.
            if self._on_any_rank(missing):
                unbounded.append(name)
        names = list(self._designvars) if split is None else split.names()
        lowers, uppers = [box[name][0] for name in names], [box[name][1] for name in names]
        if unbounded:
            raise RuntimeError(
                f"{self.msginfo}: design variable(s) {', '.join(unbounded)} lack finite lower "
                "and upper bounds; MMADriver needs both for every design variable (give lower= "
                "and upper= to add_design_var), since the method keeps each variable in a box"
            )
        if not self._designvars:
            raise RuntimeError(f"{self.msginfo}: the problem has no design variables")
        return np.concatenate([np.zeros(0)] + lowers), np.concatenate([np.zeros(0)] + uppers)

    def _constraint_limits(self) -> tuple[FloatArray, FloatArray]:
        """Driver-scaled lower and upper limits of every constraint entry (equals: both)."""
        bounds = self._autoscaler.get_bounds_scaling("constraint")
        lowers, uppers = [np.zeros(0)], [np.zeros(0)]
        for name, meta in self._cons.items():
            size = meta["size"]
            scaled = bounds[name]
            if scaled.equals is not None:
                lower = upper = _finite(scaled.equals, size, 1.0)
            else:
                lower = _finite(scaled.lower, size, -1.0)
                upper = _finite(scaled.upper, size, 1.0)
                lower, upper = _oriented(lower, upper, meta["total_scaler"])
            lowers.append(lower)
            uppers.append(upper)
        return np.concatenate(lowers), np.concatenate(uppers)

    def run(self) -> bool:
        """Optimize the model; return True if the run failed (OpenMDAO's convention)."""
        self.result.reset()
        problem = self._problem()
        self.iter_count = 0
        self._total_jac = None
        self._total_jac_linear = None
        self._model_x = None
        self._check_for_missing_objective()
        split = self._split
        if split is None:
            self._check_for_invalid_desvar_values()
        options = self.options
        limits = self._limits
        assert limits is not None  # made by _setup_driver

        # The starting design, recorded as iteration 0 unless the run resumes.
        x0 = self._design()
        if split is not None:
            self._check_local_design(x0)
        self._run_model(x0, iteration=0)
        if options["resume"] is None:
            self._record()
        self._linear_jac = np.zeros((0, x0.shape[0]))
        if self._linear:
            self._linear_jac = self._totals(self._linear)
        # A total coloring describes the global Jacobian; the slices of a
        # distributed design take their columns dense.
        coloring = None
        if split is None:
            coloring = problem.get_total_coloring(self._coloring_info, run_model=False)
        self._layout = _JacobianLayout(
            self._cons, self._linear_jac, coloring, x0.shape[0], self._con_size
        )
        passed = {option.name: options[option.name] for option in driver_options()}
        if self._exact and passed["summation"] is None:
            passed["summation"] = "exact"
        if split is not None:
            passed["comm"] = split.comm
        passed.update(
            a=limits.per_constraint(options["a"], self._con_size, "a"),
            c=limits.per_constraint(options["c"], self._con_size, "c"),
        )

        result = minimize(
            self._evaluate,
            np.clip(x0, self._xmin, self._xmax),
            self._xmin,
            self._xmax,
            fmin=limits.fmin,
            fmax=limits.fmax,
            callback=self._step_taken,
            **passed,
        )
        # The model keeps the result's design (a run that ends on a non-finite
        # evaluation or inside a step last ran the model elsewhere).
        if self._model_elsewhere(result.x):
            self._run_model(result.x, iteration=result.nit)
        self.iter_count = result.nit
        self.result.optimize_result = result
        return not result.success

    def _design(self) -> FloatArray:
        """The model's design variables, driver-scaled, as one vector (this rank's slice)."""
        if self._split is not None:
            return self._split.read(self)
        vector = self._vectors["design_var"]
        vector.update_from_model(driver=self, driver_scaling=True)
        return np.array(vector.asarray(), dtype=float)

    def _check_local_design(self, x: FloatArray) -> None:
        """OpenMDAO's check of a starting design outside its bounds, on each rank's slice.

        OpenMDAO's own check gathers every design variable on every rank; this
        one compares each rank's entries with their bounds and agrees on the
        names over the ranks.
        """
        behavior = self.options["invalid_desvar_behavior"]
        split = self._split
        if behavior == "ignore" or split is None:
            return
        outside, start = [], 0
        for name in split.distributed + split.replicated:
            size = split.count(name)
            piece = slice(start, start + size)
            start += size
            bad = bool(np.any((x[piece] < self._xmin[piece]) | (x[piece] > self._xmax[piece])))
            if split.any(bad):
                outside.append(name)
        if outside:
            message = (
                "The following design variable initial conditions are out of their specified "
                f"bounds: {', '.join(outside)}. Set the initial value of the design variable to "
                "a valid value or set the driver option['invalid_desvar_behavior'] to 'ignore'."
            )
            if behavior == "raise":
                raise ValueError(message)
            issue_warning(message, category=DriverWarning)

    def _model_elsewhere(self, x: FloatArray) -> bool:
        """True unless the model last ran at x (on every rank, when the design is split)."""
        return self._on_any_rank(self._model_x is None or not np.array_equal(x, self._model_x))

    def _on_any_rank(self, flag: bool) -> bool:
        """The flag, True on every rank if it is True on some rank of a split design."""
        return flag if self._split is None else self._split.any(flag)

    def _run_model(self, x: FloatArray, iteration: int) -> None:
        """Set the driver-scaled design x into the model and run it."""
        if self._split is not None:
            self._split.write(self, x)
        else:
            self._vectors["design_var"].set_data(x, driver_scaling=True)
            self._set_design_vars(driver_scaling=True)
        model = self._problem().model
        with self._debug_printed(iteration), model._relevance.nonlinear_active("iter"):
            self._model_x = None
            self._run_solve_nonlinear()
            self._model_x = x.copy()

    @contextmanager
    def _debug_printed(self, iteration: int) -> Iterator[None]:
        """A model evaluation inside the driver's iteration coordinate, with debug_print.

        Unlike OpenMDAO's RecordingDebugging it records nothing: the driver
        records the accepted designs only (see :meth:`_record`).
        """
        stack = self._recording_iter
        stack.push((self._get_name(), iteration))
        try:
            self._pre_run_model_debug_print()
            yield
            self._post_run_model_debug_print()
        finally:
            stack.pop()

    def _record(self) -> None:
        """One case of the driver's recorders for the design that the model holds."""
        with Recording(self._get_name(), self.iter_count, self):
            pass

    def _step_taken(self, intermediate: OptimizeResult) -> bool:
        """The callback of the run: the model holds the accepted design; record it."""
        self.iter_count = intermediate.nit
        self._record()
        return False

    def _evaluate(self, x: FloatArray) -> tuple[float, FloatArray, FloatArray, FloatArray]:
        """Objective, gradient, row values and row gradients at x, all driver-scaled.

        The model runs unless it last ran at exactly x (the starting design). A
        model that raises OpenMDAO's AnalysisError gives a value that is not
        finite: method 'auto' then takes a conservative step instead, the other
        methods stop with the last finite design.
        """
        limits = self._limits
        assert limits is not None
        if self._model_elsewhere(x):
            failed = False
            try:
                self._run_model(x, iteration=self.iter_count + 1)
            except AnalysisError:
                failed = True
            if self._on_any_rank(failed):
                nan = np.full(limits.fmax.shape[0], np.nan)
                return (
                    float("nan"),
                    np.full(x.shape[0], np.nan),
                    nan,
                    np.zeros((nan.shape[0], x.shape[0])),
                )
        f0 = float(next(iter(self.get_objective_values().values()))[0])
        values = self.get_constraint_values()
        g = np.concatenate([np.zeros(0)] + [values[name] for name in self._cons])
        jac = self._totals(list(self._objs) + self._nonlinear)
        assert self._layout is not None  # made by run
        con_jac = self._layout.constraints(jac)
        return f0, np.array(jac[0], dtype=float), limits.values(g), limits.gradients(con_jac)

    def _totals(self, of: list[str]) -> FloatArray:
        """Driver-scaled total derivatives of ``of``: one column per entry of the design (slice)."""
        if self._split is not None:
            local: FloatArray = self._local_totals(of)
            return local
        wrt = list(self._designvars)
        totals: FloatArray = np.asarray(
            self._compute_totals(of=of, wrt=wrt, return_format="array"), dtype=float
        )
        return totals

    @DriverResult.track_stats(kind="deriv")  # type: ignore[untyped-decorator]
    def _local_totals(self, of: list[str]) -> FloatArray:
        """The total derivatives of ``of`` with respect to this rank's slice of the design.

        OpenMDAO computes the columns of the distributed design variables on
        the ranks that hold them, without gathering them (a total Jacobian with
        ``get_remote=False``), and the columns of the non-distributed ones as
        usual; rank 0, whose slice holds those, appends them.
        """
        split = self._split
        assert split is not None
        key = tuple(of)
        if key not in self._local_jacs:
            problem = self._problem()

            def jacobian(wrt: list[str], get_remote: bool) -> Any:
                return _TotalJacInfo(
                    problem,
                    of,
                    wrt,
                    "array",
                    approx=problem.model._owns_approx_jac,
                    driver_scaling=True,
                    get_remote=get_remote,
                    coloring_info=False,
                    driver=self,
                )

            local = jacobian(split.distributed, False)
            replicated = jacobian(split.replicated, True) if split.replicated else None
            self._local_jacs[key] = (local, replicated)
        local, replicated = self._local_jacs[key]
        columns = [np.asarray(local.compute_totals())]
        if replicated is not None:
            shared = np.asarray(replicated.compute_totals())  # every rank takes part
            if split.rank == 0:
                columns.append(shared)
        return np.array(np.hstack(columns), dtype=float)
