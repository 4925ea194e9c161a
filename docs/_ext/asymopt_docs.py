"""Reference pages generated from the sources, so that they cannot drift.

``.. asymopt-c-header::`` renders ``core/include/asymopt.h``: its opening
comment, then every declaration with the comment written above it.

``.. asymopt-routines::`` renders one section per routine of ``asymopt.mma``,
in the module's order: the doc string as the module shows it, a table of the
arguments (kind from the doc string, the length the binding requires from the
binding's routine table, whether the core writes it from the constness of
the header's prototype) and the header's notes on what the routine reads and
writes. The build fails if the three sources disagree on an argument list.
"""

import dataclasses
import pathlib
import re

from docutils import nodes
from docutils.parsers.rst import Directive
from docutils.statemachine import StringList
from sphinx import addnodes
from sphinx.errors import ExtensionError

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
    kind: str  # "function" or "typedef"
    text: str  # the declaration on one line, without the export macro and ';'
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


def parse_header(text):
    """The opening comment and every commented declaration of the header."""
    comments = list(_COMMENT.finditer(text))
    if not comments:
        raise ExtensionError("asymopt.h: no opening comment")
    preamble = _comment_lines(comments[0].group(1))
    declarations = []
    for match in comments[1:]:
        rest = text[match.end() :]
        # The declaration is the text up to the next ';' unless a preprocessor
        # line or another comment comes first (a comment on a macro or a block).
        head = rest.lstrip()
        if not head or head.startswith(("#", "/*", "}")):
            continue
        decl = " ".join(head[: head.index(";")].split())
        decl = decl.replace("ASYMOPT_API ", "")
        if decl.startswith("typedef"):
            name = re.search(r"\(\s*\*\s*(\w+)\s*\)|(\w+)\s*$", decl)
            declarations.append(
                Declaration(
                    name=name.group(1) or name.group(2),
                    kind="typedef",
                    text=decl,
                    comment=_comment_lines(match.group(1)),
                    params=[],
                )
            )
            continue
        func = re.match(r"^(.*?)\b(\w+)\s*\((.*)\)$", decl)
        if not func:
            raise ExtensionError(f"asymopt.h: cannot read the declaration {decl!r}")
        declarations.append(
            Declaration(
                name=func.group(2),
                kind="function",
                text=decl,
                comment=_comment_lines(match.group(1)),
                params=_params(func.group(3)),
            )
        )
    return preamble, declarations


# --- comments as document nodes -----------------------------------------------

_FIELD = re.compile(r"^(\w+):\s+(.*)$")


def _paragraph(text):
    return nodes.paragraph("", "", nodes.Text(text))


def comment_nodes(lines):
    """Paragraphs, bullet lists (``- item``) and fields (``Reads: ...``) of a comment.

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
            for part in re.split(r"\s{2,}(?=\w+:\s)", stripped):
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


# --- the binding's routine table ------------------------------------------------

_ROUTINE = re.compile(r'\{"(\w+)",\s*bind<\w+>\(\),\s*\{(.*?)\},\s*\{[\d,\s]*\}\}', re.DOTALL)
_ARG = re.compile(r'\b([LFdq])\("(\w+)"(?:,\s*(\w+))?(?:,\s*(\w+))?\)')

# The table's shorthands for the number of elements a routine touches.
NEEDS = {
    None: "",
    "m": "m",
    "n": "n",
    "mn": "m·n",
    "pm": "m(m+1)/2",
    "pn": "n(n+1)/2",
    "untouched": "not read",
}


def parse_routine_table(text):
    """{routine: [(name, kind letter, needed length, only when iter > 2)]}."""
    table = {}
    for match in _ROUTINE.finditer(text):
        args = []
        for letter, name, need, when in _ARG.findall(match.group(2)):
            if need and need not in NEEDS:
                raise ExtensionError(f"routines.hpp: unknown length {need!r} of {name}")
            args.append((name, letter, NEEDS[need or None], when == "history"))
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
    what = "function" if decl.kind == "function" else "type"
    text = decl.text if decl.kind == "function" else decl.text[len("typedef ") :]
    container = nodes.container()
    directive.state.nested_parse(
        StringList([f".. c:{what}:: {text}", ""], "asymopt.h"),
        directive.content_offset,
        container,
    )
    body = next(container.findall(addnodes.desc_content))
    body.extend(comment_nodes(decl.comment))
    return list(container.children)


class CHeader(Directive):
    """The public C header: its opening comment and every declaration."""

    def run(self):
        env = self.state.document.settings.env
        preamble, declarations = parse_header(_read(env, "asymopt_header"))
        # The first line names the library; the rest are its conventions.
        result = comment_nodes(preamble[1:])
        for decl in declarations:
            result.extend(_c_declaration(self, decl))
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
        _, declarations = parse_header(_read(env, "asymopt_header"))
        functions = {d.name: d for d in declarations if d.kind == "function"}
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
            if names != [r[0] for r in rows] or names != [p.name for p in decl.params]:
                raise ExtensionError(
                    f"asymopt.mma.{name}: the doc string, routines.hpp and asymopt.h "
                    "disagree on the argument list"
                )
            for (arg, wording), row in zip(documented, rows):
                if KINDS.get(wording, (None, None))[1] != row[1]:
                    raise ExtensionError(f"asymopt.mma.{name}: kind of {arg} differs")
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
        for (arg, wording), (_, _, need, history), param in zip(documented, rows, decl.params):
            kind = KINDS[wording][0]
            if kind.endswith("array"):
                length = need + (" (only when iter > 2)" if history else "")
                written = "yes" if not param.const else "no"
            else:
                length = "scalar"
                written = "into the binding's copy (lost)" if not param.const else "no"
            cells.append((arg, kind, length, written))
        section += _paragraph(
            "Arguments in declared order, the number of elements the routine needs "
            "(the binding's length check), and whether the routine writes the argument:"
        )
        section += _table(("argument", "kind", "elements needed", "written"), cells, (14, 16, 28, 26))
        section.extend(summary)
        return section


def setup(app):
    app.add_config_value("asymopt_header", "", "env")
    app.add_config_value("asymopt_routine_table", "", "env")
    app.add_directive("asymopt-c-header", CHeader)
    app.add_directive("asymopt-routines", Routines)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
