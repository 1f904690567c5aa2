"""The package's import graph: no circle, and every arrow down.

The graph is read from the source (every import statement, those inside
functions included), so an import made late to dodge a circle still counts.
"""
from __future__ import annotations

import ast
from pathlib import Path

import quorvane

ROOT = Path(quorvane.__file__).resolve().parent

# Modules that run things: nothing that describes or writes a result imports them.
RUNNERS = ("quorvane.api", "quorvane.blocks", "quorvane.engines", "quorvane.cli",
           "quorvane.server", "quorvane.budget", "quorvane.timeline", "quorvane.scenario")
# Modules that describe or write a result: the formats and the records.
DESCRIBERS = ("quorvane.formats", "quorvane.configurations", "quorvane.results",
           "quorvane.constellation", "quorvane._native", "quorvane.checks",
           "quorvane.geodesy", "quorvane.call")


def _module_name(path: Path) -> str:
    parts = ("quorvane",) + path.relative_to(ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _modules() -> dict[str, Path]:
    return {_module_name(p): p for p in ROOT.rglob("*.py")}


def _graph() -> dict[str, set[str]]:
    modules = _modules()
    graph: dict[str, set[str]] = {}
    for name, path in modules.items():
        package = name if path.name == "__init__.py" else name.rsplit(".", 1)[0]
        out = graph.setdefault(name, set())
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                targets = [a.name for a in node.names]
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    base = package.split(".")
                    base = base[:len(base) - node.level + 1]
                    base = ".".join(base + ([node.module] if node.module else []))
                else:
                    base = node.module or ""
                # "from pkg import sub" imports the submodule pkg.sub.
                targets = [f"{base}.{a.name}" if f"{base}.{a.name}" in modules else base
                           for a in node.names]
            else:
                continue
            out.update(t for t in targets if t in modules and t != name)
    return graph


def _cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def _under(name: str, prefixes) -> bool:
    return any(name == p or name.startswith(p + ".") for p in prefixes)


def test_the_package_imports_no_circle():
    # The package's own __init__ gathers the public names from above: an
    # edge into it is not an arrow of the layers.
    graph = {k: {w for w in v if w != "quorvane"} for k, v in _graph().items()}
    assert _cycles(graph) == []


def test_no_format_or_record_module_imports_a_runner():
    up = sorted((name, target) for name, targets in _graph().items() if _under(name, DESCRIBERS)
                for target in targets if _under(target, RUNNERS))
    assert up == []


def test_the_graph_sees_relative_and_late_imports():
    # A reader that missed these would pass the tests above vacuously.
    graph = _graph()
    assert {"quorvane.call", "quorvane.formats.cf"} <= graph["quorvane.engines"]
    assert "quorvane.formats.cf" in graph["quorvane.formats.netcdf"]
    assert "quorvane.constellation" in graph["quorvane.checks"]  # inside a function
