"""The interior-point solver from a wheel against the same solver built from
source: the first subproblem of sparse benchmark problems (banded windows, 2-D
patches, a grid with one row per cell) and a dense one, solved by the two
installations in turn, in one run. Writes its section of bench/README.md.

    .venv/bin/python bench/wheel_speed.py WHEEL_PYTHON [--rounds N] [--no-readme]

The source side is the interpreter that runs this script (the .venv of
tools/setup.sh, `pip install .` against the system's libraries); WHEEL_PYTHON
is an interpreter whose environment has the wheel installed (tools/wheels.sh
leaves one per wheel in build/wheels/try/). Each round runs one process per
side, in alternating order; a side's time for a problem is the least CPU time
of its solves over all rounds (the least disturbed by other processes on a
shared machine). BLAS runs on one thread (OPENBLAS_NUM_THREADS=1) on both.
"""

from __future__ import annotations

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = "bench/wheel_speed.py"
CASES = {
    "banded windows (n = 10^5, m = 10^4)": ("banded", (100_000, 10_000), False),
    "2-D patches (316 x 316, m = 10^4)": ("patches", (316, 10_000), False),
    "grid, one row per cell (128 x 128)": ("grid_neighbourhoods", (128,), False),
    "dense rows (n = 4,000, m = 100)": ("banded", (4_000, 100), True),
}


def worker(repeats: int) -> None:
    """Solves each case's first subproblem `repeats` times; prints JSON."""
    import numpy as np

    sys.path.insert(0, str(HERE))
    import asymopt_ipm
    import sparse_problems as sps

    out = {"where": str(pathlib.Path(asymopt_ipm.__file__).parent.parent)}
    info = asymopt_ipm.build_info()
    out["factorization"], out["blas"] = info["factorization"], os.path.basename(info["blas"])
    for name, (maker, size, dense) in CASES.items():
        prob = getattr(sps, maker)(*size)
        mma = sps.SparseMMA(prob, np.full(prob.shape[1], 1.0))
        _, p0, q0, p, q, b = mma.subproblem()
        if dense:
            p, q = p.toarray(), q.toarray()
        cpus, its = [], set()
        for _ in range(repeats):
            start = time.process_time()
            sol = asymopt_ipm.solve(
                mma.xlow, mma.xupp, mma.alfa, mma.beta, p0, q0, p, q, c=mma.c, bhi=b
            )
            cpus.append(time.process_time() - start)
            assert sol.status == 0, (name, sol.status)
            its.add(sol.iterations)
        out[name] = {"cpu": min(cpus), "iterations": sorted(its)}
    print(json.dumps(out))


def side(python: str, repeats: int) -> dict:
    run = subprocess.run(
        [python, str(HERE / "wheel_speed.py"), "--worker", str(repeats)],
        capture_output=True, text=True, check=True, cwd="/",
    )  # fmt: skip
    return json.loads(run.stdout.splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("wheel_python", nargs="?", help="an interpreter with the wheel installed")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeats", type=int, default=3, help="solves per case and process")
    ap.add_argument("--no-readme", action="store_true", help="print, do not write bench/README.md")
    ap.add_argument("--worker", type=int, metavar="REPEATS", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker is not None:
        worker(args.worker)
        return
    if args.wheel_python is None:
        ap.error("WHEEL_PYTHON is required")
    load_start = os.getloadavg()[0]
    sides = {"source": sys.executable, "wheel": os.path.abspath(args.wheel_python)}
    runs: dict[str, list[dict]] = {"source": [], "wheel": []}
    for r in range(args.rounds):
        order = list(sides) if r % 2 == 0 else list(sides)[::-1]
        for name in order:
            runs[name].append(side(sides[name], args.repeats))
    first = {name: runs[name][0] for name in sides}
    assert first["wheel"]["where"] != first["source"]["where"], "both sides import one install"
    lines = [
        "| subproblem | Newton its | built from source: CPU s | from the wheel: CPU s |"
        " wheel / source |",
        "|---|---|---:|---:|---:|",
    ]
    for case in CASES:
        best = {name: min(run[case]["cpu"] for run in runs[name]) for name in sides}
        its = sorted({i for name in sides for run in runs[name] for i in run[case]["iterations"]})
        lines.append(
            f"| {case} | {'/'.join(map(str, its))} | {best['source']:.3f} | {best['wheel']:.3f} |"
            f" {best['wheel'] / best['source']:.2f} |"
        )
        print(lines[-1], flush=True)
    load_end = os.getloadavg()[0]
    from readme_sections import markers, write_section

    begin, end = markers(SCRIPT)
    about = (
        f"Source build: BLAS {first['source']['blas']}, factorization"
        f" {first['source']['factorization']}; wheel: BLAS {first['wheel']['blas']} (bundled),"
        f" factorization {first['wheel']['factorization']}. Least CPU time of"
        f" {args.rounds} x {args.repeats} solves per side, the sides' processes alternating;"
        f" one BLAS thread; load average {load_start:.1f} at start, {load_end:.1f} at end."
    )
    section = "\n".join(
        [begin, "", "## The solver from a wheel against the source build", "", about, "",
         *lines, "", end]
    )  # fmt: skip
    if args.no_readme:
        print(section)
    else:
        write_section(HERE / "README.md", section)
        print("bench/README.md: section written")


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    main()
