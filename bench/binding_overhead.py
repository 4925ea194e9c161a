"""Time per call of the twelve routines of ``asymopt.mma`` from Python, against
a NumPy f2py wrapper of empty C functions with the same argument lists.

The f2py module is generated and built here, in the same run: a signature file
(.pyf) declares the twelve routines with the same arguments (64-bit integer
and double scalars, rank-1 double and int64 arrays, all ``intent(in)``, so
that arrays of the exact type are used in place and scalars are copied, as
``asymopt`` does), and a C file defines each routine with an empty body.

Both are called with the same small in-place arrays of a valid subproblem
with m = 1 constraint and n = 4 design variables. asymopt is timed twice: with
m_mma = n = 0, where the core routine returns at once and the time is the
binding's alone (the overhead compared with f2py's; `linese` is given
itesub = 6 so that its line search makes one empty evaluation), and with
m = 1, n = 4,
where it includes the routine's real work on those arrays.

Usage: python bench/binding_overhead.py --build DIR --json OUT.json
"""

import argparse
import json
import pathlib
import platform
import subprocess
import sys
import time

import asymopt
import numpy as np

# Argument lists in declared order: L integer, F double, d float64 array,
# q int64 array.
SIGNATURES = {
    "mmasub": "iter L, m_mma L, n L, geps F, iyfree q, xval d, xmma d, xmin d, xmax d, "
    "xold1 d, xold2 d, xlow d, xupp d, alfa d, beta d, a d, b d, c d, y d, z F, "
    "ulam d, f0val F, fval d, fmax d, df0dx d, dfdx d, p_mma d, q d, p0 d, q0 d, "
    "uu d, gradf d, dsrch d, hessf d",
    "asympt": "iter L, m_mma L, n L, xval d, xmin d, xmax d, xold1 d, xold2 d, xlow d, "
    "xupp d, alfa d, beta d",
    "gensub": "m_mma L, n L, xval d, xmin d, xmax d, f0val F, df0dx d, fmax d, fval d, "
    "dfdx d, p_mma d, q d, b d, p0 d, q0 d, r0 F, xlow d, xupp d",
    "maxim": "m_mma L, n L, geps F, iyfree q, gradf d, dsrch d, hessf d, x d, y d, z F, "
    "ulam d, uu d, xlow d, xupp d, alfa d, beta d, a d, b d, c d, p_mma d, q d, "
    "p0 d, q0 d",
    "subspa": "itr L, m_mma L, n L, geps F, f F, iyfree q, gradf d, dsrch d, hessf d, x d, "
    "y d, ulam d, uu d, xlow d, xupp d, alfa d, beta d, a d, b d, c d, p_mma d, "
    "q d, p0 d, q0 d, ihity L",
    "hessi": "m_mma L, n L, ulam d, hessf d, x d, y d, alfa d, beta d, a d, b d, c d, "
    "p_mma d, q d, p0 d, q0 d, xlow d, xupp d, iyfree q",
    "ldlfac": "n L, eps F, adl d, e d",
    "ldlsol": "n L, b d, dl d, x d",
    "xyzlam": "m_mma L, n L, x d, y d, z F, ulam d, xlow d, xupp d, alfa d, beta d, a d, "
    "b d, c d, p_mma d, q d, p0 d, q0 d, iyfree q",
    "gradi": "m_mma L, n L, x d, y d, ulam d, xlow d, xupp d, alfa d, beta d, a d, b d, "
    "c d, p_mma d, q d, p0 d, q0 d, gradf d, iyfree q",
    "linder": "m_mma L, n L, t F, dfdt F, ulam d, dsrch d, x d, y d, uu d, xlow d, xupp d, "
    "alfa d, beta d, a d, b d, c d, p_mma d, q d, p0 d, q0 d, iyfree q",
    "linese": "m_mma L, n L, tmax F, topt F, ulam d, dsrch d, x d, y d, uu d, xlow d, "
    "xupp d, alfa d, beta d, a d, b d, c d, p_mma d, q d, p0 d, q0 d, iyfree q, "
    "ihity L, ihitmx L, itesub L",
}


def arguments(routine):
    return [tuple(item.split()) for item in SIGNATURES[routine].split(", ")]


def write_sources(folder):
    """The .pyf signature file and the C file of empty routines."""
    pyf = ["python module f2pyempty", "  interface"]
    c = ["/* Empty routines with the argument lists of asymopt's core. */"]
    types = {"L": "integer*8", "F": "double precision", "d": "double precision", "q": "integer*8"}
    ctypes = {"L": "const long long *", "F": "const double *", "d": "double *", "q": "long long *"}
    for routine in SIGNATURES:
        args = arguments(routine)
        names = ", ".join(name for name, _ in args)
        pyf.append(f"    subroutine {routine}({names})")
        for name, kind in args:
            dim = " dimension(*)," if kind in "dq" else ""
            pyf.append(f"      {types[kind]},{dim} intent(in) :: {name}")
        pyf.append(f"    end subroutine {routine}")
        params = ", ".join(f"{ctypes[kind]}{name}" for name, kind in args)
        c.append(f"void {routine}_({params}) {{")
        for name, _ in args:
            c.append(f"  (void){name};")
        c.append("}")
    pyf += ["  end interface", "end python module f2pyempty", ""]
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "f2pyempty.pyf").write_text("\n".join(pyf))
    (folder / "f2pyempty.c").write_text("\n".join(c) + "\n")


def build_f2py(folder):
    """Build the f2py module in folder (NumPy's meson backend) and import it."""
    write_sources(folder)
    for old in folder.glob("f2pyempty*.so"):
        old.unlink()
    subprocess.run(
        [
            sys.executable,
            "-m",
            "numpy.f2py",
            "-c",
            "f2pyempty.pyf",
            "f2pyempty.c",
            "-m",
            "f2pyempty",
            "--backend",
            "meson",
        ],
        cwd=folder,
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    sys.path.insert(0, str(folder))
    import f2pyempty  # noqa: E402

    return f2pyempty


def small_problem(m=1, n=4):
    """Values for every argument name: a valid subproblem with m constraints
    and n variables, every array of the exact type and contiguous."""
    xval = np.linspace(0.3, 0.6, n)
    v = dict(
        iter=1,
        itr=1,
        m_mma=m,
        n=n,
        geps=1e-9,
        f=0.0,
        z=0.0,
        f0val=1.0,
        r0=0.0,
        t=0.5,
        # itesub > 5: the line search stops after its unit step when the
        # slope there is not negative (always, for the empty problem).
        dfdt=0.0,
        tmax=1e20,
        topt=0.0,
        ihity=0,
        ihitmx=0,
        itesub=6,
        eps=1e-9,
        xval=xval,
        xmma=xval.copy(),
        x=xval.copy(),
        xmin=np.zeros(n),
        xmax=np.ones(n),
        xold1=xval.copy(),
        xold2=xval.copy(),
        xlow=xval - 0.5,
        xupp=xval + 0.5,
        alfa=xval - 0.1,
        beta=xval + 0.1,
        a=np.zeros(m),
        b=np.full(m, -0.1),
        c=np.full(m, 1000.0),
        y=np.zeros(m),
        ulam=np.full(m, 0.5),
        fval=np.full(m, 0.1),
        fmax=np.zeros(m),
        df0dx=np.full(n, -0.25),
        dfdx=np.full(m * n, 0.25),
        p_mma=np.full(m * n, 0.05),
        q=np.full(m * n, 0.02),
        p0=np.full(n, 0.01),
        q0=np.full(n, 0.03),
        uu=np.zeros(m),
        gradf=np.zeros(m),
        dsrch=np.full(m, 1.0),
        hessf=np.ones(m * (m + 1) // 2),
        iyfree=np.ones(m, dtype=np.int64),
    )
    k = m  # the order of the packed matrix for ldlfac and ldlsol
    ldl = dict(
        v,
        n=k,
        adl=np.ones(k * (k + 1) // 2),
        e=np.zeros(k),
        b=np.ones(k),
        dl=np.ones(k * (k + 1) // 2),
        x=np.zeros(k),
    )
    return v, ldl


def caller(count):
    """A function that calls fn(a0, ..., a<count-1>) `calls` times, the
    arguments written out by position as a program writes them (not *args)."""
    names = ", ".join(f"a{i}" for i in range(count))
    source = f"def run(fn, calls, {names}):\n    for _ in range(calls):\n        fn({names})\n"
    scope = {}
    exec(source, scope)
    return scope["run"]


def per_call_ns(fn, args, calls, repeats):
    run = caller(len(args))
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter_ns()
        run(fn, calls, *args)
        best = min(best, (time.perf_counter_ns() - started) / calls)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-bench/f2py", help="folder for the f2py module")
    parser.add_argument("--json", default=None, help="write the results here")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=7)
    opts = parser.parse_args()

    f2py_module = build_f2py(pathlib.Path(opts.build).resolve())
    values, ldl_values = small_problem()
    rows = []
    for routine in SIGNATURES:
        source = ldl_values if routine in ("ldlfac", "ldlsol") else values
        # Routines that write their inputs get fresh copies of the arrays for
        # each of the two wrappers, the same arrays for every call.
        args_ours = [
            source[name].copy() if isinstance(source[name], np.ndarray) else source[name]
            for name, _ in arguments(routine)
        ]
        args_f2py = [a.copy() if isinstance(a, np.ndarray) else a for a in args_ours]
        names = [name for name, _ in arguments(routine)]
        args_empty = [0 if name in ("m_mma", "n") else a for name, a in zip(names, args_ours)]
        ours_fn = getattr(asymopt.mma, routine)
        theirs_fn = getattr(f2py_module, routine)
        # Interleave the three so that all see the same machine state.
        ours = work = theirs = float("inf")
        for _ in range(3):
            ours = min(ours, per_call_ns(ours_fn, args_empty, opts.calls, opts.repeats))
            theirs = min(theirs, per_call_ns(theirs_fn, args_f2py, opts.calls, opts.repeats))
            work = min(work, per_call_ns(ours_fn, args_ours, opts.calls, opts.repeats))
        rows.append(
            dict(
                routine=routine,
                args=len(names),
                asymopt_ns=ours,
                f2py_ns=theirs,
                ratio=ours / theirs,
                asymopt_work_ns=work,
            )
        )
        print(
            f"{routine:8s} {len(names):3d} args  asymopt {ours:8.1f} ns  "
            f"f2py(empty) {theirs:8.1f} ns  ratio {ours / theirs:.3f}  "
            f"asymopt m=1,n=4 {work:8.1f} ns",
            flush=True,
        )
    result = dict(
        rows=rows,
        python=platform.python_version(),
        numpy=np.__version__,
        m=1,
        n=4,
        calls=opts.calls,
        repeats=opts.repeats,
    )
    if opts.json:
        pathlib.Path(opts.json).write_text(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
