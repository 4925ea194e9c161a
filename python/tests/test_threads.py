"""Calls from several Python threads, each on arrays of its own, give the
same bits as the same calls made one after another: the routines keep no
state and the binding shares nothing writable between calls. Runs on CPython
2.7 too (2.7 syntax)."""

import sys
import threading

import asymopt
import numpy as np
import pytest
from conftest import make_args, positional

THREADS = 4
ROUNDS = 25
# The whole MMA step, the dual solver on its own, the line search and the
# factorization: the routines with the most work arrays and local state.
ROUTINES = ["mmasub", "maxim", "subspa", "linese", "gensub", "ldlfac"]


def job(routine, seed):
    """A fresh, valid argument set: problem sizes and values vary with seed."""
    m, n = 1 + seed % 4, 2 + seed % 7
    return make_args(routine, m=m, n=n, seed=seed)


def run(routine, args):
    """One call on fresh copies of the arrays; returns them after the call."""
    work = {
        k: (np.array(v, copy=True) if isinstance(v, np.ndarray) else v) for k, v in args.items()
    }
    getattr(asymopt.mma, routine)(*positional(routine, work))
    return {k: v for k, v in work.items() if isinstance(v, np.ndarray)}


def as_bits(arrays):
    return {k: v.view(np.uint64) if v.dtype.kind == "f" else v for k, v in arrays.items()}


@pytest.fixture
def fast_switching():
    """Switch threads as often as the interpreter allows, so that calls
    interleave as much as they can (2.7 counts bytecodes, 3 measures time)."""
    if hasattr(sys, "setswitchinterval"):
        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        yield
        sys.setswitchinterval(old)
    else:
        old = sys.getcheckinterval()
        sys.setcheckinterval(1)
        yield
        sys.setcheckinterval(old)


@pytest.mark.parametrize("routine", ROUTINES)
def test_threads_match_sequential_calls(routine, fast_switching, capfd):
    jobs = [[job(routine, seed=100 * t + r) for r in range(ROUNDS)] for t in range(THREADS)]
    expected = [[as_bits(run(routine, args)) for args in thread_jobs] for thread_jobs in jobs]

    results = [[None] * ROUNDS for _ in range(THREADS)]
    errors = []
    start = threading.Event()  # set once every thread has been started

    def worker(t):
        try:
            start.wait()
            for r, args in enumerate(jobs[t]):
                results[t][r] = as_bits(run(routine, args))
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    start.set()
    for th in threads:
        th.join()
    capfd.readouterr()  # warning lines of subspa, if any

    assert errors == []
    for t in range(THREADS):
        for r in range(ROUNDS):
            got, want = results[t][r], expected[t][r]
            assert got.keys() == want.keys()
            for name in want:
                assert np.array_equal(got[name], want[name]), (
                    "{}: thread {}, call {}, array {}".format(routine, t, r, name)
                )
