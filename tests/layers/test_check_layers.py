"""The layer check on a small tree: what it lets through and what it names."""

import pathlib
import subprocess
import sys

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"

TABLE = """\
app
http
json log

[to be removed]
log/old.cpp -> http/message.hpp
"""

# file -> its text; every file includes what its name says
TREE = {
    "error.hpp": "",
    "app/main.cpp": '#include "tavik/http/server.hpp"\n#include "tavik/error.hpp"\n',
    "http/message.hpp": '#include "tavik/json/value.hpp"\n#include "tavik/log/log.hpp"\n',
    "http/server_test.cpp": '#include "tavik/app/main.hpp"\n#include "tavik/test_support/home.hpp"\n',
    "json/value.hpp": '#include "tavik/json/other.hpp"\n// #include "tavik/http/message.hpp"\n',
    "log/old.cpp": '#include "tavik/http/message.hpp"\n',
    "test_support/home.hpp": '#include "tavik/app/main.hpp"\n',
}

# added file -> the fault the checker names for it ("" = passes)
CASES = {
    "json/up.cpp": ('\n#include "tavik/http/message.hpp"\n', "src/tavik/json/up.cpp:2: json may not include http/message.hpp (http is above json)"),
    "json/side.cpp": ('#include "tavik/log/log.hpp"\n', "src/tavik/json/side.cpp:1: json may not include log/log.hpp (log is on the same layer as json)"),
    "log/new.cpp": ('#include "tavik/http/message.hpp"\n', "src/tavik/log/new.cpp:1: log may not include http/message.hpp (http is above log)"),
    "cli/parse.cpp": ('#include "tavik/json/value.hpp"\n', "src/tavik/cli/parse.cpp:1: folder cli has no line in layers.txt"),
    "app/run.cpp": ('#include "tavik/cli/parse.hpp"\n', "src/tavik/app/run.cpp:1: app may not include cli/parse.hpp (cli has no line in layers.txt)"),
    "log/fixture.cpp": ('#include "tavik/test_support/home.hpp"\n', "src/tavik/log/fixture.cpp:1: production code may not include the test helper test_support/home.hpp"),
    "error.cpp": ('#include "tavik/log/log.hpp"\n', "src/tavik/error.cpp:1: the files directly under src/tavik include no folder (log/log.hpp)"),
    "app/fine.cpp": ('#include "tavik/log/log.hpp"\n#include "tavik/build_info.hpp"\n', ""),
}


def run_checker(root):
    return subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True, text=True)


def make_tree(root, extra=None):
    (root / "layers.txt").parent.mkdir(parents=True, exist_ok=True)
    (root / "layers.txt").write_text(TABLE)
    for name, text in {**TREE, **(extra or {})}.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_the_allowed_tree_passes_silently(tmp_path):
    make_tree(tmp_path)
    result = run_checker(tmp_path)
    assert (result.returncode, result.stdout) == (0, "")


def test_each_disallowed_include_is_named_with_file_and_line(tmp_path):
    for name, (text, fault) in CASES.items():
        root = tmp_path / name.replace("/", "_")
        make_tree(root, {name: text})
        result = run_checker(root)
        assert result.stdout == (fault + "\n" if fault else ""), name
        assert result.returncode == (1 if fault else 0), name


def test_derive_prints_the_lowest_layering(tmp_path):
    make_tree(tmp_path)
    result = subprocess.run([sys.executable, str(CHECKER), "--derive", str(tmp_path)], capture_output=True, text=True)
    assert result.stdout == "app\nhttp\njson log\n"
