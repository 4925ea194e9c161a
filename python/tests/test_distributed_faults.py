"""Faults on one of two ranks end the run on both, each rank with a clear error, never a hang.

Every case runs under ``mpiexec -n 2 python -m mpi4py`` (mpi_faults.py) with a
time limit that turns a hang into a failure. A rank whose ``evaluate`` or
callback raises (KeyboardInterrupt and SystemExit included) re-raises its own
exception, the other rank a DistributedError that names it; options that
differ between the ranks are refused before the first evaluation, naming the
option; a damaged checkpoint is refused on both ranks with its path; a
checkpoint that cannot be written costs a warning, not the run.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

if os.environ.get("ASYMOPT_REQUIRE_MPI") == "1":
    import mpi4py  # noqa: F401 - the test command requires MPI
else:
    pytest.importorskip("mpi4py")

import mpi_cases  # noqa: E402
from asymopt_driver import Status  # noqa: E402
from asymopt_driver.distributed import mpiexec_command  # noqa: E402
from mpi_launch import launch, read_ranks  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
COUNTS = [21, 20]
TIMEOUT = 240


def run_faults(cases, tmp_path):
    """Run the cases on 2 ranks under python -m mpi4py; {case name: [what each rank wrote]}."""
    path = tmp_path / "faults.json"
    path.write_text(json.dumps(cases))
    launch(2, ["-m", "mpi4py", HERE / "mpi_faults.py", path, tmp_path], tmp_path, TIMEOUT)
    return {case["name"]: read_ranks(tmp_path / case["name"], 2) for case in cases}


def errors(ranks):
    return [(str(r.get("error_type", "")), str(r.get("error", ""))) for r in ranks]


# Exceptions out of evaluate or the callback on one rank: [kind, rank, call or iteration].
RAISED = {
    "interrupt_in_evaluate": (["interrupt", 1, 3], "KeyboardInterrupt", "evaluate raised"),
    "exit_in_evaluate": (["exit", 0, 2], "SystemExit", "evaluate raised"),
    "interrupt_in_callback": (["callback_interrupt", 1, 2], "KeyboardInterrupt", "callback raised"),
    "exit_in_callback": (["callback_exit", 0, 1], "SystemExit", "callback raised"),
    "model_error_at_start": (["raise", 1, 1], "ZeroDivisionError", "evaluate raised"),
}

# Options given differently on the two ranks: (options of rank 1 only, name in the message).
DIFFERENT_OPTIONS = {
    "tol": ({"tol": 1e-3}, "tol"),
    "maxiter": ({"maxiter": 7}, "maxiter"),
    "method": ({"method": "ccsa"}, "method"),
    "checkpoint_on_one_rank": ({"checkpoint": "one.npz"}, "checkpoint"),
    "fmax": ({"fmax": [0.0, 0.1]}, "fmax"),
}


def test_every_fault_ends_every_rank_with_a_clear_error(tmp_path):
    cases = [
        dict(name=name, counts=COUNTS, fault=fault, options=dict(method="auto"))
        for name, (fault, _, _) in RAISED.items()
    ]
    cases += [
        dict(name=name, counts=COUNTS, rank_options={"1": extra})
        for name, (extra, _) in DIFFERENT_OPTIONS.items()
    ]
    cases += [
        # The driver's own shape check on rank 1 at the first step.
        dict(name="shape", counts=COUNTS, fault=["shape", 1, 2]),
        # Values that differ between the ranks: the message names both ranks.
        dict(name="mismatch", counts=COUNTS, fault=["mismatch", 1, 2]),
        dict(name="constraint_count", counts=COUNTS, fault=["one_constraint", 1, 1]),
    ]
    results = run_faults(cases, tmp_path)
    for name, (_, original, words) in RAISED.items():
        (type0, text0), (type1, text1) = errors(results[name])
        culprit = RAISED[name][0][1]
        other = 1 - culprit
        assert errors(results[name])[culprit][0] == original, name
        assert errors(results[name])[other][0] == "DistributedError", name
        message = errors(results[name])[other][1]
        assert words in message and original in message and f"rank {culprit}" in message, name
    for name, (_, option) in DIFFERENT_OPTIONS.items():
        ranks = results[name]
        messages = {text for _, text in errors(ranks)}
        assert len(messages) == 1, messages
        message = messages.pop()
        assert f"option {option!r}" in message and "ranks" in message, message
        assert all(int(r["calls"]) == 0 for r in ranks), name
    message = errors(results["shape"])[0][1]
    assert "df0dx of shape (19,)" in message and "raised" not in message, message
    assert errors(results["shape"])[0] == errors(results["shape"])[1]
    for name in ("mismatch", "constraint_count"):
        message = errors(results[name])[0][1]
        assert "rank 0" in message and "rank 1" in message, message
        assert errors(results[name])[0] == errors(results[name])[1]


def test_a_nonfinite_first_evaluation_returns_shaped_nan_arrays(tmp_path):
    results = run_faults(
        [dict(name="nan_start", counts=COUNTS, fault=["nonfinite", 1, 1])], tmp_path
    )
    for rank, r in enumerate(results["nan_start"]):
        assert int(r["status"]) == Status.NONFINITE and not bool(r["success"])
        assert r["x"].shape == r["jac"].shape == (COUNTS[rank],)
        for key in ("constr", "ulam", "c"):
            assert r[key].shape == (2,) and np.isnan(r[key]).all(), key


def checkpoint_after(tmp_path, name="run.npz", **options):
    """A checkpoint of 4 steps on the 2 ranks; its path."""
    path = tmp_path / name
    cases = [
        dict(
            name="first",
            counts=COUNTS,
            options=dict(maxiter=4, checkpoint_every=4, **options, checkpoint=str(path)),
        )
    ]
    run_faults(cases, tmp_path)
    return path


def truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def test_damaged_or_foreign_checkpoints_are_refused_on_both_ranks(tmp_path):
    path = checkpoint_after(tmp_path)
    slices = sorted(tmp_path.glob("run.npz.4.*-of-2.npz"))
    assert len(slices) == 2
    damaged = {}
    for kind, damage in (("truncated", truncate), ("empty", lambda p: p.write_bytes(b""))):
        folder = tmp_path / kind
        folder.mkdir()
        for source in [path, *slices]:
            (folder / source.name).write_bytes(source.read_bytes())
        damage(folder / slices[1].name)
        damaged[kind] = folder / path.name
    # A checkpoint of the serial run with ordered sums: other bits on 2 ranks.
    serial = tmp_path / "serial.npz"
    mpi_cases.run(
        slice(0, mpi_cases.N), summation="ordered", maxiter=4, checkpoint=serial, checkpoint_every=4
    )
    cases = [
        dict(name=kind, counts=COUNTS, options=dict(resume=str(p))) for kind, p in damaged.items()
    ]
    cases.append(dict(name="ordered_sums", counts=COUNTS, options=dict(resume=str(serial))))
    cases.append(
        dict(
            name="missing_folder",
            counts=COUNTS,
            options=dict(checkpoint=str(tmp_path / "no" / "run.npz")),
        )
    )
    cases.append(dict(name="empty_name", counts=COUNTS, options=dict(checkpoint="")))
    results = run_faults(cases, tmp_path)
    for kind in damaged:
        for _, message in errors(results[kind]):
            assert slices[1].name in message and "truncated or corrupt" in message, message
    for _, message in errors(results["ordered_sums"]):
        assert str(serial) in message and "summation = 'ordered'" in message, message
    for name in ("missing_folder", "empty_name"):
        assert all(int(r["calls"]) == 0 for r in results[name]), name
        messages = {text for _, text in errors(results[name])}
        assert len(messages) == 1 and "checkpoint" in messages.pop()


def test_a_checkpoint_that_cannot_be_written_costs_a_warning_not_the_run(tmp_path):
    # A folder where rank 1's slice of iteration 6 would go: the save after
    # iteration 3 works, the one after 6 fails, the run goes on to its end.
    (tmp_path / "run.npz.6.1-of-2.npz").mkdir()
    options = dict(maxiter=8, checkpoint=str(tmp_path / "run.npz"), checkpoint_every=3, **OFF)
    results = run_faults([dict(name="write", counts=COUNTS, options=options)], tmp_path)
    for r in results["write"]:
        assert int(r["nit"]) == 8 and int(r["last_checkpoint"]) == 3
        assert "last checkpoint written is of iteration 3" in str(r["message"])
        assert any("run.npz" in w and "iteration 6" in w for w in r["warnings"])
    # Only the checkpoint of iteration 3 is left, with no orphan slices or temporary files.
    left = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("run.npz"))
    assert left == [
        "run.npz",
        "run.npz.3.0-of-2.npz",
        "run.npz.3.1-of-2.npz",
        "run.npz.6.1-of-2.npz",
    ]


OFF = dict(tol=0.0, xtol_rel=0.0, ftol_rel=0.0)


def test_an_interrupt_during_a_save_ends_every_rank_and_leaves_no_orphans(tmp_path):
    options = dict(maxiter=8, checkpoint=str(tmp_path / "run.npz"), checkpoint_every=3, **OFF)
    case = dict(name="save", counts=COUNTS, fault=["save_interrupt", 1, 6], options=options)
    (r0, r1) = run_faults([case], tmp_path)["save"]
    assert str(r1["error_type"]) == "KeyboardInterrupt"
    assert str(r0["error_type"]) == "DistributedError" and "on rank 1 of 2" in str(r0["error"])
    left = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("run.npz"))
    assert left == ["run.npz", "run.npz.3.0-of-2.npz", "run.npz.3.1-of-2.npz"]


SLOW_RUN = """
import time, mpi_cases
from mpi4py import MPI
comm = MPI.COMM_WORLD
cols = mpi_cases.columns([21, 20], comm.Get_rank())
x0, xmin, xmax = mpi_cases.x0_and_box(cols)
problem = mpi_cases.Problem(cols, comm)
def evaluate(x):
    time.sleep(0.01)
    return problem(x)
started = time.monotonic()
def give_up(result):  # a run that SIGINT did not end still ends by itself
    return time.monotonic() > started + 120.0
print("started", flush=True)
off = dict(tol=0.0, xtol_rel=0.0, ftol_rel=0.0)
mpi_cases.minimize(evaluate, x0, xmin, xmax, comm=comm, maxiter=100000, callback=give_up, **off)
print("ended by itself", flush=True)
"""


def test_sigint_to_mpiexec_ends_every_rank(tmp_path):
    script = tmp_path / "slow.py"
    script.write_text(SLOW_RUN)
    path = os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")])
    env = dict(os.environ, PYTHONPATH=path)
    env.setdefault("MPIR_CVAR_ENABLE_HEAVY_YIELD", "1")
    command = mpiexec_command(2) + [sys.executable, "-m", "mpi4py", str(script)]
    process = subprocess.Popen(
        command,
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,
    )
    try:
        lines = []
        while not any("started" in line for line in lines):  # past any launcher's notes
            line = process.stdout.readline()
            assert line, f"the ranks ended before they started: {lines}"
            lines.append(line.strip())
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        output, _ = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the ranks still ran 60 s after SIGINT to mpiexec")
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
    assert process.returncode != 0 and "ended by itself" not in output
