"""Where the change stops of the driver end, against the KKT tolerance asked.

For every problem of both suites (bench/suite_problems.py, bench/eq_problems.py)
in the driver's modes, with the suites' budget and the default tolerances,
each run that ends on a change criterion (XTOL, FTOL) or STALLED is listed with
its KKT residual against ``tol``, and run again with the change criteria off
(xtol_rel = ftol_rel = 0) to see whether, and after how many more evaluations,
it reaches ``tol``. The totals say what each rule for a change stop would do:
report the stop as not solved, or go on to the tolerance.

Usage: python bench/change_stops.py [--problems HS1,HS2] [--modes 'mma (dual)']
"""

import argparse
import pathlib
import sys

import numpy as np
from asymopt_driver import DEFAULT_TOL, minimize

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import eq_problems  # noqa: E402
import suite_problems  # noqa: E402

# The suites' budget of evaluations and steps (BUDGET of suite_runner.py).
BUDGET = 3000

MODES = {
    f"{method} ({solver})": dict(method=method, subproblem=solver)
    for method in ("mma", "ccsa", "auto")
    for solver in ("dual", "interior")
}
MODES["default"] = {}


def runs(problems, modes):
    for label, options in modes.items():
        for p in suite_problems.PROBLEMS:
            if not problems or p.name in problems:
                yield f"{p.name}/{label}", p, options, {}
        for p in eq_problems.PROBLEMS:
            if not problems or p.name in problems:
                yield f"eq {p.name}/{label}", p, options, dict(fmin=p.fmin, fmax=p.fmax)


def run(p, options, limits, **extra):
    with np.errstate(all="ignore"):
        return minimize(
            p.evaluate, p.x0, p.xmin, p.xmax, maxfev=BUDGET, maxiter=BUDGET,
            **limits, **options, **extra,
        )  # fmt: skip


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--problems", default="")
    parser.add_argument("--modes", default="")
    opts = parser.parse_args()
    problems = set(filter(None, opts.problems.split(",")))
    modes = {k: MODES[k] for k in opts.modes.split(",") if k} or MODES
    print("| run | stop | kkt / tol | evaluations | without change stops: stop, kkt / tol, more |")
    print("|---|---|---|---|---|")
    counts = dict(stops=0, above=0, reached=0, more=[])
    for key, p, options, limits in runs(problems, modes):
        first = run(p, options, limits)
        if first.stop not in ("xtol", "ftol", "stalled"):
            continue
        counts["stops"] += 1
        ratio = first.kkt / DEFAULT_TOL
        if ratio <= 1.0:
            continue
        counts["above"] += 1
        on = run(p, options, limits, xtol_rel=0.0, ftol_rel=0.0)
        more = on.nfev - first.nfev
        if on.stop == "kkt":
            counts["reached"] += 1
            counts["more"].append(more)
        print(
            f"| {key} | {first.stop} | {ratio:.3g} | {first.nfev} | {on.stop}, "
            f"{on.kkt / DEFAULT_TOL:.3g}, {more:+d} |",
            flush=True,
        )
    more = counts["more"]
    print(
        f"\n{counts['stops']} change stops; {counts['above']} above tol; with the change stops "
        f"off, {counts['reached']} of those reach tol"
        + (f" (median {int(np.median(more))} more evaluations, most {max(more)})" if more else "")
    )


if __name__ == "__main__":
    main()
