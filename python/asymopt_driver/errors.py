"""The extension module's error class under a public name: :class:`AsymoptError`.

``asymopt`` raises an exception class of its own (its name is ``error``, its
module ``asymopt``) when it cannot convert an argument or when an array is
shorter than the routine needs. Like the f2py-generated modules it replaces,
the module keeps that class but does not put it into its namespace, so
``asymopt.error`` does not exist. This module takes the class from one call
that fails on purpose, once at import, and gives it the name
``AsymoptError``; ``asymopt`` itself stays as it is.
"""

from __future__ import annotations

import asymopt
import numpy as np


def _module_error_class() -> type[Exception]:
    """The class of what ``asymopt.mma.ldlsol`` raises for an array that is too short."""
    try:
        # Order 1 needs one element in b; an empty b fails the length check
        # before the core runs.
        asymopt.mma.ldlsol(1, np.zeros(0), np.zeros(1), np.zeros(1))
    except Exception as exc:  # the class of what is raised is what is wanted
        cls = type(exc)
        if cls.__module__ == "asymopt" and cls.__name__ == "error":
            return cls
        raise ImportError(
            f"asymopt raised {cls.__module__}.{cls.__name__}, not its own error"
        ) from exc
    raise ImportError("asymopt.mma.ldlsol accepted an array that is too short")


#: The exception class of the extension module ``asymopt``
#: (``AsymoptError.__name__ == "error"``): raised for an argument that cannot
#: be converted and for an array shorter than the routine needs. It derives
#: from ``Exception``; catch it as ``except asymopt_driver.AsymoptError``.
AsymoptError: type[Exception] = _module_error_class()
