#!/usr/bin/python3
"""Holds every #include "tavik/..." of the production sources against src/tavik/layers.txt, and
every forward declaration of a class or struct in a namespace tavik::<folder> too: a name
declared by hand reaches the folder as surely as its header does, only the check cannot see it.

Usage: check_layers.py [--derive] [SOURCE_ROOT]   (SOURCE_ROOT defaults to the checkout's src/tavik)

Prints one line per include or declaration the layers do not allow ("file:line: ...") and exits 1
when there is any. With --derive it prints instead the lowest layering that today's includes and
declarations allow, top first, leaving out those listed as to be removed: the starting point when
a folder is added.
"""

import collections
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"tavik/([^"]+)"')
# The tokens of a C++ text that matter to namespaces and declarations, in the order tried:
# preprocessor lines, comments and literals are skipped whole, so that nothing in them counts.
TOKEN = re.compile(
    r"""(?P<newline>\n)
      | (?P<directive>^[ \t]*\#(?:\\\n|[^\n])*)
      | (?P<space>[ \t\r\f\v]+)
      | (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
      | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\(.*?(?:\)(?P=delim)"|\Z))
      | (?P<literal>(?:u8|u|U|L)?(?:"(?:\\.|[^"\\\n])*"?|'(?:\\.|[^'\\\n])*'?))
      | (?P<number>\.?\d(?:[eEpP][+-]|[\w.'])*)
      | (?P<word>[A-Za-z_]\w*)
      | (?P<punct>::|.)""",
    re.MULTILINE | re.DOTALL | re.VERBOSE)
SKIPPED = {"newline", "directive", "space", "comment", "raw", "literal", "number"}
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
            # `file -> header` for an include, `file -> folder` for a forward declaration
            source, arrow, header = line.partition("->")
            if not arrow:
                problems.append(f"{path}:{number}: expected `file -> header` or `file -> folder`")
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


def includes(text):
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if m:
            yield number, m.group(1)


def tokens(text):
    """(line, token) for each word and punctuator outside directives, comments and literals."""
    line = 1
    for m in TOKEN.finditer(text):
        if m.lastgroup not in SKIPPED:
            yield line, m.group()
        line += m.group().count("\n")


def forward_declarations(text):
    """(line, namespace path below tavik, name) of each `class Y;` or `struct Y;` that stands
    directly in a namespace tavik::... (in nested namespaces too, never inside a class)."""
    toks = list(tokens(text))
    scopes = []  # per open brace: the names of the namespace it opens, or None for any other brace
    i = 0
    while i < len(toks):
        number, tok = toks[i]
        if tok == "namespace":
            j = i + 1
            while j < len(toks) and (toks[j][1] == "::" or toks[j][1].isidentifier()):
                j += 1
            if j < len(toks) and toks[j][1] == "{":  # not an alias or a using-directive
                scopes.append([t for _, t in toks[i + 1:j] if t not in ("::", "inline")])
                i = j + 1
                continue
        elif tok == "{":
            scopes.append(None)
        elif tok == "}":
            if scopes:
                scopes.pop()
        elif (tok in ("class", "struct") and i + 2 < len(toks) and toks[i + 1][1].isidentifier()
              and toks[i + 2][1] == ";" and None not in scopes):
            path = [name for names in scopes for name in names]
            if len(path) > 1 and path[0] == "tavik":
                yield number, path[1:], toks[i + 1][1]
        i += 1


def references(root, path):
    """(line, folder, what, removable) of each include of a header in a folder and each forward
    declaration of a folder's name; `removable` is how the [to be removed] section names it."""
    text = path.read_text(encoding="utf-8", errors="replace")
    for number, header in includes(text):
        there = folder_of(header)
        if there is not None:
            yield number, there, ("include", header), header
    for number, namespace, name in forward_declarations(text):
        if (root / namespace[0]).is_dir():
            yield number, namespace[0], ("declare", "::".join(namespace + [name])), namespace[0]


def check(root, layer_of, to_remove):
    faults = []
    for path, rel in production_sources(root):
        here = folder_of(rel)
        for number, there, (act, what), removable in references(root, path):
            if there == here or (rel.as_posix(), removable) in to_remove:
                continue
            where = f"src/tavik/{rel.as_posix()}:{number}"
            if here is None:
                nothing = "include no folder" if act == "include" else "declare nothing of a folder"
                faults.append(f"{where}: the files directly under src/tavik {nothing} ({what})")
            elif there in TEST_ONLY:
                faults.append(f"{where}: production code may not {act} the test helper {what}")
            elif here not in layer_of:
                faults.append(f"{where}: folder {here} has no line in layers.txt")
            elif there not in layer_of:
                faults.append(f"{where}: {here} may not {act} {what} ({there} has no line in layers.txt)")
            elif layer_of[there] <= layer_of[here]:
                side = "on the same layer as" if layer_of[there] == layer_of[here] else "above"
                faults.append(f"{where}: {here} may not {act} {what} ({there} is {side} {here})")
    return faults


def derive(root, to_remove):
    deps = collections.defaultdict(set)
    for path, rel in production_sources(root):
        here = folder_of(rel)
        if here is None:
            continue
        deps[here]
        for _, there, _, removable in references(root, path):
            if there != here and (rel.as_posix(), removable) not in to_remove:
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
