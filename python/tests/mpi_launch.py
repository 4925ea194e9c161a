"""Starting a test's ranks with mpiexec under a time limit."""

import os
import signal
import subprocess
import sys

import numpy as np
import pytest
from asymopt_driver.distributed import mpiexec_command

TIMEOUT = 300


def launch(nprocs, arguments, cwd, timeout=TIMEOUT, env=None, mpiexec=None):
    """Run ``python arguments`` on nprocs ranks in cwd; fail on a non-zero exit or a hang.

    The ranks run in a session of their own, so a hang kills every one of them.
    """
    env = dict(os.environ if env is None else env)
    # More ranks than cores: let a rank that waits in a collective yield its
    # core (MPICH's and Open MPI's settings; each library ignores the other's).
    env.setdefault("MPIR_CVAR_ENABLE_HEAVY_YIELD", "1")
    env.setdefault("OMPI_MCA_mpi_yield_when_idle", "1")
    command = mpiexec_command(nprocs, mpiexec) + [sys.executable, *map(str, arguments)]
    process = subprocess.Popen(
        command,
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,
    )
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"{nprocs} ranks still running after {timeout} s: {command}")
    assert process.returncode == 0, output
    return output


def read_ranks(stem, nprocs):
    """What each of the nprocs ranks wrote to ``STEM.<rank>.npz``, as dictionaries."""
    ranks = []
    for rank in range(nprocs):
        with np.load(f"{stem}.{rank}.npz") as data:
            ranks.append({key: data[key] for key in data.files})
    # An mpi4py built for another MPI library would have run nprocs one-rank jobs.
    sizes = [int(r["size"]) for r in ranks]
    if sizes != [nprocs] * nprocs:
        pytest.fail(f"{nprocs} ranks wrote world sizes {sizes}")
    return ranks
