"""Reference pages generated from the sources, so that they cannot drift.

``.. asymopt-c-header::`` renders ``core/include/asymopt.h``: its opening
comment, then every declaration with the comment written above it.

``.. asymopt-defaults::`` renders the table of the driver's options from the
installed package's option table (``asymopt_driver.options.OPTIONS``): every
option, its default (and its public ``DEFAULT_*`` constant), the values it
takes and what it controls.

``.. asymopt-routines::`` renders one section per routine of ``asymopt.mma``,
in the module's order: the doc string as the module shows it, a table of the
arguments (kind from the doc string; the length the binding requires, and
whether the routine reads or writes it, from the routine table that drives
the binding) and the header's notes on the routine. The build fails if the
three sources disagree on an argument list, a kind or the constness of a
written argument.
"""

import dataclasses
import pathlib
import re

from docutils import nodes
from docutils.parsers.rst import Directive
from docutils.statemachine import StringList
from sphinx import addnodes
from sphinx.errors import ExtensionError
from sphinx.util import logging

logger = logging.getLogger(__name__)

# --- the header ---------------------------------------------------------------

_COMMENT = re.compile(r"/\*((?:(?!\*/).)*)\*/", re.DOTALL)
_PARAM = re.compile(r"^(?P<const>const\s+)?(?P<type>[\w ]+?)\s*(?P<ptr>\*?)\s*(?P<name>\w+)$")


@dataclasses.dataclass
class Param:
    name: str
    type: str
    pointer: bool
    const: bool


@dataclasses.dataclass
class Declaration:
    name: str
    kind: str  # "function", "typedef" or "macro"
    text: str  # the declaration on one line (a macro: its value)
    comment: list  # lines of the comment above it
    params: list


def _comment_lines(body):
    """Lines of a block comment without the leading `` * `` of each line."""
    lines = []
    for line in body.split("\n"):
        stripped = line.strip()
        if stripped.startswith("*"):
            stripped = line.lstrip()[1:]
            stripped = stripped[1:] if stripped.startswith(" ") else stripped
        else:
            stripped = line.strip()
        lines.append(stripped.rstrip())
    while lines and not lines[0]:
        lines.pop(0)
    while lines and not lines[-1]:
        lines.pop()
    return lines


def _params(arglist):
    params = []
    for raw in arglist.split(","):
        raw = " ".join(raw.split())
        if not raw or raw == "void":
            continue
        match = _PARAM.match(raw)
        if not match:
            raise ExtensionError(f"asymopt.h: cannot read the parameter {raw!r}")
        params.append(
            Param(match["name"], match["type"].strip(), bool(match["ptr"]), bool(match["const"]))
        )
    return params


# The pieces of the header after its opening comment, in order: block
# comments, macro definitions and declarations (exported functions, typedefs).
_PIECE = re.compile(
    r"/\*(?P<comment>(?:(?!\*/).)*)\*/"
    r"|^\#define[ \t]+(?P<macro>\w+)(?P<value>[^\n]*)$"
    r"|(?P<decl>(?:typedef|ASYMOPT_API)\b[^;]*);",
    re.DOTALL | re.MULTILINE,
)
# Macros of the header's own machinery, not of its interface.
_INTERNAL_MACROS = {"ASYMOPT_H", "ASYMOPT_API"}


def _declaration(text, comment):
    decl = " ".join(text.split()).replace("ASYMOPT_API ", "")
    if decl.startswith("typedef"):
        name = re.search(r"\(\s*\*\s*(\w+)\s*\)|(\w+)\s*$", decl)
        return Declaration(name.group(1) or name.group(2), "typedef", decl, comment, [])
    func = re.match(r"^(.*?)\b(\w+)\s*\((.*)\)$", decl)
    if not func:
        raise ExtensionError(f"asymopt.h: cannot read the declaration {decl!r}")
    return Declaration(func.group(2), "function", decl, comment, _params(func.group(3)))


def parse_header(text):
    """The opening comment, then the header's items in order.

    An item is a Declaration (a function, a typedef or a macro, with the
    comment written right above it) or, for a comment that introduces a group
    (followed by another comment or by a macro), the list of its lines.
    """
    comments = list(_COMMENT.finditer(text))
    if not comments:
        raise ExtensionError("asymopt.h: no opening comment")
    preamble = _comment_lines(comments[0].group(1))
    items = []
    pending = None
    for match in _PIECE.finditer(text, comments[0].end()):
        if match["comment"] is not None:
            line_start = text.rfind("\n", 0, match.start()) + 1
            if text[line_start : match.start()].strip():
                continue  # a remark at the end of a code line (#endif /* ... */)
            if pending is not None:
                items.append(pending)
            pending = _comment_lines(match["comment"])
        elif match["macro"] is not None:
            if match["macro"] in _INTERNAL_MACROS:
                continue
            if pending is not None:
                items.append(pending)
                pending = None
            value = " ".join(match["value"].split())
            items.append(Declaration(match["macro"], "macro", value, [], []))
        else:
            items.append(_declaration(match["decl"], pending or []))
            pending = None
    if pending is not None:
        items.append(pending)
    return preamble, items


# --- comments as document nodes -----------------------------------------------

# The labels of the per-routine notes, rendered as fields.
_FIELD = re.compile(r"^(Reads|Writes):\s+(.*)$")


def _paragraph(text):
    return nodes.paragraph("", "", nodes.Text(text))


def comment_nodes(lines):
    """Paragraphs, bullet lists (``- item``) and fields (``Reads:``, ``Writes:``) of a comment.

    A line indented deeper than the start of its item continues that item; a
    blank line ends it. Two fields on one line are split at a run of blanks.
    """
    items = []  # [kind, label, text]
    for line in lines:
        stripped = line.lstrip()
        indent = len(line) - len(stripped)
        if not stripped:
            items.append(["break", None, ""])
            continue
        field = _FIELD.match(stripped)
        if stripped.startswith("- "):
            items.append(["bullet", None, stripped[2:]])
        elif field and indent == 0:
            for part in re.split(r"\s{2,}(?=(?:Reads|Writes):\s)", stripped):
                label, value = _FIELD.match(part).groups()
                items.append(["field", label, value])
        elif items and items[-1][0] != "break" and (indent > 0 or items[-1][0] == "para"):
            items[-1][2] += " " + stripped
        else:
            items.append(["para", None, stripped])

    result = []
    for kind, label, text in items:
        text = " ".join(text.split())
        if kind == "break":
            continue
        if kind == "para":
            result.append(_paragraph(text))
        elif kind == "bullet":
            if not (result and isinstance(result[-1], nodes.bullet_list)):
                result.append(nodes.bullet_list(bullet="-"))
            result[-1] += nodes.list_item("", _paragraph(text))
        else:
            if not (result and isinstance(result[-1], nodes.field_list)):
                result.append(nodes.field_list())
            result[-1] += nodes.field(
                "", nodes.field_name(text=label), nodes.field_body("", _paragraph(text))
            )
    return result


# --- the routine table ------------------------------------------------------------

_ROUTINE = re.compile(r'\{"(\w+)",\s*bind<\w+>\(\),\s*\{(.*?)\},\s*\{[\d,\s]*\}\}', re.DOTALL)
_ARG = re.compile(r'\b([LFdq])\("(\w+)"((?:,\s*\w+)*)\)')

# The table's shorthands: the number of elements a routine touches, what it
# does with the argument, and when it touches it at all.
NEEDS = {"m": "m", "n": "n", "mn": "m·n", "pm": "m(m+1)/2", "pn": "n(n+1)/2", "none": "none"}
ROLES = {
    "in": "reads",
    "out": "writes (what comes in is not used)",
    "inout": "reads and writes",
    "unread": "not used",
    "history": "writes; reads too when iter > 2",
}
WHENS = {"old": "only when iter > 2", "bound": "only when ihity is not 0"}


@dataclasses.dataclass
class TableArg:
    name: str
    letter: str  # L integer, F float, d float64 array, q int64 array
    need: str
    role: str
    when: str


def parse_routine_table(text):
    """{routine: [TableArg]} of the routine table, in declared order."""
    table = {}
    for match in _ROUTINE.finditer(text):
        args = []
        for letter, name, extra in _ARG.findall(match.group(2)):
            need, role, when = "none", "in", ""
            for token in re.findall(r"\w+", extra):
                if token in NEEDS:
                    need = token
                elif token in ROLES:
                    role = token
                elif token in WHENS:
                    when = token
                else:
                    raise ExtensionError(f"routine table: unknown {token!r} for {name}")
            args.append(TableArg(name, letter, need, role, when))
        table[match.group(1)] = args
    return table


# --- the module's doc strings ----------------------------------------------------

KINDS = {
    "input long": ("integer", "L"),
    "input float": ("float", "F"),
    "input rank-1 array('d') with bounds (*)": ("float64 array", "d"),
    "input rank-1 array('q') with bounds (*)": ("int64 array", "q"),
}


def module_routines():
    """The routine names of ``asymopt.mma`` in the module's order."""
    import asymopt

    last = asymopt.__doc__.splitlines()[-1]
    return [name.strip("()") for name in last.split("---")[1].strip(" .").split(",")]


def doc_arguments(doc):
    """[(name, kind wording)] of a routine doc string's Parameters section."""
    lines = doc.splitlines()
    start = lines.index("----------") + 1
    return [tuple(line.split(" : ", 1)) for line in lines[start:] if " : " in line]


# --- directives --------------------------------------------------------------------


def _read(env, option):
    path = pathlib.Path(getattr(env.config, option))
    env.note_dependency(str(path))
    return path.read_text()


def _c_declaration(directive, decl):
    """A C-domain description of one declaration with its comment as the body."""
    if decl.kind == "function":
        what, text = "function", decl.text
    elif decl.kind == "typedef":
        what, text = "type", decl.text[len("typedef ") :]
    else:
        what, text = "macro", decl.name
    container = nodes.container()
    directive.state.nested_parse(
        StringList([f".. c:{what}:: {text}", ""], "asymopt.h"),
        directive.content_offset,
        container,
    )
    body = next(container.findall(addnodes.desc_content))
    body.extend(comment_nodes(decl.comment))
    if decl.kind == "macro":
        body += nodes.paragraph("", "Value: ", nodes.literal(text=decl.text))
    return list(container.children)


class CHeader(Directive):
    """The public C header: its opening comment and every declaration."""

    def run(self):
        env = self.state.document.settings.env
        preamble, items = parse_header(_read(env, "asymopt_header"))
        # The first line names the library; the rest are its conventions.
        result = comment_nodes(preamble[1:])
        for item in items:
            if isinstance(item, Declaration):
                result.extend(_c_declaration(self, item))
            else:
                result.extend(comment_nodes(item))
        return result


def _table(header, rows, widths):
    table = nodes.table()
    group = nodes.tgroup(cols=len(header))
    table += group
    for width in widths:
        group += nodes.colspec(colwidth=width)

    def row(cells, literal_first):
        tr = nodes.row()
        for k, cell in enumerate(cells):
            inline = nodes.literal(text=cell) if k == 0 and literal_first else nodes.Text(cell)
            tr += nodes.entry("", nodes.paragraph("", "", inline))
        return tr

    group += nodes.thead("", row(header, False))
    body = nodes.tbody()
    body.extend(row(cells, True) for cells in rows)
    group += body
    return table


class Routines(Directive):
    """One section per routine of ``asymopt.mma``, checked against the C sources."""

    def run(self):
        import asymopt

        env = self.state.document.settings.env
        _, items = parse_header(_read(env, "asymopt_header"))
        functions = {d.name: d for d in items if isinstance(d, Declaration)}
        table = parse_routine_table(_read(env, "asymopt_routine_table"))
        sections = []
        for name in module_routines():
            doc = getattr(asymopt.mma, name).__doc__
            documented = doc_arguments(doc)
            rows = table.get(name)
            decl = functions.get(f"asymopt_{name}")
            if rows is None or decl is None:
                raise ExtensionError(f"asymopt.mma.{name}: no row in routines.hpp or asymopt.h")
            names = [arg for arg, _ in documented]
            if names != [r.name for r in rows] or names != [p.name for p in decl.params]:
                raise ExtensionError(
                    f"asymopt.mma.{name}: the doc string, routines.hpp and asymopt.h "
                    "disagree on the argument list"
                )
            for (arg, wording), row, param in zip(documented, rows, decl.params):
                if KINDS.get(wording, (None, None))[1] != row.letter:
                    raise ExtensionError(f"asymopt.mma.{name}: kind of {arg} differs")
                if param.const == (row.role in ("out", "inout", "history")):
                    raise ExtensionError(f"asymopt.mma.{name}: constness of {arg} differs")
            sections.append(self._section(name, doc, documented, rows, decl))
        return sections

    def _section(self, name, doc, documented, rows, decl):
        section = nodes.section(ids=[f"routine-{name}"], names=[f"asymopt.mma.{name}"])
        section += nodes.title("", "", nodes.literal(text=f"asymopt.mma.{name}"))
        self.state.document.note_implicit_target(section, section)
        env = self.state.document.settings.env
        env.domains.standard_domain.note_hyperlink_target(
            f"routine-{name}", env.docname, f"routine-{name}", f"asymopt.mma.{name}"
        )

        summary = comment_nodes(decl.comment)
        if summary and isinstance(summary[0], nodes.paragraph):
            section += summary.pop(0)
        link = nodes.container()
        self.state.nested_parse(
            StringList(
                [
                    f"C entry point: :c:func:`asymopt_{name}`. "
                    f"The doc string, as ``print(asymopt.mma.{name}.__doc__)`` shows it:"
                ],
                "asymopt.mma",
            ),
            self.content_offset,
            link,
        )
        section.extend(link.children)
        section += nodes.literal_block(doc, doc)

        cells = []
        for (arg, wording), row in zip(documented, rows):
            kind = KINDS[wording][0]
            length = NEEDS[row.need] if kind.endswith("array") else "scalar"
            use = ROLES[row.role]
            if not kind.endswith("array") and row.role == "out":
                use = "writes into the binding's copy (lost)"
            if row.when:
                use += f" ({WHENS[row.when]})"
            cells.append((arg, kind, length, use))
        section += _paragraph(
            "Arguments in declared order, the number of elements the routine needs in "
            "each array (the binding's length check) and what the routine does with each:"
        )
        section += _table(
            ("argument", "kind", "elements needed", "the routine"), cells, (14, 14, 16, 40)
        )
        section.extend(summary)
        return section


class Defaults(Directive):
    """The table of the driver's options (asymopt_driver.options.OPTIONS): default,
    allowed values and meaning, with the values of the installed package."""

    def run(self):
        from asymopt_driver.options import OPTIONS

        env = self.state.document.settings.env
        if not hasattr(env, "asymopt_defaults"):
            env.asymopt_defaults = set()
        lines = [
            ".. list-table::",
            "   :header-rows: 1",
            "   :widths: 12 16 18 54",
            "",
            "   * - option",
            "     - default",
            "     - values",
            "     - what it controls",
        ]
        for option in OPTIONS.values():
            default = f"``{option.default!r}``"
            if option.constant:
                default += f" (``{option.constant}``)"
                env.asymopt_defaults.add(option.constant)
            values = option.range_text()
            lines += [
                f"   * - ``{option.name}``",
                f"     - {default}",
                f"     - {values}",
                f"     - {option.doc}",
            ]
        container = nodes.container()
        self.state.nested_parse(
            StringList(lines, "asymopt-defaults"), self.content_offset, container
        )
        return list(container.children)


def check_driver_reference(app, env):
    """Every public name of ``asymopt_driver`` must be documented on the site."""
    import asymopt_driver

    documented = env.domains.python_domain.objects
    in_table = getattr(env, "asymopt_defaults", set())
    for name in asymopt_driver.__all__:
        if f"asymopt_driver.{name}" not in documented and name not in in_table:
            logger.warning(f"asymopt_driver.{name} is public but not documented")


def setup(app):
    app.add_config_value("asymopt_header", "", "env")
    app.add_config_value("asymopt_routine_table", "", "env")
    app.add_directive("asymopt-c-header", CHeader)
    app.add_directive("asymopt-routines", Routines)
    app.add_directive("asymopt-defaults", Defaults)
    app.connect("env-check-consistency", check_driver_reference)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
