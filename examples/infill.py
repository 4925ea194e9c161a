"""Bone-like infill: the MBB beam with a local volume constraint around every element.

Minimum compliance at a given volume lays material into a few solid bars. An
upper limit on the density *around every element* (or every small patch of
elements) forbids solid regions wider than the neighbourhood, and the
optimum becomes a porous, bone-like structure that carries the load by many
thin struts in different directions, which keeps it stiff when parts of it
fail or the load changes. With one constraint per element the problem has as
many constraints as variables (m = n), each touching only the elements of its
neighbourhood: the case the interior-point subproblem solver (asymopt_ipm)
is made for.

    minimise    compliance / c0
    subject to  mean(rho over N_e) <= alpha      for each constrained element e
                mean(rho) <= volfrac,  K(rho) u = F,  0 <= x <= 1,

where N_e is the set of elements whose centres lie within ``radius`` of e's
centre and rho the filtered densities (the finite-element model, filter and
SIMP law of examples/topology.py). ``--stride s`` puts a constraint on every
s-th element in each direction (m about n / s^2, so s = 4 gives m = n/16).

The run is ``asymopt_driver.minimize`` with the plain MMA step; ``evaluate``
returns the constraint gradients as a sparse matrix, which the run keeps on
its pattern (no m x n array), and the subproblems are solved by the
interior-point solver (asymopt_ipm). The run writes ``infill.png``
(the compliance-only design beside the infill design), ``infill-density.png``
and ``infill-convergence.png`` into the output folder.

Run:  python examples/infill.py --out infill-out
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt
import scipy.sparse
from asymopt_driver import OptimizeResult, minimize

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from topology import MBBBeam  # noqa: E402

FloatArray = npt.NDArray[np.float64]


def neighbourhood_average(
    beam: MBBBeam, radius: float, stride: int
) -> tuple[scipy.sparse.csr_matrix, int]:
    """Rows averaging rho over the elements within ``radius`` of every
    ``stride``-th element (in both directions); returns (matrix, m)."""
    ex, ey = np.divmod(np.arange(beam.nel), beam.nely)
    centres = np.flatnonzero((ex % stride == 0) & (ey % stride == 0))
    reach = int(np.floor(radius))
    rows, cols = [], []
    for dx in range(-reach, reach + 1):
        for dy in range(-reach, reach + 1):
            if dx * dx + dy * dy > radius * radius:
                continue
            nx, ny = ex[centres] + dx, ey[centres] + dy
            inside = (nx >= 0) & (nx < beam.nelx) & (ny >= 0) & (ny < beam.nely)
            rows.append(np.flatnonzero(inside))
            cols.append(nx[inside] * beam.nely + ny[inside])
    r, c = np.concatenate(rows), np.concatenate(cols)
    counts = np.bincount(r, minlength=centres.size)
    matrix = scipy.sparse.csr_matrix((1.0 / counts[r], (r, c)), shape=(centres.size, beam.nel))
    matrix.sort_indices()
    return matrix, centres.size


def constraint_rows(
    beam: MBBBeam, local: scipy.sparse.csr_matrix | None, alpha: float
) -> tuple[scipy.sparse.csr_matrix, FloatArray]:
    """The constraint rows on the design x and their upper limits: the local
    averages of rho (limit ``alpha``; none when ``local`` is None) and last
    the global volume (limit ``beam.volfrac``), both through the filter
    rho = H x / sum(H). The constraints are linear in x: rows @ x <= limits."""
    n = beam.nel
    to_x = scipy.sparse.diags(1.0 / beam.filter_sums) @ beam.filter
    volume_row = scipy.sparse.csr_matrix(np.full((1, n), 1.0 / n) @ to_x)
    rows = volume_row if local is None else scipy.sparse.vstack([local @ to_x, volume_row])
    rows = scipy.sparse.csr_matrix(rows)
    rows.sort_indices()
    limits = np.concatenate([np.full(rows.shape[0] - 1, alpha), [beam.volfrac]])
    return rows, limits


@dataclass
class History:
    compliance: list[float] = field(default_factory=list)
    volume: list[float] = field(default_factory=list)
    local_max: list[float] = field(default_factory=list)
    change: list[float] = field(default_factory=list)
    seconds: list[float] = field(default_factory=list)


def optimise(
    beam: MBBBeam,
    local: scipy.sparse.csr_matrix | None,
    alpha: float,
    iters: int,
    xtol: float,
    log: bool = True,
) -> tuple[FloatArray, History]:
    """The MMA run; ``local`` None is the compliance-only problem.

    The history holds the start and every step's design: compliance, volume,
    largest local density over ``alpha``, the largest change of a variable in
    the step and the step's seconds. The run stops after ``iters`` steps or
    when no variable changes by more than ``xtol`` (densities lie in [0, 1]).
    """
    n = beam.nel
    rows, limits = constraint_rows(beam, local, alpha)
    x0 = np.full(n, beam.volfrac)
    scale, _ = beam.analyse(beam.physical(x0))

    def evaluate(x: FloatArray) -> tuple[float, FloatArray, FloatArray, scipy.sparse.csr_matrix]:
        compliance, dcompliance = beam.analyse(beam.physical(x))
        df0dx = beam.filter.T @ (dcompliance / beam.filter_sums) / scale
        return compliance / scale, df0dx, rows @ x, rows

    history = History()
    # The design and the clock at the end of the last step.
    last_x, last_clock = [x0], [time.perf_counter()]

    def note(x: FloatArray, fun: float, constr: FloatArray) -> None:
        history.compliance.append(fun * scale)
        history.volume.append(float(beam.physical(x).mean()))
        history.local_max.append(float(constr[:-1].max() / alpha) if local is not None else 0.0)

    def record(step: OptimizeResult) -> None:
        now = time.perf_counter()
        note(step.x, step.fun, step.constr)
        history.change.append(float(np.max(np.abs(step.x - last_x[0]))))
        history.seconds.append(now - last_clock[0])
        last_x[0], last_clock[0] = step.x, now
        k = step.nit
        if log and (k % 10 == 0 or k == 1):
            print(
                f"{k:4d}  compliance {history.compliance[-1]:10.4f}  volume "
                f"{history.volume[-1]:.4f}  local max/alpha {history.local_max[-1]:.4f}  "
                f"change {history.change[-1]:.2e}  {history.seconds[-1]:.2f} s",
                flush=True,
            )

    f0, _, fval, _ = evaluate(x0)
    note(x0, f0, fval)
    result = minimize(
        evaluate, x0, 0.0, 1.0, fmax=limits, method="mma", subproblem="interior",
        maxiter=iters, tol=0.0, xtol_rel=xtol, ftol_rel=0.0, callback=record,
    )  # fmt: skip
    return result.x, history


def full_beam(beam: MBBBeam, rho: FloatArray) -> FloatArray:
    half = rho.reshape((beam.nely, beam.nelx), order="F")
    return np.hstack([half[:, ::-1], half])


def save_pictures(
    beam: MBBBeam,
    designs: list[tuple[str, FloatArray, History]],
    folder: pathlib.Path,
) -> list[pathlib.Path]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    height = 10 * beam.nely / (2 * beam.nelx)
    figure, axes = plt.subplots(len(designs), 1, figsize=(10, len(designs) * (height + 0.6)))
    for ax, (title, rho, hist) in zip(np.atleast_1d(axes), designs):
        ax.imshow(1.0 - full_beam(beam, rho), cmap="gray", vmin=0.0, vmax=1.0)
        ax.set_title(f"{title}: compliance {hist.compliance[-1]:.4g}, volume {rho.mean():.3f}")
        ax.set_axis_off()
    figure.tight_layout()
    paths = [
        folder / "infill.png",
        folder / "infill-density.png",
        folder / "infill-convergence.png",
    ]
    figure.savefig(paths[0], dpi=100)
    plt.close(figure)

    title, rho, hist = designs[-1]
    figure, ax = plt.subplots(figsize=(10, height + 0.6))
    ax.imshow(1.0 - full_beam(beam, rho), cmap="gray", vmin=0.0, vmax=1.0)
    ax.set_title(title)
    ax.set_axis_off()
    figure.tight_layout()
    figure.savefig(paths[1], dpi=100)
    plt.close(figure)

    figure, (top, middle, bottom) = plt.subplots(3, 1, figsize=(7, 8), sharex=True)
    for title, _, hist in designs:
        steps = np.arange(len(hist.compliance))  # 0: the start
        top.plot(steps, hist.compliance, label=title)
        middle.plot(steps, hist.volume, label=title)
        bottom.semilogy(steps[1:], hist.change, label=title)
    top.set_ylabel("compliance")
    top.legend(loc="best")
    middle.set_ylabel("volume fraction")
    bottom.set_ylabel("design change")
    bottom.set_xlabel("MMA step")
    figure.tight_layout()
    figure.savefig(paths[2], dpi=100)
    plt.close(figure)
    return paths


def run(
    nelx: int = 120,
    nely: int = 40,
    volfrac: float = 0.5,
    alpha: float = 0.6,
    radius: float = 3.0,
    stride: int = 2,
    rmin: float = 1.5,
    iters: int = 120,
    xtol: float = 2e-3,
    out: str | pathlib.Path = "infill-out",
) -> tuple[list[pathlib.Path], History, History]:
    started = time.perf_counter()
    beam = MBBBeam(nelx, nely, volfrac, rmin=rmin)
    local, m = neighbourhood_average(beam, radius, stride)
    print(f"{beam.nel} design variables; {m} local volume constraints (radius {radius:g})")
    print("compliance only:")
    x_solid, h_solid = optimise(beam, None, alpha, iters, xtol)
    print(f"infill, local density <= {alpha:g}:")
    x_infill, h_infill = optimise(beam, local, alpha, iters, xtol)
    folder = pathlib.Path(out)
    folder.mkdir(parents=True, exist_ok=True)
    paths = save_pictures(
        beam,
        [
            ("compliance only", beam.physical(x_solid), h_solid),
            (
                f"infill: local volume <= {alpha:g} within radius {radius:g} ({m} constraints)",
                beam.physical(x_infill),
                h_infill,
            ),
        ],
        folder,
    )
    print(
        f"compliance only {h_solid.compliance[-1]:.4g} ({len(h_solid.change)} steps), "
        f"infill {h_infill.compliance[-1]:.4g} ({len(h_infill.change)} steps, "
        f"{np.mean(h_infill.seconds):.2f} s per step), {time.perf_counter() - started:.0f} s in all"
    )
    print("pictures: " + ", ".join(str(p) for p in paths))
    return paths, h_solid, h_infill


def main(argv: list[str] | None = None) -> int:
    # The options of examples/topology.py mean the same here: --radius (or
    # --rmin) is the density filter's radius; the local constraints' own
    # radius is --neighbourhood.
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--nelx", type=int, default=120, help="elements along the half beam")
    parser.add_argument("--nely", type=int, default=40, help="elements across the beam")
    parser.add_argument("--volfrac", type=float, default=0.5, help="global volume fraction")
    parser.add_argument("--alpha", type=float, default=0.6, help="local volume limit")
    parser.add_argument(
        "--neighbourhood",
        type=float,
        default=3.0,
        help="radius of each local volume constraint's neighbourhood, in elements",
    )
    parser.add_argument(
        "--stride", type=int, default=2, help="constrain every s-th element (1: m = n)"
    )
    parser.add_argument(
        "--radius",
        "--rmin",
        dest="radius",
        type=float,
        default=1.5,
        help="density filter radius in elements, as in topology.py",
    )
    parser.add_argument("--iters", type=int, default=120, help="most MMA steps per design")
    parser.add_argument("--xtol", type=float, default=2e-3, help="stop on a smaller change")
    parser.add_argument("--out", default="infill-out", help="folder for the pictures")
    args = parser.parse_args(argv)
    if args.nelx < 2 or args.nely < 2 or args.stride < 1 or not 0 < args.alpha <= 1:
        parser.error("need nelx, nely >= 2, stride >= 1 and 0 < alpha <= 1")
    if not args.neighbourhood > 0:
        parser.error(f"--neighbourhood must be positive; got {args.neighbourhood}")
    run(
        args.nelx, args.nely, args.volfrac, args.alpha, args.neighbourhood, args.stride,
        args.radius, args.iters, args.xtol, args.out,
    )  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
