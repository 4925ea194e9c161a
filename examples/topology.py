"""Topology optimization of the MBB beam by MMA: minimum compliance at a given volume.

The MBB beam is simply supported at its two lower corners and loaded by a
point force at the middle of its upper edge. By symmetry only the left half is
modelled: the left edge may slide vertically (horizontal displacement 0), the
lower right corner rests on a roller (vertical displacement 0) and the unit
force pushes down on the upper left corner.

The half beam is a grid of nelx x nely square bilinear (Q4) plane-stress
elements with one density x_e in [0, 1] each. The densities are smoothed by a
density filter of radius rmin (in elements; by default max(1.5, nelx / 40), so
that every element averages over its neighbours and no mesh gives a
checkerboard of solid and void elements), and the filtered density rho_e sets the
element's Young's modulus by SIMP: E_e = Emin + rho_e^penal (E0 - Emin). The
problem is

    minimise    compliance F^T u / c0        (c0: compliance of the start design)
    subject to  mean(rho) / volfrac - 1 <= 0,   K(rho) u = F,   0 <= x <= 1.

The finite-element system is assembled as a sparse matrix and solved with
SciPy. The run prints its iteration log and writes two pictures into the output
folder: ``density.png`` (the final density field, mirrored to the full beam)
and ``convergence.png`` (compliance, volume fraction, KKT residual and design
change per iteration).

Run:  python examples/topology.py --nelx 90 --nely 30 --out topology-out
      python examples/topology.py --help      (every option with its default)
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import sys
import time
import warnings
from typing import Any, Callable, Literal

import numpy as np
import numpy.typing as npt
import scipy.sparse
import scipy.sparse.linalg
from asymopt_driver import DEFAULT_METHOD, OptimizeResult, minimize

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

E0, EMIN, NU = 1.0, 1e-9, 0.3
# The smallest default filter radius, in elements: with it an element's
# filtered density takes in its four edge neighbours (weight 0.5 against 1.5
# for itself), enough to rule out checkerboards.
MIN_RADIUS = 1.5
METHODS = ("mma", "ccsa", "auto")
# How the pictures name the step of each method.
STEP_NAMES = {
    "mma": "Plain MMA steps",
    "ccsa": "Conservative steps",
    "auto": "Automatic steps (plain, conservative where needed)",
}


def default_radius(nelx: int) -> float:
    """The filter radius used when none is given: max(1.5, nelx / 40) elements."""
    return max(MIN_RADIUS, nelx / 40.0)


def element_stiffness(nu: float = NU) -> FloatArray:
    """8 x 8 stiffness of a unit square Q4 element (E = 1, plane stress, unit thickness).

    Local nodes run counter-clockwise from the lower left corner; the degrees of
    freedom are (u_x, u_y) of node 1, then node 2, and so on. Integrated by 2 x 2
    Gauss points, which is exact for the bilinear element.
    """
    material = np.array([[1.0, nu, 0.0], [nu, 1.0, 0.0], [0.0, 0.0, (1.0 - nu) / 2]])
    material /= 1.0 - nu**2
    corners = np.array([[-1.0, -1.0], [1.0, -1.0], [1.0, 1.0], [-1.0, 1.0]])
    stiffness = np.zeros((8, 8))
    gauss = 1.0 / np.sqrt(3.0)
    for xi in (-gauss, gauss):
        for eta in (-gauss, gauss):
            # Derivatives of the shape functions in the reference square, then
            # in the unit element (x = (xi + 1) / 2): a factor 2, Jacobian 1/4.
            dxi = corners[:, 0] * (1.0 + corners[:, 1] * eta) / 4.0 * 2.0
            deta = corners[:, 1] * (1.0 + corners[:, 0] * xi) / 4.0 * 2.0
            strain = np.zeros((3, 8))
            strain[0, 0::2] = dxi
            strain[1, 1::2] = deta
            strain[2, 0::2] = deta
            strain[2, 1::2] = dxi
            stiffness += strain.T @ material @ strain * 0.25
    return stiffness


def check_model(nelx: int, nely: int, volfrac: float, penal: float, rmin: float | None) -> None:
    """Raise ValueError, naming the value, for a beam that cannot be optimised."""
    if nelx < 1 or nely < 1:
        raise ValueError(f"the mesh needs at least one element each way; got {nelx} x {nely}")
    if not 0.0 < volfrac < 1.0:
        raise ValueError(f"the volume fraction must lie strictly between 0 and 1; got {volfrac}")
    if not penal > 0.0:
        raise ValueError(f"the SIMP penalty must be positive (3 is usual); got {penal}")
    if rmin is not None and not rmin > 0.0:
        raise ValueError(f"the filter radius must be positive; got {rmin}")


class MBBBeam:
    """Mesh, filter and finite-element analysis of the half MBB beam.

    Nodes are numbered column by column from the upper left corner, node
    (ix, iy) = ix * (nely + 1) + iy with iy counted downwards; elements
    likewise, element (ex, ey) = ex * nely + ey, so a density vector reshaped
    to (nely, nelx) in column-major order is the picture of the beam.

    Raises ValueError for a mesh without elements, a volume fraction outside
    (0, 1), a penalty or a filter radius that is not positive.
    """

    def __init__(
        self, nelx: int, nely: int, volfrac: float, penal: float = 3.0, rmin: float | None = None
    ) -> None:
        check_model(nelx, nely, volfrac, penal, rmin)
        self.nelx, self.nely = nelx, nely
        self.volfrac, self.penal = volfrac, penal
        self.rmin = default_radius(nelx) if rmin is None else rmin
        if self.rmin <= 1.0:
            # The filter's weights max(0, rmin - distance) then reach no other
            # element: the filter is off and the design tends to a checkerboard.
            warnings.warn(
                f"a filter radius of {self.rmin:g} element(s) reaches no neighbouring element: "
                f"the density filter is off and the design is likely a checkerboard of solid "
                f"and void elements; a radius above 1 filters (the default is "
                f"max({MIN_RADIUS}, nelx / 40))",
                UserWarning,
                stacklevel=2,
            )
        self.nel = nelx * nely
        self.ndof = 2 * (nelx + 1) * (nely + 1)
        self.ke = element_stiffness()
        self.edof = self._element_dofs()
        self.rows = np.repeat(self.edof, 8, axis=1).ravel()
        self.cols = np.tile(self.edof, (1, 8)).ravel()
        self.force, self.free = self._load_and_supports()
        self.filter, self.filter_sums = self._density_filter()
        self.volumes: list[float] = []

    def _node(self, ix: Any, iy: Any) -> Any:
        return ix * (self.nely + 1) + iy

    def _element_dofs(self) -> IntArray:
        ex, ey = np.divmod(np.arange(self.nel), self.nely)
        # Counter-clockwise from the lower left corner; iy grows downwards.
        nodes = np.stack(
            [
                self._node(ex, ey + 1),
                self._node(ex + 1, ey + 1),
                self._node(ex + 1, ey),
                self._node(ex, ey),
            ],
            axis=1,
        )
        dofs = np.empty((self.nel, 8), dtype=np.int64)
        dofs[:, 0::2] = 2 * nodes
        dofs[:, 1::2] = 2 * nodes + 1
        return dofs

    def _load_and_supports(self) -> tuple[FloatArray, IntArray]:
        force = np.zeros(self.ndof)
        force[2 * self._node(0, 0) + 1] = -1.0
        left_edge = 2 * self._node(0, np.arange(self.nely + 1))
        roller = 2 * self._node(self.nelx, self.nely) + 1
        fixed = np.union1d(left_edge, [roller])
        return force, np.setdiff1d(np.arange(self.ndof), fixed)

    def _density_filter(self) -> tuple[scipy.sparse.csr_matrix, FloatArray]:
        """Weights max(0, rmin - distance) between element centres, and their row sums."""
        ex, ey = np.divmod(np.arange(self.nel), self.nely)
        reach = int(np.ceil(self.rmin)) - 1
        rows, cols, weights = [], [], []
        for dx in range(-reach, reach + 1):
            for dy in range(-reach, reach + 1):
                weight = self.rmin - np.hypot(dx, dy)
                if weight <= 0.0:
                    continue
                nx, ny = ex + dx, ey + dy
                inside = (nx >= 0) & (nx < self.nelx) & (ny >= 0) & (ny < self.nely)
                rows.append(np.flatnonzero(inside))
                cols.append(nx[inside] * self.nely + ny[inside])
                weights.append(np.full(int(inside.sum()), weight))
        matrix = scipy.sparse.csr_matrix(
            (np.concatenate(weights), (np.concatenate(rows), np.concatenate(cols))),
            shape=(self.nel, self.nel),
        )
        return matrix, np.asarray(matrix.sum(axis=1), dtype=np.float64).ravel()

    def physical(self, x: FloatArray) -> FloatArray:
        """Filtered densities rho = H x / sum(H)."""
        return (self.filter @ x) / self.filter_sums

    def analyse(self, rho: FloatArray) -> tuple[float, FloatArray]:
        """Compliance and its gradient with respect to the filtered densities."""
        stiffness = EMIN + rho**self.penal * (E0 - EMIN)
        values = (self.ke.ravel()[None, :] * stiffness[:, None]).ravel()
        matrix = scipy.sparse.coo_matrix(
            (values, (self.rows, self.cols)), shape=(self.ndof, self.ndof)
        ).tocsc()
        free = self.free
        displacement = np.zeros(self.ndof)
        displacement[free] = scipy.sparse.linalg.spsolve(matrix[free][:, free], self.force[free])
        element_u = displacement[self.edof]
        energy = np.einsum("ei,ij,ej->e", element_u, self.ke, element_u)
        compliance = float(stiffness @ energy)
        gradient = -self.penal * rho ** (self.penal - 1.0) * (E0 - EMIN) * energy
        return compliance, gradient

    def evaluate_factory(
        self, scale: float
    ) -> Callable[[FloatArray], tuple[float, FloatArray, list[float], list[FloatArray]]]:
        """evaluate(x) for the driver: scaled compliance and the volume constraint."""

        def evaluate(x: FloatArray) -> tuple[float, FloatArray, list[float], list[FloatArray]]:
            rho = self.physical(x)
            compliance, dcompliance = self.analyse(rho)
            volume = float(rho.mean())
            self.volumes.append(volume)
            # Chain rule through the filter: d/dx = H^T (d/drho / sum(H)).
            df0dx = self.filter.T @ (dcompliance / self.filter_sums) / scale
            dvolume = self.filter.T @ (np.full(self.nel, 1.0 / self.nel) / self.filter_sums)
            return (
                compliance / scale,
                df0dx,
                [volume / self.volfrac - 1.0],
                [dvolume / self.volfrac],
            )

        return evaluate


def save_density(beam: MBBBeam, rho: FloatArray, path: pathlib.Path, compliance: float) -> None:
    import matplotlib.pyplot as plt

    half = rho.reshape((beam.nely, beam.nelx), order="F")
    full = np.hstack([half[:, ::-1], half])
    figure, axes = plt.subplots(figsize=(10, 10 * beam.nely / (2 * beam.nelx) + 0.8))
    axes.imshow(1.0 - full, cmap="gray", vmin=0.0, vmax=1.0, interpolation="none")
    axes.set_title(
        f"MBB beam, {2 * beam.nelx} x {beam.nely} elements (mirrored half), "
        f"volume fraction {beam.volfrac:g}, compliance {compliance:.4g}"
    )
    axes.set_axis_off()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def save_convergence(
    beam: MBBBeam, result: OptimizeResult, scale: float, path: pathlib.Path, method: str
) -> None:
    import matplotlib.pyplot as plt

    history = result.history
    figure, (top, middle, bottom) = plt.subplots(3, 1, figsize=(7, 8), sharex=True)
    top.plot(history["nit"], history["fun"] * scale, color="tab:blue")
    top.set_ylabel("compliance")
    top.set_title(f"{STEP_NAMES[method]} on the MBB beam")
    volumes = np.asarray(beam.volumes[: len(history["nit"])])
    middle.plot(history["nit"], volumes, color="tab:green", label="volume fraction")
    middle.axhline(beam.volfrac, color="gray", linestyle="--", label="limit")
    middle.set_ylabel("volume fraction")
    middle.legend(loc="best")
    bottom.semilogy(history["nit"], history["kkt"], label="KKT residual")
    bottom.semilogy(history["nit"], history["xchange"], label="design change")
    bottom.set_xlabel("iteration")
    bottom.legend(loc="best")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def run(
    nelx: int = 90,
    nely: int = 30,
    volfrac: float = 0.5,
    penal: float = 3.0,
    rmin: float | None = None,
    maxiter: int = 100,
    xtol_rel: float = 1e-3,
    out: str | pathlib.Path = "topology-out",
    method: Literal["mma", "ccsa", "auto"] = DEFAULT_METHOD,
) -> tuple[OptimizeResult, tuple[pathlib.Path, pathlib.Path]]:
    """Optimise the beam, print the log, write the two pictures; returns (result, paths)."""
    import matplotlib

    matplotlib.use("Agg")
    started = time.perf_counter()
    beam = MBBBeam(nelx, nely, volfrac, penal, rmin)
    x0 = np.full(beam.nel, volfrac)
    scale, _ = beam.analyse(beam.physical(x0))
    print(
        f"MBB beam, {nelx} x {nely} elements (half), volume fraction {volfrac:g}, "
        f"penalty {penal:g}, filter radius {beam.rmin:g}, method {method!r}"
    )
    result = minimize(
        beam.evaluate_factory(scale),
        x0,
        0.0,
        1.0,
        method=method,
        maxiter=maxiter,
        xtol_rel=xtol_rel,
        disp=True,
    )
    folder = pathlib.Path(out)
    folder.mkdir(parents=True, exist_ok=True)
    rho = beam.physical(result.x)
    paths = (folder / "density.png", folder / "convergence.png")
    save_density(beam, rho, paths[0], result.fun * scale)
    save_convergence(beam, result, scale, paths[1], method)
    print(
        f"compliance {result.fun * scale:.6g}, volume fraction {rho.mean():.4f}, "
        f"{result.nit} iterations, {time.perf_counter() - started:.1f} s"
    )
    print(f"pictures: {paths[0]}, {paths[1]}")
    return result, paths


class _ShowDefaults(argparse.ArgumentDefaultsHelpFormatter):
    """--help with each option's default, except where the help text gives a rule instead."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        if action.default is None:
            return action.help
        return super()._get_help_string(action)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], formatter_class=_ShowDefaults
    )
    parser.add_argument("--nelx", type=int, default=90, help="elements along the half beam")
    parser.add_argument("--nely", type=int, default=30, help="elements across the beam")
    parser.add_argument(
        "--volfrac", type=float, default=0.5, help="volume fraction, strictly between 0 and 1"
    )
    parser.add_argument("--penal", type=float, default=3.0, help="SIMP penalty, positive")
    parser.add_argument(
        "--radius",
        "--rmin",
        dest="radius",
        type=float,
        default=None,
        help=f"density filter radius in elements (default: max({MIN_RADIUS}, nelx / 40))",
    )
    parser.add_argument(
        "--method",
        choices=METHODS,
        default=DEFAULT_METHOD,
        help="the step of asymopt_driver.minimize: plain MMA, conservative, or automatic",
    )
    parser.add_argument("--iters", type=int, default=100, help="most MMA iterations")
    parser.add_argument(
        "--xtol",
        type=float,
        default=1e-3,
        help="stop when the largest density change is below this",
    )
    parser.add_argument("--out", default="topology-out", help="folder for the pictures")
    args = parser.parse_args(argv)
    if args.iters < 1:
        parser.error(f"--iters must be at least 1; got {args.iters}")
    try:
        check_model(args.nelx, args.nely, args.volfrac, args.penal, args.radius)
    except ValueError as exc:
        parser.error(str(exc))
    logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stdout)
    run(
        args.nelx,
        args.nely,
        args.volfrac,
        args.penal,
        args.radius,
        args.iters,
        args.xtol,
        args.out,
        args.method,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
