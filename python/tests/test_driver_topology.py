"""The MBB-beam topology demo: its finite elements and a small run of the command."""

import importlib.util
import pathlib
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "topology.py"
found = importlib.util.spec_from_file_location("example_topology", SCRIPT)
topology = importlib.util.module_from_spec(found)
found.loader.exec_module(topology)


def test_element_stiffness_is_symmetric_with_three_rigid_body_modes():
    ke = topology.element_stiffness()
    np.testing.assert_allclose(ke, ke.T, atol=1e-14)
    eigenvalues = np.linalg.eigvalsh(ke)
    assert np.sum(np.abs(eigenvalues) < 1e-12) == 3
    assert np.all(eigenvalues > -1e-12)
    # Translations and the rotation (u, v) = (-y, x) about the centre cost nothing.
    corners = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]])
    rotation = np.column_stack([-corners[:, 1], corners[:, 0]]).ravel()
    np.testing.assert_allclose(ke @ rotation, 0.0, atol=1e-14)


def test_solid_beam_deflects_as_beam_theory_says():
    # The solid half beam of 24 x 8 elements is a simply supported beam of span
    # L = 48, height h = 8, unit thickness, E = 1, nu = 0.3, with a load P = 2 at
    # mid-span (unit load on the half). Its compliance is the deflection under
    # the load; Timoshenko's beam theory gives P L^3 / (48 E I) + P L / (4 k G A).
    beam = topology.MBBBeam(24, 8, 0.5)
    compliance, _ = beam.analyse(np.ones(beam.nel))
    span, height, load, shear_modulus = 48.0, 8.0, 2.0, 1.0 / (2.0 * 1.3)
    bending = load * span**3 / (48.0 * height**3 / 12.0)
    shear = load * span / (4.0 * (5.0 / 6.0) * shear_modulus * height)
    assert compliance == pytest.approx(bending + shear, rel=0.05)


def test_gradient_matches_finite_differences():
    beam = topology.MBBBeam(6, 3, 0.4, rmin=1.5)
    rng = np.random.default_rng(7)
    x = rng.uniform(0.2, 0.8, beam.nel)
    evaluate = beam.evaluate_factory(scale=1.0)
    f0, df0dx, fval, dfdx = evaluate(x)
    for j in (0, 7, beam.nel - 1):
        h = 1e-6
        up, down = x.copy(), x.copy()
        up[j] += h
        down[j] -= h
        f_up, _, g_up, _ = evaluate(up)
        f_down, _, g_down, _ = evaluate(down)
        assert df0dx[j] == pytest.approx((f_up - f_down) / (2 * h), rel=1e-5)
        assert dfdx[0][j] == pytest.approx((g_up[0] - g_down[0]) / (2 * h), rel=1e-6)


def test_small_run_prints_its_log_and_writes_both_pictures(tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "pictures"
    completed = subprocess.run(
        [
            sys.executable,
            str(SCRIPT),
            "--nelx",
            "12",
            "--nely",
            "4",
            "--iters",
            "6",
            "--out",
            str(out),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        check=True,
    )
    lines = completed.stdout.splitlines()
    header = next(k for k, line in enumerate(lines) if line.split()[:2] == ["iter", "objective"])
    rows = [line.split() for line in lines[header + 1 : header + 8]]
    assert [int(row[0]) for row in rows] == list(range(7))
    assert float(rows[-1][1]) < float(rows[0][1])  # the compliance went down
    assert "Maximum number of iterations reached (maxiter = 6)." in completed.stdout
    for name in ("density.png", "convergence.png"):
        assert (out / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "arguments, words",
    [
        (["--penal", "0"], "SIMP penalty must be positive"),
        (["--volfrac", "1.0"], "strictly between 0 and 1; got 1.0"),
        (["--volfrac", "0"], "strictly between 0 and 1; got 0.0"),
        (["--radius", "-1"], "filter radius must be positive"),
        (["--method", "slsqp"], "invalid choice"),
    ],
    ids=["penalty_0", "volfrac_1", "volfrac_0", "negative_radius", "unknown_method"],
)
def test_demo_refuses_bad_values_by_name_before_it_runs(arguments, words):
    completed = subprocess.run(
        [sys.executable, str(SCRIPT), *arguments], capture_output=True, text=True, timeout=120
    )
    assert completed.returncode == 2 and words in completed.stderr
    assert completed.stdout == ""


def test_filter_radius_has_a_floor_so_small_meshes_are_filtered():
    # nelx / 40 is below one element up to nelx = 40, where the filter would
    # average nothing; the floor of 1.5 takes in the four edge neighbours.
    assert topology.MBBBeam(20, 10, 0.5).rmin == 1.5
    assert topology.MBBBeam(120, 40, 0.5).rmin == 3.0
    beam = topology.MBBBeam(20, 10, 0.5)
    checkerboard = (np.indices((beam.nely, beam.nelx)).sum(axis=0) % 2).ravel(order="F")
    rho = beam.physical(checkerboard.astype(np.float64))
    assert rho.max() - rho.min() < 0.5  # the filter smooths a checkerboard out


def test_a_radius_that_reaches_no_neighbour_is_said_to_turn_the_filter_off():
    with pytest.warns(UserWarning, match="radius of 0.5 element.*reaches no neighbouring element"):
        beam = topology.MBBBeam(20, 10, 0.5, rmin=0.5)
    checkerboard = (np.indices((beam.nely, beam.nelx)).sum(axis=0) % 2).ravel(order="F")
    np.testing.assert_array_equal(beam.physical(checkerboard.astype(np.float64)), checkerboard)


@pytest.mark.parametrize("method", topology.METHODS)
def test_the_convergence_plot_names_the_method_that_ran(method, tmp_path, monkeypatch):
    axes = pytest.importorskip("matplotlib.axes")
    titles = []
    real = axes.Axes.set_title
    monkeypatch.setattr(
        axes.Axes,
        "set_title",
        lambda self, t, *a, **k: titles.append(t) or real(self, t, *a, **k),
    )
    topology.run(8, 4, maxiter=2, out=tmp_path, method=method)
    assert titles[-1] == f"{topology.STEP_NAMES[method]} on the MBB beam"
