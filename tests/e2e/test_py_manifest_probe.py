"""The embedded introspection script on its own, run by Debian's python3: each source gives one
exact manifest line, or an exact failure and exit code. The app module is never imported."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT

SCRIPT = ROOT / "src" / "tavik" / "pyapp" / "scripts" / "manifest_probe.py"

DEFAULTS = ('"displayName": null, "version": null, "routable": false, "standalone": true, "hosts": [], '
            '"triggers": [], "permissions": [], "dependencies": [], "inputSchema": null')


def line(name: str, script_id: str, hooks: str, middle: str = DEFAULTS) -> str:
    return f'{{"name": "{name}", "scriptId": "{script_id}", {middle}, "hooks": [{hooks}]}}\n'


CASES = {
    "alias import": ("import missing_package\nfrom tavik import script as app\n\n@app(name='Hello')\n"
                     "class A:\n    def on_open(self, ctx): pass\n",
                     line("Hello", "A", '"on_open"')),
    "bare script without import": ("@script\nclass B:\n    def handle(self): pass\n", line("B", "B", '"handle"')),
    "attribute without call": ("import tavik\n@tavik.script\nclass C:\n    def on_input(self): pass\n",
                               line("C", "C", '"on_input"')),
    "fallback class": ("class Helper:\n    pass\nclass D:\n    async def handle(self): pass\n", line("D", "D", '"handle"')),
    "first decorated wins, nested ignored": (
        "import tavik\ndef f():\n    @tavik.script(name='inner')\n    class X:\n        def handle(self): pass\n"
        "if True:\n    @tavik.script(name='cond')\n    class Y:\n        def handle(self): pass\n"
        "@tavik.script(name='first')\nclass E:\n    def handle(self): pass\n"
        "@tavik.script(name='second')\nclass F:\n    def handle(self): pass\n",
        line("first", "E", '"handle"')),
    "literal rules": (
        "import tavik\nCONST = True\nHOSTS = ['x']\n"
        "@tavik.script(standalone=CONST, routable=1, hosts='desktop', triggers=('a', 1), permissions=5, "
        "dependencies=HOSTS, input_schema={'type': 'object', 'n': [1, 2.5, None]}, display_name='Shown', version=3)\n"
        "class G:\n    def handle(self): pass\n",
        line("G", "G", '"handle"', '"displayName": "Shown", "version": 3, "routable": true, "standalone": false, '
             '"hosts": ["desktop"], "triggers": ["a", "1"], "permissions": [], "dependencies": [], '
             '"inputSchema": {"type": "object", "n": [1, 2.5, null]}')),
    "all hooks sorted, empty name, Chinese": (
        "import tavik\n@tavik.script(name='')\nclass 应用:\n    def on_open(self): pass\n    def estimate(self): pass\n"
        "    async def on_input(self): pass\n    def handle(self): pass\n    def on_close(self): pass\n"
        "    def on_open(self): pass\n    def helper(self): pass\n",
        line("应用", "应用", '"estimate", "handle", "on_close", "on_input", "on_open"')),
}


def run_script(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["/usr/bin/python3", str(SCRIPT), *args], capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("case", list(CASES))
def test_manifest_line(tmp_path: Path, case: str):
    source, want = CASES[case]
    path = tmp_path / "main.py"
    path.write_text(source, encoding="utf-8")
    proc = run_script(str(path))
    assert (proc.returncode, proc.stdout) == (0, want), proc.stderr


def test_failures(tmp_path: Path):
    assert (run_script().returncode, run_script().stderr) == (2, "usage: introspect.py <script_path>\n")
    missing = tmp_path / "nope.py"
    proc = run_script(str(missing))
    assert (proc.returncode, proc.stderr) == (2, f"script not found: {missing}\n")

    cases = [
        ("import tavik\n\ndef broken(:\n", 1, "introspect error: syntax error at line 3: "),
        ("x = 1\nclass Plain:\n    def run(self): pass\n", 1, "introspect error: no @tavik.script class found\n"),
        ("import tavik\n@tavik.script(input_schema={[1]: 2})\nclass A:\n    def handle(self): pass\n", 1,
         "introspect error: "),
        ("import tavik\n@tavik.script(input_schema={1, 2})\nclass A:\n    def handle(self): pass\n", 1, "Traceback"),
    ]
    for source, code, stderr_start in cases:
        path = tmp_path / "main.py"
        path.write_text(source)
        proc = run_script(str(path))
        assert proc.returncode == code and proc.stderr.startswith(stderr_start), (source, proc.stderr)
        assert proc.stdout == ""
