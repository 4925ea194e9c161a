"""Recorded runs of the driver: every explicit mode keeps its bits.

``recorded_runs.json`` holds, for every problem of ``bench/suite_problems.py``,
the MBB beam of ``examples/topology.py`` (30 x 10 elements) and the problem of
``mpi_cases.py`` with exact sums, per mode ("mma", "ccsa", "auto"): a hash of
the final design's bytes with the hex of its first elements, the objective's
hex, a hash of the multipliers and of the objective history, the counters
(the subspace iterations of the dual solver that ended on their limit among
them) and the stop. A change that moves any bit of any run fails here; so does a run
resumed from a checkpoint, or spread over two ranks, that differs from its
recorded whole serial run.

Re-record (only after a change that is meant to move bits, and say so in
its commit): ``python python/tests/test_recorded_runs.py``.
"""

import hashlib
import importlib.util
import json
import pathlib
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")

from asymopt_driver import minimize  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
FIXTURE = HERE / "recorded_runs.json"
MODES = ("mma", "ccsa", "auto")


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


sys.path.insert(0, str(ROOT / "bench"))  # the problems import bench/problem_checks.py
suite = load("suite_problems", ROOT / "bench" / "suite_problems.py")
topology = load("example_topology", ROOT / "examples" / "topology.py")
sys.path.insert(0, str(HERE))
import mpi_cases  # noqa: E402


def digest(values):
    data = np.ascontiguousarray(values, dtype=np.float64).tobytes()
    return hashlib.sha256(data).hexdigest()[:32]


def record(result):
    """What must not change: bits of the design, objective, multipliers, history; counters."""
    x = np.asarray(result.x, dtype=np.float64)
    return dict(
        x=digest(x),
        x_head=[float(v).hex() for v in x[:3]],
        fun=float(result.fun).hex(),
        ulam=digest(result.ulam),
        history=digest(result.history["fun"]),
        nit=int(result.nit),
        nfev=int(result.nfev),
        ninner=int(result.ninner),
        fallbacks=int(result.fallbacks),
        inner_limit_hits=int(result.inner_limit_hits),
        subspace_limit_hits=int(result.subspace_limit_hits),
        stop=result.stop,
    )


def run_suite(p, method, **options):
    return minimize(p.evaluate, p.x0, p.xmin, p.xmax, method=method, **options)


def beam():
    # The records were made with a filter radius of 0.75 elements (nelx / 40,
    # the demo's radius before its floor of 1.5), which leaves the densities
    # unfiltered; it is kept so that the records stay valid.
    b = topology.MBBBeam(30, 10, 0.5, rmin=0.75)
    x0 = np.full(b.nel, 0.5)
    scale, _ = b.analyse(b.physical(x0))
    return b.evaluate_factory(scale), x0


def run_beam(method, **options):
    evaluate, x0 = beam()
    options = dict(dict(maxiter=40, xtol_rel=1e-3), **options)
    return minimize(evaluate, x0, 0.0, 1.0, method=method, **options)


def run_exact(method, **options):
    return mpi_cases.run(slice(0, mpi_cases.N), method=method, **options)


def runs():
    """Every recorded run: key -> a function of the extra options (checkpoint, resume)."""
    table = {}
    for method in MODES:
        for p in suite.PROBLEMS:
            table[f"{p.name}/{method}"] = lambda p=p, method=method, **o: run_suite(p, method, **o)
        table[f"beam/{method}"] = lambda method=method, **o: run_beam(method, **o)
        table[f"exact/{method}"] = lambda method=method, **o: run_exact(method, **o)
    return table


RUNS = runs()


@pytest.fixture(scope="module")
def recorded():
    return json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("key", RUNS)
def test_run_keeps_its_recorded_bits(key, recorded):
    assert record(RUNS[key]()) == recorded[key]


@pytest.mark.parametrize("key", ["HS38/auto", "HS100/ccsa", "beam/auto", "exact/mma"])
def test_resumed_run_keeps_the_recorded_bits(key, recorded, tmp_path):
    """Stopped after a checkpoint at iteration 6, resumed: the whole run's bits."""
    path = tmp_path / "run.npz"
    RUNS[key](maxiter=6, checkpoint=path, checkpoint_every=3)
    resumed = record(RUNS[key](resume=path))
    assert resumed == recorded[key]


def test_run_on_two_ranks_keeps_the_recorded_bits(recorded, tmp_path):
    pytest.importorskip("mpi4py")
    from test_distributed import run_cases

    cases = [dict(name=method, counts=[9, 32], options=dict(method=method)) for method in MODES]
    results = run_cases(2, cases, tmp_path)
    for method in MODES:
        expected = recorded[f"exact/{method}"]
        ranks = results[method]
        x = np.concatenate([r["x"] for r in ranks])
        assert digest(x) == expected["x"]
        assert digest(ranks[0]["ulam"]) == expected["ulam"]
        assert float(ranks[0]["fun"]).hex() == expected["fun"]
        assert (int(ranks[0]["nit"]), int(ranks[0]["nfev"])) == (expected["nit"], expected["nfev"])


if __name__ == "__main__":
    FIXTURE.write_text(json.dumps({key: record(run()) for key, run in RUNS.items()}, indent=1))
    print(f"wrote {len(RUNS)} runs to {FIXTURE}")
