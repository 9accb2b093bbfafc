"""The layer check on a small tree: what it lets through and what it names."""

import importlib.util
import pathlib

_spec = importlib.util.spec_from_file_location(
    "check_layers", pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py")
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

TABLE = """\
app
http
json log

[to be removed]
log/old.cpp -> http/message.hpp
log/old.hpp -> http
"""

# file -> its text; every file includes what its name says
TREE = {
    "error.hpp": "",
    "app/main.cpp": '#include "tavik/http/server.hpp"\n#include "tavik/error.hpp"\n',
    "http/message.hpp": '#include "tavik/json/value.hpp"\n#include "tavik/log/log.hpp"\n',
    "http/server_test.cpp": '#include "tavik/app/main.hpp"\n#include "tavik/test_support/home.hpp"\n',
    "json/value.hpp": '#include "tavik/json/other.hpp"\n// #include "tavik/http/message.hpp"\n',
    "log/old.cpp": '#include "tavik/http/message.hpp"\n',
    "log/old.hpp": 'namespace tavik::http {\nclass Server;\n}\n',
    # names of a folder above that are no forward declaration of one
    "json/quiet.hpp": """\
// namespace tavik::http { class Server; }
/* namespace tavik::http {
class Server; } */
#define DECLARE namespace tavik::http { \\
    class Server; }
const char* text = "namespace tavik::http { class Server; }";
const char* raw = R"x(namespace tavik::http { class Server; })x";
constexpr int big = 1'000'000;
char quote = '\\'';
namespace tavik::json {
class Reader;
class Value {
    friend class Writer;
};
}  // namespace tavik::json
namespace tavik::build {
struct Info;
}
namespace tavik::http {
namespace {
class Server {
    class Impl;
};
}
}
namespace tavik::http = tavik::json;
""",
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
    # forward declarations: as an include of the folder's header
    "json/up.hpp": ("#pragma once\nnamespace tavik::http {\nclass Server;  // server.hpp\n}\n",
                    "src/tavik/json/up.hpp:3: json may not declare http::Server (http is above json)"),
    "json/side.hpp": ("namespace tavik::log { struct Sink; }\n",
                      "src/tavik/json/side.hpp:1: json may not declare log::Sink (log is on the same layer as json)"),
    "json/nested.hpp": ("namespace tavik {\nnamespace http::detail {\ntemplate <class T>\nstruct Queue;\n}\n}\n",
                        "src/tavik/json/nested.hpp:4: json may not declare http::detail::Queue (http is above json)"),
    "json/after.hpp": ("constexpr int n = 1'000; namespace tavik::http { class Server; }\n",
                       "src/tavik/json/after.hpp:1: json may not declare http::Server (http is above json)"),
    "app/down.hpp": ("namespace tavik::http {\nclass Server;\n}\nnamespace tavik::json { class Value; }\n", ""),
}


def run_checker(capsys, *args):
    status = check_layers.main([str(a) for a in args])
    return status, capsys.readouterr().out


def make_tree(root, extra=None):
    (root / "layers.txt").parent.mkdir(parents=True, exist_ok=True)
    (root / "layers.txt").write_text(TABLE)
    for name, text in {**TREE, **(extra or {})}.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_the_allowed_tree_passes_silently(tmp_path, capsys):
    make_tree(tmp_path)
    assert run_checker(capsys, tmp_path) == (0, "")


def test_each_disallowed_include_is_named_with_file_and_line(tmp_path, capsys):
    for name, (text, fault) in CASES.items():
        root = tmp_path / name.replace("/", "_")
        make_tree(root, {name: text})
        expected = (1, fault + "\n") if fault else (0, "")
        assert run_checker(capsys, root) == expected, name


def test_derive_prints_the_lowest_layering(tmp_path, capsys):
    make_tree(tmp_path)
    assert run_checker(capsys, "--derive", tmp_path) == (0, "app\nhttp\njson log\n")
