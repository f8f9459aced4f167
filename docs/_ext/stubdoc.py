"""Reference pages from the installed package: docstrings from the modules, types from the stubs.

The modules are extension modules whose functions declare their parameter kinds as plain texts
(``'str'``); the hand-written ``.pyi`` stubs beside them say precisely what each takes and
gives. ``.. stubmodule:: quaymark.fusion`` documents every public name of a module's stub, in
the stub's order: functions and classes through autodoc (so the docstrings are the modules'
own), with the signatures replaced by the stub's; constants with the type the stub declares,
their value when it is short, and the ``#:`` comment above them in the stub.

In the stub's types, private aliases are written out (``_Mode`` becomes its ``Literal[...]``)
and stub-only helpers (protocols, type variables) lose their leading underscore, so that a
signature reads as the type checker sees it.
"""

from __future__ import annotations

import ast
import importlib
import importlib.util
import inspect
import os
import re
import types
from dataclasses import dataclass, field
from typing import Any

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

# Values longer than this are left out of the page: the tables of codes are in the docstrings'
# words, and their reprs would only be noise.
MAX_VALUE = 70
# Stub methods that are part of the public surface although their names start with "_".
PUBLIC_DUNDERS = {"__len__", "__contains__", "__iter__"}


@dataclass
class Stub:
    """What one module's stub declares, in its order."""

    module: str
    order: list[str] = field(default_factory=list)
    functions: dict[str, ast.FunctionDef] = field(default_factory=dict)
    classes: dict[str, ast.ClassDef] = field(default_factory=dict)
    data: dict[str, str] = field(default_factory=dict)  # name -> annotation text
    comments: dict[str, str] = field(default_factory=dict)  # name -> "#:" comment
    aliases: dict[str, str] = field(default_factory=dict)  # private alias -> its text
    # Stub-only helpers, by their private names: protocols, and type variables with their bounds.
    protocols: dict[str, ast.ClassDef] = field(default_factory=dict)
    typevars: dict[str, str | None] = field(default_factory=dict)


_STUBS: dict[str, Stub] = {}


def stub_path(module: str) -> str:
    found = importlib.util.find_spec(module)
    if found is None or found.origin is None:
        raise RuntimeError(f"{module} is not installed")
    return os.path.join(os.path.dirname(found.origin), module.rsplit(".", 1)[1] + ".pyi")


def _comment_above(lines: list[str], lineno: int) -> str:
    """The "#:" comment lines right above line `lineno` (1-based), joined."""
    found: list[str] = []
    i = lineno - 2
    while i >= 0 and lines[i].lstrip().startswith("#:"):
        found.insert(0, lines[i].lstrip()[2:].strip())
        i -= 1
    return " ".join(found)


def load_stub(module: str) -> Stub:
    if module in _STUBS:
        return _STUBS[module]
    path = stub_path(module)
    with open(path, encoding="utf-8") as f:
        source = f.read()
    lines = source.splitlines()
    stub = Stub(module)
    for node in ast.parse(source, path).body:
        if isinstance(node, ast.FunctionDef):
            stub.functions[node.name] = node
            stub.order.append(node.name)
        elif isinstance(node, ast.ClassDef):
            if not public(node.name):
                if any("Protocol" in ast.unparse(base) for base in node.bases):
                    stub.protocols[node.name] = node
                    stub.comments[node.name] = _comment_above(lines, node.lineno)
                continue
            stub.classes[node.name] = node
            stub.order.append(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
            annotation = ast.unparse(node.annotation)
            if annotation == "TypeAlias" and node.value is not None:
                stub.aliases[name] = ast.unparse(node.value)
                continue
            stub.data[name] = annotation
            stub.comments[name] = _comment_above(lines, node.lineno)
            stub.order.append(name)
        elif isinstance(node, ast.Assign) and len(node.targets) == 1:
            target = node.targets[0]
            if isinstance(target, ast.Name) and target.id.startswith("_"):
                value = node.value
                if isinstance(value, ast.Call) and ast.unparse(value.func) == "TypeVar":
                    bound = [k.value for k in value.keywords if k.arg == "bound"]
                    stub.typevars[target.id] = ast.unparse(bound[0]) if bound else None
                    stub.comments[target.id] = _comment_above(lines, node.lineno)
                else:  # an alias written without TypeAlias
                    stub.aliases[target.id] = ast.unparse(value)
    _STUBS[module] = stub
    return stub


def public(name: str) -> bool:
    return not name.startswith("_")


# Aliases of the type checkers' own stubs, written out for the reader.
TYPESHED_ALIASES = {
    "FileDescriptorOrPath": "int | str | bytes | os.PathLike[str] | os.PathLike[bytes]",
}


def readable(stub: Stub, text: str) -> str:
    """A type as written in the stub, with private aliases written out."""
    for _ in range(5):  # aliases of aliases
        replaced = re.sub(
            r"\b(_[A-Za-z]\w*)\b",
            lambda m: stub.aliases.get(m.group(1), m.group(1)),
            text,
        )
        if replaced == text:
            break
        text = replaced
    for alias, meaning in TYPESHED_ALIASES.items():
        text = re.sub(rf"\b{alias}\b", meaning, text)
    # Stub-only helpers (protocols, type variables) by the names the reader would give them.
    text = re.sub(r"(?<![\w.])_([A-Za-z]\w*)", r"\1", text)
    # Module prefixes of the package's own modules, as the pages cross-reference them.
    return re.sub(r"\bboxcode\.", "quaymark.boxcode.", text).replace(
        "quaymark.quaymark.", "quaymark."
    )


def signature(stub: Stub, fn: ast.FunctionDef, drop_first: bool) -> tuple[str, str | None]:
    """(parameters, return annotation) of a stub function, as Sphinx wants them."""
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults)) + list(
        args.defaults
    )
    parts: list[str] = []

    def param(arg: ast.arg, default: ast.expr | None) -> str:
        text = arg.arg
        if arg.annotation is not None:
            text += ": " + readable(stub, ast.unparse(arg.annotation))
            if default is not None:
                text += " = " + ast.unparse(default)
        elif default is not None:
            text += "=" + ast.unparse(default)
        return text

    for i, (arg, default) in enumerate(zip(positional, defaults)):
        if i == 0 and drop_first:
            continue
        parts.append(param(arg, default))
        if args.posonlyargs and arg is args.posonlyargs[-1]:
            parts.append("/")
    if args.vararg is not None:
        parts.append("*" + param(args.vararg, None))
    elif args.kwonlyargs:
        parts.append("*")
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        parts.append(param(arg, default))
    if args.kwarg is not None:
        parts.append("**" + param(args.kwarg, None))
    returns = readable(stub, ast.unparse(fn.returns)) if fn.returns is not None else None
    return "(" + ", ".join(parts) + ")", returns


def is_dataclass(cls: ast.ClassDef) -> bool:
    return any("dataclass" in ast.unparse(d) for d in cls.decorator_list)


def fields(cls: ast.ClassDef) -> list[ast.AnnAssign]:
    return [n for n in cls.body if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)]


def methods(cls: ast.ClassDef) -> list[ast.FunctionDef]:
    return [n for n in cls.body if isinstance(n, ast.FunctionDef)]


def is_property(fn: ast.FunctionDef) -> bool:
    return any(ast.unparse(d) == "property" for d in fn.decorator_list)


def class_signature(stub: Stub, cls: ast.ClassDef) -> tuple[str, None]:
    if is_dataclass(cls):
        parts = []
        for f in fields(cls):
            assert isinstance(f.target, ast.Name)
            text = f"{f.target.id}: {readable(stub, ast.unparse(f.annotation))}"
            if f.value is not None:
                text += " = " + ast.unparse(f.value)
            parts.append(text)
        return "(" + ", ".join(parts) + ")", None
    for fn in methods(cls):
        if fn.name == "__init__":
            return signature(stub, fn, drop_first=True)[0], None
    return "()", None


def find(fullname: str) -> tuple[Stub, ast.AST] | None:
    """The stub node of a dotted name, if a stub that the pages document declares it."""
    for module in list(_STUBS):
        if not fullname.startswith(module + "."):
            continue
        stub = _STUBS[module]
        path = fullname[len(module) + 1 :].split(".")
        if len(path) == 1:
            node = stub.functions.get(path[0]) or stub.classes.get(path[0])
            return (stub, node) if node is not None else None
        if len(path) == 2 and path[0] in stub.classes:
            for fn in methods(stub.classes[path[0]]):
                if fn.name == path[1]:
                    return stub, fn
    return None


def on_signature(
    app: Sphinx, what: str, name: str, obj: Any, options: Any, sig: str | None, ret: str | None
) -> tuple[str, str | None] | None:
    found = find(name)
    if found is None:
        return None
    stub, node = found
    if isinstance(node, ast.ClassDef):
        return class_signature(stub, node)
    assert isinstance(node, ast.FunctionDef)
    # Methods, class methods included, are shown without self or cls.
    return signature(stub, node, drop_first=what in ("method", "classmethod"))


def short_value(value: object) -> str | None:
    if isinstance(value, (types.ModuleType, type)) or callable(value):
        return None
    text = repr(value)
    return text if len(text) <= MAX_VALUE else None


class StubModule(SphinxDirective):
    """``.. stubmodule:: MODULE``: the module's docstring, then every public name of its stub."""

    required_arguments = 1
    option_spec = {"no-module-docstring": directives.flag}

    def run(self) -> list[nodes.Node]:
        module = self.arguments[0]
        stub = load_stub(module)
        runtime = importlib.import_module(module)
        self.env.note_dependency(stub_path(module))
        out: list[str] = []
        if "no-module-docstring" in self.options:
            out += [f".. py:module:: {module}", ""]
        else:
            out += [f".. automodule:: {module}", "   :no-members:", ""]
        out += self.helper_lines(stub)
        for name in stub.order:
            if not public(name):
                continue
            if not hasattr(runtime, name):
                raise self.error(f"{module}.{name} is in the stub but not in the module")
            if name in stub.functions:
                out += [f".. autofunction:: {module}.{name}", ""]
            elif name in stub.classes:
                out += self.class_lines(stub, module, stub.classes[name])
            else:
                annotation = readable(stub, stub.data[name])
                if annotation == "Final":
                    # A constant whose type the checker takes from its value.
                    annotation = f"Final[{type(getattr(runtime, name)).__name__}]"
                out += [f".. py:data:: {name}", f"   :type: {annotation}"]
                value = short_value(getattr(runtime, name))
                if value is not None:
                    out.append(f"   :value: {value}")
                out.append("")
                if stub.comments.get(name):
                    out += ["   " + stub.comments[name], ""]
        # Names the module has that its stub lacks are for stubtest to find; here, say so.
        missing = [
            n
            for n in dir(runtime)
            if public(n)
            and n not in stub.order
            and not isinstance(getattr(runtime, n), types.ModuleType)
            and getattr(getattr(runtime, n), "__module__", module) == module
        ]
        if missing:
            raise self.error(f"{module} has public names its stub lacks: {', '.join(missing)}")
        content = StringList(out, source=f"<stubmodule {module}>")
        node = nodes.section()
        node.document = self.state.document
        nested_parse_with_titles(self.state, content, node)
        return node.children

    def helper_lines(self, stub: Stub) -> list[str]:
        """The stub-only protocols and type variables that the signatures name."""
        if not stub.protocols and not stub.typevars:
            return []
        out = [".. rubric:: Types of the signatures, for type checkers only", ""]
        for name, cls in stub.protocols.items():
            bases = [readable(stub, ast.unparse(b)) for b in cls.bases]
            bases = [b for b in bases if b != "Protocol"]
            out += [f".. py:class:: {readable(stub, name)}", ""]
            if stub.comments.get(name):
                out += ["   " + stub.comments[name], ""]
            if bases:
                out += ["   A protocol that extends " + ", ".join(f":class:`{b}`" for b in bases)
                        + ".", ""]
            else:
                out += ["   A protocol.", ""]
            for fn in methods(cls):
                returns = readable(stub, ast.unparse(fn.returns)) if fn.returns else None
                if is_property(fn):
                    out += [f"   .. py:property:: {fn.name}"]
                    if returns:
                        out.append(f"      :type: {returns}")
                    out.append("")
                else:
                    params, ret = signature(stub, fn, drop_first=True)
                    out += [f"   .. py:method:: {fn.name}{params}" + (f" -> {ret}" if ret else ""),
                            ""]
        for name, bound in stub.typevars.items():
            out += [f".. py:class:: {readable(stub, name)}", ""]
            if stub.comments.get(name):
                out += ["   " + stub.comments[name], ""]
            if bound is not None:
                out += [f"   A type variable bound to :class:`{readable(stub, bound)}`.", ""]
            else:
                out += ["   A type variable.", ""]
        return out

    def class_lines(self, stub: Stub, module: str, cls: ast.ClassDef) -> list[str]:
        qualified = f"{module}.{cls.name}"
        out = [f".. autoclass:: {qualified}", "   :no-members:", ""]
        if is_dataclass(cls):
            for f in fields(cls):
                assert isinstance(f.target, ast.Name)
                out += [
                    f"   .. py:attribute:: {f.target.id}",
                    f"      :type: {readable(stub, ast.unparse(f.annotation))}",
                    "",
                ]
        else:
            for f in fields(cls):
                assert isinstance(f.target, ast.Name)
                if public(f.target.id):
                    out += [
                        f"   .. py:attribute:: {f.target.id}",
                        f"      :type: {readable(stub, ast.unparse(f.annotation))}",
                        "",
                    ]
        for fn in methods(cls):
            if fn.name == "__init__" or not (public(fn.name) or fn.name in PUBLIC_DUNDERS):
                continue
            if is_property(fn):
                # autoproperty takes no type: the property is written out, with its docstring.
                returns = readable(stub, ast.unparse(fn.returns)) if fn.returns else None
                out += [f"   .. py:property:: {fn.name}"]
                if returns:
                    out.append(f"      :type: {returns}")
                out.append("")
                runtime = getattr(importlib.import_module(module), cls.name)
                doc = inspect.getdoc(getattr(runtime, fn.name)) or ""
                out += ["      " + line if line else "" for line in doc.splitlines()] + [""]
            elif any(ast.unparse(d) == "classmethod" for d in fn.decorator_list):
                out += [f"   .. automethod:: {qualified}.{fn.name}", "", ""]
            else:
                out += [f"   .. automethod:: {qualified}.{fn.name}", ""]
        return out


def setup(app: Sphinx) -> dict[str, Any]:
    app.setup_extension("sphinx.ext.autodoc")
    app.connect("autodoc-process-signature", on_signature)
    app.add_directive("stubmodule", StubModule)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
