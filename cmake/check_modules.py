#!/usr/bin/env python3
"""Checks the module graph of src/.

Every module's `tav_module(NAME DEPS ...)` must list exactly the modules its
sources include (directly), and the graph must have no cycle. Prints the
graph with --print. Exits 1 with a list of the differences otherwise.
`--allow MODULE:DEP` accepts one declared dependency that no include uses
yet (a module whose sources are being replaced).
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/', re.M)
DECL = re.compile(r"tav_module\(\s*(\w+)((?:\s+[^)]*)?)\)", re.S)


def declared():
    graph = {}
    for cml in sorted(SRC.glob("*/CMakeLists.txt")):
        m = DECL.search(cml.read_text())
        if not m:
            continue
        words = m.group(2).split()
        deps, mode = set(), None
        for w in words:
            if w in ("DEPS", "LIBS"):
                mode = w
            elif mode == "DEPS":
                deps.add(w)
        graph[cml.parent.name] = deps
    return graph


def sources(name):
    return [f for f in (SRC / name).rglob("*") if f.suffix in (".hpp", ".cpp", ".h", ".inc")]


def used(modules):
    graph = {}
    for name in modules:
        deps = set()
        for f in sources(name):
            for inc in INCLUDE.findall(f.read_text(errors="replace")):
                if inc in modules and inc != name:
                    deps.add(inc)
        graph[name] = deps
    return graph


def cycle(graph):
    state, stack = {}, []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in sorted(graph.get(n, ())):
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state:
                found = visit(d)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def main():
    decl = declared()
    use = used(set(decl))
    if "--print" in sys.argv:
        for name in sorted(use):
            print(f"{name} -> {' '.join(sorted(use[name])) or '(none)'}")
        return 0
    allowed = set()
    for i, arg in enumerate(sys.argv):
        if arg == "--allow" and i + 1 < len(sys.argv):
            allowed.add(tuple(sys.argv[i + 1].split(":", 1)))
    problems = []
    for name in sorted(decl):
        if not sources(name):
            continue  # a module still to be written declares what it will use
        extra = {d for d in decl[name] - use[name] if (name, d) not in allowed}
        missing = use[name] - decl[name]
        unknown = decl[name] - set(decl)
        if missing:
            problems.append(f"{name}: includes {', '.join(sorted(missing))} but does not declare it")
        if extra - unknown:
            problems.append(f"{name}: declares {', '.join(sorted(extra - unknown))} but includes none of it")
        if unknown:
            problems.append(f"{name}: declares unknown modules {', '.join(sorted(unknown))}")
    for g, what in ((use, "includes"), (decl, "declared dependencies")):
        c = cycle(g)
        if c:
            problems.append(f"cycle in the {what}: {' -> '.join(c)}")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
