"""asymopt_dist's ordered entries and limit_hits: asymopt.mma's bits, and the
subspace iterations that end on their limit counted instead of printed."""

import asymopt
import asymopt_dist
import numpy as np
import pytest
from test_dist_step import STEP_ARGS, random_state, sliced

WARNING = " WARNING IN SUBROUTINE SUBSPA\n"
MAXIM_ARGS = "iyfree gradf dsrch hessf xmma y ulam uu xlow xupp alfa beta a b c p_mma q p0 q0"
GENSUB_ARGS = "df0dx fmax fval dfdx p_mma q b p0 q0 xlow xupp".split()


def warning_lines(out):
    assert out == WARNING * out.count(WARNING)
    return out.count(WARNING)


def mma_step(s, m, geps):
    head, tail = STEP_ARGS
    args = [s[k] for k in head[:15]] + [0.0, s["ulam"], s["f0val"]]
    asymopt.mma.mmasub(5, m, len(s["xval"]), geps, *args, *[s[k] for k in tail])


def mma_maxim(s, m, geps):
    names = MAXIM_ARGS.split()
    asymopt.mma.maxim(m, len(s["xmma"]), geps, *[s[k] for k in names[:6]], 0.0,
                      *[s[k] for k in names[6:]])  # fmt: skip


def dist_step(entry, s, m, geps, **kw):
    head, tail = STEP_ARGS
    return entry(5, m, geps, *[s[k] for k in head], s["f0val"], *[s[k] for k in tail], **kw)


def dist_maxim(entry, s, m, geps, **kw):
    return entry(m, geps, *[s[k] for k in MAXIM_ARGS.split()], **kw)


ROUTINES = {
    "mmasub": (mma_step, dist_step, asymopt_dist.ordered_mmasub, asymopt_dist.mmasub),
    "maxim": (mma_maxim, dist_maxim, asymopt_dist.ordered_maxim, asymopt_dist.maxim),
}


def subproblem_state(m, n, seed):
    """A state whose subproblem arrays are those of one step (for maxim)."""
    s = random_state(np.random.default_rng(seed), m, n)
    mma_step(s, m, 1e-9)
    return s


def same(a, b):
    for name, value in a.items():
        if name != "f0val":
            assert value.tobytes() == b[name].tobytes(), name


# A tolerance far below the rounding of the dual gradient keeps the subspace
# iteration going until its limit; 1e-7 lets it converge.
CASES = [(1, 30, 1e-300, True), (4, 50, 1e-300, True), (3, 40, 1e-7, False)]


@pytest.mark.parametrize(("m", "n", "geps", "hits"), CASES)
@pytest.mark.parametrize("routine", ["mmasub", "maxim"])
def test_counted_not_printed_and_the_same_bits(capfd, routine, m, n, geps, hits):
    reference, call, ordered, exact = ROUTINES[routine]
    start = subproblem_state(m, n, 10 * m + n)
    capfd.readouterr()

    printing = sliced(start, m, 0, n)
    reference(printing, m, geps)
    lines = warning_lines(capfd.readouterr().out)
    assert (lines > 0) == hits

    counted = sliced(start, m, 0, n)
    count = np.full(2, -7, dtype=np.int64)
    z = call(ordered, counted, m, geps, limit_hits=count)
    assert capfd.readouterr().out == ""
    assert count.tolist() == [lines, -7]  # element 0 set, the rest untouched
    same(counted, printing)

    silent_default = sliced(start, m, 0, n)
    assert call(ordered, silent_default, m, geps) == z
    assert warning_lines(capfd.readouterr().out) == lines
    same(silent_default, printing)

    exact_printing = sliced(start, m, 0, n)
    z_exact = call(exact, exact_printing, m, geps, reduce=None)
    exact_lines = warning_lines(capfd.readouterr().out)
    assert (exact_lines > 0) == hits
    exact_counted = sliced(start, m, 0, n)
    assert call(exact, exact_counted, m, geps, limit_hits=count) == z_exact
    assert capfd.readouterr().out == ""
    assert count[0] == exact_lines
    same(exact_counted, exact_printing)


def test_ordered_gensub_is_gensub_and_returns_r0():
    m, n = 3, 25
    s = random_state(np.random.default_rng(5), m, n)
    asympt_args = "xval xmin xmax xold1 xold2 xlow xupp alfa beta".split()
    asymopt.mma.asympt(1, m, n, *[s[k] for k in asympt_args])
    reference = sliced(s, m, 0, n)
    head = [s["xval"], s["xmin"], s["xmax"], s["f0val"]]
    tail = [reference[k] for k in GENSUB_ARGS[:9]] + [0.0, reference["xlow"], reference["xupp"]]
    asymopt.mma.gensub(m, n, *head, *tail)
    r0 = asymopt_dist.ordered_gensub(m, s["xval"], s["f0val"], *[s[k] for k in GENSUB_ARGS])
    same(s, reference)
    # The core's r0: f0val less each variable's two terms, in ascending order.
    expected = s["f0val"]
    for j in range(n):
        expected -= s["p0"][j] / (s["xupp"][j] - s["xval"][j])
        expected -= s["q0"][j] / (s["xval"][j] - s["xlow"][j])
    assert r0 == expected


@pytest.mark.parametrize(
    ("value", "error"),
    [
        (np.zeros(1), TypeError),
        (np.zeros(0, dtype=np.int64), ValueError),
        ([0], TypeError),
        (np.zeros(1, dtype=np.int32), TypeError),
    ],
)
@pytest.mark.parametrize("entry", [asymopt_dist.ordered_maxim, asymopt_dist.maxim])
def test_bad_limit_hits_raise_before_the_core_runs(entry, value, error):
    s = subproblem_state(2, 5, 1)
    before = s["ulam"].copy()
    with pytest.raises(error, match="limit_hits"):
        dist_maxim(entry, s, 2, 1e-9, limit_hits=value)
    assert s["ulam"].tobytes() == before.tobytes()


def test_read_only_limit_hits_and_reduce_are_refused():
    s = subproblem_state(1, 4, 2)
    count = np.zeros(1, dtype=np.int64)
    count.flags.writeable = False
    with pytest.raises(TypeError, match="limit_hits"):
        dist_maxim(asymopt_dist.ordered_maxim, s, 1, 1e-9, limit_hits=count)
    with pytest.raises(TypeError, match="reduce"):
        dist_maxim(asymopt_dist.ordered_maxim, s, 1, 1e-9, reduce=None)
