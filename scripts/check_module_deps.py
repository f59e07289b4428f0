#!/usr/bin/env python3
"""Checks that the desktop's modules stack one way.

Every file under desktop/src, desktop/include/kelvo_desktop and desktop/app belongs to a module:
the folder under src/ or include/kelvo_desktop/ it lives in, or `app`. The modules stack in the
order below; a file may include only headers of its own module or of modules before it. A header
and the sources of the same name in the same module are one unit (`session/sync`), and no unit
may reach itself through includes: a cycle between units means two pieces that call each other,
which neither can then be built, tested or moved without the other. The commands do not include
the tray.

Usage: check_module_deps.py [DESKTOP_DIR]   (default: the repository's desktop/)
Exit status 0 when clean; 1 with every offending include (chain) on standard error.
"""

import os
import re
import sys

ORDER = ["files", "secrets", "session", "sharing", "security", "environments", "attachments", "shell",
         "agents", "bridge", "commands", "runtime", "app"]
RANK = {name: i for i, name in enumerate(ORDER)}
# Units a module may not include although they sit below it: the commands reach start at login
# through its own facility, never through the tray that shows its state.
FORBIDDEN = {("commands", "shell/tray")}
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def scan(desktop):
    """Every file of the three trees, by path relative to `desktop`."""
    files = []
    for top in ("src", os.path.join("include", "kelvo_desktop"), "app"):
        root = os.path.join(desktop, top)
        for folder, dirs, names in os.walk(root):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    files.append(os.path.relpath(os.path.join(folder, name), desktop))
    return files


def module_and_unit(path):
    """(module, unit) of a file, or (None, None) when it lies outside every module folder."""
    parts = path.split(os.sep)
    if parts[0] == "app":
        rest = parts[1:]
        module = "app"
    else:
        rest = parts[1:] if parts[0] == "src" else parts[2:]
        if len(rest) < 2 or rest[0] not in RANK or rest[0] == "app":
            return None, None
        module, rest = rest[0], rest[1:]
    stem = os.path.splitext("/".join(rest))[0]
    return module, module + "/" + stem


def resolve(desktop, including, target, quoted):
    """The included file relative to `desktop`, when it is one of ours; else None."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(os.path.join(desktop, including)), target))
    candidates.append(os.path.join(desktop, "include", target))
    candidates.append(os.path.join(desktop, "src", target))
    for candidate in candidates:
        if os.path.isfile(candidate):
            return os.path.relpath(os.path.normpath(candidate), desktop)
    return None


def includes(desktop, path):
    """(line number, include text, resolved path) of every include of ours in the file."""
    out = []
    with open(os.path.join(desktop, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            resolved = resolve(desktop, path, m.group(2), m.group(1) == '"')
            if resolved is not None:
                out.append((number, m.group(2), resolved))
    return out


def find_cycles(graph):
    """Per strongly connected group: one cycle (first node repeated at the end) and the group."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def connect(start):
        # Iterative Tarjan: a deep include chain must not hit the recursion limit.
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.add(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(group)

    for node in sorted(graph):
        if node not in index:
            connect(node)

    cycles = []
    for group in groups:
        # The shortest way back to the group's first node, through the group only.
        first = min(group)
        previous = {first: None}
        queue = [first]
        found = None
        while queue and found is None:
            node = queue.pop(0)
            for nxt in sorted(graph.get(node, ())):
                if nxt not in group:
                    continue
                if nxt == first:
                    found = node
                    break
                if nxt not in previous:
                    previous[nxt] = node
                    queue.append(nxt)
        chain = []
        node = found
        while node is not None:
            chain.append(node)
            node = previous[node]
        cycles.append((list(reversed(chain)) + [first], sorted(group)))
    return cycles


def check(desktop):
    """The problems found, as lines of text."""
    problems = []
    unit_edges = {}  # unit -> {unit: "file:line includes text"}
    for path in scan(desktop):
        module, unit = module_and_unit(path)
        if module is None:
            problems.append(f"{path}: not in a module folder ({', '.join(ORDER[:-1])}) or app/")
            continue
        unit_edges.setdefault(unit, {})
        for number, text, target in includes(desktop, path):
            target_module, target_unit = module_and_unit(target)
            if target_module is None:
                continue  # reported as a file of its own
            where = f"{path}:{number} includes {text}"
            if RANK[target_module] > RANK[module]:
                problems.append(
                    f"{where}: module {module} may not include module {target_module} "
                    f"(order: {' < '.join(ORDER)})"
                )
            if (module, target_unit) in FORBIDDEN:
                problems.append(f"{where}: module {module} may not include {target_unit}")
            if target_unit != unit:
                unit_edges[unit].setdefault(target_unit, where)
    graph = {unit: set(edges) for unit, edges in unit_edges.items()}
    for cycle, group in find_cycles(graph):
        steps = [f"{a} -> {b} ({unit_edges[a][b]})" for a, b in zip(cycle, cycle[1:])]
        problems.append(
            "include cycle: "
            + " -> ".join(cycle)
            + "\n    "
            + "\n    ".join(steps)
            + ("\n    (units on cycles with each other: " + ", ".join(group) + ")" if len(group) > 2 else "")
        )
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    desktop = argv[1] if len(argv) > 1 else os.path.join(here, "..", "desktop")
    if not os.path.isdir(os.path.join(desktop, "src")):
        print(f"check_module_deps: {desktop} has no src/ folder", file=sys.stderr)
        return 2
    problems = check(desktop)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check_module_deps: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
