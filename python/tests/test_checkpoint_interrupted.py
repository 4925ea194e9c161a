"""A checkpoint whose save is cut off, at any point, is still a complete checkpoint.

The run is made in a forked child that is killed (SIGKILL, so nothing of the
save's own clean-up runs) while it saves; the checkpoint left on disk must
then resume: the previous one while the new file is not yet renamed over it,
the new one after.
"""

import builtins
import os
import random
import signal
import stat
import time

import pytest
from asymopt_driver import minimize

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")

OFF = dict(tol=0.0, xtol_rel=0.0, ftol_rel=0.0)


def evaluate(x):  # minimise x0^2 + x1^2 subject to 1 - x0 - x1 <= 0
    return x @ x, 2 * x, [1 - x.sum()], [[-1.0, -1.0]]


def run(path, **options):
    return minimize(evaluate, [1.0, 0.0], 0.0, 2.0, checkpoint=path, checkpoint_every=1, **options)


def resumes_after(path):
    """The iteration a run resumed from the checkpoint at path continues after."""
    seen = []

    def stop_at_once(intermediate):
        seen.append(intermediate.nit)
        return True

    minimize(evaluate, [1.0, 0.0], 0.0, 2.0, resume=path, callback=stop_at_once, **OFF)
    return seen[0] - 1


def in_child(work, *args):
    """Start work(*args) in a forked child; the child's process id."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child never returns into pytest
        code = 1
        try:
            work(*args)
            code = 0
        finally:
            os._exit(code)
    return pid


def killed(status):
    return os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL


def test_save_flushes_the_file_before_the_rename_and_the_folder_after(tmp_path, monkeypatch):
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        mode, inode = os.fstat(fd).st_mode, os.fstat(fd).st_ino
        events.append(("fsync folder", inode) if stat.S_ISDIR(mode) else ("fsync file", inode))
        real_fsync(fd)

    def replace(source, target):
        events.append(("rename", os.stat(source).st_ino))
        real_replace(source, target)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    path = tmp_path / "run.npz"
    run(path, maxiter=1, **OFF)

    saved = os.stat(path).st_ino
    assert events == [
        ("fsync file", saved),
        ("rename", saved),
        ("fsync folder", os.stat(tmp_path).st_ino),
    ]


class _KillAfterFirstWrite:
    """A file object that kills the process after its first write."""

    def __init__(self, handle):
        self._handle = handle

    def write(self, data):
        written = self._handle.write(data)
        self._handle.flush()
        os.kill(os.getpid(), signal.SIGKILL)
        return written

    def __getattr__(self, name):
        return getattr(self._handle, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self._handle.__exit__(*exc)


# (step of the second save, before or after it, iteration a resumed run continues after)
STOPS = {
    "temporary_file_created": ("open", "after", 1),
    "temporary_file_partly_written": ("write", "after", 1),
    "before_file_flushed": ("fsync file", "before", 1),
    "file_flushed": ("fsync file", "after", 1),
    "before_rename": ("rename", "before", 1),
    "renamed": ("rename", "after", 2),
    "folder_flushed": ("fsync folder", "after", 2),
}


@pytest.mark.parametrize("step, when, expected", STOPS.values(), ids=STOPS.keys())
def test_save_killed_at_a_step_leaves_the_old_or_the_new_checkpoint(tmp_path, step, when, expected):
    path = tmp_path / "run.npz"

    def work():
        armed = False
        real_open, real_fsync, real_replace = builtins.open, os.fsync, os.replace

        def stop(name, moment):
            if armed and (name, moment) == (step, when):
                os.kill(os.getpid(), signal.SIGKILL)

        def opened(file, mode="r", *args, **kwargs):
            handle = real_open(file, mode, *args, **kwargs)
            if "w" not in mode or not armed:
                return handle
            stop("open", "after")
            return _KillAfterFirstWrite(handle) if step == "write" else handle

        def fsync(fd):
            name = "fsync folder" if stat.S_ISDIR(os.fstat(fd).st_mode) else "fsync file"
            stop(name, "before")
            real_fsync(fd)
            stop(name, "after")

        def replace(source, target):
            stop("rename", "before")
            real_replace(source, target)
            stop("rename", "after")

        def arm_before_second_save(intermediate):
            nonlocal armed
            armed = intermediate.nit == 2  # the callback runs just before the save

        builtins.open, os.fsync, os.replace = opened, fsync, replace
        run(path, maxiter=2, callback=arm_before_second_save, **OFF)

    _, status = os.waitpid(in_child(work), 0)
    assert killed(status), "the save never reached this step"
    assert resumes_after(path) == expected


def save_forever(path, signal_save):
    """Runs saving at every iteration, one after another; a byte on signal_save before each save."""

    def before_save(intermediate):  # the callback runs just before the save
        os.write(signal_save, b".")

    while True:
        run(path, maxiter=50, callback=before_save, **OFF)


def test_save_killed_at_random_moments_leaves_a_checkpoint_that_resumes(tmp_path):
    """Runs saving at every iteration, killed at random moments around a save."""
    path = tmp_path / "run.npz"
    temporary = tmp_path / "run.npz.tmp"
    # The time one save takes: the same run with and without checkpoints.
    started = time.perf_counter()
    run(None, maxiter=20, **OFF)
    plain = time.perf_counter() - started
    started = time.perf_counter()
    run(path, maxiter=20, **OFF)
    save_seconds = max(time.perf_counter() - started - plain, 0.0) / 20

    rng = random.Random(20261215)
    during_save = rounds = 0
    while during_save < 10 and rounds < 200:
        rounds += 1
        temporary.unlink(missing_ok=True)
        ready, signal_save = os.pipe()
        pid = in_child(save_forever, path, signal_save)
        os.close(signal_save)
        os.read(ready, 1)
        os.close(ready)
        time.sleep(rng.uniform(0.0, 2.0 * save_seconds))
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        assert killed(status)
        # A temporary file left behind: the kill came after the save had begun
        # writing and before the rename.
        during_save += temporary.exists()
        assert resumes_after(path) >= 1
    assert during_save == 10, f"only {during_save} of {rounds} kills came during a save"
