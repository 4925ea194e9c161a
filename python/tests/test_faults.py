"""The driver under faults of its files, its steps and its threads.

A damaged or foreign checkpoint is refused with a message that names it,
before any evaluation; so is a checkpoint path that no save could write; a
save cut off by an error or an interrupt leaves no temporary file and the
previous checkpoint intact, and a save that fails later costs a warning, not
the run; a step that produces a design that is not finite is named as the
step's failure; runs in several threads each log every one of their lines.
"""

import errno
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from asymopt_driver import Status, backend, checkpoint, minimize
from asymopt_driver.settings import Counters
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


# The checkpoint's path is checked before the first evaluation: (path in tmp_path, words).
TARGETS = {
    "empty_name": (lambda tmp: "", "must name a file; got ''"),
    "missing_folder": (lambda tmp: tmp / "no" / "run.npz", "folder of checkpoint .* not exist"),
    "a_folder": (lambda tmp: tmp, "is a folder; it must name a file"),
    "folder_is_a_file": (lambda tmp: tmp / "file" / "run.npz", "does not exist"),
}


@pytest.mark.parametrize("case", TARGETS)
def test_a_checkpoint_path_that_cannot_be_written_is_refused_before_any_evaluation(case, tmp_path):
    (tmp_path / "file").write_text("")
    path, words = TARGETS[case]
    calls = []
    with pytest.raises(checkpoint.CheckpointError, match=words):
        minimize(lambda x: calls.append(x) or toy.evaluate(x), *BOX, checkpoint=path(tmp_path))
    assert calls == []


def test_a_failed_checkpoint_write_costs_a_warning_not_the_run(tmp_path, caplog):
    folder = tmp_path / "saves"
    folder.mkdir()

    def remove_folder_after_3(intermediate):
        if intermediate.nit == 3:
            for name in os.listdir(folder):
                os.remove(folder / name)
            folder.rmdir()

    result = toy.solve(
        maxiter=6, checkpoint=folder / "run.npz", checkpoint_every=2, callback=remove_folder_after_3
    )
    assert result.nit == 6 and result.last_checkpoint == 2
    assert "after iteration 6 was not written" in result.message
    assert "the last checkpoint written is of iteration 2" in result.message
    warned = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert len(warned) == 2 and all("run.npz" in w and "The run goes on" in w for w in warned)


def test_resume_refuses_another_summation(tmp_path):
    path = tmp_path / "run.npz"
    toy.solve(maxiter=2, checkpoint=path, checkpoint_every=2, **OFF)
    with pytest.raises(checkpoint.CheckpointError, match="summation = 'ordered', this run has"):
        toy.solve(resume=path, summation="exact")


def test_resume_with_another_number_of_constraints_names_the_checkpoint(tmp_path):
    path = tmp_path / "run.npz"
    toy.solve(maxiter=2, checkpoint=path, checkpoint_every=2, **OFF)

    def one_constraint(x):
        f0, df0dx, fval, dfdx = toy.evaluate(x)
        return f0, df0dx, fval[:1], dfdx[:1]

    with pytest.raises(ValueError, match=f"fval of shape \\(1,\\) .*resumed checkpoint '{path}'"):
        minimize(one_constraint, *BOX, resume=path)


def test_a_nonfinite_first_evaluation_returns_arrays_of_their_shapes():
    def nan_start(x):
        f0, df0dx, fval, dfdx = toy.evaluate(x)
        return np.nan, df0dx, fval, dfdx

    result = minimize(nan_start, *BOX)
    assert result.status == Status.NONFINITE and not result.success and result.nfev == 1
    assert result.jac.shape == (3,) and np.isnan(result.jac).all()
    for key in ("constr", "ulam", "c"):
        assert result[key].shape == (2,) and np.isnan(result[key]).all()


def test_a_nonfinite_design_from_the_step_is_the_steps_failure(monkeypatch):
    real = backend.OrderedBackend.mmasub

    def breaks_at_step_3(self, state, iteration):
        real(self, state, iteration)
        if iteration == 3:
            state.xmma[1] = np.inf

    monkeypatch.setattr(backend.OrderedBackend, "mmasub", breaks_at_step_3)
    seen = []
    result = minimize(lambda x: seen.append(x) or toy.evaluate(x), *BOX, method="mma", **OFF)
    assert result.status == Status.STEP_NONFINITE and not result.success
    assert "step of iteration 3 produced a design that is not finite (x[1] = inf)" in result.message
    assert "evaluate" not in result.message.replace("before any evaluation", "")
    assert len(seen) == 3 and np.isfinite(result.x).all()


def test_ordered_row_sums_in_blocks_are_the_sequential_sums():
    # The sums over more variables than one block of work columns carry the
    # running total from block to block: the bits of one sequential sum.
    rng = np.random.default_rng(23)
    n = 2 * backend.SUM_BLOCK + 12345
    terms = rng.standard_normal((3, n)) * np.exp(rng.uniform(-20, 20, (3, n)))
    sequential = np.add.accumulate(terms, axis=1)[:, -1]
    sums = backend.OrderedBackend(Counters()).sum_rows(terms)
    np.testing.assert_array_equal(sums.view(np.uint64), sequential.view(np.uint64))
