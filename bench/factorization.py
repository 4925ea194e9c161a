"""The sparse factorization behind the interior-point solver, compared: the
same subproblems solved by builds of asymopt_ipm that differ only in the
library that factorizes the sparse reduced systems.

Builds (each installed with pip into build/factorization/NAME, made on the
first run and kept; remove the folder after changing the sources):
  default     the default build: Eigen's simplicial LDL^T where a
              factorization needs few flops, MUMPS's multifrontal LDL^T
              (sequential library, CeCILL-C) where it needs many;
  cholmod     -DASYMOPT_GPL_CHOLMOD=ON: CHOLMOD's supernodal Cholesky (GPL);
  simplicial  the same with CHOLMOD held to its simplicial factorization
              (ASYMOPT_CHOLMOD_SIMPLICIAL), the code a CHOLMOD built without
              its GPL modules runs: its speed without a source build.
The CHOLMOD builds need Debian's libsuitesparse-dev (tools/setup.sh bench).

Cases: the sparse benchmarks of bench/subproblem_sparse.py (banded windows,
2-D patches, m = n grids) and the topology problem with local volume
constraints (examples/infill.py, stride 2, radius 3: m about n/4 plus the
global volume). For each case every build runs in its own process, one after
the other, so that the builds are measured side by side in one run: the
first subproblem of a sparse case solved three times (the least CPU time),
or a run of the topology problem (the CPU time inside asymopt_ipm.solve over
its steps, and the final compliance). Writes its section of bench/README.md.

    .venv/bin/python bench/factorization.py [--quick] [--no-readme]
        [--builds default,cholmod] [--cases banded,grid128] [--skip simplicial:grid316]

BLAS runs on one thread (OPENBLAS_NUM_THREADS=1), as the goals are for one core.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = "bench/factorization.py"
BUILDS = {
    "default": [],
    "cholmod": ["-Ccmake.define.ASYMOPT_GPL_CHOLMOD=ON"],
    "simplicial": [
        "-Ccmake.define.ASYMOPT_GPL_CHOLMOD=ON",
        "-Ccmake.define.CMAKE_CXX_FLAGS=-DASYMOPT_CHOLMOD_SIMPLICIAL=1",
    ],
}
SPARSE_CASES = {
    "banded": ("banded", (100_000, 10_000)),
    "patches": ("patches", (316, 10_000)),
    "grid128": ("grid_neighbourhoods", (128,)),
    "grid224": ("grid_neighbourhoods", (224,)),
    "grid316": ("grid_neighbourhoods", (316,)),
}
TOPOLOGY_CASES = {"topology120x60": (120, 60, 10), "topology240x120": (240, 120, 5)}
QUICK = ["banded-small", "grid64", "topology60x30"]
SMALL_CASES = {
    "banded-small": ("banded", (10_000, 1_000)),
    "grid64": ("grid_neighbourhoods", (64,)),
}
SMALL_TOPOLOGY = {"topology60x30": (60, 30, 5)}


def build(name: str) -> pathlib.Path:
    """The folder holding build ``name``, installed there on first use."""
    target = ROOT / "build" / "factorization" / name
    if not (target / "asymopt_ipm").is_dir():
        subprocess.run(
            [
                sys.executable,
                "-m",
                "pip",
                "install",
                "--no-deps",
                "--no-build-isolation",
                "-q",
                "--target",
                str(target),
                f"-Cbuild-dir={ROOT / 'build' / 'factorization' / ('build-' + name)}",
                *BUILDS[name],
                str(ROOT),
            ],
            check=True,
        )
    return target


def sparse_case(kind: str, args: tuple[int, ...]) -> dict[str, object]:
    """The first subproblem of a sparse benchmark, solved three times (once
    where a solve takes more than two seconds)."""
    import asymopt_ipm
    import numpy as np

    sys.path.insert(0, str(ROOT / "bench"))
    import sparse_problems as sps

    prob = getattr(sps, kind)(*args)
    m, n = prob.shape
    mma = sps.SparseMMA(prob, np.full(n, 1.0))
    f0, p0, q0, p, q, b = mma.subproblem()
    best, sol, repeats = np.inf, None, 3
    while repeats > 0:
        c = time.process_time()
        s = asymopt_ipm.solve(mma.xlow, mma.xupp, mma.alfa, mma.beta, p0, q0, p, q, c=mma.c, bhi=b)
        cpu = time.process_time() - c
        if cpu < best:
            best, sol = cpu, s
        repeats = 0 if cpu > 2.0 else repeats - 1
    assert sol is not None
    return {
        "name": prob.name,
        "n": n,
        "m": m,
        "cpu": best,
        "its": sol.iterations,
        "share": sol.factor_seconds / sol.seconds,
        "kkt": sol.kkt,
        "status": sol.status,
        "result": float(prob.v @ sol.x),
    }


def topology_case(nelx: int, nely: int, steps: int) -> dict[str, object]:
    """A run of the infill example's problem; CPU time inside asymopt_ipm.solve."""
    import asymopt_ipm
    import numpy as np

    sys.path.insert(0, str(ROOT / "examples"))
    import infill
    from topology import MBBBeam

    solve = asymopt_ipm.solve
    record = {"cpu": 0.0, "its": [], "status": []}

    def timed(*args: object, **kwargs: object) -> asymopt_ipm.Solution:
        c = time.process_time()
        s = solve(*args, **kwargs)  # type: ignore[arg-type]
        record["cpu"] += time.process_time() - c
        record["its"].append(s.iterations)
        record["status"].append(s.status)
        return s

    asymopt_ipm.solve = timed
    beam = MBBBeam(nelx, nely, 0.5, rmin=1.5)
    local, m = infill.neighbourhood_average(beam, 3.0, 2)
    _, history = infill.optimise(beam, local, 0.6, steps, 0.0, log=False)
    its = record["its"]
    return {
        "name": f"topology {nelx}x{nely} stride 2, {steps} steps",
        "n": beam.nel,
        "m": m + 1,
        "cpu": record["cpu"] / len(its),
        "its": float(np.mean(its)),
        "share": None,
        "kkt": None,
        "status": max(record["status"]),
        "result": history.compliance[-1],
    }


def child(case: str) -> None:
    table = {**SPARSE_CASES, **SMALL_CASES}
    if case in table:
        kind, args = table[case]
        out = sparse_case(kind, args)
    else:
        out = topology_case(*{**TOPOLOGY_CASES, **SMALL_TOPOLOGY}[case])
    import asymopt_ipm

    out["build"] = asymopt_ipm.build_info()["factorization"]
    print(json.dumps(out))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes only (a smoke run)")
    ap.add_argument("--no-readme", action="store_true", help="print, do not write bench/README.md")
    ap.add_argument("--builds", default="default,cholmod,simplicial", help="builds to compare")
    ap.add_argument("--cases", default="", help="comma-separated case names (default: all)")
    ap.add_argument(
        "--skip",
        default="simplicial:grid316",
        help="BUILD:CASE pairs not run (comma-separated): the simplicial factorization "
        "takes minutes per solve on the largest grid",
    )
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child)
        return
    builds = args.builds.split(",")
    folders = {name: build(name) for name in builds}
    cases = QUICK if args.quick else [*SPARSE_CASES, *TOPOLOGY_CASES]
    if args.cases:
        cases = args.cases.split(",")
    load_start = os.getloadavg()[0]
    rows = []
    skip = {tuple(pair.split(":")) for pair in args.skip.split(",") if pair}
    for case in cases:
        row: dict[str, dict[str, object]] = {}
        for name in builds:
            if (name, case) in skip:
                continue
            env = dict(os.environ, PYTHONPATH=str(folders[name]), OPENBLAS_NUM_THREADS="1")
            done = subprocess.run(
                [sys.executable, __file__, "--child", case],
                env=env,
                check=True,
                capture_output=True,
                text=True,
            )
            row[name] = json.loads(done.stdout.strip().splitlines()[-1])
            r = row[name]
            print(
                f"{case} {name}: {r['cpu']:.3f} s CPU, {r['its']} its, result {r['result']:.8g}",
                flush=True,
            )
        rows.append(row)
    base = builds[0]
    head = (
        "| problem | n | m | "
        + " | ".join(f"{b}: CPU s (its)" for b in builds)
        + " | "
        + " | ".join(f"{b} / {base}" for b in builds[1:])
        + " | results agree to |"
    )
    lines = [head, "|" + "---|" * (4 + 2 * len(builds) - 1)]
    for row in rows:
        first = row[base]
        cells = [
            f"{row[b]['cpu']:.3f} ({row[b]['its']:.3g})" if b in row else "not run" for b in builds
        ]
        ratios = [
            f"{float(row[b]['cpu']) / float(first['cpu']):.2f}" if b in row else "—"
            for b in builds[1:]
        ]
        values = [float(row[b]["result"]) for b in builds if b in row]
        spread = (max(values) - min(values)) / abs(values[0])
        lines.append(
            f"| {first['name']} | {first['n']} | {first['m']} | "
            + " | ".join(cells)
            + " | "
            + " | ".join(ratios)
            + f" | {spread:.1e} |"
        )
    sys.path.insert(0, str(ROOT / "bench"))
    from readme_sections import markers, write_section

    begin, end = markers(SCRIPT)
    body = "\n".join(
        [
            begin,
            "",
            "## The sparse factorization: the default build against CHOLMOD",
            "",
            f"`.venv/bin/python {SCRIPT}{' --quick' if args.quick else ''}` "
            f"(Python {platform.python_version()}, BLAS on one thread, "
            f"load average {load_start:.2f} at the start, {os.getloadavg()[0]:.2f} at the end). "
            "The same subproblems solved by builds of asymopt_ipm that differ only in the "
            "sparse factorization: `default` (Eigen's simplicial LDL^T below 1.5e7 flops "
            "per factorization, else MUMPS 5.5's multifrontal one), `cholmod` (the GPL "
            "option: CHOLMOD's supernodal Cholesky) and "
            "`simplicial` (CHOLMOD's simplicial factorization, what CHOLMOD without its "
            "GPL modules runs). Each build runs each case in its own process, one after "
            "the other. Sparse cases: the first subproblem of bench/subproblem_sparse.py's "
            "problem, the least CPU time of three solves (one where a solve takes over "
            "2 s), its Newton iterations. Topology: "
            "examples/infill.py's problem (local volume within radius 3 of every second "
            "element and the global volume), CPU time inside `asymopt_ipm.solve` per step "
            "and the mean Newton iterations. The last column is the largest relative "
            "difference between the builds of the objective of the solution (sparse) or the "
            "final compliance (topology).",
            "",
            *lines,
            "",
            end,
        ]
    )
    print(body)
    if not args.no_readme:
        write_section(ROOT / "bench" / "README.md", body)


if __name__ == "__main__":
    main()
