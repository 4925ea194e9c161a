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


@pytest.mark.parametrize(
    "m, sparse_dfdx, subproblem, method, fmin, chosen, reason",
    [
        (3, False, "auto", "auto", None, "dual", "auto: m = 3 < 50"),
        (3, True, "auto", "auto", None, "interior", "auto: dfdx is sparse"),
        (50, False, "auto", "mma", None, "interior", "auto: m = 50 >= 50"),
        (3, False, "auto", "ccsa", [-np.inf, 5.0, -np.inf], "interior", "auto: equality"),
        (3, False, "auto", "mma", [-np.inf, 5.0, -np.inf], "dual", "auto: m = 3 < 50"),
        (3, True, "dual", "auto", None, "dual", "the caller's choice"),
    ],
    ids=["few-rows", "sparse", "many-rows", "equality-ccsa", "equality-mma", "caller"],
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
