"""Writes its section of bench/README.md from the results of one run of bench/run.sh.

Inputs (in the results folder): core.json (Google Benchmark), binding.json
(bench/binding_overhead.py), peers.json (bench/peers.py), machine.txt and
command.txt. Only the text between this script's markers changes (see
bench/readme_sections.py); the hand-written notes and the other scripts'
sections stay as they are.

Usage: python bench/report.py RESULTS_DIR OUT.md
"""

import json
import pathlib
import sys

from readme_sections import markers, write_section

NS = [100, 1000, 10000, 100000, 1000000]


def fmt(v, digits=3):
    if v is None:
        return "—"
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return f"{v:.0f}"
    return f"{v:.{digits}g}"


def to_ns(bm, key="cpu_time"):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[bm["time_unit"]]
    return bm[key] * scale


def core_tables(core):
    runs = [b for b in core["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    by = {}
    for b in runs:
        by[b["name"].split("/min_time")[0]] = b
    out = []
    out.append(
        "Time per design variable, in nanoseconds (CPU time of one call divided "
        "by n). `linese` is the line search of the first subspace iteration "
        "(from ulam = 0 along the gradient, growth factor 256); its time in "
        "units of one `linder` call, measured next to it, is in parentheses. "
        "`mmasub` is a whole "
        "step at iteration 1. Empty cells are sizes left out to keep the run "
        "short (m·n > 10⁷ for one evaluation, m²·n > 10⁸ for `hessi`, "
        "m·n > 10⁶ for `mmasub`).\n"
    )
    out.append(
        "| routine | m | " + " | ".join(f"n = {n:.0e}".replace("e+0", "e") for n in NS) + " |"
    )
    out.append("|---|---:|" + "---:|" * len(NS))
    labels = [
        ("dual_eval", "dual evaluation (`gradi`)"),
        ("hessi", "`hessi`"),
        ("linese", "`linese`"),
        ("mmasub", "`mmasub`"),
    ]
    for key, label in labels:
        for m in (1, 10, 100):
            cells = []
            for n in NS:
                b = by.get(f"{key}/{m}/{n}")
                if b is None:
                    cells.append("")
                    continue
                cell = fmt(to_ns(b) / n)
                if key == "linese":
                    cell += f" ({b['evals']:.1f})"
                cells.append(cell)
            if any(cells):
                out.append(f"| {label} | {m} | " + " | ".join(cells) + " |")
    out.append("")
    out.append(
        "`ldlfac` + `ldlsol` on the shifted dual Hessian of order m (the copy of "
        "the matrix that `ldlfac` overwrites included), time per call:\n"
    )
    ms = [1, 2, 5, 10, 20, 50, 100]
    out.append("| m | " + " | ".join(str(m) for m in ms) + " |")
    out.append("|---|" + "---:|" * len(ms))
    out.append(
        "| µs | " + " | ".join(fmt(to_ns(by[f"ldlfac+ldlsol/{m}"]) / 1e3) for m in ms) + " |"
    )
    out.append("")

    # The floor of one dual evaluation at n = 1e6, m = 1.
    n = 1000000
    chain = to_ns(by[f"floor/add_chain/{n}"]) / 1e6
    widths = {
        k.split("/")[2]: to_ns(v) / 1e6 for k, v in by.items() if k.startswith("floor/sqrt_div/")
    }
    best_width = min(widths, key=widths.get)
    sqrtdiv = widths[best_width]
    traffic = to_ns(by[f"floor/traffic/{n}"]) / 1e6
    gbps = by[f"floor/traffic/{n}"].get("bytes_per_second", 0) / 1e9
    dual = to_ns(by[f"floor/dual_eval/1/{n}"]) / 1e6
    floor = max(chain, sqrtdiv, traffic)
    limiting = {
        chain: "serial additions",
        sqrtdiv: "square roots and divisions",
        traffic: "memory traffic",
    }[floor]
    floor_rows = [
        ("serial chain of 2n additions (the gradient sum in ascending order)", chain),
        (
            f"2n square roots + 3n divisions, fastest width ({best_width}; "
            + ", ".join(f"{k} {v:.2f}" for k, v in widths.items())
            + " ms)",
            sqrtdiv,
        ),
        (f"8 arrays read + 1 written, 72 MB ({gbps:.1f} GB/s)", traffic),
    ]
    ftab = ["| n = 10⁶, m = 1 | ms |", "|---|---:|"]
    ftab += [f"| {label} | {v:.3f} |" for label, v in floor_rows]
    ftab.append(f"| **floor** (the largest: {limiting}) | **{floor:.3f}** |")
    ftab.append(f"| one dual evaluation (`gradi`) | {dual:.3f} |")
    ftab.append(f"| **ratio to the floor** (target ≤ 1.5) | **{dual / floor:.2f}** |")
    mmasub = by.get(f"mmasub/1/{n}")
    facts = dict(
        floor_ratio=f"{dual / floor:.2f}",
        dual_ms=f"{dual:.2f}",
        floor_ms=f"{floor:.2f}",
        floor_limit=limiting,
        widths=", ".join(f"{k} {v:.2f} ms" for k, v in widths.items()),
        mmasub_evals=f"{to_ns(mmasub) / 1e6 / dual:.0f}" if mmasub else "—",
    )
    return "\n".join(out), "\n".join(ftab), dual / floor, facts


def binding_table(binding):
    rows = binding["rows"]
    out = [
        "| routine | arguments | asymopt, m = n = 0 (ns) | f2py, empty C (ns) | "
        "**ratio** (target ≤ 0.5) | asymopt, m = 1, n = 4 (ns) |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        out.append(
            f"| `{r['routine']}` | {r['args']} | {r['asymopt_ns']:.0f} | "
            f"{r['f2py_ns']:.0f} | **{r['ratio']:.2f}** | {r['asymopt_work_ns']:.0f} |"
        )
    worst = max(r["ratio"] for r in rows)
    over = [f"`{r['routine']}` {r['ratio']:.2f}" for r in rows if r["ratio"] > 0.5]
    facts = dict(
        worst_binding=f"{worst:.2f}",
        binding_over=(
            "every routine at or below 0.5" if not over else "above 0.5: " + ", ".join(over)
        ),
        binding_note=(
            "Met."
            if not over
            else f"Met by {len(rows) - len(over)} of {len(rows)} routines; "
            "the others are explained under Binding below."
        ),
    )
    return "\n".join(out), worst, facts


def peers_table(peers):
    out = [
        "| problem | n | m | method | evals run | stop | evals to tol | final f | final "
        "max violation | optimizer ms / eval | **time ratio** to asymopt | user ms / eval |",
        "|---|---:|---:|---|---:|---|---:|---:|---:|---:|---:|---:|",
    ]
    for r in peers["rows"]:
        out.append(
            f"| {r['problem']} | {r['n']} | {r['m']} | {r['method']} | {r['evals']} | "
            f"{r['stop'].split(': ')[1].replace('_', ' ')} | "
            f"{r['evals_to_tol'] if r['evals_to_tol'] is not None else '—'} | "
            f"{r['final_f']:.9g} | {r['final_maxcv']:.1e} | "
            f"{r['optimizer_ms_per_eval']:.3f} | **{r['time_ratio_to_asymopt']:.2f}** | "
            f"{r['user_ms_per_eval']:.3f} |"
        )
    return "\n".join(out), peers_facts(peers)


def peers_facts(peers):
    rows = peers["rows"]
    groups = {}
    for r in rows:
        groups.setdefault((r["problem"], r["n"], r["m"]), []).append(r)
    ratio = {"NLopt MMA": [], "NLopt CCSAQ": []}
    fewer = same = more = 0
    early = []
    for runs in groups.values():
        ours = runs[0]
        budget = max(r["evals"] for r in runs)
        for r in runs[1:]:
            ratio[r["method"]].append(r["time_ratio_to_asymopt"])
            a, b = ours["evals_to_tol"], r["evals_to_tol"]
            if a is not None and (b is None or a < b):
                fewer += 1
            elif a is not None and a == b:
                same += 1
            else:
                more += 1
        for r in runs:
            if r["evals"] < budget:
                early.append(
                    (
                        r["method"],
                        f"{r['problem']} n = {r['n']}, m = {r['m']} "
                        f"({r['evals']} evaluations, {r['stop'].split(': ')[1]}, "
                        f"final f {r['final_f']:.4g})",
                    )
                )
    below = []
    for runs in groups.values():
        for r in runs[1:]:
            if r["time_ratio_to_asymopt"] < 1:
                how = (
                    "reached the tolerance"
                    if r["evals_to_tol"] is not None
                    else f"never reached the tolerance, final f {r['final_f']:.4g} against "
                    f"f* {r['fstar']:.4g}"
                )
                below.append(
                    f"{r['method']} on {r['problem']} n = {r['n']}, m = {r['m']} "
                    f"({r['time_ratio_to_asymopt']:.2f}, {how})"
                )
    parts = []
    for method, values in ratio.items():
        parts.append(
            f"{method} spends {min(values):.2f}–{max(values):.2f} times asymopt's "
            "optimizer time per evaluation"
        )
    text = (
        "Over all problems, " + "; ".join(parts) + ". Against each NLopt run, asymopt "
        f"reaches the tolerance in fewer evaluations {fewer} times, in as many {same} "
        f"times, and later or not at all {more} times."
    )
    if below:
        text += " The NLopt runs cheaper per evaluation than asymopt: " + "; ".join(below) + "."
    ours = [t for method, t in early if method == "asymopt"]
    theirs = [f"{method} on {t}" for method, t in early if method != "asymopt"]
    if ours:
        text += (
            " asymopt's driver ended some runs before the budget on its own stopping "
            "test (the stop column; ftol: the objective did not change at all, which "
            "stops the run even with ftol_rel = 0): " + "; ".join(ours) + "."
        )
    if theirs:
        text += (
            " NLopt ended these runs before the budget on its own stopping test: "
            + "; ".join(theirs)
            + "."
        )
    text += (
        " On the topology problem the three methods reach different designs (it "
        "is not convex); f* there is the best final compliance of the three, and a "
        '"—" means the method\'s design stayed more than the tolerance above it.'
    )
    return dict(peers_note=text)


def main():
    results = pathlib.Path(sys.argv[1])
    target = pathlib.Path(sys.argv[2])
    core = json.loads((results / "core.json").read_text())
    binding = json.loads((results / "binding.json").read_text())
    peers = json.loads((results / "peers.json").read_text())
    machine = (results / "machine.txt").read_text().strip()
    command = (results / "command.txt").read_text().strip()
    seconds_file = results / "seconds.txt"
    duration = (
        f" The whole run, builds included, took {int(seconds_file.read_text()) / 60:.1f} minutes."
        if seconds_file.exists()
        else ""
    )
    core_md, floor_md, floor_ratio, core_facts = core_tables(core)
    binding_md, worst_binding, binding_facts = binding_table(binding)
    peers_md, peer_facts = peers_table(peers)
    facts = dict(**core_facts, **binding_facts, **peer_facts)
    begin, end = markers("bench/report.py")
    text = f"""{begin}

## Binding, core routines and peers

Made by one run of

```sh
{command}
```

which builds the core and its benchmarks, installs the Python package, builds
the f2py comparison module, runs the three benchmarks one after the other and
writes this section (`bench/report.py`). Raw results are in the results folder
the script prints.{duration}

**Targets.**

- Binding overhead, target ≤ 0.5 of f2py's: largest ratio {facts["worst_binding"]}
  ({facts["binding_over"]}). {facts["binding_note"]}
- One dual evaluation at n = 10⁶, m = 1, target ≤ 1.5× the floor: {facts["floor_ratio"]}×
  ({facts["dual_ms"]} ms against a floor of {facts["floor_ms"]} ms, set by {facts["floor_limit"]}).

### 1. Binding overhead

Time per call from Python, best of {binding["repeats"]}×3 batches of
{binding["calls"]} calls, every argument passed by position, arrays of the
exact type and contiguous (used in place). The f2py module wraps empty C
functions with the same argument lists (a `.pyf` signature file, all
arguments `intent(in)`, built by NumPy {binding["numpy"]}'s f2py in the same
run). asymopt with m_mma = n = 0 measures the binding alone (the core returns
at once; `linese`, given itesub = 6, makes one empty evaluation); the
last column is the same call on a real subproblem with m = 1, n = 4.
Largest ratio: **{worst_binding:.2f}**.

{binding_md}

### 2. Core routines

Google Benchmark (`bench/core_bench.cpp`), one realistic subproblem per size:
the first MMA step of a problem whose m constraints are all violated at the
start, measured at the dual solution of that step (every multiplier free).

{core_md}
One `mmasub` step at m = 1, n = 10⁶ takes as long as about {facts["mmasub_evals"]} dual
evaluations.

#### Floor of one dual evaluation

Each part measured by its own micro-kernel in the same binary
(`bench/floor_kernels.cpp`); the floor is the largest of the three. Ratio:
**{floor_ratio:.2f}**.

{floor_md}

### 3. Against peers

NLopt {peers["nlopt"]} (`pip install nlopt`: its MMA, and CCSAQ, its conservative
convex separable approximations with quadratic penalties) and
`asymopt_driver.minimize` (defaults: a = 0, c = 1000) on the same problems,
with the same evaluation budget and no other stopping rule (see
`bench/peers.py`). "evals to tol": first evaluation within a relative
{peers["rtol"]:g} of the best feasible objective f* that any of the three
reached (largest violation ≤ {peers["ctol"]:g}); "—" when never. Optimizer
time is the wall time of the run minus the time in the user's functions,
per evaluation; the time ratio is that of the method to asymopt's (above 1:
asymopt is faster).

{peers_md}

{facts["peers_note"]}

### Machine

```
{machine}
```

{end}
"""
    write_section(target, text)


if __name__ == "__main__":
    main()
