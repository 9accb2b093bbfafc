"""Prints the manifest of a Python app as one JSON line, without importing the app.

    python introspect.py <script_path>

The app's module is read as a syntax tree only: importing it would run its top-level imports,
which need packages that its virtual environment may not hold yet. Only the standard library is
used, so any Python 3.8 or later runs this.

Exit codes: 0 with the manifest on standard output; 1 with "introspect error: ..." on standard
error; 2 for a missing argument or a missing file.
"""

import ast
import json
import os
import sys

KNOWN_HOOKS = ("on_open", "on_input", "on_close", "handle", "estimate")
DECORATOR_KEYWORDS = (
    "name",
    "routable",
    "standalone",
    "hosts",
    "triggers",
    "permissions",
    "dependencies",
    "input_schema",
    "display_name",
    "version",
)


class IntrospectError(Exception):
    pass


def script_aliases(tree):
    """Local names bound to tavik.script by module-level `from tavik import script [as X]`."""
    aliases = {"script"}
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module == "tavik" and not node.level:
            for alias in node.names:
                if alias.name == "script":
                    aliases.add(alias.asname or alias.name)
    return aliases


def names_script(expr, aliases):
    target = expr.func if isinstance(expr, ast.Call) else expr
    if isinstance(target, ast.Attribute):
        return target.attr == "script" and isinstance(target.value, ast.Name) and target.value.id == "tavik"
    if isinstance(target, ast.Name):
        return target.id in aliases
    return False


def defined_hooks(cls):
    found = set()
    for node in cls.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name in KNOWN_HOOKS:
            found.add(node.name)
    return sorted(found)


def find_app_class(tree, aliases):
    """The first decorated class at module level, else the first one defining a hook."""
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    for cls in classes:
        for decorator in cls.decorator_list:
            if names_script(decorator, aliases):
                return cls, decorator
    for cls in classes:
        if defined_hooks(cls):
            return cls, None
    raise IntrospectError("no @tavik.script class found")


def literal_or_none(node):
    try:
        return ast.literal_eval(node)
    except ValueError:
        # Not a literal (a name, a call, ...): the value is unknown.
        return None


def decorator_metadata(decorator):
    meta = {}
    if isinstance(decorator, ast.Call):
        for keyword in decorator.keywords:
            if keyword.arg in DECORATOR_KEYWORDS:
                meta[keyword.arg] = literal_or_none(keyword.value)
    return meta


def text_list(value):
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    try:
        return [str(item) for item in value]
    except TypeError:
        return []


def build_manifest(cls, meta):
    name = meta.get("name")
    return {
        "name": name if name else cls.name,
        "scriptId": cls.name,
        "displayName": meta.get("display_name"),
        "version": meta.get("version"),
        "routable": bool(meta.get("routable", False)),
        "standalone": bool(meta.get("standalone", True)),
        "hosts": text_list(meta.get("hosts")),
        "triggers": text_list(meta.get("triggers")),
        "permissions": text_list(meta.get("permissions")),
        "dependencies": text_list(meta.get("dependencies")),
        "inputSchema": meta.get("input_schema"),
        "hooks": defined_hooks(cls),
    }


def introspect(path):
    with open(path, encoding="utf-8") as f:
        source = f.read()
    try:
        tree = ast.parse(source, filename=path)
    except SyntaxError as e:
        raise IntrospectError("syntax error at line {}: {}".format(e.lineno, e.msg))
    cls, decorator = find_app_class(tree, script_aliases(tree))
    meta = decorator_metadata(decorator) if decorator is not None else {}
    return build_manifest(cls, meta)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: introspect.py <script_path>\n")
        return 2
    path = os.path.abspath(argv[1])
    if not os.path.isfile(path):
        sys.stderr.write("script not found: {}\n".format(path))
        return 2
    try:
        manifest = introspect(path)
    except Exception as e:  # every failure short of writing the line is reported the same way
        sys.stderr.write("introspect error: {}\n".format(e))
        return 1
    # Written outside the handler above: a value JSON cannot hold (a set, bytes) is a crash with
    # its traceback, which the daemon reports as a parse failure.
    sys.stdout.write(json.dumps(manifest, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
