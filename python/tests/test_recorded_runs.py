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

``recorded_suite_runs.json`` holds the same record, with the status and the
success, of every run of the two benchmark suites as ``bench/suite.py`` and
``bench/eq_suite.py`` make them: every problem of ``bench/suite_problems.py``
and ``bench/eq_problems.py`` with the suites' budget of evaluations and steps,
in each of the driver's modes that the suites run, with the dual and with the
interior-point solver. These are the runs behind the suites' tables: a change
that moves one of them moves a figure of ``bench/README.md``.

Re-record (only after a change that is meant to move bits, and say so in
its commit): ``python python/tests/test_recorded_runs.py``, which lists every
run that differs from its record, with the fields that differ, and writes the
records anew; with ``--check`` it lists them and writes nothing.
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
SUITE_FIXTURE = HERE / "recorded_suite_runs.json"
MODES = ("mma", "ccsa", "auto")
# The suites' budget: evaluations and steps of every run (BUDGET of bench/suite_runner.py).
BUDGET = 3000


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


sys.path.insert(0, str(ROOT / "bench"))  # the problems import bench/problem_checks.py
suite = load("suite_problems", ROOT / "bench" / "suite_problems.py")
eq_suite = load("eq_problems", ROOT / "bench" / "eq_problems.py")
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
    # unfiltered; it is kept so that the records stay valid, and the beam
    # says so.
    with pytest.warns(UserWarning, match="reaches no neighbouring element"):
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


def run_budget(p, options, **limits):
    """A run of the suites: p from its start with the budget of evaluations and steps."""
    return minimize(
        p.evaluate, p.x0, p.xmin, p.xmax, maxfev=BUDGET, maxiter=BUDGET, **limits, **options
    )


def suite_modes():
    """label -> options of the driver's modes that the suites run, each with the
    dual and with the interior-point solver, and the defaults."""
    modes = {
        "default": {},
        "mma, fixed c (dual)": dict(method="mma", elastic="fixed", subproblem="dual"),
    }
    for method in MODES:
        for solver in ("dual", "interior"):
            modes[f"{method} ({solver})"] = dict(method=method, subproblem=solver)
    return modes


def suite_runs():
    """Every run of the suites at their budget: key -> a function without arguments."""
    table = {}
    for label, options in suite_modes().items():
        for p in suite.PROBLEMS:
            table[f"{p.name}/{label}"] = lambda p=p, o=options: run_budget(p, o)
        if label.startswith("mma, fixed c"):
            continue  # the equality suite runs the fixed costs in no mode
        for p in eq_suite.PROBLEMS:
            limits = dict(fmin=p.fmin, fmax=p.fmax)
            table[f"eq {p.name}/{label}"] = lambda p=p, o=options, k=limits: run_budget(p, o, **k)
    return table


def suite_record(result):
    """record(result) with the status and the success of the run."""
    return dict(record(result), status=result.status.name, success=bool(result.success))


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
SUITE_RUNS = suite_runs()


@pytest.fixture(scope="module")
def recorded():
    return json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("key", RUNS)
def test_run_keeps_its_recorded_bits(key, recorded):
    assert record(RUNS[key]()) == recorded[key]


@pytest.fixture(scope="module")
def recorded_suites():
    return json.loads(SUITE_FIXTURE.read_text())


@pytest.mark.parametrize("key", SUITE_RUNS)
def test_suite_run_keeps_its_recorded_bits(key, recorded_suites):
    with np.errstate(all="ignore"):  # as the suites run them
        assert suite_record(SUITE_RUNS[key]()) == recorded_suites[key]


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


def differences(table, make_record, path):
    """The records of table's runs now, and (key, fields, old, new) of every run whose
    record differs from the one in path."""
    stored = json.loads(path.read_text()) if path.exists() else {}
    records, found = {}, []
    for key, run in table.items():
        with np.errstate(all="ignore"):
            records[key] = now = make_record(run())
        old = stored.get(key, {})
        fields = sorted(k for k in now.keys() | old.keys() if now.get(k) != old.get(k))
        if fields:
            found.append((key, fields, old, now))
    return records, found


def show(found):
    for key, fields, old, now in found:
        summary = ", ".join(
            f"{k}: {old.get(k)} -> {now.get(k)}"
            for k in fields
            if k in ("stop", "status", "success", "nit", "nfev")
        )
        print(f"{key}: {' '.join(fields)}" + (f" ({summary})" if summary else ""), flush=True)


if __name__ == "__main__":
    # Lists the runs that differ from their records; without --check, also
    # writes the records anew.
    tables = [(RUNS, record, FIXTURE), (SUITE_RUNS, suite_record, SUITE_FIXTURE)]
    changed = 0
    for table, make_record, path in tables:
        records, found = differences(table, make_record, path)
        show(found)
        changed += len(found)
        if sys.argv[1:] != ["--check"]:
            path.write_text(json.dumps(records, indent=1))
            print(f"wrote {len(records)} runs to {path}")
    print(f"{changed} of {sum(len(t[0]) for t in tables)} runs differ from their records")
    sys.exit(1 if changed and sys.argv[1:] == ["--check"] else 0)
