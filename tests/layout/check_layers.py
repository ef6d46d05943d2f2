#!/usr/bin/env python3
"""Reads the quoted includes of every source file under src/ and fails when a
module folder includes a folder that includes it back (directly or through
others), or when anything but the process entry includes src/app/."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(path, src):
    """The folder a header or source belongs to, relative to src/."""
    return os.path.dirname(os.path.relpath(path, src))


def edges(src):
    folders = set()
    graph = {}
    for dirpath, _, names in os.walk(src):
        for name in names:
            if name.endswith(('.h', '.cpp')):
                folders.add(module_of(os.path.join(dirpath, name), src))
    for dirpath, _, names in os.walk(src):
        for name in names:
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(dirpath, name)
            here = module_of(path, src)
            with open(path, encoding='utf-8') as f:
                for target in INCLUDE.findall(f.read()):
                    there = os.path.dirname(target)
                    if there in folders and there != here:
                        graph.setdefault(here, {}).setdefault(there, set()).add(
                            f'{os.path.relpath(path, src)} -> {target}')
    return folders, graph


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, {})):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    src = sys.argv[1]
    _, graph = edges(src)
    failures = []
    cycle = find_cycle(graph)
    if cycle:
        lines = [f'folders include each other: {" -> ".join(cycle)}']
        for a, b in zip(cycle, cycle[1:]):
            lines += ['    ' + e for e in sorted(graph[a][b])[:3]]
        failures.append('\n'.join(lines))
    for here, targets in graph.items():
        if 'app' in targets:
            failures.append(f'{here} includes the process entry folder app/: '
                            + ', '.join(sorted(targets['app'])[:3]))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
