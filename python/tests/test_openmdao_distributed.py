"""MMADriver with distributed design variables on 1, 2 and 3 ranks, compared bit for bit.

OpenMDAO's MPI runs need petsc4py and mpi4py of one MPI library; the test
command runs this file from a virtual environment of its own that has them
(Open MPI's; the step "openmdao distributed" of tools/test.sh makes it).
Every run starts its ranks with mpiexec (``openmdao_distributed_cases.py``
runs there) under a timeout, and is compared with the same model solved in
this process, where OpenMDAO runs without MPI (and says so in a warning).
"""

import os
import pathlib

import numpy as np
import pytest

if os.environ.get("ASYMOPT_REQUIRE_OPENMDAO_MPI") == "1":
    import mpi4py  # noqa: F401 - the test command requires OpenMDAO's MPI stack
    import openmdao  # noqa: F401
    import petsc4py  # noqa: F401
else:
    pytest.importorskip("openmdao")
    pytest.importorskip("mpi4py")
    pytest.importorskip("petsc4py")

import mpi_launch  # noqa: E402
import openmdao_distributed_cases as cases  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent

pytestmark = pytest.mark.filterwarnings("ignore:.*Component contains distributed variables")


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    """OpenMDAO writes a folder of outputs per problem into the working directory."""
    monkeypatch.chdir(tmp_path)


def launch(nprocs, arguments, tmp_path):
    """Run ``python arguments`` on nprocs ranks of the MPI library that ASYMOPT_MPIEXEC names."""
    env = dict(os.environ, OPENMDAO_REPORTS="0")
    return mpi_launch.launch(
        nprocs, arguments, tmp_path, env=env, mpiexec=os.environ.get("ASYMOPT_MPIEXEC") or None
    )


def run_ranks(nprocs, case, tmp_path):
    """What each rank of a run of the case on nprocs ranks wrote."""
    out = tmp_path / case
    launch(nprocs, [HERE / "openmdao_distributed_cases.py", case, out], tmp_path)
    return mpi_launch.read_ranks(out, nprocs)


SERIAL = {}


def serial_run(case):
    if case not in SERIAL:
        SERIAL[case] = cases.run(case)[1]
    return SERIAL[case]


def bits(value):
    return np.asarray(value, dtype=np.float64).view(np.uint64)


def optimum(case):
    """The solution in driver scaling, from the KKT conditions.

    x_i = clip(t_i - lam/2, 0, 1) (and w = clip(1 - lam/2, 0, 3)) with the
    multiplier lam > 0 that makes the constraint active, found by bisection.
    """
    t = 0.1 + 0.8 * np.arange(cases.N) / (cases.N - 1)

    def design(lam):
        x = np.clip(t - lam / 2, 0.0, 1.0)
        w = np.clip([1.0 - lam / 2], 0.0, 3.0) if case == "mixed" else np.zeros(0)
        return x, w

    low, high = 0.0, 10.0
    for _ in range(200):
        lam = (low + high) / 2
        x, w = design(lam)
        low, high = (lam, high) if x.sum() + w.sum() > cases.LIMIT[case] else (low, lam)
    x, w = design(low)
    return np.concatenate([x / 2.0, w]), low  # x has ref=2


@pytest.mark.parametrize("case", ["distributed", "mixed"])
def test_reaches_the_kkt_point(case):
    result = serial_run(case)
    design, lam = optimum(case)
    assert result.success
    np.testing.assert_allclose(result.x, design, atol=1e-7)
    np.testing.assert_allclose(result.ulam, [lam], rtol=1e-6)


@pytest.mark.parametrize("nprocs", [1, 2, 3])
@pytest.mark.parametrize("case", ["distributed", "mixed"])
def test_same_bits_on_any_number_of_ranks(case, nprocs, tmp_path):
    serial = serial_run(case)
    ranks = run_ranks(nprocs, case, tmp_path)
    # Each rank's slice: its entries of x, then on rank 0 the non-distributed w.
    counts = [int(r["count"]) for r in ranks]
    replicated = 1 if case == "mixed" else 0
    assert [r["x"].shape[0] for r in ranks] == [counts[0] + replicated] + counts[1:]
    x = np.concatenate([r["x"][: int(r["count"])] for r in ranks] + [ranks[0]["x"][counts[0] :]])
    np.testing.assert_array_equal(bits(x), bits(serial.x))
    for r in ranks:
        for key in ("fun", "constr", "ulam", "kkt"):
            np.testing.assert_array_equal(bits(r[key]), bits(getattr(serial, key)))
        assert (int(r["nit"]), int(r["nfev"]), str(r["message"])) == (
            serial.nit,
            serial.nfev,
            serial.message,
        )
        assert bool(r["success"])
        # The model holds the result: its entries of x, unscaled (ref=2).
        np.testing.assert_array_equal(r["x_model"], 2.0 * r["x"][: int(r["count"])])


@pytest.mark.parametrize(
    "case, message",
    [
        ("distributed-constraint", "the objective and constraints must be non-distributed outputs"),
        # Only the last rank's entries are outside: every rank raises, naming x.
        ("outside-bounds", "initial conditions are out of their specified bounds: x."),
    ],
)
def test_set_up_refused_on_every_rank(case, message, tmp_path):
    output = launch(2, [HERE / "openmdao_distributed_cases.py", case, "-"], tmp_path)
    assert output.count(message) == 2
    assert f"{case} stopped on rank 0" in output and f"{case} stopped on rank 1" in output
