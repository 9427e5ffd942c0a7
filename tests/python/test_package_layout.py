"""The package's shape, read from its sources (ast; nothing is imported):
no import cycle between the modules of python/vartel, counting imports at
module level and inside functions alike; no module longer than
MAX_MODULE_LINES; no module that takes another module's private name
(`from .host import _x`, or `host._x` on an imported module).

Edges: `from P import n` is an edge to the module P.n when that is a
module, else to P; `import P.Q` to P.Q. A submodule's implicit import of
its parent package is no edge (Python initialises the parent first, so it
cannot close a cycle that matters). The native module vartel._native is a
module without imports.
"""
import ast
import os
from typing import Dict, List, NamedTuple, Optional, Set, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE_DIR = os.path.join(ROOT, "python", "vartel")
MAX_MODULE_LINES = 520  # "about 500": a module past this is split by responsibility


class Import(NamedTuple):
    target: str  # the vartel module imported
    names: Tuple[str, ...]  # for `from target import a, b`; () for `import target`
    where: str  # "cli.py:1191"
    level: str  # "module" or "function"


def module_files() -> Dict[str, str]:
    """{dotted module name: path} of every .py module of the package, and
    the native module (by its stub)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(PACKAGE_DIR):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        rel = os.path.relpath(dirpath, os.path.dirname(PACKAGE_DIR))
        package = rel.replace(os.sep, ".")
        for name in sorted(filenames):
            stem, ext = os.path.splitext(name)
            if ext == ".py" or (ext == ".pyi" and stem == "_native"):
                dotted = package if stem == "__init__" else package + "." + stem
                if ext == ".py" or dotted not in found:
                    found[dotted] = os.path.join(dirpath, name)
    return found


MODULES = module_files()


def package_of(module: str, path: str) -> str:
    return module if os.path.basename(path) == "__init__.py" else module.rpartition(".")[0]


def resolve(module: str, path: str, node: ast.ImportFrom) -> str:
    """The absolute name `from ... import` names in `module`."""
    if node.level == 0:
        return node.module or ""
    base = package_of(module, path).split(".")
    base = base[:len(base) - (node.level - 1)]
    return ".".join(base + ([node.module] if node.module else []))


def in_function(tree: ast.AST) -> Set[int]:
    """ids of the import nodes that sit inside a function."""
    inner = set()
    for fn in ast.walk(tree):
        if isinstance(fn, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            for n in ast.walk(fn):
                if isinstance(n, (ast.Import, ast.ImportFrom)):
                    inner.add(id(n))
    return inner


def imports_of(module: str, path: str) -> Tuple[List[Import], ast.AST]:
    if path.endswith(".pyi"):
        return [], ast.Module(body=[], type_ignores=[])
    with open(path) as fh:
        tree = ast.parse(fh.read(), path)
    inner = in_function(tree)
    short = os.path.relpath(path, PACKAGE_DIR)
    out = []
    for n in ast.walk(tree):
        level = "function" if id(n) in inner else "module"
        where = "%s:%d" % (short, getattr(n, "lineno", 0))
        if isinstance(n, ast.Import):
            for alias in n.names:
                if alias.name.split(".")[0] == "vartel":
                    out.append(Import(alias.name, (), where, level))
        elif isinstance(n, ast.ImportFrom):
            source = resolve(module, path, n)
            if source.split(".")[0] != "vartel":
                continue
            plain = [a.name for a in n.names if source + "." + a.name not in MODULES]
            for a in n.names:
                if source + "." + a.name in MODULES:
                    out.append(Import(source + "." + a.name, (), where, level))
            if plain:
                out.append(Import(source, tuple(plain), where, level))
    return out, tree


IMPORTS = {m: imports_of(m, p) for m, p in MODULES.items()}


def graph() -> Dict[str, Dict[str, Import]]:
    """{module: {imported module: the first import that makes the edge}}."""
    edges: Dict[str, Dict[str, Import]] = {m: {} for m in MODULES}
    for m, (imports, _) in IMPORTS.items():
        for imp in imports:
            if imp.target in MODULES and imp.target != m:
                edges[m].setdefault(imp.target, imp)
    return edges


def components(edges: Dict[str, Dict[str, Import]]) -> List[List[str]]:
    """The strongly connected components of more than one module (Tarjan):
    each module of one is in an import cycle with every other."""
    index: Dict[str, int] = {}
    low: Dict[str, int] = {}
    stack: List[str] = []
    on_stack: Set[str] = set()
    components: List[List[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                components.append(sorted(comp))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return components


def cycles(edges: Dict[str, Dict[str, Import]]) -> List[List[str]]:
    """A shortest cycle (a list of modules, the first repeated at the end)
    through each module that is in one, each cycle once."""
    out: List[List[str]] = []
    seen: Set[Tuple[str, ...]] = set()
    for comp in components(edges):
        for start in comp:
            cycle = cycle_through(start, comp, edges)
            turn = cycle.index(min(cycle[:-1]))
            key = tuple(cycle[turn:-1] + cycle[:turn])
            if key not in seen:
                seen.add(key)
                out.append(cycle)
    return out


def cycle_through(start: str, comp: List[str], edges: Dict[str, Dict[str, Import]]) -> List[str]:
    """A shortest cycle through `start` within its component (breadth first)."""
    members = set(comp)
    paths: Dict[str, Optional[str]] = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(edges[v]):
            if w == start:
                path = [v]
                while paths[path[-1]] is not None:
                    path.append(paths[path[-1]])  # type: ignore[arg-type]
                return list(reversed(path)) + [start]
            if w in members and w not in paths:
                paths[w] = v
                queue.append(w)
    raise AssertionError("no cycle through %s" % start)


def describe(cycle: List[str], edges: Dict[str, Dict[str, Import]]) -> str:
    steps = []
    for a, b in zip(cycle, cycle[1:]):
        imp = edges[a][b]
        steps.append("%s -> %s (%s, %s level)" % (a, b, imp.where, imp.level))
    return "import cycle " + " -> ".join(cycle) + ":\n      " + "\n      ".join(steps)


def test_no_import_cycle_in_the_package():
    edges = graph()
    found = cycles(edges)
    assert not found, "\n  ".join([""] + [describe(c, edges) for c in found])


def test_no_module_over_the_line_limit():
    long = []
    for _, path in sorted(MODULES.items()):
        with open(path) as fh:
            n = sum(1 for _ in fh)
        if n > MAX_MODULE_LINES:
            long.append("%s: %d lines (limit %d)" % (os.path.relpath(path, ROOT), n,
                                                     MAX_MODULE_LINES))
    assert not long, "modules to split by responsibility:\n  " + "\n  ".join(long)


def private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def test_no_module_takes_another_modules_private_name():
    found = []
    for m, (imports, tree) in sorted(IMPORTS.items()):
        for imp in imports:
            for name in imp.names:
                if private(name) and imp.target != m:
                    found.append("%s: %s takes %s.%s" % (imp.where, m, imp.target, name))
        # `host._x` on a module bound by an import (`from . import host`).
        bound = {}
        for n in ast.walk(tree):
            if isinstance(n, ast.ImportFrom):
                source = resolve(m, MODULES[m], n)
                for a in n.names:
                    if source + "." + a.name in MODULES:
                        bound[a.asname or a.name] = source + "." + a.name
            elif isinstance(n, ast.Import):
                for a in n.names:
                    if a.name in MODULES and a.asname:
                        bound[a.asname] = a.name
        for n in ast.walk(tree):
            if (isinstance(n, ast.Attribute) and isinstance(n.value, ast.Name)
                    and n.value.id in bound and private(n.attr)
                    and bound[n.value.id] + "." + n.attr not in MODULES):
                found.append("%s:%d: %s reads %s.%s" % (
                    os.path.relpath(MODULES[m], PACKAGE_DIR), n.lineno, m, bound[n.value.id],
                    n.attr))
    assert not found, "private names used across modules:\n  " + "\n  ".join(found)


def test_the_walk_sees_what_it_must():
    """The walk itself: it finds the modules, resolves relative imports at
    both levels, and a planted cycle is reported with its path."""
    assert {"vartel", "vartel.host", "vartel.aio", "vartel._native"} <= set(MODULES)
    host_imports = {imp.target for imp in IMPORTS["vartel.host"][0]}
    assert {"vartel._native", "vartel.commands", "vartel.errors"} <= host_imports
    assert any(imp.level == "function" for imports, _ in IMPORTS.values() for imp in imports)
    edges = {m: dict(e) for m, e in graph().items()}
    edges["vartel.errors"]["vartel.host"] = Import("vartel.host", ("Host",), "errors.py:1",
                                                   "function")
    planted = cycles(edges)
    assert any(c[0] == c[-1] and "vartel.errors" in c and "vartel.host" in c for c in planted)
