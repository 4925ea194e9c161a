"""The design vector split over MPI ranks: the same bits for any split, faults, resume.

Every test starts its ranks with mpiexec (``mpi_cases.py`` runs there) under a
timeout, so a rank left waiting in a collective fails the test instead of
hanging it, and compares what the ranks wrote with a serial run in this
process.
"""

import json
import os
import pathlib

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
EXAMPLE = HERE.parents[1] / "examples" / "distributed_cantilever.py"


def run_cases(nprocs, cases, tmp_path):
    """Run the cases on nprocs ranks; {case name: [what each rank wrote]}."""
    path = tmp_path / f"cases{nprocs}.json"
    path.write_text(json.dumps(cases))
    launch(nprocs, [HERE / "mpi_cases.py", path, tmp_path], tmp_path)
    return {case["name"]: read_ranks(tmp_path / case["name"], nprocs) for case in cases}


def bits(value):
    return np.asarray(value, dtype=np.float64).view(np.uint64)


def assert_same_bits(a, b):
    np.testing.assert_array_equal(bits(a), bits(b))


def assert_same_run(ranks, serial):
    """Ranks' slices put together and their global values equal the serial run, bit for bit."""
    assert_same_bits(np.concatenate([r["x"] for r in ranks]), serial.x)
    assert_same_bits(np.concatenate([r["jac"] for r in ranks]), serial.jac)
    for r in ranks:
        for key in ("fun", "constr", "ulam"):
            assert_same_bits(r[key], serial[key])
        for key in ("kkt", "xchange"):
            assert_same_bits(r[key], serial.history[key])
        assert (int(r["nit"]), int(r["nfev"]), str(r["message"])) == (
            serial.nit,
            serial.nfev,
            serial.message,
        )


SERIAL = {}


def serial_run(method, **options):
    key = (method, tuple(sorted(options.items())))
    if key not in SERIAL:
        SERIAL[key] = mpi_cases.run(slice(0, mpi_cases.N), method=method, **options)
    return SERIAL[key]


# Splits of the 41 variables: even ones and uneven ones, some with an empty slice.
SPLITS = {
    1: [[41]],
    2: [[21, 20], [41, 0]],
    3: [[14, 14, 13], [0, 30, 11]],
    4: [[11, 10, 10, 10], [3, 0, 30, 8]],
}


@pytest.mark.parametrize("nprocs", sorted(SPLITS))
def test_same_bits_as_serial_exact_run_for_any_split(nprocs, tmp_path):
    cases = [
        dict(name=f"{method}-{k}", counts=counts, options=dict(method=method))
        for method in ("mma", "ccsa", "auto")
        for k, counts in enumerate(SPLITS[nprocs])
    ]
    results = run_cases(nprocs, cases, tmp_path)
    for case in cases:
        serial = serial_run(case["options"]["method"])
        assert serial.status == Status.KKT and serial.nit > 5
        assert_same_run(results[case["name"]], serial)


def test_exact_sums_change_the_bits_of_the_ordered_run():
    # Otherwise the comparison above would not show that the sums are exact.
    exact, ordered = (
        serial_run("ccsa"),
        mpi_cases.run(slice(0, 41), summation="ordered", method="ccsa"),
    )
    assert not np.array_equal(bits(exact.x), bits(ordered.x))
    np.testing.assert_allclose(exact.x, ordered.x, rtol=1e-6)


FAULTS = [
    # (kind, rank, evaluation number, text every rank must report)
    ("raise", 1, 1, "ZeroDivisionError('model solve failed') on rank 1 of 3 at iteration 0"),
    ("raise", 2, 4, "ZeroDivisionError('model solve failed') on rank 2 of 3 at iteration 3"),
    ("nonfinite", 1, 3, "dfdx[1, 29] = nan at iteration 2 on rank 1 of 3"),
    ("mismatch", 0, 5, "evaluate returned fval[1] = "),
    ("outside", 1, 0, "x0[0] = 4.0 lies outside its bounds [0.2, 3.0] (in the slice of rank 1"),
    ("callback", 2, 3, "Stopped by the callback after iteration 3."),
    # Rank 1 cannot write its slice of the checkpoint after iteration 3: the run goes on.
    ("checkpoint", 1, 3, "run.npz.3.1-of-3.npz' failed: IsADirectoryError"),
]


def test_a_fault_on_one_rank_ends_the_run_on_every_rank(tmp_path):
    # The plain step: evaluation k is that of iteration k - 1.
    plain = dict(method="mma")
    cases = [
        dict(name=f"fault{k}", counts=[11, 30, 0], fault=[kind, rank, call], options=plain)
        for k, (kind, rank, call, _) in enumerate(FAULTS)
    ]
    # A folder where rank 1's slice file of iteration 3 would go.
    (tmp_path / "run.npz.3.1-of-3.npz").mkdir()
    cases[-1]["options"] = dict(plain, checkpoint=str(tmp_path / "run.npz"), checkpoint_every=3)
    results = run_cases(3, cases, tmp_path)
    for k, (kind, _, _, text) in enumerate(FAULTS):
        ranks = results[f"fault{k}"]
        if kind in ("nonfinite", "callback", "checkpoint"):
            messages = {str(r["message"]) for r in ranks}
            if kind != "checkpoint":
                status = Status.NONFINITE if kind == "nonfinite" else Status.CALLBACK
                assert {int(r["status"]) for r in ranks} == {status}
        elif kind == "outside":
            messages = {str(r["error"]) for r in ranks}
        elif kind == "raise":
            # The rank that raised re-raises its own exception; the others hear of it.
            culprit = FAULTS[k][1]
            assert str(ranks[culprit]["error"]) == "model solve failed"
            messages = {str(r["error"]) for i, r in enumerate(ranks) if i != culprit}
            assert "the run stopped on all 3 ranks" in next(iter(messages))
        else:
            messages = {str(r["error"]) for r in ranks}
            assert "the run stopped on all 3 ranks" in next(iter(messages))
        assert len(messages) == 1, messages
        assert text in messages.pop()


def test_resume_on_another_number_of_ranks_continues_bit_for_bit(tmp_path):
    # Checkpoints after 6 steps: one written on 2 ranks, one by the serial run.
    sliced, single = str(tmp_path / "ranks.npz"), str(tmp_path / "serial.npz")
    stop = dict(method="ccsa", maxiter=6, checkpoint_every=3)
    run_cases(
        2, [dict(name="first", counts=[20, 21], options=dict(stop, checkpoint=sliced))], tmp_path
    )
    mpi_cases.run(slice(0, 41), **stop, checkpoint=single)
    resumed = [
        dict(name=f"resumed-{k}", counts=[7, 0, 34], options=dict(method="ccsa", resume=path))
        for k, path in enumerate((sliced, single))
    ]
    results = run_cases(3, resumed, tmp_path)
    for case in resumed:
        assert_same_run(results[case["name"]], serial_run("ccsa"))
    # The serial run with exact sums continues the checkpoint of the 2 ranks too.
    serial = mpi_cases.run(slice(0, 41), method="ccsa", resume=sliced)
    assert_same_bits(serial.x, serial_run("ccsa").x)
    assert (serial.nit, serial.nfev) == (serial_run("ccsa").nit, serial_run("ccsa").nfev)


def test_distributed_cantilever_reaches_its_closed_form_optimum(tmp_path):
    summary = tmp_path / "cantilever.json"
    launch(2, [EXAMPLE, "--n", "5001", "--json", summary], tmp_path)
    result = json.loads(summary.read_text())
    assert result["ranks"] == 2 and result["n"] == 5001
    assert result["success"], result["message"]
    assert result["objective_error"] < 1e-12
    assert result["design_error"] < 1e-4


@pytest.mark.parametrize(
    ("version", "extra"),
    [
        ("HYDRA build details:\n    Version: 4.2.0", []),
        ("mpiexec (Open MPI) 4.1.4", ["--oversubscribe", "--allow-run-as-root"]),
    ],
)
def test_mpiexec_command_adds_what_open_mpi_needs(version, extra, tmp_path):
    fake = tmp_path / "mpiexec"
    fake.write_text(f"#!/bin/sh\ncat <<'END'\n{version}\nEND\n")
    fake.chmod(0o755)
    command = mpiexec_command(3, str(fake))
    if os.geteuid() != 0:
        extra = [flag for flag in extra if flag != "--allow-run-as-root"]
    assert command == [str(fake), *extra, "-n", "3"]


@pytest.mark.parametrize("order", ["ipm-first", "mpi-first"])
def test_the_sparse_factorization_and_mpi_run_in_one_process(order, tmp_path):
    """The sparse factorization's sequential library carries stand-ins for MPI
    functions; in ranks that also run MPI (mpi4py), loaded before or after
    MPI starts, the solver gives a serial solve's bits and MPI's collectives
    still work."""
    import mpi_factorization

    nprocs = 2
    launch(nprocs, [HERE / "mpi_factorization.py", order, tmp_path], tmp_path)
    serial = mpi_factorization.solve()
    assert serial.status == 0
    for r in read_ranks(tmp_path / order, nprocs):
        assert list(r["status"]) == [0, 0]
        assert_same_bits(r["x_after"], serial.x)
        if order == "ipm-first":
            assert_same_bits(r["x_before"], serial.x)
        assert int(r["total"]) == nprocs * (nprocs + 1) // 2
