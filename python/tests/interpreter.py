"""What the tests expect where CPython 2.7 and CPython 3 differ: the
interpreter's own messages, the type of the entry-point object, and the
order of a dictionary's keys. The module's own texts are the same on both.

This file and the tests that import it run on both interpreters, so they keep
to the syntax of 2.7 (no f-strings, no annotations)."""

import sys

PY2 = sys.version_info[0] == 2

# The keyword parser's message for each way of getting the arguments wrong,
# formatted with the routine, its argument count k, the last argument's name
# and the number of arguments given. 2.7 reports a missing argument before an
# unknown keyword, and counts positional and keyword arguments together.
if PY2:
    PARSER_MESSAGES = {
        "missing last": "Required argument '{last}' (pos {k}) not found",
        "one too many": "asymopt.mma.{routine}() takes at most {k} arguments ({given} given)",
        "unknown keyword": "Required argument '{last}' (pos {k}) not found",
        "by position and keyword": (
            "asymopt.mma.{routine}() takes at most {k} arguments ({given} given)"
        ),
    }
else:
    PARSER_MESSAGES = {
        "missing last": "asymopt.mma.{routine}() missing required argument '{last}' (pos {k})",
        "one too many": "asymopt.mma.{routine}() takes at most {k} arguments ({given} given)",
        "unknown keyword": ("asymopt.mma.{routine}() missing required argument '{last}' (pos {k})"),
        "by position and keyword": (
            "asymopt.mma.{routine}() takes at most {k} arguments ({given} given)"
        ),
    }

# An integer outside 64 bits: the interpreter's own OverflowError.
OVERFLOW_MESSAGE = "long too big to convert" if PY2 else "int too big to convert"

# `_cpointer`: a CObject on 2.7, a capsule on 3.
ENTRY_POINT_TYPE = "PyCObject" if PY2 else "PyCapsule"

# 2.7's dictionaries do not keep the order in which keys were entered.
DICT_KEEPS_ORDER = not PY2

# The NumPy module whose `_ARRAY_API` the module binds at import (NumPy 1.16
# on 2.7, NumPy 2 on 3), and what the import prints when that attribute is
# missing (NumPy 2 prints the interpreter's AttributeError) or holds no
# entry-point object.
if PY2:
    NUMPY_API_MODULE = "numpy/core/_multiarray_umath.py"
    MISSING_API_OBJECT = "AttributeError: _ARRAY_API not found"
    NOT_AN_API_OBJECT = "RuntimeError: _ARRAY_API is not PyCObject object"
else:
    NUMPY_API_MODULE = "numpy/_core/_multiarray_umath.py"
    MISSING_API_OBJECT = "AttributeError"
    NOT_AN_API_OBJECT = "RuntimeError: _ARRAY_API is not PyCapsule object"


def entry_point_address(obj):
    """The address held by a routine's `_cpointer`."""
    import ctypes

    if PY2:
        get = ctypes.pythonapi.PyCObject_AsVoidPtr
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.py_object]
        return get(obj)
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(obj, None)
