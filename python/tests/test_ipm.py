"""The interior-point subproblem solver (asymopt_ipm) against the dual solver
(asymopt.mma.maxim), against the KKT conditions on two-sided and equality rows,
sparse against dense coefficients, and its input errors."""

import ctypes
import os
import re
import threading

import asymopt
import asymopt_ipm
import numpy as np
import pytest
import scipy.optimize
import scipy.sparse as sp

C = 1000.0


def subproblem(m, n, seed, spread=0.1):
    """A subproblem as the step builds it (asympt, gensub) from random
    values and gradients; ``spread`` sets how far the limits lie below the
    constraint values, so how many rows end active or infeasible."""
    rng = np.random.default_rng(seed)
    xmin, xmax = np.zeros(n), np.ones(n)
    xval = rng.uniform(0.2, 0.8, n)
    xlow, xupp, alfa, beta = (np.zeros(n) for _ in range(4))
    asymopt.mma.asympt(1, m, n, xval, xmin, xmax, xval, xval, xlow, xupp, alfa, beta)
    df0dx = rng.normal(size=n)
    fval = rng.normal(size=m)
    fmax = fval - spread * rng.uniform(0.0, 1.0, m) * np.sqrt(n)
    dfdx = rng.normal(size=(m, n))
    p, q = np.zeros(m * n), np.zeros(m * n)
    b, p0, q0 = np.zeros(m), np.zeros(n), np.zeros(n)
    asymopt.mma.gensub(
        m, n, xval, xmin, xmax, 1.0, df0dx, fmax, fval, dfdx.ravel(order="F"),
        p, q, b, p0, q0, 0.0, xlow, xupp,
    )  # fmt: skip
    return {
        "xlow": xlow,
        "xupp": xupp,
        "alfa": alfa,
        "beta": beta,
        "p0": p0,
        "q0": q0,
        "p": p.reshape(n, m).T.copy(),
        "q": q.reshape(n, m).T.copy(),
        "b": b,
        "dfdx": dfdx,
        "xval": xval,
    }


def dual_solution(s, c, a):
    m, n = s["p"].shape
    x, y, ulam = np.zeros(n), np.zeros(m), np.zeros(m)
    asymopt.mma.maxim(
        m, n, 1e-9, np.zeros(m, dtype=np.int64), np.zeros(m), np.zeros(m),
        np.zeros(m * (m + 1) // 2), x, y, 0.0, ulam, np.zeros(m),
        s["xlow"], s["xupp"], s["alfa"], s["beta"], a, s["b"], c,
        s["p"].ravel(order="F"), s["q"].ravel(order="F"), s["p0"], s["q0"],
    )  # fmt: skip
    return x, y, ulam


def objective(s, x, y, w, z, c, cl):
    f = np.sum(s["p0"] / (s["xupp"] - x) + s["q0"] / (x - s["xlow"]))
    return f + z + z * z / 20 + np.sum(c * y + y * y / 2) + np.sum(cl * w + w * w / 2)


def row_values(s, x, r=None):
    h = (s["p"] / (s["xupp"] - x) + s["q"] / (x - s["xlow"])).sum(axis=1)
    return h if r is None else h + r @ x


def kkt_residuals(s, sol, c, blo, bhi, r=None, a=None):
    """Stationarity in x (relative per variable), feasibility and
    complementarity of the rows (relative to the rows' terms), and the signs
    of the multipliers, at the returned point."""
    m, n = s["p"].shape
    a = np.zeros(m) if a is None else a
    r = np.zeros((m, n)) if r is None else r
    x, lam = sol.x, sol.lam
    ux, xl = s["xupp"] - x, x - s["xlow"]
    big_p = s["p0"] + lam @ s["p"]
    big_q = s["q0"] + lam @ s["q"]
    g = big_p / ux**2 - big_q / xl**2 + lam @ r
    scale = np.maximum(big_p / ux**2, big_q / xl**2)
    at_lo, at_hi = x <= s["alfa"], x >= s["beta"]
    stat = np.where(at_lo, np.maximum(-g, 0), np.where(at_hi, np.maximum(g, 0), np.abs(g))) / scale
    terms = np.abs(s["p"] / ux).sum(1) + np.abs(s["q"] / xl).sum(1) + np.abs(r) @ np.abs(x)
    v = row_values(s, x, r) - a * sol.z - sol.y + sol.w
    rs = np.maximum(terms, 1.0)
    infeas = (np.maximum(v - bhi, 0) + np.maximum(blo - v, 0)) / rs
    gap = np.where(lam > 0, np.abs(v - bhi), np.where(lam < 0, np.abs(v - blo), 0))
    comp = np.abs(lam) * gap / (rs * np.maximum(1.0, np.abs(lam)))
    signs_ok = np.all(lam[np.isinf(blo)] >= 0) and np.all(lam[np.isinf(bhi)] <= 0)
    return stat.max(initial=0), infeas.max(initial=0), comp.max(initial=0), signs_ok


def solve(s, **kw):
    kw.setdefault("c", np.full(s["p"].shape[0], C))
    kw.setdefault("bhi", s["b"])
    return asymopt_ipm.solve(
        s["xlow"], s["xupp"], s["alfa"], s["beta"], s["p0"], s["q0"],
        kw.pop("p", s["p"]), kw.pop("q", s["q"]), kw.pop("r", None), **kw,
    )  # fmt: skip


# (m, n, spread): few to many rows, most rows active or some infeasible,
# more rows than variables (the columns system).
AGREEMENT = [
    (1, 10, 0.1),
    (2, 30, 0.05),
    (5, 40, 0.1),
    (10, 50, 0.3),
    (20, 100, 0.1),
    (35, 60, 0.02),
    (50, 200, 0.1),
    (50, 20, 0.1),
]


@pytest.mark.parametrize("m,n,spread", AGREEMENT, ids=[f"m{m}-n{n}" for m, n, _ in AGREEMENT])
@pytest.mark.parametrize("with_z", [False, True], ids=["a0", "a1"])
def test_agrees_with_the_dual_solver(m, n, spread, with_z):
    s = subproblem(m, n, seed=m * 1000 + n, spread=spread)
    c = np.full(m, C)
    a = np.full(m, 1.0) if with_z else np.zeros(m)
    xd, yd, ld = dual_solution(s, c, a)
    sol = solve(s, c=c, a=a if with_z else None)
    assert sol.status == 0, sol.message
    assert sol.iterations <= 40
    width = s["beta"] - s["alfa"]
    # Where the multipliers are unique (rows <= variables, or elastic rows),
    # both solvers find the same point to their tolerances.
    assert np.max(np.abs(sol.x - xd) / width) < 1e-6
    assert np.max(np.abs(sol.lam - ld)) < 1e-5 * max(1.0, np.max(np.abs(ld)))
    zd = 10 * max(a @ ld - 1, 0)
    fd = objective(s, xd, yd, 0 * yd, zd, c, c)
    fi = objective(s, sol.x, sol.y, sol.w, sol.z, c, c)
    # both stop at their tolerances (the dual's gradient test is the looser)
    assert abs(fi - fd) <= 1e-7 * abs(fd)
    stat, infeas, comp, signs = kkt_residuals(s, sol, c, np.full(m, -np.inf), s["b"], a=a)
    assert stat < 1e-8 and infeas < 1e-7 and comp < 1e-7 and signs


def test_a_row_that_holds_with_a_zero_multiplier_leaves_no_multiplier():
    """The subproblem of min sum(x) subject to 1/x_i + 1/x_(i+1) <= 1 built at its
    optimum x = 2: every row holds, the multipliers are 4 and 0 in turn, and the
    subproblem's solution is x = 2 again. The rows with a zero multiplier must end
    with none (a test on slack times multiplier stopped with 1.2e-4 there, and x
    6.6e-6 off)."""
    n, m = 30, 29
    x = np.full(n, 2.0)
    xmin, xmax = np.full(n, 0.5), np.full(n, 10.0)
    xlow, xupp, alfa, beta = (np.zeros(n) for _ in range(4))
    asymopt.mma.asympt(1, m, n, x, xmin, xmax, x, x, xlow, xupp, alfa, beta)
    dfdx = np.zeros((m, n))
    dfdx[np.arange(m), np.arange(m)] = dfdx[np.arange(m), np.arange(1, n)] = -0.25
    p, q = np.zeros(m * n), np.zeros(m * n)
    b, p0, q0 = np.zeros(m), np.zeros(n), np.zeros(n)
    asymopt.mma.gensub(
        m, n, x, xmin, xmax, 2.0 * n, np.ones(n), np.ones(m), np.ones(m),
        dfdx.ravel(order="F"), p, q, b, p0, q0, 0.0, xlow, xupp,
    )  # fmt: skip
    p, q = p.reshape(n, m).T, q.reshape(n, m).T
    sol = asymopt_ipm.solve(xlow, xupp, alfa, beta, p0, q0, p, q, c=np.full(m, C), bhi=b)
    assert sol.status == 0, sol.message
    np.testing.assert_allclose(sol.x, 2.0, rtol=0, atol=1e-8)
    np.testing.assert_allclose(sol.lam, np.resize([4.0, 0.0], m), rtol=0, atol=1e-7)


def two_sided(m, n, seed, kinds):
    """Rows of the given kinds from one random subproblem: 'up' keeps the
    step's convex row; 'lo' the convex approximation of -f negated (a
    concave row with a lower limit); 'range' and 'eq' the linearization."""
    s = subproblem(m, n, seed)
    rng = np.random.default_rng(seed + 7)
    blo, bhi = np.full(m, -np.inf), s["b"].copy()
    r = np.zeros((m, n))
    for i, kind in enumerate(kinds):
        g = s["dfdx"][i]
        lin = g @ s["xval"]
        if kind == "lo":
            s["p"][i], s["q"][i] = -s["q"][i], -s["p"][i]
            v = row_values(s, s["xval"])[i]
            blo[i], bhi[i] = v + rng.uniform(0.0, 0.3) * np.sqrt(n), np.inf
        elif kind in ("range", "eq"):
            s["p"][i] = s["q"][i] = 0.0
            r[i] = g
            shift = rng.uniform(-0.5, 0.5) * np.sqrt(n) * 0.2
            blo[i] = lin + shift
            bhi[i] = blo[i] if kind == "eq" else blo[i] + 0.2 * np.sqrt(n)
        elif kind == "free":
            bhi[i] = np.inf
    return s, blo, bhi, r


KINDS = {
    "eq": ["eq"],
    "eq+up": ["eq", "up", "up"],
    "lo": ["lo", "lo", "up"],
    "range": ["range", "range", "up", "eq"],
    "mixed": ["up", "lo", "range", "eq", "free", "up", "eq", "range"],
    "many-eq": ["eq"] * 12,
}


@pytest.mark.parametrize("name", list(KINDS))
@pytest.mark.parametrize("system", ["rows", "columns"])
def test_two_sided_and_equality_rows_meet_the_kkt_conditions(name, system):
    kinds = KINDS[name]
    m, n = len(kinds), 15
    s, blo, bhi, r = two_sided(m, n, seed=len(name), kinds=kinds)
    c = np.full(m, C)
    sol = solve(s, r=r, blo=blo, bhi=bhi, c=c, system=system)
    assert sol.status == 0, sol.message
    stat, infeas, comp, signs = kkt_residuals(s, sol, c, blo, bhi, r=r)
    assert stat < 1e-8 and infeas < 1e-7 and comp < 1e-7 and signs
    free = np.isinf(blo) & np.isinf(bhi)
    assert np.all(sol.lam[free] == 0) and np.all(sol.y[np.isinf(bhi)] == 0)
    assert np.all(sol.w[np.isinf(blo)] == 0)


def test_an_equality_row_is_met_and_matches_scipy():
    """A small problem with one equality and one lower-limited row, solved
    in the explicit variables by SciPy's SLSQP: same optimum."""
    m, n = 2, 4
    s, blo, bhi, r = two_sided(m, n, seed=3, kinds=["eq", "lo"])
    c = np.full(m, 10.0)
    sol = solve(s, r=r, blo=blo, bhi=bhi, c=c)
    assert sol.status == 0
    v = row_values(s, sol.x, r) - sol.y + sol.w
    assert v[0] == pytest.approx(blo[0], abs=1e-9 * max(1, abs(blo[0])))
    assert v[1] >= blo[1] - 1e-9 * max(1, abs(blo[1]))

    def f(u):
        x, y, w = u[:n], u[n : n + m], u[n + m :]
        return objective(s, x, y, w, 0.0, c, c)

    cons = [
        {"type": "eq", "fun": lambda u: row_values(s, u[:n], r)[0] - u[n] + u[n + m] - blo[0]},
        {"type": "ineq", "fun": lambda u: row_values(s, u[:n], r)[1] + u[n + m + 1] - blo[1]},
    ]
    bounds = list(zip(s["alfa"], s["beta"])) + [(0, None)] * (2 * m)
    u0 = np.concatenate([0.5 * (s["alfa"] + s["beta"]), np.zeros(2 * m)])
    ref = scipy.optimize.minimize(
        f,
        u0,
        method="SLSQP",
        bounds=bounds,
        constraints=cons,
        options={"ftol": 1e-14, "maxiter": 500},
    )
    assert ref.success
    assert f(np.concatenate([sol.x, sol.y, sol.w])) <= ref.fun + 1e-8 * abs(ref.fun)
    assert np.allclose(sol.x, ref.x[:n], atol=1e-5)


def sparse_case(m, n, seed):
    s = subproblem(m, n, seed)
    rng = np.random.default_rng(seed)
    mask = rng.uniform(size=(m, n)) < 0.15
    mask[np.arange(m), rng.integers(0, n, m)] = True
    s["p"] *= mask
    s["q"] *= mask
    return s, mask


def as_csr(s, mask, key):
    mat = sp.csr_matrix(mask.astype(float))
    mat.data = s[key][mask]
    return mat


FORMS = {
    "csr": lambda s, k: (as_csr(s, k, "p"), as_csr(s, k, "q")),
    "csc": lambda s, k: (as_csr(s, k, "p").tocsc(), as_csr(s, k, "q").tocsc()),
    "coo-values": lambda s, k: (as_csr(s, k, "p").tocoo(), s["q"][k]),
    "tuple-csr": lambda s, k: (
        ("csr", *(lambda a: (a.indptr, a.indices, a.data, a.shape))(as_csr(s, k, "p"))),
        s["q"][k],
    ),
}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("m,n", [(30, 120), (90, 40)])
@pytest.mark.parametrize("system", ["auto", "rows", "columns"])
def test_sparse_and_dense_coefficients_give_the_same_solution(form, m, n, system):
    s, mask = sparse_case(m, n, seed=m + n)
    dense = solve(s, system=system)
    p, q = FORMS[form](s, mask)
    sparse = solve(s, p=p, q=q, system=system)
    assert dense.status == sparse.status == 0
    assert dense.system == sparse.system
    width = s["beta"] - s["alfa"]
    assert np.max(np.abs(dense.x - sparse.x) / width) < 1e-9
    assert np.allclose(dense.lam, sparse.lam, rtol=1e-7, atol=1e-7)


def solver_openblas():
    """The OpenBLAS the solver runs on, opened by its file (a wheel bundles it
    under a hashed name, so a name such as libopenblas.so.0 may find another
    or none); skips where the solver runs on another BLAS."""
    info = asymopt_ipm.build_info()
    if info["blas_threads"] < 0:
        pytest.skip("the solver does not run on OpenBLAS here")
    return ctypes.CDLL(info["blas"])


@pytest.mark.parametrize("env", [None, "2"], ids=["unset", "set-by-user"])
def test_library_threads_leave_the_environment_and_the_libraries_as_they_were(env, monkeypatch):
    """A solve runs OpenBLAS and OpenMP on one thread unless OPENBLAS_NUM_THREADS
    and OMP_NUM_THREADS are set, without writing to the environment, and gives
    both back their earlier settings (checked on the libraries the solver
    links)."""
    blas = solver_openblas()
    try:
        omp = ctypes.CDLL("libgomp.so.1")
    except OSError:  # a wheel without OpenMP in a system without it
        omp = None
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        if env is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, env)
    before = dict(os.environ)
    blas.openblas_set_num_threads(2)
    levels = omp.omp_get_max_active_levels() if omp else None
    if omp:
        omp.omp_set_max_active_levels(3)
    try:
        s, mask = sparse_case(30, 120, seed=3)
        sparse = solve(s, p=as_csr(s, mask, "p"), q=as_csr(s, mask, "q"))
        dense = solve(s)
        assert sparse.status == dense.status == 0
        assert dict(os.environ) == before
        assert blas.openblas_get_num_threads() == 2
        assert omp is None or omp.omp_get_max_active_levels() == 3
    finally:
        if omp:
            omp.omp_set_max_active_levels(levels)


def test_solves_in_two_threads_at_once_agree_and_restore_the_blas_threads(monkeypatch):
    """Two threads solve at once (the solver releases the interpreter lock):
    each gets the result of a solve alone, and OpenBLAS's thread count ends
    as it was before, whichever of two overlapping solves ends last (the
    hold is counted: the first solve in sets it, the last one out restores
    it)."""
    blas = solver_openblas()
    monkeypatch.delenv("OPENBLAS_NUM_THREADS", raising=False)
    cases = []
    # A small system (simplicial factorization) and one whose factorization
    # needs more flops (MUMPS in the default build, whose calls take turns).
    for m, n, seed in ((120, 400, 11), (400, 1200, 12)):
        s, mask = sparse_case(m, n, seed=seed)
        cases.append((s, as_csr(s, mask, "p"), as_csr(s, mask, "q")))
    alone = [solve(s, p=p, q=q) for s, p, q in cases]
    blas.openblas_set_num_threads(2)
    rounds = 8
    start = threading.Barrier(2)
    results = [[], []]

    def work(k):
        s, p, q = cases[k]
        for _ in range(rounds):
            start.wait()
            results[k].append(solve(s, p=p, q=q))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert blas.openblas_get_num_threads() == 2
    for k in range(2):
        assert len(results[k]) == rounds
        for sol in results[k]:
            assert sol.status == 0
            assert np.array_equal(sol.x, alone[k].x)
            assert np.array_equal(sol.lam, alone[k].lam)


def test_build_info_tells_the_factorization_the_blas_and_the_thread_settings(monkeypatch):
    info = asymopt_ipm.build_info()
    assert info["factorization"] in ("Eigen+MUMPS", "CHOLMOD")
    # GPL code comes only with CHOLMOD's supernodal factorization.
    assert info["gpl"] == (info["factorization"] == "CHOLMOD")
    assert ("GPL" in info["licence"].replace("LGPL", "")) == info["gpl"]
    assert re.fullmatch(r"\d+\.\d+\.\d+", info["version"])
    assert info["blas"] == "" or os.path.isfile(info["blas"])
    monkeypatch.delenv("OPENBLAS_NUM_THREADS", raising=False)
    monkeypatch.setenv("OMP_NUM_THREADS", "4")
    info = asymopt_ipm.build_info()
    assert info["solve_holds_blas"] and not info["solve_holds_openmp"]
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "1")
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    info = asymopt_ipm.build_info()
    assert not info["solve_holds_blas"] and info["solve_holds_openmp"]
    if "OpenBLAS" not in info["blas_config"]:
        assert info["blas_threads"] == -1
        return
    blas = ctypes.CDLL(info["blas"])
    before = blas.openblas_get_num_threads()
    try:
        blas.openblas_set_num_threads(3)
        assert asymopt_ipm.build_info()["blas_threads"] == 3
    finally:
        blas.openblas_set_num_threads(before)


def test_fixed_variables_and_empty_sizes():
    s = subproblem(3, 6, seed=5)
    s["alfa"][:2] = s["beta"][:2]
    sol = solve(s)
    assert sol.status == 0 and np.array_equal(sol.x[:2], s["alfa"][:2])
    none = asymopt_ipm.solve(
        s["xlow"], s["xupp"], s["alfa"], s["beta"], s["p0"], s["q0"], np.zeros((0, 6)),
        np.zeros((0, 6)), c=np.zeros(0), bhi=np.zeros(0),
    )  # fmt: skip
    x_free = np.clip(
        (s["xlow"] * np.sqrt(s["p0"]) + s["xupp"] * np.sqrt(s["q0"]))
        / (np.sqrt(s["p0"]) + np.sqrt(s["q0"])),
        s["alfa"],
        s["beta"],
    )
    assert none.status == 0 and np.allclose(none.x, x_free, rtol=0, atol=1e-15)


def bad(s, mask):
    """Each case: (name, change to the call's keyword arguments, error, words)."""
    m, n = s["p"].shape
    csr = as_csr(s, mask, "p")
    nan_b = s["b"].copy()
    nan_b[1] = np.nan
    lo_above = s["b"] - 1.0
    lo_above[0] = s["b"][0] + 1.0
    neg_p = s["p"].copy()
    neg_p[0, 0] = -1.0
    bad_alfa = s["alfa"].copy()
    bad_alfa[2] = s["xlow"][2]
    other = sp.csr_matrix(np.eye(m, n))
    return [
        ("wrong shape", {"p": s["p"][:, :-1]}, ValueError, "p: expected shape"),
        (
            "sparse wrong shape",
            {"p": sp.csr_matrix((m, n + 1)), "q": np.zeros(0)},
            ValueError,
            "p:",
        ),
        ("q pattern", {"p": csr, "q": other}, ValueError, "pattern differs"),
        ("NaN in bhi", {"bhi": nan_b}, ValueError, "blo <= bhi"),
        ("blo above bhi", {"blo": lo_above}, ValueError, "blo <= bhi"),
        ("convexity", {"p": neg_p}, ValueError, ">= 0 on rows with a finite bhi"),
        ("a on lower row", {"blo": s["b"] - 1, "a": np.ones(m)}, ValueError, "a must be 0"),
        ("bound order", {"alfa": bad_alfa}, ValueError, "xlow < alfa"),
        ("c length", {"c": np.ones(m + 1)}, ValueError, "c: expected shape"),
        ("system", {"system": "diagonal"}, ValueError, "system must be"),
        ("tol", {"tol": -1.0}, ValueError, "tol must be"),
        ("text", {"c": ["a"] * m}, TypeError, "c:"),
        (
            "negative sparse shape",
            {"p": ("csr", np.zeros(0), np.zeros(0), np.zeros(0), (-1, n)), "q": np.zeros(0)},
            ValueError,
            r"shape must be two sizes >= 0; got \(-1, 10\)",
        ),
    ]


@pytest.mark.parametrize("case", range(13))
def test_bad_input_gives_clear_errors(case):
    s, mask = sparse_case(4, 10, seed=2)
    name, change, error, words = bad(s, mask)[case]
    call = {"c": np.full(4, C), "bhi": s["b"]}
    alfa = change.pop("alfa", s["alfa"])
    call.update(change)
    args = [s["xlow"], s["xupp"], alfa, s["beta"], s["p0"], s["q0"]]
    args += [call.pop("p", s["p"]), call.pop("q", s["q"])]
    with pytest.raises(error, match=words):
        asymopt_ipm.solve(*args, **call)


def test_the_raw_solver_refuses_options_out_of_range(monkeypatch):
    # The arguments that asymopt_ipm.solve hands the module, then one option spoiled.
    real, seen = asymopt_ipm._solver.solve, []
    monkeypatch.setattr(
        asymopt_ipm._solver, "solve", lambda *args: seen.append(args) or real(*args)
    )
    assert solve(subproblem(3, 6, seed=5)).status == 0
    for position, value, words in [
        (3, 3, r"system must be 0 \(auto\), 1 \(rows\) or 2 \(columns\); got 3"),
        (3, -1, "system must be"),
        (4, np.nan, "tol must be a finite number > 0; got nan"),
        (4, 0.0, "tol must be a finite number > 0; got 0"),
        (5, -1, "max_iter must be >= 0; got -1"),
    ]:
        spoiled = list(seen[0])
        spoiled[position] = value
        with pytest.raises(ValueError, match=words):
            real(*spoiled)


@pytest.mark.parametrize("density", [1.0, 0.2])
def test_sparse_coefficients_follow_the_step_rule(density):
    """On a full pattern the coefficients and right-hand sides are gensub's bit
    for bit (the driver's rule, written once); on a sparse one they are
    gensub's less the regularising term off the pattern."""
    m, n = 6, 25
    s = subproblem(m, n, seed=11)
    rng = np.random.default_rng(4)
    mask = rng.uniform(size=(m, n)) < density
    dfdx = s["dfdx"] * mask
    xmin, xmax = np.zeros(n), np.ones(n)
    fval, fmax = rng.normal(size=m), rng.normal(size=m)
    p, q, b = np.zeros(m * n), np.zeros(m * n), np.zeros(m)
    asymopt.mma.gensub(
        m, n, s["xval"], xmin, xmax, 0.0, np.zeros(n), fmax, fval, dfdx.ravel(order="F"),
        p, q, b, np.zeros(n), np.zeros(n), 0.0, s["xlow"], s["xupp"],
    )  # fmt: skip
    pattern = sp.csr_matrix(mask.astype(float))
    pattern.data = dfdx[mask]
    ps, qs, bs = asymopt_ipm.sparse_coefficients(
        s["xval"], s["xlow"], s["xupp"], pattern, fval, fmax
    )
    p, q = p.reshape(n, m).T, q.reshape(n, m).T
    assert np.array_equal(ps.toarray()[mask], p[mask])
    assert np.array_equal(qs.toarray()[mask], q[mask])
    if density == 1.0:
        assert np.array_equal(bs, b)
    off = (p / (s["xupp"] - s["xval"]) + q / (s["xval"] - s["xlow"])) * ~mask
    assert np.allclose(bs, b - off.sum(axis=1), rtol=1e-13, atol=1e-13)


def run_steps(count, m=30, n=80, seed=11):
    """Subproblems of successive steps: each from the step generator with its own values,
    the sparse pattern (a random half of the entries) changing once on the way."""
    rng = np.random.default_rng(seed)
    mask = rng.uniform(size=(m, n)) < 0.5
    for k in range(count):
        s = subproblem(m, n, seed=seed + k)
        if k == count // 2:
            mask = mask | (rng.uniform(size=(m, n)) < 0.1)
        yield s, as_csr(s, mask, "p"), as_csr(s, mask, "q")


def same_bits(a, b):
    return all(
        np.array_equal(np.atleast_1d(getattr(a, f)).view(np.uint64),
                       np.atleast_1d(getattr(b, f)).view(np.uint64))
        for f in ("x", "y", "w", "z", "lam")
    ) and (a.status, a.iterations) == (b.status, b.iterations)  # fmt: skip


def test_a_solver_kept_across_steps_gives_the_bits_of_solve():
    solver = asymopt_ipm.Solver()
    for s, p, q in run_steps(6):
        kw = dict(c=np.full(p.shape[0], C), bhi=s["b"])
        kept = solver.solve(*pieces(s, p, q), **kw)
        alone = asymopt_ipm.solve(*pieces(s, p, q), **kw)
        assert kept.status == 0 and not kept.warm_start
        assert same_bits(kept, alone)
    assert solver.state().size == 0


def pieces(s, p, q):
    return (s["xlow"], s["xupp"], s["alfa"], s["beta"], s["p0"], s["q0"], p, q)


def test_warm_starts_reach_the_cold_solution_and_their_state_resumes_to_the_bit():
    run, resumed = asymopt_ipm.Solver(warm_start=True), asymopt_ipm.Solver(warm_start=True)
    for k, (s, p, q) in enumerate(run_steps(6)):
        kw = dict(c=np.full(p.shape[0], C), bhi=s["b"])
        resumed.set_state(run.state())
        warm, again = run.solve(*pieces(s, p, q), **kw), resumed.solve(*pieces(s, p, q), **kw)
        cold = asymopt_ipm.solve(*pieces(s, p, q), **kw)
        assert warm.status == 0 and warm.warm_start == (k > 0)
        assert same_bits(again, warm)
        np.testing.assert_allclose(warm.x, cold.x, rtol=0, atol=1e-8)
        np.testing.assert_allclose(warm.lam, cold.lam, rtol=1e-6, atol=1e-8)
    state = run.state()
    assert state[:3].tolist() == [1.0, 80.0, 30.0] and state.size == 6 + 5 * 80 + 10 * 30
    for bad in (state[:-1], np.where(np.arange(state.size) == 0, 2.0, state), [np.nan]):
        with pytest.raises(ValueError, match="not an iterate written by Solver.state"):
            resumed.set_state(bad)
        assert resumed.state().size == 0


@pytest.mark.parametrize("m,n", [(60, 200), (120, 80)])
def test_dense_rows_among_sparse_ones_give_the_dense_layouts_solution(m, n):
    """Two full rows among rows on windows of 6 variables: the sparse solver takes
    the rows form also for m > n (the columns form's system would be dense), and
    the solution is that of the same coefficients stored dense."""
    s = subproblem(m, n, seed=m * n)
    start = np.arange(m) * (n - 6) // (m - 1)
    mask = (np.arange(n) >= start[:, None]) & (np.arange(n) < start[:, None] + 6)
    mask[[3, m // 2]] = True
    s["p"] *= mask
    s["q"] *= mask
    dense = solve(s)
    sparse = solve(s, p=as_csr(s, mask, "p"), q=as_csr(s, mask, "q"))
    assert dense.status == sparse.status == 0
    assert sparse.system == "rows"
    width = s["beta"] - s["alfa"]
    assert np.max(np.abs(dense.x - sparse.x) / width) < 1e-9
    assert np.allclose(dense.lam, sparse.lam, rtol=1e-7, atol=1e-7)
