"""The driver under faults of its files and its threads.

A damaged checkpoint is refused with a message that names it, before any
evaluation; a save cut off by an error or an interrupt leaves no temporary
file and the previous checkpoint intact; runs in several threads each log
every one of their lines.
"""

import errno
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from asymopt_driver import checkpoint, minimize
from test_driver import load_example

toy = load_example("toy")
OFF = dict(tol=0.0, xtol_rel=0.0, ftol_rel=0.0)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """The arrays of a checkpoint written after 4 steps of the toy problem."""
    path = tmp_path_factory.mktemp("saved") / "run.npz"
    toy.solve(maxiter=4, checkpoint=path, checkpoint_every=4, **OFF)
    with np.load(path) as data:
        return {key: data[key] for key in data.files}, path.read_bytes()


def replaced(**arrays):
    def damage(contents, raw, path):
        contents.update(arrays)
        np.savez(path, **contents)

    return damage


def without(key):
    def damage(contents, raw, path):
        del contents[key]
        np.savez(path, **contents)

    return damage


def raw_bytes(make):
    def damage(contents, raw, path):
        path.write_bytes(make(raw))

    return damage


def an_npy_file(contents, raw, path):
    with open(path, "wb") as handle:
        np.save(handle, contents["xval"])


def with_entry(entry):
    def damage(contents, raw, path):
        xval = contents["xval"].copy()
        xval[1] = entry
        replaced(xval=xval)(contents, raw, path)

    return damage


# Each damage and the words of the refusal (the file's path is always named).
DAMAGED = {
    "truncated": (raw_bytes(lambda raw: raw[: len(raw) // 2]), "truncated or corrupt"),
    "empty": (raw_bytes(lambda raw: b""), "truncated or corrupt"),
    "random_bytes": (raw_bytes(lambda raw: os.urandom(len(raw))), "truncated or corrupt"),
    "bytes_flipped_inside": (
        raw_bytes(lambda raw: raw[:400] + bytes(b ^ 0xFF for b in raw[400:600]) + raw[600:]),
        "truncated or corrupt",
    ),
    "npy_not_npz": (an_npy_file, "not an .npz archive"),
    "object_array": (replaced(xval=np.array([None, 1, 2], dtype=object)), "truncated or corrupt"),
    "missing_array": (without("xlow"), "incomplete: it lacks 'xlow'"),
    "missing_counter": (without("ninner"), "incomplete: it lacks 'ninner'"),
    "missing_history": (without("history_kkt"), "lacks 'history_kkt'"),
    "format_text": (replaced(format=np.str_("2")), "checkpoint of format '2'"),
    "xval_outside_box": (with_entry(7.5), r"xval\[1\] = 7.5 outside its box \[0.0, 5.0\]"),
    "xval_nan": (with_entry(np.nan), r"xval\[1\] = nan, which is not a finite number"),
    "xupp_inf": (replaced(xupp=np.array([6.0, np.inf, 6.0])), r"xupp\[1\] = inf"),
    "df0dx_short": (replaced(df0dx=np.ones(2)), r"df0dx of shape \(2,\) .* needs shape \(3,\)"),
    "c_integers": (replaced(c=np.array([1000, 1000])), "type int64"),
    "counters_inconsistent": (replaced(nfev=np.array(2)), r"inconsistent counters \(nit = 4\)"),
    "nit_not_a_scalar": (replaced(nit=np.array([4, 4])), r"holds nit of shape \(2,\)"),
}


@pytest.mark.parametrize("case", DAMAGED)
def test_damaged_checkpoint_is_refused_naming_its_file(case, saved, tmp_path):
    damage, words = DAMAGED[case]
    contents, raw = saved
    path = tmp_path / "run.npz"
    damage(dict(contents), raw, path)
    calls = []
    with pytest.raises(checkpoint.CheckpointError, match=words) as caught:
        minimize(lambda x: calls.append(x) or toy.evaluate(x), *BOX, resume=path, **OFF)
    message = str(caught.value)
    assert repr(str(path)) in message
    assert "allow_pickle" not in message and caught.value.__cause__ is None
    assert calls == []


BOX = (toy.X0, toy.XMIN, toy.XMAX)


def test_missing_checkpoint_is_a_file_not_found_error(tmp_path):
    with pytest.raises(FileNotFoundError, match="nowhere.npz"):
        minimize(toy.evaluate, *BOX, resume=tmp_path / "nowhere.npz")


def test_the_undamaged_checkpoint_resumes(saved, tmp_path):
    # The damages above are refused by the checks, not by a reader that refuses everything.
    contents, raw = saved
    path = tmp_path / "run.npz"
    path.write_bytes(raw)
    result = minimize(toy.evaluate, *BOX, resume=path, maxiter=5, **OFF)
    assert result.nit == 5


def stop_after_writing(amount, exception):
    """A stand-in for np.savez that writes ``amount`` bytes, then raises ``exception``."""

    def savez(handle, **contents):
        handle.write(b"x" * amount)
        raise exception

    return savez


@pytest.mark.parametrize(
    "exception",
    [KeyboardInterrupt(), SystemExit(1), OSError(errno.ENOSPC, "No space left on device")],
    ids=["interrupt", "exit", "disk_full"],
)
def test_a_cut_off_save_leaves_no_temporary_file(exception, saved, tmp_path, monkeypatch):
    contents, raw = saved
    path = tmp_path / "run.npz"
    path.write_bytes(raw)
    monkeypatch.setattr(np, "savez", stop_after_writing(1 << 20, exception))
    with pytest.raises(type(exception)):
        checkpoint.write_atomically(path, contents)
    assert sorted(os.listdir(tmp_path)) == ["run.npz"]
    assert path.read_bytes() == raw


THREADED_RUNS = textwrap.dedent(
    """
    import sys, threading, time
    sys.path.insert(0, {examples!r})
    import toy

    def evaluate(x):
        time.sleep(0.002)  # keep both runs going at once
        return toy.evaluate(x)

    def run(maxiter):
        toy.minimize(evaluate, toy.X0, toy.XMIN, toy.XMAX, maxiter=maxiter, disp=True,
                     tol=0.0, xtol_rel=0.0, ftol_rel=0.0)

    # The short run ends first; the long one must keep logging after it.
    threads = [threading.Thread(target=run, args=(k,)) for k in (3, 40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    """
)


def test_runs_in_two_threads_each_log_all_their_lines():
    examples = os.path.join(os.path.dirname(toy.__file__))
    code = THREADED_RUNS.format(examples=examples)
    completed = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert sum(line.startswith(" iter ") for line in lines) == 2
    assert sum("maxiter = 3)" in line for line in lines) == 1
    assert sum("maxiter = 40)" in line for line in lines) == 1
    # Every row of both runs: iterations 0..3 and 0..40.
    rows = [int(line.split()[0]) for line in lines if line[:5].strip().isdigit()]
    assert sorted(rows) == sorted([*range(4), *range(41)])
