#!/usr/bin/env python3
"""The layer rule of README.md's Layout, checked against the sources.

README.md's "## Layout" lists the folders of src/ from the top layer down; each folder
includes only folders listed below it. This reads that order and every quoted #include in
src/, and fails, naming the file and line, on an include of a folder listed above the
includer's own, and on any circle of includes between folders. A folder of src/ that the
layout leaves out, or one it lists that is not there, fails too: the order must be whole
to be checked. Files directly in src/ (the precompiled header) belong to no layer and
include no folder of src/.

    check_layers.py [README] [SRC_DIR]      (default: this project's)
"""

import os
import re
import sys

LAYOUT_HEADING = "## Layout"
# An entry of the layout's list: "    src/media/      what it holds".
LAYOUT_ENTRY = re.compile(r"^\s+src/([^/\s]+)/")
# Only quoted includes name the project's headers; <net/if.h> is the system's.
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cpp.in", ".hpp.in")


def layout_order(readme_path):
    """The src/ folders of README's Layout, top layer first."""
    order = []
    in_layout = False
    with open(readme_path, encoding="utf-8") as readme:
        for line in readme:
            if line.startswith("## "):
                in_layout = line.rstrip() == LAYOUT_HEADING
                continue
            match = LAYOUT_ENTRY.match(line) if in_layout else None
            if match and match.group(1) not in order:
                order.append(match.group(1))
    return order


def source_files(src_dir):
    for root, dirs, files in os.walk(src_dir):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(root, name)


def folder_of(path, src_dir):
    """The folder of src/ that holds path; "" directly in src/, None outside src/."""
    relative = os.path.relpath(os.path.normpath(path), src_dir)
    if relative == os.pardir or relative.startswith(os.pardir + os.sep):
        return None
    parts = relative.split(os.sep)
    return parts[0] if len(parts) > 1 else ""


def included_folder(including_file, name, src_dir):
    """The folder of src/ an #include "name" reaches (beside the including file first, as
    the compiler looks), or None when it reaches outside src/."""
    beside = os.path.join(os.path.dirname(including_file), name)
    target = beside if os.path.exists(beside) else os.path.join(src_dir, name)
    return folder_of(target, src_dir)


def folder_includes(src_dir):
    """Every include from one folder of src/ into another: (file, line, name, from, to)."""
    for path in source_files(src_dir):
        own = folder_of(path, src_dir)
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, start=1):
                match = QUOTED_INCLUDE.match(line)
                if not match:
                    continue
                target = included_folder(path, match.group(1), src_dir)
                if target is not None and target != "" and target != own:
                    yield path, number, match.group(1), own, target


def circles(edges):
    """The circles among folders: one list of folders per strongly connected group of more
    than one, found with Tarjan's algorithm, each given as one path round it."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for after in sorted(edges.get(node, ())):
            if after not in index:
                visit(after)
                low[node] = min(low[node], low[after])
            elif after in on_stack:
                low[node] = min(low[node], index[after])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(set(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return [path_round(group, edges) for group in groups]


def path_round(group, edges):
    """A closed path through folders of one strongly connected group, from its first folder
    by name back to it (breadth first, so the shortest)."""
    start = min(group)
    came_from = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for after in sorted(edges.get(node, ())):
            if after not in group:
                continue
            if after == start:
                path = [node]
                while came_from[path[-1]] is not None:
                    path.append(came_from[path[-1]])
                return list(reversed(path)) + [start]
            if after not in came_from:
                came_from[after] = node
                queue.append(after)
    return [start, start]


def check(readme_path, src_dir):
    """The problems found, one line each; none when the sources follow the layout. Paths
    are named from the folder that holds src/ ("src/search/get.cpp:3")."""
    readme_name = os.path.basename(readme_path)
    top = os.path.dirname(os.path.normpath(src_dir))

    def shown(path):
        return os.path.relpath(path, top)

    order = layout_order(readme_path)
    if not order:
        return [f"{readme_path}: its {LAYOUT_HEADING} lists no src/ folder"]
    rank = {folder: position for position, folder in enumerate(order)}
    problems = []
    present = {folder_of(path, src_dir) for path in source_files(src_dir)}
    for folder in sorted(present - set(order) - {""}):
        problems.append(f"{shown(os.path.join(src_dir, folder))}/: not listed in {readme_name}'s Layout")
    for folder in order:
        if folder not in present:
            problems.append(f"{readme_name}: its Layout lists src/{folder}/, which holds no source here")

    edges = {}
    first_include = {}
    for path, number, name, own, target in folder_includes(src_dir):
        where = f"{shown(path)}:{number}"
        edges.setdefault(own, set()).add(target)
        first_include.setdefault((own, target), where)
        if own == "":
            problems.append(f'{where}: #include "{name}": a file directly in src/ includes no folder of src/')
        elif own in rank and target in rank and rank[target] < rank[own]:
            problems.append(f'{where}: #include "{name}" goes up: {target}/ is listed above {own}/ '
                            f"in {readme_name}'s Layout")
    for path in circles(edges):
        steps = " -> ".join(f"{folder}/" for folder in path)
        sites = ", ".join(first_include[(a, b)] for a, b in zip(path, path[1:]))
        problems.append(f"include circle between folders: {steps} ({sites})")
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    project = os.path.dirname(os.path.dirname(here))
    readme_path = argv[1] if len(argv) > 1 else os.path.join(project, "README.md")
    src_dir = argv[2] if len(argv) > 2 else os.path.join(project, "src")
    problems = check(readme_path, src_dir)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) with the layer rule of {readme_path}")
        return 1
    order = layout_order(readme_path)
    print(f"every include between the {len(order)} folders of {src_dir} follows {readme_path}'s order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
