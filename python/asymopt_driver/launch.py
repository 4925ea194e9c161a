"""Starting a distributed run: each rank's block of the design, and the mpiexec command."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys


def split(n: int, size: int, rank: int) -> slice:
    """The contiguous block of ``range(n)`` that rank ``rank`` of ``size`` holds.

    The first n mod size ranks hold one variable more than the others.
    """
    base, extra = divmod(n, size)
    start = rank * base + min(rank, extra)
    return slice(start, start + base + (rank < extra))


def mpiexec_command(nprocs: int, mpiexec: str | None = None) -> list[str]:
    """The command prefix that starts ``nprocs`` processes with this Python's MPI.

    Prefers the ``mpiexec`` beside the running interpreter (the one that comes
    with a pip-installed MPI), then the first on PATH. Open MPI's needs
    ``--allow-run-as-root`` for root and ``--oversubscribe`` for more ranks
    than cores; MPICH's needs neither.
    """
    if mpiexec is None:
        here = os.path.dirname(sys.executable)
        mpiexec = shutil.which("mpiexec", path=here) or shutil.which("mpiexec")
    if mpiexec is None:
        raise FileNotFoundError("no mpiexec found beside this Python or on PATH")
    command = [mpiexec]
    try:
        version = subprocess.run(
            [mpiexec, "--version"], capture_output=True, text=True, timeout=30
        ).stdout
    except (OSError, subprocess.TimeoutExpired):
        version = ""
    if "Open MPI" in version or "OpenRTE" in version:
        command += ["--oversubscribe"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command += ["--allow-run-as-root"]
    return command + ["-n", str(nprocs)]
