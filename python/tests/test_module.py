"""The module's namespace, the routine objects and their exact texts.
Runs on CPython 2.7 too (2.7 syntax), where the texts are byte strings."""

import io
import os
import re

import asymopt
import numpy as np
import pytest
from conftest import make_args, positional
from interpreter import DICT_KEEPS_ORDER, ENTRY_POINT_TYPE
from routine_table import NAMES, WORDING, args_of

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "core", "include", "asymopt.h")

MODULE_DOC = (
    "This module 'asymopt' is auto-generated with f2py (version:2).\n"
    "Functions:\n"
    "Fortran 90/95 modules:\n"
    "  mma --- mmasub(),asympt(),gensub(),maxim(),subspa(),hessi(),ldlfac(),"
    "ldlsol(),xyzlam(),gradi(),linder(),linese()."
)


def expected_doc(routine):
    args = args_of(routine)
    lines = [
        "{}({})".format(routine, ",".join(name for name, _ in args)),
        "",
        "Wrapper for ``{}``.".format(routine),
        "",
        "Parameters",
        "-" * 10,
    ]
    lines += ["{} : {}".format(name, WORDING[kind]) for name, kind in args]
    return "\n".join(lines)


def test_module_namespace():
    # The interpreter's ordinary string type: bytes on 2.7, text on 3.
    assert type(asymopt.__doc__) is str and type(asymopt.__version__) is str
    assert asymopt.__doc__ == MODULE_DOC
    assert len(asymopt.__doc__.split("\n")) == 4
    assert asymopt.__version__ == "$Revision: $"
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(asymopt)) - standard == {"__version__", "mma"}
    assert not hasattr(asymopt, "error")


def test_error_class_is_kept_outside_the_namespace(error_class):
    assert error_class.__name__ == "error"
    assert error_class.__module__ == "asymopt"
    assert error_class.__bases__ == (Exception,)
    with pytest.raises(error_class):
        asymopt.mma.ldlsol(1, np.zeros((2, 0)), np.zeros(1), np.zeros(1))


def test_mma_holds_the_routines_in_table_order():
    mma = asymopt.mma
    if DICT_KEEPS_ORDER:
        assert list(mma.__dict__) == NAMES
    else:
        assert sorted(mma.__dict__) == sorted(NAMES)
    for name in NAMES:
        routine = getattr(mma, name)
        assert routine is mma.__dict__[name]
        assert type(routine) is type(mma)
        assert routine.__dict__ == {}
    assert type(mma).__name__ == "fortran"
    assert repr(mma) == "<fortran object>"
    assert repr(mma.gensub) == "<fortran object>"
    assert type(repr(mma)) is str


def test_ldlfac_doc_literal():
    assert asymopt.mma.ldlfac.__doc__ == (
        "ldlfac(n,eps,adl,e)\n\nWrapper for ``ldlfac``.\n\nParameters\n"
        "----------\nn : input long\neps : input float\n"
        "adl : input rank-1 array('d') with bounds (*)\n"
        "e : input rank-1 array('d') with bounds (*)\n"
    )


def header_parameters(routine):
    """[(name, element type), ...] of asymopt_<routine> in the C header."""
    with io.open(HEADER, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"\basymopt_" + routine + r"\((.*?)\);", text, re.S)
    params = [p.split() for p in match.group(1).replace("*", " ").split(",")]
    return [(words[-1], words[-2]) for words in params]


@pytest.mark.parametrize("routine", NAMES)
def test_doc_signature_matches_the_header(routine):
    """The names of the doc string are the header's parameter names, and the
    integer kinds (L, q) stand exactly where the header takes an int64_t."""
    expected = [(name, "int64_t" if kind in "Lq" else "double") for name, kind in args_of(routine)]
    assert header_parameters(routine) == expected


@pytest.mark.parametrize("routine", NAMES)
def test_routine_doc(routine):
    doc = getattr(asymopt.mma, routine).__doc__
    assert type(doc) is str and doc == expected_doc(routine) + "\n"


def test_mma_doc_concatenates_the_routine_docs():
    doc = asymopt.mma.__doc__
    assert doc == "".join(expected_doc(r) + "\n" for r in NAMES)
    assert doc.startswith("mmasub(iter,m_mma,n,geps,iyfree,")
    assert doc.endswith("itesub : input long\n")
    assert asymopt.mma.mmasub.__doc__.endswith("hessf : input rank-1 array('d') with bounds (*)\n")


def test_cpointer_only_on_routine_objects():
    capsules = [getattr(asymopt.mma, r)._cpointer for r in NAMES]
    assert all(type(c).__name__ == ENTRY_POINT_TYPE for c in capsules)
    with pytest.raises(AttributeError):
        asymopt.mma._cpointer  # noqa: B018 (the attribute access is what is tested)


def test_attribute_rules():
    mma = asymopt.mma
    for target, name in [(mma, "gensub"), (mma, "linese"), (mma.ldlfac, "ldlfac")]:
        with pytest.raises(AttributeError) as info:
            setattr(target, name, 1)
        assert str(info.value) == "over-writing fortran routine"
        with pytest.raises(AttributeError) as info:
            delattr(target, name)
        assert str(info.value) == "over-writing fortran routine"
    assert mma.gensub is mma.__dict__["gensub"]

    # Other names live in the object's own dictionary.
    for target in (mma, mma.ldlfac):
        target.note = 42
        assert target.note == 42 and target.__dict__["note"] == 42
        del target.note
        assert "note" not in target.__dict__
        with pytest.raises(AttributeError) as info:
            del target.note
        assert str(info.value) == "delete non-existing fortran attribute"
        with pytest.raises(AttributeError):
            target.note  # noqa: B018 (the attribute access is what is tested)
    # A routine object holds only its own routine.
    mma.ldlfac.gensub = "shadow"
    assert mma.ldlfac.gensub == "shadow"
    del mma.ldlfac.gensub


def test_calls_return_none_and_mma_itself_is_not_callable():
    for routine in NAMES:
        assert getattr(asymopt.mma, routine)(**make_args(routine)) is None
    with pytest.raises(TypeError):
        asymopt.mma()


ORDINALS = [
    "1st",
    "2nd",
    "3rd",
    "4th",
    "5th",
    "6th",
    "7th",
    "8th",
    "9th",
    "10th",
    "11st",
    "12nd",
    "13rd",
    "14th",
    "15th",
    "16th",
    "17th",
    "18th",
    "19th",
    "20th",
    "21st",
    "22nd",
    "23rd",
    "24th",
    "25th",
    "26th",
    "27th",
    "28th",
    "29th",
    "30th",
    "31st",
    "32nd",
    "33rd",
    "34th",
]


@pytest.mark.parametrize("position", range(1, 35), ids=ORDINALS)
def test_ordinal_in_messages(position, error_class):
    """A bad value at each position of mmasub names that position."""
    args = positional("mmasub", make_args("mmasub", m=1, n=1))
    name, kind = args_of("mmasub")[position - 1]
    ordinal = ORDINALS[position - 1]
    if kind in "LF":
        args[position - 1] = None
        target = "long_long" if kind == "L" else "double"
        expected = (
            TypeError,
            "asymopt.mma.mmasub() {} argument ({}) can't be converted to {}".format(
                ordinal, name, target
            ),
        )
    else:
        args[position - 1] = np.zeros((0, 3))
        expected = (
            error_class,
            "failed in converting {} argument `{}' of asymopt.mma.mmasub to C/Fortran array".format(
                ordinal, name
            ),
        )
    with pytest.raises(expected[0]) as info:
        asymopt.mma.mmasub(*args)
    assert str(info.value) == expected[1]
