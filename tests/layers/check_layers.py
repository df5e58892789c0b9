#!/usr/bin/env python3
"""The layer check: every include of the library's own headers points to its
own folder or to a lower layer, and no headers or folders include each other
in a circle.

The layers, lowest first:

    platform/<os>/      C-library and system-service replacements
    runtime/
    engine/
    store/ services/ calls/   side by side: never include each other
    api/                with the entry-point hooks platform/<os>/entry*
    include/kestro/     the public headers, included as "kestro/<name>.h"

A file may include headers of its own layer and of lower layers, and a
sibling's header only where SIBLING_EXCEPTIONS names the pair; a header
PRIVATE_HEADERS names is included only by the source files (not headers) of
its own folder; the library
never includes tests/, bench/, fuzz/ or examples/. The public headers are
what applications see: they include only each other, and of the library only
api/ (which implements them) includes them. An include with angle brackets
is checked when it names a file of the library (the build puts the root and
the public include root on the include path, so `#include <engine/capi.h>`
compiles); system and dependency headers are not checked.

Circles: the headers the library's files include, followed file by file, never
lead back to where they started, and neither do the folders (one folder
includes another when a file of the first includes a file of the second).

Usage: check_layers.py [ROOT]   (ROOT: the tree to check, default the
repository). Prints one line per include that breaks a rule,
"file:line: includes "x": rule", one line per circle, "circle: a -> b -> a",
and exits 1 when there is either, else 0.
"""

import fnmatch
import os
import re
import sys

# (path pattern, layer). The first pattern that matches a path names its
# layer; a path that matches none is outside the library.
LAYERS = [
    ("platform/*/entry*", "api"),  # the library's entry routine and data folder
    ("platform/*", "platform"),
    ("runtime/*", "runtime"),
    ("engine/*", "engine"),
    ("store/*", "store"),
    ("services/*", "services"),
    ("calls/*", "calls"),
    ("api/*", "api"),
    ("include/*", "public"),
]

# Height of each layer; equal heights are siblings.
RANK = {"platform": 0, "runtime": 1, "engine": 2, "store": 3, "services": 3, "calls": 3, "api": 4, "public": 5}

# Where "kestro/<name>.h" is found: the public include root.
PUBLIC_ROOT = "include"

# Sibling includes a design calls for by name: (including file, included
# header). The included header says which sibling uses it and why.
SIBLING_EXCEPTIONS = []

# Headers for the source files of their own folder alone: no header
# includes them, so no file of another folder reaches them. The engine's
# unheld reach into the peer tables is one: above the engine, a lookup of a
# record takes the account hold (engine/peers.h).
PRIVATE_HEADERS = {"engine/peer_tables.h"}

# Folders that are no part of the library.
OUTSIDE = ("tests", "bench", "fuzz", "examples")

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')


def layer_of(path):
    for pattern, layer in LAYERS:
        if fnmatch.fnmatch(path, pattern):
            return layer
    return None


def resolve(root, source, name):
    """The included file's path relative to root: next to the including file
    when it is there (as the compiler looks first), else below the public
    include root when it is there, else from the root."""
    beside = os.path.normpath(os.path.join(os.path.dirname(source), name))
    if os.path.isfile(os.path.join(root, beside)):
        return beside.replace(os.sep, "/")
    return resolve_on_path(root, name) or os.path.normpath(name).replace(os.sep, "/")


def resolve_on_path(root, name):
    """Where `#include <name>` finds a file of the library (the root, then the
    public include root), or None for a system or dependency header."""
    for base in ("", PUBLIC_ROOT):
        path = os.path.normpath(os.path.join(base, name))
        if not path.startswith("..") and os.path.isfile(os.path.join(root, path)):
            return path.replace(os.sep, "/")
    return None


def resolve_include(root, source, bracket, name):
    """The included file of one include line, or None when it is no file of
    the library's to check (an angle include of a system header)."""
    if bracket == "<":
        return resolve_on_path(root, name)
    return resolve(root, source, name)


def rule_broken(source_layer, target, source=None):
    """The rule the include breaks, or None when it is allowed."""
    top = target.split("/", 1)[0]
    if top in OUTSIDE:
        return "the library never includes %s/" % top
    if target in PRIVATE_HEADERS and source is not None and (
            os.path.dirname(source) != os.path.dirname(target) or source.endswith((".h", ".hpp"))):
        return "%s is for the source files of %s/ alone" % (target, os.path.dirname(target))
    target_layer = layer_of(target)
    if source_layer == "public" and target_layer != "public":
        return "public headers include only public headers"
    if target_layer is None or target_layer == source_layer:
        return None
    if target_layer == "public" and source_layer == "api":
        return None
    if RANK[target_layer] > RANK[source_layer]:
        return "%s is a higher layer than %s" % (target_layer, source_layer)
    if RANK[target_layer] == RANK[source_layer] and (source, target) not in SIBLING_EXCEPTIONS:
        return "%s and %s sit side by side and never include each other" % (source_layer, target_layer)
    return None


def library_sources(root):
    for top in sorted({pattern.split("/", 1)[0] for pattern, _ in LAYERS}):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def includes(root):
    """Every include of a library file that names a file of the library, as
    (file, line, included name, included path)."""
    for source in library_sources(root):
        if layer_of(source) is None:
            continue
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                match = INCLUDE.match(text)
                if not match:
                    continue
                target = resolve_include(root, source, match.group(1), match.group(2))
                if target is not None:
                    yield source, number, match.group(2), target


def check(root):
    """Every broken rule as (file, line, included name, rule), and the number
    of includes read."""
    broken = []
    count = 0
    for source, number, name, target in includes(root):
        count += 1
        rule = rule_broken(layer_of(source), target, source)
        if rule:
            broken.append((source, number, name, rule))
    return broken, count


def folder_of(path):
    """The folder a file counts in for circles: platform/<os>/ and
    include/kestro/ are folders of their own, the rest their top folder; a
    platform's entry routine sits with api/, so it counts apart from the
    platform's lower files ("platform/<os> (entry)")."""
    parts = path.split("/")
    if parts[0] not in ("platform", "include") or len(parts) < 3:
        return parts[0]
    folder = "/".join(parts[:2])
    return folder + " (entry)" if parts[0] == "platform" and layer_of(path) == "api" else folder


def find_circles(edges):
    """Each circle of a directed graph ({node: set of nodes}) once, as the
    list of its nodes from the smallest one round to it again: every node of
    a strongly connected component of more than one node (or with an edge to
    itself) lies on one, and the shortest way back from the component's
    smallest node through its members is the circle reported for it."""
    index, low, on_stack, stack, components = {}, {}, set(), [], []

    def connect(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                connect(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = set()
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.add(member)
                if member == node:
                    break
            components.append(component)

    for node in sorted(edges):
        if node not in index:
            connect(node)
    circles = []
    for component in components:
        start = min(component)
        if len(component) == 1 and start not in edges.get(start, ()):
            continue
        circles.append(shortest_way_back(edges, component, start))
    return sorted(circles)


def shortest_way_back(edges, component, start):
    """The shortest path from start back to start inside component (there is
    one: every member of a component reaches every other)."""
    came_from = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for nxt in sorted(edges.get(node, ())):
                if nxt not in component:
                    continue
                if nxt == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(came_from[path[-1]])
                    return path[::-1] + [start]
                if nxt not in came_from:
                    came_from[nxt] = node
                    following.append(nxt)
        frontier = following


def circles(root):
    """The circles between files and between folders, as lists of names."""
    files, folders = {}, {}
    for source, _, _, target in includes(root):
        files.setdefault(source, set()).add(target)
        if folder_of(source) != folder_of(target):
            folders.setdefault(folder_of(source), set()).add(folder_of(target))
    return find_circles(files) + find_circles(folders)


def main(argv):
    if len(argv) > 2:
        print("usage: check_layers.py [ROOT]", file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    if not os.path.isdir(root):
        print("check_layers.py: no folder %s" % root, file=sys.stderr)
        return 2
    broken, count = check(root)
    for source, number, name, rule in broken:
        print('%s:%d: includes "%s": %s' % (source, number, name, rule))
    found = circles(root)
    for circle in found:
        print("circle: %s" % " -> ".join(circle))
    print("layers: %d includes read, %d break a rule, %d circles" % (count, len(broken), len(found)))
    return 1 if broken or found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
