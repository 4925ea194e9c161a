"""Optimizer time per evaluation of the plain and the conservative step, side by side.

A separable problem of n variables with one constraint (a mean, as the volume
of a topology design): minimise sum_j w_j (x_j - t_j)^2 subject to
mean(x) <= 0.4, x in [0, 1]^n. Each repetition runs both methods for the
same number of steps, one after the other, and measures the run's time minus
the time spent in ``evaluate``, divided by the number of evaluations. The
table gives the median over the repetitions and the ratio of the medians.

Run:  python bench/mode_cost.py [--n 1000000] [--steps 8] [--repeat 3]
"""

import argparse
import statistics
import time

import numpy as np
from asymopt_driver import minimize


def problem(n):
    rng = np.random.default_rng(1)
    target = rng.uniform(0.0, 1.0, n)
    weight = rng.uniform(0.5, 2.0, n)
    constraint_gradient = np.full((1, n), 1.0 / n)
    spent = [0.0]

    def evaluate(x):
        started = time.perf_counter()
        d = x - target
        result = (
            float(np.sum(weight * d * d)),
            2.0 * weight * d,
            [float(np.mean(x)) - 0.4],
            constraint_gradient,
        )
        spent[0] += time.perf_counter() - started
        return result

    return evaluate, spent


def optimizer_time(method, n, steps):
    evaluate, spent = problem(n)
    started = time.perf_counter()
    result = minimize(
        evaluate,
        np.full(n, 0.5),
        0.0,
        1.0,
        method=method,
        maxiter=steps,
        tol=0.0,
        xtol_rel=0.0,
        ftol_rel=0.0,
    )
    total = time.perf_counter() - started
    return (total - spent[0]) / result.nfev, result.nfev


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--steps", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    methods = ("mma", "ccsa")
    times = {method: [] for method in methods}
    evaluations = {}
    for _ in range(args.repeat):
        for method in methods:
            seconds, evaluations[method] = optimizer_time(method, args.n, args.steps)
            times[method].append(seconds)
    median = {method: statistics.median(times[method]) for method in methods}
    print(f"n = {args.n}, m = 1, {args.steps} steps, median of {args.repeat} runs")
    print("| method | evaluations | optimizer time per evaluation [s] | ratio to mma |")
    print("|---|---|---|---|")
    for method in methods:
        print(
            f"| {method} | {evaluations[method]} | {median[method]:.4f} "
            f"| {median[method] / median['mma']:.2f} |"
        )


if __name__ == "__main__":
    main()
