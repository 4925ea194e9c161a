"""Peak memory of a run per method, in arrays of n doubles.

    python bench/memory.py [--n 10000000] [--maxiter 3] [--readme bench/README.md]

Each method runs in a process of its own on one problem of n variables and
one constraint (minimise sum((x - 1)^2)/n subject to sum(1/x)/n <= 1.5,
every x in [0.1, 10] starting at 1.5: an optimum inside the box, where the
plain step overshoots and "auto" falls back to the conservative step from
the first step on), for
--maxiter steps with the stop tests off. The
peak is the largest amount of memory that Python's allocators held during
``minimize`` above what they held when it was called (tracemalloc, which
NumPy's arrays report to), divided by 8 n: the arrays of n doubles that the
run had alive at its worst moment, the caller's own x0, xmin and xmax not
counted, the arrays that ``evaluate`` returns counted. The process's peak
resident size above its size before the call is shown beside it. The goal
is a peak of "auto" at most 1.5 times that of "mma". The table goes into its
own generated section of bench/README.md (bench/readme_sections.py).
"""

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import time

from readme_sections import markers, write_section

BEGIN, END = markers("bench/memory.py")
METHODS = ("mma", "ccsa", "auto")

CHILD = """
import json, resource, sys, tracemalloc
import numpy as np
from asymopt_driver import minimize

n, maxiter, method = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def evaluate(x):
    offset = x - 1.0
    f0 = float(offset @ offset) / n
    offset *= 2.0 / n
    inverse = 1.0 / x
    fval = [float(np.sum(inverse)) / n - 1.5]
    inverse *= inverse
    inverse *= -1.0 / n
    return f0, offset, fval, inverse

x0 = np.full(n, 1.5)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
tracemalloc.start()
result = minimize(evaluate, x0, 0.1, 10.0, method=method, maxiter=maxiter,
                  tol=0.0, xtol_rel=0.0, ftol_rel=0.0)
held, peak = tracemalloc.get_traced_memory()
tracemalloc.stop()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(dict(peak=peak, rss=(after - before) * 1024, nit=result.nit,
                      nfev=result.nfev, fallbacks=result.fallbacks, fun=result.fun)))
"""


def measure(n, maxiter, method):
    completed = subprocess.run(
        [sys.executable, "-c", CHILD, str(n), str(maxiter), method],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(completed.stdout.strip().splitlines()[-1])


def table(rows, n, maxiter, seconds):
    mma = rows["mma"]["peak"]
    lines = [
        BEGIN,
        "",
        "## Peak memory per method",
        "",
        f"n = {n:.0e} variables, m = 1, {maxiter} steps; the peak that Python's allocators held",
        "during `minimize` above what they held before it (tracemalloc), in arrays of n doubles",
        "(8 n bytes), and the process's peak resident size above its size before the call.",
        f"`python bench/memory.py --n {n} --maxiter {maxiter}`, {seconds:.0f} s. The goal is",
        '"auto" at most 1.5 times "mma".',
        "",
        "| method | peak, arrays of n | peak / mma | peak resident size, arrays of n | nfev |"
        " fallbacks |",
        "|---|---|---|---|---|---|",
    ]
    for method in METHODS:
        r = rows[method]
        arrays, resident = r["peak"] / (8 * n), r["rss"] / (8 * n)
        lines.append(
            f"| {method} | {arrays:.1f} | {r['peak'] / mma:.2f} | {resident:.1f} | {r['nfev']} |"
            f" {r['fallbacks']} |"
        )
    lines += ["", END]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--maxiter", type=int, default=4)
    parser.add_argument("--readme", type=pathlib.Path)
    args = parser.parse_args()
    start = time.perf_counter()
    rows = {}
    for method in METHODS:
        rows[method] = measure(args.n, args.maxiter, method)
        print(method, rows[method], flush=True)
    section = table(rows, args.n, args.maxiter, time.perf_counter() - start)
    print(section)
    if args.readme:
        write_section(args.readme, section)
        print(f"wrote its section of {args.readme}")
    return 0


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    sys.exit(main())
