#!/usr/bin/env python3
"""Draws the folder graph of src/ and transport/ from their #include "..." lines
and fails when an include points from a lower layer to a higher one, or when
folders include each other in a loop.

A folder is a node, whatever its files are called: each folder sits on one
layer.

Usage: check_layers.py <repo root>
"""
import os
import re
import sys

# Top to bottom. A node may include nodes of its own layer or of lower ones.
LAYERS = [
    ["api"],
    ["server", "client", "wait"],
    ["ioctrl", "audio", "recovery", "pacing"],
    ["core"],
    ["record"],
    ["base"],
    ["queue"],
    ["platform"],
    ["transport"],
]
RANK = {node: rank for rank, nodes in enumerate(LAYERS) for node in nodes}
ROOTS = ["src", "transport"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def node_of(path):
    """The node of a file path relative to the repository root, or None."""
    parts = path.split("/")
    if parts[0] == "transport":
        return "transport"
    if parts[0] != "src" or len(parts) < 3:
        return None
    return parts[1]


def resolve(root, src_file, target):
    """The repository path an include names, or None for a header outside the tree."""
    here = os.path.dirname(src_file)
    for base in (here, "src", "include"):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def edges(root, nodes):
    found = {}
    for top in ROOTS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".hpp", ".cpp", ".h")):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                if node_of(rel) is not None:
                    nodes.add(node_of(rel))
                with open(os.path.join(root, rel), encoding="utf-8") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    dest = resolve(root, rel, target)
                    if dest is None or dest.startswith("include/"):
                        continue
                    a, b = node_of(rel), node_of(dest)
                    if a is None or b is None or a == b:
                        continue
                    found.setdefault((a, b), []).append(f"{rel} -> {dest}")
    return found


def loops(graph):
    """Every strongly connected set of more than one node (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    nodes = set()
    found = edges(root, nodes)
    graph = {node: set() for node in nodes}
    for a, b in found:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    failures = []
    print("folder graph (layer: node -> what it includes):")
    for node in sorted(graph, key=lambda n: (RANK.get(n, -1), n)):
        rank = RANK.get(node)
        print(f"  {rank if rank is not None else '?'}: {node} -> "
              f"{', '.join(sorted(graph[node], key=lambda n: (RANK.get(n, -1), n))) or '-'}")
        if rank is None:
            failures.append(f"{node}: not placed in a layer (add it to LAYERS)")
    for (a, b), where in sorted(found.items()):
        if a in RANK and b in RANK and RANK[a] > RANK[b]:
            failures.append(f"upward include {a} -> {b}:\n      " + "\n      ".join(where))
    for group in loops(graph):
        failures.append("loop between " + ", ".join(group))
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
