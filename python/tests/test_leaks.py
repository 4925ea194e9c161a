"""Thousands of calls, successful and failing, leave the reference counts of
their arguments and the process's memory where they were. Runs on CPython 2.7
too (2.7 syntax), where the traced memory is not available and the resident
size is checked alone."""

import gc
import sys

try:
    import tracemalloc
except ImportError:  # CPython 2.7
    tracemalloc = None

import asymopt
import numpy as np
import pytest
from conftest import make_args, positional

CALLS = 2000


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def mixed_args():
    """mmasub with in-place arrays, copies (float32, list, big-endian,
    strided) and scalars of several types."""
    args = make_args("mmasub", m=3, n=40)
    args["xval"] = args["xval"].astype(np.float32)
    args["xmin"] = list(args["xmin"])
    args["xmax"] = args["xmax"].astype(">f8")
    args["dfdx"] = np.repeat(args["dfdx"], 2)[::2]
    args["geps"] = "1e-6"
    args["f0val"] = [1.25]
    args["m_mma"] = 3.0
    return args


def failing_calls(args):
    """One call per failure kind: parser, scalar, NumPy, shape, length."""

    def with_arg(name, value):
        return dict(args, **{name: value})

    return [
        ((), {k: v for k, v in args.items() if k != "hessf"}, TypeError),
        ((), with_arg("z", "letters"), ValueError),
        ((), with_arg("iter", [2**70]), OverflowError),
        ((), with_arg("n", 2**70), OverflowError),
        ((), with_arg("q0", "letters"), ValueError),
        ((), with_arg("hessf", np.zeros((0, 2))), Exception),
        ((), with_arg("hessf", np.zeros(1)), Exception),
    ]


def run(args, failures, count):
    mmasub = asymopt.mma.mmasub
    for i in range(count):
        mmasub(*positional("mmasub", args))
        pos, kw, cls = failures[i % len(failures)]
        with pytest.raises(cls):
            mmasub(*pos, **kw)


def test_reference_counts_unchanged(capfd):
    args = mixed_args()
    failures = failing_calls(args)
    objects = list(args.values()) + [asymopt.mma, asymopt.mma.mmasub]
    run(args, failures, 50)
    gc.collect()
    # Kept in an array, not a list: a list of the counts would itself hold a
    # reference to any small int among the arguments whose value equals a count.
    before = np.array([sys.getrefcount(o) for o in objects])
    run(args, failures, CALLS)
    gc.collect()
    after = np.array([sys.getrefcount(o) for o in objects])
    assert after.tolist() == before.tolist()
    capfd.readouterr()


def test_memory_flat(capfd):
    args = mixed_args()
    # Large copies make a leak of one temporary array per call show at once.
    args["uu"] = np.zeros(20000, dtype=np.float32)
    failures = failing_calls(args)
    run(args, failures, 200)
    gc.collect()
    traced = tracemalloc is not None
    if traced:
        tracemalloc.start()
    try:
        run(args, failures, 200)
        gc.collect()
        traced_before = tracemalloc.get_traced_memory()[0] if traced else 0
        rss_before = rss_bytes()
        run(args, failures, CALLS)
        gc.collect()
        traced_after = tracemalloc.get_traced_memory()[0] if traced else 0
        rss_after = rss_bytes()
    finally:
        if traced:
            tracemalloc.stop()
    # 2000 leaked copies of uu would be 160 MB; allow allocator noise.
    assert traced_after - traced_before < 64 * 1024
    assert rss_after - rss_before < 4 * 1024 * 1024
    capfd.readouterr()
