#!/usr/bin/python3
"""Holds every #include "tavik/..." of the production sources against src/tavik/layers.txt.

Usage: check_layers.py [--derive] [SOURCE_ROOT]   (SOURCE_ROOT defaults to the checkout's src/tavik)

Prints one line per include the layers do not allow ("file:line: ...") and exits 1 when there is
any. With --derive it prints instead the lowest layering that today's includes allow, top first,
leaving out the includes listed as to be removed: the starting point when a folder is added.
"""

import collections
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"tavik/([^"]+)"')
TEST_ONLY = {"test_support"}  # headers for tests; no production file may include them


def read_table(path):
    """Returns (layer index of each folder, top = 0; set of (file, header) to be removed)."""
    layer_of, to_remove, problems = {}, set(), []
    section = "layers"
    layer = 0
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line == "[to be removed]":
            section = "remove"
            continue
        if section == "layers":
            for folder in line.split():
                if folder in layer_of:
                    problems.append(f"{path}:{number}: folder {folder} is on two lines")
                layer_of[folder] = layer
            layer += 1
        else:
            source, arrow, header = line.partition("->")
            if not arrow:
                problems.append(f"{path}:{number}: expected `file -> header`")
                continue
            to_remove.add((source.strip(), header.strip()))
    return layer_of, to_remove, problems


def production_sources(root):
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or path.name.endswith("_test.cpp"):
            continue
        rel = path.relative_to(root)
        if rel.parts[0] in TEST_ONLY:
            continue
        yield path, rel


def folder_of(rel):
    """The folder of a path under src/tavik; None for the files directly under it."""
    parts = pathlib.PurePosixPath(rel).parts
    return parts[0] if len(parts) > 1 else None


def includes(path):
    with path.open(encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def check(root, layer_of, to_remove):
    faults = []
    for path, rel in production_sources(root):
        here = folder_of(rel)
        for number, header in includes(path):
            there = folder_of(header)
            if there is None or there == here or (rel.as_posix(), header) in to_remove:
                continue
            where = f"src/tavik/{rel.as_posix()}:{number}"
            if here is None:
                faults.append(f"{where}: the files directly under src/tavik include no folder ({header})")
            elif there in TEST_ONLY:
                faults.append(f"{where}: production code may not include the test helper {header}")
            elif here not in layer_of:
                faults.append(f"{where}: folder {here} has no line in layers.txt")
            elif there not in layer_of:
                faults.append(f"{where}: {here} may not include {header} ({there} has no line in layers.txt)")
            elif layer_of[there] <= layer_of[here]:
                side = "on the same layer as" if layer_of[there] == layer_of[here] else "above"
                faults.append(f"{where}: {here} may not include {header} ({there} is {side} {here})")
    return faults


def derive(root, to_remove):
    deps = collections.defaultdict(set)
    for path, rel in production_sources(root):
        here = folder_of(rel)
        if here is None:
            continue
        deps[here]
        for _, header in includes(path):
            there = folder_of(header)
            if there not in (None, here) and (rel.as_posix(), header) not in to_remove:
                deps[here].add(there)
    height = {}

    def height_of(folder, path=()):
        if folder in path:
            sys.exit("include cycle: " + " -> ".join(path + (folder,)))
        if folder not in height:
            height[folder] = 1 + max((height_of(d, path + (folder,)) for d in deps[folder]), default=-1)
        return height[folder]

    for folder in list(deps):
        height_of(folder)
    by_height = collections.defaultdict(list)
    for folder, h in height.items():
        by_height[h].append(folder)
    for h in sorted(by_height, reverse=True):
        print(" ".join(sorted(by_height[h])))


def main(argv):
    derive_only = "--derive" in argv
    args = [a for a in argv if a != "--derive"]
    root = pathlib.Path(args[0]) if args else pathlib.Path(__file__).resolve().parent.parent / "src" / "tavik"
    layer_of, to_remove, problems = read_table(root / "layers.txt")
    if derive_only:
        derive(root, to_remove)
        return 0
    faults = problems + check(root, layer_of, to_remove)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
