"""Model evaluations of MMADriver and OpenMDAO's SLSQP driver on OpenMDAO's example problems.

    python bench/openmdao_evaluations.py [--readme bench/README.md]

Runs every problem of python/tests/openmdao_problems.py with
ScipyOptimizeDriver(optimizer="SLSQP", tol=1e-10) and with MMADriver for each
method (tol=1e-9, ftol_rel=0, at most 300 steps), the drivers side by side in
one process, and tabulates OpenMDAO's own counts of each run: model runs
(``model_evals``, the run at the starting design included) and total
derivative computations (``deriv_evals``), with the agreement of the optimum
(largest design difference relative to the largest design value, objective
difference relative to the objective). The table goes into its own generated
section of bench/README.md (bench/readme_sections.py).
"""

import argparse
import os
import pathlib
import sys
import warnings

import numpy as np
from readme_sections import markers, write_section

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

import openmdao.api as om  # noqa: E402
import openmdao_problems as problems  # noqa: E402
from asymopt_driver.openmdao import MMADriver  # noqa: E402

BEGIN, END = markers("bench/openmdao_evaluations.py")
METHODS = ("mma", "ccsa", "auto")
# The scaled paraboloids are compared with SLSQP's optimum of the unscaled one:
# OpenMDAO's SLSQP driver keeps a constraint whose scaler is negative an upper
# limit (its optimum there is the unconstrained one), and stops 5e-6 (relative)
# from the optimum on the positively scaled model. Their SLSQP rows are SLSQP's
# runs on the unscaled paraboloid.
REFERENCE = {"paraboloid-scaled": "paraboloid", "paraboloid-negative-scaler": "paraboloid"}


def row(name, label, prob, outcome, reference, extra=""):
    x, x_ref = problems.design(prob), problems.design(reference)
    f, f_ref = problems.objective(prob), problems.objective(reference)
    dx = np.max(np.abs(x - x_ref)) / max(1.0, np.max(np.abs(x_ref)))
    df = abs(f - f_ref) / max(1.0, abs(f_ref))
    return (
        f"| {name} | {label} | {outcome.success} | {outcome.iter_count} | "
        f"{outcome.model_evals} | {outcome.deriv_evals} | {dx:.1e} | {df:.1e} | {extra} |"
    )


def table():
    builders = dict(problems.PROBLEMS)
    builders["paraboloid-negative-scaler"] = problems.paraboloid_negative_scaler
    lines = [
        "| problem | driver | success | iterations | model runs | derivative runs "
        "| design diff. | objective diff. | stop |",
        "|---|---|---|---:|---:|---:|---:|---:|---|",
    ]
    for name, make in builders.items():
        slsqp = om.ScipyOptimizeDriver(optimizer="SLSQP", tol=1e-10, maxiter=500, disp=False)
        reference, outcome = problems.solve(problems.PROBLEMS[REFERENCE.get(name, name)], slsqp)
        lines.append(row(name, "SLSQP", reference, outcome, reference))
        for method in METHODS:
            driver = MMADriver(method=method, tol=1e-9, ftol_rel=0.0, maxiter=300)
            prob, outcome = problems.solve(make, driver)
            stop = driver.result.optimize_result.stop
            lines.append(row(name, f"MMADriver {method}", prob, outcome, reference, stop))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--readme", default=str(ROOT / "bench" / "README.md"))
    args = parser.parse_args()
    os.environ.setdefault("OPENMDAO_REPORTS", "0")
    warnings.simplefilter("ignore")
    body = table()
    text = (
        "## OpenMDAO: model runs against SLSQP\n\n"
        "`python bench/openmdao_evaluations.py`: OpenMDAO's example problems "
        "(python/tests/openmdao_problems.py) with OpenMDAO's SLSQP driver (tol 1e-10) "
        "and MMADriver (tol 1e-9, ftol_rel 0, at most 300 steps) per method; counts "
        "are OpenMDAO's `model_evals` and `deriv_evals`; the differences are to "
        "SLSQP's optimum, relative.\n\n" + body
    )
    print(text)
    write_section(args.readme, f"{BEGIN}\n\n{text}\n\n{END}\n")


if __name__ == "__main__":
    main()
