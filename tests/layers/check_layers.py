#!/usr/bin/env python3
"""The layer check: every `#include "..."` of the library's sources points to
its own folder or to a lower layer.

The layers, lowest first:

    platform/<os>/      C-library and system-service replacements
    runtime/
    engine/
    store/ services/ calls/   side by side: never include each other
    api/                with the entry-point hooks platform/<os>/entry*
    include/kestro/     the public headers, included as "kestro/<name>.h"

A file may include headers of its own layer and of lower layers, and a
sibling's header only where SIBLING_EXCEPTIONS names the pair; the library
never includes tests/, bench/, fuzz/ or examples/. The public headers are
what applications see: they include only each other, and of the library only
api/ (which implements them) includes them. Includes with angle
brackets (system and dependency headers) are not checked.

Usage: check_layers.py [ROOT]   (ROOT: the tree to check, default the
repository). Prints one line per include that breaks a rule,
"file:line: includes "x": rule", and exits 1 when there is one, else 0.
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

# Folders that are no part of the library.
OUTSIDE = ("tests", "bench", "fuzz", "examples")

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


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
    public = os.path.normpath(os.path.join(PUBLIC_ROOT, name))
    if os.path.isfile(os.path.join(root, public)):
        return public.replace(os.sep, "/")
    return os.path.normpath(name).replace(os.sep, "/")


def rule_broken(source_layer, target, source=None):
    """The rule the include breaks, or None when it is allowed."""
    top = target.split("/", 1)[0]
    if top in OUTSIDE:
        return "the library never includes %s/" % top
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


def check(root):
    """Every broken rule as (file, line, included name, rule), and the number
    of includes read."""
    broken = []
    count = 0
    for source in library_sources(root):
        source_layer = layer_of(source)
        if source_layer is None:
            continue
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                match = INCLUDE.match(text)
                if not match:
                    continue
                count += 1
                rule = rule_broken(source_layer, resolve(root, source, match.group(1)), source)
                if rule:
                    broken.append((source, number, match.group(1), rule))
    return broken, count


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
    print("layers: %d includes read, %d break a rule" % (count, len(broken)))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
