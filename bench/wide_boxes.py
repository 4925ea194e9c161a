"""Where boxes become too wide for the method: runs in boxes of growing width.

    python bench/wide_boxes.py [--readme bench/README.md]

The driver refuses a variable whose box is wider than
``validate.WIDE_BOX_LIMIT`` times the scale max(1, |x0_j|) of its start. This
harness measures what happens without that check: for a few problems of
bench/suite_problems.py and the toy example it keeps each lower bound and
moves each upper bound to xmin_j + ratio * max(1, |x0_j|) (or keeps the
problem's own, where that is wider), for ratios from
1e2 to 1e20 (1e20 and 1e30 are the usual numbers for "no bound"), and runs
every method with the default tolerances and at most 3000 evaluations. A run
is solved when its objective is within 1e-4 (relative, at least absolute) of
the known optimum and its largest violation at most 1e-6. The table goes into
its own generated section of bench/README.md (bench/readme_sections.py).
"""

import argparse
import pathlib
import sys
import time

import numpy as np
from asymopt_driver import minimize, validate
from readme_sections import markers, write_section
from suite_problems import PROBLEMS

BEGIN, END = markers("bench/wide_boxes.py")
RATIOS = (1e2, 1e4, 1e5, 1e6, 1e7, 1e8, 1e10, 1e15, 1e20)
METHODS = ("mma", "ccsa", "auto")
NAMES = ("HS3", "HS64", "HS72", "HS76")
RTOL, CTOL, BUDGET = 1e-4, 1e-6, 3000
CENTRES = np.array([[5.0, 2.0, 1.0], [3.0, 4.0, 3.0]])


def toy(x):
    offsets = x - CENTRES
    return x @ x, 2.0 * x, np.sum(offsets**2, axis=1) - 9.0, 2.0 * offsets


def problems():
    """(name, evaluate, x0, xmin, xmax, f_opt) of every problem measured."""
    found = [("toy", toy, np.array([4.0, 3.0, 2.0]), np.zeros(3), np.full(3, 5.0), 8.7702459)]
    for p in PROBLEMS:
        if p.name in NAMES:
            found.append((p.name, p.evaluate, p.x0, p.xmin, p.xmax, p.f_opt))
    return found


def outcome(evaluate, x0, xmin, xmax, f_opt, method):
    """'solved (nfev)' or the stop of a run that did not solve the problem."""
    try:
        r = minimize(evaluate, x0, xmin, xmax, method=method, maxfev=BUDGET, maxiter=BUDGET)
    except (ArithmeticError, ValueError) as exc:  # the problem's own function overflows
        return f"error ({type(exc).__name__})"
    solved = abs(r.fun - f_opt) <= RTOL * max(1.0, abs(f_opt)) and r.maxcv <= CTOL
    return f"solved ({r.nfev})" if solved else f"{r.stop}, f = {r.fun:.3g}"


def measure():
    rows = []
    for name, evaluate, x0, xmin, box_max, f_opt in problems():
        for ratio in RATIOS:
            # Never narrower than the problem's own box, which holds the optimum.
            xmax = np.maximum(box_max, xmin + ratio * np.maximum(1.0, np.abs(x0)))
            cells = [outcome(evaluate, x0, xmin, xmax, f_opt, m) for m in METHODS]
            rows.append((name, ratio, cells))
            print(f"{name:5s} {ratio:7.0e} " + " | ".join(cells), flush=True)
    return rows


def table(rows, seconds):
    limit = validate.WIDE_BOX_LIMIT
    lines = [
        BEGIN,
        "",
        "## Wide boxes",
        "",
        "Each upper bound moved to xmin_j + ratio * max(1, |x0_j|) (the problem's own where",
        "that is wider, so that the box holds the optimum), the driver's check of the",
        f"box width switched off; default tolerances, at most {BUDGET} evaluations. A cell",
        "is `solved (evaluations)` or the stop and final objective of a run that did not",
        f"solve the problem (objective within {RTOL:g} of the optimum, violation at most",
        f"{CTOL:g}). The driver refuses ratios above {limit:g} (`validate.WIDE_BOX_LIMIT`).",
        f"`python bench/wide_boxes.py`, {seconds:.0f} s.",
        "",
        "| problem | ratio | " + " | ".join(METHODS) + " |",
        "|---|---|" + "---|" * len(METHODS),
    ]
    for name, ratio, cells in rows:
        refused = " (refused)" if ratio > limit else ""
        lines.append(f"| {name} | {ratio:.0e}{refused} | " + " | ".join(cells) + " |")
    lines += ["", END]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", type=pathlib.Path)
    args = parser.parse_args()
    start = time.perf_counter()
    limit = validate.WIDE_BOX_LIMIT
    validate.WIDE_BOX_LIMIT = float("inf")  # measure what the check keeps out
    try:
        rows = measure()
    finally:
        validate.WIDE_BOX_LIMIT = limit
    section = table(rows, time.perf_counter() - start)
    print(section)
    if args.readme:
        write_section(args.readme, section)
        print(f"wrote its section of {args.readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
