"""The BLAS the interior-point solver runs on: one OpenBLAS, the one threadpoolctl
lists and controls, held at one thread while a solve runs and given back its
thread count afterwards. From a wheel that is the OpenBLAS the wheel bundles
under a hashed file name, which the solver finds by the address of its dsyrk_,
not by the name. Where the solver must run on OpenBLAS (a wheel:
ASYMOPT_REQUIRE_OPENBLAS=1), nothing here is skipped."""

import os
import threading
import time

import asymopt_ipm
import pytest
from test_ipm import as_csr, solve, sparse_case

REQUIRED = os.environ.get("ASYMOPT_REQUIRE_OPENBLAS") == "1"
if REQUIRED:
    import threadpoolctl
else:
    threadpoolctl = pytest.importorskip("threadpoolctl")


@pytest.fixture
def solver_blas(monkeypatch):
    """threadpoolctl's controller of the solver's OpenBLAS; OPENBLAS_NUM_THREADS unset
    (with it set, a solve leaves the thread count alone)."""
    monkeypatch.delenv("OPENBLAS_NUM_THREADS", raising=False)
    info = asymopt_ipm.build_info()
    if info["blas_threads"] < 0:
        assert not REQUIRED, f"the solver does not run on OpenBLAS but on {info['blas']!r}"
        pytest.skip("the solver does not run on OpenBLAS here")
    controllers = threadpoolctl.ThreadpoolController().lib_controllers
    same = [c for c in controllers if os.path.samefile(c.filepath, info["blas"])]
    assert len(same) == 1, (info["blas"], [c.filepath for c in controllers])
    # The BLAS libraries installed with asymopt (a wheel's asymopt.libs): at most
    # that one.
    ours = [
        c.filepath
        for c in controllers
        if c.user_api == "blas" and os.path.basename(os.path.dirname(c.filepath)) == "asymopt.libs"
    ]
    assert ours in ([], [same[0].filepath])
    return same[0]


def threads_now():
    return asymopt_ipm.build_info()["blas_threads"]


def test_threadpoolctl_controls_the_solvers_blas(solver_blas):
    before = threads_now()
    assert solver_blas.internal_api == "openblas" and solver_blas.num_threads == before
    controller = threadpoolctl.ThreadpoolController().select(filepath=solver_blas.filepath)
    with controller.limit(limits=2):
        assert threads_now() == 2
    with controller.limit(limits=1):
        assert threads_now() == 1
    assert threads_now() == before


def test_a_solve_holds_the_blas_at_one_thread_and_gives_its_count_back(solver_blas):
    s, mask = sparse_case(60, 240, seed=4)
    p, q = as_csr(s, mask, "p"), as_csr(s, mask, "q")
    controller = threadpoolctl.ThreadpoolController().select(filepath=solver_blas.filepath)
    stop = threading.Event()
    statuses = []

    def solves():
        while not stop.is_set():
            statuses.append(solve(s, p=p, q=q).status)
            statuses.append(solve(s).status)

    with controller.limit(limits=2):
        # The solve lets go of the interpreter lock: the count is read from here
        # while solves run in another thread, until a read falls inside one.
        worker = threading.Thread(target=solves)
        worker.start()
        seen = set()
        deadline = time.monotonic() + 60
        try:
            while 1 not in seen and time.monotonic() < deadline and worker.is_alive():
                seen.add(threads_now())
        finally:
            stop.set()
            worker.join()
        assert 1 in seen and seen <= {1, 2}
        assert threads_now() == 2
    assert statuses and set(statuses) == {0}
