"""check_gradients: wrong entries found and named, right ones passed, at every size and split."""

import os

import numpy as np
import pytest
from asymopt_driver import check_gradients

sparse = pytest.importorskip("scipy.sparse")

X = np.array([0.5, 1.0, 2.0, 1.5])


def right(x):
    """Two constraints with every kind of term; the gradients are right."""
    fval = [x @ x - 1.0, x[0] * x[2] + np.sin(x[3])]
    dfdx = [2.0 * x, [x[2], 0.0, x[0], np.cos(x[3])]]
    return float(np.exp(x[1]) + x[0] ** 3), [3 * x[0] ** 2, np.exp(x[1]), 0.0, 0.0], fval, dfdx


def with_gradients(change):
    """``right`` with its gradients (df0dx, dfdx) passed through ``change``."""

    def evaluate(x):
        f0, df0dx, fval, dfdx = right(x)
        df0dx, dfdx = change(np.array(df0dx), np.array(dfdx))
        return f0, df0dx, fval, dfdx

    return evaluate


def sign_flipped(df0dx, dfdx):
    dfdx[1, 2] = -dfdx[1, 2]
    return df0dx, dfdx


def sparse_without_a_term(df0dx, dfdx):
    dfdx[1, 3] = 0.0  # cos(x3) left out, and so not stored in the pattern
    return df0dx, sparse.csr_matrix(dfdx)


# Each fault and the entries the report must name: wrong (in the gradients
# given) and missing (outside a sparse pattern), as (row, column).
FAULTS = {
    "right": (lambda g, d: (g, d), [], []),
    "right_sparse": (lambda g, d: (g, sparse.csr_matrix(d)), [], []),
    "sign_flipped": (sign_flipped, [(2, 2)], []),
    "objective_doubled": (lambda g, d: (2.0 * g, d), [(0, 0), (0, 1)], []),
    "sparse_term_left_out": (sparse_without_a_term, [], [(2, 3)]),
}


@pytest.mark.parametrize("name", FAULTS)
def test_the_wrong_entries_are_named(name):
    change, wrong, missing = FAULTS[name]
    report = check_gradients(with_gradients(change), X)
    assert sorted((e.row, e.column) for e in report.wrong) == wrong
    assert sorted((e.row, e.column) for e in report.missing) == missing
    assert report.ok == (not wrong and not missing)
    # The random directions see every fault too, whatever the columns checked.
    assert report.direction_wrong.any() == (not report.ok)
    text = str(report)
    for row, column in wrong + missing:
        assert f"({report.rows[row]}, {column})" in text
    assert text.endswith("OK: the gradients match their functions." if report.ok else "NOT OK.")
    # 1 + (2 per column + 2 per direction) per step.
    assert report.nfev == 1 + 3 * (2 * 4 + 2 * 2)


def test_a_right_entry_passes_at_its_best_step():
    # A large constant makes the rounding error of the smallest step large
    # (about 1e8 * 2e-16 / 1e-8 = 2): the entry is right at the larger steps.
    def evaluate(x):
        return 1e8 + float(x @ x), 2.0 * x, None, None

    report = check_gradients(evaluate, X)
    assert report.ok, str(report)
    smallest = report.steps.index(1e-8)
    assert np.abs(report.central[smallest, 0] - 2.0 * X).max() > 1e-2
    assert report.worst(0, 1)[0].step != 1e-8


def test_steps_stay_in_the_box():
    seen = []

    def evaluate(x):
        seen.append(x.copy())
        f0, df0dx, fval, dfdx = right(x)
        return f0, df0dx, fval, dfdx

    lower, upper = np.zeros(4), np.array([0.5, 5.0, 5.0, 1.5])  # x0 and x3 on their upper bound
    report = check_gradients(evaluate, X, lower, upper)
    assert report.ok, str(report)
    seen = np.array(seen)
    assert (seen >= lower).all() and (seen <= upper).all()
    # On the bound the central difference is the backward one.
    np.testing.assert_array_equal(report.central[:, :, 0], report.forward[:, :, 0])


def test_large_n_is_checked_along_directions_and_in_the_columns_asked():
    n, bad = 1000, 777

    def evaluate(x):
        g = 2.0 * x
        g[bad] *= 1.01
        return float(x.sum()), np.ones(n), [x @ x], g[np.newaxis]

    x = np.linspace(0.5, 1.5, n)
    cheap = check_gradients(evaluate, x)
    assert cheap.columns.size == 0 and cheap.nfev == 1 + 3 * 2 * 2
    assert (
        not cheap.ok and cheap.direction_wrong[:, 1].all() and not cheap.direction_wrong[:, 0].any()
    )
    focused = check_gradients(evaluate, x, columns=[3, bad])
    assert [(e.row, e.column) for e in focused.wrong] == [(1, bad)]


@pytest.mark.parametrize(
    "options, words",
    [
        (dict(steps=()), "steps must be numbers > 0"),
        (dict(steps=(1e-6, 0.0)), "steps must be numbers > 0"),
        (dict(directions=-1), "directions must be an integer >= 0"),
        (dict(rtol=np.nan), "rtol must be a number >= 0"),
        (dict(columns=[4]), r"columns must be indices in \[0, 4\)"),
    ],
)
def test_bad_options_are_refused(options, words):
    with pytest.raises(ValueError, match=words):
        check_gradients(right, X, **options)


def test_a_wrong_shape_names_the_checked_design():
    with pytest.raises(ValueError, match=r"dfdx of shape \(2, 3\) at the checked design"):
        check_gradients(lambda x: right(x)[:3] + (np.zeros((2, 3)),), X)


RANKS_SCRIPT = """
import sys
import numpy as np
from mpi4py import MPI
from asymopt_driver import check_gradients
from asymopt_driver.distributed import global_sums, split

comm = MPI.COMM_WORLD
n, bad = 11, 7
cols = split(n, comm.size, comm.rank)
start, stop = cols.start, cols.stop
t = np.arange(n, dtype=float)[start:stop] / n

def evaluate(x):
    f0, g = global_sums([(x - t) ** 2, x ** 3], comm)
    dg = 3.0 * x ** 2
    if start <= bad < stop:
        dg[bad - start] *= -1.0
    return f0, 2.0 * (x - t), [g], dg[np.newaxis]

report = check_gradients(evaluate, 0.5 + t, comm=comm)
wrong = np.array([(e.row, e.column) for e in report.wrong], dtype=np.int64).reshape(-1, 2)
np.savez(sys.argv[1] + f".{comm.rank}.npz", size=comm.size, ok=report.ok, wrong=wrong,
         columns=report.columns, direction_abs_error=report.direction_abs_error, nfev=report.nfev)
"""


def test_each_rank_checks_its_slice(tmp_path):
    if os.environ.get("ASYMOPT_REQUIRE_MPI") != "1":
        pytest.importorskip("mpi4py")
    from asymopt_driver.distributed import split
    from mpi_launch import launch, read_ranks

    script = tmp_path / "ranks.py"
    script.write_text(RANKS_SCRIPT)
    launch(3, [script, tmp_path / "report"], tmp_path)
    ranks = read_ranks(tmp_path / "report", 3)
    for rank, got in enumerate(ranks):
        cols = split(11, 3, rank)
        start, stop = cols.start, cols.stop
        assert got["columns"].tolist() == list(range(start, stop))
        assert not got["ok"] and got["nfev"] == ranks[0]["nfev"]
        assert got["wrong"].tolist() == ([[1, 7]] if start <= 7 < stop else [])
        np.testing.assert_array_equal(got["direction_abs_error"], ranks[0]["direction_abs_error"])
