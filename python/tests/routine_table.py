"""The twelve routines as the tests see them: arguments in declared order with
their kinds (L integer, F float, d float64 array, q int64 array), read from the
routines' doc strings; the order in which the wrapper converts them; and the
number of elements each routine touches in each array for given m (m_mma) and
n. The names and kinds of the doc strings are checked against the C header by
test_module.py.

Runs on CPython 2.7 too: 2.7 syntax, and no reliance on a dictionary's key
order."""

import asymopt

# Conversion order per routine, as 1-based positions in declared order, in
# the fixed order of the routines in asymopt.mma.
# fmt: off
_ORDER_ROWS = [
    ("mmasub", [13, 7, 14, 21, 32, 8, 6, 12, 5, 30, 23, 4, 22, 24, 18, 19, 26, 17, 10, 11, 16,
                29, 27, 33, 31, 15, 1, 3, 28, 9, 25, 2, 20, 34]),
    ("asympt", [10, 2, 11, 1, 3, 12, 6, 4, 5, 7, 8, 9]),
    ("gensub", [18, 8, 14, 10, 4, 3, 17, 9, 15, 1, 13, 16, 2, 12, 5, 7, 6, 11]),
    ("maxim", [11, 15, 14, 5, 19, 16, 18, 1, 13, 4, 17, 23, 22, 20, 6, 12, 2, 21, 3, 9, 8, 10,
               7]),
    ("subspa", [12, 16, 15, 7, 14, 1, 6, 24, 25, 4, 20, 17, 19, 2, 18, 23, 21, 8, 13, 5, 3, 22,
                11, 10, 9]),
    ("hessi", [3, 7, 17, 1, 10, 16, 18, 9, 15, 14, 12, 11, 8, 2, 13, 6, 5, 4]),
    ("ldlfac", [4, 1, 3, 2]),
    ("ldlsol", [3, 2, 1, 4]),
    ("xyzlam", [8, 9, 6, 1, 10, 14, 7, 18, 11, 17, 13, 12, 16, 2, 15, 4, 3, 5]),
    ("gradi", [7, 8, 5, 17, 1, 9, 13, 6, 18, 10, 16, 12, 11, 15, 2, 14, 4, 3]),
    ("linder", [5, 12, 11, 16, 13, 15, 1, 10, 21, 4, 14, 20, 19, 17, 6, 9, 2, 18, 8, 7, 3]),
    ("linese", [5, 12, 11, 4, 16, 8, 13, 15, 1, 10, 2, 21, 14, 20, 19, 17, 6, 9, 3, 23, 22, 18,
                24, 7]),
]
# fmt: on

ORDERS = dict(_ORDER_ROWS)
NAMES = [routine for routine, _ in _ORDER_ROWS]

WORDING = {
    "L": "input long",
    "F": "input float",
    "d": "input rank-1 array('d') with bounds (*)",
    "q": "input rank-1 array('q') with bounds (*)",
}
_KIND_OF = {wording: kind for kind, wording in WORDING.items()}


def _signature(routine):
    """[(name, kind), ...] from the "name : wording" lines of the doc string."""
    doc = getattr(asymopt.mma, routine).__doc__
    lines = doc.split("\n----------\n", 1)[1].splitlines()
    return [(name, _KIND_OF[wording]) for name, wording in (line.split(" : ") for line in lines)]


SIGNATURES = {routine: _signature(routine) for routine in NAMES}


def args_of(routine):
    """[(name, kind), ...] in declared order."""
    return SIGNATURES[routine]


def conversion_order(routine):
    """Argument names in the order the wrapper converts them."""
    args = args_of(routine)
    return [args[pos - 1][0] for pos in ORDERS[routine]]


_M_ARRAYS = {"iyfree", "a", "b", "c", "y", "ulam", "fval", "fmax", "uu", "gradf", "dsrch"}
_MN_ARRAYS = {"dfdx", "p_mma", "q"}
# Arrays that a routine takes but never reads or writes.
UNTOUCHED = {
    ("gensub", "xmin"),
    ("gensub", "xmax"),
    ("xyzlam", "b"),
    ("hessi", "x"),
    ("hessi", "y"),
    ("hessi", "b"),
}
# Read only when iter > 2.
HISTORY = {"xold1", "xold2"}


def packed(k):
    return k * (k + 1) // 2 if k > 0 else 0


def needed(routine, name, m, n, it=1, touched_only=True):
    """Elements the routine touches in array `name` for m_mma=m, n=n (with
    touched_only=False: the length the array has in a complete problem)."""
    m, n = max(m, 0), max(n, 0)
    if touched_only and (routine, name) in UNTOUCHED:
        return 0
    if touched_only and name in HISTORY and it <= 2:
        return 0
    if routine in ("ldlfac", "ldlsol"):
        return packed(n) if name in ("adl", "dl") else n
    if name == "hessf":
        return packed(m)
    if name in _MN_ARRAYS:
        return m * n
    if name in _M_ARRAYS:
        return m
    return n
