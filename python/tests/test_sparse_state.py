"""Sparse constraint gradients kept sparse: the run with the interior-point solver holds
dfdx and the coefficients on the pattern (asymopt_driver.rows), never m x n."""

import tracemalloc

import numpy as np
import pytest
from asymopt_driver import interior, minimize

sparse = pytest.importorskip("scipy.sparse")
asymopt_ipm = pytest.importorskip("asymopt_ipm")

OFF = dict(tol=0.0, xtol_rel=0.0, ftol_rel=0.0)
METHODS = ["mma", "ccsa", "auto"]


def bits(value):
    return np.asarray(value, dtype=np.float64).view(np.int64)


class Local:
    """min v.x subject to f_i = sum_j W_ij/(n x_j) + sum_{j in E_i} (x_j - 0.9)^2 <= 1.5
    in [0.05, 1]^n. The terms of E_i have a zero gradient at the start x = 0.9: an
    evaluate that drops zeros returns a pattern that grows after the first step."""

    def __init__(self, n, m, seed=1, extra=False):
        rng = np.random.default_rng(seed)
        self.n = n
        self.w = rng.uniform(0.5, 1.5, (m, n)) * (rng.random((m, n)) < 0.5)
        self.w[:, 0] += 0.3
        self.e = (rng.random((m, n)) < 0.3) & (self.w == 0) if extra else np.zeros((m, n), bool)
        self.v = rng.uniform(0.5, 1.5, n)
        self.full = sparse.csr_matrix(np.ones((m, n)))

    def dense(self, x):
        d = x - 0.9
        fval = self.w @ (1 / x) / self.n + self.e @ (d * d) - 1.5
        return float(self.v @ x), self.v, fval, -self.w / x**2 / self.n + 2 * self.e * d

    def every_entry(self, x):
        """dfdx as a sparse matrix that stores every entry (explicit zeros kept)."""
        f0, df0dx, fval, dfdx = self.dense(x)
        matrix = self.full.copy()
        matrix.data = dfdx.ravel().copy()
        return f0, df0dx, fval, matrix

    def nonzeros(self, x):
        """dfdx as a sparse matrix of its nonzero entries (zeros dropped, in COO)."""
        f0, df0dx, fval, dfdx = self.dense(x)
        return f0, df0dx, fval, sparse.coo_matrix(dfdx)


@pytest.fixture
def dense_solver(monkeypatch):
    """The interior-point solver given every subproblem as dense arrays; counts the
    subproblems that came on a sparse pattern."""
    seen = []

    def solve(xlow, xupp, alfa, beta, p0, q0, p, q, **options):
        seen.append(isinstance(p, tuple))
        if isinstance(p, tuple):
            _, indptr, indices, values, shape = p
            pattern = sparse.csr_matrix((values, indices, indptr), shape=shape)
            p = pattern.toarray(order="F")
            pattern.data = np.asarray(q)
            q = pattern.toarray(order="F")
            if options.get("r") is not None:
                pattern.data = np.asarray(options["r"])
                options["r"] = pattern.toarray(order="F")
        return asymopt_ipm.solve(xlow, xupp, alfa, beta, p0, q0, p, q, **options)

    monkeypatch.setattr(interior, "interior_solver", lambda: solve)
    return seen


# Limits: upper only; an equality (one linearised row) and a range.
LIMITS = {"upper": {}, "two-sided": dict(fmin=[-0.5, -1.0, -np.inf, -np.inf], fmax=[-0.5, 0, 0, 0])}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("summation", ["ordered", "exact"])
@pytest.mark.parametrize("limits", LIMITS)
def test_a_pattern_of_every_entry_is_the_dense_run_bit_for_bit_given_the_same_solves(
    method, summation, limits, dense_solver
):
    # The sparse state's coefficients, right-hand sides, curvature weights,
    # conservative check and merit are those of the dense step, bit for bit,
    # when the pattern holds every entry and the solver sees the same numbers.
    problem = Local(12, 4)
    options = dict(method=method, subproblem="interior", summation=summation, maxiter=25, **OFF)
    options.update(LIMITS[limits])
    dense = minimize(problem.dense, np.full(12, 0.9), 0.05, 1.0, **options)
    assert dense_solver and not any(dense_solver)
    dense_solver.clear()
    runs = [dense, minimize(problem.every_entry, np.full(12, 0.9), 0.05, 1.0, **options)]
    assert dense_solver and all(dense_solver)
    for key in ("nit", "nfev", "ninner", "fallbacks"):
        assert runs[0][key] == runs[1][key]
    for key in ("x", "fun", "constr", "ulam", "c"):
        np.testing.assert_array_equal(bits(runs[0][key]), bits(runs[1][key]))
    np.testing.assert_array_equal(runs[0].history["fun"], runs[1].history["fun"])


# How close a sparse run is to the dense run with the interior-point solver, which
# factors dense coefficients by LAPACK and sparse ones by a sparse factorization
# (other roundings): with every entry stored, the same steps to rounding (the
# designs of the runs that go on to tol = 1e-6 differ by up to 2.7e-9, after
# solves retried by the dual solver); with the zeros left out, the
# regularising term only on the pattern changes each step's approximation by
# about 5e-7 relative, and the runs meet at the same optimum.
CASES = [
    ("every entry", "every_entry", dict(x=1e-8, fun=1e-10, ulam=1e-8), True),
    ("nonzeros only", "nonzeros", dict(x=1e-6, fun=1e-8, ulam=1e-5), False),
]


@pytest.mark.parametrize("limits", LIMITS)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_sparse_and_dense_dfdx_reach_the_same_design_with_the_interior_solver(case, method, limits):
    _, name, tolerance, same_steps = case
    problem = Local(12, 4)
    runs = [
        minimize(f, np.full(12, 0.9), 0.05, 1.0, method=method, subproblem="interior",
                 maxiter=300, **LIMITS[limits])
        for f in (problem.dense, getattr(problem, name))
    ]  # fmt: skip
    assert all(r.success for r in runs), [r.message for r in runs]
    np.testing.assert_allclose(runs[1].x, runs[0].x, rtol=0, atol=tolerance["x"])
    np.testing.assert_allclose(runs[1].fun, runs[0].fun, rtol=tolerance["fun"])
    np.testing.assert_allclose(runs[1].ulam, runs[0].ulam, rtol=0, atol=tolerance["ulam"])
    if same_steps:
        assert (runs[0].nit, runs[0].nfev) == (runs[1].nit, runs[1].nfev)
        np.testing.assert_allclose(runs[1].history["fun"], runs[0].history["fun"], rtol=1e-10)


@pytest.mark.parametrize("method", METHODS)
def test_twenty_thousand_constraints_take_memory_of_their_entries_not_m_times_n(method):
    # m = n = 2e4 with three entries per row: one dense m x n array would be 3.2 GB.
    n = 20_000
    rng = np.random.default_rng(0)
    rows = np.repeat(np.arange(n), 3)
    columns = (rows + np.tile([0, 1, 2], n)) % n
    weights = rng.uniform(0.5, 1.5, rows.size) / 3
    pattern = sparse.csr_matrix((weights, (rows, columns)), shape=(n, n))
    v = rng.uniform(0.5, 1.5, n)

    def evaluate(x):
        dfdx = pattern.copy()
        dfdx.data = -pattern.data / x[pattern.indices] ** 2
        return float(v @ x), v, pattern @ (1 / x) - 1.5, dfdx

    tracemalloc.start()
    try:
        r = minimize(evaluate, np.full(n, 0.9), 0.05, 1.0, method=method, maxiter=2, **OFF)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert r.nit == 2 and np.isfinite(r.fun)
    # The run's own arrays: some tens of n- and nnz-long vectors (0.16-0.5 MB each).
    assert peak < 64e6, f"peak {peak / 1e6:.0f} MB"


@pytest.mark.parametrize("method", METHODS)
def test_a_run_whose_pattern_grows_resumes_bit_for_bit(method, tmp_path):
    problem = Local(10, 5, seed=3, extra=True)
    x0 = np.full(10, 0.9)
    options = dict(method=method, maxiter=12, **OFF)
    whole = minimize(problem.nonzeros, x0, 0.05, 1.0, **options)
    path = tmp_path / "run.npz"

    def interrupt(intermediate):
        if intermediate.nit == 6:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        minimize(problem.nonzeros, x0, 0.05, 1.0, checkpoint=path, checkpoint_every=3,
                 callback=interrupt, **options)  # fmt: skip
    with np.load(path) as saved:
        assert saved["dfdx_indices"].size > np.count_nonzero(problem.dense(x0)[3])
    resumed = minimize(problem.nonzeros, x0, 0.05, 1.0, resume=path, **options)
    for key in ("nit", "nfev", "ninner", "fallbacks", "status"):
        assert resumed[key] == whole[key]
    for key in ("x", "fun", "constr", "ulam", "c", "kkt"):
        np.testing.assert_array_equal(bits(resumed[key]), bits(whole[key]))


def test_a_sparse_entry_that_is_not_finite_is_named_by_its_row_and_column():
    problem = Local(6, 3)

    def evaluate(x):
        f0, df0dx, fval, dfdx = problem.every_entry(x)
        if np.any(x != 0.9):
            dfdx.data[1 * 6 + 4] = np.nan
        return f0, df0dx, fval, dfdx

    r = minimize(evaluate, np.full(6, 0.9), 0.05, 1.0, subproblem="interior", maxiter=5)
    assert r.status.name == "NONFINITE"
    assert "dfdx[1, 4] = nan" in r.message


def test_scipy_route_keeps_a_sparse_jacobian_sparse(dense_solver):
    scipy_optimize = pytest.importorskip("scipy.optimize")
    import asymopt_driver

    problem = Local(12, 4)

    def fun(x):
        f0, df0dx, _, _ = problem.dense(x)
        return f0, df0dx

    def constraints(form):
        values = lambda x: problem.dense(x)[2]  # noqa: E731
        jac = lambda x: form(problem.dense(x)[3])  # noqa: E731
        volume = np.ones((1, 12)) / 12
        return [scipy_optimize.NonlinearConstraint(values, -np.inf, 0.0, jac=jac),
                scipy_optimize.LinearConstraint(form(volume), 0.2, 0.8)]  # fmt: skip

    runs, kept_sparse = [], []
    for form in (np.asarray, sparse.csr_matrix):
        dense_solver.clear()
        run = scipy_optimize.minimize(
            fun, np.full(12, 0.9), jac=True, method=asymopt_driver.scipy_mma,
            bounds=[(0.05, 1.0)] * 12, constraints=constraints(form),
            options=dict(subproblem="interior"),
        )  # fmt: skip
        runs.append(run)
        kept_sparse.append(set(dense_solver))
    assert kept_sparse == [{False}, {True}]
    assert all(r.success for r in runs), [r.message for r in runs]
    np.testing.assert_allclose(runs[1].x, runs[0].x, atol=1e-6)


def pairs(m, form=np.asarray):
    """m constraints 1/x_2i + 1/x_(2i+1) <= 3 on n = 2m variables: two entries per row."""

    def evaluate(x):
        dfdx = np.zeros((m, 2 * m))
        rows = np.arange(m)
        dfdx[rows, 2 * rows] = -1.0 / x[0::2] ** 2
        dfdx[rows, 2 * rows + 1] = -1.0 / x[1::2] ** 2
        return float(x.sum()), np.ones(2 * m), 1.0 / x[0::2] + 1.0 / x[1::2] - 3.0, form(dfdx)

    return evaluate


@pytest.mark.parametrize(
    "m, form, warned",
    [(120, np.asarray, True), (120, sparse.csr_matrix, False), (99, np.asarray, False)],
    ids=["dense_many_rows", "sparse", "dense_few_rows"],
)
def test_a_dense_mostly_zero_dfdx_warns_once_and_stays_dense(m, form, warned, dense_solver):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = minimize(
            pairs(m, form), np.full(2 * m, 0.9), 0.1, 1.0, maxiter=3, subproblem="interior"
        )
    said = [str(w.message) for w in caught if "zeros" in str(w.message)]
    if warned:
        assert len(said) == 1
        assert said[0].startswith(f"dfdx is a dense ({m}, {2 * m}) array with 99.2% zeros")
        assert "SciPy sparse matrix" in said[0] and "troubleshooting" in said[0]
    else:
        assert said == []
    assert result.nit == 3
    # The run keeps what it was given: every subproblem dense unless dfdx was sparse.
    assert set(dense_solver) == {form is not np.asarray}
