"""The subproblem solvers as a run uses them: the choice of "auto" and its reason in the
result and the log, and what a run does with a solve that does not converge."""

import logging

import numpy as np
import pytest
from asymopt_driver import checkpoint, interior, minimize, solvers

sparse = pytest.importorskip("scipy.sparse")
asymopt_ipm = pytest.importorskip("asymopt_ipm")


def blocks(m, k=10, empty=None, sparse_dfdx=False):
    """min sum_j w_j (x_j - 1)^2 subject to sum of block i of x <= k/2, in [0, 1]^(m k).

    Row ``empty`` stores no entry (a constant constraint -1 <= 0). Returns (evaluate, n, x*,
    signed lambda*).
    """
    n = m * k
    rows = np.repeat(np.arange(m), k)
    w = np.linspace(1.0, 2.0, n)
    values = np.where(rows == empty, 0.0, 1.0)
    jac = sparse.csr_matrix((values, (rows, np.arange(n))), shape=(m, n))
    jac.eliminate_zeros()
    offset = np.where(np.arange(m) == empty, 1.0, k / 2)

    def evaluate(x):
        dfdx = jac if sparse_dfdx else jac.toarray()
        return float(w @ (x - 1) ** 2), 2 * w * (x - 1), jac @ x - offset, dfdx

    # Each full block: x_j = 1 - lam/(2 w_j) with sum x = k/2; the empty one's x = 1.
    inverse = np.bincount(rows, 1 / (2 * w), minlength=m)
    lam = np.where(np.arange(m) == empty, 0.0, (k / 2) / inverse)
    return evaluate, n, 1 - lam[rows] / (2 * w), lam


# 200 disjoint blocks stored dense are mostly zeros, which the run warns of
@pytest.mark.filterwarnings("ignore:dfdx is a dense")
@pytest.mark.parametrize(
    "m, sparse_dfdx, subproblem, method, fmin, chosen, reason",
    [
        (3, False, "auto", "auto", None, "dual", "auto: m = 3 constraints"),
        (3, True, "auto", "auto", None, "interior", "auto: dfdx is sparse"),
        (200, False, "auto", "mma", None, "dual", "auto: the rows' coupling 0 < 0.65"),
        (3, False, "auto", "ccsa", [-np.inf, 5.0, -np.inf], "interior", "auto: equality"),
        (3, False, "auto", "mma", [-np.inf, 5.0, -np.inf], "dual", "auto: m = 3 constraints"),
        (3, True, "dual", "auto", None, "dual", "the caller's choice"),
    ],
    ids=["few-rows", "sparse", "orthogonal-rows", "equality-ccsa", "equality-mma", "caller"],
)
def test_the_solver_and_why_are_in_the_result_and_the_log_header(
    caplog, m, sparse_dfdx, subproblem, method, fmin, chosen, reason
):
    evaluate, n, x_star, _ = blocks(m, sparse_dfdx=sparse_dfdx)
    fmax = None if fmin is None else np.where(np.isfinite(fmin), fmin, 0.0)
    with caplog.at_level(logging.INFO, logger="asymopt_driver"):
        result = minimize(
            evaluate, np.full(n, 0.2), 0.0, 1.0, subproblem=subproblem, method=method,
            fmin=fmin, fmax=fmax, disp=True, maxiter=3,
        )  # fmt: skip
    assert result.subproblem == chosen
    assert result.subproblem_reason.startswith(reason)
    header = caplog.records[0].getMessage()
    assert f"subproblem solver {chosen!r} ({result.subproblem_reason})" in header


def rows(kind, m, n, seed=0):
    """Constraint gradients (m, n) of a kind: 'alike' (every row the same up to 5 %
    noise), 'blocks' (row i weighs its own n/m variables 1 and the others 1e-4),
    'windows' (row i on its own window of 2n/m variables, half shared with each
    neighbour)."""
    rng = np.random.default_rng(seed)
    if kind == "alike":
        return np.ones((m, n)) * (1 + 0.05 * rng.standard_normal((m, n)))
    if kind == "blocks":
        a = np.full((m, n), 1e-4)
        a[np.arange(n) * m // n, np.arange(n)] = 1.0
        return a
    a = np.zeros((m, n))
    width = n // m
    for i in range(m):
        a[i, max(i * width - width // 2, 0) : i * width + width + width // 2] = 1.0
    return a


def test_rows_coupling_measures_the_overlap_of_a_typical_row():
    rows_coupling = solvers.rows_coupling
    # identical rows: each overlaps the m - 1 others fully
    assert rows_coupling(np.ones((7, 30))) == pytest.approx(6.0)
    # disjoint rows, and zero rows, which are left out
    assert rows_coupling(np.kron(np.eye(4), np.ones((1, 5)))) == 0.0
    assert rows_coupling(np.vstack([np.eye(3), np.zeros((2, 3))])) == 0.0
    # windows of 4 sharing 2 with each neighbour: an inner row overlaps 2 + 2 of its 4
    windows = np.zeros((5, 12))
    for i in range(5):
        windows[i, 2 * i : 2 * i + 4] = 1.0
    assert rows_coupling(windows) == pytest.approx(1.0)
    # signs do not cancel
    assert rows_coupling(np.array([[1.0, 1.0], [1.0, -1.0]])) == pytest.approx(1.0)


@pytest.mark.parametrize(
    "kind, m, n, expected",
    [
        ("alike", 20, 2000, "interior"),
        ("windows", 20, 2000, "interior"),
        ("blocks", 20, 2000, "dual"),
        ("alike", 4, 20_000, "dual"),  # below 5 constraints
        ("alike", 20, 1000, "dual"),  # m n below 30,000
        ("sparse", 20, 2000, "interior"),
    ],
)
def test_auto_solver_chooses_by_the_rows_structure(kind, m, n, expected):
    if kind == "sparse":
        dfdx = sparse.csr_matrix(rows("blocks", m, n) >= 1.0)
    else:
        dfdx = rows(kind, m, n)
    assert solvers.auto_solver(dfdx).name == expected


@pytest.mark.parametrize("kind, chosen", [("alike", "interior"), ("blocks", "dual")])
def test_default_run_takes_the_solver_of_the_rows_structure(kind, chosen):
    """min sum x subject to sum_j a_ij / x_j <= 1: coupled rows take the
    interior-point solver, nearly orthogonal ones the dual solver."""
    m, n = 20, 2000
    a = rows(kind, m, n) * (2.0 * m / n)

    def evaluate(x):
        return float(x.sum()), np.ones(n), a @ (1.0 / x), -a / x**2

    result = minimize(evaluate, np.ones(n), 0.05, 1.0, fmax=1.0, maxiter=2)
    assert result.nit == 2
    assert result.subproblem == chosen
    assert result.subproblem_reason.startswith("auto: the rows' coupling")


def short_of_iterations(monkeypatch):
    """Every interior solve stops after three Newton iterations, short of converging."""

    def short(*args, **options):
        return asymopt_ipm.solve(*args, **{**options, "max_iter": 3})

    monkeypatch.setattr(interior, "interior_solver", lambda: short)


@pytest.mark.parametrize("method", ["mma", "ccsa", "auto"])
def test_a_constant_constraint_is_solved_by_the_interior_solver(method):
    evaluate, n, x_star, lam = blocks(5, empty=3, sparse_dfdx=True)
    result = minimize(evaluate, np.full(n, 0.2), 0.0, 1.0, subproblem="interior", method=method)
    assert result.success, result.message
    assert result.subproblem_failures == 0
    np.testing.assert_allclose(result.x, x_star, atol=1e-5)
    np.testing.assert_allclose(result.ulam, lam, atol=1e-4 * lam.max())


@pytest.mark.parametrize("method", ["mma", "ccsa", "auto"])
def test_a_solve_on_its_iteration_limit_is_counted_retried_and_warned_of(
    monkeypatch, caplog, method
):
    short_of_iterations(monkeypatch)
    evaluate, n, x_star, lam = blocks(5, sparse_dfdx=True)
    with caplog.at_level(logging.WARNING, logger="asymopt_driver"):
        result = minimize(evaluate, np.full(n, 0.2), 0.0, 1.0, subproblem="interior", method=method)
    assert result.success, result.message
    assert result.subproblem_failures > 0
    assert result.subproblem_retries == result.subproblem_failures
    assert result.subproblem_iterations > 0
    np.testing.assert_allclose(result.x, x_star, atol=1e-5)
    np.testing.assert_allclose(result.ulam, lam, atol=1e-4 * lam.max())
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert f"{result.subproblem_failures} subproblem solve(s)" in warnings[0]


def test_a_failed_solve_too_large_for_the_dual_solver_is_counted_and_kept(monkeypatch, caplog):
    """Each solve converges but reports its iteration limit: the run keeps its points."""

    def reported_short(*args, **options):
        return asymopt_ipm.solve(*args, **options)._replace(status=1)

    monkeypatch.setattr(solvers, "DENSE_RETRY_ENTRIES", 0)
    monkeypatch.setattr(interior, "interior_solver", lambda: reported_short)
    evaluate, n, x_star, _ = blocks(5, sparse_dfdx=True)
    with caplog.at_level(logging.WARNING, logger="asymopt_driver"):
        result = minimize(evaluate, np.full(n, 0.2), 0.0, 1.0, method="mma")
    assert result.subproblem_failures > 0 and result.subproblem_retries == 0
    assert "taken as they were" in caplog.records[-1].getMessage()
    np.testing.assert_allclose(result.x, x_star, atol=1e-5)


def test_a_numerical_failure_is_retried_too(monkeypatch):
    """A status the run must not take silently: every interior solve fails numerically."""

    def failing(*args, **options):
        solution = asymopt_ipm.solve(*args, **options)
        return solution._replace(status=2, x=np.full_like(solution.x, np.nan))

    monkeypatch.setattr(interior, "interior_solver", lambda: failing)
    evaluate, n, x_star, _ = blocks(3)
    result = minimize(evaluate, np.full(n, 0.2), 0.0, 1.0, subproblem="interior", method="mma")
    assert result.success and result.subproblem_failures == result.subproblem_retries == result.nit
    np.testing.assert_allclose(result.x, x_star, atol=1e-5)


def test_a_checkpoint_of_an_unknown_solver_is_refused(tmp_path):
    evaluate, n, _, _ = blocks(3)
    path = tmp_path / "run.npz"
    minimize(evaluate, np.full(n, 0.2), 0.0, 1.0, maxiter=2, checkpoint=path, checkpoint_every=1)
    contents = dict(np.load(path))
    contents["subproblem"] = np.str_("newton")
    checkpoint.write_atomically(path, contents)
    with pytest.raises(checkpoint.CheckpointError, match="'newton'; known: 'dual', 'interior'"):
        minimize(evaluate, np.full(n, 0.2), 0.0, 1.0, resume=path)
