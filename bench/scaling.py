"""Scaling of a distributed run over MPI ranks, measured in one run, and a model to 10^4 ranks.

    python bench/scaling.py [--quick] [--readme bench/README.md] [--json FILE]

starts mpiexec itself for each configuration (the ranks run this file with
``--worker``) and measures the time per step of the distributed cantilever
(``examples/distributed_cantilever.py``, conservative mode, a fixed number of
steps with every stop switched off, evaluation included):

* weak scaling: 10^6 variables per rank on 1 and 2 ranks, efficiency
  t(1 rank, 10^6) / t(2 ranks, 2 * 10^6) (goal >= 90 %);
* strong scaling: 2 * 10^6 variables on 1 and 2 ranks, speed-up
  t(1 rank) / t(2 ranks) (goal >= 1.7);
* the latency of one reduction (Allreduce on 2 ranks) of the sizes a step
  uses, and the number of reductions per step.

Runs on different numbers of ranks make the same steps bit for bit (exact
sums), so they do the same work. Each time is taken on the slowest rank, the
best of ``--rounds`` launches of each configuration made in turns; the
processor time of the ranks is reported beside the wall time, since the
machine's cores may be shared.

The model of the step time on P ranks is t(P) = t_local(n/P) + R * L * ceil(log2 P):
the measured local work, proportional to the variables per rank, plus R
reductions per step, each a tree of ceil(log2 P) levels of the measured
2-rank latency L. It writes its tables into its own generated section of
bench/README.md (between its begin and end markers, bench/readme_sections.py),
and leaves the rest of the file as it is.
"""

import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
from readme_sections import markers, write_section

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "examples"))

BEGIN, END = markers("bench/scaling.py")
STEPS = 5
PER_RANK = 1_000_000


class CountingComm:
    """An mpi4py communicator that counts the Allreduce calls made through it."""

    def __init__(self, comm):
        self._comm = comm
        self.allreduces = 0

    def Allreduce(self, *args, **kwargs):  # noqa: N802 - mpi4py's name
        self.allreduces += 1
        return self._comm.Allreduce(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._comm, name)


def worker(options):
    """On every rank: time ``repeat`` runs of ``steps`` steps; rank 0 writes the JSON."""
    from asymopt_driver import minimize
    from asymopt_driver.distributed import split
    from distributed_cantilever import X0, XMAX, XMIN, Cantilever
    from mpi4py import MPI

    world = MPI.COMM_WORLD
    rank, size = world.Get_rank(), world.Get_size()
    n = options.n
    block = split(n, size, rank)
    times, cpu_times, counted = [], [], CountingComm(world)
    for _ in range(options.repeat):
        problem = Cantilever(n, block, counted)
        world.Barrier()
        counted.allreduces = 0
        start, cpu_start = time.perf_counter(), time.process_time()
        result = minimize(
            problem,
            np.full(block.stop - block.start, X0),
            XMIN,
            XMAX,
            method="ccsa",
            tol=0.0,
            xtol_rel=0.0,
            ftol_rel=0.0,
            maxiter=options.steps,
            comm=counted,
        )
        elapsed = world.allreduce(time.perf_counter() - start, op=MPI.MAX)
        cpu = world.allreduce(time.process_time() - cpu_start, op=MPI.MAX)
        times.append(elapsed / options.steps)
        cpu_times.append(cpu / options.steps)
    latency = {}
    if size > 1:
        for words in (1, 70, 140, 210):
            buffer = np.zeros(words, dtype=np.int64)
            for _ in range(200):
                world.Allreduce(MPI.IN_PLACE, buffer, op=MPI.SUM)
            world.Barrier()
            start = time.perf_counter()
            for _ in range(options.latency_reps):
                world.Allreduce(MPI.IN_PLACE, buffer, op=MPI.SUM)
            latency[words] = world.allreduce(
                (time.perf_counter() - start) / options.latency_reps, op=MPI.MAX
            )
    if rank == 0:
        summary = dict(
            ranks=size,
            n=n,
            steps=options.steps,
            nit=result.nit,
            nfev=result.nfev,
            step_seconds=min(times),
            all_step_seconds=times,
            cpu_step_seconds=min(cpu_times),
            reductions_per_step=counted.allreduces / options.steps,
            latency=latency,
            fun=result.fun,
        )
        with open(options.json, "w") as handle:
            json.dump(summary, handle)


def launch(ranks, n, options, directory, copies=1):
    """One job of ``ranks`` ranks; with ``copies`` > 1 that many independent jobs at once.

    The result of several copies is the slowest one's.
    """
    from asymopt_driver.distributed import mpiexec_command

    processes, outs = [], []
    for copy in range(copies):
        out = os.path.join(directory, f"scaling-{ranks}-{n}-{copy}.json")
        command = mpiexec_command(ranks) + [sys.executable, __file__, "--worker"]
        command += ["--n", str(n), "--steps", str(options.steps), "--repeat", str(options.repeat)]
        command += ["--latency-reps", str(options.latency_reps), "--json", out]
        processes.append(subprocess.Popen(command))
        outs.append(out)
    print(f"== {copies} x {ranks} rank(s), n = {n}", flush=True)
    for process in processes:
        if process.wait(timeout=3600) != 0:
            raise RuntimeError(f"a benchmark job failed: {process.args}")
    runs = []
    for out in outs:
        with open(out) as handle:
            runs.append(json.load(handle))
    slowest = max(runs, key=lambda run: run["step_seconds"])
    slowest["cpu_step_seconds"] = max(run["cpu_step_seconds"] for run in runs)
    return slowest


def model_time(local_seconds_per_variable, n_per_rank, reductions, latency, ranks):
    levels = math.ceil(math.log2(ranks)) if ranks > 1 else 0
    return local_seconds_per_variable * n_per_rank + reductions * latency * levels


def report(results, options, seconds, load):
    weak1, strong1, two = results["1-weak"], results["1-strong"], results["2"]
    weak = weak1["step_seconds"] / two["step_seconds"]
    speedup = strong1["step_seconds"] / two["step_seconds"]
    weak_cpu = weak1["cpu_step_seconds"] / two["cpu_step_seconds"]
    pair = results["1-pair"]
    against_pair = pair["step_seconds"] / two["step_seconds"]
    against_pair_cpu = pair["cpu_step_seconds"] / two["cpu_step_seconds"]
    speedup_cpu = strong1["cpu_step_seconds"] / two["cpu_step_seconds"]

    def times(run):
        return f"{1e3 * run['step_seconds']:.0f} | {1e3 * run['cpu_step_seconds']:.0f}"

    reductions = two["reductions_per_step"]
    words = 140  # gradient and Hessian accumulators of one point with m = 1
    latency = two["latency"][str(words)]
    per_variable = weak1["step_seconds"] / weak1["n"]
    lines = [
        BEGIN,
        "",
        "## Distributed runs: scaling over MPI ranks",
        "",
        f"Made by `python bench/scaling.py{' --quick' if options.quick else ''}` "
        f"({seconds / 60:.1f} minutes; MPICH from PyPI, {os.cpu_count()} cores shared with "
        f"other work: load average {load[0]:.1f} at the start, {load[1]:.1f} at the end). "
        "Time per step of the distributed cantilever (`examples/distributed_cantilever.py`, "
        f'`method="ccsa"`, m = 1, {options.steps} steps with every stop switched off, '
        f"evaluations included), on the slowest rank, best of {options.rounds} launches of "
        "each configuration taken in turns: wall time and the processor time of the rank "
        "(which leaves out the time other processes held its core). The runs on 1 and 2 "
        "ranks make the same steps bit for bit, so they do the same work.",
        "",
        "| run | ranks | n | wall (ms) | processor (ms) | result, wall (processor) | goal |",
        "|---|---:|---:|---:|---:|---:|---:|",
        f"| weak scaling | 1 | {weak1['n']:,} | {times(weak1)} | | |",
        f"| weak scaling | 2 | {two['n']:,} | {times(two)} | "
        f"efficiency **{100 * weak:.0f} %** ({100 * weak_cpu:.0f} %) | ≥ 90 % |",
        f"| strong scaling | 1 | {strong1['n']:,} | {times(strong1)} | | |",
        f"| strong scaling | 2 | {two['n']:,} | {times(two)} | "
        f"speed-up **{speedup:.2f}** ({speedup_cpu:.2f}) | ≥ 1.7 |",
        f"| two independent 1-rank runs at once | 2 × 1 | 2 × {pair['n']:,} | {times(pair)} | "
        f"2 ranks reach {100 * against_pair:.0f} % ({100 * against_pair_cpu:.0f} %) of it | |",
        "",
        f"The last row is what the machine gives two processes of {pair['n']:,} variables "
        "each that share its memory and cores without communicating at all: its ratio to the first "
        "row is the part of the weak-scaling loss that is the machine's, the ratio of the "
        "2-rank run to it the part that is the distributed run's own (reductions and "
        "waiting for the other rank).",
        "",
        f"A step makes {reductions:.1f} reductions on average (the dual solver's "
        "gradients and Hessians, the approximations' checks, the stop measures, the "
        "agreement on each evaluation and the evaluation's own sums). Latency of one "
        "integer Allreduce on 2 ranks:",
        "",
        "| words | 1 | 70 (one sum) | 140 | 210 |",
        "|---|---:|---:|---:|---:|",
        "| µs | "
        + " | ".join(f"{1e6 * two['latency'][str(w)]:.1f}" for w in (1, 70, 140, 210))
        + " |",
        "",
        "Model of the step time on P ranks, t(P) = t_local · n/P + R · L · ⌈log₂ P⌉, "
        f"with the measured local time per variable t_local = {1e9 * per_variable:.0f} ns "
        f"(one rank, {weak1['n']:,} variables), R = {reductions:.1f} reductions per step "
        f"and L = {1e6 * latency:.1f} µs per tree level (the 2-rank latency of {words} "
        "words, on one machine; a cluster network's latency per level is of the same "
        "order or larger and scales the last term).",
        "",
        "| P | weak: n = 10⁶ · P, step (ms) | efficiency | "
        "strong: n = 10⁹, step (ms) | speed-up over 1000 ranks |",
        "|---:|---:|---:|---:|---:|",
    ]
    base_weak = model_time(per_variable, PER_RANK, reductions, latency, 1)
    base_strong = model_time(per_variable, 1e9 / 1000, reductions, latency, 1000)
    for ranks in (1, 2, 16, 128, 1000, 4096, 10000):
        t_weak = model_time(per_variable, PER_RANK, reductions, latency, ranks)
        t_strong = model_time(per_variable, 1e9 / ranks, reductions, latency, ranks)
        strong = (
            f"{1e3 * t_strong:.1f} | {base_strong / t_strong:.2f}" if ranks >= 1000 else "– | –"
        )
        lines.append(
            f"| {ranks:,} | {1e3 * t_weak:.1f} | {100 * base_weak / t_weak:.0f} % | {strong} |"
        )
    lines += ["", END]
    return "\n".join(lines), (weak, weak_cpu), (speedup, speedup_cpu)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="10^5 variables per rank, 1 run")
    parser.add_argument("--per-rank", type=int, default=PER_RANK, help="variables per rank")
    parser.add_argument("--readme", default=str(HERE / "README.md"))
    parser.add_argument("--json", help="write the measurements to this file too")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--steps", type=int, default=STEPS, help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=3, help="launches of each configuration")
    parser.add_argument("--latency-reps", type=int, default=5000, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        worker(options)
        return
    per_rank = options.per_rank
    if options.quick:
        per_rank, options.rounds, options.latency_reps = 100_000, 1, 500
    start = time.perf_counter()
    load = [os.getloadavg()[0]]
    configurations = {
        "1-weak": (1, per_rank, 1),
        "1-strong": (1, 2 * per_rank, 1),
        "2": (2, 2 * per_rank, 1),
        # Two independent one-rank runs at once: what the machine itself
        # gives two processes that share its memory and cores.
        "1-pair": (1, per_rank, 2),
    }
    results = {}
    with tempfile.TemporaryDirectory() as directory:
        # Rounds of the three configurations in turn, so that a change of the
        # machine's load during the run affects them alike; each keeps its best.
        for _ in range(options.rounds):
            for name, (ranks, n, copies) in configurations.items():
                run = launch(ranks, n, options, directory, copies)
                if name in results:
                    for key in ("step_seconds", "cpu_step_seconds"):
                        run[key] = min(run[key], results[name][key])
                results[name] = run
    load.append(os.getloadavg()[0])
    for run in results.values():
        assert run["fun"] == results["2"]["fun"] or run["n"] != results["2"]["n"], results
    section, weak, speedup = report(results, options, time.perf_counter() - start, load)
    write_section(pathlib.Path(options.readme), section)
    if options.json:
        with open(options.json, "w") as handle:
            json.dump(results, handle, indent=1)
    print(
        f"weak-scaling efficiency {100 * weak[0]:.0f} % (processor time {100 * weak[1]:.0f} %), "
        f"strong-scaling speed-up {speedup[0]:.2f} ({speedup[1]:.2f})"
    )
    print(f"wrote the section of {options.readme}")


if __name__ == "__main__":
    main()
