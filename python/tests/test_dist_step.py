"""asymopt_dist.mmasub, gensub and maxim: the same bits for any split of the
design variables over ranks, close to asymopt.mma's step, errors of reduce
passed through, arguments checked before the core runs."""

import sys

import asymopt
import asymopt_dist
import numpy as np
import pytest
from thread_ranks import ThreadRanks, random_cuts

N_ARRAYS = ("xval", "xmma", "xmin", "xmax", "xold1", "xold2", "xlow", "xupp", "alfa", "beta")
N_ARRAYS += ("df0dx", "p0", "q0")
MN_ARRAYS = ("dfdx", "p_mma", "q")
M_ARRAYS = ("a", "b", "c", "y", "ulam", "fval", "fmax", "uu", "gradf", "dsrch")
STEP_ARGS = (
    "iyfree xval xmma xmin xmax xold1 xold2 xlow xupp alfa beta a b c y ulam".split(),
    "fval fmax df0dx dfdx p_mma q p0 q0 uu gradf dsrch hessf".split(),
)


def random_state(rng, m, n):
    s = {name: np.zeros(n) for name in N_ARRAYS}
    s.update({name: np.zeros(m) for name in M_ARRAYS})
    s.update({name: np.zeros(m * n) for name in MN_ARRAYS})
    s["hessf"] = np.zeros(m * (m + 1) // 2)
    s["iyfree"] = np.zeros(m, dtype=np.int64)
    s["xmin"][:] = rng.uniform(-2, 1, n)
    s["xmax"][:] = s["xmin"] + rng.uniform(0.1, 3, n)
    for name in ("xval", "xold1", "xold2"):
        s[name][:] = rng.uniform(s["xmin"], s["xmax"])
    s["df0dx"][:] = rng.uniform(-2, 2, n)
    s["dfdx"][:] = rng.uniform(-2, 2, m * n)
    s["fval"][:] = rng.uniform(0, 2, m) * n
    s["fmax"][:] = rng.uniform(-1, 1, m)
    s["c"][:] = rng.uniform(1, 100, m)
    s["a"][:] = np.where(rng.random(m) < 0.3, rng.uniform(0, 1, m), 0.0)
    s["f0val"] = rng.uniform(-3, 3)
    return s


def sliced(s, m, lo, hi):
    out = {
        k: (v[lo:hi].copy() if k in N_ARRAYS else v.copy()) for k, v in s.items() if k != "f0val"
    }
    for name in MN_ARRAYS:
        out[name] = s[name][lo * m : hi * m].copy()
    out["f0val"] = s["f0val"]
    return out


def dist_step(s, iteration, m, reduce=None):
    head, tail = STEP_ARGS
    return asymopt_dist.mmasub(
        iteration,
        m,
        1e-9,
        *[s[k] for k in head],
        s["f0val"],
        *[s[k] for k in tail],
        reduce=reduce,
    )


def serial_step(s, iteration, m):
    head, tail = STEP_ARGS
    n = len(s["xval"])
    asymopt.mma.mmasub(
        iteration,
        m,
        n,
        1e-9,
        *[s[k] for k in head[:15]],
        0.0,
        s["ulam"],
        s["f0val"],
        *[s[k] for k in tail],
    )


@pytest.mark.parametrize(("m", "n"), [(1, 300), (3, 57), (0, 9), (2, 0)])
@pytest.mark.parametrize("parts", [1, 2, 3, 4])
def test_same_bits_for_any_split(m, n, parts):
    rng = np.random.default_rng(100 * m + n + parts)
    start = random_state(rng, m, n)
    whole = sliced(start, m, 0, n)
    z = dist_step(whole, 1, m)
    cuts = random_cuts(rng, n, parts)
    ranks = ThreadRanks(parts)

    def body(rank, reduce):
        mine = sliced(start, m, cuts[rank], cuts[rank + 1])
        return mine, dist_step(mine, 1, m, reduce)

    for rank, (mine, z_rank) in enumerate(ranks.run(body)):
        assert z_rank == z
        expected = sliced(whole, m, cuts[rank], cuts[rank + 1])
        for name, value in expected.items():
            if name != "f0val":
                assert value.tobytes() == mine[name].tobytes(), (rank, name)
    assert len(set(ranks.calls)) == 1


def test_close_to_the_ordered_step():
    rng = np.random.default_rng(3)
    m, n = 4, 200
    exact = random_state(rng, m, n)
    ordered = sliced(exact, m, 0, n)
    dist_step(exact, 1, m)
    serial_step(ordered, 1, m)
    np.testing.assert_allclose(exact["xmma"], ordered["xmma"], rtol=0, atol=1e-9)
    np.testing.assert_allclose(exact["b"], ordered["b"], rtol=1e-13)


def test_gensub_and_maxim_make_the_step():
    """gensub then maxim on the asymptotes of the step give the step's bits."""
    rng = np.random.default_rng(8)
    m, n = 2, 30
    s = random_state(rng, m, n)
    step = sliced(s, m, 0, n)
    z = dist_step(step, 1, m)
    asymopt.mma.asympt(1, m, n, *[s[k] for k in ("xval", "xmin", "xmax", "xold1", "xold2")],
                       *[s[k] for k in ("xlow", "xupp", "alfa", "beta")])  # fmt: skip
    rest = "df0dx fmax fval dfdx p_mma q b p0 q0 xlow xupp".split()
    r0 = asymopt_dist.gensub(m, s["xval"], s["f0val"], *[s[k] for k in rest])
    assert np.isfinite(r0)
    z2 = asymopt_dist.maxim(
        m, 1e-9,
        *[s[k] for k in ("iyfree", "gradf", "dsrch", "hessf", "xmma", "y", "ulam", "uu", "xlow")],
        *[s[k] for k in ("xupp", "alfa", "beta", "a", "b", "c", "p_mma", "q", "p0", "q0")],
    )  # fmt: skip
    assert z2 == z
    for name in ("xmma", "ulam", "b", "p0", "q"):
        assert s[name].tobytes() == step[name].tobytes(), name


class Lost(Exception):
    pass


@pytest.mark.parametrize("fail_at", [1, 2, 5])
def test_reduce_exception_propagates_and_ends_the_step(fail_at):
    rng = np.random.default_rng(4)
    s = random_state(rng, 2, 40)
    calls = []

    def reduce(buf):
        calls.append(len(buf))
        if len(calls) == fail_at:
            raise Lost("rank 3 is gone")

    with pytest.raises(Lost, match="rank 3 is gone"):
        dist_step(s, 1, 2, reduce)
    assert len(calls) == fail_at


def test_one_reduction_per_point_holds_every_accumulator():
    """The subproblem's first reduction carries b and r0; later ones the
    gradient, with the packed Hessian batched in whenever it is formed."""
    rng = np.random.default_rng(6)
    m = 3
    s = random_state(rng, m, 80)
    sizes = []
    dist_step(s, 1, m, lambda buf: sizes.append(len(buf) // asymopt_dist.WORDS))
    assert sizes[0] == m + 1
    assert set(sizes[1:]) <= {m, m + m * (m + 1) // 2}


@pytest.mark.parametrize(
    ("name", "value", "error"),
    [
        ("xval", np.zeros(5, dtype=np.float32), TypeError),
        ("xmma", np.zeros(10)[::2], TypeError),
        ("iyfree", np.zeros(2), TypeError),
        ("b", [0.0, 0.0], TypeError),
        ("ulam", np.zeros(1), ValueError),
        ("hessf", np.zeros(2), ValueError),
        ("dfdx", np.zeros(9), ValueError),
    ],
)
def test_bad_arguments_raise_before_the_core_runs(name, value, error):
    s = random_state(np.random.default_rng(1), 2, 5)
    s[name] = value
    before = s["xmma"].copy()
    with pytest.raises(error, match=name):
        dist_step(s, 1, 2)
    assert s["xmma"].tobytes() == before.tobytes()


def test_read_only_output_is_refused():
    s = random_state(np.random.default_rng(1), 1, 3)
    s["p0"].flags.writeable = False
    with pytest.raises(TypeError, match="p0"):
        dist_step(s, 1, 1)


def test_no_reference_leaks():
    s = random_state(np.random.default_rng(2), 2, 20)

    def reduce(buf):
        pass

    counts = (sys.getrefcount(reduce), sys.getrefcount(s["xval"]))
    for _ in range(200):
        dist_step(s, 1, 2, reduce)
    assert (sys.getrefcount(reduce), sys.getrefcount(s["xval"])) == counts
