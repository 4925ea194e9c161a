"""The infill demo (examples/infill.py): local volume constraints as sparse rows,
and a short run of the command that writes its pictures."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("matplotlib")

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import infill  # noqa: E402


@pytest.mark.parametrize("stride,radius", [(1, 1.0), (2, 3.0), (4, 2.5)])
def test_local_rows_average_the_neighbourhood_of_every_stride_th_element(stride, radius):
    beam = infill.MBBBeam(12, 8, 0.5)
    rows, m = infill.neighbourhood_average(beam, radius, stride)
    assert m == len(range(0, 12, stride)) * len(range(0, 8, stride))
    assert rows.shape == (m, beam.nel)
    np.testing.assert_allclose(rows.sum(axis=1), 1.0)
    # an interior centre sees every element within the radius, no other
    ex, ey = np.divmod(np.arange(beam.nel), beam.nely)
    centre = int(np.flatnonzero((ex == 4) & (ey == 4))[0])
    row = rows.getrow(_row_of(beam, stride, centre))
    inside = np.hypot(ex - 4, ey - 4) <= radius
    assert set(row.indices) == set(np.flatnonzero(inside))


def _row_of(beam, stride, element):
    ex, ey = np.divmod(np.arange(beam.nel), beam.nely)
    centres = np.flatnonzero((ex % stride == 0) & (ey % stride == 0))
    return int(np.flatnonzero(centres == element)[0])


def test_a_short_run_keeps_the_local_limits_and_writes_the_pictures(tmp_path):
    out = tmp_path / "out"
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "infill.py"), "--nelx", "16", "--nely", "8",
         "--iters", "3", "--neighbourhood", "2", "--stride", "1", "--out", str(out)],
        capture_output=True, text=True, timeout=600, check=True,
    )  # fmt: skip
    assert "pictures:" in done.stdout
    for name in ("infill.png", "infill-density.png", "infill-convergence.png"):
        assert (out / name).stat().st_size > 0
    beam = infill.MBBBeam(16, 8, 0.5, rmin=1.5)
    rows, _ = infill.neighbourhood_average(beam, 2.0, 1)
    x, history = infill.optimise(beam, rows, 0.6, 25, 0.0, log=False)
    assert np.max(rows @ beam.physical(x)) <= 0.6 * (1 + 1e-3)
    assert history.compliance[-1] < history.compliance[0]
