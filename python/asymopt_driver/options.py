"""Every option of a run in one table: its default, kind, allowed values, meaning and flags.

:func:`asymopt_driver.minimize` keeps an explicit signature for editors and
type checkers (a test holds it to the table); everything else that lists the
options is made from :data:`OPTIONS`: the checks of their values
(:func:`check`), what the ranks of a distributed run must agree on
(:func:`agreed`), what a resumed run must share with its checkpoint
(:data:`FIXED_BY_CHECKPOINT`), the options of OpenMDAO's ``MMADriver`` and
the documentation's table of defaults. :class:`asymopt_driver.settings.Settings`
declares the options that the run reads after its start, with their types; a
test holds its fields to the table too.

Adding an option: a row here (with a ``DEFAULT_`` constant when its default
is a value a user may want to read), the parameter of ``minimize`` and its
docstring, a field of ``Settings`` when the run reads it after the start, and
the code that uses it.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
from collections.abc import Mapping
from typing import Any, Final

from .solvers import SOLVERS

#: The step: "mma" the plain MMA step, "ccsa" the conservative one, "auto" the
#: plain step wherever it lowers the merit function and the conservative one
#: where it does not.
DEFAULT_METHOD: Final = "auto"
METHODS = ("mma", "ccsa", "auto")
#: The subproblem's solver: "dual" the core's dual solver, "interior" the
#: interior-point solver, "auto" one of them per run by the structure of the
#: first constraint gradients (solvers.choose).
DEFAULT_SUBPROBLEM: Final = "auto"
SUBPROBLEMS = ("auto", *SOLVERS)
#: Coefficient of the extra variable z in every constraint of the subproblem.
#: With 0, z stays out of the constraints and is always 0: the plain MMA
#: approximation. A positive a_i is for min-max formulations, where z bounds the
#: constraints that carry it and the objective pays z + z^2/20.
DEFAULT_A = 0.0
#: Linear cost of the elastic variable y_i >= 0 that may relax constraint i of
#: the subproblem (which also pays y_i^2/2). The elastic variables keep every
#: subproblem feasible; a large cost makes them 0 whenever the subproblem is
#: feasible with multipliers below c, so the original constraints are met.
DEFAULT_C = 1000.0
#: How the elastic costs c evolve: "adaptive" multiplies c_i by 10 (up to
#: c_max) after a step that leaves constraint i violated with its multiplier at
#: or above c_i; "fixed" keeps the caller's c.
DEFAULT_ELASTIC: Final = "adaptive"
ELASTIC_RULES = ("adaptive", "fixed")
DEFAULT_C_MAX = 1e9
#: Dual tolerance of the subproblem solver: it stops when no fixed multiplier's
#: dual gradient exceeds geps and every free one is within geps of 0, that is
#: when each constraint of the subproblem holds within about geps.
DEFAULT_GEPS = 1e-9
DEFAULT_TOL = 1e-6
DEFAULT_XTOL_REL = 1e-9
DEFAULT_FTOL_REL = 1e-12
DEFAULT_CTOL = 1e-6
DEFAULT_MAXITER = 500
#: Most inner iterations (re-solves with larger curvature weights) of one
#: conservative step.
DEFAULT_MAXINNER = 20
DEFAULT_CHECKPOINT_EVERY = 10
SUMMATIONS = ("ordered", "exact")

# The kinds of value an option takes.
REAL, INTEGER, CHOICE, FLAG, PATH, PER_CONSTRAINT, CALLABLE, COMMUNICATOR = (
    "real",
    "integer",
    "choice",
    "flag",
    "path",
    "per constraint",
    "callable",
    "communicator",
)
# What the ranks of a distributed run must agree on: the value, or only
# whether the option is given (a path or a callback may differ per rank).
VALUE, GIVEN = "value", "given"


@dataclasses.dataclass(frozen=True)
class Option:
    """One option: its name, default, kind, allowed values, one line of meaning, flags."""

    name: str
    default: Any
    kind: str
    doc: str
    #: Smallest allowed value of a real or integer option; ``above``: it must exceed it.
    lower: float | None = None
    above: bool = False
    finite: bool = False
    choices: tuple[str, ...] = ()
    #: None is allowed (and means what ``doc`` says).
    optional: bool = False
    #: VALUE or GIVEN: the ranks must agree on it; "": each rank has its own.
    agreed: str = VALUE
    #: It fixes the bits of the run, so a resumed run must have the checkpoint's.
    fixes_bits: bool = False
    #: The name of its public ``DEFAULT_`` constant, if it has one.
    constant: str = ""
    #: OpenMDAO's MMADriver declares it (the others come from the model or the driver).
    driver: bool = True

    def range_text(self) -> str:
        """The allowed values in words, as the error messages and the docs give them."""
        if self.kind == CHOICE:
            text = "one of " + ", ".join(map(repr, self.choices))
        elif self.kind == REAL:
            finite = "a finite number" if self.finite else "a number"
            text = f"{finite} {'>' if self.above else '>='} {self.lower:g}"
        elif self.kind == INTEGER:
            text = f"an integer >= {int(self.lower or 0)}"
        else:
            text = WORDS[self.kind]
        return text + ", or None" if self.optional else text


# The values of the kinds that have no range, in words.
WORDS = {
    FLAG: "True or False",
    PATH: "a path",
    PER_CONSTRAINT: "a number, or one per constraint",
    CALLABLE: "a callable",
    COMMUNICATOR: "an mpi4py communicator",
}


OPTIONS: dict[str, Option] = {
    o.name: o
    for o in (
        Option(
            "method", DEFAULT_METHOD, CHOICE, "the step: the plain MMA step, the conservative step "
            "that converges from any start, or the plain step where it lowers the merit function "
            "and the conservative one where it does not",
            choices=METHODS, fixes_bits=True, constant="DEFAULT_METHOD",
        ),
        Option(
            "fmax", None, PER_CONSTRAINT, "upper limits of the constraints (None: 0; +inf: none)",
            optional=True, fixes_bits=True, driver=False,
        ),
        Option(
            "fmin", None, PER_CONSTRAINT, "lower limits of the constraints (None: -inf, none); "
            "fmin_i == fmax_i makes constraint i an equality",
            optional=True, fixes_bits=True, driver=False,
        ),
        Option(
            "subproblem", DEFAULT_SUBPROBLEM, CHOICE, "the solver of each step's subproblem: the "
            "dual solver (a few constraints, or rows each dominated by variables of its own), "
            "the interior-point solver (sparse or overlapping rows), or one of them picked per "
            "run by the rows' structure",
            choices=SUBPROBLEMS, fixes_bits=True, constant="DEFAULT_SUBPROBLEM",
        ),
        Option(
            "a", DEFAULT_A, PER_CONSTRAINT, "coefficient of the extra variable z in every "
            "constraint of the subproblem (one value, or one per constraint); 0 keeps z out (the "
            "plain MMA approximation), a positive value is for min-max problems",
            fixes_bits=True, constant="DEFAULT_A",
        ),
        Option(
            "c", DEFAULT_C, PER_CONSTRAINT, "starting cost of the elastic variable of each "
            "constraint (one value, or one per constraint), which keeps every subproblem "
            "feasible; large enough to make it 0 where the subproblem is feasible",
            fixes_bits=True, constant="DEFAULT_C",
        ),
        Option(
            "elastic", DEFAULT_ELASTIC, CHOICE, "how the elastic costs evolve: 'adaptive' "
            "multiplies c_i by 10 after a step that leaves constraint i violated at its cost, "
            "'fixed' keeps c",
            choices=ELASTIC_RULES, constant="DEFAULT_ELASTIC",
        ),
        Option(
            "c_max", DEFAULT_C_MAX, REAL, "cap of the adaptive elastic costs",
            lower=0.0, above=True, finite=True, constant="DEFAULT_C_MAX",
        ),
        Option(
            "geps", DEFAULT_GEPS, REAL, "dual tolerance of the subproblem solver: each constraint "
            "of the subproblem holds within about this much",
            lower=0.0, above=True, finite=True, fixes_bits=True, constant="DEFAULT_GEPS",
        ),
        Option(
            "tol", DEFAULT_TOL, REAL, "stop when the KKT residual is at most this (0: never)",
            lower=0.0, constant="DEFAULT_TOL",
        ),
        Option(
            "xtol_rel", DEFAULT_XTOL_REL, REAL, "stop when the largest design change is at most "
            "this times the largest design value (0: never)",
            lower=0.0, constant="DEFAULT_XTOL_REL",
        ),
        Option(
            "ftol_rel", DEFAULT_FTOL_REL, REAL, "stop when the objective changes by at most this "
            "times its value (0: never)",
            lower=0.0, constant="DEFAULT_FTOL_REL",
        ),
        Option(
            "ctol", DEFAULT_CTOL, REAL, "a convergence stop is a success only if no constraint "
            "is violated by more",
            lower=0.0, constant="DEFAULT_CTOL",
        ),
        Option(
            "maxiter", DEFAULT_MAXITER, INTEGER, "most steps (accepted designs)",
            lower=0, constant="DEFAULT_MAXITER",
        ),
        Option(
            "maxfev", None, INTEGER, "most evaluations, the rejected trial points of "
            "conservative steps included (None: no limit)",
            lower=1, optional=True,
        ),
        Option(
            "maxinner", DEFAULT_MAXINNER, INTEGER, "most inner iterations (re-solves with larger "
            "curvature weights) of one conservative step",
            lower=0, constant="DEFAULT_MAXINNER",
        ),
        Option(
            "callback", None, CALLABLE, "called with the intermediate result after every step; "
            "True or StopIteration stops the run",
            optional=True, agreed=GIVEN, driver=False,
        ),
        Option(
            "disp", False, FLAG, "log one line per step on the logger 'asymopt_driver'",
            agreed="",
        ),
        Option(
            "checkpoint", None, PATH, "save the run's state to this .npz file every "
            "checkpoint_every steps",
            optional=True, agreed=GIVEN,
        ),
        Option(
            "checkpoint_every", DEFAULT_CHECKPOINT_EVERY, INTEGER, "steps between two checkpoints",
            lower=1, constant="DEFAULT_CHECKPOINT_EVERY",
        ),
        Option(
            "resume", None, PATH, "continue the run saved in this checkpoint instead of starting "
            "at x0",
            optional=True, agreed=GIVEN,
        ),
        Option(
            "comm", None, COMMUNICATOR, "an mpi4py communicator whose ranks share the design "
            "variables (None: one process)",
            optional=True, agreed="", driver=False,
        ),
        Option(
            "summation", None, CHOICE, "how sums over the design are formed: 'ordered' (the "
            "default of one process) or 'exact' (the default and the only choice with comm)",
            choices=SUMMATIONS, optional=True, fixes_bits=True,
        ),
    )
}  # fmt: skip

#: The options whose value a resumed run must share with its checkpoint.
FIXED_BY_CHECKPOINT = tuple(name for name, o in OPTIONS.items() if o.fixes_bits)


def check(values: Mapping[str, Any]) -> None:
    """Refuse a value outside its option's range, naming the option and the value.

    Checks the real, integer and choice options of ``values`` (the others,
    arrays, paths, callables and the communicator, have checks of their own
    where they are used).
    """
    for name, value in values.items():
        option = OPTIONS[name]
        if value is None and option.optional:
            continue
        if not _allowed(option, value):
            raise ValueError(f"{name} must be {option.range_text()}; got {value!r}")


def _allowed(option: Option, value: Any) -> bool:
    if option.kind == CHOICE:
        return isinstance(value, str) and value in option.choices
    low = 0.0 if option.lower is None else option.lower
    if option.kind == REAL:
        if not isinstance(value, numbers.Real):
            return False
        number = float(value)
        within = number > low if option.above else number >= low
        return within and (not option.finite or math.isfinite(number))
    if option.kind == INTEGER:
        return isinstance(value, numbers.Integral) and int(value) >= low
    return True


def agreed(values: Mapping[str, Any]) -> dict[str, Any]:
    """What the ranks of a distributed run must agree on, by option: the value, or
    whether it is given."""
    return {
        name: value if OPTIONS[name].agreed == VALUE else value is not None
        for name, value in values.items()
        if OPTIONS[name].agreed
    }


def driver_options() -> list[Option]:
    """The options that OpenMDAO's MMADriver declares, in the table's order."""
    return [o for o in OPTIONS.values() if o.driver]
