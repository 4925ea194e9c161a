"""Arrays: used in place or copied, axes, scalars, shape failures. Runs on
CPython 2.7 too (2.7 syntax)."""

import asymopt
import numpy as np
import pytest
from conftest import assert_bits_equal, make_args, snapshot


def asympt_args(**overrides):
    """asympt at iter 1: writes xlow, xupp, alfa, beta from xval, xmin, xmax
    only, so incoming output contents do not matter."""
    return make_args("asympt", m=1, n=4, iter=1, **overrides)


def reference_asympt():
    args = asympt_args()
    asymopt.mma.asympt(**args)
    return args


def float64_view(kind):
    base = np.full(8, -7.0)
    if kind == "strided":
        return base[::2]
    if kind == "read-only":
        arr = np.full(4, -7.0)
        arr.flags.writeable = False
        return arr
    if kind == "big-endian":
        return np.full(4, -7.0, dtype=">f8")
    if kind == "float32":
        return np.full(4, -7.0, dtype=np.float32)
    if kind == "int64":
        return np.full(4, -7, dtype=np.int64)
    if kind == "float32 2-D":
        return np.full((2, 2), -7.0, dtype=np.float32)
    if kind == "row-major 2-D":
        return np.full((2, 2), -7.0)[:, ::-1]
    raise AssertionError(kind)


COPIED = ["float32", "strided", "read-only", "big-endian", "int64", "float32 2-D", "row-major 2-D"]


@pytest.mark.parametrize("kind", COPIED)
def test_arrays_that_are_copied_keep_the_callers_data(kind):
    reference = reference_asympt()
    xlow = float64_view(kind)
    before = np.array(xlow, copy=True)
    args = asympt_args(xlow=xlow)
    assert asymopt.mma.asympt(**args) is None
    assert np.array_equal(xlow, before)  # the routine's writes are lost
    for name in ("xupp", "alfa", "beta"):  # the others still arrive
        assert_bits_equal(args[name], reference[name])


@pytest.mark.parametrize("layout", ["1-D", "column-major 2-D", "1x4, contiguous both ways"])
def test_float64_arrays_are_used_in_place(layout):
    reference = reference_asympt()
    xlow = {
        "1-D": np.zeros(4),
        "column-major 2-D": np.zeros((2, 2), order="F"),
        "1x4, contiguous both ways": np.zeros((1, 4)),
    }[layout]
    args = asympt_args(xlow=xlow)
    asymopt.mma.asympt(**args)
    assert_bits_equal(xlow.ravel(order="F"), reference["xlow"])


def test_column_major_matrix_layout():
    """dfdx element (i, j) is element (j-1)*m + i; a column-major (m, n) array
    is used in place, a row-major one copied into column-major order."""
    m, n = 2, 3
    flat = make_args("gensub", m=m, n=n)
    asymopt.mma.gensub(**flat)
    matrix = flat["dfdx"].reshape((m, n), order="F")
    for dfdx in (np.asfortranarray(matrix), np.ascontiguousarray(matrix)):
        p_mma = np.zeros((m, n), order="F")
        q = np.zeros((m, n), order="F")
        args = make_args("gensub", m=m, n=n, dfdx=dfdx, p_mma=p_mma, q=q)
        asymopt.mma.gensub(**args)
        assert_bits_equal(p_mma.ravel(order="F"), flat["p_mma"])
        assert_bits_equal(q.ravel(order="F"), flat["q"])
        assert_bits_equal(dfdx, matrix)


def maxim_free_flags(iyfree):
    args = make_args("maxim", m=3, n=4, iyfree=iyfree)
    asymopt.mma.maxim(**args)
    return args


@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.longlong])
def test_8_byte_integer_free_flags_are_used_in_place(dtype):
    iyfree = np.full(3, 7, dtype=dtype)
    maxim_free_flags(iyfree)
    assert set(iyfree.tolist()) <= {0, 1}  # maxim writes only 0 and 1
    reference = maxim_free_flags(np.zeros(3, dtype=np.int64))
    assert np.array_equal(iyfree.astype(np.int64), reference["iyfree"])


@pytest.mark.parametrize("dtype", [np.int32, np.float64, ">i8"])
def test_other_free_flags_are_copied(dtype):
    iyfree = np.full(3, 7, dtype=dtype)
    maxim_free_flags(iyfree)
    assert np.all(iyfree == 7)


def test_uint64_bits_are_read_as_signed():
    """hessi skips fixed rows: 2**64 - 1 is -1 as a signed flag, so free."""
    signed = make_args("hessi", m=2, n=3, iyfree=np.array([-1, 1]))
    unsigned = make_args("hessi", m=2, n=3, iyfree=np.array([2**64 - 1, 1], dtype=np.uint64))
    asymopt.mma.hessi(**signed)
    asymopt.mma.hessi(**unsigned)
    assert_bits_equal(signed["hessf"], unsigned["hessf"])
    assert signed["hessf"][0] != 0.0


def test_list_for_xmma_is_converted_and_left_unchanged():
    args = make_args("mmasub", m=2, n=3)
    xmma = [9.0, 9.0, 9.0]
    args["xmma"] = xmma
    assert asymopt.mma.mmasub(**args) is None
    assert xmma == [9.0, 9.0, 9.0]
    assert np.all(np.isfinite(args["alfa"]))


def test_scalars_and_0d_arrays_are_one_element_arrays():
    reference = make_args("asympt", m=1, n=1, iter=1)
    asymopt.mma.asympt(**reference)
    xlow = np.array(0.0)  # 0-d, float64, writeable: in place
    args = make_args(
        "asympt",
        m=1,
        n=1,
        iter=1,
        xlow=xlow,
        xval=float(reference["xval"][0]),
        xmin=np.float64(reference["xmin"][0]),
        xmax=[reference["xmax"][0]],
    )
    asymopt.mma.asympt(**args)
    assert_bits_equal(xlow.reshape(1), reference["xlow"])
    assert_bits_equal(args["alfa"], reference["alfa"])


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (2, 0, 2)])
def test_axes_without_elements_fail(shape, error_class, capfd):
    args = asympt_args()
    for name in ("xupp", "alfa", "beta"):  # converted before xmax, in place
        args[name] = np.full(4, np.nan)
    args["xmax"] = np.zeros(shape)
    with pytest.raises(error_class) as info:
        asymopt.mma.asympt(**args)
    assert str(info.value) == (
        "failed in converting 6th argument `xmax' of asymopt.mma.asympt to C/Fortran array"
    )
    out, err = capfd.readouterr()
    assert out == "" and len(err.splitlines()) == 1
    for name in ("xupp", "alfa", "beta"):
        assert np.all(np.isnan(args[name]))  # the core did not run


def test_nested_empty_list_fails_like_an_empty_matrix(error_class, capfd):
    with pytest.raises(error_class):
        asymopt.mma.ldlfac(0, 1.0, [[]], np.zeros(0))
    assert capfd.readouterr().err.count("\n") == 1


@pytest.mark.parametrize(
    "empty", [np.zeros(0), [], np.zeros((0,), ">f4")], ids=["float64", "list", "big-endian float32"]
)
def test_length_zero_vectors_are_accepted(empty):
    args = make_args("mmasub", m=0, n=0)
    for name, value in list(args.items()):
        if isinstance(value, np.ndarray):
            args[name] = empty
    assert asymopt.mma.mmasub(**args) is None


def test_in_place_arrays_untouched_after_a_late_failure(error_class):
    """mmasub converts xupp, xmma, alfa first; a bad hessf (converted last)
    fails the call before the core runs."""
    args = make_args("mmasub", m=2, n=3)
    args["hessf"] = np.zeros((2, 0))
    before = snapshot(args)
    with pytest.raises(error_class):
        asymopt.mma.mmasub(**args)
    for name, value in before.items():
        assert_bits_equal(args[name], value)
