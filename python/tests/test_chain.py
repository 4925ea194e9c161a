"""Chains of MMA steps: whole optimizations driven by asymopt.mma.mmasub
from Python, the caller shifting its design history after each step as a
driver loop does. Every step is checked bit for bit against the core routine
called directly (through `_cpointer`) on copies of the same inputs.

The same chains run on CPython 3 and on CPython 2.7 (the test command's 2.7
step) and must give the same bits on both: with ASYMOPT_CHAIN_RECORD=DIR a
run writes one digest of every array per step into DIR/<case>.txt; with
ASYMOPT_CHAIN_COMPARE=DIR it compares its own digests with those, step by
step. The problems are evaluated with plain float arithmetic in a fixed order
and their data come from RandomState, so both interpreters feed the module the
same inputs. Runs on CPython 2.7 too (2.7 syntax, NumPy 1.16)."""

import hashlib
import os

import asymopt
import numpy as np
import pytest
from conftest import assert_bits_equal, call_core
from routine_table import args_of

STEPS = 25


def cantilever():
    """The five-segment cantilever beam (weight under a compliance limit),
    from x = 5 in the box [1, 10]; its optimum weight is about 1.340."""
    stiffness = [61.0, 37.0, 19.0, 7.0, 1.0]

    def evaluate(x):
        total = 0.0
        compliance = 0.0
        dfdx = []
        for c, v in zip(stiffness, x):
            total = total + v
            cube = v * v * v
            compliance = compliance + c / cube
            dfdx.append(-3.0 * c / (cube * v))
        return 0.0624 * total, [0.0624] * 5, [compliance], dfdx

    return dict(m=1, n=5, x0=[5.0] * 5, xmin=1.0, xmax=10.0, fmax=[1.0], evaluate=evaluate)


def quadratic_with_linear_and_reciprocal_rows():
    """A weighted distance to a target outside the feasible set, two linear
    rows and one reciprocal row: the optimum lies on several constraints."""
    rng = np.random.RandomState(7)
    n = 8
    weight = [float(v) for v in rng.uniform(0.5, 2.0, n)]
    target = [float(v) for v in rng.uniform(2.0, 4.0, n)]
    rows = [[float(v) for v in rng.uniform(0.1, 1.0, n)] for _ in range(2)]
    recip = [float(v) for v in rng.uniform(0.5, 1.5, n)]

    def evaluate(x):
        f0 = 0.0
        df0dx = []
        for w, t, v in zip(weight, target, x):
            d = v - t
            f0 = f0 + w * (d * d)
            df0dx.append(2.0 * w * d)
        fval = []
        for row in rows:
            s = 0.0
            for a, v in zip(row, x):
                s = s + a * v
            fval.append(s)
        s = 0.0
        for r, v in zip(recip, x):
            s = s + r / v
        fval.append(s)
        dfdx = []  # column by column: constraint rows fastest
        for j in range(n):
            dfdx.extend([rows[0][j], rows[1][j], -recip[j] / (x[j] * x[j])])
        return f0, df0dx, fval, dfdx

    return dict(m=3, n=n, x0=[1.5] * n, xmin=0.5, xmax=5.0, fmax=[8.0, 9.0, 6.0], evaluate=evaluate)


def many_quadratic_rows():
    """More constraints than variables: six convex quadratic rows around a
    linear objective, so the dual solver frees and fixes several multipliers."""
    rng = np.random.RandomState(11)
    n, m = 3, 6
    rows = [[float(v) for v in rng.uniform(0.2, 1.0, n)] for _ in range(m)]

    def evaluate(x):
        f0 = -(x[0] + x[1] + x[2])
        fval = []
        for row in rows:
            s = 0.0
            for a, v in zip(row, x):
                s = s + a * (v * v)
            fval.append(s)
        dfdx = []
        for j in range(n):
            dfdx.extend([2.0 * row[j] * x[j] for row in rows])
        return f0, [-1.0] * n, fval, dfdx

    return dict(m=m, n=n, x0=[0.3] * n, xmin=0.0, xmax=2.0, fmax=[1.0] * m, evaluate=evaluate)


def no_constraints():
    """m = 0: the step is the clipped minimiser of the objective's
    approximation, with every dual array empty."""

    def evaluate(x):
        f0 = 0.0
        df0dx = []
        for j, v in enumerate(x):
            d = v - 0.75 * (j + 1)
            f0 = f0 + d * d
            df0dx.append(2.0 * d)
        return f0, df0dx, [], []

    return dict(m=0, n=4, x0=[0.1] * 4, xmin=0.0, xmax=2.5, fmax=[], evaluate=evaluate)


CASES = {
    "cantilever": cantilever,
    "quadratic_linear_reciprocal": quadratic_with_linear_and_reciprocal_rows,
    "many_quadratic_rows": many_quadratic_rows,
    "no_constraints": no_constraints,
}


def initial_state(problem):
    m, n = problem["m"], problem["n"]

    def zeros(k):
        return np.zeros(k)

    xval = np.array(problem["x0"])
    return {
        "iter": 1,
        "m_mma": m,
        "n": n,
        "geps": 1e-7,
        "iyfree": np.zeros(m, dtype=np.int64),
        "xval": xval,
        "xmma": zeros(n),
        "xmin": np.full(n, problem["xmin"]),
        "xmax": np.full(n, problem["xmax"]),
        "xold1": xval.copy(),
        "xold2": xval.copy(),
        "xlow": zeros(n),
        "xupp": zeros(n),
        "alfa": zeros(n),
        "beta": zeros(n),
        "a": zeros(m),
        "b": zeros(m),
        "c": np.full(m, 1000.0),
        "y": zeros(m),
        "z": 0.0,
        "ulam": zeros(m),
        "f0val": 0.0,
        "fval": zeros(m),
        "fmax": np.array(problem["fmax"], dtype=np.float64),
        "df0dx": zeros(n),
        "dfdx": zeros(m * n),
        "p_mma": zeros(m * n),
        "q": zeros(m * n),
        "p0": zeros(n),
        "q0": zeros(n),
        "uu": zeros(m),
        "gradf": zeros(m),
        "dsrch": zeros(m),
        "hessf": zeros(m * (m + 1) // 2),
    }


def digest(args):
    """One digest of every array's bytes, in declared order."""
    h = hashlib.sha256()
    for name, kind in args_of("mmasub"):
        if kind in "dq":
            h.update(name.encode("ascii"))
            h.update(args[name].tobytes())
    return h.hexdigest()


def run_chain(problem, steps):
    """The digests after each step, and the final state."""
    args = initial_state(problem)
    digests = []
    for it in range(1, steps + 1):
        f0val, df0dx, fval, dfdx = problem["evaluate"]([float(v) for v in args["xval"]])
        args["iter"] = it
        args["f0val"] = f0val
        args["df0dx"][:] = df0dx
        args["fval"][:] = fval
        args["dfdx"][:] = dfdx
        direct = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in args.items()}
        assert asymopt.mma.mmasub(**args) is None
        call_core("mmasub", direct)
        for name, value in direct.items():
            if isinstance(value, np.ndarray):
                assert_bits_equal(args[name], value)
        digests.append(digest(args))
        args["xold2"][:] = args["xold1"]
        args["xold1"][:] = args["xval"]
        args["xval"][:] = args["xmma"]
    return digests, args


def record_path(variable, case):
    folder = os.environ.get(variable)
    return os.path.join(folder, case + ".txt") if folder else None


@pytest.mark.parametrize("case", sorted(CASES))
def test_chain_equals_the_core_and_the_recorded_bits(case, capfd):
    digests, final = run_chain(CASES[case](), STEPS)
    capfd.readouterr()  # the subspace iteration's warning lines, if any
    assert len(set(digests)) > 1  # the chain moves
    if case == "cantilever":
        assert abs(0.0624 * float(np.sum(final["xval"])) - 1.33996) < 1e-3

    record = record_path("ASYMOPT_CHAIN_RECORD", case)
    if record is not None:
        with open(record, "wb") as f:
            f.write(("\n".join(digests) + "\n").encode("ascii"))
    compare = record_path("ASYMOPT_CHAIN_COMPARE", case)
    if compare is not None:
        with open(compare, "rb") as f:
            recorded = f.read().decode("ascii").split()
        assert len(recorded) == len(digests)
        for step, (got, want) in enumerate(zip(digests, recorded)):
            assert got == want, "{}: step {} differs from the recorded run".format(case, step + 1)
