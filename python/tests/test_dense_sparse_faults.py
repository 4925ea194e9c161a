"""Closed-form problems where a sparse dfdx once solved differently from the dense one, or
where a failed subproblem solve went unseen: each run dense and sparse must reach the
known design and signed multipliers, with the status of a solved run."""

import numpy as np
import pytest
from asymopt_driver import minimize

sparse = pytest.importorskip("scipy.sparse")
pytest.importorskip("asymopt_ipm")


class Case:
    """A problem with a constant sparse Jacobian ``jac`` (plus ``gradients(x)`` for the
    values that change), its start, box, options and exact solution."""

    def __init__(self, objective, jac, values, x0, box, x_star, lam_star, **options):
        self.objective, self.jac, self.values = objective, sparse.csr_matrix(jac), values
        self.x0, self.box, self.options = np.asarray(x0, dtype=float), box, options
        self.x_star, self.lam_star = np.asarray(x_star), np.asarray(lam_star)

    def evaluate(self, form):
        def evaluate(x):
            f0, df0dx = self.objective(x)
            return f0, df0dx, self.values(x), self.jac if form == "sparse" else self.jac.toarray()

        return evaluate


def pairs(count, equalities=False):
    """min sum w_j x_j^2, x_2i + x_2i+1 >= 1 (and = 1 as rows of their own): x_a = w_b/(w_a +
    w_b), lambda = -2 w_a w_b/(w_a + w_b) on the binding rows (a lower limit: negative)."""
    n = 2 * count
    w = np.random.default_rng(0).uniform(1.0, 3.0, n)
    jac = sparse.csr_matrix((np.ones(n), (np.repeat(np.arange(count), 2), np.arange(n))))
    wa, wb = w[0::2], w[1::2]
    x_star = np.ravel(np.column_stack((wb, wa)) / (wa + wb)[:, np.newaxis])
    lam = -2.0 * wa * wb / (wa + wb)
    limits = dict(fmin=np.ones(count), fmax=np.full(count, np.inf))
    if equalities:
        jac = sparse.vstack([jac, jac])
        lam = np.concatenate((lam, np.zeros(count)))
        limits = dict(
            fmin=np.r_[np.ones(count), np.full(count, 0.5)],
            fmax=np.r_[np.ones(count), np.full(count, np.inf)],
        )
    matrix = sparse.csr_matrix(jac)
    return Case(
        lambda x: (float(w @ (x * x)), 2.0 * w * x), matrix, lambda x: matrix @ x,
        np.full(n, 0.8), (0.01, 2.0), x_star, lam, **limits,
    )  # fmt: skip


def windows(m):
    """min sum 1/x_j + x_j, windows of 20 variables overlapping by 10 summing to at most 8
    (m odd): x = 0.4 everywhere, lambda alternating 1/0.16 - 1 and 0 along the chain."""
    n = 10 * (m + 1)
    rows = np.repeat(np.arange(m), 20)
    columns = (10 * np.arange(m)[:, np.newaxis] + np.arange(20)).ravel()
    jac = sparse.csr_matrix((np.ones(rows.size), (rows, columns)), shape=(m, n))
    lam = np.where(np.arange(m) % 2 == 0, 1 / 0.16 - 1, 0.0)
    return Case(
        lambda x: (float(np.sum(1 / x + x)), 1 - 1 / (x * x)), jac, lambda x: jac @ x,
        np.full(n, 0.5), (0.01, 1.0), np.full(n, 0.4), lam, fmax=np.full(m, 8.0),
        method="ccsa", tol=1e-7, ftol_rel=0.0, xtol_rel=0.0,
    )  # fmt: skip


def equality_and_range():
    """min (x0-1)^2 + (x1-2)^2 + (x2-0.5)^2, x0 + x1 = 1, 0 <= x2 <= 1: x = (0, 1, 0.5),
    lambda = (2, 0)."""
    target = np.array([1.0, 2.0, 0.5])
    jac = np.array([[1.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    return Case(
        lambda x: (float(np.sum((x - target) ** 2)), 2.0 * (x - target)), jac, lambda x: jac @ x,
        [0.2, 0.1, 0.3], (-3.0, 3.0), [0.0, 1.0, 0.5], [2.0, 0.0], fmin=[1.0, 0.0], fmax=[1.0, 1.0],
    )  # fmt: skip


def empty_row(m=5, k=10, empty=3):
    """min sum w_j (x_j - 1)^2, each block of k variables summing to at most k/2, row
    ``empty`` without entries (a constant constraint -1 <= 0): per block x_j = 1 -
    lambda/(2 w_j) with lambda = (k/2)/sum 1/(2 w_j); the empty row's lambda is 0."""
    n = m * k
    rows = np.repeat(np.arange(m), k)
    w = np.linspace(1.0, 2.0, n)
    jac = sparse.csr_matrix((np.where(rows == empty, 0.0, 1.0), (rows, np.arange(n))))
    jac.eliminate_zeros()
    jac = sparse.csr_matrix((jac.data, jac.indices, jac.indptr), shape=(m, n))
    offset = np.where(np.arange(m) == empty, 1.0, k / 2)
    lam = np.where(np.arange(m) == empty, 0.0, (k / 2) / np.bincount(rows, 1 / (2 * w)))
    return Case(
        lambda x: (float(w @ (x - 1) ** 2), 2 * w * (x - 1)), jac, lambda x: jac @ x - offset,
        np.full(n, 0.2), (0.0, 1.0), 1 - lam[rows] / (2 * w), lam, subproblem="interior",
    )  # fmt: skip


CASES = {
    "pairs ccsa": (lambda: pairs(5), dict(method="ccsa", subproblem="interior")),
    "pairs auto": (lambda: pairs(5), dict(subproblem="interior")),
    "pairs equalities and inequalities": (lambda: pairs(5, equalities=True), {}),
    "windows of 20, ccsa": (lambda: windows(5), {}),
    "equality and range": (equality_and_range, {}),
    "all-zero row, mma": (empty_row, dict(method="mma")),
    "all-zero row, ccsa": (empty_row, dict(method="ccsa")),
}


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("name", CASES)
def test_dense_and_sparse_reach_the_closed_form(name, form):
    build, options = CASES[name]
    case = build()
    r = minimize(case.evaluate(form), case.x0, *case.box, **{**case.options, **options})
    assert r.success and r.status.name == "KKT", r.message
    np.testing.assert_allclose(r.x, case.x_star, rtol=0, atol=1e-5)
    largest = np.max(np.abs(case.lam_star))
    np.testing.assert_allclose(r.ulam, case.lam_star, rtol=0, atol=1e-4 * largest)
    if r.subproblem_failures:
        # A solve that did not converge was solved again, never taken silently.
        assert r.subproblem_retries == r.subproblem_failures
